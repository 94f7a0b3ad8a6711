"""Backfills on a Dask cluster: the partitions of a history endpoint or of
flat files as a dask.dataframe.DataFrame (``pip install vantrel-py[dask]``).

Dask is the engine; this module supplies the partitions. It starts no
cluster and schedules nothing: the frame computes on whatever scheduler
Dask is told to use (a distributed ``Client`` of a ``LocalCluster`` or of a
cluster's address, the local threaded one, the local processes one).

    read_history(method, symbols, dates, *, columns=None, config=None, credentials=None, **params)
    read_flat_files(sec_type, req_type, dates, *, columns=None, config=None, credentials=None)

Four days of two symbols' trades, counted on Dask's local threaded
scheduler (a distributed ``Client`` made first runs it on its cluster):

```python
import vantrel.dask

trades = vantrel.dask.read_history("stock_history_trade", ["AAPL", "MSFT"], ("2024-01-02", "2024-01-05"))
print(trades.groupby(["symbol", "date"]).size().compute())
```

The graph is built without a request: the frame's columns are the tick
type's Arrow schema, pyarrow-backed, led by a "symbol" column. A partition's
rows are those ``Client`` returns for its symbol and day, in their order; a
column the service did not send is null there, and the symbol column is the
partition's symbol where the rows carry none. A day the service has no rows
for (a holiday) is an empty partition. A day whose flat file the service
refuses to send fails its partition with the service's reason: the refusal
of a day without a file reads as any other refusal, which must not pass for
an empty day.

No secret enters the task graph. Each worker process makes one ``Client`` per
configuration at its first partition and keeps it until the worker ends. Its
credentials come from the worker itself: ``ORVALIS_API_KEY`` of its
environment, or the ``.env`` file at the path given as ``credentials``, read
again by each partition; a kept ``Client`` serves only the credentials it
was made of (told by a salted digest, never a copy of the secret), so a key
changed in the file between two runs is the one the next run logs in with.
A ``config`` travels as its plain settings; without one, each worker uses its
own ``Config.production()``.

The account's limit on market-data requests in flight holds for all the
workers together: the login tier's, and a lower ``max_concurrent_requests``
on top, one limit per account (its market-data host and port, login URL and
the credentials the worker logs in with) whichever frames and Configs its
requests come from. Before its request starts, each partition takes leases
from a cluster-wide ``distributed.Semaphore``, or from lock files the
machine's processes share on the local schedulers: one, and one unsplit
request, where the frame has at least as many partitions as threads (the
default distributed client's cluster's as the frame is built, else the
machine's cores), since every thread then has a partition to run and a
band costs a call of its own; otherwise, for the threads that would idle,
the limit shared by the frame's partitions, within ``shard_concurrency``,
its request cut into at most that many bands. A method the library never
splits takes one lease. A dead worker's leases go after the
scheduler's ``distributed.scheduler.locks.lease-timeout``. The lock files'
folder is the machine's, ``<tmp>/vantrel-leases``, shared by every user who
may write it (made as the umask says, of a setgid TMPDIR's group: the
members of a group with umask 002 share one limit), or the one
``VANTREL_LEASES_DIR`` names (refused with ConfigError, naming it, where
this user may not write it); a user who may not write the shared one uses
``<tmp>/vantrel-leases-<uid>``, which must be the user's own, mode 0700
(ConfigError otherwise; OrvalisError, saying to set TMPDIR, where another
user made it first), and keeps a limit of the user's own. Whatever another
user put in a shared folder takes no lease and holds nothing up. A
partition ends with TimeoutError naming the folder when no lease comes in
15 minutes.

A partition that fails raises the library's error, its message naming the
partition (method, symbol and day); Dask's ``retries=`` runs it again.

A cancelled or interrupted compute stops only the partitions that have not
started: Dask never interrupts a running task, so a running partition's
request stays open, with its leases, until it ends as it would have.
"""
from __future__ import annotations

import os
import sys
from collections.abc import Iterable, Sequence
from typing import Any

try:
    import dask.dataframe as _dd
except ImportError as e:  # pragma: no cover - depends on the installation
    from vantrel import _extras

    raise _extras.missing("vantrel.dask needs Dask", "dask") from e

import vantrel
from vantrel._backfill import args as _backfill_args, config as _backfill_config
from vantrel._dask import partitions as _dask_partitions

__all__ = ["read_history", "read_flat_files"]

Day = _backfill_args.Day
"""A day: a "YYYYMMDD" or "YYYY-MM-DD" text, or a datetime.date."""
Dates = _backfill_args.Dates
"""The days to read: one Day, a (start, end) tuple (every weekday from start
to end, both included), or any other iterable of Days, each listed."""

# The method's parameters a partition refuses, and why.
_REFUSED_PARAMETERS = {
    "progress": "a partition shows no progress (each would draw on its worker's stderr, and a callable would "
                "travel in the graph); follow the frame's with Dask's own (distributed.progress, "
                "dask.diagnostics.ProgressBar)",
}


def read_history(method: str, symbols: str | Iterable[str], dates: Dates, *,
                 columns: str | Sequence[str] | None = None, config: vantrel.Config | None = None,
                 credentials: str | os.PathLike[str] | None = None, **params: Any) -> _dd.DataFrame:
    """A dask.dataframe.DataFrame of one partition per (symbol, day) of a
    history method of ``client.market_data``.

    method       the method's name, e.g. "stock_history_trade"
    symbols      a symbol or a list of them; partitions go symbol by symbol,
                 each symbol's days in the order given; one holding
                 whitespace or a control character is refused
    dates        a day, a list of days, or a (start, end) tuple: every
                 weekday from start to end, both included; a day is
                 "YYYYMMDD", "YYYY-MM-DD" or a datetime.date
    columns      the columns to keep ("symbol" always comes first)
    config       a vantrel.Config of plain settings (one holding a
                 reconnect_callback is refused), or None for each worker's
                 Config.production()
    credentials  None: ORVALIS_API_KEY of each worker's environment; a path:
                 the .env file each worker reads at that path. A Credentials
                 object is refused: it would put the secret into the graph;
                 so is, unshown, a text that is plainly no path (no "/", no
                 ".env"), which may be the secret itself
    params       the method's other parameters, the same for every partition;
                 progress is refused (follow the frame with Dask's own)
    """
    client_spec = _backfill_config.client_spec(config, credentials, params)
    row = _backfill_args.history_method(method, params, _REFUSED_PARAMETERS)
    parts = [(symbol, day) for symbol in _backfill_args.symbols(symbols) for day in _backfill_args.days(dates)]
    partition = _dask_partitions.HistoryPartition(method, row.list_class, row.day_params, dict(params), client_spec,
                                                  (len(parts), _cluster_threads()))
    return _frame(partition, parts, row.list_class, columns, f"vantrel-{method}")


def read_flat_files(sec_type: str, req_type: str, dates: Dates, *, columns: str | Sequence[str] | None = None,
                    config: vantrel.Config | None = None,
                    credentials: str | os.PathLike[str] | None = None) -> _dd.DataFrame:
    """A dask.dataframe.DataFrame of one partition per day's flat file of
    (sec_type, req_type), e.g. ("STOCK", "TRADE_QUOTE"), a pair the service
    serves.

    The columns are the contract columns and those of the request type's
    tick type (EOD: EodTick, QUOTE: QuoteTick, OPEN_INTEREST:
    OpenInterestTick, OHLC: OhlcTick, TRADE: TradeTick, TRADE_QUOTE:
    TradeQuoteTick), matched by name; a file's column that type has not is
    left out. dates, columns, config and credentials as for read_history.
    """
    client_spec = _backfill_config.client_spec(config, credentials, {})
    sec, req, list_class = _backfill_args.flat_file_pair(sec_type, req_type)
    partition = _dask_partitions.FlatFilePartition(sec, req, list_class, client_spec)
    return _frame(partition, _backfill_args.days(dates), list_class, columns, f"vantrel-flat-file-{sec.lower()}-{req.lower()}")


# --- the frame -------------------------------------------------------------

def _frame(partition, parts, list_class, columns, label):
    schema = _dask_partitions.schema_of(list_class)
    if columns is not None:
        wanted = [columns] if isinstance(columns, str) else list(columns)
        for name in wanted:
            if name not in schema.names:
                raise _backfill_args.refuse(f"columns: {name!r} is not a column of {list_class[:-len('List')]}")
        columns = ["symbol", *dict.fromkeys(name for name in wanted if name != "symbol")]
    meta = _dask_partitions.to_frame(_dask_partitions.empty_table(schema), schema, None, None, label)
    frame = _dd.from_map(partition, parts, meta=meta, label=label, columns=columns)
    _register_worker_plugin()
    return frame


# --- the current distributed client's cluster -------------------------------

def _default_client():
    """The current distributed client, or None (no distributed client made
    in this process: the local schedulers run the frame)."""
    if "distributed" not in sys.modules:
        return None
    from distributed.client import default_client

    try:
        return default_client()
    except ValueError:
        return None


def _cluster_threads():
    """The threads that may run partitions at once: those of the current
    distributed client's cluster (one where its scheduler does not answer
    within a bound), else the machine's cores (the local schedulers'
    default)."""
    client = _default_client()
    if client is not None:
        from vantrel._dask import distributed as _dask_distributed

        return _dask_distributed.threads(client)
    import dask.system

    return dask.system.CPU_COUNT


def _register_worker_plugin():
    """Registers the plugin that closes each worker's clients as it ends on
    the current distributed client's cluster, once per client, waiting for
    the scheduler within a bound."""
    client = _default_client()
    if client is None:
        return
    from vantrel._dask import distributed as _dask_distributed

    _dask_distributed.registered(client)
