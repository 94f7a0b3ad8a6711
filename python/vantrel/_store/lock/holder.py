"""What a dataset's lock tells of the run that holds it: the run's id, its
host and process (a Dask run's driver's under a key of its own), and what
tells this machine's processes from those of another (the boot, the
process-id namespace) and a process from a later one given the same id
(its start); the stamps of its content, and the content read back.

Nothing here is public; vantrel.store documents the behaviour.
"""
import contextlib
import datetime
import json
import os
import socket


# The keys a lock records its run's process under: a Dask run's driver's
# under one of its own. vantrel 0.6.0 reads `pid` alone, and takes a lock
# whose process there has ended at once: a Dask run's, whose workers may
# still act on the span they were told, it so leaves alone until stale.
PROCESS, DRIVER = "pid", "driver_pid"


def process_field(pid, driver):
    """{key: pid} of the run's process `pid` (`driver`: a Dask run's)."""
    return {DRIVER if driver else PROCESS: pid}


def process_of(holder):
    """The process id a lock's content (a dict) records of its run, under
    either key (None where it records none)."""
    return holder.get(DRIVER) if DRIVER in holder else holder.get(PROCESS)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def stamp(moment):
    return moment.isoformat(timespec="milliseconds")


def _read_text(path):
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip() or None
    except (OSError, ValueError):
        return None


def _process_state(pid):
    """(state letter, start in clock ticks after boot) of a process of this
    machine, from /proc; None where there is no such process or no /proc."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        # The name, in parentheses, may hold spaces and parentheses itself:
        # the fields that follow start after the last ")", at the third.
        fields = stat[stat.rindex(b")") + 2:].split()
        return fields[0].decode(), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def machine():
    """What the lock records of this process besides its id: the host, the
    boot and the process-id namespace (equal for every process whose ids
    mean the same as ours), and the process's start."""
    namespace = None
    with contextlib.suppress(OSError):
        namespace = os.stat("/proc/self/ns/pid").st_ino
    state = _process_state(os.getpid())
    return {"host": socket.gethostname(), "boot_id": _read_text("/proc/sys/kernel/random/boot_id"),
            "pid_namespace": namespace, "pid_start": state[1] if state else None}


def same_machine(holder, ours):
    """Whether the holder's process id names a process this one can see."""
    if holder.get("host") != ours["host"]:
        return False
    return all(holder.get(k) is None or ours[k] is None or holder.get(k) == ours[k]
               for k in ("boot_id", "pid_namespace"))


def has_ended(pid, start):
    """Whether process `pid` of this machine has ended: no such process, a
    zombie, or another process that got its id later (another start)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass  # it runs, as another user
    except (OverflowError, ValueError):
        return True
    state = _process_state(pid)
    if state is None:
        return False
    return state[0] in ("Z", "X") or (isinstance(start, int) and state[1] != start)


def parse(data):
    """The lock's content as a dict, or None where it is no such JSON."""
    try:
        holder = json.loads(data)
    except ValueError:
        return None
    return holder if isinstance(holder, dict) and isinstance(holder.get("run_id"), str) else None


def quoted(value):
    """A value read from the lock, as text fit for a message: what another
    writer put there is escaped and cut short."""
    text = value if isinstance(value, str) else json.dumps(value)
    return json.dumps(text[:100])[1:-1]
