"""One run at a time on a vantrel.store dataset: the lock file
ROOT/_vantrel/<dataset>.lock, made by an exclusive create, holding the
run's id and process, removed as the run ends.

Nothing here is public; vantrel.store documents the behaviour.
"""
import json
import os
import socket
import uuid

import vantrel


class DatasetLock:
    def __init__(self, fs, path, *, shown=None, stale_after=600.0, refresh_every=60.0):
        self.fs, self.path, self.shown = fs, path, shown or path
        self.run_id = uuid.uuid4().hex

    def __enter__(self):
        self.fs.makedirs(self.path.rpartition("/")[0], exist_ok=True)
        content = {"run": self.run_id, "host": socket.gethostname(), "pid": os.getpid()}
        try:
            with self.fs.open(self.path, "xb") as out:
                out.write(json.dumps(content).encode())
        except FileExistsError:
            raise vantrel.OrvalisError(f"{self.shown}: another run holds the dataset's lock") from None
        return self

    def __exit__(self, *exc):
        try:
            with self.fs.open(self.path, "rb") as source:
                ours = json.loads(source.read()).get("run") == self.run_id
        except (FileNotFoundError, ValueError):
            return
        if ours:
            self.fs.rm_file(self.path)
