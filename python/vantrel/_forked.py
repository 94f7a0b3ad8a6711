"""What the pure-Python layers make anew in a process forked from theirs.

A forked child has only the thread that forked. A lock of a module that
another thread of the parent held at the fork (making a Client, probing
an object store, finding a lease pool: each can take seconds) would stay
held in the child for good, and the child's first call that needs it
would wait for ever. Each such lock is a module global made anew in the
child; a block of the forking thread that holds the parent's lets go of
that one, which it took.

Nothing here is public.
"""
import os
import threading

# [(module globals, name)] of the locks made anew in a child.
_locks = []


def module_lock(module_globals, name):
    """Makes the lock `name` of the module of `module_globals` (its
    globals()), and makes it anew in each forked child; returns it. The
    module reads it by name wherever it takes it."""
    module_globals[name] = lock = threading.Lock()
    _locks.append((module_globals, name))
    return lock


def _renew():
    for module_globals, name in _locks:
        module_globals[name] = threading.Lock()


os.register_at_fork(after_in_child=_renew)
