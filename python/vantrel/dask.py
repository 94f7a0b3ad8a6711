"""Backfills on a Dask cluster: the partitions of a history endpoint or of
flat files as a dask.dataframe.DataFrame (``pip install vantrel-py[dask]``).

Dask is the engine; this module supplies the partitions. It starts no
cluster and schedules nothing: the frame computes on whatever scheduler
Dask is told to use (a distributed ``Client`` of a ``LocalCluster`` or of a
cluster's address, the local threaded one, the local processes one).

    read_history(method, symbols, dates, *, columns=None, config=None, credentials=None, **params)
    read_flat_files(sec_type, req_type, dates, *, columns=None, config=None, credentials=None)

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
environment, or the ``.env`` file at the path given as ``credentials``.
A ``config`` travels as its plain settings; without one, each worker uses its
own ``Config.production()``.

The account's limit on market-data requests in flight holds for all the
workers together: the login tier's, and a lower ``max_concurrent_requests``
on top, one limit per account (its market-data host and port, login URL and
the credentials the worker logs in with) whichever frames and Configs its
requests come from. Before its request starts, each partition takes leases
from a cluster-wide ``distributed.Semaphore``, or from lock files the
machine's processes share on the local schedulers: the limit divided among
the partitions that run at once (the frame's partitions, or the threads of
the default distributed client's cluster, else the machine's cores, when
there are fewer), at least one, within ``shard_concurrency``; its request
is cut into at most that many bands. A frame of at least as many partitions
as threads thus sends one unsplit request per partition; a method the
library never splits takes one lease. A dead worker's leases go after the
scheduler's ``distributed.scheduler.locks.lease-timeout``. The lock files'
folder (``<tmp>/vantrel-leases-<uid>``) must be the user's own, mode 0700:
a partition refuses any other with ConfigError, and ends with TimeoutError
naming it when no lease comes in 15 minutes.

A partition that fails raises the library's error, its message naming the
partition (method, symbol and day); Dask's ``retries=`` runs it again.

A cancelled or interrupted compute stops only the partitions that have not
started: Dask never interrupts a running task, so a running partition's
request stays open, with its leases, until it ends as it would have.
"""
from __future__ import annotations

import datetime
import os
import re
import sys
import threading
import weakref
from collections.abc import Iterable, Sequence
from typing import Any, Union

try:
    import dask.dataframe as _dd
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("vantrel.dask needs Dask: pip install vantrel-py[dask]") from e

import vantrel
from vantrel import _dask_config, _dask_leases, _dask_partitions, _endpoints

__all__ = ["read_history", "read_flat_files"]

Day = Union[str, datetime.date]
# A (start, end) tuple is a range; any other iterable lists the days.
Dates = Union[Day, Iterable[Day]]

# The parameters a partition fills in itself.
_PARTITION_PARAMETERS = ("symbol", "date", "start_date", "end_date")
# The method's parameters a partition refuses, and why.
_REFUSED_PARAMETERS = {
    "progress": "a partition shows no progress (each would draw on its worker's stderr, and a callable would "
                "travel in the graph); follow the frame's with Dask's own (distributed.progress, "
                "dask.diagnostics.ProgressBar)",
}
_SEC_TYPES = ("STOCK", "OPTION", "INDEX")
# The tick type whose columns a flat file of each request type is laid out as.
_FLAT_FILE_TICKS = {
    "EOD": "EodTickList",
    "QUOTE": "QuoteTickList",
    "OPEN_INTEREST": "OpenInterestTickList",
    "OHLC": "OhlcTickList",
    "TRADE": "TradeTickList",
    "TRADE_QUOTE": "TradeQuoteTickList",
}


def read_history(method: str, symbols: str | Iterable[str], dates: Dates, *,
                 columns: str | Sequence[str] | None = None, config: vantrel.Config | None = None,
                 credentials: str | os.PathLike[str] | None = None, **params: Any) -> _dd.DataFrame:
    """A dask.dataframe.DataFrame of one partition per (symbol, day) of a
    history method of ``client.market_data``.

    method       the method's name, e.g. "stock_history_trade"
    symbols      a symbol or a list of them; partitions go symbol by symbol,
                 each symbol's days in the order given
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
    client_spec = _client_spec(config, credentials, params)
    row = _history_method(method)
    for name in params:
        if name in _PARTITION_PARAMETERS:
            raise _dask_config.refuse(f"{name}: set by each partition; give it through symbols and dates")
        if name in _REFUSED_PARAMETERS:
            raise _dask_config.refuse(f"{name}: {_REFUSED_PARAMETERS[name]}")
        if name not in row.params:
            raise _dask_config.refuse(f"{name}: not a parameter of {method}")
    parts = [(symbol, day) for symbol in _symbols(symbols) for day in _days(dates)]
    partition = _dask_partitions.HistoryPartition(method, row.list_class, row.day_params, dict(params), client_spec,
                                                  (len(parts), _dask_leases.cluster_threads()))
    return _frame(partition, parts, row.list_class, columns, f"vantrel-{method}")


def read_flat_files(sec_type: str, req_type: str, dates: Dates, *, columns: str | Sequence[str] | None = None,
                    config: vantrel.Config | None = None,
                    credentials: str | os.PathLike[str] | None = None) -> _dd.DataFrame:
    """A dask.dataframe.DataFrame of one partition per day's flat file of
    (sec_type, req_type), e.g. ("STOCK", "QUOTE").

    The columns are the contract columns and those of the request type's
    tick type (EOD: EodTick, QUOTE: QuoteTick, OPEN_INTEREST:
    OpenInterestTick, OHLC: OhlcTick, TRADE: TradeTick, TRADE_QUOTE:
    TradeQuoteTick), matched by name; a file's column that type has not is
    left out. dates, columns, config and credentials as for read_history.
    """
    client_spec = _client_spec(config, credentials, {})
    sec = _choice(sec_type, "sec_type", _SEC_TYPES)
    req = _choice(req_type, "req_type", tuple(_FLAT_FILE_TICKS))
    # The served pairs are those the namespace has a shortcut of.
    if not hasattr(vantrel.FlatFilesNamespace, f"{sec}_{req}".lower()):
        served = sorted(name for name in dir(vantrel.FlatFilesNamespace)
                        if name.startswith(tuple(f"{s.lower()}_" for s in _SEC_TYPES)) and not name.endswith("_async"))
        raise _dask_config.refuse(f"sec_type, req_type: {sec} {req} is not served; served: {', '.join(served)}")
    list_class = _FLAT_FILE_TICKS[req]
    partition = _dask_partitions.FlatFilePartition(sec, req, list_class, client_spec)
    return _frame(partition, _days(dates), list_class, columns, f"vantrel-flat-file-{sec.lower()}-{req.lower()}")


# --- arguments -------------------------------------------------------------

def _client_spec(config, credentials, params):
    for value in (config, credentials, *params.values()):
        if isinstance(value, vantrel.Credentials):
            raise _dask_config.refuse(_dask_config.CREDENTIALS_REFUSED)
    state = None if config is None else _dask_config.config_state(config)
    dotenv = None
    if credentials is not None:
        if not isinstance(credentials, (str, os.PathLike)):
            raise TypeError(f"credentials: expected the path of a .env file, got {type(credentials).__name__}")
        dotenv = os.fsdecode(os.fspath(credentials))
        # A text that is plainly no path may be the secret itself: it must
        # reach neither the graph nor an error message.
        if isinstance(credentials, str) and "/" not in dotenv and ".env" not in dotenv:
            raise _dask_config.refuse("credentials: not the path of a .env file (a path holds a '/' or names a "
                                      ".env file); the text is not shown, as it may be a secret")
    return _dask_config.ClientSpec(state, dotenv)


def _history_method(method):
    """The endpoint table's row of a history method of one symbol and a day."""
    row = _endpoints.history_method(method)
    if row is None:
        raise _dask_config.refuse(f"method: {method!r} is not a market-data method that returns ticks")
    # A partition hands the method its symbol first, then its day.
    if row.params[:1] != ("symbol",) or not row.day_params:
        raise _dask_config.refuse(f"method: {method} does not take one symbol and a day")
    return row


def _symbols(symbols):
    listed = [symbols] if isinstance(symbols, str) else list(symbols)
    if not listed:
        raise _dask_config.refuse("symbols: empty")
    for symbol in listed:
        if not isinstance(symbol, str) or not symbol:
            raise _dask_config.refuse(f"symbols: {symbol!r} is not a symbol")
    return listed


def _day(value):
    if isinstance(value, datetime.datetime):
        value = value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, str) and re.fullmatch(r"\d{8}|\d{4}-\d{2}-\d{2}", value):
        digits = value.replace("-", "")
        try:
            return datetime.date(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
        except ValueError:
            pass
    raise _dask_config.refuse(f"dates: {value!r} is not a day (YYYYMMDD, YYYY-MM-DD or a datetime.date)")


def _days(dates):
    if isinstance(dates, tuple):
        if len(dates) != 2:
            raise _dask_config.refuse(f"dates: a range is (start, end), got {len(dates)} items")
        start, end = _day(dates[0]), _day(dates[1])
        if end < start:
            raise _dask_config.refuse(f"dates: the range ends ({end:%Y%m%d}) before it starts ({start:%Y%m%d})")
        days = [start + datetime.timedelta(n) for n in range((end - start).days + 1)]
        days = [day for day in days if day.weekday() < 5]
    elif isinstance(dates, (str, datetime.date)):
        days = [_day(dates)]
    else:
        days = [_day(day) for day in dates]
    if not days:
        raise _dask_config.refuse("dates: no trading day")
    return [day.strftime("%Y%m%d") for day in days]


def _choice(value, name, allowed):
    text = value.upper() if isinstance(value, str) else None
    if text not in allowed:
        raise _dask_config.refuse(f"{name}: {value!r} is not one of {', '.join(allowed)}")
    return text


# --- the frame -------------------------------------------------------------

def _frame(partition, parts, list_class, columns, label):
    schema = _dask_partitions.schema_of(list_class)
    if columns is not None:
        wanted = [columns] if isinstance(columns, str) else list(columns)
        for name in wanted:
            if name not in schema.names:
                raise _dask_config.refuse(f"columns: {name!r} is not a column of {list_class[:-len('List')]}")
        columns = ["symbol", *dict.fromkeys(name for name in wanted if name != "symbol")]
    meta = _dask_partitions.to_frame(schema.empty_table(), schema, None, None, label)
    frame = _dd.from_map(partition, parts, meta=meta, label=label, columns=columns)
    _register_worker_plugin()
    return frame


# --- the distributed worker plugin ------------------------------------------

_registered_lock = threading.Lock()
_registered = weakref.WeakSet()


def _register_worker_plugin():
    """Registers the plugin that closes each worker's clients as it ends on
    the current distributed client's cluster, once per client."""
    if "distributed" not in sys.modules:
        return
    from distributed.client import default_client

    try:
        client = default_client()
    except ValueError:
        return
    from vantrel import _dask_distributed

    with _registered_lock:
        if client in _registered:
            return
        client.register_plugin(_dask_distributed.ClientsPlugin(), name=_dask_distributed.NAME)
        _registered.add(client)
