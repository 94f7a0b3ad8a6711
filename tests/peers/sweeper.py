"""Another process sweeping the folders where the library makes scratch, as
a later run, pull or command of another process does: every `period`
seconds it clears what owners gone left (vantrel._scratch.clear_dead) in
each folder named and in each scratch folder found in one (a store's day
bound for an object store is pulled into one in TMPDIR), and it notes every
path it removed.

    with Sweeper([tmpdir, temporaries]) as swept:
        ...                     # the real work, beside it
    assert swept.removed == [] and swept.sweeps > 0

Beside a live run it must remove nothing: its owner is alive. The only
removal that takes nothing from a live run is the sweep's win over a lock
file being made (its maker draws another name), which `removed` leaves
out and `raced` lists.
"""
import json
import re
import subprocess
import sys
import textwrap
import threading

# A lock file under its temporary name: ".vantrel-owner.{16 hex}.tmp", or an
# earlier release's ".vantrel-owner.{tag}.lock.{16 hex}.tmp".
LOCK_BEING_MADE = re.compile(r"\.vantrel-owner\.[0-9a-f]{16}(\.lock\.[0-9a-f]{16})?\.tmp")
WAIT = 60  # seconds; only against hangs

PROGRAM = textwrap.dedent("""
    import json, os, select, sys
    from vantrel import _scratch

    folders, period = json.loads(sys.argv[1]), float(sys.argv[2])

    def sweep(folder):
        removed = list(_scratch.clear_dead(folder))
        try:
            names = os.listdir(folder)
        except OSError:
            return removed
        for name in names:
            inner = os.path.join(folder, name)
            if _scratch.owner_of(name) is not None and os.path.isdir(inner) and not os.path.islink(inner):
                removed += _scratch.clear_dead(inner)
        return removed

    sweeps = 0
    print("sweeping", flush=True)
    while True:
        for folder in folders:
            for path in sweep(folder):
                print("removed", json.dumps(path), flush=True)
        sweeps += 1
        # Until stdin closes: the work beside it is over.
        if select.select([sys.stdin], [], [], period)[0] and not sys.stdin.readline():
            break
    # One sweep more once the work is over: what it left is done with.
    for folder in folders:
        for path in sweep(folder):
            print("removed", json.dumps(path), flush=True)
    print("swept", sweeps + 1, flush=True)
""")


class Sweeper:
    """The sweeping process over `folders` (paths; each may not exist yet)
    for as long as the block runs. After it: `removed`, the paths it
    removed but lock files being made; `raced`, those; `sweeps`, how many
    sweeps of every folder it made."""

    def __init__(self, folders, period=0.01, env=None):
        self.folders = [str(f) for f in folders]
        self.removed, self.raced, self.sweeps = [], [], 0
        self._lines = []
        self.proc = subprocess.Popen([sys.executable, "-c", PROGRAM, json.dumps(self.folders), str(period)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self._stderr = []
        self._err = threading.Thread(target=lambda: self._stderr.extend(self.proc.stderr), daemon=True)
        self._err.start()
        first = self.proc.stdout.readline()
        if first != "sweeping\n":
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the sweeper did not start: {first!r}; stderr:\n{''.join(self._stderr)}")
        self._out = threading.Thread(target=lambda: self._lines.extend(self.proc.stdout), daemon=True)
        self._out.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """Ends the sweeps (after one more) and reads what they removed."""
        if self.proc.stdin.closed:
            return
        self.proc.stdin.close()
        try:
            code = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the sweeper did not end") from None
        self._out.join(WAIT)
        self._err.join(WAIT)
        assert code == 0, f"the sweeper ended with {code}; stderr:\n{''.join(self._stderr)}"
        for line in self._lines:
            word, _, rest = line.rstrip("\n").partition(" ")
            if word == "removed":
                path = json.loads(rest)
                (self.raced if LOCK_BEING_MADE.fullmatch(path.rsplit("/", 1)[-1]) else self.removed).append(path)
            elif word == "swept":
                self.sweeps = int(rest)
