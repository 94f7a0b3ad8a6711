"""A vantrel.store run, its steps top to bottom: the plan (the dataset's
record and its listing: what the run asks for, what is there already), the
run (the engine, whose writes put each partition in place) and the end (the
record of what the run got through, or none where its dataset holds no
partition and the run's every partition failed, then the lock let go),
each to its end however the run ends. A dry run stops at the plan, and a
run with nothing wanted (every day a weekend or not over) before it: they
take no lock.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import collections
import itertools
import os
import sys
import threading
import time

import vantrel
from vantrel._backfill.schema import laid_out_schema, schema_of
from vantrel._store import (filesystem as _store_filesystem, layout as _store_layout, record as _store_record,
                            write as _store_write)
from vantrel._store.report import BackfillPlan, BackfillReport, Partition

# How often the calling thread looks at a run's figures while it waits.
_WAIT_SLICE = 0.1
# A run that starts this soon after a Dask run stopped short let the
# dataset's lock go (by the store's clock) leaves what it finds
# half-written to that run's workers: the stopped run lets its lock go
# within a second or so, while they, as Dask never interrupts a task, still
# finish the partitions whose requests went out, each's last rows and then
# its temporary on a shared disk or its multipart upload on S3, of 100 MB
# and more; a user's run again after a Ctrl-C comes well within it. A run
# that starts later clears what is left; a run killed holding its lock let
# nothing go, and the next clears at once.
_RELEASED_WRITES_SECONDS = 60.0


def run(root, target, symbols, days, client_spec, engine, refresh, dry_run, progress, storage_options, today,
        stale_after):
    """Backfills the dataset of `target` at `root` with the partitions of
    `symbols` (None for flat files) on `days` (YYYYMMDD) whose day is over
    by `today` (New York's); returns the run's BackfillReport (a
    BackfillPlan for a dry run). `stale_after`: the seconds a lock of a run
    on another machine may go unchanged before this run takes it over."""
    fs, path = _store_filesystem.file_system(root, storage_options)
    _store_record.refuse_a_dataset_s_folder(fs, path, root)
    schema = laid_out_schema(schema_of(target.list_class))
    paths = _store_layout.paths(path, target.name)
    # A symbol or day given twice is one partition: two writers of one file
    # at once would race for it.
    keys = list(dict.fromkeys((symbol, day) for symbol in (symbols if target.by_symbol else [None]) for day in days))
    today = f"{today:%Y%m%d}"
    not_over = [key for key in keys if key[1] >= today]
    wanted = [key for key in keys if key[1] < today]
    started = time.monotonic()
    if not dry_run:
        # What killed runs of this machine left in TMPDIR (a day bound for
        # an object store, many GB of option quotes) goes at every run's
        # start, one that pulls nothing or wants nothing too: the core's
        # scratch says its owner, so that a live one's is kept and no lock
        # is needed, and the store is not touched. A dry run only looks.
        _store_layout.clear_dead_scratch_directory()
    if dry_run or not wanted:
        record = _holding(fs, paths, target, schema, _store_record.read(fs, paths.record))
        if dry_run:
            return _plan(fs, paths, target, wanted, not_over, record, refresh)
        # A run with nothing wanted (every day a weekend or not over)
        # changes nothing: it takes no lock, which would refuse it beside a
        # run under way, reaches no cluster and writes no record, which
        # would hold the dataset to its parameters with nothing written.
        return BackfillReport(fetched=(), skipped=(), empty=(), failed=(),
                              not_over=tuple(_partition(key) for key in not_over), rows=0, bytes=0,
                              seconds=time.monotonic() - started)

    from vantrel._store.lock import dataset as _store_lock

    if engine == "dask":
        from vantrel._store import dask as _store_dask

        # Refused before the dataset's lock, as the arguments are.
        _store_dask.current_client()
    # A Dask run's writers are its workers, which act on the span the lock
    # is confirmed for: its lock says so, and outlives the run while they
    # may still act.
    lock = _store_lock.DatasetLock(fs, paths.lock, shown=_store_filesystem.shown(fs, paths.lock),
                                   stale_after=stale_after, workers=engine == "dask")
    # Only a Dask run stopped (a Ctrl-C, SIGTERM) leaves writers behind as
    # it lets its lock go: its workers, which write whole the partitions
    # whose requests went out. Ended otherwise, its partitions are all in,
    # or its lock is lost (nothing more is written), or the error that
    # ended it is one the others meet too; a local run's writes have ended
    # before its lock is let go.
    released = (lambda: _mark_released(fs, paths, lock.check, lock.workers_only_while_held())) \
        if engine == "dask" else None
    with _Ending(lock, released) as ending:
        record, held, done, jobs = _begin(fs, paths, target, schema, symbols, wanted, refresh, lock.confirm)
        outcomes = {}
        try:
            _fetch(fs, paths, target, client_spec, engine, jobs, progress, storage_options, root, outcomes, ending,
                   lock, refresh)
        finally:
            ending.step(_record_outcomes, fs, paths.record, record, held, jobs, outcomes, paths.temporaries,
                        sys.exc_info()[1], lock.confirm)
    finished = [outcomes[key] for key in jobs if key in outcomes]
    return BackfillReport(
        fetched=tuple(p for p in finished if p.error is None and p.rows),
        skipped=tuple(_partition(key, size=done[key]) for key in wanted if key in done and key not in outcomes),
        empty=tuple(p for p in finished if p.error is None and not p.rows),
        failed=tuple(p for p in finished if p.error is not None),
        not_over=tuple(_partition(key) for key in not_over),
        rows=sum(p.rows or 0 for p in finished), bytes=sum(p.bytes or 0 for p in finished),
        seconds=time.monotonic() - started)


def _plan(fs, paths, target, wanted, not_over, record, refresh):
    """A dry run's plan, from the dataset's listing and its `record` (None
    where there is none yet)."""
    listing = _store_layout.list_dataset(fs, paths.dataset, target.by_symbol)
    failed = _store_record.failures(record) if record is not None else {}
    to_fetch = [key for key in wanted if refresh or key not in listing]
    return BackfillPlan(
        to_fetch=tuple(_partition(key) for key in to_fetch),
        done=tuple(_partition(key) for key in wanted if key in listing and not refresh),
        failed_last_time=tuple(_partition(key, error=failed[key]) for key in to_fetch if key in failed),
        not_over=tuple(_partition(key) for key in not_over))


def _begin(fs, paths, target, schema, symbols, wanted, refresh, confirm):
    """The plan of a run that holds the dataset's lock: what a run left
    behind cleared, unless its writers may be at it still, the dataset
    listed, the record read, checked (_holding) and written with this run's
    ask; returns the record, whether the dataset held a partition, the
    sizes of the wanted partitions done ({key: bytes}) and the keys to
    fetch. `confirm` raises, having read the lock, once the run's lock is
    lost: the record's write would undo the record of the run that holds it
    now, and a loss since the last refresh is seen only so."""
    cleared = _clear_left_behind(fs, paths)
    listing = _store_layout.list_dataset(fs, paths.dataset, target.by_symbol)
    found = _store_record.read(fs, paths.record)
    # A stopped Dask run's workers may still put partitions written with
    # the record's parameters.
    kept = _holding(fs, paths, target, schema, found, listing or not cleared)
    record = _store_record.made(target, schema) if kept is None else kept
    # A day not over is not asked for yet: the run leaves it, and the run
    # that fetches it asks for it. Asked now, it would be missing for good
    # once no later run asks for it (a symbol a daily job drops).
    record = _store_record.asked_for(record, symbols, list(dict.fromkeys(day for _, day in wanted)))
    # Written only when it changes: on an object store each write is a
    # PUT, and a resume that finds everything done changes nothing.
    if record != found:
        _store_record.write(fs, paths.record, record, paths.temporaries, confirm)
    done = {key: listing[key] for key in wanted if key in listing}
    jobs = [key for key in wanted if refresh or key not in done]
    return record, bool(listing), done, jobs


def _holding(fs, paths, target, schema, record, held=None):
    """`record` (None: there is none) where it holds this run: one of the
    run's fixed parameters and schema, or of others where its dataset holds
    a partition (or `held`, a listing or True, says so), which refuses the
    run; None where it holds others and its dataset no partition. A record
    says what its dataset's files were written with, and one of no file
    holds the next run to nothing, whoever made it: a run whose partitions
    failed for the run's sake keeps it, for status to count them, and an
    earlier release's run with nothing to fetch made one."""
    if record is None:
        return None
    try:
        _store_record.check(record, target, schema)
    except vantrel.InvalidParameterError:
        if held is None:
            held = _store_layout.list_dataset(fs, paths.dataset, target.by_symbol)
        if held:
            raise
        return None
    return record


# What a release's mark holds where each worker of the run answered its
# stop, and puts only while the lock is still the run's: the next run,
# which holds it, leaves their uploads nothing to complete. An earlier
# release's mark is empty.
_ONLY_WHILE_HELD = b"only-while-held"


def _released(paths):
    """The mark a Dask run stopped short leaves right before it lets the
    dataset's lock go, whose time by the store's clock tells the next run
    when that was: hidden, beside the lock, under a name that no reader, no
    listing of the records and no clearing of a run takes; each release
    writes it over. It holds _ONLY_WHILE_HELD where the run's workers put
    only while the lock is theirs."""
    folder, _, lock = paths.lock.rpartition("/")
    return f"{folder}/.{lock.removesuffix('.lock')}.released"


def _clear_left_behind(fs, paths):
    """Clears what a run left half-written, which the lock, this run's now,
    makes nobody's: the dataset's temporaries, and on S3 its unfinished
    uploads begun before this run's lock by the store's clock (the store's
    time of the lock, as this run took or last refreshed it, and never this
    machine's, which may be apart from it). Where a Dask run stopped short
    let the lock go less than _RELEASED_WRITES_SECONDS before (its mark's
    time against this run's lock's, both the store's), they may still be
    its workers', and are left to them; but where its mark says they put
    only while the lock was theirs, their uploads go at once all the same
    (none of them may complete now, and a write fenced by a check right
    before it, a rename, fails its check). A store that tells no time has its
    temporaries cleared, as a store without the mark (an earlier release's,
    or one no Dask run stopped on) has them. Returns whether it cleared
    them (False: they are left to those workers)."""
    # Listed whether or not they go: a store that refuses the listing ends
    # the run alike.
    found = _store_layout.temporaries(fs, paths.temporaries)
    taken = _store_write.stamped(fs, paths.lock)
    released = _store_write.stamped(fs, _released(paths))
    pending = bool(taken and released and (taken - released).total_seconds() < _RELEASED_WRITES_SECONDS)
    # The core's scratch says its owner: what owners gone left goes at
    # once, a live one's (a worker of a Dask run stopped short) is kept.
    # Where no such worker may still write, what this process cannot tell
    # alive (another user's, whose lock it may not read) goes too: the lock
    # says no one else writes there.
    _store_layout.clear_dead(fs, paths.temporaries, untold_is_gone=not pending)
    if pending:
        if _read_mark(fs, _released(paths)) == _ONLY_WHILE_HELD:
            _store_write.abort_stale_uploads(fs, paths.dataset, taken)
        return False
    _store_write.remove(fs, found)
    if taken:
        _store_write.abort_stale_uploads(fs, paths.dataset, taken)
    return True


def _read_mark(fs, path):
    """The content of the mark at `path`, None where it cannot be read (a
    FIFO at its name too, read without waiting)."""
    try:
        return _store_filesystem.cat_fixed(fs, path)
    except Exception:
        return None


def _mark_released(fs, paths, check, only_while_held=False):
    """Leaves the dataset's mark of a release (_released) as this run is
    about to let its lock go, where it holds it still (`check` raises once
    it is lost: the dataset is another run's then), saying whether its
    workers put only while the lock is theirs (`only_while_held`). Where the store
    refuses it, the next run clears at once, as after a run of an earlier
    release, which leaves none: a write of the workers it cuts short leaves
    no partition, torn or whole, and that run fetches the partition
    itself."""
    try:
        _store_write.put_bytes(fs, _released(paths), _ONLY_WHILE_HELD if only_while_held else b"",
                               paths.temporaries, before_put=check, rewritten=check)
    except Exception:
        pass


def _fetch(fs, paths, target, client_spec, engine, jobs, progress, storage_options, root, outcomes, ending, lock,
           refresh):
    """Runs `jobs` on the engine, putting into `outcomes` the Partition of
    each that ended ({key: Partition}). The calling thread waits, shows the
    progress and takes Ctrl-C; the engine's stop is a step of the run's
    `ending`. The run's `lock` (DatasetLock): its check() raises once it is
    lost, and the engine stops then, sending and writing nothing more; the
    Dask engine tells its workers for how long it is confirmed, and tells it
    what they may still do as the run ends. `refresh`: the run fetches
    again partitions on disk."""
    from vantrel import _progress

    check = lock.check
    reporter = _progress.reporter(progress)
    # The outcomes the engine hands over, from its threads. The calling
    # thread wakes once a slice to take them (and show the progress), and
    # at once when the last is in or an error ends the run: a wake for each
    # was a turn of the interpreter's lock more for each partition, taken
    # from the workers.
    results = collections.deque()
    handed = itertools.count(1)
    woken = threading.Event()
    fatal = []

    def path_of(key):
        return paths.partition(*key)

    def on_result(key, rows, size, seconds, error):
        results.append(_partition(key, rows, size, seconds, error))
        if next(handed) >= len(jobs):
            woken.set()

    def on_fatal(error, key=None):
        # A partition whose write the store refused (`key`) ends the run,
        # and is recorded as failed with the error. The error is the run's
        # before its partition is handed over: the last partition's outcome
        # ends the wait, which would otherwise end the run as complete.
        fatal.append(error)
        if key is not None:
            on_result(key, None, None, None, _store_record.failure(error))
        woken.set()

    tally = [0, 0]  # the rows and bytes written of the outcomes taken

    def take_results():
        """Moves the outcomes handed over into `outcomes`; returns how many."""
        taken = 0
        while results:
            outcome = results.popleft()
            outcomes[_key(outcome)] = outcome
            tally[0] += outcome.rows or 0
            tally[1] += outcome.bytes or 0
            taken += 1
        return taken

    if not jobs:
        if reporter is not None:
            reporter.update(0, 0, "partitions")
            reporter.close(True)
        return
    if engine == "dask":
        from vantrel._store import dask as _store_dask

        runner = _store_dask.Engine(client_spec, target, os.fspath(root), storage_options, path_of, paths.temporaries,
                                    jobs, on_result, on_fatal, check, lock.confirmed_for, refresh, lock)
    else:
        from vantrel._store import local as _store_local

        client, config = _store_local.client_for(*client_spec)
        runner = _store_local.Engine(client, config, target, fs, path_of, paths.temporaries, jobs, on_result, on_fatal,
                                     check, lock.confirm)
    ok = False
    try:
        runner.start()
        while True:
            woken.clear()
            # Looked at before the outcomes are taken: whatever an engine
            # that ended had handed over is among them.
            ended = runner.join(0)
            if take_results() and reporter is not None:
                reporter.update(len(outcomes), len(jobs), "partitions", _progress.written(*tally))
            if fatal:
                raise fatal[0]
            if ended or len(outcomes) >= len(jobs):
                break
            woken.wait(_WAIT_SLICE)
        ok = True
    finally:
        ending.step(runner.stop)
        ending.step(_join, runner)
        # What the engine handed over as it ended is the run's too.
        take_results()
        if engine != "dask":
            ending.step(client.close)
        if reporter is not None:
            reporter.close(ok)


def _join(runner):
    """Waits for the engine to end, the writes under way included: the
    local engine's, on its threads; the Dask engine's writes are its
    workers', and it counts as ended within a bound of its stop, whatever
    the scheduler does (Engine.join)."""
    while not runner.join(_WAIT_SLICE):
        pass


def _record_outcomes(fs, record_path, record, held, jobs, outcomes, temporaries, error, confirm):
    """Records what the run got through, however it ends (`error`: the
    exception that ends it, or None), where that changes `record` (the one
    in place; `held`: whether its dataset held a partition as the run
    began); a record the store refuses too does not hide the error that
    ended it. A run that lost its lock (`confirm` raises, having read the
    lock: the record's write is the one that would undo another run's, and
    a loss since the last refresh is seen nowhere else) records nothing,
    the record being the other run's now, and ends with that error, unless
    a Ctrl-C or an exit ends it already. The record goes, whoever made it,
    where its dataset holds no partition and all it asks for is this run's
    partitions (`jobs`), each failed, none written (a value the library or
    the service refuses). A run ended short keeps it (a Ctrl-C, the login's
    error, a write the store refused; on Dask a task still running as the
    run stops may put its partition in place after, unreported), and so
    does one whose partitions failed for the run's sake, not their own (a
    worker stopped, or killed): the record then tells status and the next
    run what failed, and holds the next run to nothing (_holding)."""
    try:
        confirm()
    except vantrel.OrvalisError:
        if error is None or isinstance(error, Exception):
            raise
        return
    try:
        if (not held and jobs and error is None and all(_failed_itself(outcomes.get(key)) for key in jobs)
                and set(_store_record.asked(record)) <= set(jobs)):
            # It would tell status of failures that are the run's own
            # values', with nothing written.
            _store_write.remove_held(fs, record_path, confirm)
            return
        failed = {key: outcome.error for key, outcome in outcomes.items() if outcome.error is not None}
        ended = _store_record.with_outcomes(record, set(outcomes), failed)
        if ended != record:
            _store_record.write(fs, record_path, ended, temporaries, confirm)
    except Exception:
        if error is None:
            raise


def _failed_itself(outcome):
    """Whether `outcome` (a Partition, or None where the partition did not
    end) is a failure of the partition's own attempt: its request's, or of
    its rows. An engine times each attempt; a partition it reports failed
    without one (its worker stopped, or killed; a write the store refused)
    has no seconds."""
    return outcome is not None and outcome.error is not None and outcome.seconds is not None


class _Ending:
    """Holds a run's lock, and runs the steps of the run's end each to its
    end, however many Ctrl-Cs come meanwhile: the first one ends the run,
    and one that cut its end short would let the lock go while a partition
    is still being written, leave the record without what the run got
    through, or leave the lock behind. Each step is one that may start
    over, `released` too (None: none), the last before the lock is let go
    where a stop (a Ctrl-C, SIGTERM's exit) ends the run. A Ctrl-C so held
    back is raised once the lock is let go, unless an exception ends the
    run already."""

    def __init__(self, lock, released):
        self._lock = lock
        self._released = released
        self._held_back = False

    def __enter__(self):
        self._lock.__enter__()
        return self

    def __exit__(self, *exc):
        if self._released is not None and exc[0] is not None and not issubclass(exc[0], Exception):
            self.step(self._released)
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


def _key(partition):
    return partition.symbol, f"{partition.date:%Y%m%d}"
