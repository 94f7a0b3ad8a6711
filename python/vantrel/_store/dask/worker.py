"""A store run's tasks as a Dask worker runs them: a task (_Chunk) of a
few partitions, run one after another on one of the worker's threads,
each fetching its rows (the worker's own Client, under vantrel.dask's
cluster-wide leases) and written straight to the store from there, on a
thread of the task's own (_Writes), so that its next request goes out
meanwhile. Only each partition's small report goes back to the driver;
the rows never leave the worker.

A task first reads the run's mark through the store's URL (_Seen): a
worker that finds none sees another folder at ROOT, and the task ends
with ConfigError naming it before anything is sent or written there. A
task that Dask runs again because its worker died (it sets a
distributed.Event of its own as it starts, which the driver clears as
the run ends, once its stop is set) fetches only its partitions not on
disk; one that Dask runs again once the run has ended finds the stop.

Before each request and each write, a partition asks what the driver told
its worker (_store.dask.protocol), never the scheduler: whether the run
stopped, whether its lock is lost, and for how long the lock is
confirmed. Once that span has passed, a partition neither sends its
request nor writes its rows until the driver confirms the lock again,
its task's leases let go meanwhile; where the lock may be another run's
by then, the partition and its task's later ones stop. A partition of a
run its worker was told stopped puts what it fetched only where the
dataset's lock, read right before, is still the run's: a next run that
holds it gets nothing of the stopped one's. On S3 the put itself holds
only where the partition is as the worker saw it before that check
(_store.write): an upload under way as a next run takes the lock and
rewrites the partition is refused and aborted, and comes back as the lost
lock's, never as done.

A task never raises: what it met comes back as a value, so that no worker
logs a failed task with what it carries (the store's options, which may
hold a secret, travel inside it; its keys and its repr hold none of them).

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import threading
import time

import distributed

import vantrel
from vantrel import _threads
from vantrel._backfill import leases as _backfill_leases
from vantrel._backfill.schema import schema_of
from vantrel._dask.partitions import FlatFilePartition
from vantrel._store import day as _store_day, filesystem as _store_filesystem, layout as _store_layout, \
    write as _store_write
from vantrel._store.dask import protocol
from vantrel._store.fatal import FATAL
from vantrel._store.lock.dataset import _clock
from vantrel._store.lock.holder import parse

# How often a partition waiting for its driver to confirm the lock looks.
_SLICE = 0.1

# The runs whose mark this worker found in their store.
_seen_runs = set()


class _LockLost(Exception):
    """The run's lock is lost: the partition is not put in place."""


class _Seen:
    """Whether a worker sees the run's store: the run's mark there, read
    once a worker. On a refresh, `stamped` is the store's time of the mark
    (as _Partition.on_disk takes it), which the driver sets before the
    tasks go. `lock`, `holder`: the path of the dataset's lock in the store,
    and the id of the run's (holds())."""

    __slots__ = ("run", "mark", "root", "stamped", "lock", "holder")

    def __init__(self, run, mark, root, stamped=None, lock=None, holder=None):
        self.run, self.mark, self.root, self.stamped = run, mark, root, stamped
        self.lock, self.holder = lock, holder

    def __reduce__(self):
        return _Seen, (self.run, self.mark, self.root, self.stamped, self.lock, self.holder)

    def holds(self, fs):
        """Whether the dataset's lock, read through `fs`, is still the run's
        (let go by it or not): not where it cannot be read."""
        if self.lock is None:
            return True
        try:
            fs.invalidate_cache(self.lock)
            holder = parse(fs.cat_file(self.lock))
        except Exception:
            return False
        return holder is not None and holder["run_id"] == self.holder

    def refusal(self, fs):
        """None where the worker finds the run's mark through `fs`, else
        the outcome that ends its task."""
        if self.run in _seen_runs:
            return None
        try:
            found = fs.cat_file(self.mark) == self.run.encode()
        except FileNotFoundError:
            found = False
        except Exception as e:
            return ("fatal", vantrel.OrvalisError(f"{self.root}: the worker cannot read the store: "
                                                  f"{_store_filesystem.scrubbed(e, fs)}"))
        if not found:
            return ("fatal", vantrel.ConfigError(
                f"{self.root}: the workers do not see it (a worker finds no mark of this run in "
                f"{_store_filesystem.shown(fs, self.mark)}); give a ROOT every worker sees at the same path, "
                f"or an object store"))
        _seen_runs.add(self.run)
        return None


class _Chunk:
    """One task's partitions, as they travel to a worker and run there one
    after the other."""

    __slots__ = ("partitions", "stop_name", "started_name", "seen", "patience")

    def __init__(self, partitions, stop_name, started_name, seen, patience):
        self.partitions, self.stop_name, self.started_name, self.seen = partitions, stop_name, started_name, seen
        self.patience = patience

    def __reduce__(self):
        return _Chunk, (self.partitions, self.stop_name, self.started_name, self.seen, self.patience)

    def __repr__(self):
        # What Dask shows of a task (its dashboard, a log line): never the
        # store's options.
        return f"<vantrel.store partitions {self.partitions[0].where} and {len(self.partitions) - 1} more>"

    def __call__(self):
        stopped = _Stop(self.stop_name, self.patience)
        if stopped():
            return [("stopped",)]
        try:
            fs = self.partitions[0].file_system()
        except vantrel.OrvalisError as e:
            return [("fatal", e)]
        refusal = self.seen.refusal(fs)
        if refusal is not None:
            return [refusal]
        stopped.holds = lambda: self.seen.holds(fs)
        again = self._run_again()
        if again is None:
            return [("stopped",)]
        outcomes = {}  # index of a partition -> what it met
        # The leases let go first, then the writes waited for.
        with _Writes(stopped.lost) as writes, _backfill_leases.HeldLeases(stopped.leased) as held:
            for index, partition in enumerate(self.partitions):
                if writes.ended:
                    break
                started = time.monotonic()
                found = partition.on_disk(fs, self.seen.stamped) if again else None
                if found is not None:
                    outcomes[index] = ("done", *found, time.monotonic() - started)
                    continue
                if partition.pulled_to_disk():
                    # A day on this machine's disk (many GB of option
                    # quotes) is pulled only once the one before is being
                    # written: the day written and the next, no more.
                    writes.wait_taken()
                    if writes.ended:
                        break
                if held.asked():
                    outcomes[index] = ("stopped",)
                    break
                outcome = partition.fetched(fs, stopped, held, started)
                if outcome[0] != "fetched":
                    outcomes[index] = outcome
                    if outcome[0] in protocol.ENDS:
                        break
                    continue
                if writes.busy():
                    held.release()  # no lease waits on the store
                writes.put(index, partition, outcome[1], started)
        outcomes.update(writes.outcomes)
        # In order, up to the first that ended the task; a partition fetched
        # after a write that ended it was not written.
        result = []
        for index in range(len(self.partitions)):
            if index not in outcomes:
                break
            result.append(outcomes[index])
            if outcomes[index][0] in protocol.ENDS:
                break
        return result

    def _run_again(self):
        """Whether Dask runs this task again (its worker died running it):
        its event was set by the run before; None where the run stopped
        since the task looked as it started. The driver clears the events
        of the tasks it handed out as it stops, and an event set after that
        would stay on the scheduler: the task that finds the stop once its
        own is set clears it itself."""
        try:
            started = distributed.Event(self.started_name)
            if started.is_set():
                return True
            started.set()
            if distributed.Event(self.stop_name).is_set():
                started.clear()
                return None
        except Exception:  # no scheduler to ask: look at every partition
            return True
        return False


class _Stop:
    """Whether the run was stopped, as a task's partitions ask it: the
    run's event once as the task starts, then the worker's mark; and
    stopped for as long as its lock is not confirmed, as its driver last
    told this worker (a worker not told yet waits to be, `patience` seconds
    at most)."""

    def __init__(self, name, patience):
        self.name = name
        self.patience = patience
        self.holds = lambda: True  # whether the dataset's lock is still the run's
        self.seen = protocol.stopped(name) or distributed.Event(name).is_set()
        # A worker that joined the cluster since the run began is told once
        # the driver sees it.
        protocol.confirmed(name, patience)

    def __call__(self):
        return self._asked(wait=True)

    def leased(self):
        """Whether the run was stopped, as the task's leases ask it
        (_backfill.leases.HeldLeases): where it would wait for the driver to
        confirm the lock, raises Unheld instead, so that the task's leases
        are let go before the wait (this, called): no lease waits on a
        driver that stopped running."""
        return self._asked(wait=False)

    def _asked(self, wait):
        self.seen = self.seen or protocol.stopped(self.name) or not self._confirmed(wait)
        return self.seen

    def lost(self, rewritten=False):
        """Raises _LockLost where the run's lock is lost, or is not
        confirmed until another run may have taken it over, or where the
        run was stopped and its lock is no longer the run's (a next run
        holds it): what a partition asks right before its put. `rewritten`:
        the store found the partition written by another hand since the
        writer looked (an upload of an earlier run's landed, or the run
        that holds the lock now wrote it), and the lock is read whether or
        not the run was stopped: the put is made again only where it is
        still the run's."""
        if protocol.lost(self.name) or not self._confirmed():
            raise _LockLost()
        if (rewritten or protocol.stopped(self.name)) and not self.holds():
            raise _LockLost()

    def _confirmed(self, wait=True):
        """Whether the run's lock is confirmed by what the driver last told
        this worker; once that span has passed, waits for the driver to
        confirm it again (without `wait`, raises Unheld to have it waited
        for), and says False where the run is stopped meanwhile, or where
        its lock may be another run's by now."""
        while True:
            until, taken = protocol.confirmed(self.name, self.patience)
            now = _clock()
            if now < until:
                return True
            if now >= taken or protocol.stopped(self.name):
                return False
            if not wait:
                raise _backfill_leases.Unheld(self)
            time.sleep(_SLICE)


class _Writes:
    """A task's writes, one after the other on a thread of their own, so
    that its next request goes out meanwhile. One at most waits its turn,
    so that a slow store holds back the requests, not more tables; after a
    write that ends the task (the store refused it, or cannot be opened, or
    the run's lock is lost: `lost()` raises _LockLost), none more is
    made."""

    _END = object()

    def __init__(self, lost):
        self._lost = lost
        self._turn = threading.Condition()
        self._waiting = None  # the write that waits its turn
        self.outcomes = {}  # index -> outcome, the writer's until the end
        self.ended = False
        self._thread = threading.Thread(target=self._run, name="vantrel-store-write", daemon=True)

    def __enter__(self):
        _threads.start(self._thread)
        return self

    def __exit__(self, *exc):
        self._hand(self._END)
        self._thread.join()

    def busy(self):
        """Whether a put would wait for a write to end."""
        with self._turn:
            return self._waiting is not None

    def wait_taken(self):
        """Waits until no write waits its turn: the writer has taken the
        last one put, or the writes ended."""
        with self._turn:
            self._turn.wait_for(lambda: self._waiting is None or self.ended)

    def put(self, index, partition, table, started):
        self._hand((index, partition, table, started))

    def _hand(self, item):
        with self._turn:
            self._turn.wait_for(lambda: self._waiting is None)
            self._waiting = item
            self._turn.notify_all()

    def _take(self):
        with self._turn:
            self._turn.wait_for(lambda: self._waiting is not None)
            item, self._waiting = self._waiting, None
            self._turn.notify_all()
        return item

    def _run(self):
        while (item := self._take()) is not self._END:
            index, partition, table, started = item
            if not self.ended:
                outcome = partition.write(table, started, self._lost)
                with self._turn:
                    self.outcomes[index] = outcome
                    self.ended = outcome[0] in protocol.ENDS
                    self._turn.notify_all()
            elif isinstance(table, _store_day.Pulled):
                table.close()


class _Partition:
    """One partition of a task, run on a worker."""

    __slots__ = ("fetch", "part", "where", "path", "temporaries", "root", "storage_options")

    def __init__(self, fetch, part, where, path, temporaries, root, storage_options):
        self.fetch, self.part, self.where, self.path = fetch, part, where, path
        self.temporaries, self.root, self.storage_options = temporaries, root, storage_options

    def __reduce__(self):
        return _Partition, (self.fetch, self.part, self.where, self.path, self.temporaries, self.root,
                            self.storage_options)

    def __repr__(self):
        return f"<vantrel.store partition {self.where}>"

    def pulled_to_disk(self):
        """Whether its rows come to this machine's disk first (a flat
        file's day), not to memory."""
        return isinstance(self.fetch, FlatFilePartition)

    def fetched(self, fs, stopped, held, started):
        """("fetched", table) of the partition's rows, under the task's
        `held` leases (a flat file's: its day pulled to the disk, a
        _store.day.Pulled bound for `fs`), else what ended it (its seconds
        counted from `started`)."""
        try:
            if self.pulled_to_disk():
                return ("fetched", _store_day.Pulled(lambda dest: self.fetch.pulled(self.part, dest, stopped), fs,
                                                     self.path, self.temporaries))
            symbol, day = self.part
            return ("fetched", _store_layout.file_table(self.fetch.table(self.part, stopped, held), symbol, day,
                                                        self.where))
        except _backfill_leases.Stopped:
            return ("stopped",)
        except FATAL as e:
            return ("fatal", e)
        except _store_day.WriteFailed as e:
            return ("refused", e.error)
        except vantrel.OrvalisError as e:
            return self._failed(e, started)
        except Exception as e:
            return ("fatal", vantrel.OrvalisError(f"{self.where}: {type(e).__name__}: {e}"))

    def _failed(self, error, started):
        # Worded as the local engine words it: the record names the
        # partition already.
        message = str(error).removeprefix(f"{self.where}: ")
        return ("failed", time.monotonic() - started, f"{type(error).__name__}: {message}")

    def file_system(self):
        """The store, opened on the worker through the run's URL."""
        try:
            import fsspec

            fs, _ = fsspec.core.url_to_fs(self.root, **self.storage_options)
        except Exception as e:
            raise vantrel.ConfigError(f"{self.where}: the worker cannot open the store: "
                                      f"{type(e).__name__}: {e}") from None
        return fs

    def on_disk(self, fs, stamped=None):
        """(rows, bytes) of the partition's file where it is in the store
        (`fs`), else None: one look at its path, and a read of its footer
        only where it is there. Where the look fails, it is not: fetched
        again, and written over. On a refresh, where every partition has an
        earlier run's file from the start, `stamped` is the store's time of
        the run's mark: a file is this run's only where the store stamped it
        later (not in the same step of its clock, which counts in steps:
        S3's a second), and none is where the store tells no time (False)."""
        try:
            # Not from a listing cached before a worker wrote it.
            fs.invalidate_cache(self.path)
            size = fs.info(self.path)["size"]
            if stamped is False or (stamped is not None and not fs.modified(self.path) > stamped):
                return None
        except Exception:
            return None
        try:
            return _store_layout.rows_in(fs, self.path), size
        except Exception:
            return None

    def write(self, table, started, lost):
        """Puts `table` (or a flat file's pulled day, which goes either way)
        in the store unless `lost()` raises _LockLost right before; what it
        met, its seconds counted from `started`, when its request began."""
        try:
            try:
                fs = self.file_system()
            except vantrel.OrvalisError as e:
                return ("fatal", e)
            def rewritten():
                lost(rewritten=True)

            if isinstance(table, _store_day.Pulled):
                schema = _store_layout.file_schema(schema_of(self.fetch.list_class), False)
                rows, size = table.put(fs, self.path, schema, self.part, self.where, before_put=lost,
                                       rewritten=rewritten)
            else:
                rows, size = table.num_rows, _store_write.put_table(fs, self.path, table, self.temporaries,
                                                                    before_put=lost, rewritten=rewritten)
        except _store_day.RowsFailed as e:
            return self._failed(e.error, started)
        except _LockLost:
            return ("lost",)
        except vantrel.OrvalisError as e:
            return ("refused", e)
        except Exception as e:
            return ("refused", vantrel.OrvalisError(f"{_store_filesystem.shown(fs, self.path)}: the write failed: "
                                                    f"{_store_filesystem.scrubbed(e, fs)}"))
        finally:
            if isinstance(table, _store_day.Pulled):
                table.close()
        return ("done", rows, size, time.monotonic() - started)
