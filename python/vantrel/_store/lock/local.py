"""The lock's means on a local file system: an exclusive create (O_EXCL),
and every change made under an flock of the lock's folder, so that two
runs taking over a lock left behind take turns. On NFS, flock excludes
other hosts only where the mount hands locks to the server (Linux's
default; not under `nolock` or `local_lock=flock|all`). Where flock fails,
a takeover is written, then read back: two runs taking over one lock left
behind at the same moment may then both pass, and the one whose write is
lost stops at its next check, where a request or a partition of it may
already have gone.

Nothing here is public; vantrel.store documents the behaviour.
"""
import contextlib
import fcntl
import math
import os
import time
import uuid

from vantrel._store import filesystem as _store_filesystem
from vantrel._store.lock.generic import probe_name

# A change of a local lock waits this long at most for another process's
# (each takes a few system calls), so a stuck process cannot hang a run.
_FOLDER_WAIT_SECONDS = 30.0


class Local:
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
        # Another member of a group sharing the ROOT may have put a FIFO at
        # the lock's name: read without waiting, and no regular file there
        # fails the lock, naming it.
        try:
            with open(_store_filesystem.open_regular(self.path, follow=False), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        return data, data

    def read(self):
        with self._turn():
            return self._read()

    def ready(self):
        pass

    def taken(self, data):
        pass  # O_EXCL and the flock are the kernel's, for every name alike

    def age(self):
        """As Generic.age: on NFS, the server stamps both files."""
        probe = os.path.join(self.folder, probe_name(self.path, "clock"))
        # Made, it goes on every way out: a full disk fails its write once
        # the name exists.
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            try:
                os.write(fd, b"\n")
            finally:
                os.close(fd)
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
