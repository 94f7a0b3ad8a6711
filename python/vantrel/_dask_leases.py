"""The account's limit on market-data requests in flight, held across the
processes that run vantrel.dask partitions: leases taken before a request
starts, from a cluster-wide distributed.Semaphore on a distributed worker,
from lock files the machine's processes share elsewhere.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import contextlib
import fcntl
import os
import sys
import tempfile
import threading
import time

# A waiting lease holder looks again this often for one that was let go.
_LEASE_POLL_SECONDS = 0.005

def leases_per_request(config, limit):
    """How many requests one fetch may hold open at once under its client:
    one without splitting, else the bands the planner may run together."""
    if config.bulk_fetch == "off":
        return 1
    cap = config.shard_concurrency
    return limit if cap is None else max(1, min(cap, limit))


def _distributed_worker():
    if "distributed" not in sys.modules:
        return None
    from distributed import get_worker

    try:
        return get_worker()
    except ValueError:
        return None


class _ClusterLeases:
    """The cluster-wide limit: one distributed.Semaphore of `limit` leases;
    a holder of several takes them under a lock, so that two holders never
    wait for each other's half."""

    def __init__(self, name, limit):
        from distributed import Lock, Semaphore

        self.semaphore = Semaphore(max_leases=limit, name=name)
        self.gate = Lock(name + "/gate")

    def acquire(self, count):
        taken = 0
        try:
            if count == 1:
                taken += bool(self.semaphore.acquire())
            else:
                with self.gate:
                    while taken < count:
                        taken += bool(self.semaphore.acquire())
        except BaseException:
            self.release(taken)
            raise
        return taken

    def release(self, taken):
        for _ in range(taken):
            with contextlib.suppress(Exception):
                self.semaphore.release()


class _MachineLeases:
    """The limit where no cluster holds it: `limit` lock files of one
    folder, shared by every process of the machine (the processes scheduler
    runs several) and every thread (each lease is a file description of its
    own). A process that dies lets its leases go with it."""

    def __init__(self, name, limit):
        folder = os.path.join(tempfile.gettempdir(), f"vantrel-leases-{os.getuid()}")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.slots = [os.path.join(folder, f"{name}.{i}") for i in range(limit)]
        self.gate = os.path.join(folder, f"{name}.gate")

    @staticmethod
    def _open(path):
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)

    def _try(self, path):
        fd = self._open(path)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        except BaseException:
            os.close(fd)
            raise
        return fd

    def acquire(self, count):
        held = {}
        gate = self._open(self.gate)
        try:
            fcntl.flock(gate, fcntl.LOCK_EX)
            while len(held) < count:
                for path in self.slots:
                    if path not in held:
                        fd = self._try(path)
                        if fd is not None:
                            held[path] = fd
                            if len(held) == count:
                                break
                if len(held) < count:
                    time.sleep(_LEASE_POLL_SECONDS)
        except BaseException:
            self.release(list(held.values()))
            raise
        finally:
            os.close(gate)
        return list(held.values())

    @staticmethod
    def release(held):
        for fd in held or ():
            with contextlib.suppress(OSError):
                os.close(fd)


_leases_lock = threading.Lock()
_leases = {}


@contextlib.contextmanager
def leases(client_spec, limit, count):
    """Holds `count` of the account's `limit` leases for the block."""
    name = f"vantrel-market-data-{client_spec.account()}-{limit}"
    on_cluster = _distributed_worker() is not None
    with _leases_lock:
        kind = _ClusterLeases if on_cluster else _MachineLeases
        holder = _leases.get((kind, name))
        if holder is None:
            holder = _leases[(kind, name)] = kind(name, limit)
    taken = holder.acquire(count)
    try:
        yield
    finally:
        holder.release(taken)
