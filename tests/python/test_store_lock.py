"""The store's dataset lock on a local file system, on S3 (the moto server of
tests/peers/s3_stand_in.py, through s3fs) and on fsspec's in-memory one
(write, read back and compare): runs racing for it in real processes, the
refusal of a second run, takeovers of a lock whose run is gone, the refresh,
and its release however its process ends (an exception, a real SIGINT or
SIGTERM, the interpreter's exit), never in a forked child.

Every wait has a generous limit that only guards against a hang; nothing
here measures time. (One test gives a child a second to do what it must
not; it passes however long the child would take.)
"""
import contextlib
import datetime
import errno
import json
import logging
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field

import fsspec
import pytest
from fsspec.implementations.memory import MemoryFileSystem

import vantrel
from vantrel._store.lock import dataset as _lock_dataset
from vantrel._store.lock.dataset import DatasetLock

WAIT = 60  # seconds; a guard against a hang, never a measurement


@dataclass
class Where:
    """A store's root: its file system, the root as that file system's path
    and as the URL a user gives, and the options a child process needs."""

    name: str
    fs: object
    root: str
    url: str
    options: dict = field(repr=False)  # a failed test's report shows no secret
    s3: object = field(default=None, repr=False)

    @property
    def lock(self):
        return f"{self.root}/_vantrel/trades.lock"

    @property
    def shown(self):
        return f"{self.url}/_vantrel/trades.lock"

    def content(self):
        return json.loads(self.fs.cat_file(self.lock))

    def exists(self):
        self.fs.invalidate_cache()
        return self.fs.exists(self.lock)

    def put(self, data, unchanged_for=0):
        """Writes the lock as another run would, its modification time
        `unchanged_for` seconds back by the store's own clock."""
        self.fs.makedirs(self.fs._parent(self.lock), exist_ok=True)
        self.fs.pipe_file(self.lock, data)
        if not unchanged_for:
            return
        if self.name == "local":
            then = os.stat(self.lock).st_mtime - unchanged_for
            os.utime(self.lock, (then, then))
        elif self.name == "s3":
            self.s3.age(self.lock.split("/", 1)[1], unchanged_for)
        else:
            self.fs.store[self.lock].modified -= datetime.timedelta(seconds=unchanged_for)


def where_for(name, tmp_path, s3=None):
    if name == "local":
        url, options = str(tmp_path / "store"), {}
    elif name == "s3":
        url, options = s3.url(f"locks-{uuid.uuid4().hex}"), dict(s3.storage_options)
    else:
        url, options = f"memory://locks-{uuid.uuid4().hex}", {}
    fs, root = fsspec.core.url_to_fs(url, **options)
    return Where(name, fs, root, url, options, s3)


class StoreBehind(MemoryFileSystem):
    """fsspec's memory store, its clock 11 minutes behind this machine's:
    each file's modification time is stamped by it."""

    protocol = ("vantrel-behind",)
    store = {}
    pseudo_dirs = [""]

    def modified(self, path):
        return super().modified(path) - datetime.timedelta(minutes=11)


class StoreDown(MemoryFileSystem):
    """fsspec's memory store, which fails every read and write of a lock
    while `down` is set, as a store that is unreachable does."""

    protocol = ("vantrel-down",)
    store = {}
    pseudo_dirs = [""]
    down = False

    def _fails(self, path):
        if self.down and str(path).endswith(".lock"):
            raise OSError(errno.EHOSTUNREACH, "the store is unreachable")

    def cat_file(self, path, *args, **kwargs):
        self._fails(path)
        return super().cat_file(path, *args, **kwargs)

    def pipe_file(self, path, *args, **kwargs):
        self._fails(path)
        return super().pipe_file(path, *args, **kwargs)


for _store in (StoreBehind, StoreDown):
    fsspec.register_implementation(_store.protocol[0], _store, clobber=True)


def where_in(store):
    """A root in one of the stores above."""
    url = f"{store.protocol[0]}://locks-{uuid.uuid4().hex}"
    fs, root = fsspec.core.url_to_fs(url)
    return Where(store.protocol[0], fs, root, url, {})


def where_of(request, tmp_path):
    s3 = request.getfixturevalue("s3") if request.param == "s3" else None
    return where_for(request.param, tmp_path, s3)


@pytest.fixture(params=["local", "s3", "memory"])
def where(request, tmp_path):
    return where_of(request, tmp_path)


@pytest.fixture(params=["local", "s3"])
def shared(request, tmp_path):
    """A store that other processes reach too."""
    return where_of(request, tmp_path)


def lock_of(where, **settings):
    return DatasetLock(where.fs, where.lock, shown=where.shown, **settings)


def now(offset=0.0):
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset)).isoformat()


def foreign(**fields):
    """A lock another run wrote: another machine's, refreshed now, unless
    `fields` say otherwise."""
    content = {"run_id": uuid.uuid4().hex, "pid": 4321, "host": "elsewhere.invalid", "boot_id": None,
               "pid_namespace": None, "pid_start": None, "started": now(-60), "refreshed": now()}
    content.update(fields)
    return json.dumps(content).encode()


def own_process_start():
    with open(f"/proc/{os.getpid()}/stat", "rb") as f:
        return int(f.read().rsplit(b")", 1)[1].split()[19])


def eventually(predicate, what, within=WAIT):
    deadline = time.monotonic() + within
    while not predicate():
        assert time.monotonic() < deadline, f"waited {within} s for {what}"
        time.sleep(0.01)


# --- a child process holding locks --------------------------------------------

CHILD = r"""
import faulthandler, json, os, signal, sys
# A child that does not end shows where its threads are (LockChild.wait).
faulthandler.register(signal.SIGUSR1, all_threads=True)
# A background shell's children inherit SIGINT ignored; the test sends one.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
import vantrel
from vantrel._store import filesystem as _store_filesystem
from vantrel._store.lock.dataset import DatasetLock

setup = json.loads(sys.stdin.readline())
fs, _ = _store_filesystem.file_system(setup["url"], setup["options"])

def say(**fields):
    print(json.dumps(fields), flush=True)

def own(signum, frame):
    pass

def sigterm():
    handler = signal.getsignal(signal.SIGTERM)
    return "default" if handler == signal.SIG_DFL else "own" if handler is own else "the lock's"

say(ready=True)
lock = None
for line in sys.stdin:
    command = json.loads(line)
    if "own_sigterm" in command:
        signal.signal(signal.SIGTERM, own)
        say(done=True)
    elif "take" in command:
        lock = DatasetLock(fs, command["take"], shown=command["shown"], **command.get("settings", {}))
        try:
            lock.__enter__()
        except vantrel.OrvalisError as e:
            say(won=False, error=str(e))
        else:
            say(won=True, run_id=lock.run_id, sigterm=sigterm())
    elif "check" in command:
        try:
            lock.check()
        except vantrel.OrvalisError as e:
            say(lost=str(e))
        else:
            say(lost=None)
    elif "release" in command:
        lock.__exit__(None, None, None)
        say(released=True, sigterm=sigterm())
    elif "stopped_leaving" in command:
        # Let go as a Ctrl-C lets a Dask run's lock go, its workers left so.
        lock.workers_left(command["stopped_leaving"])
        lock.__exit__(KeyboardInterrupt, KeyboardInterrupt(), None)
        say(released=True)
    elif "hold" in command:
        # Held on the main thread until a signal ends the wait below.
        with DatasetLock(fs, command["hold"], shown=command["shown"]) as held:
            say(held=True, run_id=held.run_id)
            sys.stdin.readline()
    elif "hold_blocking_sigterm" in command:
        # SIGTERM sent to the process while the main thread blocks it: a
        # thread that does not block it takes it; one of the library's
        # must not, or the main thread, blocked in a read, is never woken
        # for it. Unblocked, it comes to the main thread.
        with DatasetLock(fs, command["hold_blocking_sigterm"], shown=command["shown"]):
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            os.kill(os.getpid(), signal.SIGTERM)
            say(pending=signal.SIGTERM in signal.sigpending())
            sys.stdin.readline()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
            sys.stdin.readline()
    elif "hold_to_exit" in command:
        # Taken, and never let go by the program: the interpreter's exit
        # does, once the test has seen it held and closed stdin.
        DatasetLock(fs, command["hold_to_exit"], shown=command["shown"]).__enter__()
        say(held=True)
        sys.stdin.read()
        break
"""


class LockChild:
    """A Python child running CHILD against `where`, driven by JSON lines;
    a hung child fails the test with its stderr instead of hanging it."""

    def __init__(self, where):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self._keep), daemon=True)]
        for reader in self._readers:
            reader.start()
        self.send(url=where.url, options=where.options)

    def started(self):
        assert self.reply() == {"ready": True}
        return self

    def _keep(self, line):
        if line is not None:
            self.stderr.append(line)

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line)
        put(None)

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def reply(self):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError(f"the child said nothing for {WAIT} s; its stderr: {''.join(self.stderr)}") from None
        if line is None:
            self.proc.wait(timeout=WAIT)
            raise AssertionError(f"the child ended ({self.proc.returncode}); its stderr: {''.join(self.stderr)}")
        return json.loads(line)

    def wait(self):
        """Its exit status once it has ended; one that has not within WAIT
        seconds fails the test with where its threads are."""
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGUSR1)
            time.sleep(1)
            self.kill()
            for reader in self._readers:
                reader.join(WAIT)
            raise AssertionError(f"the child did not end within {WAIT} s; its stderr: {''.join(self.stderr)}") from None

    def end(self):
        """Its exit status, once it has ended by itself (stdin closed)."""
        self.proc.stdin.close()
        code = self.wait()
        for reader in self._readers:
            reader.join(WAIT)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)


@pytest.fixture
def children():
    """children(where) starts one child, children(where, n) a list of n,
    side by side."""
    started = []

    def start(where, count=None):
        batch = [LockChild(where) for _ in range(count or 1)]
        started.extend(batch)
        batch = [child.started() for child in batch]
        return batch if count else batch[0]

    yield start
    for child in started:
        child.kill()


# --- one run at a time ----------------------------------------------------------


def test_of_processes_racing_for_a_lock_exactly_one_takes_it(shared, children):
    racers = children(shared, 3)
    rounds = 10 if shared.name == "s3" else 30
    for n in range(rounds):
        # Every other round, they race to take over a lock left behind.
        if n % 2:
            shared.put(foreign(refreshed=now(-3600)), unchanged_for=3600)
        for racer in racers:
            racer.send(take=shared.lock, shown=shared.shown, settings={"stale_after": 60})
        replies = [racer.reply() for racer in racers]
        won = [(racer, reply) for racer, reply in zip(racers, replies) if reply["won"]]
        assert len(won) == 1, replies
        # The winner still holds it as the others try: each was refused, by
        # the lock's name.
        for reply in replies:
            if not reply["won"]:
                assert shared.shown in reply["error"] and "another run holds" in reply["error"], reply
        assert shared.content()["run_id"] == won[0][1]["run_id"]
        winner = won[0][0]
        winner.send(release=True)
        assert winner.reply()["released"]
        assert not shared.exists()
    for racer in racers:
        assert racer.end() == 0


def test_a_second_run_is_refused_at_once_naming_the_lock(where):
    with lock_of(where) as first:
        second = lock_of(where)
        with pytest.raises(vantrel.OrvalisError, match=re.escape(where.shown)) as refused:
            second.__enter__()
        assert "another run holds the dataset's lock" in str(refused.value)
        assert f"process {os.getpid()} on {socket.gethostname()}" in str(refused.value)
        assert where.content()["run_id"] == first.run_id != second.run_id
        # The refused run leaves nothing to let go.
        second.__exit__(None, None, None)
        assert where.content()["run_id"] == first.run_id
    assert not where.exists()


def test_the_lock_records_the_run(where):
    before = datetime.datetime.now(datetime.timezone.utc)
    with lock_of(where) as lock:
        content = where.content()
    assert content["run_id"] == lock.run_id
    assert content["pid"] == os.getpid()
    assert content["host"] == socket.gethostname()
    assert content["pid_start"] == own_process_start()
    # How often it is refreshed: what tells a run of other settings when it
    # is stale.
    assert content["refresh_every"] == lock.refresh_every == 60
    started = datetime.datetime.fromisoformat(content["started"])
    refreshed = datetime.datetime.fromisoformat(content["refreshed"])
    assert before - datetime.timedelta(seconds=1) <= started <= refreshed


def test_the_lock_of_a_killed_process_of_this_machine_is_taken_over_at_once(shared, children, caplog):
    child = children(shared)
    child.send(hold=shared.lock, shown=shared.shown)
    held = child.reply()
    assert held["held"]
    child.kill()  # SIGKILL: nothing of the child lets it go
    assert shared.content()["run_id"] == held["run_id"]
    caplog.set_level(logging.WARNING, logger="vantrel.store")
    with lock_of(shared, stale_after=3600) as lock:
        assert shared.content()["run_id"] == lock.run_id
    assert not shared.exists()
    assert [r.getMessage() for r in caplog.records if r.name == "vantrel.store"] == [
        f"{shared.shown}: took over the lock of run {held['run_id']}: "
        f"its process {child.proc.pid} on this machine has ended"]


def ended_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait(timeout=WAIT)
    return child.pid


def this_machine(**fields):
    with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as f:
        boot = f.read().strip()
    base = {"host": socket.gethostname(), "boot_id": boot, "pid_namespace": os.stat("/proc/self/ns/pid").st_ino}
    return foreign(**{**base, **fields})


ELEVEN_MINUTES = 660  # past the stale_after of 600 the rows below take

LEFT_BEHIND = {
    # name: (the lock found, the seconds it is unchanged for by the store's
    # clock, taken over)
    "a process of this machine that has ended": (lambda: this_machine(pid=ended_pid()), 0, True),
    "a process id of this machine given to another process since": (
        lambda: this_machine(pid=os.getpid(), pid_start=own_process_start() - 1), 0, True),
    "a live process of this machine": (lambda: this_machine(pid=os.getpid(), pid_start=own_process_start()), 0,
                                       False),
    "another machine's, refreshed now": (lambda: foreign(), 0, False),
    "another machine's, not refreshed for an hour": (lambda: foreign(refreshed=now(-3600)), 3600, True),
    # Its stamps are its own clock's: the store's clock alone tells how
    # long the lock has gone unchanged.
    "another machine's, its clock 11 minutes behind, refreshed now": (
        lambda: foreign(started=now(-ELEVEN_MINUTES - 60), refreshed=now(-ELEVEN_MINUTES)), 0, False),
    "another machine's, its clock 11 minutes ahead, refreshed now": (
        lambda: foreign(started=now(ELEVEN_MINUTES - 60), refreshed=now(ELEVEN_MINUTES)), 0, False),
    "another machine's, its clock 11 minutes ahead, not refreshed for 11 minutes": (
        lambda: foreign(refreshed=now()), ELEVEN_MINUTES, True),
    "a machine of this name booted another time": (
        lambda: this_machine(pid=ended_pid(), boot_id=uuid.uuid4().hex), 0, False),
    "an unreadable one, just written": (lambda: b'{"run_id": ', 0, False),
    "an unreadable one, unchanged for an hour": (lambda: b'{"run_id": ', 3600, True),
}


@pytest.mark.parametrize("found", LEFT_BEHIND)
def test_a_lock_is_taken_over_only_when_its_run_is_gone(where, found, caplog):
    make, unchanged_for, taken = LEFT_BEHIND[found]
    data = make()
    where.put(data, unchanged_for)
    caplog.set_level(logging.WARNING, logger="vantrel.store")
    lock = lock_of(where, stale_after=600)
    if taken:
        with lock:
            assert where.content()["run_id"] == lock.run_id
        assert not where.exists()
        assert len([r for r in caplog.records if "took over the lock" in r.getMessage()]) == 1
    else:
        with pytest.raises(vantrel.OrvalisError, match=re.escape(where.shown)):
            lock.__enter__()
        assert where.fs.cat_file(where.lock) == data
        # The probes of the store's clock and conditions are gone with it.
        where.fs.invalidate_cache()
        assert where.fs.ls(where.fs._parent(where.lock), detail=False) == [where.lock]


# A Dask run's workers act on the span their driver last told them, whether
# the driver ended, was killed or let the lock go (stopped): the span it says.
TOLD = 0.5

DASK_LEFT_BEHIND = {
    # name: (the lock found, the seconds it is unchanged for by the store's
    # clock, what becomes of it: "waited" (taken over once the span its
    # workers were told has run out, as it waits), "taken" (at once),
    # "refused")
    "a Dask run's, its process of this machine ended, refreshed now": (
        lambda: this_machine(pid=ended_pid(), engine="dask", workers_for=TOLD), 0, "waited"),
    "a Dask run's, its process of this machine ended before its workers' span ran out": (
        lambda: this_machine(pid=ended_pid(), engine="dask", workers_for=TOLD), TOLD + 5, "taken"),
    "a Dask run's, let go by its live process while its workers may act": (
        lambda: this_machine(pid=os.getpid(), pid_start=own_process_start(), engine="dask", workers_for=TOLD,
                             released=now()), 0, "waited"),
    "a Dask run's, let go by its live process, each worker having answered its stop": (
        lambda: this_machine(pid=os.getpid(), pid_start=own_process_start(), engine="dask", workers_for=0,
                             released=now()), 0, "taken"),
    "a Dask run's, its process of this machine live": (
        lambda: this_machine(pid=os.getpid(), pid_start=own_process_start(), engine="dask", workers_for=TOLD), 0,
        "refused"),
    "a Dask run's, another machine's, not refreshed for an hour": (
        lambda: foreign(refreshed=now(-3600), engine="dask", workers_for=TOLD), 3600, "taken"),
}


@pytest.mark.parametrize("found", DASK_LEFT_BEHIND)
def test_a_dask_run_s_lock_is_taken_over_only_once_the_span_its_workers_were_told_has_run_out(where, found, caplog):
    make, unchanged_for, becomes = DASK_LEFT_BEHIND[found]
    data = make()
    put = time.monotonic()
    where.put(data, unchanged_for)
    caplog.set_level(logging.INFO, logger="vantrel.store")
    lock = lock_of(where, stale_after=600)
    if becomes == "refused":
        with pytest.raises(vantrel.OrvalisError, match="another run holds the dataset's lock"):
            lock.__enter__()
        assert where.fs.cat_file(where.lock) == data
        return
    with lock:
        taken = time.monotonic()
        assert where.content()["run_id"] == lock.run_id
    warned = [r.getMessage() for r in caplog.records if r.name == "vantrel.store" and r.levelno >= logging.WARNING]
    if becomes == "waited":
        # Not before its span has run out since it was written.
        assert taken - put >= TOLD
        assert len(warned) == 2 and "is taken over in " in warned[0] and "Dask workers" in warned[0], warned
    else:
        assert not [m for m in warned if "is taken over in " in m], warned
    # One that its run let go, its workers acting only while it is theirs,
    # passes to the next run as one removed does: no warning.
    assert bool(warned) != found.endswith("each worker having answered its stop"), warned


def test_a_dask_run_s_lock_says_so_and_the_longest_span_its_workers_are_told(where):
    with lock_of(where, workers=True) as lock:
        content = where.content()
    # At the defaults, a refresh each minute confirms the lock for two.
    assert content["engine"] == "dask" and content["workers_for"] == 120 and "released" not in content
    assert content["run_id"] == lock.run_id and content["refresh_every"] == 60


# As a Dask run's lock is let go: (what its workers may still do, whether the
# run was stopped) -> whether the lock is left, let go, and for how long at
# most its workers may act then (None: for the span they were told, which is
# no longer than a refresh confirms).
LET_GO = {
    "no task under way": (_lock_dataset.WORKERS_DONE, True, None),
    "stopped, each worker answered": (_lock_dataset.WORKERS_CHECKING, True, 0),
    "ended by an error, each worker answered": (_lock_dataset.WORKERS_CHECKING, False, None),
    "stopped, a worker did not answer": (_lock_dataset.WORKERS_TRUSTING, True, "told"),
    "ended by an error, a worker did not answer": (_lock_dataset.WORKERS_TRUSTING, False, "told"),
}


@pytest.mark.parametrize("row", LET_GO)
def test_a_dask_run_s_lock_is_left_let_go_while_its_workers_may_act(where, row):
    left, stopped, workers_for = LET_GO[row]
    lock = lock_of(where, workers=True).__enter__()
    lock.workers_left(left)
    if stopped:
        lock.__exit__(KeyboardInterrupt, KeyboardInterrupt(), None)
    else:
        lock.__exit__(vantrel.OrvalisError, vantrel.OrvalisError("the write failed"), None)
    if workers_for is None:
        assert not where.exists()
        return
    content = where.content()
    assert content["run_id"] == lock.run_id and content["released"] and content["engine"] == "dask"
    if workers_for == "told":
        assert 0 < content["workers_for"] <= 120
    else:
        assert content["workers_for"] == workers_for
    # The next run takes it over once that has run out.
    where.put(where.fs.cat_file(where.lock), unchanged_for=200)
    with lock_of(where) as next_run:
        assert where.content()["run_id"] == next_run.run_id


def test_a_lock_of_another_machine_is_taken_over_once_stale_after_has_passed(where):
    where.put(foreign(refreshed=now(-30)), unchanged_for=30)
    with pytest.raises(vantrel.OrvalisError, match=r"refreshed \d+ s ago"):
        lock_of(where, stale_after=60).__enter__()
    with lock_of(where, stale_after=20) as lock:
        assert where.content()["run_id"] == lock.run_id


def test_a_run_with_a_shorter_stale_after_leaves_a_live_lock_to_its_run(where):
    # The defaults: refreshed every minute, stale after ten.
    with lock_of(where) as holder:
        # As another machine finds it, a few seconds after a refresh.
        where.put(where.fs.cat_file(where.lock), unchanged_for=5)
        with pytest.raises(vantrel.OrvalisError) as refused:
            lock_of(where, stale_after=1).__enter__()
        assert re.fullmatch(
            rf"{re.escape(where.shown)}: another run holds the dataset's lock \(run {holder.run_id}, process "
            rf"{os.getpid()} on {re.escape(socket.gethostname())}, started [^,]+, refreshed \d+ s ago\); it is "
            rf"taken over once unchanged for 180 s \(3 of its run's refreshes, every 60 s\); remove it if that run "
            rf"is gone",
            str(refused.value)), str(refused.value)
        assert where.content()["run_id"] == holder.run_id


def test_the_refusal_of_another_machine_s_lock_says_when_it_is_taken_over_and_what_to_do_if_its_run_is_gone(
        where):
    data = foreign(refresh_every=60)
    where.put(data, unchanged_for=4)
    holder = json.loads(data)
    with pytest.raises(vantrel.OrvalisError) as refused:
        lock_of(where).__enter__()
    assert re.fullmatch(
        rf"{re.escape(where.shown)}: another run holds the dataset's lock \(run {holder['run_id']}, process 4321 on "
        rf"elsewhere\.invalid, started [^,]+, refreshed \d+ s ago\); it is taken over once unchanged for 600 s "
        rf"\(vantrel\.store\.lock_stale_after\); remove it if that run is gone", str(refused.value)), \
        str(refused.value)
    assert where.fs.cat_file(where.lock) == data


# A lock of another machine's run: how often it says it is refreshed (None:
# an earlier release's lock, which does not say), the seconds it is
# unchanged for by the store's clock, the reader's stale_after, and whether
# it is taken over: once older than the larger of that stale_after and
# three of the holder's refreshes.
BY_THE_HOLDERS_REFRESHES = {
    "refreshed every minute, unchanged for more than three minutes": (60, 200, 1, True),
    "refreshed every second, unchanged for less than the reader's stale_after": (1, 30, 60, False),
    "refreshed every second, unchanged for more than the reader's stale_after": (1, 90, 60, True),
    "of an earlier release, unchanged for more than the reader's stale_after": (None, 5, 1, True),
}


@pytest.mark.parametrize("found", BY_THE_HOLDERS_REFRESHES)
def test_a_lock_is_stale_by_the_larger_of_stale_after_and_its_holders_refreshes(where, found):
    refresh_every, unchanged_for, stale_after, taken = BY_THE_HOLDERS_REFRESHES[found]
    data = foreign(refreshed=now(-unchanged_for), **({} if refresh_every is None else {"refresh_every": refresh_every}))
    where.put(data, unchanged_for)
    lock = lock_of(where, stale_after=stale_after)
    if taken:
        with lock:
            assert where.content()["run_id"] == lock.run_id
    else:
        with pytest.raises(vantrel.OrvalisError, match=rf"taken over once unchanged for {stale_after} s "
                                                       rf"\(vantrel\.store\.lock_stale_after\); remove it if "
                                                       rf"that run is gone$"):
            lock.__enter__()
        assert where.fs.cat_file(where.lock) == data


@pytest.mark.parametrize("unchanged_for, taken", [(0, False), (3600, True)], ids=["refreshed now", "an hour ago"])
def test_a_lock_s_age_is_told_by_the_store_s_clock_not_this_machine_s(unchanged_for, taken):
    where = where_in(StoreBehind)
    where.put(foreign(refreshed=now(-unchanged_for)), unchanged_for)
    lock = lock_of(where, stale_after=600)
    if taken:
        with lock:
            assert where.content()["run_id"] == lock.run_id
    else:
        with pytest.raises(vantrel.OrvalisError, match=r"refreshed 0 s ago"):
            lock.__enter__()


def test_a_run_on_a_store_whose_clock_runs_behind_clears_the_uploads_begun_before_its_lock_by_that_clock(
        trusted_peers, monkeypatch):
    # The uploads a run aborts are those begun before its lock by the
    # store's time of that lock: by this machine's clock, 11 minutes ahead,
    # the uploads this run and the runs after it begin within those minutes
    # would be taken for a killed run's.
    import vantrel.store as store
    from vantrel._store import write as _store_write

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "peers"))
    from stand_ins import FAST_RETRY, vantrel_config

    where = where_in(StoreBehind)
    lock = f"{where.root}/_vantrel/stock_history_trade.lock"
    bounds = []

    def abort_stale_uploads(fs, folder, before):
        bounds.append((before, fs.modified(lock)))
        return 0

    monkeypatch.setattr(_store_write, "abort_stale_uploads", abort_stale_uploads)
    report = store.backfill(where.url, "stock_history_trade", "AAPL", ["20240102"],
                            config=vantrel_config(trusted_peers.config(), **FAST_RETRY),
                            credentials=vantrel.Credentials.from_api_key("store-lock-key-7a21"))
    assert len(report.fetched) == 1, report
    ((bound, taken),) = bounds
    assert bound == taken
    assert bound < datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)


def test_an_unreadable_lock_is_taken_over_once_unchanged_for_stale_after(tmp_path):
    where = where_for("local", tmp_path)
    os.makedirs(os.path.dirname(where.lock))
    with open(where.lock, "wb") as f:
        f.write(b"")  # a run killed between its create and its write
    with pytest.raises(vantrel.OrvalisError, match="the dataset's lock is unreadable"):
        lock_of(where, stale_after=60).__enter__()
    an_hour_ago = time.time() - 3600
    os.utime(where.lock, (an_hour_ago, an_hour_ago))
    with lock_of(where, stale_after=60) as lock:
        assert where.content()["run_id"] == lock.run_id


# --- holding it -------------------------------------------------------------------


def test_the_run_refreshes_its_lock_while_it_holds_it(where):
    with lock_of(where, refresh_every=0.05) as lock:
        first = where.content()
        eventually(lambda: where.content()["refreshed"] != first["refreshed"], "a refresh")
        content = where.content()
        assert content["run_id"] == lock.run_id and content["started"] == first["started"]
        assert datetime.datetime.fromisoformat(content["refreshed"]) > datetime.datetime.fromisoformat(
            first["refreshed"])
    assert not where.exists()


def test_a_short_stale_after_is_refreshed_within_a_third_of_it(where):
    # refresh_every left at its minute: stale_after bounds it.
    lock = lock_of(where, stale_after=3)
    assert lock.refresh_every <= 1
    with lock:
        first = where.content()["refreshed"]
        # A timer of a second is late by far less than this on any machine
        # the tests run on; a refresh only every minute is not.
        eventually(lambda: where.content()["refreshed"] != first, "a refresh", within=20)


OTHER_RUN = {"run_id": "0" * 31 + "1", "pid": 4321, "host": "elsewhere.invalid"}

# What another hand leaves in the lock's place while the run's refresh is
# held up, and what the run's check then says.
IN_ITS_PLACE = {
    # Its refreshes held up for three of them (every second here): another
    # run may have taken it over and let it go, which leaves no lock either.
    "nothing": (lambda where: where.fs.rm_file(where.lock),
                "this run lost the dataset's lock, taken over by another run, and since let go, or removed by "
                "another hand; it sends and writes nothing more"),
    "another run's lock": (lambda where: where.fs.pipe_file(where.lock, foreign(**OTHER_RUN)),
                           f"this run lost the dataset's lock to run {OTHER_RUN['run_id']} (process 4321 on "
                           f"elsewhere.invalid); it sends and writes nothing more"),
}


@pytest.mark.parametrize("in_its_place", IN_ITS_PLACE)
def test_a_check_after_a_refresh_long_held_up_reads_the_lock_itself(s3, tmp_path, children, in_its_place):
    put_in_place, lost = IN_ITS_PLACE[in_its_place]
    where = where_for("s3", tmp_path, s3)
    child = children(where)
    child.send(take=where.lock, shown=where.shown, settings={"stale_after": 3})
    assert child.reply()["won"]
    child.send(check=True)
    assert child.reply() == {"lost": None}
    # Its refresh thread waits at the server for its PUT, as a stopped
    # process's would not have run: what it found cannot tell the check.
    # That PUT alone: another hand's goes through.
    s3.hold("PUT", where.lock.split("/", 1)[1], at_most=1)
    try:
        eventually(lambda: s3.held() == 1, "a refresh to wait for its PUT")
        put_in_place(where)
        # Past the time a refresh's flag is trusted for (1.5 s here): a
        # sleep takes at least as long as it is asked to.
        time.sleep(2)
        child.send(check=True)
        reply = child.reply()
    finally:
        s3.let_go()
    assert reply == {"lost": f"{where.shown}: {lost}"}
    child.send(release=True)
    assert child.reply()["released"]
    # What is in its place stays.
    if in_its_place == "nothing":
        assert not where.exists()
    else:
        assert where.content()["run_id"] == OTHER_RUN["run_id"]


def _removed(where, clock):
    where.fs.rm_file(where.lock)
    clock[0] += 121  # past the two refreshes a check trusts, within the three a takeover waits for


def _taken_over_and_let_go(where, clock):
    # Unconfirmed for longer than three of its refreshes: another run takes
    # it over as stale, and ends.
    clock[0] += 200
    where.put(where.fs.cat_file(where.lock), unchanged_for=200)
    with lock_of(where, stale_after=1) as other:
        assert where.content()["run_id"] == other.run_id
    assert not where.exists()


def _overwritten(where, clock):
    where.fs.pipe_file(where.lock, b"not a lock")
    clock[0] += 121


# How the run's lock went while its refreshes did not land (every minute,
# the lock's clock the test's), and what the run's check then says: what it
# can tell of it by how long it went unconfirmed.
GONE = {
    "removed by hand, sooner than another run may take it over": (
        _removed, "this run lost the dataset's lock, removed by another hand; it sends and writes nothing more"),
    "taken over by another run, and since let go": (
        _taken_over_and_let_go,
        "this run lost the dataset's lock, taken over by another run, and since let go, or removed by another hand; "
        "it sends and writes nothing more"),
    "overwritten by hand": (
        _overwritten, "this run lost the dataset's lock, overwritten by another hand; it sends and writes nothing more"),
}


@pytest.mark.parametrize("gone", GONE)
def test_a_run_whose_lock_is_gone_says_how_it_went_as_far_as_it_can_tell(tmp_path, monkeypatch, gone):
    make_it_go, lost = GONE[gone]
    clock = [1000.0]
    monkeypatch.setattr(_lock_dataset, "_clock", lambda: clock[0])
    where = where_for("memory", tmp_path)
    with lock_of(where) as lock:
        make_it_go(where, clock)
        with pytest.raises(vantrel.OrvalisError) as stopped:
            lock.check()
        assert str(stopped.value) == f"{where.shown}: {lost}"
        # Kept so.
        with pytest.raises(vantrel.OrvalisError, match=re.escape(lost)):
            lock.check()


def test_a_run_whose_refreshes_fail_stops_before_another_run_may_take_its_lock_over(monkeypatch):
    # The lock's clock is the test's: no wait, and no late timer, decides.
    clock = [1000.0]
    monkeypatch.setattr(_lock_dataset, "_clock", lambda: clock[0])
    monkeypatch.setattr(StoreDown, "down", False)
    where = where_in(StoreDown)
    # Refreshed every second: another run may take it over once it is
    # unchanged for 3 s.
    with lock_of(where, stale_after=3) as lock:
        monkeypatch.setattr(StoreDown, "down", True)
        clock[0] += 1
        lock.check()  # its last refresh is recent
        clock[0] += 1.5
        with pytest.raises(vantrel.OrvalisError) as stopped:
            lock.check()
        assert str(stopped.value) == (f"{where.shown}: this run could not refresh its lock for 2 s, and another run "
                                      f"may take it over: OSError: [Errno {errno.EHOSTUNREACH}] the store is "
                                      f"unreachable")
        monkeypatch.setattr(StoreDown, "down", False)
    assert not where.exists()


def test_a_lock_another_run_has_taken_over_is_left_to_that_run(where, caplog):
    caplog.set_level(logging.WARNING, logger="vantrel.store")
    other = foreign()
    with lock_of(where):
        where.fs.pipe_file(where.lock, other)
    assert where.fs.cat_file(where.lock) == other
    assert [r.getMessage() for r in caplog.records if r.name == "vantrel.store"] == [
        f"{where.shown}: another run has taken over the lock of this run; it is left to that run"]


@pytest.mark.parametrize("value", [0, -1, float("nan"), "60", True])
@pytest.mark.parametrize("setting", ["stale_after", "refresh_every"])
def test_settings_out_of_range_are_refused(tmp_path, setting, value):
    with pytest.raises(vantrel.InvalidParameterError, match=f"^{setting}: expected a number of seconds above 0"):
        DatasetLock(fsspec.filesystem("file"), str(tmp_path / "x.lock"), **{setting: value})


# --- a store that ignores conditional writes ----------------------------------------


# The conditions a store ignores, and what the refusal says it did.
IGNORED = {
    ("if-none-match", "if-match"): "it accepted a conditional create (If-None-Match: *) of an object that exists",
    ("if-match",): "it accepted a replace under an ETag the object does not have (If-Match)",
}


def _unconditional_bucket(s3):
    """A bucket of its own (the conditions a test has the stand-in ignore
    stay with it), and the file system and Where of a store in it."""
    bucket = f"unconditional-{uuid.uuid4().hex[:12]}"
    url = f"s3://{bucket}/ticks"
    fs, root = fsspec.core.url_to_fs(url, **s3.storage_options)
    fs.call_s3("create_bucket", Bucket=bucket)
    return bucket, fs, Where("s3", fs, root, url, dict(s3.storage_options), s3)


def _assert_refused_for_conditions(where, bucket, fs, s3, why):
    """The lock of `where` is refused, the store named as not keeping
    conditional writes for `why`, and neither a lock nor a probe is left."""
    with pytest.raises(vantrel.OrvalisError) as refused, lock_of(where):
        pass
    assert str(refused.value) == (
        f"{where.shown}: could not take the lock: the store s3://{bucket} at {s3.endpoint_url} does not keep "
        f"S3's conditional writes (If-None-Match, If-Match), which the lock relies on to let one run in: {why}")
    fs.invalidate_cache()
    assert fs.find(bucket) == []


@pytest.mark.parametrize("ignored", IGNORED, ids="+".join)
def test_an_s3_store_that_ignores_conditional_writes_refuses_the_lock(s3, tmp_path, ignored):
    # Its own bucket, whose headers of those conditions the stand-in drops
    # before moto sees them; the session's bucket keeps them.
    bucket, fs, where = _unconditional_bucket(s3)
    s3.ignore_conditions(bucket, ignored)
    for _ in range(2):  # probed once; refused every time
        _assert_refused_for_conditions(where, bucket, fs, s3, IGNORED[ignored])
    usual = where_for("s3", tmp_path, s3)
    with lock_of(usual) as lock:
        assert usual.content()["run_id"] == lock.run_id
    assert not usual.exists()


def test_an_s3_store_that_ignores_conditional_writes_of_the_lock_s_key_alone_refuses_the_lock(s3, tmp_path):
    # The probe's key, beside the lock, keeps them: it passes.
    bucket, fs, where = _unconditional_bucket(s3)
    s3.ignore_conditions(bucket, keys=[where.lock.split("/", 1)[1]])
    for _ in range(2):  # checked once a run, however the probe went
        _assert_refused_for_conditions(where, bucket, fs, s3, "it accepted a second conditional create "
                                                              "(If-None-Match: *) of the lock this run had just taken")


def test_a_run_tries_a_second_conditional_create_of_its_lock_once(s3, tmp_path):
    where = where_for("s3", tmp_path, s3)
    key = where.lock.split("/", 1)[1]
    s3.reset_requests()
    with lock_of(where) as lock:
        assert where.content()["run_id"] == lock.run_id
    # The run's create, then the one the store must refuse.
    assert [r["status"] for r in s3.requests()
            if r["op"] == "PutObject" and r["key"] == key and r["if_none_match"] == "*"] == [200, 412]


# --- letting it go ------------------------------------------------------------------


def test_an_exception_lets_the_lock_go(where):
    with pytest.raises(RuntimeError, match="boom"):
        with lock_of(where):
            assert where.exists()
            raise RuntimeError("boom")
    assert not where.exists()
    with lock_of(where) as again:
        assert where.content()["run_id"] == again.run_id


@pytest.mark.parametrize("ending", ["SIGINT", "SIGTERM", "the interpreter's exit"])
def test_a_child_lets_the_lock_go_however_it_ends(shared, children, ending):
    child = children(shared)
    if ending == "the interpreter's exit":
        child.send(hold_to_exit=shared.lock, shown=shared.shown)
        assert child.reply()["held"]
        assert shared.exists()
        assert child.end() == 0
    else:
        child.send(hold=shared.lock, shown=shared.shown)
        assert child.reply()["held"]
        assert shared.exists()
        child.proc.send_signal(getattr(signal, ending))
        code = child.wait()
        # KeyboardInterrupt ends Python by SIGINT; the lock turns SIGTERM
        # into SystemExit(128 + SIGTERM), the shell's status for it.
        assert code == (-signal.SIGINT if ending == "SIGINT" else 128 + signal.SIGTERM), "".join(child.stderr)
    assert not shared.exists()


def test_a_sigterm_to_a_process_holding_a_lock_waits_for_its_main_thread(shared, children):
    # Besides the main thread: the lock's refresh, and on S3 fsspec's I/O
    # thread, started as the store opened its file system.
    where = shared
    child = children(where)
    child.send(hold_blocking_sigterm=where.lock, shown=where.shown)
    assert child.reply() == {"pending": True}
    assert where.exists()
    child.send(go=True)
    assert child.wait() == 128 + signal.SIGTERM, "".join(child.stderr)
    assert not where.exists()


def test_a_second_ctrl_c_waits_for_the_release_the_first_began(s3, tmp_path, children):
    where = where_for("s3", tmp_path, s3)
    child = children(where)
    child.send(hold=where.lock, shown=where.shown)
    assert child.reply()["held"]
    # The release begins by reading the lock: its HEAD waits at the server.
    s3.hold("HEAD", where.lock.split("/", 1)[1])
    try:
        child.proc.send_signal(signal.SIGINT)
        eventually(lambda: s3.held() == 1, "the release to read the lock")
        child.proc.send_signal(signal.SIGINT)
        # Were the second one let through, it would end the child here.
        with contextlib.suppress(subprocess.TimeoutExpired):
            child.proc.wait(timeout=1)
        assert child.proc.poll() is None, "".join(child.stderr)
    finally:
        s3.let_go()
    assert child.wait() == -signal.SIGINT
    assert not where.exists()


def test_sigterm_is_the_locks_while_it_is_held_unless_the_program_has_its_own(tmp_path, children):
    where = where_for("local", tmp_path)
    child = children(where)
    states = []
    for _ in range(2):
        child.send(take=where.lock, shown=where.shown)
        states.append(child.reply()["sigterm"])
        child.send(release=True)
        states.append(child.reply()["sigterm"])
        child.send(own_sigterm=True)
        assert child.reply()["done"]
    assert states == ["the lock's", "default", "own", "own"]
    assert child.end() == 0


@pytest.mark.filterwarnings("ignore:This process:DeprecationWarning")
def test_a_forked_child_leaves_its_parents_lock_alone(tmp_path):
    where = where_for("local", tmp_path)
    sigterm = signal.getsignal(signal.SIGTERM)
    with lock_of(where) as lock:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                lock.__exit__(None, None, None)
                lock._at_exit()
                held = json.loads(open(where.lock, "rb").read())["run_id"] == lock.run_id
                code = 0 if held and signal.getsignal(signal.SIGTERM) == sigterm else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert where.content()["run_id"] == lock.run_id
    assert not where.exists()


# --- secrets ------------------------------------------------------------------------


def test_no_secret_of_the_storage_options_reaches_the_lock_an_error_or_a_log(s3, tmp_path, caplog):
    where = where_for("s3", tmp_path, s3)
    caplog.set_level(logging.DEBUG, logger="vantrel")
    seen = []
    with lock_of(where):
        seen.append(where.fs.cat_file(where.lock).decode())
        with pytest.raises(vantrel.OrvalisError) as refused:
            lock_of(where).__enter__()
        seen.append(str(refused.value))
    where.put(foreign(refreshed=now(-3600)), unchanged_for=3600)
    with lock_of(where, stale_after=60):
        pass
    # A bucket that is not there: the file system's own error.
    fs, path = fsspec.core.url_to_fs("s3://no-such-bucket/x/_vantrel/trades.lock", **s3.storage_options)
    with pytest.raises(vantrel.OrvalisError, match="s3://no-such-bucket/.*could not take the lock") as failed:
        DatasetLock(fs, path, shown="s3://no-such-bucket/x/_vantrel/trades.lock").__enter__()
    seen.append(str(failed.value))
    seen += [r.getMessage() for r in caplog.records]
    assert any("took over the lock" in text for text in seen)
    assert not [text for text in seen if s3.secret in text]


# --- what the lock records, as the last release reads it ----------------------------


def judged_by_0_6_0(data):
    """What vantrel 0.6.0 (the last release) makes of a lock it finds: taken
    "at once" where the `pid` it records is a process of this machine that
    has ended, else once unchanged for its stale time; nothing else of the
    lock counts. Its rule as it was released, on the helpers it had."""
    from vantrel._store.lock.holder import has_ended, machine, parse, same_machine

    holder = parse(data)
    pid = holder.get("pid") if holder else None
    if (isinstance(pid, int) and not isinstance(pid, bool) and pid > 0 and same_machine(holder, machine())
            and has_ended(pid, holder.get("pid_start"))):
        return "at once"
    return "once stale"


def stamped(where):
    """The lock's modification time by the store's clock, to the
    microsecond at least (the S3 stand-in's own, where S3 tells whole
    seconds)."""
    if where.name == "s3":
        return where.s3.age(where.lock.split("/", 1)[1], 0)
    return os.stat(where.lock).st_mtime


# A lock a child process took, as it is found once that process has ended:
# name -> (the lock's settings, how the child ends: "killed" or what it left
# its workers to as a Ctrl-C let the lock go, the key its process is under,
# how this release takes it over: "at once" or "waited" (no sooner than the
# span the run's workers were told has run out since the lock's last
# write), how 0.6.0 would). A Dask run's process is under
# a key 0.6.0 does not read, so that it waits its stale time rather than
# take a lock whose workers may still act; this release reads both keys.
RECORDS = {
    "a run's, its process killed": ({}, "killed", "pid", "at once", "at once"),
    "a Dask run's, its driver killed": ({"workers": True, "stale_after": 3}, "killed", "driver_pid", "waited",
                                        "once stale"),
    "a Dask run's, stopped while a worker may act, its driver ended": (
        {"workers": True, "stale_after": 3}, _lock_dataset.WORKERS_TRUSTING, "driver_pid", "waited", "once stale"),
    "a Dask run's, stopped with each worker answered, its driver ended": (
        {"workers": True, "stale_after": 3}, _lock_dataset.WORKERS_CHECKING, "driver_pid", "at once", "once stale"),
}


@pytest.mark.parametrize("row", RECORDS)
def test_what_the_lock_records_of_its_process_and_how_this_release_and_the_last_take_it_over(
        shared, children, caplog, row):
    settings, ending, key, this_release, last_release = RECORDS[row]
    child = children(shared)
    child.send(take=shared.lock, shown=shared.shown, settings=settings)
    run_id = child.reply()["run_id"]
    if ending == "killed":
        child.kill()
    else:
        child.send(stopped_leaving=ending)
        assert child.reply()["released"]
        assert child.end() == 0
    data = shared.fs.cat_file(shared.lock)
    content = json.loads(data)
    assert judged_by_0_6_0(data) == last_release, content
    assert content["run_id"] == run_id
    assert content.get(key) == child.proc.pid and content["pid_start"] is not None, content
    # Under one key only.
    assert ({"pid", "driver_pid"} - {key}).isdisjoint(content), content
    caplog.set_level(logging.INFO, logger="vantrel.store")
    written = stamped(shared)
    with lock_of(shared, stale_after=600) as lock:
        assert shared.content()["run_id"] == lock.run_id
        taken = stamped(shared)
    told = [r.getMessage() for r in caplog.records if r.name == "vantrel.store"]
    if this_release == "waited":
        # Waited for, unless that span ran out before this run looked.
        assert taken - written >= content["workers_for"] > 0, (written, taken, content)
    else:
        assert not [m for m in told if "is taken over in " in m], told
    if ending == "killed":
        assert told[-1].endswith(f"its process {child.proc.pid} on this machine has ended"), told


# --- a full disk at a takeover --------------------------------------------------------


def _filled(folder):
    """Writes a file in `folder` until its file system has no byte left."""
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)


# Rows of the takeover tables whose judgement asks the store's clock: a
# probe beside the lock.
PROBED = {
    "another machine's, refreshed now": LEFT_BEHIND["another machine's, refreshed now"][0],
    "a Dask run's, its process of this machine ended, refreshed now":
        DASK_LEFT_BEHIND["a Dask run's, its process of this machine ended, refreshed now"][0],
}


@pytest.mark.parametrize("found", PROBED)
def test_a_takeover_on_a_full_disk_fails_as_a_local_file_error_and_leaves_no_probe(tmp_path, found):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "peers"))
    import mounts

    where = where_for("local", tmp_path)
    disk = tmp_path / "store"
    disk.mkdir()
    with mounts.tmpfs(disk, "size=64k"):
        data = PROBED[found]()
        where.put(data)
        _filled(disk)
        with pytest.raises(vantrel.LocalFileError) as failed:
            lock_of(where, stale_after=600).__enter__()
        assert failed.value.errno == errno.ENOSPC, failed.value
        assert str(failed.value).startswith(f"{where.shown}: could not take the lock: "), str(failed.value)
        # The lock as it was, and nothing of the probe beside it.
        assert where.fs.cat_file(where.lock) == data
        assert sorted(os.listdir(disk / "_vantrel")) == ["trades.lock"]
        assert sorted(os.listdir(disk)) == ["_vantrel", "filler"]


# --- a store that stamps whole seconds ------------------------------------------------


def test_a_dask_run_s_lock_let_go_on_s3_is_taken_over_no_sooner_than_its_workers_span_from_a_second_s_edge(s3, tmp_path):
    # S3 tells a LastModified in whole seconds, rounded down: a lock written
    # right before a second's edge reads a second older than it is as soon
    # as the next second begins. Each moment is the stand-in's own, read to
    # the microsecond: where the lock was written, where its taker's was.
    import math

    told = 2
    where = where_for("s3", tmp_path, s3)
    where.put(this_machine(pid=os.getpid(), pid_start=own_process_start(), engine="dask", workers_for=told,
                           released=now()))
    key = where.lock.split("/", 1)[1]
    written = s3.age(key, 0)
    # Moved back to the last millisecond before the second it was written in.
    written = s3.age(key, written - math.floor(written) + 0.001)
    with lock_of(where, stale_after=600) as lock:
        assert where.content()["run_id"] == lock.run_id
        taken = s3.age(key, 0)
    assert taken - written >= told, (written, taken)
