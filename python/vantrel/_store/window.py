"""How a vantrel.store engine takes a run's work: a window of it under way,
at most a few times what can run at once, the next piece taken from an
iterator as one under way ends. So what a run holds and has handed out, and
so what its stop has to undo, is bounded by the window, whatever the run's
length: the local engine's workers take their keys so, one at a time, and
the Dask engine its tasks, made only as they go.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import threading


class Window:
    """The items of `items` (any iterable, advanced by one thread at a time,
    so a generator too), at most `size` of them under way at once. `size`
    may change as the run goes (the threads of a cluster that grows); a
    window that shrinks hands out nothing until enough of those under way
    have ended."""

    def __init__(self, items, size):
        self._items = iter(items)
        self._lock = threading.Lock()
        self.size = size
        self._out = 0  # handed out and not ended

    def take(self, ended=0):
        """The next item, `ended` of those handed out having ended since the
        taker last said so; None where the window is full, or the items are
        all taken."""
        with self._lock:
            self._out -= ended
            if self._out >= max(1, self.size):
                return None
            item = next(self._items, None)
            if item is not None:
                self._out += 1
            return item
