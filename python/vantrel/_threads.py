"""The threads the pure-Python layers start (a store's engine and its
workers, a lock's refresh, a Dask worker's writer, a plugin's
registration, the status's reads), and those a store's file system starts
as it is opened (fsspec's I/O thread, the first time in a process), each
with the program's signals blocked in it.

A signal sent to the process (kill, Ctrl-C) goes to any one of its
threads that does not block it. Python runs its handlers on the main
thread alone, and wakes that thread only where the signal came to it: one
that came to another thread waits, with the main thread blocked in a read,
a sleep or input(), until that call returns of its own. A lock's SIGTERM,
which lets the lock go as the program ends, would then not end it. Blocked
in every thread of ours, a signal comes to a thread of the program's, the
main one first.

Left unblocked are the signals the kernel sends a thread for its own fault
(a bad access, an abort), which must reach it.

Nothing here is public.
"""
import contextlib
import signal

_FAULTS = frozenset(getattr(signal, name) for name in ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS",
                                                       "SIGABRT") if hasattr(signal, name))


@contextlib.contextmanager
def signals_blocked():
    """The program's signals blocked in the calling thread while the block
    runs: a thread begins with the mask of the one that starts it, so that
    one started meanwhile has them blocked from its first instruction on,
    and the caller has its own back as soon as the block ends."""
    if not hasattr(signal, "pthread_sigmask"):  # no POSIX threads' masks: nothing to block
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals() - _FAULTS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def start(thread):
    """Starts `thread` (a threading.Thread) with the program's signals
    blocked in it."""
    with signals_blocked():
        thread.start()
