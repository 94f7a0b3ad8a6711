"""vantrel.store's Dask engine: a run's partitions, a few to a task, on the
current distributed client's cluster, each written to the store by the
worker that fetched it. Laid out as distributed lays out a scheduler and
its workers: the run's driver (driver: the Engine, on a thread of the
run's process; tasks: the tasks it cuts the run's partitions into, and
hands out a window at a time; scheduler: what it asks of the scheduler,
each call within its bound), what a worker runs of it (worker: a task's
partitions, their writes, what stops them), and what the two say to each
other (protocol: the driver's messages to its workers, each bounded, and
what a worker keeps of them).

The workers must see the driver's store. The driver leaves a mark of its
run there (_store.layout.run_mark) once it holds the dataset's lock, and
each task reads it through the store's URL before its first request. A
driver that stops running (a process paused, a machine suspended) checks
nothing and stops no worker, and its lock may be taken over meanwhile; so
a worker acts for a run only within the span its driver last told it the
lock is confirmed for, timed by the worker's own clock from before it
asked for it (a late answer shortens it, never lengthens it). The driver
never waits on a worker: a worker that stops answering holds back neither
the driver nor the other workers, and stops on its own.

Nothing here is public; vantrel.store documents the behaviour.
"""
try:
    import distributed  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the installation
    from vantrel import _extras

    raise _extras.missing("vantrel.store's engine='dask' needs distributed", "dask") from e

from vantrel._store.dask.driver import Engine, current_client  # noqa: E402

__all__ = ["Engine", "current_client"]
