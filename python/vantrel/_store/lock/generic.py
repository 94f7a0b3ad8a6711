"""The lock's means on any fsspec file system but a local one or S3: a
write, then a read back that compares the run id, which two runs at the
same moment may both pass; the one whose write is lost stops at its next
check, where a request or a partition of it may already have gone. What
each means does (read, ready, age, taken, create, replace, remove) is
Generic's, which the others do their own way.

Nothing here is public; vantrel.store documents the behaviour.
"""
import contextlib
import math
import uuid

import fsspec


class Unfit(Exception):
    """The store cannot keep a lock of this kind; the message says why."""


def probe_name(path, what):
    """A hidden name beside the lock at `path`, for a probe of the store:
    no partition's, no record's, no lock's."""
    return f".{path.rpartition('/')[2]}.{what}-{uuid.uuid4().hex}.tmp"


class Generic:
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
        """Raises Unfit where the store cannot keep the lock."""

    def age(self):
        """Seconds since the lock last changed, by the store's clock (inf
        where it is gone), or None where the store tells no modification
        time."""
        if type(self.fs).modified is fsspec.AbstractFileSystem.modified:
            return None
        probe = f"{self.fs._parent(self.path)}/{probe_name(self.path, 'clock')}"
        try:
            # Inside: a write that fails may have left the name made.
            self.fs.pipe_file(probe, b"\n")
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

    def taken(self, data):
        """Raises Unfit where the lock this run has just taken is not kept
        as the store's means promise, once a run; `data` is the run's
        content. Nothing to try here: a read back decides."""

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
        current = Generic.read(self)
        if current is None or current[0] != self._content_of(token):
            return False
        self.fs.pipe_file(self.path, data)
        return True

    def remove(self, token):
        """Removes the lock where it is still the one read as `token`."""
        current = Generic.read(self)
        if current is None or current[0] != self._content_of(token):
            return False
        self.fs.rm_file(self.path)
        return True

    def _content_of(self, token):
        return token
