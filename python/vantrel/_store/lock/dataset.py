"""The lock that keeps a dataset of the store to one run at a time,
ROOT/_vantrel/<dataset>.lock, on any fsspec file system: DatasetLock.

Its content is JSON: the run's id, its host and process, when the run took
it and when it last refreshed it and how often it refreshes it, and what
tells this machine's processes from those of another (the boot, the
process-id namespace) and a process from a later one given the same id (its
start; holder). The run refreshes it on a thread of its own while it holds
it. A lock whose run is gone is taken over: at once when that run was a
process of this machine that has ended, otherwise once it has gone
unchanged for `stale_after` seconds, and for three of the refreshes its run
makes, so that a run of a shorter `stale_after` than the holder's does not
take a live lock over (a lock without its interval, an earlier release's,
is judged by `stale_after` alone). That age is told by one clock, the
store's: the modification time of a probe the reader writes beside the
lock (and removes) less the lock's own, both stamped by the store
(st_mtime on a local or NFS file system, LastModified on S3, fs.modified()
on the others), so that two machines whose clocks are apart agree on it;
the stamps in the content only inform messages. A store that tells no
modification time never takes a lock of another machine over: the refusal
says to remove it by hand.

A Dask run's writers are its workers, other processes that act on the span
their driver last told them the lock is confirmed for (`workers`): its
lock says so (`engine`) and the longest span they are told
(`workers_for`), and outlives a driver that ended or was stopped while they
may still act. A run that finds such a lock waits that span out, by the
store's clock from the lock's last write (and by its own from when it first
saw it, where the store tells no time), before it takes the lock over,
however its run went: its process ended on this machine (killed), or it
let the lock go with tasks under way (stopped, or ended by an error: the
lock is left marked `released`, saying for how long its workers may still
act on what they were told). Where each worker told of the run answered
its stop, none acts on its span any more: the lock is removed (an error),
or left released for no time (a stop), as those workers put what their
requests brought only while it is still the run's. A lock of an earlier
release says none of this, and is judged as it always was. A Dask run's
lock records its driver's process under a key of its own, which 0.6.0
does not read: that release, which takes a lock at once where the process
it records has ended, so takes a Dask run's only once stale, never while
its workers may act on the span they were told.

A run that lost its lock (another run took it over, as it may once the
refreshes stopped landing: a process paused, a machine suspended) stops:
DatasetLock.check, which the run calls before each request and each write,
then raises. It trusts what the refresh thread found only while the last
refresh it confirmed is recent, by a clock that counts suspension;
otherwise it refreshes the lock itself first. DatasetLock.confirm reads the
lock whatever the refresh thread found: what the run calls before its
record's write, the one write that can undo another run's.

Each file system gets the strongest means it has of deciding between two
runs that act at once, a module each: local (a local one: O_EXCL and an
flock), s3 (S3: conditional writes) and generic (any other: a write read
back).
"""
import atexit
import contextlib
import json
import logging
import math
import os
import sys
import threading
import time
import uuid

from fsspec.implementations.local import LocalFileSystem

import vantrel
from vantrel import _threads
from vantrel._store import filesystem as _store_filesystem
from vantrel._store.lock.generic import Generic, Unfit
from vantrel._store.lock.holder import has_ended, machine, parse, process_field, process_of, quoted, same_machine, \
    stamp, utc_now
from vantrel._store.lock import signals as _lock_signals
from vantrel._store.lock.local import Local
from vantrel._store.lock.s3 import S3

log = logging.getLogger("vantrel.store")

# How often a run looks again at a lock that changed while it tried to take
# it (another run took it, or let it go, in between).
_ATTEMPTS = 8
# A release waits this long at most for a refresh in flight to end.
_JOIN_SECONDS = 30.0
# A lock is taken over, whatever the reader's own stale_after, only once
# unchanged for this many of the refreshes its holder makes: a run of the
# defaults refreshes every minute, so that another set to recover sooner
# would otherwise take a lock refreshed seconds ago for a crashed run's.
_MISSED_REFRESHES = 3

# This process's held locks: a forked child holds none of them.
_held = set()
# What a takeover that waits for a Dask run's workers adds to their span: a
# step of the store's clock, which counts in steps (S3's a second), so that
# an age it rounds up is not taken for one that has passed.
_STORE_CLOCK_STEP = 1.0
# Why a lock its run let go is taken over.
_LET_GO = "its run let it go"
# What a Dask run's workers may still do as its lock is let go
# (DatasetLock.workers_left): nothing (no task of the run under way); put
# what they fetched only while the lock is still the run's (each worker
# told of the run answered its stop); act until the span each was last told
# runs out.
WORKERS_DONE, WORKERS_CHECKING, WORKERS_TRUSTING = "done", "checking", "trusting"


class _Refused(Exception):
    """Another run holds the lock; the message says which."""


def _clock():
    """Seconds on a clock that goes on while the machine is suspended (and
    the process stopped): what tells how long ago a refresh landed."""
    if hasattr(time, "CLOCK_BOOTTIME"):
        with contextlib.suppress(OSError):
            return time.clock_gettime(time.CLOCK_BOOTTIME)
    return time.monotonic()


def _store_for(fs, path):
    if isinstance(fs, LocalFileSystem):
        return Local(fs, path)
    s3fs = sys.modules.get("s3fs")
    if s3fs is not None and isinstance(fs, s3fs.S3FileSystem):
        return S3(fs, path)
    return Generic(fs, path)


def _after_fork_in_child():
    for lock in list(_held):
        lock._disown()
    _held.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# --- the lock -----------------------------------------------------------------


def _seconds(name, value, finite):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0 or (
            finite and not math.isfinite(value)):
        raise vantrel.InvalidParameterError(f"{name}: expected a number of seconds above 0, got {value!r}")
    return float(value)


class DatasetLock:
    """The lock of a dataset at `path` of the fsspec file system `fs`,
    taken by `with`: entering takes it, or raises vantrel.OrvalisError
    naming it as `shown` (the URL form the user gave; `path` by default)
    where another run holds it; leaving lets it go, where it is still this
    run's.

    The run refreshes it every `refresh_every` seconds, and at least three
    times within `stale_after`, so that one slow refresh does not let
    another machine take it over; the lock says how often, so that a run
    of a shorter `stale_after` takes it over only once three of them are
    missed. `check()` raises once it is lost; `confirm()` too, having read
    it. It is let go however the run ends short
    of SIGKILL: an exception, KeyboardInterrupt, the interpreter's exit, and
    SIGTERM where the lock is taken on the main thread while SIGTERM has its
    default disposition (until the lock is let go, SIGTERM then raises
    SystemExit(143) there). In a process forked while it is held, the lock
    is not that process's: leaving it there does nothing.

    `workers`: the run's writers are other processes (a Dask run's
    workers), told for how long the lock is confirmed (confirmed_for): the
    lock says so, and the longest span they are told; as it is let go,
    `workers_left()` says what they may still do, and where they may still
    act, the lock is left marked released, for as long as they may.
    """

    def __init__(self, fs, path, *, shown=None, stale_after=600.0, refresh_every=60.0, workers=False):
        self.fs = fs
        self.path = path
        self.shown = str(shown) if shown is not None else str(path)
        self.stale_after = _seconds("stale_after", stale_after, finite=False)
        self.refresh_every = min(_seconds("refresh_every", refresh_every, finite=True), self.stale_after / 3)
        # A refresh confirmed this long ago at most leaves no other run a
        # lock it may take over: what the refresh thread found still holds.
        self._trusted_for = min(2 * self.refresh_every, self.stale_after / 2)
        self._workers = bool(workers)
        # Unconfirmed for longer, the lock may be taken over by a run of a
        # shorter stale_after before the next refresh would land: a check
        # that cannot refresh it then stops the run.
        self._stop_unconfirmed_after = min(self.stale_after, _MISSED_REFRESHES * self.refresh_every) - \
            self.refresh_every
        self._reset()

    def _reset(self):
        self.run_id = uuid.uuid4().hex
        self._made_in = os.getpid()
        self._holder = None  # the process that holds it
        self._store = None
        self._started = None
        self._stop = threading.Event()
        self._thread = None
        self._sigterm_handler = None
        self._lost = None  # once lost, the error's text
        self._confirmed_at = None  # _clock() before the write last known to have landed
        self._refreshing = threading.Lock()
        self._workers_left = WORKERS_DONE  # what the run's workers may still do
        self._workers_until = None  # until when they may act on what they were told (workers_left)

    # --- taking it ---

    def __enter__(self):
        if os.getpid() != self._made_in:
            self._reset()  # made before a fork: here it is another run's
        if self._holder is not None:
            raise vantrel.OrvalisError(f"{self.shown}: this lock is held already")
        store = _store_for(self.fs, self.path)
        self._started = utc_now()
        began = _clock()
        try:
            store.ready()
            self._take(store)
            try:
                store.taken(self._content())
            except Unfit:
                with contextlib.suppress(Exception):
                    self._remove_if_mine(store)
                raise
        except _Refused as e:
            raise vantrel.OrvalisError(str(e)) from None
        except Unfit as e:
            raise vantrel.OrvalisError(f"{self.shown}: could not take the lock: {e}") from None
        except vantrel.OrvalisError:
            raise
        except BaseException as e:
            # Its write may have landed before the interruption: not left
            # behind as a live run's.
            pending = []
            with _lock_signals.held(pending), contextlib.suppress(Exception):
                self._remove_if_mine(store)
            if isinstance(e, Exception):
                raise _store_filesystem.lock_failed(self.fs, self.path, self.shown, e) from None
            raise
        self._store = store
        self._confirmed_at = began
        self._holder = os.getpid()
        _held.add(self)
        atexit.register(self._at_exit)
        self._hold_sigterm()
        self._thread = threading.Thread(target=self._refresh_loop, name="vantrel-store-lock", daemon=True)
        _threads.start(self._thread)
        return self

    def _content(self, released=None):
        """The lock's content; `released`: the seconds its run's workers may
        still act for, from this write, as the run lets it go."""
        content = {"run_id": self.run_id, **process_field(os.getpid(), self._workers), **machine(),
                   "started": stamp(self._started), "refreshed": stamp(utc_now()),
                   "refresh_every": self.refresh_every}
        if self._workers:
            # The longest span a worker is told, from a refresh's read,
            # which comes before its write.
            content.update(engine="dask", workers_for=self._trusted_for if released is None else released)
        if released is not None:
            content["released"] = content["refreshed"]
        return json.dumps(content).encode()

    def _mine(self, data):
        holder = parse(data)
        return holder is not None and holder["run_id"] == self.run_id

    def _confirmed(self, store):
        if not store.confirms:
            return True
        current = store.read()
        return current is not None and self._mine(current[0])

    def _take(self, store):
        attempts = 0
        watched = None  # (content, _clock()) of a lock whose run's workers this run waits out
        waited = False
        while attempts < _ATTEMPTS:
            if store.create(self._content()) and self._confirmed(store):
                return
            current = store.read()
            if current is None:
                attempts += 1
                continue  # let go meanwhile
            data, token = current
            if self._mine(data):
                return  # the create landed, though its answer said otherwise
            holder = parse(data)
            gone, age = self._gone(holder, store)
            if gone is None:
                raise _Refused(self._refusal(holder, age))
            seen_first = watched is None or watched[0] != data
            if seen_first:
                watched = (data, _clock())
            left = self._workers_act_for(holder, store, age, _clock() - watched[1])
            if left > 0:
                if seen_first:
                    log.warning("%s: the lock of run %s is taken over in %.1f s: %s, and its Dask workers may act "
                                "until then on the span they were told", self.shown, quoted(holder["run_id"]), left,
                                gone)
                time.sleep(left)
                waited = True
                continue
            if store.replace(self._content(), token) and self._confirmed(store):
                who = f"run {quoted(holder['run_id'])}" if holder else "an unreadable lock"
                # A lock let go, whose workers may act only while it is
                # theirs, is the next run's as any lock let go is: no news.
                told = log.info if gone == _LET_GO and not waited else log.warning
                told("%s: took over the lock of %s: %s", self.shown, who, gone)
                return
            attempts += 1
        raise vantrel.OrvalisError(f"{self.shown}: the lock changed {_ATTEMPTS} times while this run tried to take it")

    def _workers_act_for(self, holder, store, age, watched_for):
        """The seconds for which the workers of `holder`'s run (a Dask run's)
        may still act on the span they were told, by the store's clock from
        the lock's last write (`age`, where known; asked of the store where
        None) or by this run's since it has watched the lock unchanged
        (`watched_for`), whichever is longer; never longer than the lock's
        stale time, after which the lock is taken over whatever it says."""
        told = holder.get("workers_for") if holder else None
        if isinstance(told, bool) or not isinstance(told, (int, float)) or not told > 0:
            return 0.0  # an earlier release's lock, or no worker that may act
        if age is None:
            age = store.age()
        unchanged = max(age if age is not None and math.isfinite(age) else 0.0, watched_for)
        return min(told, self._stale_for(holder)[0]) + _STORE_CLOCK_STEP - unchanged

    def _gone(self, holder, store):
        """(why the holder's run is taken to be gone, or None while it may
        still run; the lock's age by the store's clock, where asked for and
        known). A gone Dask run's workers may act for a while longer
        (_workers_act_for)."""
        if holder is not None and isinstance(holder.get("released"), str):
            return _LET_GO, None
        pid = process_of(holder) if holder else None
        if (isinstance(pid, int) and not isinstance(pid, bool) and pid > 0 and same_machine(holder, machine())
                and has_ended(pid, holder.get("pid_start"))):
            return f"its process {pid} on this machine has ended", None
        age = store.age()
        if age is None or age <= self._stale_for(holder)[0]:
            return None, age
        if holder is None:
            # No run wrote this (or one was killed while writing it).
            return f"it is unreadable and unchanged for {age:.0f} s", age
        return f"it was last refreshed {age:.0f} s ago", age

    def _stale_for(self, holder):
        """(the seconds `holder`'s lock may go unchanged before this run
        takes it over, the interval of its refreshes that decided it or
        None): stale_after, or a few of the refreshes its run says it makes
        where they are longer. A lock that says no interval (an earlier
        release's, or one that is no such JSON) is judged by stale_after."""
        every = holder.get("refresh_every") if holder else None
        if isinstance(every, bool) or not isinstance(every, (int, float)) or not 0 < every < math.inf:
            return self.stale_after, None
        if _MISSED_REFRESHES * every <= self.stale_after:
            return self.stale_after, None
        return _MISSED_REFRESHES * every, every

    def _refusal(self, holder, age):
        untold = ("this store tells no modification time, so the lock is never taken over as stale: remove it "
                  "where no run uses the dataset")
        if holder is None:
            if age is None:
                return f"{self.shown}: the dataset's lock is unreadable; {untold}"
            return (f"{self.shown}: the dataset's lock is unreadable; it is taken over once unchanged for "
                    f"{self.stale_after:g} s (remove it where no run uses the dataset)")
        # The holder's stamps are its own clock's: told, never judged.
        refreshed = (f"refreshed {max(age, 0):.0f} s ago" if age is not None else
                     f"refreshed {quoted(holder.get('refreshed'))} by its clock")
        text = (f"{self.shown}: another run holds the dataset's lock (run {quoted(holder['run_id'])}, "
                f"process {quoted(process_of(holder))} on {quoted(holder.get('host'))}, "
                f"started {quoted(holder.get('started'))}, {refreshed})")
        if age is None:
            return f"{text}; {untold}"
        stale, every = self._stale_for(holder)
        decided_by = (f"{_MISSED_REFRESHES} of its run's refreshes, every {every:g} s" if every else
                      "vantrel.store.lock_stale_after")
        return (f"{text}; it is taken over once unchanged for {stale:g} s ({decided_by}); remove it if that run is "
                f"gone")

    # --- holding it ---

    def check(self):
        """Raises vantrel.OrvalisError naming the lock and the run that took
        it over once this run has lost it; what the run calls before each
        request and each write. A flag and a clock, but where the last
        refresh confirmed is older than the refresh thread's turns allow (a
        process that was stopped, a machine that was suspended, a store
        that failed or holds up the refreshes), the lock is refreshed here
        first, or only read where a refresh is under way already: where
        that fails too and another run may take the lock over by now, the
        check raises as well."""
        self._check(read=False)

    def confirm(self):
        """Raises as check() does, the lock refreshed (or only read, where
        a refresh is under way) here however recent the last refresh: what
        the run calls before its record's write, which would undo the
        record of a run holding the lock now. A lock removed or replaced by
        another hand since the last refresh is seen so."""
        self._check(read=True)

    def confirmed_for(self):
        """(seconds, taken): for how long from now what this run last
        confirmed of its lock holds, as check() trusts it, and in how long
        another run may take the lock over unless a refresh lands first;
        both 0 once it is lost. Nothing is read. Both count from the
        moment before the read of the refresh that last confirmed it, so
        that what a process the run tells them to (a Dask worker) trusts
        ends no later than what this run does, where that process times
        them from before it asked (_store.dask.protocol). The first is well
        within the second, so that such a process has stopped before
        another run may send."""
        if self._confirmed_at is None or self._holder != os.getpid() or self._lost is not None:
            return 0.0, 0.0
        unconfirmed = _clock() - self._confirmed_at
        taken = min(self.stale_after, _MISSED_REFRESHES * self.refresh_every) - unconfirmed
        return max(0.0, self._trusted_for - unconfirmed), max(0.0, taken)

    def _check(self, read):
        if self._confirmed_at is None or self._holder != os.getpid():
            return
        unconfirmed = _clock() - self._confirmed_at
        if self._lost is None and (read or unconfirmed > self._trusted_for):
            try:
                if self._refreshing.acquire(blocking=False):
                    try:
                        self._refresh_held()
                    finally:
                        self._refreshing.release()
                else:
                    current = self._store.read()
                    if current is None or not self._mine(current[0]):
                        self._lose(current)
            except Exception as e:
                if unconfirmed > self._stop_unconfirmed_after:
                    raise vantrel.OrvalisError(
                        f"{self.shown}: this run could not refresh its lock for {unconfirmed:.0f} s, and another "
                        f"run may take it over: {_store_filesystem.scrubbed(e, self.fs)}") from None
        if self._lost is not None:
            raise vantrel.OrvalisError(self._lost)

    def _refresh_loop(self):
        while not self._stop.wait(self.refresh_every):
            try:
                if self._refresh():
                    log.warning("%s: another run has taken over the lock of this run; it is no longer refreshed",
                                self.shown)
                    return
            except Exception as e:
                log.warning("%s: could not refresh the lock: %s", self.shown, _store_filesystem.scrubbed(e, self.fs))

    def _refresh(self):
        """Refreshes the lock; whether it is lost (and kept so)."""
        with self._refreshing:
            return self._refresh_held()

    def _refresh_held(self):
        if self._lost is not None:
            return True
        began = _clock()
        current = self._store.read()
        if current is not None and self._mine(current[0]):
            if self._store.replace(self._content(), current[1]):
                self._confirmed_at = began
                return False
            current = self._store.read()  # who wrote it in between
            if current is not None and self._mine(current[0]):
                return False
        self._lose(current)
        return True

    def _lose(self, found):
        """Keeps the lock lost to what was `found` in its place."""
        holder = parse(found[0]) if found is not None else None
        if found is None:
            # A run that took it over and has let it go leaves no lock, as a
            # hand that removed it does. Only a lock unconfirmed for as long
            # as another run waits before it takes one over may have been
            # taken over: sooner, a hand removed it.
            unconfirmed = _clock() - self._confirmed_at
            how = ("taken over by another run, and since let go, or removed by another hand"
                   if unconfirmed >= _MISSED_REFRESHES * self.refresh_every else "removed by another hand")
            self._lost = f"{self.shown}: this run lost the dataset's lock, {how}; it sends and writes nothing more"
        elif holder is None:
            self._lost = (f"{self.shown}: this run lost the dataset's lock, overwritten by another hand; it sends "
                          f"and writes nothing more")
        else:
            self._lost = (f"{self.shown}: this run lost the dataset's lock to run {quoted(holder['run_id'])} "
                          f"(process {quoted(process_of(holder))} on {quoted(holder.get('host'))}); it sends "
                          f"and writes nothing more")

    def _hold_sigterm(self):
        self._sigterm_handler = _lock_signals.sigterm_exits()

    def _let_sigterm_go(self):
        handler, self._sigterm_handler = self._sigterm_handler, None
        _lock_signals.sigterm_back(handler)

    def _disown(self):
        """In a forked child: the parent's lock, which the child neither
        refreshes nor lets go; SIGTERM ends the child as it would have."""
        handler, self._sigterm_handler = self._sigterm_handler, None
        _lock_signals.sigterm_back_in_child(handler)

    # --- letting it go ---

    def __exit__(self, *exc):
        if self._holder == os.getpid():
            # Stopped: a Ctrl-C, SIGTERM's exit, not an error.
            self._release(stopped=exc[0] is not None and not issubclass(exc[0], Exception))

    def _at_exit(self):
        if self._holder == os.getpid():
            self._release(stopped=True)

    def workers_left(self, state, until=None):
        """What the run's workers may still do as it ends (WORKERS_DONE,
        WORKERS_CHECKING, WORKERS_TRUSTING), as its engine tells it: the
        release leaves the lock marked released where they may still act,
        for what is left of the span they were told where they may act on
        it. `until()`, where given, is the _clock() reading that span ends
        at, as the engine knows it at the release (the latest of the spans
        told the workers that did not answer its stop); without it, the
        whole span a refresh confirms from the last one."""
        self._workers_left = state
        self._workers_until = until

    def workers_only_while_held(self):
        """Whether the run's workers, as its engine last told (workers_left),
        put only while the lock is still the run's: each answered the stop."""
        return self._workers_left == WORKERS_CHECKING

    def _released_for(self, stopped):
        """The seconds for which the run's workers may still act as it lets
        the lock go (0: only while the lock is still the run's, so that a
        stopped run's partitions in flight are written, whole, unless a next
        run takes the lock first), or None where none may act: the lock is
        removed. A run ended by an error (not `stopped`) whose workers all
        answered the stop has them put nothing more: its lock is removed."""
        if not self._workers or self._workers_left == WORKERS_DONE:
            return None
        if self._workers_left == WORKERS_CHECKING:
            return 0.0 if stopped else None
        # The next run counts it from this write, which comes after.
        if self._workers_until is not None:
            return max(0.0, self._workers_until() - _clock())
        # What confirmed_for() tells, as the workers were told, from a read
        # before this one: no span told is longer.
        return self.confirmed_for()[0]

    def _remove_if_mine(self, store):
        current = store.read()
        return current is not None and self._mine(current[0]) and store.remove(current[1])

    def _mark_released_if_mine(self, store, released):
        current = store.read()
        return current is not None and self._mine(current[0]) and store.replace(self._content(released), current[1])

    def _release(self, stopped=False):
        pending = []
        with _lock_signals.held(pending):
            released = self._released_for(stopped)
            self._holder = None
            _held.discard(self)
            atexit.unregister(self._at_exit)
            self._stop.set()
            if self._thread is not None:
                self._thread.join(_JOIN_SECONDS)
            try:
                let_go = (self._remove_if_mine(self._store) if released is None else
                          self._mark_released_if_mine(self._store, released))
                if not let_go and not self._lost:
                    log.warning("%s: another run has taken over the lock of this run; it is left to that run",
                                self.shown)
            except Exception as e:
                log.warning("%s: could not remove the lock: %s", self.shown, _store_filesystem.scrubbed(e, self.fs))
        self._let_sigterm_go()
        # A signal held back comes now, to the handlers the program had.
        _lock_signals.raise_held(pending)
