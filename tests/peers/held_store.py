"""A store of the tests' own: an fsspec file system (`vantrel-held://`,
kept in memory, as fsspec's memory file system keeps it) whose writes of
partition files wait for the test, as a slow object store's would. While
HeldStore.folder names a folder, each such write leaves a file
`entered-<n>` there and then waits until the test creates `release` in
it; the folder may be another process's, so that a child's writes are
held too. Registered with fsspec on import."""
import itertools
import threading
import time
from pathlib import Path

import fsspec
from fsspec.implementations.memory import MemoryFileSystem

POLL_SECONDS = 0.01


class HeldStore(MemoryFileSystem):
    protocol = ("vantrel-held",)
    store = {}
    pseudo_dirs = [""]
    folder = None
    _count = itertools.count()
    _count_lock = threading.Lock()

    def pipe_file(self, path, value, **kwargs):
        HeldStore._hold(path)
        return super().pipe_file(path, value, **kwargs)

    # A partition of flat files comes as a file uploaded from the disk.
    def put_file(self, lpath, rpath, *args, **kwargs):
        HeldStore._hold(rpath)
        return super().put_file(lpath, rpath, *args, **kwargs)

    @staticmethod
    def _hold(path):
        folder = HeldStore.folder
        if folder is not None and path.endswith("/part-0.parquet"):
            folder = Path(folder)
            with HeldStore._count_lock:
                n = next(HeldStore._count)
            (folder / f"entered-{n}").touch()
            while not (folder / "release").exists():
                time.sleep(POLL_SECONDS)


def entered(folder):
    """How many writes have entered the hold of `folder`."""
    return sum(1 for p in Path(folder).iterdir() if p.name.startswith("entered-"))


def wait_entered(folder, count, timeout):
    """Waits until `count` writes have entered the hold of `folder`; fails
    the test after `timeout` seconds (a hang guard)."""
    limit = time.monotonic() + timeout
    while entered(folder) < count:
        if time.monotonic() > limit:
            raise AssertionError(f"waited for {count} writes held, saw {entered(folder)}")
        time.sleep(POLL_SECONDS)


def release(folder):
    (Path(folder) / "release").touch()


fsspec.register_implementation(HeldStore.protocol[0], HeldStore, clobber=True)
