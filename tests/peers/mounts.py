"""File systems of the tests' own, mounted where a test needs one that
behaves as a real disk does at its limits (read-only, out of inodes):
skipped where none can be mounted (a user that is not root, a container
that refuses mounts)."""
import contextlib
import subprocess

import pytest


@contextlib.contextmanager
def tmpfs(where, options):
    """A tmpfs of mount `options` ("ro,size=64k") on the folder `where`
    for as long as the block runs."""
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"no tmpfs ({options}) can be mounted here: {done.stderr.decode().strip()}")
    try:
        yield
    finally:
        # Detached even if something still holds it.
        subprocess.run(["umount", "--lazy", str(where)], check=True)
