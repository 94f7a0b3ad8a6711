"""A tick store on Parquet that a backfill resumes into
(``pip install vantrel-py[store]``; ``s3fs`` for ``s3://``).

    backfill(root, method, symbols, dates, *, config=None, credentials=None, engine="local",
             refresh=False, dry_run=False, progress=None, storage_options=None, **params)
    backfill_flat_files(root, sec_type, req_type, dates, *, ...)
    dataset(root, method_or_flatfile_dataset, *, symbols=None, storage_options=None)

A dataset is a plain Hive-partitioned Parquet dataset, read by pandas,
pyarrow, polars, DuckDB, Dask and Spark with nothing of this library's::

    ROOT/<method>/symbol=<SYMBOL>/date=<YYYYMMDD>/part-0.parquet
    ROOT/flatfile-<sec>-<req>/date=<YYYYMMDD>/part-0.parquet
    ROOT/_vantrel/<dataset>.json    its record
    ROOT/_vantrel/<dataset>.lock    its lock, while a run works on it
    ROOT/_vantrel/tmp/<dataset>/    partitions being written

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
aborts once it holds the lock), so that a dataset's
folder holds its partitions only, even while a run writes. A run fetches only the
partitions not there yet: a file that exists is done, and nothing is sent
for it; a day without data (a holiday) is done as a file without rows; a
day not over yet in US Eastern time (today or later) is not fetched and is
listed in ``not_over``; ``refresh=True`` fetches again what is there. A
partition that fails for good (after the client's own retries) is reported
in ``failed``, recorded and left absent, and every other goes on; the next
run tries it again. An error that every partition would meet (the login's)
ends the run, and so does a write the store refuses (a full disk), naming
the partition's path; every partition written before stays, and the
record holds that partition as failed with the error.

One run at a time works on a dataset: a second is refused at once with
OrvalisError naming the lock. A lock whose run is gone is taken over (at
once when its process on this machine is dead, else once it has gone
``lock_stale_after`` seconds unchanged, by the store's own clock). A run
that lost its lock to another meanwhile sends and writes nothing more,
records nothing, and raises OrvalisError naming the lock and that run. A
run whose fixed parameters
(``params``, or a library whose schema differs) are not those of the
dataset's record is refused before anything is sent, with
InvalidParameterError naming the parameter; a parameter that changes no
row (``timeout_ms``) is not a fixed one. A record damaged by hand, or
written by a newer vantrel, is refused before anything is sent, with
OrvalisError naming its field.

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
Credentials object as well. ``progress=True`` shows the partitions done of
the total, with the rows and bytes written, on a tqdm bar (a plain stderr
line without tqdm); a callable is called with ``(done, total,
"partitions")`` on the calling thread.
"""
from __future__ import annotations

import dataclasses
import datetime
import os
import queue
import sys
import time
from collections.abc import Iterable
from typing import Any

try:
    import fsspec
    import pyarrow  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("vantrel.store needs pyarrow and fsspec: pip install vantrel-py[store]") from e

import vantrel
from vantrel._backfill import args as _backfill_args, config as _dask_config
from vantrel._dask.partitions import laid_out_schema, schema_of
from vantrel._store import layout as _store_layout, record as _store_record, write as _store_write

__all__ = ["backfill", "backfill_flat_files", "dataset", "Partition", "BackfillReport", "BackfillPlan",
           "lock_stale_after"]

# How long a lock of a run on another machine may go without its refresh
# (by the store's clock) before a new run takes it over, in seconds.
lock_stale_after = 600.0

# How often the calling thread looks at a run's figures while it waits.
_WAIT_SLICE = 0.1


@dataclasses.dataclass(frozen=True)
class Partition:
    """One partition of a run: its symbol (None for flat files) and day, and
    what its fetch wrote: rows, bytes (a file without rows counts too) and
    seconds; None where nothing was fetched (a dry run, a partition done
    before). `error` is the failure's text, else None."""

    symbol: str | None
    date: datetime.date
    rows: int | None = None
    bytes: int | None = None
    seconds: float | None = None
    error: str | None = None


@dataclasses.dataclass(frozen=True)
class BackfillReport:
    """What a run did: partitions fetched with rows, skipped (there
    already), empty (fetched, without rows), failed and not over yet; the
    rows and bytes it wrote and its seconds."""

    fetched: tuple[Partition, ...]
    skipped: tuple[Partition, ...]
    empty: tuple[Partition, ...]
    failed: tuple[Partition, ...]
    not_over: tuple[Partition, ...]
    rows: int
    bytes: int
    seconds: float

    @property
    def no_data(self) -> dict[str, int]:
        """The symbols that had no rows on any day this run asked for (a
        mistyped one, most often), each with its number of days: every
        partition of the symbol's whose day is over was fetched by this run
        and was empty; a symbol with a partition that had rows, failed or
        was there already is not one. Flat files have none."""
        days = {}
        for p in self.empty:
            if p.symbol is not None:
                days[p.symbol] = days.get(p.symbol, 0) + 1
        for p in self.fetched + self.failed + self.skipped:
            days.pop(p.symbol, None)
        return days


@dataclasses.dataclass(frozen=True)
class BackfillPlan:
    """What a run would do (a dry run sends nothing and takes no lock): the
    partitions to fetch, those done, those of `to_fetch` that failed last
    time, and those not over yet."""

    to_fetch: tuple[Partition, ...]
    done: tuple[Partition, ...]
    failed_last_time: tuple[Partition, ...]
    not_over: tuple[Partition, ...]


def backfill(root: str | os.PathLike[str], method: str, symbols: str | Iterable[str], dates: _backfill_args.Dates,
             *, config: vantrel.Config | None = None, credentials: Any = None, engine: str = "local",
             refresh: bool = False, dry_run: bool = False, progress: Any = None,
             storage_options: dict | None = None, **params: Any) -> BackfillReport | BackfillPlan:
    """Fills the dataset ROOT/<method>/ with one partition per (symbol, day)
    of a history method of ``client.market_data``, fetching only those not
    there yet; returns the run's BackfillReport (a BackfillPlan for a dry
    run)."""
    engine = _engine(engine)
    client_spec = _credentials(engine, config, credentials, params)
    row = _backfill_args.history_method(method, params)
    target = _store_layout.history(method, row.list_class, row.day_params, params)
    return _run(root, target, _backfill_args.symbols(symbols), _backfill_args.days(dates), client_spec, engine, refresh,
                dry_run, progress, storage_options)


def backfill_flat_files(root: str | os.PathLike[str], sec_type: str, req_type: str, dates: _backfill_args.Dates,
                        *, config: vantrel.Config | None = None, credentials: Any = None, engine: str = "local",
                        refresh: bool = False, dry_run: bool = False, progress: Any = None,
                        storage_options: dict | None = None) -> BackfillReport | BackfillPlan:
    """Fills the dataset ROOT/flatfile-<sec>-<req>/ with one partition per
    day's flat file of (sec_type, req_type), as backfill does. A day whose
    file the service refuses fails its partition: the refusal of a day
    without a file reads as any other refusal."""
    engine = _engine(engine)
    client_spec = _credentials(engine, config, credentials, {})
    sec, req, list_class = _backfill_args.flat_file_pair(sec_type, req_type)
    target = _store_layout.flat_files(sec, req, list_class)
    return _run(root, target, None, _backfill_args.days(dates), client_spec, engine, refresh, dry_run, progress,
                storage_options)


def dataset(root: str | os.PathLike[str], method_or_flatfile_dataset: str, *,
            symbols: str | Iterable[str] | None = None, storage_options: dict | None = None):
    """The dataset of a history method ("stock_history_trade") or of flat
    files ("flatfile-stock-quote") as a pyarrow.dataset.Dataset of the tick
    type's schema, "symbol" (string) and "date" (int32) from its folders.
    ``symbols``: those symbols' folders only, listed one by one rather than
    the whole dataset (a history dataset's only)."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    name = method_or_flatfile_dataset
    if not isinstance(name, str):
        raise TypeError(f"method_or_flatfile_dataset: expected str, got {type(name).__name__}")
    if name.startswith("flatfile-"):
        parts = name.split("-")
        if len(parts) != 3:
            raise _dask_config.refuse(f"method_or_flatfile_dataset: {name!r} is not flatfile-<sec>-<req>")
        _, _, list_class = _backfill_args.flat_file_pair(parts[1], parts[2])
        if symbols is not None:
            raise _dask_config.refuse(f"symbols: the dataset {name} is not partitioned by symbol; filter on its "
                                      "symbol column")
    else:
        list_class = _backfill_args.history_method(name, {}).list_class
    by_symbol = not name.startswith("flatfile-")
    fields = {"symbol": pa.string(), "date": pa.int32()}
    partitioning = ds.partitioning(pa.schema([(column, fields[column])
                                              for column in _store_layout.partition_columns(by_symbol)]),
                                   flavor="hive")
    fs, path = _file_system(root, storage_options)
    schema = laid_out_schema(schema_of(list_class))
    folder = _store_layout.join(path, name)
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
            raise _store_write.read_failed(fs, symbol_folder, e, "the listing") from None
        files += sorted(file for file in found if file.rpartition("/")[2] == _store_layout.PART_FILE)
    return ds.dataset(files, schema=schema, format="parquet", filesystem=fs, partitioning=partitioning,
                      partition_base_dir=folder)


# --- arguments -------------------------------------------------------------

_ENGINES = ("local", "dask")


def _engine(engine):
    if engine not in _ENGINES:
        raise _dask_config.refuse(f"engine: {engine!r} is not one of {', '.join(_ENGINES)}")
    return engine


def _credentials(engine, config, credentials, params):
    """What the engine's clients are made of: for Dask, a ClientSpec (no
    secret may travel); locally, the Config and credentials themselves."""
    if engine == "dask":
        return _backfill_args.client_spec(config, credentials, params)
    if config is not None and not isinstance(config, vantrel.Config):
        raise TypeError(f"config: expected Config, got {type(config).__name__}")
    if credentials is not None and not isinstance(credentials, (vantrel.Credentials, str, os.PathLike)):
        raise TypeError(f"credentials: expected Credentials or the path of a .env file, "
                        f"got {type(credentials).__name__}")
    if isinstance(credentials, (str, os.PathLike)):
        _backfill_args.client_spec(None, credentials, {})  # the refusal of a text that may be the secret
    return config, credentials


def _file_system(root, storage_options):
    if not isinstance(root, (str, os.PathLike)):
        raise TypeError(f"root: expected a path or an fsspec URL, got {type(root).__name__}")
    url = os.fspath(root)
    if storage_options is not None and not isinstance(storage_options, dict):
        raise TypeError(f"storage_options: expected dict, got {type(storage_options).__name__}")
    try:
        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    except ImportError:
        raise  # fsspec's hint of the package a protocol needs
    except Exception as e:
        error = _store_write.failed(url, "opening its file system", e, storage_options or {})
        # An unknown protocol, or options the file system refuses: the
        # caller's arguments, refused as such.
        if isinstance(e, (TypeError, ValueError)):
            error = vantrel.InvalidParameterError(str(error))
        raise error from None
    return fs, path.rstrip("/") or path


def _utc_now():
    """The instant the store judges days by, in UTC: the one clock of the
    not-over rule, so that a test can set it."""
    return datetime.datetime.now(datetime.timezone.utc)


def _eastern_today():
    """Today in the service's time zone: a day is over once it has ended in
    New York."""
    now = _utc_now()
    try:
        from zoneinfo import ZoneInfo

        return now.astimezone(ZoneInfo("America/New_York")).date()
    except Exception:
        # Without a time zone database: Eastern Standard Time, UTC-5, the
        # earlier of the two, so that no day counts as over before it is
        # (in summer a day counts as over an hour late).
        return (now - datetime.timedelta(hours=5)).date()


# --- a run -----------------------------------------------------------------

def _run(root, target, symbols, days, client_spec, engine, refresh, dry_run, progress, storage_options):
    fs, path = _file_system(root, storage_options)
    schema = laid_out_schema(schema_of(target.list_class))
    # A symbol or day given twice is one partition: two writers of one file
    # at once would race for it.
    keys = list(dict.fromkeys((symbol, day) for symbol in (symbols if target.by_symbol else [None]) for day in days))
    today = f"{_eastern_today():%Y%m%d}"
    not_over = [key for key in keys if key[1] >= today]
    wanted = [key for key in keys if key[1] < today]
    record_path = _store_layout.record_path(path, target)
    if dry_run:
        record = _store_record.read(fs, record_path)
        if record is not None:
            _store_record.check(record, target, schema)
        return _plan(fs, path, target, wanted, not_over, record, refresh)

    from vantrel._store.lock import dataset as _store_lock

    if engine == "dask":
        from vantrel._store import dask as _store_dask

        # Refused before the dataset's lock, as the arguments are.
        _store_dask.current_client()
    started = time.monotonic()
    begun = datetime.datetime.now(datetime.timezone.utc)
    lock = _store_lock.DatasetLock(fs, _store_layout.lock_path(path, target),
                                   shown=_store_write.shown(fs, _store_layout.lock_path(path, target)),
                                   stale_after=lock_stale_after)
    temporaries = _store_layout.temporary_folder(path, target)
    with _Ending(lock) as ending:
        # The lock is this run's: what a run left half-written is nobody's.
        _store_write.remove(fs, _store_layout.temporaries(fs, path, target))
        _store_write.abort_stale_uploads(fs, _store_layout.dataset_path(path, target), begun)
        kept = _store_record.read(fs, record_path)
        if kept is None:
            record = _store_record.made(target, schema)
        else:
            _store_record.check(kept, target, schema)
            record = kept
        record = _store_record.asked_for(record, symbols, days)
        # Written only when it changes: on an object store each write is a
        # PUT, and a resume that finds everything done changes nothing.
        lock.check()
        if record != kept:
            _store_record.write(fs, record_path, record, temporaries)
        listing = _store_layout.list_dataset(fs, _store_layout.dataset_path(path, target), target.by_symbol)
        done = {key: listing[key] for key in wanted if key in listing}
        jobs = [key for key in wanted if refresh or key not in done]
        outcomes = {}
        try:
            _fetch(fs, path, target, client_spec, engine, jobs, progress, storage_options, root, outcomes, ending,
                   lock.check)
        finally:
            ending.step(_record_outcomes, fs, record_path, record, outcomes, temporaries, sys.exc_info()[1],
                        lock.check)
    finished = [outcomes[key] for key in jobs if key in outcomes]
    return BackfillReport(
        fetched=tuple(p for p in finished if p.error is None and p.rows),
        skipped=tuple(_partition(key, size=done[key]) for key in wanted if key in done and key not in outcomes),
        empty=tuple(p for p in finished if p.error is None and not p.rows),
        failed=tuple(p for p in finished if p.error is not None),
        not_over=tuple(_partition(key) for key in not_over),
        rows=sum(p.rows or 0 for p in finished), bytes=sum(p.bytes or 0 for p in finished),
        seconds=time.monotonic() - started)


def _key(partition):
    return partition.symbol, f"{partition.date:%Y%m%d}"


def _record_outcomes(fs, record_path, record, outcomes, temporaries, error, check):
    """Records what the run got through, however it ends (`error`: the
    exception that ends it, or None), where that changes `record` (the one
    in place); a record the store refuses too does not hide the error that
    ended it. A run that lost its lock (`check` raises) records nothing,
    the record being the other run's now, and ends with that error, unless
    a Ctrl-C or an exit ends it already."""
    try:
        check()
    except vantrel.OrvalisError:
        if error is None or isinstance(error, Exception):
            raise
        return
    failed = {key: outcome.error for key, outcome in outcomes.items() if outcome.error is not None}
    ended = _store_record.with_outcomes(record, set(outcomes), failed)
    if ended == record:
        return
    try:
        _store_record.write(fs, record_path, ended, temporaries)
    except Exception:
        if error is None:
            raise


class _Ending:
    """Holds a run's lock, and runs the steps of the run's end each to its
    end, however many Ctrl-Cs come meanwhile: the first one ends the run,
    and one that cut its end short would let the lock go while a partition
    is still being written, leave the record without what the run got
    through, or leave the lock behind. Each step is one that may start
    over. A Ctrl-C so held back is raised once the lock is let go, unless
    an exception ends the run already."""

    def __init__(self, lock):
        self._lock = lock
        self._held_back = False

    def __enter__(self):
        self._lock.__enter__()
        return self

    def __exit__(self, *exc):
        self.step(self._lock.__exit__, *exc)
        if self._held_back and exc[0] is None:
            raise KeyboardInterrupt

    def step(self, step, *args):
        while True:
            try:
                return step(*args)
            except KeyboardInterrupt:
                self._held_back = True


def _partition(key, rows=None, size=None, seconds=None, error=None):
    return Partition(key[0], _store_layout.date_of(key[1]), rows, size, seconds, error)


def _plan(fs, path, target, wanted, not_over, record, refresh):
    listing = _store_layout.list_dataset(fs, _store_layout.dataset_path(path, target), target.by_symbol)
    failed = _store_record.failures(record) if record is not None else {}
    to_fetch = [key for key in wanted if refresh or key not in listing]
    return BackfillPlan(
        to_fetch=tuple(_partition(key) for key in to_fetch),
        done=tuple(_partition(key) for key in wanted if key in listing and not refresh),
        failed_last_time=tuple(_partition(key, error=failed[key]) for key in to_fetch if key in failed),
        not_over=tuple(_partition(key) for key in not_over))


def _fetch(fs, path, target, client_spec, engine, jobs, progress, storage_options, root, outcomes, ending, check):
    """Runs `jobs` on the engine, putting into `outcomes` the Partition of
    each that ended ({key: Partition}). The calling thread waits, shows the
    progress and takes Ctrl-C; the engine's stop is a step of the run's
    `ending`. `check` raises once the run's lock is lost: the engine stops
    then, sending and writing nothing more."""
    from vantrel import _progress

    reporter = _progress.reporter(progress)
    results = queue.SimpleQueue()
    fatal = []

    def path_of(key):
        return _store_layout.partition_path(path, target, *key)

    def on_result(key, rows, size, seconds, error):
        results.put(_partition(key, rows, size, seconds, error))

    def on_fatal(error, key=None):
        # A partition whose write the store refused (`key`) ends the run,
        # and is recorded as failed with the error.
        if key is not None:
            on_result(key, None, None, None, _store_record.failure(error))
        fatal.append(error)
        results.put(None)

    if not jobs:
        if reporter is not None:
            reporter.update(0, 0, "partitions")
            reporter.close(True)
        return
    if engine == "dask":
        from vantrel._store import dask as _store_dask

        runner = _store_dask.Engine(client_spec, target, os.fspath(root), storage_options, path_of,
                                    _store_layout.temporary_folder(path, target), jobs, on_result, on_fatal, check)
    else:
        from vantrel._store import local as _store_local

        client, config = _store_local.client_for(*client_spec)
        runner = _store_local.Engine(client, config, target, fs, path_of, _store_layout.temporary_folder(path, target),
                                     jobs, on_result, on_fatal, check)
    ok = False
    rows = written = 0
    try:
        runner.start()
        while len(outcomes) < len(jobs) and not fatal:
            try:
                outcome = results.get(timeout=_WAIT_SLICE)
            except queue.Empty:
                if not runner.join(0):
                    continue
                # The engine ended: whatever it handed over is in the queue.
                if results.empty():
                    break
                continue
            if outcome is None:
                continue
            outcomes[_key(outcome)] = outcome
            rows += outcome.rows or 0
            written += outcome.bytes or 0
            if reporter is not None:
                reporter.update(len(outcomes), len(jobs), "partitions", f"{rows:,} rows, {_progress._bytes(written)}")
        if fatal:
            raise fatal[0]
        ok = True
    finally:
        ending.step(runner.stop)
        ending.step(_join, runner)
        # What the engine handed over as it ended is the run's too.
        while not results.empty():
            outcome = results.get()
            if outcome is not None:
                outcomes[_key(outcome)] = outcome
        if engine != "dask":
            ending.step(client.close)
        if reporter is not None:
            reporter.close(ok)


def _join(runner):
    """Waits for the engine to end, the writes under way included."""
    while not runner.join(_WAIT_SLICE):
        pass
