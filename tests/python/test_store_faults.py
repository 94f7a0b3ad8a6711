"""vantrel.store's local engine under faults, each on the real thing: a
child process runs the backfill against the stand-ins and meets a real
signal, or a write that an LD_PRELOAD shim of the tests' own
(tests/shims/write_fault.c) holds or fails as a full disk does.

- Killed with SIGKILL before any partition is written, while partitions
  are fetched, in the middle of a partition's write and of the record's,
  the dataset is one that a new run completes: it then equals an
  uninterrupted run's, the new run sends nothing for a partition already
  done, and no temporary is left.
- Ctrl-C mid-run ends the run promptly with KeyboardInterrupt, its lock let
  go, its requests cancelled at the stand-in and the partitions in flight
  not written, on a store that holds up its writes too (tests/peers/
  held_store.py: a partition whose rows came in waits its turn to write);
  a second Ctrl-C while it stops changes none of that, and the record still
  says what the run got through. A new run completes it.
- A full disk, or a partition's place that the file system refuses, ends
  the run with the library's error naming the partition's path; nothing
  half-written is left, every partition done stays done and the record
  says what the run got through.
- A day the client's own retries give up on fails alone.
- An error no later partition would get past (a write that fails with an
  error that is not the library's, a login refused in the middle of the
  run) ends the run with that error, from the API and the command line
  (exit 1), and the lock is let go.
- A read the store refuses (the record, a listing, a footer, the file
  system itself), from a run, a dry run, the status and a dataset, is the
  library's error naming the path, with no secret of the options in it or
  in what a traceback shows; the lock is let go.
- A second run on a dataset that a run is filling is refused at once,
  naming the lock, and the first completes; a dry run beside it is not.
- A flat-file day's pull killed while it downloads (into a local store, a
  day bound for S3, `vantrel flatfile -o FILE.parquet`,
  `Client.flatfile_to_path`, rows read through TMPDIR) leaves nothing that
  the same pull run next keeps, and a live process's scratch there is kept;
  in a store a Unix group shares, so it is when the next run is another
  member's, who may write the folder and no more. A run's start clears
  what owners gone left (in TMPDIR too, a run that pulls or wants nothing
  included), and so does each day it pulls.
- A disk with no inode left refuses the dataset's lock as the library's
  error of a local file, naming the file it refused.
"""
import collections
import contextlib
import datetime as dt
import errno
import hashlib
import itertools
import json
import os
import uuid
import queue
import re
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

import vantrel

pa = pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")
import pyarrow.parquet as pq  # noqa: E402

import fsspec  # noqa: E402
import vantrel.store as store  # noqa: E402
from fsspec.implementations.memory import MemoryFileSystem  # noqa: E402
from vantrel import _cli  # noqa: E402
from vantrel._store import status as _store_status  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
import mounts  # noqa: E402
from held_store import HeldStore, entered, release, wait_entered  # noqa: E402
from shims import built  # noqa: E402
from stand_ins import FAST_RETRY, ClientChild, vantrel_config  # noqa: E402

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="POSIX signals and an LD_PRELOAD shim")

KEY = "store-faults-key-9d2e7b"
METHOD = "stock_history_trade"
SYMBOLS = ["AAPL", "MSFT", "QQQ"]
DAYS = ["20240102", "20240103"]
EVERY = sorted((s, d) for s in SYMBOLS for d in DAYS)
LIMIT = 4  # the runs' max_concurrent_requests
WAIT = ClientChild.WAIT  # seconds; a guard against hangs, never a measurement
# Ctrl-C stops a run within about a second; this bound is only against a
# hang, with room for a loaded two-core machine.
STOPS_WITHIN = 15.0

TUNING = {**FAST_RETRY, "max_concurrent_requests": LIMIT}

# The child's program (after stand_ins' prelude): one backfill of SYMBOLS
# over DAYS into settings["root"], a stdout line per partition that ends
# and one for how the run ended.
CHILD = """
    import os
    import vantrel.store as store

    say("ready")
    try:
        report = store.backfill(
            settings["root"], "stock_history_trade", settings["symbols"], settings["days"],
            config=vantrel_config(settings["config"], **settings["tuning"]),
            credentials=vantrel.Credentials.from_api_key(settings["key"]),
            progress=lambda done, total, unit: say("progress", done))
    except KeyboardInterrupt:
        say("interrupted", os.path.exists(settings["lock"]))
    except vantrel.OrvalisError as e:
        say("error", type(e).__name__, json.dumps({"text": str(e), "local": isinstance(e, vantrel.LocalFileError),
                                                   "errno": getattr(e, "errno", None),
                                                   "filename": getattr(e, "filename", None)}))
    else:
        say("done", len(report.fetched), len(report.skipped), len(report.failed))
"""


def config(peers, **settings):
    return vantrel_config(peers.config(), **{**TUNING, **settings})


def credentials():
    return vantrel.Credentials.from_api_key(KEY)


def digest(table):
    return hashlib.sha256(table.column("sequence").to_numpy().astype("int64").tobytes()).hexdigest()


def contents(root):
    """{(symbol, YYYYMMDD): (rows, digest of sequence)} of every partition
    file of the dataset."""
    found = {}
    for path in (Path(root) / METHOD).glob("symbol=*/date=*/part-0.parquet"):
        table = pq.read_table(path, partitioning=None)
        found[path.parent.parent.name[len("symbol="):], path.parent.name[len("date="):]] = \
            (table.num_rows, digest(table))
    return found


def leftovers(root):
    """Every temporary under `root`, and anything in the temporaries' folder."""
    root = Path(root)
    return sorted({str(p) for p in root.rglob("*.tmp")} |
                  {str(p) for p in (root / "_vantrel" / "tmp").rglob("*") if p.is_file()})


def part_of(root, symbol, day):
    return Path(root) / METHOD / f"symbol={symbol}" / f"date={day}" / "part-0.parquet"


def lock_of(root):
    return Path(root) / "_vantrel" / f"{METHOD}.lock"


def record_of(root):
    return json.loads((Path(root) / "_vantrel" / f"{METHOD}.json").read_text())


def keys(partitions):
    return sorted((p.symbol, f"{p.date:%Y%m%d}") for p in partitions)


def calls(peers):
    return sorted((r["query"]["params"]["symbol"], r["query"]["params"]["date"].replace("-", ""))
                  for r in peers.requests("GetStockHistoryTrade"))


def until(what, check, timeout=WAIT):
    limit = time.monotonic() + timeout
    while not (got := check()):
        if time.monotonic() > limit:
            raise AssertionError(f"waited for {what}")
        time.sleep(0.02)
    return got


@pytest.fixture(scope="module")
def reference(trusted_peers, tmp_path_factory):
    """An uninterrupted run's dataset, by partition; the size of its
    smallest partition; and that of its record, the very record a run on an
    empty root writes first (it has no failure to add)."""
    root = tmp_path_factory.mktemp("reference")
    report = store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(trusted_peers), credentials=credentials())
    assert len(report.fetched) == len(EVERY)
    found = contents(root)
    assert sorted(found) == EVERY and all(rows > 0 for rows, _ in found.values())
    sizes = sorted(p.bytes for p in report.fetched)
    return {"contents": found, "partition_bytes": sizes[0],
            "record_bytes": (root / "_vantrel" / f"{METHOD}.json").stat().st_size}


@pytest.fixture(scope="module")
def write_fault(tmp_path_factory):
    """The write_fault shim's shared object."""
    return built("write_fault", tmp_path_factory.mktemp("shim"))


@pytest.fixture
def child_of(trusted_peers, write_fault, tmp_path):
    """Starts CHILD on `root` (of `symbols` over `days`); with `fault`
    ({"mode", "path", "after"}), under the write_fault shim so set, its
    folder `child_of.shim_dir`."""
    made = []
    shim_dir = tmp_path / "shim"
    shim_dir.mkdir()

    def start(root, fault=None, symbols=SYMBOLS, days=DAYS):
        env = None
        if fault is not None:
            env = {"LD_PRELOAD": str(write_fault), "WRITE_FAULT_DIR": str(shim_dir), "WRITE_FAULT": fault["mode"],
                   "WRITE_FAULT_PATH": fault["path"], "WRITE_FAULT_AFTER": str(fault["after"])}
        child = ClientChild(trusted_peers, CHILD, env=env, root=str(root), symbols=symbols, days=days, key=KEY,
                            tuning=TUNING, lock=str(lock_of(root)))
        made.append(child)
        child.expect("ready")
        return child

    start.shim_dir = shim_dir
    yield start
    for child in made:
        child.close()


def progress_reaches(child, count):
    """Reads the child's progress lines until `count` partitions are done."""
    while int(child.expect("progress")) < count:
        pass


def ending(child):
    """How the child's run ended (its line past the progress lines): the
    first word and the rest."""
    while True:
        try:
            line = child.lines.get(timeout=WAIT)
        except queue.Empty:
            line = None
        if line is None:
            child.fail("the child said nothing of its run's end")
        word, _, rest = line.partition(" ")
        if word != "progress":
            return word, rest


def held(shim_dir):
    until("the shim's held write", lambda: (shim_dir / "entered").exists())


# --- SIGKILL, then a new run ----------------------------------------------

def gated_msft(peers):
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "kept", "when": {"symbol": "MSFT"}}] * 2)


# How each run is brought to the point where it is killed, and what the kill
# leaves there for the next run to clear.
KILL_POINTS = {
    # Every request held open at the stand-in: the lock and the record are
    # there, no partition is.
    "before-any-partition": dict(
        script=lambda peers: peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "kept"}] * 8),
        ready=lambda peers, child, shim: peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), LIMIT, WAIT,
                                                   "calls open"),
        done=0, leaves=None),
    # MSFT's requests held open, every other partition written.
    "while-fetching": dict(
        script=gated_msft,
        ready=lambda peers, child, shim: (progress_reaches(child, 4),
                                          peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT,
                                                      "MSFT's calls open")),
        done=4, leaves=None),
    # A partition's write held once the partitions' files have taken more
    # than one partition's bytes: the partition is half on the disk.
    "mid-partition-write": dict(
        fault=lambda ref: {"mode": "hold", "path": ".part-0.parquet.", "after": ref["partition_bytes"] * 3 // 2},
        ready=lambda peers, child, shim: held(shim),
        done=None, leaves=r"\.part-0\.parquet\.[0-9a-f]+\.tmp"),
    # The record's first write held half-way: no partition yet.
    "mid-record-write": dict(
        fault=lambda ref: {"mode": "hold", "path": f".{METHOD}.json.", "after": ref["record_bytes"] // 2},
        ready=lambda peers, child, shim: held(shim),
        done=0, leaves=rf"\.{METHOD}\.json\.[0-9a-f]+\.tmp"),
}


@pytest.mark.parametrize("point", list(KILL_POINTS))
def test_a_run_killed_at_any_point_leaves_a_dataset_that_a_new_run_completes(trusted_peers, reference, child_of,
                                                                            tmp_path, point):
    peers = trusted_peers
    how = KILL_POINTS[point]
    root = tmp_path / "data"
    if "script" in how:
        how["script"](peers)
    child = child_of(root, fault=how["fault"](reference) if "fault" in how else None)
    how["ready"](peers, child, child_of.shim_dir)
    child.proc.send_signal(signal.SIGKILL)
    assert child.proc.wait(WAIT) == -signal.SIGKILL

    before = contents(root)
    # What the killed run left: whole partitions only, the lock of a
    # process that is gone and, where the kill cut a write, its temporary.
    assert all(before[key] == reference["contents"][key] for key in before)
    if how["done"] is not None:
        assert len(before) == how["done"], sorted(before)
    assert lock_of(root).exists()
    if how["leaves"] is not None:
        assert any(re.fullmatch(how["leaves"], Path(p).name) for p in leftovers(root)), leftovers(root)

    peers.reset()
    report = store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    missing = sorted(set(EVERY) - set(before))
    assert calls(peers) == missing
    assert keys(report.fetched) == missing
    assert keys(report.skipped) == sorted(before)
    assert contents(root) == reference["contents"]
    assert leftovers(root) == []
    assert not lock_of(root).exists()
    assert record_of(root)["failed"] == []


# --- Ctrl-C -----------------------------------------------------------------

def interrupt(child):
    """Ctrl-C to the child's run: KeyboardInterrupt reaches the caller once
    the lock is let go, and the child ends well within a hang's bound."""
    sent = time.monotonic()
    child.interrupt()
    assert ending(child) == ("interrupted", "False")
    stopped = time.monotonic() - sent
    child.finish()
    assert stopped < STOPS_WITHIN, stopped


def test_ctrl_c_mid_run_stops_it_and_a_new_run_completes_the_dataset(trusted_peers, reference, child_of, tmp_path):
    peers = trusted_peers
    root = tmp_path / "data"
    gated_msft(peers)
    child = child_of(root)
    progress_reaches(child, 4)
    in_flight = peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "MSFT's calls open")
    interrupt(child)
    cancelled = peers.wait_cancellations(2, "GetStockHistoryTrade")
    assert sorted(c["call"] for c in cancelled) == sorted(r["call"] for r in in_flight)
    peers.wait_calls_closed()
    # The partitions in flight were not written; the others are whole.
    before = contents(root)
    assert sorted(before) == [key for key in EVERY if key[0] != "MSFT"]
    assert all(before[key] == reference["contents"][key] for key in before)
    assert leftovers(root) == [] and not lock_of(root).exists()

    peers.reset()
    store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    assert calls(peers) == [key for key in EVERY if key[0] == "MSFT"]
    assert contents(root) == reference["contents"]


def test_ctrl_c_stops_a_run_of_many_partitions_as_promptly_as_a_small_one(trusted_peers, child_of, tmp_path):
    # 500 symbols over five years, a first fill: what a stop has to end is
    # what is under way, not the partitions still to come.
    peers = trusted_peers
    symbols = [f"S{i:03d}" for i in range(500)]
    days = [f"{day:%Y%m%d}" for day in (dt.date(2019, 1, 1) + dt.timedelta(days=i) for i in range(1800))
            if day.weekday() < 5][:1260]
    root = tmp_path / "data"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "kept"}] * LIMIT)
    child = child_of(root, symbols=symbols, days=days)
    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), LIMIT, WAIT, "calls open")
    interrupt(child)
    peers.wait_cancellations(LIMIT, "GetStockHistoryTrade")
    peers.wait_calls_closed()
    assert contents(root) == {} and leftovers(root) == [] and not lock_of(root).exists()
    assert len(peers.requests("GetStockHistoryTrade")) == LIMIT


# A backfill into the held store, which says which partitions the store
# holds once Ctrl-C has ended it.
HELD_CHILD = """
    sys.path.insert(0, settings["peers_dir"])
    import held_store
    import vantrel.store as store

    held_store.HeldStore.folder = settings["held"]
    say("ready")
    try:
        store.backfill(settings["root"], "stock_history_trade", settings["symbols"], settings["days"],
                       config=vantrel_config(settings["config"], **settings["tuning"]),
                       credentials=vantrel.Credentials.from_api_key(settings["key"]))
    except KeyboardInterrupt:
        fs = held_store.HeldStore()
        written = sorted(path for path in fs.store if path.endswith("/part-0.parquet"))
        say("interrupted", json.dumps(written), fs.exists(settings["lock"]))
"""


def test_ctrl_c_leaves_unwritten_a_partition_whose_rows_wait_their_turn_to_write(trusted_peers, tmp_path):
    # Two requests in flight and two writes at once, to a store that holds
    # the writes: two partitions are being written, a third has its rows
    # and waits for its turn, the fourth's request is held at the stand-in.
    peers = trusted_peers
    held = tmp_path / "held"
    held.mkdir()
    root = f"{HeldStore.protocol[0]}://{tmp_path.name}"
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "kept", "when": {"symbol": "MSFT",
                                                                                    "date": "20240103"}})
    child = ClientChild(trusted_peers, HELD_CHILD, root=root, symbols=["AAPL", "MSFT"], days=DAYS, key=KEY,
                        tuning={**TUNING, "max_concurrent_requests": 2}, held=str(held),
                        peers_dir=str(ROOT / "tests" / "peers"), lock=f"{root}/_vantrel/{METHOD}.lock")
    try:
        child.expect("ready")
        wait_entered(held, 2, WAIT)
        until("the third partition's rows and the fourth's call held", lambda: len(
            peers.requests("GetStockHistoryTrade")) == 4 and len(peers.open_calls("GetStockHistoryTrade")) == 1)
        # Time for the third partition's rows to come in after its call
        # ended at the stand-in: a run that leaves them unwritten never
        # fails for this.
        time.sleep(0.5)
        child.interrupt()
        # The stop has ended the held call: the run is over when the
        # writes held go on.
        peers.wait_cancellations(1, "GetStockHistoryTrade")
    finally:
        release(held)
    word, rest = ending(child)
    child.finish()
    written, lock_left = rest.rsplit(" ", 1)
    assert (word, lock_left) == ("interrupted", "False"), rest
    # The two writes under way ended whole; no other began.
    assert len(json.loads(written)) == 2 and entered(held) == 2, written
    assert not any("symbol=MSFT/date=20240103" in path for path in json.loads(written)), written


# Where the second Ctrl-C finds the run: waiting for a partition's write
# (the run waits for every write under way before it lets its lock go), or
# writing its record.
SECOND_CTRL_C = {
    "during-a-partition-write": lambda ref: {"mode": "hold", "path": ".part-0.parquet.",
                                             "after": ref["partition_bytes"] * 3 // 2},
    "during-the-record-write": lambda ref: {"mode": "hold", "path": f".{METHOD}.json.",
                                            "after": ref["record_bytes"]},
}


@pytest.mark.parametrize("where", list(SECOND_CTRL_C))
def test_a_second_ctrl_c_while_the_run_stops_leaves_neither_the_lock_nor_a_partial_record(
        trusted_peers, reference, child_of, tmp_path, where):
    peers = trusted_peers
    root = tmp_path / "data"
    # A day that fails, for the record to hold; MSFT's requests in flight.
    peers.script("GetStockHistoryTrade", *[{"status": 7, "message": "not in this plan",
                                            "when": {"symbol": "QQQ", "date": "20240103"}}] * 4)
    gated_msft(peers)
    child = child_of(root, fault=SECOND_CTRL_C[where](reference))
    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "MSFT's calls open")
    if where == "during-the-record-write":
        progress_reaches(child, 4)
    else:
        held(child_of.shim_dir)
    child.interrupt()
    # The run has stopped its requests, and waits for the held write.
    peers.wait_cancellations(2, "GetStockHistoryTrade")
    held(child_of.shim_dir)
    child.interrupt()
    # Wherever the second signal finds the run, the outcome is the same.
    (child_of.shim_dir / "release").touch()
    assert ending(child) == ("interrupted", "False")
    child.finish()
    assert not lock_of(root).exists() and leftovers(root) == []
    before = contents(root)
    assert all(before[key] == reference["contents"][key] for key in before)
    assert not any(key[0] == "MSFT" for key in before)
    if where == "during-the-record-write":
        # The run had tried every partition but MSFT's: its record says so.
        assert [(f["symbol"], f["date"]) for f in record_of(root)["failed"]] == [("QQQ", "20240103")]

    peers.reset()
    store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    assert set(calls(peers)) == set(EVERY) - set(before)
    assert contents(root) == reference["contents"]


# --- A write the store refuses ---------------------------------------------

def assert_ended_on_a_write(root, message, reference, done_before):
    """The run ended naming one partition's final path, which is absent;
    every other partition is whole, those done before it included; nothing
    half-written is left; the record holds the run's symbols and days and
    the partition the write failed, which a status counts as failed."""
    assert KEY not in message
    named = re.fullmatch(rf"(.*)/{METHOD}/symbol=(\w+)/date=(\d{{8}})/part-0\.parquet: the write failed: .+", message)
    assert named and named.group(1) == str(root), message
    key = named.group(2), named.group(3)
    after = contents(root)
    assert key not in after
    assert set(done_before) <= set(after)
    assert all(after[k] == reference["contents"][k] for k in after)
    assert leftovers(root) == [] and not lock_of(root).exists()
    record = record_of(root)
    assert record["asks"] == [{"symbols": SYMBOLS, "dates": DAYS}]
    failed = {(f["symbol"], f["date"]): f["error"] for f in record["failed"]}
    assert list(failed) == [key] and named.group(0).split(": ", 1)[1] in failed[key]
    (status,) = _store_status.statuses(root)
    assert (status.done, status.failed, status.missing) == (len(after), 1, len(EVERY) - len(after) - 1)
    return key


def done_before(peers, root):
    """A first run's AAPL partitions."""
    store.backfill(root, METHOD, ["AAPL"], DAYS, config=config(peers), credentials=credentials())
    return contents(root)


def test_a_full_disk_ends_the_run_naming_the_partition_and_keeps_what_is_done(trusted_peers, reference, child_of,
                                                                             tmp_path):
    peers = trusted_peers
    root = tmp_path / "data"
    kept = done_before(peers, root)
    # The disk fills up half-way through the second partition this run writes.
    child = child_of(root, fault={"mode": "ENOSPC", "path": ".part-0.parquet.",
                                  "after": reference["partition_bytes"] * 3 // 2})
    word, rest = ending(child)
    child.finish()
    kind, _, said = rest.partition(" ")
    said = json.loads(said)
    message = said["text"]
    # A failure of this machine's disk, as the library's every other is.
    assert (word, kind, said["local"], said["errno"]) == ("error", "LocalFileError", True, errno.ENOSPC), rest
    assert message.endswith("No space left on device"), message
    failed = assert_ended_on_a_write(root, message, reference, kept)
    assert said["filename"] == str(part_of(root, *failed))
    # The next run writes what is missing.
    peers.reset()
    store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    assert failed in calls(peers) and not set(calls(peers)) & set(kept)
    assert contents(root) == reference["contents"]


@contextlib.contextmanager
def disk_of_few_inodes(where):
    """`where` made a file system of its own (a tmpfs) of a few inodes,
    which files fill up to ENOSPC; skipped where none can be mounted (not
    root, or a container that refuses mounts)."""
    where.mkdir()
    with mounts.tmpfs(where, "size=1m,nr_inodes=16"):
        yield


def fill_up(folder):
    """Makes files in `folder` until its file system has no inode left."""
    for i in itertools.count():
        try:
            (folder / f"filler-{i}").touch()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
            return


@pytest.mark.parametrize("made", [True, False], ids=["its-folder-made-before", "a-first-run"])
def test_a_disk_with_no_inode_left_refuses_the_lock_as_a_local_file_error_naming_the_file(trusted_peers, tmp_path,
                                                                                          made):
    # The lock is a file of this machine's disk: its failure is the
    # library's error of a local file, naming the file the disk refused
    # (the lock, or the folder a first run makes for it), before anything
    # is sent.
    disk = tmp_path / "disk"
    root = disk / "data"
    with disk_of_few_inodes(disk):
        if made:
            (root / "_vantrel").mkdir(parents=True)
        fill_up(disk)
        before = sorted(disk.rglob("*"))
        with pytest.raises(vantrel.LocalFileError) as refused:
            store.backfill(root, METHOD, ["AAPL"], DAYS[:1], config=config(trusted_peers), credentials=credentials())
        refused = refused.value
        lock = lock_of(root)
        named = str(lock if made else root)
        assert (refused.errno, refused.filename) == (errno.ENOSPC, named)
        assert str(refused) == f"{lock}: could not take the lock: {'' if made else f'{root}: '}No space left on device"
        assert sorted(disk.rglob("*")) == before
    assert trusted_peers.requests() == []


def test_a_partition_s_place_the_file_system_refuses_ends_the_run_naming_it(trusted_peers, reference, tmp_path):
    peers = trusted_peers
    root = tmp_path / "data"
    kept = done_before(peers, root)
    # A file where MSFT's folder goes: a write no permission bit refuses to
    # root alike.
    (root / METHOD / "symbol=MSFT").write_text("not a folder\n")
    with pytest.raises(vantrel.LocalFileError) as ended:
        store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    assert isinstance(ended.value, vantrel.OrvalisError) and ended.value.errno in (errno.ENOTDIR, errno.EEXIST)
    failed = assert_ended_on_a_write(root, str(ended.value), reference, kept)
    assert failed[0] == "MSFT" and ended.value.filename == str(part_of(root, *failed))


def test_the_last_partition_s_refused_write_ends_the_run_however_soon_its_outcome_is_seen(trusted_peers, tmp_path,
                                                                                          monkeypatch):
    # The waiting thread counts the outcomes as they come, and the last one
    # ends its wait. Here the engine's thread lingers right after handing
    # the refused partition over, so that the waiting thread looks at the
    # run's errors well before the refusal could be added to them after it.
    from vantrel._store import run as _store_run

    class Lingering(collections.deque):
        def append(self, item):
            super().append(item)
            if getattr(item, "error", None) is not None:
                time.sleep(0.5)

    monkeypatch.setattr(_store_run, "collections", type("collections", (), {"deque": Lingering}))
    root = tmp_path / "data"
    (root / METHOD).mkdir(parents=True)
    (root / METHOD / "symbol=AAPL").write_text("not a folder\n")
    with pytest.raises(vantrel.OrvalisError, match=r"symbol=AAPL/date=20240102/part-0\.parquet: the write failed"):
        store.backfill(root, METHOD, "AAPL", DAYS[:1], config=config(trusted_peers), credentials=credentials())
    # Recorded failed all the same.
    assert "the write failed" in (root / "_vantrel" / f"{METHOD}.json").read_text()


# --- The client's own retries give up --------------------------------------

def test_a_day_the_client_s_retries_give_up_on_fails_alone(trusted_peers, reference, tmp_path):
    peers = trusted_peers
    root = tmp_path / "data"
    attempts = 3
    peers.script("GetStockHistoryTrade", *[{"status": 14, "message": "backend away",
                                            "when": {"symbol": "MSFT", "date": "20240103"}}] * (attempts + 2))
    report = store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers, retry_max_attempts=attempts),
                            credentials=credentials())
    assert keys(report.failed) == [("MSFT", "20240103")]
    assert report.failed[0].error.startswith("UnavailableError: ") and "backend away" in report.failed[0].error
    assert calls(peers).count(("MSFT", "20240103")) == attempts
    assert contents(root) == {k: v for k, v in reference["contents"].items() if k != ("MSFT", "20240103")}
    assert [(f["symbol"], f["date"]) for f in record_of(root)["failed"]] == [("MSFT", "20240103")]
    peers.reset()
    store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    assert calls(peers) == [("MSFT", "20240103")]
    assert contents(root) == reference["contents"]


# --- An error no partition gets past ----------------------------------------

class FailingStore(MemoryFileSystem):
    """A store of the tests' own whose writes of MSFT's partitions fail
    with an error that is none of the library's."""

    protocol = ("vantrel-failing",)
    store = {}
    pseudo_dirs = [""]

    def pipe_file(self, path, value, **kwargs):
        if "/symbol=MSFT/" in path:
            raise RuntimeError("the store's own failure")
        return super().pipe_file(path, value, **kwargs)


fsspec.register_implementation(FailingStore.protocol[0], FailingStore, clobber=True)

REFUSED_LOGIN = {"status": 401, "body": json.dumps({"error": "invalid_grant", "message": "Bad credentials"})}


def failing_write(peers, tmp_path):
    return f"{FailingStore.protocol[0]}://{tmp_path.name}"


def refused_login(peers, tmp_path):
    # The run's login goes through; MSFT's call finds its session gone, and
    # the login that would renew it is refused.
    peers.login_script({"session": str(uuid.uuid4())}, *[REFUSED_LOGIN] * 8)
    peers.script("GetStockHistoryTrade", {"status": 16, "message": "invalid session", "when": {"symbol": "MSFT"}})
    return str(tmp_path / "data")


# How each run meets its error: the root it runs on, and the error's type
# and text.
ENDING_ERRORS = {
    # A file system's own failure is the write's, naming the partition.
    "a-write-fails-with-an-error-of-the-file-system": (
        failing_write, vantrel.OrvalisError,
        rf"vantrel-failing://.+/{METHOD}/symbol=MSFT/date=\d{{8}}/part-0\.parquet: the write failed: "
        r"RuntimeError: the store's own failure"),
    "the-login-is-refused-in-the-middle-of-the-run": (
        refused_login, vantrel.InvalidCredentialsError, r".*invalid credentials.*"),
}


@pytest.mark.parametrize("entry", ["api", "command-line"])
@pytest.mark.parametrize("ending", list(ENDING_ERRORS))
def test_an_error_no_partition_gets_past_ends_the_run_and_lets_the_lock_go(trusted_peers, tmp_path, monkeypatch,
                                                                          capsys, ending, entry):
    peers = trusted_peers
    prepare, kind, message = ENDING_ERRORS[ending]
    root = prepare(peers, tmp_path)
    if entry == "api":
        with pytest.raises(vantrel.OrvalisError) as ended:
            store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
        assert type(ended.value) is kind
        assert re.fullmatch(message, str(ended.value)), str(ended.value)
    else:
        monkeypatch.setenv("ORVALIS_API_KEY", KEY)
        for name, value in peers.env().items():
            monkeypatch.setenv(name, value)
        status = _cli.main(["backfill", root, METHOD, "--symbols", ",".join(SYMBOLS), "--dates",
                            f"{DAYS[0]}:{DAYS[-1]}"])
        out, err = capsys.readouterr()
        assert status == 1 and out == "", (out, err)
        assert re.fullmatch(rf"vantrel backfill: {message}", err.rstrip("\n").rsplit("\n", 1)[-1]), err
        assert KEY not in err
    fs, path = fsspec.core.url_to_fs(root)
    assert not fs.exists(f"{path}/_vantrel/{METHOD}.lock")
    assert any("MSFT" in r["query"]["params"]["symbol"] for r in peers.requests("GetStockHistoryTrade"))


# --- A read the store refuses ------------------------------------------------

SECRET = "store-read-secret-7c41e0"
# The options of the store, the secret nested as s3fs takes it.
OPTIONS = {"client_kwargs": {"region_name": "us-east-1", "aws_secret_access_key": SECRET}}


class UnreadableStore(MemoryFileSystem):
    """A store of the tests' own whose operation `refused` names ("init",
    "ls", "find" or "open" to read) fails, on a path that its pattern
    matches in full, with the error `error` makes of a text showing the
    options the file system was made with, as some file systems' errors do."""

    protocol = ("vantrel-unreadable",)
    store = {}
    pseudo_dirs = [""]
    refused = None  # (operation, pattern)
    error = RuntimeError

    def __init__(self, *args, **kwargs):
        self._refuse("init", "", kwargs)
        super().__init__(*args, **kwargs)

    def _refuse(self, operation, path, options=None):
        if self.refused is not None and self.refused[0] == operation and \
                re.fullmatch(self.refused[1], self._strip_protocol(path)):
            raise type(self).error(f"refused with {self.storage_options if options is None else options}")

    def ls(self, path, detail=True, **kwargs):
        self._refuse("ls", path)
        return super().ls(path, detail=detail, **kwargs)

    def find(self, path, *args, **kwargs):
        self._refuse("find", path)
        return super().find(path, *args, **kwargs)

    def _open(self, path, mode="rb", *args, **kwargs):
        if "r" in mode:
            self._refuse("open", path)
        return super()._open(path, mode, *args, **kwargs)


fsspec.register_implementation(UnreadableStore.protocol[0], UnreadableStore, clobber=True)

_RECORD = rf".*/_vantrel/{METHOD}\.json"
_DATASET = rf".*/{METHOD}"
# Each read the store makes through its public face: the operation refused,
# on which path, by which entry, and the path the error names.
READS = {
    "a-run-s-record": ("open", _RECORD, "backfill", _RECORD),
    "a-dry-run-s-record": ("open", _RECORD, "dry-run", _RECORD),
    "a-run-s-temporaries": ("ls", rf".*/_vantrel/tmp/{METHOD}", "backfill", rf".*/_vantrel/tmp/{METHOD}"),
    "a-run-s-listing": ("find", _DATASET, "backfill", _DATASET),
    "a-dry-run-s-listing": ("find", _DATASET, "dry-run", _DATASET),
    "the-status-s-records": ("ls", r".*/_vantrel", "status", r".*/_vantrel"),
    "the-status-s-record": ("open", _RECORD, "status-line", _RECORD),
    "the-status-s-listing": ("find", _DATASET, "status-line", _DATASET),
    "the-status-s-footer": ("open", rf"{_DATASET}/symbol=MSFT/date=20240103/part-0\.parquet", "status",
                            rf"{_DATASET}/symbol=MSFT/date=20240103/part-0\.parquet"),
    "a-dataset-s-symbol": ("find", rf"{_DATASET}/symbol=AAPL", "dataset", rf"{_DATASET}/symbol=AAPL"),
    "the-file-system": ("init", "", "dry-run", None),
}


@pytest.mark.parametrize("refusal", [
    RuntimeError,
    lambda text: PermissionError(13, text),  # an OSError's strerror is the reason the store gives
], ids=["error", "os-error"])
@pytest.mark.parametrize("read", list(READS))
def test_a_refused_read_is_the_library_s_error_naming_its_path_without_a_secret(trusted_peers, tmp_path, monkeypatch,
                                                                               capsys, caplog, read, refusal):
    peers = trusted_peers
    operation, pattern, entry, named = READS[read]
    root = f"{UnreadableStore.protocol[0]}://{tmp_path.name}"
    # A dataset with a holiday, whose file is small enough that the status
    # reads its footer.
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window",
                                          "when": {"symbol": "MSFT", "date": "20240103"}})
    store.backfill(root, METHOD, ["AAPL", "MSFT"], DAYS, config=config(peers), credentials=credentials(),
                   storage_options=OPTIONS)
    peers.reset()
    monkeypatch.setattr(UnreadableStore, "refused", (operation, pattern))
    monkeypatch.setattr(UnreadableStore, "error", staticmethod(refusal))
    UnreadableStore.clear_instance_cache()
    entries = {
        "backfill": lambda: store.backfill(root, METHOD, ["AAPL", "MSFT"], [*DAYS, "20240104"], config=config(peers),
                                           credentials=credentials(), storage_options=OPTIONS),
        "dry-run": lambda: store.backfill(root, METHOD, ["AAPL", "MSFT"], [*DAYS, "20240104"], dry_run=True,
                                          storage_options=OPTIONS),
        "status": lambda: _store_status.statuses(root, storage_options=OPTIONS),
        "dataset": lambda: store.dataset(root, METHOD, symbols="AAPL", storage_options=OPTIONS),
    }
    if entry == "status-line":
        status = _cli.main(["status", root, "--storage-option",
                            f"client_kwargs={json.dumps(OPTIONS['client_kwargs'])}"])
        out, err = capsys.readouterr()
        assert status == 1 and out == "", (out, err)
        message = err.rstrip("\n").rsplit("\n", 1)[-1].removeprefix("vantrel status: ")
        shown = [err]
    else:
        with pytest.raises(vantrel.OrvalisError) as ended:
            entries[entry]()
        assert type(ended.value) is vantrel.OrvalisError
        message, shown, error = str(ended.value), [], ended.value
        while error is not None:  # what a traceback shows, the causes included
            shown += [str(error), repr(error)]
            error = error.__cause__ if error.__cause__ is not None else \
                None if error.__suppress_context__ else error.__context__
        assert len(shown) == 2, shown
    if named is None:
        where = re.escape(f"{root}: opening its file system")
    else:
        where = rf"{UnreadableStore.protocol[0]}://{named}: the {'read' if operation == 'open' else 'listing'}"
    assert re.fullmatch(rf"{where} failed: (RuntimeError: )?refused with .*\*\*\*.*", message), message
    for text in (*shown, caplog.text):
        assert SECRET not in text
    monkeypatch.setattr(UnreadableStore, "refused", None)
    assert not UnreadableStore().exists(f"{root}/_vantrel/{METHOD}.lock")
    assert peers.requests() == []


# --- Two runs at once -------------------------------------------------------

def test_a_second_run_is_refused_at_once_naming_the_lock_and_the_first_completes(trusted_peers, reference, child_of,
                                                                                tmp_path):
    peers = trusted_peers
    root = tmp_path / "data"
    gated_msft(peers)
    child = child_of(root)
    progress_reaches(child, 4)
    held_lock = lock_of(root).read_bytes()
    sent = len(peers.requests())
    with pytest.raises(vantrel.OrvalisError, match=rf"^{re.escape(str(lock_of(root)))}: ") as refused:
        store.backfill(root, METHOD, SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    assert type(refused.value) is vantrel.OrvalisError and KEY not in str(refused.value)
    # A dry run beside it takes no lock and is not refused.
    plan = store.backfill(root, METHOD, SYMBOLS, DAYS, dry_run=True)
    assert keys(plan.to_fetch) == [k for k in EVERY if k[0] == "MSFT"]
    # Neither sent anything nor touched the first run's lock.
    assert len(peers.requests()) == sent and lock_of(root).read_bytes() == held_lock
    peers.release("kept")
    assert ending(child) == ("done", f"{len(EVERY)} 0 0")
    child.finish()
    assert contents(root) == reference["contents"] and not lock_of(root).exists()


def test_two_runs_of_two_datasets_at_once_keep_to_the_account_s_limit_together(trusted_peers, reference, child_of,
                                                                              tmp_path):
    # Two terminals, one account: the runs take the account's leases of
    # this machine, as vantrel.dask's partitions do.
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "kept"}] * (2 * len(EVERY)))
    children = [child_of(tmp_path / name) for name in ("one", "two")]
    try:
        peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), LIMIT, WAIT, "calls open")
        # Time for a run that took no lease to overstep the limit.
        time.sleep(0.5)
        assert len(peers.open_calls("GetStockHistoryTrade")) == LIMIT
    finally:
        peers.release("kept")
    for child in children:
        assert ending(child) == ("done", f"{len(EVERY)} 0 0")
        child.finish()
    stats = peers._market_control("/__stats")
    assert stats["max_open"] == LIMIT and stats["calls"] == 2 * len(EVERY), stats
    assert contents(tmp_path / "one") == contents(tmp_path / "two") == reference["contents"]


def test_ctrl_c_ends_a_run_s_wait_for_the_account_s_leases(trusted_peers, reference, child_of, tmp_path):
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "kept"}] * len(EVERY))
    first = child_of(tmp_path / "one")
    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), LIMIT, WAIT, "calls open")
    logins = len(peers.login_requests())
    second = child_of(tmp_path / "two")
    # Logged in, the second run waits for a lease that the first holds.
    peers._wait(peers.login_requests, logins + 1, WAIT, "the second run's login")
    time.sleep(0.5)
    interrupt(second)
    assert len(peers.requests("GetStockHistoryTrade")) == LIMIT
    peers.release("kept")
    assert ending(first) == ("done", f"{len(EVERY)} 0 0")
    first.finish()
    assert contents(tmp_path / "one") == reference["contents"] and contents(tmp_path / "two") == {}


# --- SIGKILL while a flat-file day downloads --------------------------------

FLAT_DAY = "20240102"
FLAT_DATASET = "flatfile-stock-trade_quote"
# Gone before the kill: a few hundred KB of the day.
KILLED_AFTER = 300_000

# A flat-file day pulled by the store (`root`, `options`) or by the command
# (`file`), to its end: the child says "done" with what it got.
FLAT_FILE_CHILD = """
    import vantrel.store as store
    from vantrel import _cli

    vantrel._testing.trust_flatfile_pin(settings["ff_endpoints"], settings["ff_pin"])
    if settings["file"] is not None and settings["file"].endswith(".parquet"):
        say("done", _cli.main(["flatfile", "STOCK", "TRADE_QUOTE", settings["day"], "-o", settings["file"],
                               "--quiet"]))
    elif settings["file"] is not None or settings["root"] is None:
        with vantrel.Client(api_key=settings["key"], config=vantrel_config(settings["config"])) as client:
            if settings["file"] is not None:
                client.flatfile_to_path("STOCK", "TRADE_QUOTE", settings["day"], settings["file"])
            else:
                client.flat_files.request("STOCK", "TRADE_QUOTE", settings["day"]).to_arrow()
        say("done", 0)
    else:
        report = store.backfill_flat_files(
            settings["root"], "STOCK", "TRADE_QUOTE", [settings["day"]],
            config=vantrel_config(settings["config"], **settings["tuning"]),
            credentials=vantrel.Credentials.from_api_key(settings["key"]), storage_options=settings["options"])
        say("done", len(report.fetched), len(report.failed))
"""

# A live owner of a scratch where the runs make theirs: a file beside
# `beside`, or a folder of the store's in TMPDIR; held until stdin closes.
HOLDER_CHILD = """
    from vantrel import _scratch

    held = vantrel._testing.scratch_beside(settings["beside"]) if settings["beside"] else \\
        _scratch.make_folder("vantrel-store")
    say("holding", held.path)
    sys.stdin.readline()
"""

# A uid of a Unix group's (settings["member"]: [uid, gid]) for the rest of
# the child: once the interpreter and what its run imports are loaded (they
# are where only root may read: the interpreter's own folder), the child
# becomes that uid of that group alone, with umask 002, as a member sharing
# a store does; a uid that is not root keeps no capability
# (CAP_DAC_OVERRIDE among them), which it checks.
AS_MEMBER = """
    if settings.get("member"):
        import encodings.ascii, os, pkgutil, pydoc, sysconfig, zoneinfo  # noqa: F401 - loaded while they may be
        import vantrel.store, vantrel._cli  # noqa: F401
        if settings.get("options") is not None:
            import s3fs  # noqa: F401 - and what an S3 store's run imports

        uid, gid = settings["member"]
        os.umask(0o002)
        os.setgroups([gid])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
        with open("/proc/self/status") as status:
            capabilities = [line.split()[1] for line in status if line.startswith("CapEff:")]
        assert capabilities == ["0000000000000000"], capabilities
"""

# The members of a group sharing a store, and the group: numbers no
# account of the machine need have.
GROUP, MEMBER_A, MEMBER_B = 47100, 47101, 47102


def shared_by_a_group(request):
    """A folder of mode 2775 of GROUP, which its members reach: where the
    tests' temporary folders are, when every folder above it lets others
    through (pytest's own are root's alone). Removed after the test."""
    import shutil
    import stat
    import tempfile

    if sys.platform != "linux" or os.geteuid() != 0:
        pytest.skip("the members of a group are other uids: a process of root's makes them")
    above = Path(tempfile.gettempdir()).resolve()
    for folder in (above, *above.parents):
        if not folder.stat().st_mode & stat.S_IXOTH:
            pytest.skip(f"{folder} lets no other uid through: no folder there the group's members reach")
    # What a member's run reads once it is that uid: the installed package
    # and what it imports late (fsspec's file systems), and the tests' own
    # certificates. A checkout in a folder of root's alone keeps them from
    # it.
    import fsspec

    for needed in (Path(vantrel.__file__).resolve().parent, Path(fsspec.__file__).resolve().parent,
                   Path(__file__).resolve().parent):
        for folder in (needed, *needed.parents):
            if not folder.stat().st_mode & stat.S_IXOTH:
                pytest.skip(f"{folder} lets no other uid through: a member's run could not read {needed}")
    shared = Path(tempfile.mkdtemp(prefix="vantrel-group-", dir=above))
    request.addfinalizer(lambda: shutil.rmtree(shared, ignore_errors=True))
    os.chown(shared, 0, GROUP)
    os.chmod(shared, 0o2775)
    return shared


class _FlatPull:
    """Where a row's run makes its scratch (`watched`), and the run's
    settings."""

    def __init__(self, road, tmp_path, request):
        self.road = road
        # The killed run's uid, the live owner's and the next run's.
        self.members = (None, None, None)
        if road.endswith("-shared-by-a-group"):
            tmp_path = shared_by_a_group(request)
            self.members = ([MEMBER_A, GROUP], [MEMBER_A, GROUP], [MEMBER_B, GROUP])
            if road.startswith("s3"):
                # The live owner's sweep of TMPDIR comes first: another
                # member's too, or the killed member's own would clear it.
                self.members = ([MEMBER_A, GROUP], [MEMBER_B, GROUP], [MEMBER_B, GROUP])
        self.tmpdir = tmp_path / "tmpdir"
        self.tmpdir.mkdir()
        self.root, self.options, self.file, self.beside = None, None, None, None
        if road.startswith("local"):
            self.root = tmp_path / "data"
            self.watched = self.root / "_vantrel" / "tmp" / FLAT_DATASET
            self.beside = str(self.watched / ".part-0.parquet.0123456789abcdef.tmp")
        elif road.startswith("s3"):
            pytest.importorskip("s3fs")
            self.s3 = request.getfixturevalue("s3")
            self.prefix = f"killed-{uuid.uuid4().hex}"
            self.root, self.options = self.s3.url(self.prefix), self.s3.storage_options
            self.watched = self.tmpdir
        elif road == "rows":
            self.watched = self.tmpdir
            self.beside = str(self.tmpdir / f"vantrel-flatfiles-STOCK-1-{FLAT_DAY}")
        else:
            self.watched = tmp_path / "out"
            self.file = self.watched / ("day.parquet" if road == "flatfile-command" else "day.csv")
        if self.members[0] is not None:
            # Folders the group's members write.
            for folder in (self.tmpdir, self.root) if road.startswith("local") else (self.tmpdir,):
                folder.mkdir(exist_ok=True)
                os.chmod(folder, 0o2775)

    def settings(self, ff, member=None):
        return dict(ff_endpoints=ff.endpoints("a"), ff_pin=ff.pin, day=FLAT_DAY, key=KEY, tuning=TUNING,
                    member=member, root=None if self.root is None else str(self.root), options=self.options,
                    file=None if self.file is None else str(self.file))

    def env(self, peers):
        return {"TMPDIR": str(self.tmpdir), **peers.env(), "ORVALIS_API_KEY": KEY}

    def names(self):
        """The names in the watched folder (none before it is made)."""
        try:
            return set(os.listdir(self.watched))
        except FileNotFoundError:
            return set()

    def largest(self):
        sizes = [0]
        for path in Path(self.watched).rglob("*") if self.watched.exists() else ():
            try:
                sizes.append(path.stat().st_size)
            except FileNotFoundError:
                pass
        return max(sizes)

    def plant_earlier_release(self):
        """An earlier release's scratch, which says no owner, where this
        row's runs make theirs: a day old and fresh. Returns what of it a
        run must keep: the dataset's lock holder clears its temporaries
        whatever their age, a sweep of TMPDIR what is a day old, a sweep
        beside FILE nothing. In TMPDIR, other programs' names of the forms
        the library's end with are kept whatever their age: an id of 32 hex
        (a uuid4's, an MD5's) two days old, a folder so named holding a
        file, and two ids of 16 hex."""
        in_tmpdir = self.road.startswith("s3") or self.road == "rows"
        others = {}
        if self.road.startswith("local"):
            names = [f".part-0.parquet.0123456789abcdef.tmp.{c * 32}.raw" for c in "ab"]
        elif in_tmpdir:
            names = [f"vantrel-flatfiles-STOCK-1-{FLAT_DAY}-{c * 32}.raw" for c in "ab"] + \
                ["vantrel-store-ab_3x9zq", "vantrel-store-cd_4y0zr"]
            others = {f"x.{'e' * 32}.tmp": "file", f"d.{'f' * 32}.tmp": "folder",
                      "c.0123456789abcdef-fedcba9876543210.tmp": "file"}
        else:
            names = [f"{self.file.name}.{c * 32}.tmp" for c in "ab"]
        self.watched.mkdir(parents=True, exist_ok=True)
        fresh = set()
        for i, name in enumerate(names):
            # Every other one two days old, the rest new.
            when = time.time() - (2 * 86400 if i % 2 == 0 else 0)
            path = self.watched / name
            if name.startswith("vantrel-store-"):
                path.mkdir()
                (path / "part-0.parquet").write_bytes(b"x")
                os.utime(path / "part-0.parquet", (when, when))
            else:
                path.write_bytes(b"x")
            os.utime(path, (when, when))
            if i % 2:
                fresh.add(name)
            if self.members[0] is not None and path.is_dir():
                # As the group's members leave what they share.
                os.chmod(path, 0o2775)
        two_days_ago = time.time() - 2 * 86400
        for name, kind in others.items():
            path = self.watched / name
            if kind == "folder":
                path.mkdir()
                (path / "inside").write_bytes(b"theirs")
                os.utime(path / "inside", (two_days_ago, two_days_ago))
            else:
                path.write_bytes(b"theirs")
            os.utime(path, (two_days_ago, two_days_ago))
        if self.road.startswith("local"):
            return set()
        return fresh | set(others) if in_tmpdir else set(names)

    def after_kill(self):
        """What the next run must find before it starts, as a user would
        leave it: on S3, the killed run's lock goes by hand (a lock there is
        told stale by its age, which no test waits out)."""
        if self.road.startswith("s3"):
            import s3fs

            s3fs.S3FileSystem(**self.options).rm(f"{self.s3.bucket}/{self.prefix}/_vantrel/{FLAT_DATASET}.lock")


@pytest.mark.parametrize("road", ["local", "s3", "flatfile-command", "flatfile-to-path", "rows",
                                  "local-shared-by-a-group", "s3-shared-by-a-group"])
def test_a_flat_file_pull_killed_mid_download_leaves_nothing_the_next_one_keeps_and_a_live_owner_s_is_kept(
        trusted_peers, ff, tmp_path, request, road):
    # A SIGKILL runs no finalizer: what the killed run left (its download
    # beside its reserved name, the folder of a day bound for S3, the
    # scratch beside FILE or in TMPDIR) is cleared by the next run that
    # makes scratch there, by its owner's lock gone; a live owner's is kept.
    # In a store a Unix group shares, the killed run and the live owner are
    # one member, the next run another, who may write the folder and no
    # more; in a TMPDIR a group shares (an S3 store's days), the live
    # owner is that other member too, whose sweep comes first.
    from vantrel import _scratch

    pull = _FlatPull(road, tmp_path, request)
    killed_as, holder_as, next_as = pull.members
    path = ff.write_blob(flatfile_blob.trading_day(["AAPL", "MSFT"], date=int(FLAT_DAY), trades_per_symbol=5)[0])
    # Served slowly, and never ended: the kill comes while it downloads,
    # before anything reads what came.
    ff.script(ff.serving(ff.write_blob(os.urandom(4 * KILLED_AFTER)), check_login=False, chunk=16_384, delay=0.05,
                         end=False) + [{"op": "gate", "name": "never"}])
    with ClientChild(trusted_peers, AS_MEMBER, FLAT_FILE_CHILD, env=pull.env(trusted_peers),
                     **pull.settings(ff, killed_as)) as killed:
        until("a few hundred KB of the day", lambda: pull.largest() >= KILLED_AFTER or killed.proc.poll() is not None)
        killed.proc.send_signal(signal.SIGKILL)
        assert killed.proc.wait(WAIT) == -signal.SIGKILL, killed.stderr()
    # What the killed run left there: its scratch, which names its owner.
    left = pull.names()
    assert any(_scratch.owner_of(name) for name in left), left
    if killed_as is not None:
        assert {os.stat(pull.watched / name).st_uid for name in left} == {killed_as[0]}, left
    pull.after_kill()
    earlier_kept = pull.plant_earlier_release()

    with ClientChild(trusted_peers, AS_MEMBER, HOLDER_CHILD, env=pull.env(trusted_peers), member=holder_as,
                     beside=pull.beside or (str(pull.file) if pull.file else None)) as holder:
        held = holder.expect("holding")
        assert Path(held).parent == pull.watched and Path(held).exists()
        held_names = {Path(held).name, f".vantrel-owner.{_scratch.owner_of(Path(held).name)}.lock"}
        ff.reset()
        ff.serve(path, check_login=False)
        with ClientChild(trusted_peers, AS_MEMBER, FLAT_FILE_CHILD, env=pull.env(trusted_peers),
                         **pull.settings(ff, next_as)) as again:
            assert again.expect("done") == ("1 0" if pull.root else "0"), again.stderr()
            again.finish()
        # Nothing of the killed run's, the live owner's kept, and of an
        # earlier release's what its place keeps.
        output = {pull.file.name} if pull.file else set()
        assert pull.names() == held_names | output | earlier_kept, (left, pull.names())
        assert Path(held).exists()


# --- what a run's start and each day it pulls clear -------------------------

# Two days a row's run fetches after FLAT_DAY, the first held while the
# owner dies.
LATER_DAYS = ["20240103", "20240104"]

# Where the scratch of a row's owners lies (the dataset's temporaries of a
# local ROOT, TMPDIR for a day bound for S3), and the run after one of them
# died: "done" pulls nothing (its day is on disk), "not-over" wants nothing
# (its day is today), "fetched" pulls two days, the owner killed while the
# first downloads, "dry" is a dry run, which only looks: it clears nothing.
SWEEPS = {
    "local-a-run-that-pulls-nothing": ("local", "done"),
    "local-a-day-pulled-after-its-owner-died-mid-run": ("local", "fetched"),
    "s3-a-run-that-pulls-nothing": ("s3", "done"),
    "s3-a-run-that-wants-nothing": ("s3", "not-over"),
    "s3-a-day-pulled-after-its-owner-died-mid-run": ("s3", "fetched"),
    "s3-a-dry-run": ("s3", "dry"),
}


def trading_day(day):
    return flatfile_blob.trading_day(["AAPL", "MSFT"], date=int(day), trades_per_symbol=5)[0]


@pytest.mark.parametrize("case", sorted(SWEEPS))
def test_what_a_gone_owner_left_is_cleared_at_a_run_s_start_and_at_each_day_it_pulls(trusted_peers, ff, tmp_path,
                                                                                    request, monkeypatch, case):
    # A run's start clears what owners gone left, a run that pulls nothing
    # too (on S3, its days were put before its kill); a day pulled clears
    # what an owner that died since left. A live owner's is kept.
    import concurrent.futures
    import tempfile

    from vantrel import _scratch

    road, run = SWEEPS[case]
    pull = _FlatPull(road, tmp_path, request)
    monkeypatch.setenv("TMPDIR", str(pull.tmpdir))
    monkeypatch.setattr(tempfile, "tempdir", str(pull.tmpdir))
    # One day at a time where a day must begin once the owner is gone.
    cfg = config(trusted_peers, flatfiles_max_attempts=1, **({"max_concurrent_requests": 1} if run == "fetched" else {}))

    def backfill(days, dry_run=False):
        return store.backfill_flat_files(str(pull.root), "STOCK", "TRADE_QUOTE", days, config=cfg,
                                         credentials=credentials(), storage_options=pull.options, dry_run=dry_run)

    # The dataset's first day, which makes its folders.
    ff.serve(ff.write_blob(trading_day(FLAT_DAY)), check_login=False)
    assert keys(backfill([FLAT_DAY]).fetched) == [(None, FLAT_DAY)]
    asked = len(ff.requests())

    def holder():
        child = ClientChild(trusted_peers, HOLDER_CHILD, env=pull.env(trusted_peers), beside=pull.beside)
        held = Path(child.expect("holding"))
        assert held.parent == pull.watched and held.exists()
        return child, {held.name, f".vantrel-owner.{_scratch.owner_of(held.name)}.lock"}

    def kill(child, left):
        child.proc.send_signal(signal.SIGKILL)
        assert child.proc.wait(WAIT) == -signal.SIGKILL
        assert left <= pull.names()

    (live, kept), (dying, dead) = holder(), holder()
    with live, dying:
        if run == "fetched":
            first = ff.serving(ff.write_blob(trading_day(LATER_DAYS[0])), check_login=False)
            ff.script(first[:-1] + [{"op": "gate", "name": "first-day"}] + first[-1:],
                      ff.serving(ff.write_blob(trading_day(LATER_DAYS[1])), check_login=False))
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                running = pool.submit(backfill, LATER_DAYS)
                until("the first day asked for", lambda: len(ff.requests()) > asked or running.done())
                kill(dying, dead)
                ff.release("first-day")
                report = running.result(WAIT)
            assert keys(report.fetched) == [(None, day) for day in LATER_DAYS]
        elif run == "dry":
            kill(dying, dead)
            plan = backfill(LATER_DAYS, dry_run=True)
            assert keys(plan.to_fetch) == [(None, day) for day in LATER_DAYS]
            assert len(ff.requests()) == asked
            names = pull.names()
            assert dead <= names and kept <= names, (dead, kept, names)
            return
        else:
            kill(dying, dead)
            report = backfill([FLAT_DAY] if run == "done" else [f"{store._eastern_today():%Y%m%d}"])
            assert report.fetched == report.failed == ()
            assert (len(report.skipped), len(report.not_over)) == ((1, 0) if run == "done" else (0, 1))
            assert len(ff.requests()) == asked
        names = pull.names()
        assert not dead & names and kept <= names, (dead, kept, names)
