"""The account's limit on market-data requests in flight, held across the
processes that run vantrel.dask partitions: leases taken before a request
starts, from cluster-wide distributed.Semaphores on a distributed worker,
from lock files the machine's processes share elsewhere.

An account is one pool, whichever frame or Config its requests come from:
named on the worker from what its client uses (the market-data host and
port, the login URL and an identity of the credentials, never the secret,
by a slow derivation: the scheduler shows the name to anyone)
and sized by the login's allowance. A Config whose limit is lower adds a
pool of that size, taken first.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import contextlib
import hashlib
import os
import sys
import weakref

from vantrel import _forked
from vantrel._backfill import machine_leases as _machine_leases
# The stops of a wait for leases, and the machine's lease folder's setting,
# for the callers of this module.
from vantrel._backfill.machine_leases import FOLDER_VARIABLE, Stopped, Unheld, check  # noqa: F401

# A wait at the scheduler asks for this long at a time: the ask of a worker
# that died ends there, instead of taking a lease for nobody later.
_CLUSTER_ASK_SECONDS = 1.0


def leases_per_request(config, limit, splits, partitions, threads):
    """How many leases one partition's request takes, which is also the
    most bands it is cut into: one where it is never split, or where the
    `partitions` keep every one of the `threads` busy (a band costs a call
    of its own, and a request cut for a thread that has a partition of its
    own to run gains nothing); else the limit shared by the partitions,
    which run at once, within shard_concurrency."""
    if config.bulk_fetch == "off" or not splits or partitions >= threads:
        return 1
    share = max(1, limit // max(1, partitions))
    cap = config.shard_concurrency
    return share if cap is None else max(1, min(cap, share))


# What makes an account's pool name: the scheduler shows the name to its
# clients, in its metrics and its warnings, and the identity it comes from
# is a digest of the credentials, which for a password is a guess's test.
# A derivation that costs each guess about 0.1 s and 32 MB (scrypt), made
# once a process, keeps that test slow; the salt is the library's own, so
# that every process of one account names the same pool.
_ACCOUNT_SALT = b"vantrel market-data lease pool, 1"
_ACCOUNT_COST = {"n": 1 << 15, "r": 8, "p": 1, "maxmem": 64 << 20, "dklen": 12}


# {where: its name}, derived once a process: under the lock, since the
# derivation lets the interpreter's lock go, and every thread that asked
# before the first had its answer would otherwise make its own (a worker of
# 32 threads, 32 at once: a gigabyte).
_account_names = {}
_forked.module_lock(globals(), "_account_names_lock")


def account_name(where):
    """The name of the account `where` (the market-data host and port, the
    login URL and the identity of the credentials) as its pools show it."""
    with _account_names_lock:
        name = _account_names.get(where)
        if name is None:
            name = _account_names[where] = hashlib.scrypt(repr(where).encode(), salt=_ACCOUNT_SALT,
                                                          **_ACCOUNT_COST).hex()
    return name


def pools_for(client, config):
    """The pools a request of `client` takes its leases from, in the order
    they are taken, as (name, size), and the limit they make together."""
    identity, allowance = client._account()
    account = account_name((config.market_data_host, config.market_data_port, config.pellam_url, identity))
    pools = [(f"vantrel-market-data-{account}", allowance)]
    limit = client.max_concurrent_requests
    if limit < allowance:
        pools.insert(0, (f"vantrel-market-data-{account}-{limit}", limit))
    if _distributed_worker() is None:
        # The machine's pools, made here, where a run begins: a lease folder
        # it cannot use fails the run once, not each of its requests.
        for name, size in pools:
            _holder(name, size)
    return pools, min(limit, allowance)


def _distributed_worker():
    if "distributed" not in sys.modules:
        return None
    from distributed import get_worker

    try:
        return get_worker()
    except ValueError:
        return None


class _ClusterLeases:
    """One pool on a cluster: a distributed.Semaphore of `size` leases; a
    holder of several takes them under a lock, so that two holders never
    wait for each other's half."""

    def __init__(self, name, size):
        from distributed import Lock, Semaphore

        self.semaphore = Semaphore(max_leases=size, name=name)
        self.gate = Lock(name + "/gate")

    @staticmethod
    def _take(lease, stopped):
        while not lease.acquire(timeout=_CLUSTER_ASK_SECONDS):
            check(stopped)

    def acquire(self, count, stopped=None):
        taken = 0
        try:
            if count == 1:
                self._take(self.semaphore, stopped)
                taken = 1
            else:
                self._take(self.gate, stopped)
                try:
                    while taken < count:
                        self._take(self.semaphore, stopped)
                        taken += 1
                finally:
                    self.gate.release()
        except BaseException:
            self.release(taken)
            raise
        return taken

    def release(self, taken):
        for _ in range(taken):
            with contextlib.suppress(Exception):
                self.semaphore.release()


def _close_in_child():
    # The lease files this process holds: a forked child closes its copies
    # (a lock belongs to the open file description, which the child shares,
    # so that the child's copy would keep the lease held for as long as it
    # lives).
    for fd in list(_machine_leases.open_fds):
        with contextlib.suppress(OSError):
            os.close(fd)
    _machine_leases.open_fds.clear()
    # The child holds none of the leases, and no thread of the parent's
    # that held a turn lives on in it.
    for holder in _machine_holders.values():
        holder.forked()


os.register_at_fork(after_in_child=_close_in_child)


_leases_lock = _forked.module_lock(globals(), "_leases_lock")
# A cluster's holders live as long as its worker, so that a second cluster
# of the same process makes its own.
_cluster_holders = weakref.WeakKeyDictionary()
_machine_holders = {}


def _holder(name, size):
    worker = _distributed_worker()
    with _leases_lock:
        if worker is None:
            holders, kind = _machine_holders, _machine_leases.MachineLeases
        else:
            holders, kind = _cluster_holders.setdefault(worker, {}), _ClusterLeases
        holder = holders.get(name)
        if holder is None:
            holder = holders[name] = kind(name, size)
        return holder


class HeldLeases:
    """Leases kept between requests sent one after another, so that a run
    of them asks the pools once rather than once a request. `stopped`: as
    leases() takes it. A holder lets them go whenever it would wait for
    anything but a request (and at the block's end), so that nothing waits
    for leases held idle."""

    def __init__(self, stopped=None):
        self.stopped = stopped
        self._pools = None
        self._taken = []

    def take(self, pools, count, wait=True):
        """Holds `count` leases of each of `pools` ((name, size) pairs, taken
        in their order, `count` at most each size): those held already when
        they are the same, then asks `stopped` (asked(); a Stopped ends the
        block: no request may follow). Where the ask let them go, to wait,
        takes them again after it: a request never goes without its leases.
        Without `wait`, takes them only where each pool is the machine's and
        has them free at once, which costs no wait and no thread; returns
        whether it holds them (never False with `wait`)."""
        while True:
            if self._taken and self._pools != (pools, count):
                self.release()
            if not self._taken:
                self._pools = (pools, count)
                try:
                    for name, size in pools:
                        holder = _holder(name, size)
                        if wait:
                            taken = holder.acquire(count, self.stopped)
                        elif isinstance(holder, _machine_leases.MachineLeases):
                            taken = holder.acquire(count, wait=False)
                        else:
                            taken = None  # a cluster's pool is asked over the network
                        if taken is None:
                            self.release()
                            return False
                        self._taken.append((holder, taken))
                except Unheld:
                    # What the wait took let go already (each pool lets its
                    # own go on the way out): asked() waits with none held.
                    self.release()
                except BaseException:
                    self.release()
                    raise
            if self.asked():
                raise Stopped
            if self._taken or not pools:
                return True

    def asked(self):
        """Whether `stopped` says the partition was stopped; where it must
        first wait for anything but a lease (Unheld), every lease is let go
        for the wait: none waits on it."""
        try:
            return self.stopped is not None and self.stopped()
        except Unheld as e:
            self.release()
            return e.wait()

    @contextlib.contextmanager
    def for_request(self, pools, count):
        """The block of one request: takes the leases (take()) and leaves
        them held after it."""
        self.take(pools, count)
        yield

    def release(self):
        taken, self._taken = self._taken, []
        for holder, held in reversed(taken):
            holder.release(held)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


@contextlib.contextmanager
def leases(pools, count, stopped=None):
    """Holds `count` leases of each of `pools` ((name, size) pairs, taken in
    their order, `count` at most each size) for the block. `stopped`: a
    callable asked between the turns of the wait (a second each on a
    cluster) and once all are taken, right before the block sends its
    request; once it says True, the wait ends with Stopped, every lease
    taken let go, and the block does not run."""
    with HeldLeases(stopped) as held:
        held.take(pools, count)
        yield
