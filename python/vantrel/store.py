"""A tick store on Parquet that a backfill resumes into
(``pip install vantrel-py[store]``; ``s3fs`` for ``s3://``).

    backfill(root, method, symbols, dates, *, config=None, credentials=None, engine="local",
             refresh=False, dry_run=False, progress=None, storage_options=None, **params)
    backfill_flat_files(root, sec_type, req_type, dates, *, ...)
    dataset(root, method_or_flatfile_dataset, *, symbols=None, storage_options=None)

Four days of two symbols' trades and one day's flat file, then the trades
read back:

```python
import vantrel.store

days = ("2024-01-02", "2024-01-05")
report = vantrel.store.backfill("ticks/", "stock_history_trade", ["AAPL", "MSFT"], days)
print(len(report.fetched), "fetched,", len(report.failed), "failed")
vantrel.store.backfill_flat_files("ticks/", "STOCK", "TRADE_QUOTE", ["2024-01-02"])
trades = vantrel.store.dataset("ticks/", "stock_history_trade").to_table()
print(trades.group_by("symbol").aggregate([("price", "count")]).to_pylist())
```

A dataset is a plain Hive-partitioned Parquet dataset, read by pandas,
pyarrow, polars, DuckDB, Dask and Spark with nothing of this library's:

<!-- layout -->
```text
ROOT/<method>/symbol=<SYMBOL>/date=<YYYYMMDD>/part-0.parquet
ROOT/flatfile-<sec>-<req>/date=<YYYYMMDD>/part-0.parquet
ROOT/_vantrel/<dataset>.json    its record
ROOT/_vantrel/<dataset>.lock    its lock, while a run works on it (or its Dask workers may)
ROOT/_vantrel/.<dataset>.released  when a Dask run stopped short let it go
ROOT/_vantrel/tmp/<dataset>/    partitions being written
```

Each file holds one partition's rows in the order the service returned
them, every column of the tick type's Arrow schema (the one vantrel.dask
frames have) but those its folders name, "symbol" and "date", which
readers take from the folders (a partition whose rows are of another day
than its folder's fails with SchemaMismatchError); zstd-compressed, with a
dictionary for the text columns only. ROOT is a local path or an fsspec
URL (``file://``, ``s3://``...); ``storage_options`` go to fsspec and
never reach the record, a report, an error or the output.

A partition appears whole or not at all: it is written under a hidden
temporary name in ROOT/_vantrel/tmp/ and renamed into place once complete
(on an object store, one PUT of its final name, or a multipart upload
over 100 MB on S3, whose unfinished ones under the dataset's folder a run
aborts once it holds the lock, unless a Dask run stopped short let the lock
go within the minute before: its workers may be finishing them), so that a
dataset's folder holds its partitions only, even while a run writes. A run fetches only the
partitions not there yet: a file that exists is done, and nothing is sent
for it; a day without data (a holiday) is done as a file without rows; a
day not over yet in US Eastern time (today or later) is not fetched, nor
asked for (the run that fetches it asks for it), and is listed in
``not_over``; ``refresh=True`` fetches again what is there. A
partition that fails for good (after the client's own retries) is reported
in ``failed``, recorded and left absent, and every other goes on; the next
run tries it again. An error that every partition would meet (the login's)
ends the run, and so does a write the store refuses (a full disk), naming
the partition's path; every partition written before stays, and the
record holds that partition as failed with the error.

One run at a time works on a dataset: a second is refused at once with
OrvalisError naming the lock. A lock whose run is gone is taken over (at
once when its process on this machine is dead, else once it has gone
``lock_stale_after`` seconds unchanged, by the store's own clock, and no
sooner than three of the refreshes its run makes, which the lock tells). A run
that lost its lock to another meanwhile sends and writes nothing more,
records nothing, and raises OrvalisError naming the lock and that run. A
run whose fixed parameters
(``params``, or a library whose schema differs) are not those of the
dataset's record is refused before anything is sent, with
InvalidParameterError naming the parameter; a parameter that changes no
row (``timeout_ms``) is not a fixed one. A run without a parameter its
method requires (an option's ``expiration``) is refused the same way,
before it takes the lock or writes the record; so is a ``root`` that is
the folder of a dataset of the store above it, naming that store. A first
run that wrote no partition (each failed before its write: a value the
library or the service refuses) leaves no record, so that the run given
the value meant is not held to it. A record damaged by hand, or written by a newer vantrel, is refused before anything
is sent, with OrvalisError naming its field.

Engines: ``"local"`` runs the partitions side by side in this process on
one Client, as many requests in flight as its limit allows, one unsplit
request each; ``"dask"`` runs them on the current ``distributed`` client's
workers (InvalidParameterError without one), each writing its partitions
straight to ``root`` (a file system the workers share, or an object store:
a run whose workers do not see the driver's ``root`` fails at once with
ConfigError naming it), under vantrel.dask's cluster-wide leases; only the
partitions' reports come back. Ctrl-C stops either within about a second, and the run's lock is let
go before KeyboardInterrupt reaches the caller. Locally, the partitions in
flight are not written; on Dask, whose workers never interrupt a running
task, a partition whose request was sent is written whole after the stop
and is done for the next run, while one still waiting for its leases sends
nothing. A Ctrl-C while a run stops (or while it records its end) is held
back until the writes under way have ended, the record holds what the run
got through and the lock is let go.

``symbols``, ``dates``, ``config``, ``credentials`` and ``params`` mean what
they mean in vantrel.dask.read_history; the local engine takes a
Credentials object as well, and a range without a weekday (a weekend) is a
run with nothing to do, a report without partitions, where read_history
refuses it. ``progress=True`` shows the partitions done of
the total, with the rows and bytes written, on a tqdm bar (a plain stderr
line without tqdm); a callable is called with ``(done, total,
"partitions")`` on the calling thread, up to ten times a second while
partitions end and once when the last has.
"""
from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

try:
    import fsspec  # noqa: F401
    import pyarrow  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the installation
    from vantrel import _extras

    raise _extras.missing("vantrel.store needs pyarrow and fsspec", "store") from e

import vantrel
from vantrel._backfill import args as _backfill_args, config as _backfill_config
from vantrel._backfill.schema import laid_out_schema, schema_of
from vantrel._store import (filesystem as _store_filesystem, layout as _store_layout, record as _store_record,
                            run as _store_run)
# Today and the day of an instant, New York's: the store's own rule of days
# over, by the one clock its layers share (_store.eastern._utc_now).
from vantrel._store.eastern import day as _eastern_day, today as _eastern_today  # noqa: F401
from vantrel._store.report import BackfillPlan, BackfillReport, Partition

__all__ = ["backfill", "backfill_flat_files", "dataset", "Partition", "BackfillReport", "BackfillPlan",
           "lock_stale_after"]

lock_stale_after = 600.0
"""Seconds a lock of a run on another machine may go without its refresh,
by the store's clock, before a new run takes it over (default 600.0)."""


def backfill(root: str | os.PathLike[str], method: str, symbols: str | Iterable[str], dates: _backfill_args.Dates,
             *, config: vantrel.Config | None = None, credentials: Any = None, engine: str = "local",
             refresh: bool = False, dry_run: bool = False, progress: Any = None,
             storage_options: dict | None = None, **params: Any) -> BackfillReport | BackfillPlan:
    """Fills the dataset ``ROOT/<method>/`` with one partition per (symbol, day)
    of a history method of ``client.market_data``, fetching only those not
    there yet; returns the run's BackfillReport (a BackfillPlan for a dry
    run)."""
    engine = _engine(engine)
    client_spec = _credentials(engine, config, credentials, params)
    row = _backfill_args.history_method(method, params)
    target = _store_layout.history(method, row.list_class, row.day_params, params)
    days = _backfill_args.days(dates, empty_range_ok=True)
    return _store_run.run(root, target, _backfill_args.symbols(symbols), days, client_spec, engine, refresh, dry_run,
                          progress, storage_options, _eastern_today(), lock_stale_after)


def backfill_flat_files(root: str | os.PathLike[str], sec_type: str, req_type: str, dates: _backfill_args.Dates,
                        *, config: vantrel.Config | None = None, credentials: Any = None, engine: str = "local",
                        refresh: bool = False, dry_run: bool = False, progress: Any = None,
                        storage_options: dict | None = None) -> BackfillReport | BackfillPlan:
    """Fills the dataset ``ROOT/flatfile-<sec>-<req>/`` with one partition per
    day's flat file of (sec_type, req_type), as backfill does. A day whose
    file the service refuses fails its partition: the refusal of a day
    without a file reads as any other refusal."""
    engine = _engine(engine)
    client_spec = _credentials(engine, config, credentials, {})
    sec, req, list_class = _backfill_args.flat_file_pair(sec_type, req_type)
    target = _store_layout.flat_files(sec, req, list_class)
    days = _backfill_args.days(dates, empty_range_ok=True)
    return _store_run.run(root, target, None, days, client_spec, engine, refresh, dry_run, progress, storage_options,
                          _eastern_today(), lock_stale_after)


def dataset(root: str | os.PathLike[str], method_or_flatfile_dataset: str, *,
            symbols: str | Iterable[str] | None = None, storage_options: dict | None = None):
    """The dataset of a history method ("stock_history_trade") or of flat
    files ("flatfile-stock-trade_quote") as a pyarrow.dataset.Dataset of
    the tick type's schema, "symbol" (string) and "date" (int32) from its
    folders. ``symbols``: those symbols' folders only, listed one by one
    rather than the whole dataset (a history dataset's only)."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    name = method_or_flatfile_dataset
    if not isinstance(name, str):
        raise TypeError(f"method_or_flatfile_dataset: expected str, got {type(name).__name__}")
    if name.startswith("flatfile-"):
        parts = name.split("-")
        if len(parts) != 3:
            raise _backfill_args.refuse(f"method_or_flatfile_dataset: {name!r} is not flatfile-<sec>-<req>")
        _, _, list_class = _backfill_args.flat_file_pair(parts[1], parts[2])
        if symbols is not None:
            raise _backfill_args.refuse(f"symbols: the dataset {name} is not partitioned by symbol; filter on "
                                        "its symbol column")
    else:
        list_class = _backfill_args.history_method(name, None).list_class
    by_symbol = not name.startswith("flatfile-")
    fields = {"symbol": pa.string(), "date": pa.int32()}
    partitioning = ds.partitioning(pa.schema([(column, fields[column])
                                              for column in _store_layout.partition_columns(by_symbol)]),
                                   flavor="hive")
    fs, path = _store_filesystem.file_system(root, storage_options)
    # Its dataset would be a folder inside another, found empty.
    _store_record.refuse_a_dataset_s_folder(fs, path, root)
    schema = laid_out_schema(schema_of(list_class))
    folder = _store_layout.paths(path, name).dataset
    if symbols is None:
        return ds.dataset(folder, schema=schema, format="parquet", filesystem=fs, partitioning=partitioning)
    files = []
    for symbol in dict.fromkeys(_backfill_args.symbols(symbols)):
        symbol_folder = _store_layout.symbol_folder(folder, symbol)
        try:
            found = fs.find(symbol_folder)
        except FileNotFoundError:
            found = []
        except Exception as e:
            raise _store_filesystem.read_failed(fs, symbol_folder, e, "the listing") from None
        files += sorted(file for file in found if file.rpartition("/")[2] == _store_layout.PART_FILE)
    return ds.dataset(files, schema=schema, format="parquet", filesystem=fs, partitioning=partitioning,
                      partition_base_dir=folder)


# --- arguments -------------------------------------------------------------

_ENGINES = ("local", "dask")


def _engine(engine):
    if engine not in _ENGINES:
        raise _backfill_args.refuse(f"engine: {engine!r} is not one of {', '.join(_ENGINES)}")
    return engine


def _credentials(engine, config, credentials, params):
    """What the engine's clients are made of: for Dask, a ClientSpec (no
    secret may travel); locally, the Config and credentials themselves."""
    if engine == "dask":
        return _backfill_config.client_spec(config, credentials, params)
    if config is not None and not isinstance(config, vantrel.Config):
        raise TypeError(f"config: expected Config, got {type(config).__name__}")
    if credentials is not None and not isinstance(credentials, (vantrel.Credentials, str, os.PathLike)):
        raise TypeError(f"credentials: expected Credentials or the path of a .env file, "
                        f"got {type(credentials).__name__}")
    if isinstance(credentials, (str, os.PathLike)):
        _backfill_config.client_spec(None, credentials, {})  # the refusal of a text that may be the secret
    return config, credentials
