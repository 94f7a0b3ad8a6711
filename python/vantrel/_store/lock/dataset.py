"""The lock that keeps a dataset of the store to one run at a time,
ROOT/_vantrel/<dataset>.lock, on any fsspec file system.

Its content is JSON: the run's id, its host and process, when the run took
it and when it last refreshed it, and what tells this machine's processes
from those of another (the boot, the process-id namespace) and a process
from a later one given the same id (its start). The run refreshes it on a
thread of its own while it holds it. A lock whose run is gone is taken
over: at once when that run was a process of this machine that has ended,
otherwise once it has gone `stale_after` seconds unchanged. That age is
told by one clock, the store's: the modification time of a probe the
reader writes beside the lock (and removes) less the lock's own, both
stamped by the store (st_mtime on a local or NFS file system, LastModified
on S3, fs.modified() on the others), so that two machines whose clocks
are apart agree on it; the stamps in the content only inform messages. A
store that tells no modification time never takes a lock of another
machine over: the refusal says to remove it by hand.

A run that lost its lock (another run took it over, as it may once the
refreshes stopped landing: a process paused, a machine suspended) stops:
DatasetLock.check, which the run calls before each request and each write,
then raises. It trusts what the refresh thread found only while the last
refresh it confirmed is recent, by a clock that counts suspension;
otherwise it refreshes the lock itself first.

Each file system gets the strongest means it has of deciding between two
runs that act at once:
- a local one: an exclusive create (O_EXCL), and every change made under
  an flock of the lock's folder, so that two runs taking over a lock left
  behind take turns. On NFS, flock excludes other hosts only where the
  mount hands locks to the server (Linux's default; not under `nolock` or
  `local_lock=flock|all`). Where flock fails, a takeover is written, then
  read back: two runs taking over one lock left behind at the same moment
  may then both pass, and the one whose write is lost stops at its next
  check, where a request or a partition of it may already have gone;
- S3 (s3fs): a conditional PUT (If-None-Match: *) creates it, and the ETag
  the run read is the condition (If-Match) of each later PUT and DELETE,
  so that a takeover, a refresh or a release acts only on the lock it read.
  A read back cannot catch a store that ignores those conditions (both
  writers read their own write back, one after the other), so each store
  is probed once a process before its first lock: a second conditional
  create of a probe and a replace under another ETag must both be
  refused. A store that accepts either, answers NotImplemented, or a
  botocore that knows no such parameter, refuses the lock. (A DELETE whose
  condition the store does not know falls back to a read, a compare and a
  plain DELETE: it can remove only a lock its run let go stale);
- any other: a write, then a read back that compares the run id, which
  two runs at the same moment may both pass, as above.
"""
import atexit
import contextlib
import datetime
import fcntl
import json
import logging
import math
import os
import signal
import socket
import sys
import threading
import time
import uuid

import fsspec
from fsspec.implementations.local import LocalFileSystem

import vantrel
from vantrel._store import write as _store_write

log = logging.getLogger("vantrel.store")

# How often a run looks again at a lock that changed while it tried to take
# it (another run took it, or let it go, in between).
_ATTEMPTS = 8
# A change of a local lock waits this long at most for another process's
# (each takes a few system calls), so a stuck process cannot hang a run.
_FOLDER_WAIT_SECONDS = 30.0
# A release waits this long at most for a refresh in flight to end.
_JOIN_SECONDS = 30.0
# S3's answers to a condition that did not hold, or to two conditional
# writes at once; the loser reads the lock again.
_S3_REFUSALS = {"PreconditionFailed", "ConditionalRequestConflict", "NoSuchKey"}

# This process's held locks: a forked child holds none of them.
_held = set()

# The stores probed for conditional writes: (endpoint, bucket) -> None
# where they hold, else what the store lacks. Once a process.
_probed = {}
_probing = threading.Lock()


class _Refused(Exception):
    """Another run holds the lock; the message says which."""


class _Unfit(Exception):
    """The store cannot keep a lock of this kind; the message says why."""


def _clock():
    """Seconds on a clock that goes on while the machine is suspended (and
    the process stopped): what tells how long ago a refresh landed."""
    if hasattr(time, "CLOCK_BOOTTIME"):
        with contextlib.suppress(OSError):
            return time.clock_gettime(time.CLOCK_BOOTTIME)
    return time.monotonic()


def _probe_name(path, what):
    """A hidden name beside the lock at `path`, for a probe of the store:
    no partition's, no record's, no lock's."""
    return f".{path.rpartition('/')[2]}.{what}-{uuid.uuid4().hex}.tmp"


# --- what tells runs, processes and machines apart ---------------------------


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _stamp(moment):
    return moment.isoformat(timespec="milliseconds")


def _read_text(path):
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip() or None
    except (OSError, ValueError):
        return None


def _process_state(pid):
    """(state letter, start in clock ticks after boot) of a process of this
    machine, from /proc; None where there is no such process or no /proc."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        # The name, in parentheses, may hold spaces and parentheses itself:
        # the fields that follow start after the last ")", at the third.
        fields = stat[stat.rindex(b")") + 2:].split()
        return fields[0].decode(), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def _machine():
    """What the lock records of this process besides its id: the host, the
    boot and the process-id namespace (equal for every process whose ids
    mean the same as ours), and the process's start."""
    namespace = None
    with contextlib.suppress(OSError):
        namespace = os.stat("/proc/self/ns/pid").st_ino
    state = _process_state(os.getpid())
    return {"host": socket.gethostname(), "boot_id": _read_text("/proc/sys/kernel/random/boot_id"),
            "pid_namespace": namespace, "pid_start": state[1] if state else None}


def _same_machine(holder, ours):
    """Whether the holder's process id names a process this one can see."""
    if holder.get("host") != ours["host"]:
        return False
    return all(holder.get(k) is None or ours[k] is None or holder.get(k) == ours[k]
               for k in ("boot_id", "pid_namespace"))


def _has_ended(pid, start):
    """Whether process `pid` of this machine has ended: no such process, a
    zombie, or another process that got its id later (another start)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass  # it runs, as another user
    except (OverflowError, ValueError):
        return True
    state = _process_state(pid)
    if state is None:
        return False
    return state[0] in ("Z", "X") or (isinstance(start, int) and state[1] != start)


def _parse(data):
    """The lock's content as a dict, or None where it is no such JSON."""
    try:
        holder = json.loads(data)
    except ValueError:
        return None
    return holder if isinstance(holder, dict) and isinstance(holder.get("run_id"), str) else None


def _quoted(value):
    """A value read from the lock, as text fit for a message: what another
    writer put there is escaped and cut short."""
    text = value if isinstance(value, str) else json.dumps(value)
    return json.dumps(text[:100])[1:-1]


# --- the file systems ---------------------------------------------------------


class _Generic:
    """Write, read back and compare: the means of any fsspec file system.
    A token is the content the run read."""

    confirms = True  # whether a write needs reading back

    def __init__(self, fs, path):
        self.fs = fs
        self.path = fs._strip_protocol(path)

    def read(self):
        """(content, token), or None where there is no lock."""
        self.fs.invalidate_cache(self.path)
        try:
            data = self.fs.cat_file(self.path)
        except FileNotFoundError:
            return None
        return data, data

    def ready(self):
        """Raises _Unfit where the store cannot keep the lock."""

    def age(self):
        """Seconds since the lock last changed, by the store's clock (inf
        where it is gone), or None where the store tells no modification
        time."""
        if type(self.fs).modified is fsspec.AbstractFileSystem.modified:
            return None
        probe = f"{self.fs._parent(self.path)}/{_probe_name(self.path, 'clock')}"
        self.fs.pipe_file(probe, b"\n")
        try:
            self.fs.invalidate_cache(probe)
            self.fs.invalidate_cache(self.path)
            now = self.fs.modified(probe)
            try:
                then = self.fs.modified(self.path)
            except FileNotFoundError:
                return math.inf
            return (now - then).total_seconds()
        except (NotImplementedError, TypeError):  # no time, or naive against aware
            return None
        finally:
            with contextlib.suppress(Exception):
                self.fs.rm_file(probe)

    def create(self, data):
        """Writes the lock where there is none; whether it did."""
        self.fs.invalidate_cache(self.path)
        if self.fs.exists(self.path):
            return False
        self.fs.makedirs(self.fs._parent(self.path), exist_ok=True)
        self.fs.pipe_file(self.path, data)
        return True

    def replace(self, data, token):
        """Writes the lock where it is still the one read as `token`."""
        current = _Generic.read(self)
        if current is None or current[0] != self._content_of(token):
            return False
        self.fs.pipe_file(self.path, data)
        return True

    def remove(self, token):
        """Removes the lock where it is still the one read as `token`."""
        current = _Generic.read(self)
        if current is None or current[0] != self._content_of(token):
            return False
        self.fs.rm_file(self.path)
        return True

    def _content_of(self, token):
        return token


class _S3(_Generic):
    """Conditional requests of S3. A token is the object's ETag, with the
    content read under it."""

    confirms = False  # its conditions, once probed, decide

    def ready(self):
        bucket, _, _ = self.fs.split_path(self.path)
        endpoint = getattr(self.fs, "endpoint_url", None) or (self.fs.client_kwargs or {}).get("endpoint_url")
        with _probing:
            if (endpoint, bucket) not in _probed:
                _probed[endpoint, bucket] = self._probe()
            lacks = _probed[endpoint, bucket]
        if lacks is not None:
            store = f"s3://{bucket}" + (f" at {endpoint}" if endpoint else "")
            raise _Unfit(f"the store {store} does not keep S3's conditional writes (If-None-Match, If-Match), "
                         f"which the lock relies on to let one run in: {lacks}")

    def _probe(self):
        """None where the store keeps both conditions, else what it lacks."""
        probe = f"{self.fs._parent(self.path)}/{_probe_name(self.path, 'conditions')}"
        try:
            if not self._conditional(lambda: self.fs.pipe_file(probe, b"", IfNoneMatch="*"), probe):
                return "it refused the conditional create of a new object"
            if self._conditional(lambda: self.fs.pipe_file(probe, b"", IfNoneMatch="*"), probe):
                return "it accepted a conditional create (If-None-Match: *) of an object that exists"
            if self._conditional(lambda: self.fs.pipe_file(probe, b"", IfMatch='"' + "0" * 32 + '"'), probe):
                return "it accepted a replace under an ETag the object does not have (If-Match)"
            return None
        except _Unfit as e:
            return str(e)
        finally:
            with contextlib.suppress(Exception):
                self.fs.rm_file(probe)

    def read(self):
        self.fs.invalidate_cache(self.path)
        try:
            etag = self.fs.info(self.path)["ETag"]
            data = self.fs.cat_file(self.path)
        except FileNotFoundError:
            return None
        # Read after the ETag: where the object changed in between, the
        # condition on that ETag fails, and the run reads it again.
        return data, (etag, data)

    def _content_of(self, token):
        return token[1]

    def _conditional(self, call, path=None):
        """Runs a conditional request: True where it was carried out, False
        where S3 refused its condition; raises _Unfit where the store, or
        this botocore, knows no such condition."""
        import botocore
        from botocore.exceptions import ParamValidationError

        try:
            call()
            return True
        except ParamValidationError:
            raise _Unfit(f"this botocore ({botocore.__version__}) knows no conditional writes; "
                         f"upgrade it") from None
        except OSError as e:
            # s3fs's error, raised from botocore's: the code S3 answered.
            response = getattr(e.__cause__, "response", None) or {}
            code = response.get("Error", {}).get("Code")
            if code in _S3_REFUSALS:
                return False
            if code == "NotImplemented":
                raise _Unfit("it answered a conditional request NotImplemented") from None
            raise
        finally:
            self.fs.invalidate_cache(path or self.path)

    def create(self, data):
        return self._conditional(lambda: self.fs.pipe_file(self.path, data, IfNoneMatch="*"))

    def replace(self, data, token):
        return self._conditional(lambda: self.fs.pipe_file(self.path, data, IfMatch=token[0]))

    def remove(self, token):
        bucket, key, _ = self.fs.split_path(self.path)
        try:
            return self._conditional(lambda: self.fs.call_s3("delete_object", Bucket=bucket, Key=key,
                                                             IfMatch=token[0]))
        except _Unfit:
            # Conditional deletes came to S3 after conditional writes.
            return super().remove(token)


class _Local:
    """A local file system: O_EXCL, and an flock of the lock's folder around
    every change. A token is the content the run read."""

    def __init__(self, fs, path):
        self.path = fs._strip_protocol(path)
        self.folder = os.path.dirname(self.path) or "."
        # Under the flock, nothing else writes it in between; without one,
        # only reading a write back tells.
        self.confirms = False

    @contextlib.contextmanager
    def _turn(self):
        os.makedirs(self.folder, exist_ok=True)
        fd = os.open(self.folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            deadline = time.monotonic() + _FOLDER_WAIT_SECONDS
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"{self.folder} stayed locked by another process for "
                                           f"{_FOLDER_WAIT_SECONDS:g} s") from None
                    time.sleep(0.002)
                except OSError:
                    self.confirms = True  # no flock here
                    break
            yield
        finally:
            os.close(fd)  # lets the flock go

    def _read(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        return data, data

    def read(self):
        with self._turn():
            return self._read()

    def ready(self):
        pass

    def age(self):
        """As _Generic.age: on NFS, the server stamps both files."""
        probe = os.path.join(self.folder, _probe_name(self.path, "clock"))
        with open(probe, "xb") as f:
            f.write(b"\n")
        try:
            now = os.stat(probe).st_mtime
            try:
                return now - os.stat(self.path).st_mtime
            except FileNotFoundError:
                return math.inf
        finally:
            with contextlib.suppress(OSError):
                os.unlink(probe)

    def create(self, data):
        with self._turn():
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except FileExistsError:
                return False
            try:
                with open(fd, "wb") as f:
                    f.write(data)
            except BaseException:
                os.unlink(self.path)  # a full disk leaves no empty lock behind
                raise
            return True

    def replace(self, data, token):
        with self._turn():
            current = self._read()
            if current is None or current[1] != token:
                return False
            # Hidden, and no partition's name: what a writer killed here
            # leaves, no reader takes for a partition or for the lock.
            temporary = os.path.join(self.folder, f".{os.path.basename(self.path)}.{uuid.uuid4().hex}.tmp")
            try:
                with open(temporary, "wb") as f:
                    f.write(data)
                os.replace(temporary, self.path)
            finally:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(temporary)
            return True

    def remove(self, token):
        with self._turn():
            current = self._read()
            if current is None or current[1] != token:
                return False
            os.unlink(self.path)
            return True


def _store_for(fs, path):
    if isinstance(fs, LocalFileSystem):
        return _Local(fs, path)
    s3fs = sys.modules.get("s3fs")
    if s3fs is not None and isinstance(fs, s3fs.S3FileSystem):
        return _S3(fs, path)
    return _Generic(fs, path)


# --- signals around a release -------------------------------------------------


@contextlib.contextmanager
def _signals_held(pending):
    """Holds back SIGINT and SIGTERM while the block runs (on the main
    thread, where Python handles them), adding those that came to
    `pending`: a second Ctrl-C does not cut a release short."""
    saved = {}
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM):
            previous = signal.getsignal(signum)
            if previous is None or previous == signal.SIG_IGN:
                continue  # a handler Python cannot put back, or none to hold back
            signal.signal(signum, lambda number, frame: pending.append(number))
            saved[signum] = previous
    try:
        yield
    finally:
        for signum, previous in saved.items():
            signal.signal(signum, previous)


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
    another machine take it over; `check()` raises once it is lost. It is
    let go however the run ends short
    of SIGKILL: an exception, KeyboardInterrupt, the interpreter's exit, and
    SIGTERM where the lock is taken on the main thread while SIGTERM has its
    default disposition (until the lock is let go, SIGTERM then raises
    SystemExit(143) there). In a process forked while it is held, the lock
    is not that process's: leaving it there does nothing.
    """

    def __init__(self, fs, path, *, shown=None, stale_after=600.0, refresh_every=60.0):
        self.fs = fs
        self.path = path
        self.shown = str(shown) if shown is not None else str(path)
        self.stale_after = _seconds("stale_after", stale_after, finite=False)
        self.refresh_every = min(_seconds("refresh_every", refresh_every, finite=True), self.stale_after / 3)
        # A refresh confirmed this long ago at most leaves no other run a
        # lock it may take over: what the refresh thread found still holds.
        self._trusted_for = min(2 * self.refresh_every, self.stale_after / 2)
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

    # --- taking it ---

    def __enter__(self):
        if os.getpid() != self._made_in:
            self._reset()  # made before a fork: here it is another run's
        if self._holder is not None:
            raise vantrel.OrvalisError(f"{self.shown}: this lock is held already")
        store = _store_for(self.fs, self.path)
        self._started = _now()
        began = _clock()
        try:
            store.ready()
            self._take(store)
        except _Refused as e:
            raise vantrel.OrvalisError(str(e)) from None
        except _Unfit as e:
            raise vantrel.OrvalisError(f"{self.shown}: could not take the lock: {e}") from None
        except vantrel.OrvalisError:
            raise
        except BaseException as e:
            # Its write may have landed before the interruption: not left
            # behind as a live run's.
            pending = []
            with _signals_held(pending), contextlib.suppress(Exception):
                self._remove_if_mine(store)
            if isinstance(e, Exception):
                raise vantrel.OrvalisError(
                    f"{self.shown}: could not take the lock: {_store_write.scrubbed(e, self.fs)}") from None
            raise
        self._store = store
        self._confirmed_at = began
        self._holder = os.getpid()
        _held.add(self)
        atexit.register(self._at_exit)
        self._hold_sigterm()
        self._thread = threading.Thread(target=self._refresh_loop, name="vantrel-store-lock", daemon=True)
        self._thread.start()
        return self

    def _content(self):
        return json.dumps({"run_id": self.run_id, "pid": os.getpid(), **_machine(),
                           "started": _stamp(self._started), "refreshed": _stamp(_now())}).encode()

    def _mine(self, data):
        holder = _parse(data)
        return holder is not None and holder["run_id"] == self.run_id

    def _confirmed(self, store):
        if not store.confirms:
            return True
        current = store.read()
        return current is not None and self._mine(current[0])

    def _take(self, store):
        for _ in range(_ATTEMPTS):
            if store.create(self._content()) and self._confirmed(store):
                return
            current = store.read()
            if current is None:
                continue  # let go meanwhile
            data, token = current
            if self._mine(data):
                return  # the create landed, though its answer said otherwise
            holder = _parse(data)
            gone, age = self._gone(holder, store)
            if gone is None:
                raise _Refused(self._refusal(holder, age))
            if store.replace(self._content(), token) and self._confirmed(store):
                who = f"run {_quoted(holder['run_id'])}" if holder else "an unreadable lock"
                log.warning("%s: took over the lock of %s: %s", self.shown, who, gone)
                return
        raise vantrel.OrvalisError(f"{self.shown}: the lock changed {_ATTEMPTS} times while this run tried to take it")

    def _gone(self, holder, store):
        """(why the holder's run is taken to be gone, or None while it may
        still run; the lock's age by the store's clock, where asked for and
        known)."""
        pid = holder.get("pid") if holder else None
        if (isinstance(pid, int) and not isinstance(pid, bool) and pid > 0 and _same_machine(holder, _machine())
                and _has_ended(pid, holder.get("pid_start"))):
            return f"its process {pid} on this machine has ended", None
        age = store.age()
        if age is None or age <= self.stale_after:
            return None, age
        if holder is None:
            # No run wrote this (or one was killed while writing it).
            return f"it is unreadable and unchanged for {age:.0f} s", age
        return f"it was last refreshed {age:.0f} s ago", age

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
                     f"refreshed {_quoted(holder.get('refreshed'))} by its clock")
        text = (f"{self.shown}: another run holds the dataset's lock (run {_quoted(holder['run_id'])}, "
                f"process {_quoted(holder.get('pid'))} on {_quoted(holder.get('host'))}, "
                f"started {_quoted(holder.get('started'))}, {refreshed})")
        return text if age is not None else f"{text}; {untold}"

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
        if self._confirmed_at is None or self._holder != os.getpid():
            return
        unconfirmed = _clock() - self._confirmed_at
        if self._lost is None and unconfirmed > self._trusted_for:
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
                if unconfirmed > self.stale_after - self.refresh_every:
                    raise vantrel.OrvalisError(
                        f"{self.shown}: this run could not refresh its lock for {unconfirmed:.0f} s, and another "
                        f"run may take it over: {_store_write.scrubbed(e, self.fs)}") from None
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
                log.warning("%s: could not refresh the lock: %s", self.shown, _store_write.scrubbed(e, self.fs))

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
        holder = _parse(found[0]) if found is not None else None
        if holder is None:
            self._lost = (f"{self.shown}: this run lost the dataset's lock, removed or overwritten by another "
                          f"hand; it sends and writes nothing more")
        else:
            self._lost = (f"{self.shown}: this run lost the dataset's lock to run {_quoted(holder['run_id'])} "
                          f"(process {_quoted(holder.get('pid'))} on {_quoted(holder.get('host'))}); it sends "
                          f"and writes nothing more")

    def _hold_sigterm(self):
        if threading.current_thread() is not threading.main_thread():
            return
        if signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
            return  # the program's own choice, or an outer lock's

        def on_sigterm(signum, frame):
            raise SystemExit(128 + signum)

        signal.signal(signal.SIGTERM, on_sigterm)
        self._sigterm_handler = on_sigterm

    def _let_sigterm_go(self):
        handler, self._sigterm_handler = self._sigterm_handler, None
        if handler is None or threading.current_thread() is not threading.main_thread():
            return
        if signal.getsignal(signal.SIGTERM) is handler:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

    def _disown(self):
        """In a forked child: the parent's lock, which the child neither
        refreshes nor lets go; SIGTERM ends the child as it would have."""
        handler, self._sigterm_handler = self._sigterm_handler, None
        if handler is not None:
            with contextlib.suppress(ValueError):
                if signal.getsignal(signal.SIGTERM) is handler:
                    signal.signal(signal.SIGTERM, signal.SIG_DFL)

    # --- letting it go ---

    def __exit__(self, *exc):
        if self._holder == os.getpid():
            self._release()

    def _at_exit(self):
        if self._holder == os.getpid():
            self._release()

    def _remove_if_mine(self, store):
        current = store.read()
        return current is not None and self._mine(current[0]) and store.remove(current[1])

    def _release(self):
        pending = []
        with _signals_held(pending):
            self._holder = None
            _held.discard(self)
            atexit.unregister(self._at_exit)
            self._stop.set()
            if self._thread is not None:
                self._thread.join(_JOIN_SECONDS)
            try:
                if not self._remove_if_mine(self._store) and not self._lost:
                    log.warning("%s: another run has taken over the lock of this run; it is left to that run",
                                self.shown)
            except Exception as e:
                log.warning("%s: could not remove the lock: %s", self.shown, _store_write.scrubbed(e, self.fs))
        self._let_sigterm_go()
        # A signal held back comes now, to the handlers the program had.
        for signum in pending:
            signal.raise_signal(signum)
