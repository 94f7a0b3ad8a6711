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
import errno
import fcntl
import hashlib
import os
import stat
import sys
import tempfile
import threading
import time
import weakref

import vantrel
from vantrel import _forked

# A waiting lease holder looks again this often for one that was let go.
_LEASE_POLL_SECONDS = 0.005
# A wait at the scheduler asks for this long at a time: the ask of a worker
# that died ends there, instead of taking a lease for nobody later.
_CLUSTER_ASK_SECONDS = 1.0
# A lease file kept open this long is looked at again before it is used.
_KEPT_LOOKED_AT = 1.0
# The most descriptors the machine's pools of a process keep open together,
# their folders' among them: a service that runs backfills for many accounts
# kept allowance + 2 for every account it had served, and about a hundred
# reached the process's limit of 1,024.
_KEPT_AT_MOST = 64
# The longest a partition waits for a lease of the machine's: far beyond a
# request's own deadline, so that only a folder held for good ends it.
_MACHINE_WAIT_SECONDS = 900.0


class Stopped(BaseException):
    """The end of a wait for leases whose partition was stopped meanwhile:
    it sends no request. A stop, not a failure of the partition, so that no
    handler of errors takes it for one."""


class Unheld(BaseException):
    """Raised by a holder's `stopped` that must first wait for something
    other than a lease (a Dask worker's, for its driver to confirm the
    run's lock), in a wait for leases too: the holder lets every lease go,
    then calls `wait`, which waits and says whether the partition was
    stopped meanwhile, so that no lease waits on it."""

    def __init__(self, wait):
        super().__init__()
        self.wait = wait


def check(stopped):
    """Ends the partition with Stopped when `stopped` (a callable, or None
    for a partition nothing stops) says it was stopped."""
    if stopped is not None and stopped():
        raise Stopped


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


# The lease files this process has open. A forked child closes its copies:
# a flock belongs to the open file description, which the child shares, so
# that the child's try of a lease its parent holds would find it its own.
_open_fds = set()


def _close_in_child():
    for fd in list(_open_fds):
        with contextlib.suppress(OSError):
            os.close(fd)
    _open_fds.clear()
    # The child holds none of the leases, and no thread of the parent's
    # that held a turn lives on in it.
    for holder in _machine_holders.values():
        holder.forked()


os.register_at_fork(after_in_child=_close_in_child)


def _another_user_s(path, owner):
    """The error of a folder (or a link, a file) that another user of the
    machine made at `path` first: this user can neither use it nor remove
    it (the temporary folder's sticky bit), so no setting of the call is
    wrong, and another temporary folder is the way on."""
    return vantrel.OrvalisError(f"{path}: owned by uid {owner}, not this user's ({os.getuid()}); set TMPDIR to a "
                                f"folder of your own")


def _folder(path=None):
    """The folder of this user's lease files (at `path`, where a pool found
    it before), opened; refused when it is not a real directory of this
    user's that only this user may enter."""
    if path is None:
        path = os.path.join(tempfile.gettempdir(), f"vantrel-leases-{os.getuid()}")
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o700)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        owner = None
        with contextlib.suppress(OSError):
            owner = os.lstat(path).st_uid
        if owner is not None and owner != os.getuid():
            raise _another_user_s(path, owner) from None
        reason = "not a directory (a link or a file)" if e.errno in (errno.ELOOP, errno.ENOTDIR) else e.strerror
        raise vantrel.ConfigError(f"{path}: {reason}; remove it to let vantrel.dask make its own") from None
    info = os.fstat(fd)
    if info.st_uid != os.getuid():
        os.close(fd)
        raise _another_user_s(path, info.st_uid)
    mode = stat.S_IMODE(info.st_mode)
    refusal = None
    if mode != 0o700:
        refusal = f"mode {mode:04o}, not 0700"
    if refusal is not None:
        os.close(fd)
        raise vantrel.ConfigError(f"{path}: {refusal}; remove it to let vantrel.dask make its own")
    return path, fd


class _MachineLeases:
    """One pool where no cluster holds it: `size` lock files of one folder,
    shared by every process of the machine (the processes scheduler runs
    several) and every thread (each lease is a file description of its
    own). A process that dies lets its leases go with it. A holder of
    several takes them at the pool's gate, one at a time, as a cluster's
    pool does. The threads of one process take their turns on a lock of
    their own, which hands it on at once; only other processes' turns are
    polled for.

    The process keeps each file open once it has used it, and a lease is
    a lock taken and let go on it: opening and closing the files for every
    lease were most of a turn, and every step of a turn lets the
    interpreter's lock go and waits to have it back, with the process's
    other threads queued behind it (a run of small partitions spent a
    tenth of its time so). A file kept for longer than _KEPT_LOOKED_AT is
    looked at again before it is used: one that a cleaner of temporary
    files removed meanwhile is opened anew, so that this process and those
    that made it again share one file. The pools of a process keep
    _KEPT_AT_MOST descriptors together (_make_room()), so that one that
    serves many accounts keeps those it uses, not every one it used."""

    def __init__(self, name, size):
        # The folder is opened here once, so that one this user cannot use
        # fails the run that makes the pool; it is kept open from the first
        # use on, with the files.
        self.path, folder = _folder()
        os.close(folder)
        self.folder = None
        self.slots = [f"{name}.{i}" for i in range(size)]
        self.gate = f"{name}.gate"
        # When this process last took a turn here: a pool used less lately
        # has its files closed first.
        self.used = 0.0
        self.forked()

    def forked(self):
        """Forgets the turns and leases of this process, in a forked child,
        whose copies of the kept files are closed already."""
        self._turn = threading.Lock()
        # The slots this process holds, which a look for a free one skips.
        self._mine = set()
        # {name: (fd, when it was last looked at)}: the files kept open,
        # each used by one thread at a time (a slot by its holder; a look
        # for a free one, and the gate, under the turn). Opened and closed
        # under the turn only, the folder too.
        self._kept = {}

    def _open(self, name):
        if self.folder is None:
            _, self.folder = _folder(self.path)
        try:
            fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=self.folder)
        except OSError as e:
            reason = "a link" if e.errno == errno.ELOOP else e.strerror
            raise vantrel.ConfigError(f"{self.path}: lease file {name}: {reason}") from None
        _open_fds.add(fd)
        return fd

    @staticmethod
    def _close(fd):
        _open_fds.discard(fd)
        with contextlib.suppress(OSError):
            os.close(fd)

    def _file(self, name):
        """The kept file of `name`, opened where it is not kept yet or where
        the one kept is no longer the folder's."""
        now = time.monotonic()
        kept = self._kept.get(name)
        if kept is not None:
            fd, looked_at = kept
            if now - looked_at < _KEPT_LOOKED_AT:
                return fd
            try:
                removed = os.fstat(fd).st_nlink == 0
            except OSError:
                removed = True
            if not removed:
                self._kept[name] = (fd, now)
                return fd
            del self._kept[name]
            self._close(fd)
        fd = self._open(name)
        self._kept[name] = (fd, now)
        _make_room(self)
        return fd

    def _kept_count(self):
        return len(self._kept) + (self.folder is not None)

    def _close_kept(self):
        """Closes the kept files that hold no lease, and the folder, under
        the turn of the caller's; returns how many were closed."""
        closed = 0
        # A slot joins _mine under the turn, and leaves it only once its
        # holder has let it go and is done with its file.
        for name in [name for name in self._kept if name not in self._mine]:
            self._close(self._kept.pop(name)[0])
            closed += 1
        if self.folder is not None:
            with contextlib.suppress(OSError):
                os.close(self.folder)
            self.folder = None
            closed += 1
        return closed

    def _try(self, name):
        fd = self._file(name)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return None
        except BaseException:
            self._kept.pop(name, None)
            self._close(fd)
            raise
        return fd

    @staticmethod
    def _let_go(fd):
        with contextlib.suppress(OSError):
            fcntl.flock(fd, fcntl.LOCK_UN)

    def _waited_out(self, since, stopped, poll=True):
        if time.monotonic() - since > _MACHINE_WAIT_SECONDS:
            raise vantrel.TimeoutError(
                f"{self.path}: no lease came in {_MACHINE_WAIT_SECONDS:g} s; another process holds them")
        check(stopped)
        if poll:
            time.sleep(_LEASE_POLL_SECONDS)

    def acquire(self, count, stopped=None, wait=True):
        """`count` leases, as file descriptors; without `wait`, None where
        they cannot all be had at once."""
        held = {}
        since = time.monotonic()
        gate = None
        turn = False
        try:
            while not turn:
                turn = self._turn.acquire(timeout=_LEASE_POLL_SECONDS) if wait else self._turn.acquire(False)
                if not turn:
                    if not wait:
                        return None
                    self._waited_out(since, stopped, poll=False)
            self.used = time.monotonic()
            # Only a holder of several takes a turn at the gate, which keeps
            # two of them from each holding part of what the other waits
            # for; one lease is no part, and the gate's two calls were a
            # third of a small partition's waits for the interpreter's lock.
            while count > 1 and gate is None:
                gate = self._try(self.gate)
                if gate is None:
                    if not wait:
                        return None
                    self._waited_out(since, stopped)
            while len(held) < count:
                for name in self.slots:
                    if name not in held and name not in self._mine:
                        fd = self._try(name)
                        if fd is not None:
                            held[name] = fd
                            if len(held) == count:
                                break
                if len(held) < count:
                    if not wait:
                        self.release(list(held.items()))
                        held = {}
                        return None
                    self._waited_out(since, stopped)
            self._mine.update(held)
        except BaseException:
            self.release(list(held.items()))
            raise
        finally:
            if gate is not None:
                self._let_go(gate)
            if turn:
                self._turn.release()
        return list(held.items())

    def release(self, held):
        for name, fd in held or ():
            # Let go before a look for a free slot may take it: that look
            # would lock the kept file again, which this process holds.
            self._let_go(fd)
            self._mine.discard(name)


_leases_lock = _forked.module_lock(globals(), "_leases_lock")
# A cluster's holders live as long as its worker, so that a second cluster
# of the same process makes its own.
_cluster_holders = weakref.WeakKeyDictionary()
_machine_holders = {}
_making_room = _forked.module_lock(globals(), "_making_room")


def _make_room(keeper):
    """Brings the descriptors the machine's pools keep back to _KEPT_AT_MOST
    where it can, once `keeper` (whose turn its caller has) opened one:
    closes the files of the pools used least lately, but for those that
    hold a lease (closing one lets it go) and all of a pool whose turn
    another thread has (it may be using any of them): those keep the
    process over the bound for as long as they are in use. A pool whose
    files were closed opens them again as it uses them."""
    with _leases_lock:
        holders = list(_machine_holders.values())
    kept = sum(holder._kept_count() for holder in holders)
    if kept <= _KEPT_AT_MOST:
        return
    # One thread at a time: two that opened a file at once would each
    # close the room for both.
    with _making_room:
        kept = sum(holder._kept_count() for holder in holders)
        for holder in sorted(holders, key=lambda holder: holder.used):
            if kept <= _KEPT_AT_MOST:
                break
            # Never waited for: the thread that has it may wait for this one.
            if holder is keeper or not holder._turn.acquire(False):
                continue
            try:
                kept -= holder._close_kept()
            finally:
                holder._turn.release()


def _holder(name, size):
    worker = _distributed_worker()
    with _leases_lock:
        if worker is None:
            holders, kind = _machine_holders, _MachineLeases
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
                        elif isinstance(holder, _MachineLeases):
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
