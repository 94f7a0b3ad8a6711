"""The lock that keeps a dataset of the store to one run at a time,
ROOT/_vantrel/<dataset>.lock, on any fsspec file system.

Its content is JSON: the run's id, its host and process, when the run took
it and when it last refreshed it, and what tells this machine's processes
from those of another (the boot, the process-id namespace) and a process
from a later one given the same id (its start). The run refreshes it on a
thread of its own while it holds it. A lock whose run is gone is taken
over: at once when that run was a process of this machine that has ended,
otherwise once it has gone `stale_after` seconds without a refresh (by
this machine's clock against the one that wrote it).

Each file system gets the strongest means it has of deciding between two
runs that act at once:
- a local one: an exclusive create (O_EXCL), and every change made under
  an flock of the lock's folder, so that two runs taking over a lock left
  behind take turns; where the file system has no flock (NFS), a takeover
  is read back as on the others;
- S3 (s3fs): a conditional PUT (If-None-Match: *) creates it, and the ETag
  the run read is the condition (If-Match) of each later PUT and DELETE,
  so that a takeover, a refresh or a release acts only on the lock it read;
- any other: a write, then a read back that compares the run id.
On S3 and the others, every write is read back too: a store that ignores a
condition is caught there.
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

from fsspec.implementations.local import LocalFileSystem

import vantrel
from vantrel import _store_write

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


class _Refused(Exception):
    """Another run holds the lock; the message says which."""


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


def _parse_time(text):
    if not isinstance(text, str):
        return None
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    return moment if moment.tzinfo is not None else None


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

    def age(self):
        """Seconds since the lock last changed, or None where the file
        system cannot tell."""
        try:
            modified = self.fs.modified(self.path)
        except Exception:
            return None
        if modified.tzinfo is None:
            modified = modified.astimezone()
        return (_now() - modified).total_seconds()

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
    content read under it. A store that knows no such condition
    (NotImplemented), or a botocore that does not, gets the generic means
    from then on."""

    def __init__(self, fs, path):
        super().__init__(fs, path)
        self.conditional = True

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

    def _conditional(self, call):
        """Runs a conditional request: True where it was carried out, False
        where S3 refused its condition, None where the store knows no such
        condition."""
        from botocore.exceptions import ParamValidationError

        try:
            call()
            return True
        except ParamValidationError:
            # A botocore older than S3's conditional writes.
            self.conditional = False
            return None
        except OSError as e:
            # s3fs's error, raised from botocore's: the code S3 answered.
            response = getattr(e.__cause__, "response", None) or {}
            code = response.get("Error", {}).get("Code")
            if code in _S3_REFUSALS:
                return False
            if code == "NotImplemented":
                self.conditional = False
                return None
            raise
        finally:
            self.fs.invalidate_cache(self.path)

    def create(self, data):
        if self.conditional:
            done = self._conditional(lambda: self.fs.pipe_file(self.path, data, IfNoneMatch="*"))
            if done is not None:
                return done
        return super().create(data)

    def replace(self, data, token):
        if self.conditional:
            done = self._conditional(lambda: self.fs.pipe_file(self.path, data, IfMatch=token[0]))
            if done is not None:
                return done
        return super().replace(data, token)

    def remove(self, token):
        if self.conditional:
            bucket, key, _ = self.fs.split_path(self.path)
            done = self._conditional(lambda: self.fs.call_s3("delete_object", Bucket=bucket, Key=key,
                                                             IfMatch=token[0]))
            if done is not None:
                return done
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

    def age(self):
        try:
            return time.time() - os.stat(self.path).st_mtime
        except OSError:
            return None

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
    another machine take it over. It is let go however the run ends short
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
        self._lost = False

    # --- taking it ---

    def __enter__(self):
        if os.getpid() != self._made_in:
            self._reset()  # made before a fork: here it is another run's
        if self._holder is not None:
            raise vantrel.OrvalisError(f"{self.shown}: this lock is held already")
        store = _store_for(self.fs, self.path)
        self._started = _now()
        try:
            self._take(store)
        except _Refused as e:
            raise vantrel.OrvalisError(str(e)) from None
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
            gone = self._gone(holder, store)
            if gone is None:
                raise _Refused(self._refusal(holder))
            if store.replace(self._content(), token) and self._confirmed(store):
                who = f"run {_quoted(holder['run_id'])}" if holder else "an unreadable lock"
                log.warning("%s: took over the lock of %s: %s", self.shown, who, gone)
                return
        raise vantrel.OrvalisError(f"{self.shown}: the lock changed {_ATTEMPTS} times while this run tried to take it")

    def _gone(self, holder, store):
        """Why the holder's run is taken to be gone, or None while it may
        still run."""
        refreshed = _parse_time(holder.get("refreshed")) if holder else None
        if refreshed is None:
            # No run wrote this (or one was killed while writing it): what
            # it says is unknown, so only the file's own age tells.
            age = store.age()
            if age is not None and age > self.stale_after:
                return f"it is unreadable and unchanged for {age:.0f} s"
            return None
        pid = holder.get("pid")
        if (isinstance(pid, int) and not isinstance(pid, bool) and pid > 0 and _same_machine(holder, _machine())
                and _has_ended(pid, holder.get("pid_start"))):
            return f"its process {pid} on this machine has ended"
        age = (_now() - refreshed).total_seconds()
        if age > self.stale_after:
            return f"it was last refreshed {age:.0f} s ago"
        return None

    def _refusal(self, holder):
        refreshed = _parse_time(holder.get("refreshed")) if holder else None
        if refreshed is None:
            return (f"{self.shown}: the dataset's lock is unreadable; it is taken over once unchanged for "
                    f"{self.stale_after:g} s (remove it where no run uses the dataset)")
        ago = (_now() - refreshed).total_seconds()
        return (f"{self.shown}: another run holds the dataset's lock (run {_quoted(holder['run_id'])}, "
                f"process {_quoted(holder.get('pid'))} on {_quoted(holder.get('host'))}, "
                f"started {_quoted(holder.get('started'))}, refreshed {max(ago, 0):.0f} s ago)")

    # --- holding it ---

    def _refresh_loop(self):
        while not self._stop.wait(self.refresh_every):
            try:
                if not self._refresh():
                    self._lost = True
                    log.warning("%s: another run has taken over the lock of this run; it is no longer refreshed",
                                self.shown)
                    return
            except Exception as e:
                log.warning("%s: could not refresh the lock: %s", self.shown, _store_write.scrubbed(e, self.fs))

    def _refresh(self):
        current = self._store.read()
        if current is None or not self._mine(current[0]):
            return False
        return self._store.replace(self._content(), current[1])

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
