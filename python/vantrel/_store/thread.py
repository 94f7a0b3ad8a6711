"""The thread of a vantrel.store engine, whose end the calling thread waits
for through Ctrl-Cs.

Up to Python 3.12, a KeyboardInterrupt that lands in threading.Thread.join
while the thread runs has the interrupted join let go of the thread's own
lock: the thread counts as ended, and every later join returns at once
while it still runs. A run waiting for its engine then let its lock go, and
the program exit, with a partition's write under way. The end here is an
Event set once the target returns, which an interrupted wait leaves as it
was.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import threading

from vantrel import _threads


class EngineThread:
    """A daemon thread running `target`, named `name`."""

    def __init__(self, target, name):
        self._target = target
        self._ended = threading.Event()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)

    def _run(self):
        try:
            self._target()
        finally:
            self._ended.set()

    def start(self):
        _threads.start(self._thread)

    def join(self, timeout=None):
        """Whether `target` has returned, or the thread was never started,
        waiting up to `timeout` seconds (None: until it has)."""
        return self._thread.ident is None or self._ended.wait(timeout)
