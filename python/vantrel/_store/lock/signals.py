"""The signals around a dataset's lock (_store.lock.dataset): SIGTERM ends
a run that holds it as an exception does, so that the lock is let go on
the way out, and Ctrl-C or SIGTERM is held back while it is let go, so
that a second one does not cut the release short; a process forked while
it is held lets its parent's handler go. Only the main thread, where
Python handles signals, sets or puts back a handler.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import contextlib
import signal
import threading


@contextlib.contextmanager
def held(pending):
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


def raise_held(pending):
    """The signals held back (`pending`, of held()) come now, to the
    handlers the program had."""
    for signum in pending:
        signal.raise_signal(signum)


def sigterm_exits():
    """SIGTERM raises SystemExit(143) from now on, where this is the main
    thread and SIGTERM has its default disposition (not the program's own
    choice, nor an outer lock's); the handler set, else None."""
    if threading.current_thread() is not threading.main_thread():
        return None
    if signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        return None

    def on_sigterm(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_sigterm)
    return on_sigterm


def sigterm_back(handler):
    """SIGTERM's default disposition back, on the main thread, where the
    handler sigterm_exits() set (`handler`; None: none) is still SIGTERM's."""
    if handler is None or threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is handler:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def sigterm_back_in_child(handler):
    """In a forked child: SIGTERM's default disposition back where the
    parent's `handler` (of sigterm_exits(); None: none) is still SIGTERM's,
    so that SIGTERM ends the child as it would have."""
    if handler is not None:
        with contextlib.suppress(ValueError):
            if signal.getsignal(signal.SIGTERM) is handler:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
