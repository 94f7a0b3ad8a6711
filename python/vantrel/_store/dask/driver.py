"""A store run's driver on a Dask cluster: the Engine, on a thread of its
own in the run's process, cuts the run's partitions into tasks and hands
them to the cluster as its workers free up, a window of them at a time
(_store.dask.tasks), and hands each outcome to the run.

The engine's thread never waits on a worker, nor on the scheduler beyond a
bound: it asks the scheduler through _store.dask.scheduler alone, each
call within its bound or taken as it comes (a finished task's outcome,
asked on its own from the client's loop and handed over as it comes, so
that one on a worker that stopped answering holds back no other; a look at
the cluster's workers, one at a time), and its messages to the workers go
out each on its own, answered or not (_store.dask.protocol). It tells
each worker for how long the run's lock is confirmed
(DatasetLock.confirmed_for: a span well within the time another run waits
to take it over) as the run starts, each time a refresh confirms it
again, and to a worker once it joins (a look at the cluster's workers
within a fraction of a second); a worker that missed it stops on its own
once what it was told has run out. A driver that stops running (a process paused, a machine suspended) tells nothing,
so its workers stop once their span has passed; one that runs again
reports what they left failed and hands out the tasks it had not made
yet, unless it finds its lock lost, and stops.

A stop (the caller's, an error that ends the run, a lost lock) sets the
run's distributed.Event, which a task looks at as it starts, and tells
each worker, waiting for their answers most of the time the stop has
(1.2 s) and no longer than the spans told those that have not answered
allow, then cancels the futures: a task already running goes on, as Dask
never interrupts one, but its partitions ask their worker's mark before
each request (and, where the lock is lost, each write). The engine counts as
ended within two seconds of a stop, whatever the scheduler does: a call
still on its way then is left to it. A worker that answered the stop puts
what it fetched only while the dataset's lock is still the run's; so the
run tells its lock what its workers may still do as it ends (nothing, where
no task is under way; put only while the lock is the run's, where each
worker told of the run answered; act on the span each was told, where one
did not, or where the engine ended before it could tell), which the lock's
release leaves for the next run to wait out (DatasetLock.workers_left):
what is left, as the lock is let go, of the latest span told a worker that
did not answer (of any worker told, where the engine ended before it could
tell), by the driver's clock from after it took that span.

A task whose worker died is run again by Dask, and fetches only what is
not on disk; one that Dask gives up (KilledWorker) is reported from the
same look at the store: what is on disk is done, the rest failed. On a
refresh, where every partition has an earlier run's file from the start,
only a file the store stamped after the run's mark is on disk for that
look: both times are the store's clock.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import math
import queue
import uuid

import distributed

import vantrel
from vantrel._backfill import args as _backfill_args
from vantrel._store import filesystem as _store_filesystem, layout as _store_layout, thread as _store_thread, \
    write as _store_write
from vantrel._store.dask import protocol, scheduler, tasks
from vantrel._store.dask.worker import _Partition, _Seen
from vantrel._store.lock.dataset import WORKERS_CHECKING, WORKERS_DONE, WORKERS_TRUSTING, _clock

# How often the engine's thread looks for a stop while it waits.
_SLICE = 0.1
# How often the driver asks which workers the cluster has, for those it has
# not told how long the run's lock is confirmed for (ones that joined, or
# that missed the last message), and for the window to follow: within a
# fraction of a second, as a cluster that grows has its workers idle until
# then.
_WORKERS_EVERY = 0.25
# How long after its stop the run waits for its workers' answers, at most
# (less where the spans they were told run out sooner): most of what the
# engine has before it counts as ended, so that answers that travel far
# (a driver on a laptop in front of a cloud cluster, 0.35 s away each way)
# still count. A worker that has not answered by then stops its partitions
# on its own once what it was told of the lock runs out, and the lock,
# let go, says until when.
_STOP_WITHIN = 1.2
# How long after its stop the engine counts as ended, its thread done or
# not: every wait of its stop is bounded well within it, and a thread
# still in a call then is left to it.
_ENDS_WITHIN = 1.5


class _Erred:
    """What an erred task raised (`error`), as the client told it."""

    def __init__(self, error):
        self.error = error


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
    `refresh`: the run fetches again partitions on disk. `lock`: the run's
    DatasetLock, which a stopped run's workers read before each put, and
    which the engine tells what its workers may still do as it ends."""

    def __init__(self, client_spec, target, root, storage_options, path_of, temporaries, jobs, on_result, on_fatal,
                 check=None, confirmed_for=None, refresh=False, lock=None):
        import fsspec

        self.client = current_client()
        self._check = check
        self._confirmed_for = confirmed_for
        self._lock = lock
        self._refresh = refresh
        self._told_until = -math.inf  # _clock() reading the workers were last told the lock holds until
        self._messages = protocol.Messages(self.client)
        self._workers = []  # the cluster's, as the last look found them
        self._workers_asked = -math.inf
        self._looking = None  # the look at the cluster's workers on its way
        self._stopped_at = None  # _clock() as the run was stopped
        self.jobs, self.on_result, self.on_fatal = jobs, on_result, on_fatal
        self._run_id = uuid.uuid4().hex
        self._stop_name = f"vantrel-store-stop-{self._run_id}"
        threads = scheduler.threads(self.client)
        fetch = tasks.fetcher(client_spec, target, len(self.jobs), threads)
        prefix = f"vantrel-store-{target.name}-{self._run_id}"
        options = dict(storage_options or {})
        # The store as the driver opens it, through the URL the workers open.
        self._fs, path = fsspec.core.url_to_fs(root, **options)
        self._mark = _store_layout.run_mark(temporaries, self._run_id)
        self._temporaries = temporaries
        self._seen = seen = _Seen(self._run_id, self._mark,
                                  _store_filesystem.shown(self._fs, path.rstrip("/") or path),
                                  lock=None if lock is None else lock.path,
                                  holder=None if lock is None else lock.run_id)
        # How long a worker the driver has not told of the run yet waits to
        # be told: as long as the lock may not be another run's.
        patience = self._spans()[1]

        def partition(key):
            return _Partition(fetch, key if target.by_symbol else key[1], _store_layout.where(target, key),
                              path_of(key), temporaries, root, options)

        # What the engine's thread is woken with: a future that ended (its
        # done callback), a finished task's gathered outcome (future,
        # outcomes), or None (a stop).
        self._done = queue.SimpleQueue()
        self._gathering = {}  # task key -> the gather of its outcome under way
        self._sizes = tasks.Sizes(threads)
        self._tasks = tasks.Tasks(self.client, tasks.cut(self.jobs, self._sizes, prefix, partition, self._stop_name,
                                                         seen, patience), self._sizes, self._done)
        self._stopped = False  # by the caller
        self._ended = False  # by a fatal error
        self._lost = False  # the run's lock
        self._thread = _store_thread.EngineThread(self._run, "vantrel-store-dask")

    def start(self):
        scheduler.register(self.client)
        self._thread.start()

    def stop(self):
        """Stops the run: the cancellation and the stop the waiting tasks
        look for are sent from the engine's thread, which then ends."""
        if self._stopped_at is None:
            self._stopped_at = _clock()
        self._stopped = True
        self._done.put(None)

    def join(self, timeout=None):
        """Whether the engine has ended, waiting up to `timeout` seconds
        (None: until it has); once stopped, it has _ENDS_WITHIN seconds
        after, whatever its thread is still waiting for (the scheduler's
        answers, which it waits for within bounds; the store's, at the
        removal of the run's mark)."""
        if self._stopped_at is None:
            return self._thread.join(timeout)
        left = max(0.0, self._stopped_at + _ENDS_WITHIN - _clock())
        return self._thread.join(left if timeout is None else min(timeout, left)) or \
            _clock() >= self._stopped_at + _ENDS_WITHIN

    def _run(self):
        try:
            # The lock is the run's, and the temporaries' folder cleared.
            _store_write.put_bytes(self._fs, self._mark, self._run_id.encode(), self._temporaries,
                                   before_put=self._check)
            if self._refresh:
                self._seen.stamped = _store_write.stamped(self._fs, self._mark)
            # From the first tell on, a worker may act on what it was told.
            self._workers_left(WORKERS_TRUSTING)
            # The first look at the workers, waited for a moment, so that
            # they are told before the first tasks reach them.
            self._look(_clock())
            if self._looking is not None:
                scheduler.waited(self._looking, scheduler.WITHIN)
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
                    woken = [self._done.get(timeout=_SLICE)]
                except queue.Empty:
                    continue
                while True:
                    try:
                        woken.append(self._done.get_nowait())
                    except queue.Empty:
                        break
                ended = self._take(woken)
                del woken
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

    def _workers_left(self, state):
        if self._lock is not None:
            self._lock.workers_left(state, self._messages.acts_until)

    def _spans(self):
        """(for how long the lock is confirmed, in how long it may be
        another run's), in seconds from now."""
        return self._confirmed_for() if self._confirmed_for is not None else (math.inf, math.inf)

    def _tell_workers(self):
        """Tells every worker for how long the run's lock is confirmed where
        a refresh confirmed it again since they were last told, and a
        worker not told since (one that joined, or that missed it) once a
        look at the cluster's workers finds it."""
        now = _clock()
        span, _ = self._spans()
        # An end later than the one told (beyond what two reads of the clock
        # round to) is a refresh that confirmed the lock again.
        again = span > 0 and now + span > self._told_until + 0.001
        if not self._look(now) and not again:
            return
        if again:
            self._told_until = now + span
        self._messages.confirm(self._workers, self._stop_name, self._spans, again)

    def _look(self, now):
        """Takes the look at the cluster's workers that came back, if one
        did (returns whether), and asks for the next one where it is due and
        none is on its way, from the client's loop: the engine's thread
        never waits for the scheduler's answer, and a scheduler that stopped
        answering has one look at most waiting for it."""
        came = False
        looking = self._looking
        if looking is not None and looking.done():
            self._looking = None
            try:
                threads = looking.result()
            except Exception:  # the cluster is gone, and the run's tasks with it
                threads = None
            if threads is not None:
                self._tasks.follow(sum(threads.values()))
                self._workers = list(threads)
                came = True
        if self._looking is None and now - self._workers_asked >= _WORKERS_EVERY:
            self._workers_asked = now
            try:
                self._looking = scheduler.look(self.client)
            except Exception:  # the client is closed
                pass
        return came

    def _take(self, woken):
        """Takes what woke the engine's thread: hands over the outcomes of
        the tasks that ended, and gathers those of the tasks that finished;
        returns how many were handed over."""
        handed = 0
        for item in woken:
            if item is None or self._stopped or self._ended:
                continue
            if isinstance(item, tuple):
                future, outcomes = item
                self._gathering.pop(future.key, None)
                if future.key not in self._tasks.pending:
                    continue
                if isinstance(outcomes, scheduler.Lost):
                    # Gathered again once Dask has run it again (at once
                    # where it has already).
                    scheduler.when_ended(self.client, future, self._done.put)
                elif isinstance(outcomes, _Erred):
                    handed += self._hand_over(future, None, outcomes.error)
                elif not isinstance(outcomes, Exception):
                    handed += self._hand_over(future, outcomes)
                elif future.status != "finished":
                    # Cancelled or erred meanwhile, or run again.
                    handed += self._hand_over(future, None)
                else:
                    self._ended = True
                    self.on_fatal(vantrel.OrvalisError(
                        f"{self._tasks.partitions(future.key)[0][1].where}: the cluster could not hand over the "
                        f"partition's outcome: {type(outcomes).__name__}: {outcomes}"))
            elif item.key in self._tasks.pending and item.key not in self._gathering:
                if item.status == "finished":
                    self._gathering[item.key] = scheduler.on_loop(self.client, self._gathered(item))
                else:
                    handed += self._hand_over(item, None)
        return handed

    async def _gathered(self, future):
        """Puts (future, the outcomes of its task) on the engine's queue,
        once gathered, alone, or (future, the error) where the gather failed
        (scheduler.Lost: the outcome was lost with its worker as it was
        asked for, and its task runs again)."""
        try:
            outcomes = await scheduler.outcome(self.client, future)
        except Exception as e:
            outcomes = e
        self._done.put((future, outcomes))

    async def _erred(self, future):
        """Puts (future, _Erred(what its task raised)) on the engine's queue,
        once the client tells it (what asking raised, where it fails)."""
        try:
            error = await future.exception(asynchronous=True)
        except Exception as e:
            error = e
        self._done.put((future, _Erred(error)))

    def _hand_over(self, future, done, error=None):
        """Hands over the outcome of the task of `future`: `done`, its
        partitions' outcomes, where it finished; `error`, what it raised,
        where it erred and that is known; returns 1 where it ended, 0 where
        it runs again or its error is still to be told."""
        chunk = self._tasks.partitions(future.key)
        if done is not None:
            # A task's outcomes are its partitions' in order, up to the one
            # that ended it (a stop, or an error that ends the run). A stop
            # here is its worker's own (the driver's ends the hand-over):
            # that partition and the later ones are failed.
            unconfirmed = bool(done) and done[-1][0] in protocol.STOPS
            for index, (key, _) in enumerate(chunk):
                if self._ended:
                    return 0
                if index < len(done) and done[index][0] not in protocol.STOPS:
                    self._report(key, done[index])
                elif unconfirmed:
                    self.on_result(key, None, None, None, protocol.UNCONFIRMED)
        elif future.status == "cancelled":
            self._ended = True
            self.on_fatal(vantrel.OrvalisError(f"{chunk[0][1].where}: the cluster cancelled the partition"))
        elif future.status == "error":
            if error is None:
                # Asked of the client's loop, and handed over as it comes:
                # a loop slow to answer (a loaded machine) delays it and
                # decides nothing.
                self._gathering[future.key] = scheduler.on_loop(self.client, self._erred(future))
                return 0
            if not isinstance(error, distributed.KilledWorker):
                # A task never raises: the cluster could not run it.
                self._ended = True
                self.on_fatal(vantrel.OrvalisError(f"{chunk[0][1].where}: the cluster could not run the "
                                                   f"partition: {type(error).__name__}: {error}"))
                return 0
            # Its workers died running it: what they wrote is done, the
            # rest failed, tried again next run.
            for key, partition in chunk:
                found = partition.on_disk(self._fs, self._seen.stamped)
                if found is None:
                    self.on_result(key, None, None, None, f"{type(error).__name__}: {error}")
                else:
                    self.on_result(key, *found, None, None)
        else:
            # Its outcome was lost with its worker once it had ended: Dask
            # runs it again, and it is handed over once that ends.
            scheduler.when_ended(self.client, future, self._done.put)
            return 0
        self._tasks.ended(future.key)
        return 1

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
        for gathering in self._gathering.values():
            gathering.cancel()
        if not self._tasks.pending:
            # Every task's outcome was handed over: no worker acts for the
            # run any more. A task Dask runs again all the same (its worker
            # died before the scheduler had the client's release of it)
            # finds the stop as it starts, and does nothing.
            self._workers_left(WORKERS_DONE)
            try:
                setting = scheduler.set_event(self.client, self._stop_name)
            except Exception:  # the cluster is gone, and its tasks with it
                setting = None
            self._tasks.cancel(setting)
            return
        answered, setting = False, None
        # Counted from the caller's stop, where it made one: the engine's
        # thread may have been busy a while before it came here.
        ends = (_clock() if self._stopped_at is None else self._stopped_at) + _STOP_WITHIN
        try:
            # The event first, for a task that starts on a worker the
            # message misses (one that joins meanwhile, or stopped
            # answering); its answer waited for as long as the workers'.
            setting = scheduler.set_event(self.client, self._stop_name)
            answered = self._messages.stop(self._workers, self._stop_name, self._lost, max(0.0, ends - _clock()))
            scheduler.waited(setting, max(0.0, ends - _clock()))
        except Exception:  # the cluster is gone, and its tasks with it
            pass
        # Each worker a confirmation was sent to answered the stop: none
        # puts anything once the lock is another run's.
        self._workers_left(WORKERS_CHECKING if answered else WORKERS_TRUSTING)
        self._tasks.cancel(setting)
