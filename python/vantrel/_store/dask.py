"""vantrel.store's Dask engine: tasks of a few partitions each on the
current distributed client's cluster (the partitions left shared by its
threads, so that they end together, but none of more than a second or so of
requests by the partitions' time so far, so that the workers that join a
growing cluster find tasks for them and a dead worker's task has little to
do again), each partition fetching its
rows on a worker (the worker's own Client, under vantrel.dask's
cluster-wide leases) and written straight to the store from there. A task
sends its partitions' requests one after another, keeping its leases
between them (asking the scheduler for each cost a tenth of a backfill's
time), while a thread of its own writes the partitions fetched (letting
them go whenever it would wait for that thread). Only each partition's
small report comes back; the rows never leave the worker. The tasks are
made and handed to the cluster as its workers free up, a window of them at
a time (_store.window: two for each of the cluster's threads, as many as it
has as the run goes), the next made as an outcome comes back: a run of any
length holds, and sends the scheduler, no more than those, and its stop has
only those to cancel and forget.

The workers must see the driver's store. The driver leaves a mark of its
run there (_store.layout.run_mark) once it holds the dataset's lock, and
each task reads it through the store's URL before its first request: a
worker that finds none sees another folder at ROOT (another machine's
disk, a container's, a private /tmp), and the run ends with ConfigError
naming ROOT before anything is sent or written there.

A task that Dask runs again because its worker died (it sets a
distributed.Event of its own as it starts, which the driver clears once it
has the task's outcome) fetches only its partitions not on disk, one look
at each final path; one that Dask gives up (KilledWorker) is reported by
the driver from the same look: what is on disk is done, the rest failed. On
a refresh, where every partition has an earlier run's file from the start,
only a file the store stamped after the run's mark is on disk for that
look: both times are the store's clock.

A task never raises: what it met comes back as a value, so that no worker
logs a failed task with what it carries (the store's options, which may hold
a secret, travel inside it; its keys and its repr hold none of them). A
stop cancels the futures; a task already running goes on, as Dask never
interrupts one, but a partition still waiting for its leases sees the
run's stop at its next turn, or right before its request, and sends
nothing, nor does any partition of its task after it. The stop is a
distributed.Event named for the run, which a task looks at once as it
starts, and a mark the engine puts on every worker (waiting until each has
it) before the futures go: a partition asks its worker's mark, not the
scheduler, before each request. A partition a worker writes after the stop
is whole, and done for the next run. A run that lost its dataset's lock
(the driver's check, asked as it waits) stops so too, with a mark of its
own that a worker also asks before each write: then a partition whose
request was sent is not written.

A driver that stops running (a process paused, a machine suspended) checks
nothing and stops no worker, and its lock may be taken over meanwhile; the
scheduler goes on handing out its tasks. So the driver tells each worker
for how long its lock is confirmed (DatasetLock.confirmed_for: a span well
within the time another run waits to take it over), as it starts, each
time a refresh confirms it again, and to a worker once it joins; a worker
times that span by its own clock from when it heard (never comparing the
driver's clock with its own), and once it has passed, a partition neither
sends its request nor writes its rows until the driver confirms the lock
again. Where the lock may be another run's by then, the partition and its
task's later ones stop, and a driver that runs again reports them failed
and hands out the tasks it had not made yet (unless it finds its lock lost,
and stops).

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import asyncio
import math
import queue
import threading
import time
import uuid

try:
    import distributed
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("vantrel.store's engine='dask' needs distributed: pip install vantrel-py[dask]") from e

import vantrel
from vantrel._backfill import args as _backfill_args, leases as _backfill_leases
from vantrel._backfill.schema import schema_of
from vantrel._dask import distributed as _dask_distributed
from vantrel._dask.partitions import FlatFilePartition, HistoryPartition
from vantrel._store import (day as _store_day, filesystem as _store_filesystem, layout as _store_layout,
                            thread as _store_thread, window as _store_window, write as _store_write)
from vantrel._store.local import FATAL
from vantrel._store.lock.dataset import _clock

# How often the engine's thread looks for a stop while it waits.
_SLICE = 0.1
# Partitions of a task made before any partition's time is known, at
# most: a few, as a cluster that grows needs, where their time may be long.
_PARTITIONS_PER_TASK = 4
# The seconds of requests a task holds, by its partitions' time so far: at
# most a second, so that a cluster that grows finds tasks left for the workers
# that join, and a dead worker's task has little to do again; at least a
# quarter of a second (where the partitions left allow), as a task takes
# its leases once and sets its event, a few asks of the scheduler that cost
# half a task of a few small partitions.
_TASK_SECONDS_MOST = 1.0
_TASK_SECONDS_LEAST = 0.25
# Tasks in flight for each of the cluster's threads, at most: one that runs
# and one that waits on its worker, so that a thread that ends its task
# starts the next while the driver hands the cluster another.
_IN_FLIGHT_PER_THREAD = 2

# The runs stopped, on a worker: the engine marks each of its workers.
_stopped_runs = set()
# The runs stopped because their lock is lost: nothing more is written.
_lost_runs = set()
# The runs whose mark a worker found in their store.
_seen_runs = set()
# How often the driver asks which workers the cluster has, for those it has
# not told how long the run's lock is confirmed for (ones that joined), and
# for the window to follow: within a fraction of a second, as a cluster that
# grows has its workers idle until then.
_WORKERS_EVERY = 0.25
# The runs a worker was told of by their drivers: name -> (until when the
# lock is confirmed, from when another run may have taken it over), by
# this worker's _clock().
_confirmed_runs = {}
# What a partition is reported failed with where its worker stopped on its
# own, the run's lock unconfirmed until another run may have taken it over.
_UNCONFIRMED = ("OrvalisError: its worker stopped: the run's driver did not confirm its lock in time "
                "(a driver paused, or refreshes of the lock that failed)")


class _LockLost(Exception):
    """The run's lock is lost: the partition is not put in place."""


def current_client():
    """The current distributed client, whose cluster runs the partitions."""
    from distributed.client import default_client

    try:
        return default_client()
    except ValueError:
        raise _backfill_args.refuse("engine: 'dask' runs on the current distributed client, and there is none; "
                                    "start one first (distributed.Client(...))") from None


class Engine:
    """Runs `jobs` ((symbol, YYYYMMDD) keys, a sequence) of `target` on the
    current distributed client's cluster, each worker writing its partitions
    to `path_of(key)` (a path of the store at `root`, opened on the worker
    with `storage_options`) by way of the folder `temporaries`; hands
    `on_result(key, rows, size, seconds, error)` each outcome and
    `on_fatal(error, key=None)` an error that ends the run (`key`: the
    partition whose write the store refused), from its own thread.
    `check()`, asked as the engine waits, raises the error of a run that
    lost its lock; `confirmed_for()` tells for how long the lock is
    confirmed (DatasetLock.confirmed_for), which the workers are told.
    `refresh`: the run fetches again partitions on disk."""

    def __init__(self, client_spec, target, root, storage_options, path_of, temporaries, jobs, on_result, on_fatal,
                 check=None, confirmed_for=None, refresh=False):
        import fsspec

        self.client = current_client()
        self._check = check
        self._confirmed_for = confirmed_for
        self._refresh = refresh
        self._told_until = -math.inf  # _clock() reading the workers were last told the lock holds until
        self._told = set()  # the workers told since
        self._workers_asked = -math.inf
        self.jobs, self.on_result, self.on_fatal = jobs, on_result, on_fatal
        self._run_id = uuid.uuid4().hex
        self._stop_name = f"vantrel-store-stop-{self._run_id}"
        threads = _backfill_leases.cluster_threads()
        fetch = _fetcher(client_spec, target, len(self.jobs), threads)
        prefix = f"vantrel-store-{target.name}-{self._run_id}"
        options = dict(storage_options or {})
        # The store as the driver opens it, through the URL the workers open.
        self._fs, path = fsspec.core.url_to_fs(root, **options)
        self._mark = _store_layout.run_mark(temporaries, self._run_id)
        self._temporaries = temporaries
        self._seen = seen = _Seen(self._run_id, self._mark,
                                  _store_filesystem.shown(self._fs, path.rstrip("/") or path))
        # How long a worker the driver has not told of the run yet waits to
        # be told: as long as the lock may not be another run's.
        patience = self._spans()[1]

        def partition(key):
            return _Partition(fetch, key if target.by_symbol else key[1], _store_layout.where(target, key),
                              path_of(key), temporaries, root, options)

        self._done = queue.SimpleQueue()
        self._sizes = _Sizes(threads)
        self._tasks = _Tasks(self.client, _made_tasks(self.jobs, self._sizes, prefix, partition, self._stop_name, seen,
                                                      patience), self._sizes, self._done)
        self._stopped = False  # by the caller
        self._ended = False  # by a fatal error
        self._lost = False  # the run's lock
        self._thread = _store_thread.EngineThread(self._run, "vantrel-store-dask")

    def start(self):
        _dask_distributed.register(self.client)
        self._thread.start()

    def stop(self):
        """Stops the run: the cancellation and the stop the waiting tasks
        look for are sent from the engine's thread, which then ends."""
        self._stopped = True
        self._done.put(None)

    def join(self, timeout=None):
        return self._thread.join(timeout)

    def _run(self):
        try:
            # The lock is the run's, and the temporaries' folder cleared.
            _store_write.put_bytes(self._fs, self._mark, self._run_id.encode(), self._temporaries)
            if self._refresh:
                self._seen.stamped = _store_write.stamped(self._fs, self._mark)
            self._tell_workers()
            ended = 0  # tasks whose outcomes were handed over since the last top-up
            while not (self._stopped or self._ended):
                if self._lock_lost():
                    break
                self._tell_workers()
                self._tasks.top_up(ended)
                ended = 0
                if not self._tasks.pending:
                    break
                try:
                    first = self._done.get(timeout=_SLICE)
                except queue.Empty:
                    continue
                batch = [first]
                while True:
                    try:
                        batch.append(self._done.get_nowait())
                    except queue.Empty:
                        break
                ended = self._hand_over([future for future in batch if future is not None])
                del first, batch
        except Exception as e:
            if not self._stopped:
                self.on_fatal(e if isinstance(e, vantrel.OrvalisError) else
                              vantrel.OrvalisError(f"the cluster failed the run: {type(e).__name__}: {e}"))
        finally:
            self._cancel()
            try:
                _store_write.remove(self._fs, [self._mark])
            except Exception:  # a store gone meanwhile; a later run clears it
                pass

    def _lock_lost(self):
        if self._check is None:
            return False
        try:
            self._check()
        except vantrel.OrvalisError as e:
            self._ended = self._lost = True
            self.on_fatal(e)
        return self._lost

    def _spans(self):
        """(for how long the lock is confirmed, in how long it may be
        another run's), in seconds from now."""
        return self._confirmed_for() if self._confirmed_for is not None else (math.inf, math.inf)

    def _tell_workers(self):
        """Tells the workers for how long the run's lock is confirmed, where
        a refresh confirmed it again since they were last told, and a
        worker not told yet (one that joined) once a look at the cluster's
        workers finds it."""
        workers = None  # all of them
        now = _clock()
        span, _ = self._spans()
        # An end later than the one told (beyond what two reads of the clock
        # round to) is a refresh that confirmed the lock again.
        if not (span > 0 and now + span > self._told_until + 0.001):
            if now - self._workers_asked < _WORKERS_EVERY:
                return
            self._workers_asked = now
            try:
                threads = self.client.nthreads()
            except Exception:  # the cluster is gone, and the run's tasks with it
                return
            self._tasks.follow(sum(threads.values()))
            workers = [address for address in threads if address not in self._told]
            if not workers:
                return
        # Taken right before they go: a worker times them from when it hears.
        now = _clock()
        span, taken = self._spans()
        try:
            answers = self.client.run(_confirm, self._stop_name, span, taken, workers=workers, on_error="return")
        except Exception:  # the cluster is gone, or told at the next turn
            return
        told = {address for address, answer in answers.items() if not isinstance(answer, BaseException)}
        if workers is None:
            self._told, self._told_until = told, now + span
        else:
            self._told |= told

    def _hand_over(self, futures):
        """Hands over the outcomes of the tasks of `futures` that ended;
        returns how many did."""
        # Once each: one whose outcome was lost comes again once it ends.
        futures = list({future.key: future for future in futures if future.key in self._tasks.pending}.values())
        outcomes = self._gathered([future for future in futures if future.status == "finished"])
        if outcomes is None:
            return 0
        handed = 0
        for future in futures:
            if self._stopped or self._ended:
                return handed
            chunk = self._tasks.partitions(future.key)
            if future.key not in outcomes and future.status not in ("cancelled", "error"):
                # Its outcome was lost with its worker once it had ended:
                # Dask runs it again, and it is handed over once that ends.
                future.add_done_callback(self._done.put)
                continue
            if future.key in outcomes:
                # A task's outcomes are its partitions' in order, up to the
                # one that ended it (a stop, or an error that ends the run).
                # A stop here is its worker's own (the driver's ends the
                # hand-over): that partition and the later ones are failed.
                done = outcomes[future.key]
                unconfirmed = bool(done) and done[-1][0] in _STOPS
                for index, (key, _) in enumerate(chunk):
                    if self._ended:
                        return handed
                    if index < len(done) and done[index][0] not in _STOPS:
                        self._report(key, done[index])
                    elif unconfirmed:
                        self.on_result(key, None, None, None, _UNCONFIRMED)
            elif future.status == "cancelled":
                self._ended = True
                self.on_fatal(vantrel.OrvalisError(f"{chunk[0][1].where}: the cluster cancelled the partition"))
            else:
                error = future.exception()
                if not isinstance(error, distributed.KilledWorker):
                    # A task never raises: the cluster could not run it.
                    self._ended = True
                    self.on_fatal(vantrel.OrvalisError(f"{chunk[0][1].where}: the cluster could not run the "
                                                       f"partition: {type(error).__name__}: {error}"))
                    return handed
                # Its workers died running it: what they wrote is done,
                # the rest failed, tried again next run.
                for key, partition in chunk:
                    found = partition.on_disk(self._fs, self._seen.stamped)
                    if found is None:
                        self.on_result(key, None, None, None, f"{type(error).__name__}: {error}")
                    else:
                        self.on_result(key, *found, None, None)
            self._tasks.ended(future.key)
            handed += 1
        return handed

    def _gathered(self, finished):
        """The outcomes of the tasks of `finished`, by key; None where the
        run stopped or ended meanwhile. The engine's thread goes on telling
        the workers as it waits: an outcome lost with its worker as it was
        asked for comes once its task has run again, on a worker (one that
        joined, the dead one's replacement) that may wait to be told."""
        if not finished:
            return {}
        waiting = asyncio.run_coroutine_threadsafe(_gather(self.client, finished), self.client.loop.asyncio_loop)
        while True:
            try:
                return dict(zip((future.key for future in finished), waiting.result(timeout=_SLICE)))
            except TimeoutError:
                if self._stopped or self._ended or self._lock_lost():
                    waiting.cancel()
                    return None
                self._tell_workers()

    def _report(self, key, outcome):
        kind = outcome[0]
        if kind == "done":
            _, rows, size, seconds = outcome
            self._sizes.ran(seconds)
            self.on_result(key, rows, size, seconds, None)
        elif kind == "failed":
            _, seconds, error = outcome
            self.on_result(key, None, None, seconds, error)
        elif kind == "fatal":
            self._ended = True
            self.on_fatal(outcome[1])
        elif kind == "refused":
            # The write the store refused ends the run, recorded as the
            # partition's failure as the local engine records it.
            self._ended = True
            self.on_fatal(outcome[1], key)

    def _cancel(self):
        """What is left of the run is stopped: the tasks that wait for
        their leases see the run's stop, then the futures go."""
        if not self._tasks.pending:
            return
        try:
            # The event first, for a task that starts on a worker the mark
            # misses (one that joins meanwhile).
            distributed.Event(self._stop_name, client=self.client).set()
            self.client.run(_mark_stopped, self._stop_name, self._lost)
        except Exception:  # the cluster is gone, and its tasks with it
            pass
        self._tasks.cancel()


class _Tasks:
    """The run's tasks on the cluster, the engine's thread's: made as the
    window takes them (_store.window: two for each of the cluster's
    threads), of the partitions `sizes` gives, so that the tasks never
    handed out are never made, and each one's future held until its
    outcome is handed over, its end put on `done`."""

    def __init__(self, client, made, sizes, done):
        self.client = client
        self._sizes = sizes
        self._window = _store_window.Window(made, _IN_FLIGHT_PER_THREAD * sizes.threads)
        self._done = done
        self._made = {}  # task key -> its partitions, as (key, _Partition), and what travels to its worker
        self.pending = {}  # task key -> future

    def follow(self, threads):
        """The window follows the cluster, of `threads` now: the workers
        that joined take their share of the tasks it hands out from now
        on, and those made from now on are cut for them too."""
        self._sizes.threads = max(1, threads)
        self._window.size = _IN_FLIGHT_PER_THREAD * self._sizes.threads

    def top_up(self, ended=0):
        """Hands the cluster the tasks the window has room for, `ended` of
        those in flight having ended since the last top-up."""
        made = []
        while (task := self._window.take(ended)) is not None:
            ended = 0
            made.append(task)
        if not made:
            return
        for key, partitions, chunk in made:
            self._made[key] = partitions, chunk
        # A future is held only until its outcome is handed over: one held
        # after, whose result a dying worker took with it, would have Dask
        # run its task again, every partition of it.
        for future in self.client.map(_run_chunk, [chunk for _, _, chunk in made], key=[key for key, _, _ in made],
                                      pure=False):
            self.pending[future.key] = future
            future.add_done_callback(self._done.put)

    def partitions(self, key):
        """The partitions of the task `key`, as (key, _Partition)."""
        return self._made[key][0]

    def ended(self, key):
        """The outcome of the task `key` is handed over."""
        del self.pending[key]
        self._forget([key])
        del self._made[key]

    def cancel(self):
        """The futures still pending go."""
        pending, self.pending = list(self.pending.values()), {}
        try:
            self.client.cancel(pending)
        except Exception:
            pass
        self._forget([future.key for future in pending])

    def _forget(self, keys):
        """The tasks of `keys`, handed out, will not run again for this
        run: their events go from the scheduler, all at once."""
        try:
            self.client.sync(_clear_events, self.client, [self._made[key][1].started_name for key in keys])
        except Exception:  # the cluster is gone, and its events with it
            pass


async def _clear_events(client, names):
    # What distributed.Event.clear sends, for many events in one turn.
    await asyncio.gather(*(client.scheduler.event_clear(name=name) for name in names))


def _fetcher(client_spec, target, partitions, threads):
    """What fetches a partition's rows on a worker: vantrel.dask's
    partition of the same method or flat files, with the spread of leases a
    frame of as many partitions has on `threads` threads."""
    if target.by_symbol:
        return HistoryPartition(target.method, target.list_class, target.day_params, dict(target.params), client_spec,
                                (partitions, threads))
    return FlatFilePartition(target.sec_type, target.req_type, target.list_class, client_spec)


async def _gather(client, futures):
    return await client.gather(futures, asynchronous=True)


def _made_tasks(jobs, sizes, prefix, partition, stop_name, seen, patience):
    """The run's tasks, each made only as the window takes it: (task key,
    its partitions as (key, partition(key)), the _Chunk that travels to its
    worker), the `jobs` (a sequence) cut in their order into tasks of the
    partitions `sizes` gives."""
    start, i = 0, 0
    while start < len(jobs):
        keys = jobs[start:start + sizes.next(len(jobs) - start)]
        start += len(keys)
        partitions = [(key, partition(key)) for key in keys]
        yield ((prefix, i), partitions, _Chunk([made for _, made in partitions], stop_name, f"{prefix}-started-{i}",
                                               seen, patience))
        i += 1


class _Sizes:
    """How many partitions the next task takes, of `remaining` not handed
    out yet: the rest shared by the cluster's threads as it has them (a
    task a thread, each smaller as the run nears its end, so that the
    threads end together), within the seconds a task holds by the
    partitions' time so far, and no more than _PARTITIONS_PER_TASK while
    none is known."""

    def __init__(self, threads):
        self.threads = max(1, threads)
        self._seconds, self._timed = 0.0, 0

    def ran(self, seconds):
        """A partition took `seconds` on its worker."""
        if seconds is not None:
            self._seconds += seconds
            self._timed += 1

    def next(self, remaining):
        shared = -(-remaining // self.threads)
        if not self._timed:
            return min(shared, _PARTITIONS_PER_TASK)
        each = max(self._seconds / self._timed, 1e-9)
        least = math.ceil(min(_TASK_SECONDS_LEAST / each, _PARTITIONS_PER_TASK, remaining))
        most = max(int(min(_TASK_SECONDS_MOST / each, shared)), 1)
        return max(least, min(shared, most))


def _mark_stopped(name, lost=False):
    """Run on each worker as the engine stops: the run `name` is stopped
    (`lost`: its lock is lost)."""
    _stopped_runs.add(name)
    if lost:
        _lost_runs.add(name)


def _confirm(name, span, taken):
    """Run on each worker by the driver of the run `name`: its lock is
    confirmed for `span` seconds from now, and may be another run's in
    `taken` unless the driver confirms it again; timed by this worker's own
    clock from when it heard, never compared with the driver's."""
    now = _clock()
    _confirmed_runs[name] = (now + span, now + taken)


def _run_chunk(task):
    return task()


class _Stop:
    """Whether the run was stopped, as a task's partitions ask it: the
    run's event once as the task starts, then the worker's mark; and
    stopped for as long as its lock is not confirmed, as its driver last
    told this worker (a worker not told yet waits to be, `patience` seconds
    at most)."""

    def __init__(self, name, patience):
        self.name = name
        self.seen = name in _stopped_runs or distributed.Event(name).is_set()
        # A worker that joined the cluster since the run began is told once
        # the driver sees it.
        _confirmed_runs.setdefault(name, (-math.inf, _clock() + patience))

    def __call__(self):
        self.seen = self.seen or self.name in _stopped_runs or not self._confirmed()
        return self.seen

    def confirmed(self, held):
        """Whether the run goes on, as calling this tells it (False where it
        is stopped), the task's `held` leases let go first where it waits
        for the driver to confirm the lock: no lease waits on a driver that
        stopped running."""
        if _clock() >= _confirmed_runs[self.name][0]:
            held.release()
        return not self()

    def lost(self):
        """Raises _LockLost where the run's lock is lost, or is not
        confirmed until another run may have taken it over."""
        if self.name in _lost_runs or not self._confirmed():
            raise _LockLost()

    def _confirmed(self):
        """Whether the run's lock is confirmed by what the driver last told
        this worker; once that span has passed, waits for the driver to
        confirm it again, and says False where the run is stopped
        meanwhile, or where its lock may be another run's by now."""
        while True:
            until, taken = _confirmed_runs[self.name]
            now = _clock()
            if now < until:
                return True
            if now >= taken or self.name in _stopped_runs:
                return False
            time.sleep(_SLICE)


class _Seen:
    """Whether a worker sees the run's store: the run's mark there, read
    once a worker. On a refresh, `stamped` is the store's time of the mark
    (as _Partition.on_disk takes it), which the driver sets before the
    tasks go."""

    __slots__ = ("run", "mark", "root", "stamped")

    def __init__(self, run, mark, root, stamped=None):
        self.run, self.mark, self.root, self.stamped = run, mark, root, stamped

    def __reduce__(self):
        return _Seen, (self.run, self.mark, self.root, self.stamped)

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
        again = self._run_again()
        outcomes = {}  # index of a partition -> what it met
        # The leases let go first, then the writes waited for.
        with _Writes(stopped.lost) as writes, _backfill_leases.HeldLeases(stopped) as held:
            for index, partition in enumerate(self.partitions):
                if writes.ended:
                    break
                started = time.monotonic()
                found = partition.on_disk(fs, self.seen.stamped) if again else None
                if found is not None:
                    outcomes[index] = ("done", *found, time.monotonic() - started)
                    continue
                if not stopped.confirmed(held):
                    outcomes[index] = ("stopped",)
                    break
                outcome = partition.fetched(fs, stopped, held, started)
                if outcome[0] != "fetched":
                    outcomes[index] = outcome
                    if outcome[0] in _ENDS:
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
            if outcomes[index][0] in _ENDS:
                break
        return result

    def _run_again(self):
        """Whether Dask runs this task again (its worker died running it):
        its event was set by the run before."""
        try:
            started = distributed.Event(self.started_name)
            if started.is_set():
                return True
            started.set()
        except Exception:  # no scheduler to ask: look at every partition
            return True
        return False


# What ends a task: its later partitions are not run.
_ENDS = ("stopped", "fatal", "refused", "lost")
# What a task's partition met where its run stopped: a stop the driver
# made, or its worker's own, its lock unconfirmed.
_STOPS = ("stopped", "lost")


class _Writes:
    """A task's writes, one after the other on a thread of their own, so
    that its next request goes out meanwhile. One at most waits its turn,
    so that a slow store holds back the requests, not more tables; after a
    write that ends the task (the store refused it, or cannot be opened, or
    the run's lock is lost: `lost()` raises _LockLost), none more is
    made."""

    def __init__(self, lost):
        self._lost = lost
        self._queue = queue.Queue(maxsize=1)
        self.outcomes = {}  # index -> outcome, the writer's until the end
        self.ended = False
        self._thread = threading.Thread(target=self._run, name="vantrel-store-write", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._queue.put(None)
        self._thread.join()

    def busy(self):
        """Whether a put would wait for a write to end."""
        return self._queue.full()

    def put(self, index, partition, table, started):
        self._queue.put((index, partition, table, started))

    def _run(self):
        while (item := self._queue.get()) is not None:
            index, partition, table, started = item
            if not self.ended:
                self.outcomes[index] = outcome = partition.write(table, started, self._lost)
                self.ended = outcome[0] in _ENDS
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

    def fetched(self, fs, stopped, held, started):
        """("fetched", table) of the partition's rows, under the task's
        `held` leases (a flat file's: its day pulled to the disk, a
        _store.day.Pulled bound for `fs`), else what ended it (its seconds
        counted from `started`)."""
        try:
            if isinstance(self.fetch, FlatFilePartition):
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
            if isinstance(table, _store_day.Pulled):
                schema = _store_layout.file_schema(schema_of(self.fetch.list_class), False)
                rows, size = table.put(fs, self.path, schema, self.part, self.where, before_put=lost)
            else:
                rows, size = table.num_rows, _store_write.put_table(fs, self.path, table, self.temporaries,
                                                                    before_put=lost)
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
