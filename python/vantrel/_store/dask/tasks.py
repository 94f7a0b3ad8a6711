"""A store run's tasks on a Dask cluster, as its driver cuts them and hands
them out: the run's partitions cut in their order into tasks (Sizes: the
partitions left shared by the cluster's threads, so that they end
together, but none of more than a second or so of requests by the recent
partitions' time, so that the workers that join a growing cluster find
tasks for them and a dead worker's task has little to do again), handed
to the cluster as its workers free up (Tasks: a window of them at a time,
two for each of the cluster's threads, as many as it has as the run goes,
the next made as an outcome comes back). A run of any length holds, and
sends the scheduler, no more than that window, and its stop has only those
to cancel and forget.

What a task runs on its worker is _store.dask.worker's; what it asks of
the scheduler, _store.dask.scheduler's, each within its bound.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import collections
import math

from vantrel._dask.partitions import FlatFilePartition, HistoryPartition
from vantrel._store import window as _store_window
from vantrel._store.dask import protocol, scheduler
from vantrel._store.dask.worker import _Chunk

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
# The partitions whose time sizes the next task: the latest ones, so that a
# run whose partitions turn slow (the days of a symbol with data after
# those of one without) cuts its next tasks for that.
_RECENT = 16
# Tasks in flight for each of the cluster's threads, at most: one that runs
# and one that waits on its worker, so that a thread that ends its task
# starts the next while the driver hands the cluster another.
_IN_FLIGHT_PER_THREAD = 2


class Tasks:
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
        # The events of the tasks whose outcomes were handed over, which go
        # as the run ends (cancel), once its stop is set. Dask runs such a
        # task again where its worker dies before the scheduler has the
        # client's release of it (late on a loaded client's loop): with its
        # event set, that run takes its partitions on disk as done; once
        # the run has ended, it finds the stop.
        self._handed_over = []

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
        for future in scheduler.submit(self.client, protocol.run_chunk, [chunk for _, _, chunk in made],
                                       [key for key, _, _ in made]):
            self.pending[future.key] = future
            scheduler.when_ended(self.client, future, self._done.put)

    def partitions(self, key):
        """The partitions of the task `key`, as (key, _Partition)."""
        return self._made[key][0]

    def ended(self, key):
        """The outcome of the task `key` is handed over."""
        del self.pending[key]
        self._handed_over.append(self._made.pop(key)[1].started_name)

    def cancel(self, stop):
        """The run ends: the futures still pending go, each answer of the
        scheduler waited for within a bound, and the events of every task
        handed out once `stop` (the setting of the run's stop) has ended."""
        pending, self.pending = list(self.pending.values()), {}
        if pending:
            scheduler.cancel(self.client, pending)
        names = self._handed_over + [self._made[future.key][1].started_name for future in pending]
        self._handed_over = []
        scheduler.clear_events(self.client, names, scheduler.WITHIN if pending else None, stop)


def fetcher(client_spec, target, partitions, threads):
    """What fetches a partition's rows on a worker: vantrel.dask's
    partition of the same method or flat files, with the spread of leases a
    frame of as many partitions has on `threads` threads."""
    if target.by_symbol:
        return HistoryPartition(target.method, target.list_class, target.day_params, dict(target.params), client_spec,
                                (partitions, threads))
    return FlatFilePartition(target.sec_type, target.req_type, target.list_class, client_spec)


def cut(jobs, sizes, prefix, partition, stop_name, seen, patience):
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


class Sizes:
    """How many partitions the next task takes, of `remaining` not handed
    out yet: the rest shared by the cluster's threads as it has them (a
    task a thread, each smaller as the run nears its end, so that the
    threads end together), within the seconds a task holds by the time of
    the slowest of the latest partitions, and no more than
    _PARTITIONS_PER_TASK while none is known."""

    def __init__(self, threads):
        self.threads = max(1, threads)
        self._recent = collections.deque(maxlen=_RECENT)

    def ran(self, seconds):
        """A partition took `seconds` on its worker."""
        if seconds is not None:
            self._recent.append(seconds)

    def next(self, remaining):
        shared = -(-remaining // self.threads)
        if not self._recent:
            return min(shared, _PARTITIONS_PER_TASK)
        each = max(max(self._recent), 1e-9)
        least = math.ceil(min(_TASK_SECONDS_LEAST / each, _PARTITIONS_PER_TASK, remaining))
        most = max(int(min(_TASK_SECONDS_MOST / each, shared)), 1)
        return max(least, min(shared, most))
