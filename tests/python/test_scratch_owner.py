"""The owner of the library's scratch, tested beside the work it protects:
a scratch file or folder (a day's download, a staged output, a store's
day bound for an object store) is its owner's for as long as it is in
use, and only its owner's.

- Beside a sweeper (tests/peers/sweeper.py, another process clearing
  every 10 ms what owners gone left in every folder the library makes
  scratch in: TMPDIR, the dataset's temporaries of a local store, the
  folder of each output), every road that makes scratch ends whole: the
  store's flat-file backfill of several days at the default settings (a
  local root and S3, the local engine and Dask), Client.flatfile_to_path
  and the command's -o FILE to each format, and the rows road; the sweeper
  removed nothing, and nothing is left. Several scratch files of one
  process share a folder there: the days in flight of one backfill, two
  pulls at once into one folder.
- A forked child that drops the scratch it inherited (del, its collector,
  the interpreter's end) leaves its parent's file or folder as it was.
- In a folder whose file system refuses record locks (a shim of the
  tests' own, tests/shims/no_record_locks.c, stands in for an NFS without
  its lock service), a pull goes on: its scratch is named without an
  owner, as an earlier release's, no sweep takes it, and no lock file is
  left.
- The lock file's rename into its name replaces nothing: on a file system
  without renameat2 (tests/shims/no_renameat2.c) the pull's lock still
  goes under its name, held; where the name asked for is another's
  (tests/shims/taken_lock_name.c plants a file there first), the lock goes
  under a new one and the file planted stays as it was.
- A fork while another thread's hold is being made, and stays so (its
  lock's rename held by tests/shims/hold_lock_rename.c), waits for it only
  a bounded while: it returns while the making is still held, and the
  child keeps no descriptor of its parent's locks, whole or half made.
"""
import os
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import vantrel

pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")
import vantrel.store as store  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import fit_encoder  # noqa: E402
import flatfile_blob  # noqa: E402
from stand_ins import FAST_RETRY, ClientChild, vantrel_config  # noqa: E402
from sweeper import LOCK_BEING_MADE  # noqa: E402

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="POSIX record locks, fork and LD_PRELOAD")

KEY = "scratch-owner-key-3b81f4"
DATASET = "flatfile-stock-trade_quote"
# Four weekdays: as many days as a flat-file backfill has in flight.
DAYS = ["20240102", "20240103", "20240104", "20240105"]
# A day's quotes: enough that the days in flight overlap in their writes
# (and the sweeps find them there), few enough for a fraction of a second
# a day; the rows its file holds.
ROWS = 120_000
ROWS_OF_A_DAY = 1 + 3 * ((ROWS - 1) // 3)
WAIT = 60  # seconds; only against hangs
CODES = [1, 4, 103, 101, 0]  # ms_of_day, price type, bid, bid_size, date


def quotes_day(date, rows=ROWS):
    """The flat file of a day of AAPL's `rows` quotes on `date` (YYYYMMDD):
    a first row, then a few differences over and over (quick to build)."""
    first = fit_encoder.encode_row([34_200_000, 8, 15_000, 10, int(date)])
    steps = [fit_encoder.encode_row(d) for d in ([1, 0, 3, 1], [2, 0, -5, -2], [1, 0, 2, 1])]
    data = first + b"".join(steps) * ((rows - 1) // len(steps))
    index = flatfile_blob.stock_entry("AAPL", int(date), 0, len(data))
    return flatfile_blob.header(CODES, len(index), len(data)) + index + data


def config(peers):
    """The default settings but the stand-ins' hosts and one attempt a
    flat file (a connection is scripted for each): several days in flight."""
    return vantrel_config(peers.config(), **FAST_RETRY, flatfiles_max_attempts=1)


def credentials():
    return vantrel.Credentials.from_api_key(KEY)


def left_behind(*folders):
    """The scratch and owner locks left in `folders` and one level below."""
    found = []
    for folder in map(Path, folders):
        for path in [*folder.glob("*"), *folder.glob("*/*")] if folder.is_dir() else ():
            if path.name.endswith((".raw", ".tmp")) or path.name.startswith(".vantrel-owner."):
                found.append(str(path))
    return sorted(found)


@pytest.fixture(scope="module")
def days(ff):
    """{YYYYMMDD: the path of its flat file at the stand-in}."""
    return {day: ff.write_blob(quotes_day(day)) for day in DAYS}


def serve(ff, days, count):
    """`count` connections, each serving the day it is asked for, in
    frames a few milliseconds apart: the days in flight download together."""
    for _ in range(count):
        ff.script(ff.serving(None, check_login=False, days=days, chunk=65_536, delay=0.002))


class References:
    """What each road makes run alone, without a sweeper beside it: the
    bytes each must end with beside one. Made once a module, at first use."""

    def __init__(self, ff, peers, days, folder):
        self.ff, self.peers, self.days, self.folder = ff, peers, days, Path(folder)
        self.made = {}

    def _once(self, name, make):
        if name not in self.made:
            self.made[name] = make(self.folder / name)
        return self.made[name]

    def partitions(self):
        """{day: the bytes of its partition}, of a run one day at a time."""
        def make(root):
            cfg = config(self.peers)
            cfg.max_concurrent_requests = 1
            serve(self.ff, self.days, len(DAYS))
            report = store.backfill_flat_files(root, "STOCK", "TRADE_QUOTE", (DAYS[0], DAYS[-1]), config=cfg,
                                               credentials=credentials())
            assert sorted(f"{p.date:%Y%m%d}" for p in report.fetched) == DAYS, report
            assert {p.rows for p in report.fetched} == {ROWS_OF_A_DAY}, report
            return {day: (root / DATASET / f"date={day}" / "part-0.parquet").read_bytes() for day in DAYS}

        return self._once("partitions", make)

    def output(self, fmt):
        """The bytes of DAYS[0]'s file in `fmt`: flatfile_to_path's, or
        the command's Parquet file."""
        def make(folder):
            folder.mkdir()
            serve(self.ff, self.days, 1)
            with vantrel.Client(api_key=KEY, config=config(self.peers)) as client:
                if fmt == "parquet":
                    from vantrel._store import day as _store_day

                    with client._flatfile_day("STOCK", "TRADE_QUOTE", DAYS[0], str(folder / "day.parquet")) as day:
                        written = _store_day.write(day, _store_day.batches(day))
                else:
                    written = client.flatfile_to_path("STOCK", "TRADE_QUOTE", DAYS[0], str(folder / "day"), fmt)
            return Path(written).read_bytes()

        return self._once(f"output-{fmt}", make)

    def rows(self):
        """The rows road's table of DAYS[0]."""
        def make(folder):
            serve(self.ff, self.days, 1)
            with vantrel.Client(api_key=KEY, config=config(self.peers)) as client:
                table = client.flat_files.request("STOCK", "TRADE_QUOTE", DAYS[0]).to_arrow()
            assert table.num_rows == ROWS_OF_A_DAY
            return table

        return self._once("rows", make)


@pytest.fixture(scope="module")
def references(ff, trusted_peers, days, tmp_path_factory):
    return References(ff, trusted_peers, days, tmp_path_factory.mktemp("references"))


# --- The Dask engine ----------------------------------------------------------

def _trust(pem, endpoints, pin):
    vantrel._testing.trust_extra_roots(pem)
    vantrel._testing.trust_flatfile_pin(endpoints, pin)


def _scratch_in(folder):
    import tempfile

    os.environ["TMPDIR"] = tempfile.tempdir = folder


@pytest.fixture(scope="module")
def dask_cluster(trusted_peers, ff, tmp_path_factory):
    """A LocalCluster of two worker processes of two threads, trusting the
    stand-ins, their TMPDIR a folder of the module's: (client, TMPDIR)."""
    distributed = pytest.importorskip("distributed")
    tmpdir = str(tmp_path_factory.mktemp("dask-tmpdir"))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  env={"ORVALIS_API_KEY": KEY, "TMPDIR": tmpdir}) as cluster:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=WAIT * 1.5)
            client.run(_trust, trusted_peers.trust_pem, ff.endpoints("a"), ff.pin)
            client.run(_scratch_in, tmpdir)
            yield client, Path(tmpdir)


# --- A sweeper beside every road that makes scratch ---------------------------

class Road:
    """A road's run: the folders it makes scratch in (`swept`), `run()`
    making what it makes ({name: bytes or table}), and what that must be."""

    def __init__(self, swept, run, expected):
        self.swept, self.run, self.expected = [str(f) for f in swept], run, expected


def backfill_road(engine, where):
    def road(ctx):
        options, tmpdir = {}, ctx.tmpdir
        if engine == "dask":
            _, tmpdir = ctx.request.getfixturevalue("dask_cluster")
        if where == "local":
            root = ctx.tmp_path / "data"
            swept = [tmpdir, root / "_vantrel" / "tmp" / DATASET]
        else:
            pytest.importorskip("s3fs")
            s3 = ctx.request.getfixturevalue("s3")
            root, options = s3.url(f"swept-{ctx.tmp_path.name.lower()}"), s3.storage_options
            swept = [tmpdir]

        def run():
            import fsspec

            serve(ctx.ff, ctx.references.days, len(DAYS))
            report = store.backfill_flat_files(root, "STOCK", "TRADE_QUOTE", (DAYS[0], DAYS[-1]),
                                               config=config(ctx.peers), engine=engine, storage_options=options,
                                               # The workers' own, from their environment.
                                               credentials=credentials() if engine == "local" else None)
            assert report.failed == (), report.failed
            fs, path = fsspec.core.url_to_fs(str(root), **options)
            return {day: fs.cat_file(f"{path}/{DATASET}/date={day}/part-0.parquet") for day in DAYS}

        return Road(swept, run, ctx.references.partitions())

    return road


def to_path_road(fmt):
    # Two pulls at once into one folder: two scratch files of one process
    # there, one ending while the other is written.
    def road(ctx):
        out = ctx.tmp_path / "out"
        out.mkdir()

        def run():
            serve(ctx.ff, ctx.references.days, 2)
            with vantrel.Client(api_key=KEY, config=config(ctx.peers)) as client:
                written = at_once(lambda name: client.flatfile_to_path("STOCK", "TRADE_QUOTE", DAYS[0],
                                                                       str(out / name), fmt), ["one", "two"])
            return {Path(path).name: Path(path).read_bytes() for path in written}

        expected = ctx.references.output(fmt)
        return Road([out, ctx.tmpdir], run, {f"{name}.{fmt}": expected for name in ("one", "two")})

    return road


# The command in a process of its own, as a user runs it.
COMMAND_CHILD = """
    from vantrel import _cli

    vantrel._testing.trust_flatfile_pin(settings["ff_endpoints"], settings["ff_pin"])
    say("done", _cli.main(["flatfile", "STOCK", "TRADE_QUOTE", settings["day"], "-o", settings["file"], "--quiet"]))
"""


def command_road(fmt):
    def road(ctx):
        out = ctx.tmp_path / "out"
        out.mkdir()
        file = out / f"day.{fmt}"

        def run():
            serve(ctx.ff, ctx.references.days, 1)
            env = {**ctx.peers.env(), "ORVALIS_API_KEY": KEY, "TMPDIR": str(ctx.tmpdir)}
            with ClientChild(ctx.peers, COMMAND_CHILD, env=env, ff_endpoints=ctx.ff.endpoints("a"), ff_pin=ctx.ff.pin,
                             day=DAYS[0], file=str(file)) as child:
                assert child.expect("done") == "0", child.stderr()
                child.finish()
            return {file.name: file.read_bytes()}

        return Road([out, ctx.tmpdir], run, {file.name: ctx.references.output(fmt)})

    return road


def rows_road(ctx):
    # Two pulls at once, both scratch in TMPDIR.
    def run():
        serve(ctx.ff, ctx.references.days, 2)
        with vantrel.Client(api_key=KEY, config=config(ctx.peers)) as client:
            tables = at_once(lambda name: client.flat_files.request("STOCK", "TRADE_QUOTE", DAYS[0]).to_arrow(),
                             ["one", "two"])
        return dict(zip(["one", "two"], tables))

    expected = ctx.references.rows()
    return Road([ctx.tmpdir], run, {"one": expected, "two": expected})


def at_once(pull, names):
    """pull(name) for each name, on threads of their own at once; the
    results in order (the first error raised)."""
    results, errors = {}, []

    def one(name):
        try:
            results[name] = pull(name)
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=one, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    if errors:
        raise errors[0]
    assert not any(thread.is_alive() for thread in threads), "a pull did not end"
    return [results[name] for name in names]


ROADS = {
    "backfill-local-root": backfill_road("local", "local"),
    "backfill-s3": backfill_road("local", "s3"),
    "backfill-dask-local-root": backfill_road("dask", "local"),
    "backfill-dask-s3": backfill_road("dask", "s3"),
    **{f"flatfile-to-path-{fmt}": to_path_road(fmt) for fmt in ("csv", "jsonl", "json", "html")},
    **{f"command-{fmt}": command_road(fmt) for fmt in ("csv", "jsonl", "json", "html", "parquet")},
    "rows": rows_road,
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_sweeper_beside_a_live_run_removes_nothing_of_it_and_the_run_ends_whole(
        ff, trusted_peers, references, sweeping, tmp_path, monkeypatch, request, road):
    import tempfile

    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmpdir))
    monkeypatch.setattr(tempfile, "tempdir", str(tmpdir))
    work = ROADS[road](types.SimpleNamespace(ff=ff, peers=trusted_peers, references=references, tmpdir=tmpdir,
                                             tmp_path=tmp_path, request=request))
    with sweeping(work.swept) as swept:
        made = work.run()
    assert sorted(made) == sorted(work.expected)
    for name, expected in work.expected.items():
        assert made[name] == expected, f"{name} is not what the road makes alone"
    # Nothing of the live run's was taken for a gone owner's, and its end
    # left nothing: not a scratch file, not an owner's lock.
    # (The sweeper swept all along, once more after the run, and ended well.)
    assert swept.removed == [], swept.removed
    assert swept.sweeps >= 2
    assert left_behind(*work.swept) == []


# --- A forked child's inherited scratch ----------------------------------------

# A scratch of this process's (a file beside `where`, or a folder in
# TMPDIR) with the parent's bytes in it, then a fork whose child drops its
# inherited object and ends `ending`; then what the parent finds. Run in an
# interpreter of its own: the test's process never forks with threads.
FORK_CHILD = """
import gc, json, os, sys
import vantrel
from vantrel import _scratch

kind, ending, where = sys.argv[1:4]
held = vantrel._testing.scratch_beside(where) if kind == "file" else _scratch.make_folder("vantrel-forked")
written = held.path if kind == "file" else os.path.join(held.path, "written")
with open(written, "wb") as f:
    f.write(b"the parent's")
folder = os.path.dirname(held.path)
lock = os.path.join(folder, f".vantrel-owner.{_scratch.owner_of(os.path.basename(held.path))}.lock")
pid = os.fork()
if pid == 0:
    if ending == "del":
        del held
    elif ending == "collector":
        cycle = [held]
        cycle.append(cycle)
        del held, cycle
        gc.collect()
    if ending == "sys.exit":
        sys.exit(0)  # the interpreter's end drops what it still holds
    os._exit(0)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
found = {"status": status, "there": os.path.exists(held.path), "lock": os.path.exists(lock), "bytes": None}
if os.path.exists(written):
    with open(written, "rb") as f:
        found["bytes"] = f.read().decode()
held.remove()
found["gone"] = not os.path.exists(held.path) and not os.path.exists(lock)
print(json.dumps(found))
"""


@pytest.mark.parametrize("ending", ["del", "collector", "sys.exit"])
@pytest.mark.parametrize("kind", ["file", "folder"])
def test_a_forked_child_that_drops_an_inherited_scratch_leaves_the_parent_s_as_it_found_it(tmp_path, kind, ending):
    import json
    import subprocess

    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    done = subprocess.run([sys.executable, "-c", FORK_CHILD, kind, ending, str(tmp_path / "day.csv")],
                          env={**os.environ, "TMPDIR": str(tmpdir)}, capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    # The child ended well; the parent's scratch, its bytes and its owner's
    # lock are as they were, and the parent's own removal still takes them.
    assert found == {"status": 0, "there": True, "lock": True, "bytes": "the parent's", "gone": True}, done.stderr


# The same child made without fork()'s handlers: by the async-signal-safe
# _Fork() (glibc 2.34 and later), or by the fork system call itself.
HANDLERLESS_FORK = """
import ctypes, platform
libc = ctypes.CDLL(None, use_errno=True)
if WAY == "_Fork":
    FORK = libc._Fork
else:
    libc.syscall.restype = ctypes.c_long
    FORK = lambda: libc.syscall({"x86_64": 57}[platform.machine()])
"""


def handlerless_ways():
    import ctypes
    import platform

    ways = []
    if hasattr(ctypes.CDLL(None), "_Fork"):
        ways.append("_Fork")
    if platform.machine() == "x86_64":
        ways.append("fork-system-call")
    return ways or [pytest.param("none", marks=pytest.mark.skip(reason="no way here to fork without the handlers"))]


@pytest.mark.parametrize("ending", ["del", "sys.exit"])
@pytest.mark.parametrize("kind", ["file", "folder"])
@pytest.mark.parametrize("way", handlerless_ways())
def test_a_child_made_without_the_fork_handlers_that_drops_an_inherited_scratch_leaves_the_parent_s_as_it_found_it(
        tmp_path, way, kind, ending):
    import json
    import subprocess

    script = FORK_CHILD.replace("pid = os.fork()\n", f"WAY = {way!r}\n{HANDLERLESS_FORK}\npid = FORK()\n", 1)
    assert "pid = FORK()" in script
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    done = subprocess.run([sys.executable, "-c", script, kind, ending, str(tmp_path / "day.csv")],
                          env={**os.environ, "TMPDIR": str(tmpdir)}, capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found == {"status": 0, "there": True, "lock": True, "bytes": "the parent's", "gone": True}, done.stderr


# --- The tests' shims (tests/shims/), before the C library --------------------

@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    """shim(NAME): the path of tests/shims/NAME.c's shared object."""
    import shutil

    from shims import built

    if not (os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")):
        pytest.skip("no C compiler for the tests' shims")
    folder = tmp_path_factory.mktemp("shims")
    return lambda name: built(name, folder)


# --- A folder whose file system refuses record locks --------------------------

@pytest.fixture(scope="module")
def no_record_locks(shim):
    """The no_record_locks shim's shared object (tests/shims/)."""
    return shim("no_record_locks")


# A pull of DAYS[0] under the shim: to FILE when given, else its rows.
NO_LOCKS_CHILD = """
    import hashlib

    vantrel._testing.trust_flatfile_pin(settings["ff_endpoints"], settings["ff_pin"])
    try:
        with vantrel.Client(api_key=settings["key"], config=vantrel_config(settings["config"],
                                                                           flatfiles_max_attempts=1)) as client:
            if settings["file"]:
                say("done", client.flatfile_to_path("STOCK", "TRADE_QUOTE", settings["day"], settings["file"]))
            else:
                table = client.flat_files.request("STOCK", "TRADE_QUOTE", settings["day"]).to_arrow()
                say("done", table.num_rows, table.combine_chunks().equals(table))
    except vantrel.OrvalisError as e:
        say("error", type(e).__name__, str(e))
"""


def scratch_names(folder):
    from vantrel import _scratch

    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return set()
    return {name for name in names if _scratch.owner_of(name) is not None or name.startswith(".vantrel-owner.")}


@pytest.mark.parametrize("road", ["rows", "flatfile-to-path"])
def test_a_pull_into_a_folder_that_refuses_record_locks_goes_on_without_an_owner_and_leaves_no_lock(
        ff, trusted_peers, references, no_record_locks, sweeping, tmp_path, road):
    from vantrel import _scratch

    tmpdir, out = tmp_path / "tmpdir", tmp_path / "out"
    tmpdir.mkdir()
    out.mkdir()
    watched = tmpdir if road == "rows" else out
    file = None if road == "rows" else out / "day.csv"
    # The day's first bytes, then held: its download is there to be seen.
    ff.script(ff.serving(None, check_login=False, days=references.days, end=False)
              + [{"op": "gate", "name": "seen"}, {"op": "end"}])
    env = {"LD_PRELOAD": str(no_record_locks), "TMPDIR": str(tmpdir)}
    seen = set()
    with sweeping([watched]) as swept, \
            ClientChild(trusted_peers, NO_LOCKS_CHILD, env=env, ff_endpoints=ff.endpoints("a"), ff_pin=ff.pin,
                        key=KEY, day=DAYS[0], file=None if file is None else str(file)) as child:
        try:
            deadline = time.monotonic() + WAIT
            # The download's scratch, held at the gate: the lock file being
            # made before the refusal may come first, and goes.
            while child.proc.poll() is None:
                seen |= scratch_names(watched)
                if any(not LOCK_BEING_MADE.fullmatch(name) for name in seen):
                    break
                assert time.monotonic() < deadline, "no download began"
                time.sleep(0.005)
        finally:
            ff.release("seen")
        said = child.expect("done")
        seen |= scratch_names(watched)
        child.finish()
    if file is None:
        rows = references.rows()
        assert said == f"{rows.num_rows} True", said
    else:
        assert said == str(file) and file.read_bytes() == references.output("csv")
    # Named as an earlier release named its scratch, without an owner: no
    # sweep takes it, and no lock file came to be or was left. What the
    # watch may catch besides is the lock file being made before the
    # refusal, which its maker removes (or the sweeper, winning that race).
    scratch = {name for name in seen if not LOCK_BEING_MADE.fullmatch(name)}
    assert scratch and all(_scratch.owner_of(name) == "" for name in scratch), seen
    assert scratch_names(watched) == set()
    assert swept.removed == [], swept.removed


# --- What other programs and users put in TMPDIR -------------------------------

# Every sweep of TMPDIR that runs make: a store run's start (one that wants
# nothing: its day is not over) and the folder of a day bound for an
# object store, each once. Run in an interpreter of its own, killed by the
# timeout where a sweep hangs.
TMPDIR_SWEEPS_CHILD = """
import sys
import vantrel
import vantrel.store as store
from vantrel import _scratch

report = store.backfill_flat_files(sys.argv[1], "STOCK", "TRADE_QUOTE", [f"{store._eastern_today():%Y%m%d}"],
                                   credentials=vantrel.Credentials.from_api_key("k"))
assert report.fetched == report.failed == () and len(report.not_over) == 1, report
_scratch.make_folder("vantrel-store").remove()
print("done")
"""

HEX32 = "0123456789abcdef0123456789abcdef"
PAIR = "fedcba9876543210-0123456789abcdef"
# A dead owner's day of the rows road, its lock gone: the sweeps did run.
DEAD_ONES = f"vantrel-flatfiles-STOCK-1-20240102.{PAIR}.raw"


def _fifo(path):
    os.mkfifo(path, 0o644)


def _file(path):
    path.write_bytes(b"theirs")


def _folder_holding_a_file(path):
    path.mkdir()
    _file(path / "inside")


# What is put in TMPDIR besides DEAD_ONES: {name: how it is made}, all kept.
PLANTED = {
    # Another local user's FIFO under a lock's name, beside the scratch it
    # would tell the owner of (untold: kept), and under a half-made lock's.
    "fifos-under-lock-names": {
        ".vantrel-owner.00112233445566ff.lock": _fifo,
        "vantrel-flatfiles-STOCK-1-20240102.00112233445566ff-0000000000000001.raw": _file,
        ".vantrel-owner.0011223344556677.lock.8899aabbccddeeff.tmp": _fifo,
    },
    # Other programs' names of the forms the library's end with: an id of
    # 32 hex (a uuid4's, an MD5's), a folder so named, two ids of 16 hex.
    "other-programs-names": {
        f"x.{HEX32}.tmp": _file,
        f"x.{HEX32}.raw": _file,
        f"d.{HEX32}.tmp": _folder_holding_a_file,
        f"c.{PAIR}.tmp": _file,
        f"w.{PAIR}.tmp": _folder_holding_a_file,
    },
}


@pytest.mark.parametrize("planted", sorted(PLANTED))
def test_the_sweeps_of_tmpdir_end_and_keep_what_others_put_there(tmp_path, planted):
    import subprocess

    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    two_days_ago = time.time() - 2 * 86400
    for name, make in PLANTED[planted].items():
        make(tmpdir / name)
        for path in (tmpdir / name, tmpdir / name / "inside"):
            if path.exists() and not path.is_fifo():
                os.utime(path, (two_days_ago, two_days_ago))
    _file(tmpdir / DEAD_ONES)
    try:
        done = subprocess.run([sys.executable, "-c", TMPDIR_SWEEPS_CHILD, str(tmp_path / "data")],
                              env={**os.environ, "TMPDIR": str(tmpdir)}, capture_output=True, text=True,
                              timeout=WAIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a sweep of TMPDIR did not end within {WAIT} s")
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
    assert sorted(os.listdir(tmpdir)) == sorted(PLANTED[planted])
    for name, make in PLANTED[planted].items():
        if make is _folder_holding_a_file:
            assert (tmpdir / name / "inside").read_bytes() == b"theirs", name


# --- A lock file's rename into its name --------------------------------------

# How the rename of the lock file into its name meets the folder: {row:
# (the shims before the C library, in order; whether its first name is
# another's)}. no_renameat2 stands in for a file system without renameat2
# (the fallback links the lock in); taken_lock_name plants a regular file
# at the first name asked for, just before the rename, as another user
# who learnt the name would.
RENAMES = {
    "renameat2-refused": (["no_renameat2"], False),
    "renameat2-refused-name-taken": (["taken_lock_name", "no_renameat2"], True),
    "name-taken": (["taken_lock_name"], True),
}
PLANTED_BYTES = b"another user's file\n"


def write_locked(path):
    """Whether someone holds a write lock on the regular file at `path`, as
    another process asks (F_GETLK: a read lock's conflict)."""
    import fcntl
    import stat
    import struct

    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        # struct flock: l_type, l_whence, l_start, l_len, l_pid.
        asked = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0)
        return struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, asked))[0] == fcntl.F_WRLCK
    finally:
        os.close(fd)


@pytest.mark.parametrize("row", sorted(RENAMES))
def test_a_pull_s_lock_goes_under_a_name_of_its_own_without_renameat2_and_beside_a_taken_name(
        ff, trusted_peers, references, shim, sweeping, tmp_path, row):
    import contextlib

    from vantrel import _scratch

    shims, taken = RENAMES[row]
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    notes = tmp_path / "notes"
    # The day's first bytes, then held: its download is there to be seen.
    ff.script(ff.serving(None, check_login=False, days=references.days, end=False)
              + [{"op": "gate", "name": "seen"}, {"op": "end"}])
    env = {"LD_PRELOAD": " ".join(str(shim(name)) for name in shims), "TMPDIR": str(tmpdir),
           "NO_RENAMEAT2_NOTES": str(notes), "TAKEN_LOCK_NAME_NOTES": str(notes)}
    # A sweep beside would take the planted file, which no one holds, for a
    # dead owner's lock left alone: the rows that plant one run none.
    with (contextlib.nullcontext() if taken else sweeping([tmpdir])) as swept, \
            ClientChild(trusted_peers, NO_LOCKS_CHILD, env=env, ff_endpoints=ff.endpoints("a"), ff_pin=ff.pin,
                        key=KEY, day=DAYS[0], file=None) as child:
        try:
            deadline = time.monotonic() + WAIT
            while not (owned := [name for name in scratch_names(tmpdir) if _scratch.owner_of(name)]) \
                    and child.proc.poll() is None:
                assert time.monotonic() < deadline, "no download began"
                time.sleep(0.005)
            # The download is held: its owner's lock is as it is while in use.
            tags = {_scratch.owner_of(name) for name in owned}
            lock = tmpdir / f".vantrel-owner.{min(tags, default='')}.lock"
            held = len(tags) == 1 and lock.exists() and write_locked(lock)
            told = notes.read_text().splitlines() if notes.exists() else []
            planted = [line.split(" ", 1)[1] for line in told if line.startswith("planted ")]
            inode = (tmpdir / planted[0]).stat().st_ino if planted else None
        finally:
            ff.release("seen")
        said = child.expect("done")
        child.finish()
    rows = references.rows()
    assert said == f"{rows.num_rows} True", said
    assert held, f"no held lock of the download's owner {tags}: {owned}"
    refused = [line.split(" ", 1)[1] for line in told if line.startswith("refused ")]
    if taken:
        # The name asked for first was another's: the lock went under a new
        # one, and the file there was neither replaced nor removed.
        assert len(planted) == 1 and planted[0] != lock.name, told
        assert (tmpdir / planted[0]).read_bytes() == PLANTED_BYTES
        assert (tmpdir / planted[0]).stat().st_ino == inode
    # Each rename asked of a file system without renameat2 went by the
    # fallback, the last into the lock's name; one more where the sweeper
    # beside took a lock file being made (its maker draws another name).
    if "no_renameat2" in shims:
        assert refused[:len(planted)] == planted and refused[-1] == lock.name, told
        raced = [] if taken else swept.raced
        assert len(refused) - len(planted) - 1 <= len(raced), (told, raced)
    else:
        assert refused == [], told
    # The lock went with the pull's end; nothing of its is left.
    assert scratch_names(tmpdir) == set(planted), sorted(os.listdir(tmpdir))
    if not taken:
        assert swept.removed == [], swept.removed


# --- A fork while a hold is being made ----------------------------------------

# A hold in folder A, then one in folder B made on another thread and held
# in its lock's rename (the hold_lock_rename shim), the holds' mutex taken
# meanwhile; then a fork. What the fork, its child and the parent then
# find, as JSON. Run in an interpreter of its own, under the shim.
FORK_DURING_MAKING = """
import json, os, sys, threading, time
import vantrel
from vantrel import _scratch

a, b, marks = sys.argv[1:4]
GUARD = 30  # seconds; only against a hang, as the shim's


def release():
    # Without waiting: a shim past its guard reads the FIFO no more.
    try:
        os.close(os.open(os.path.join(marks, "release"), os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def fds_into(*folders):
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if any(target.startswith(folder + "/") for folder in folders):
            found.append(target)
    return sorted(found)


earlier = vantrel._testing.scratch_beside(os.path.join(a, "day.csv"))
made = []
maker = threading.Thread(target=lambda: made.append(vantrel._testing.scratch_beside(os.path.join(b, "day.csv"))))
maker.start()
deadline = time.monotonic() + GUARD
while not os.path.exists(os.path.join(marks, "entered")):
    assert time.monotonic() < deadline, "the hold's making never reached its rename"
    time.sleep(0.005)
# The making holds the holds' mutex until released here, or past the
# shim's guard: a fork that waited for it finds it ended.
told, tell = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(told)
    found = {"fds": fds_into(a, b)}
    try:
        own = vantrel._testing.scratch_beside(os.path.join(b, "child.csv"))
        tag = _scratch.owner_of(os.path.basename(own.path))
        found["own"] = {"tag": tag, "lock": os.path.exists(os.path.join(b, f".vantrel-owner.{tag}.lock"))}
        own.remove()
    except Exception as e:  # noqa: BLE001 - told to the parent
        found["own"] = repr(e)
    os.write(tell, json.dumps(found).encode())
    os._exit(0)
os.close(tell)
ended_first = os.path.exists(os.path.join(marks, "left"))
release()
maker.join(GUARD)
with os.fdopen(told, "rb") as f:
    child = json.loads(f.read() or b"null")
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
tags = [_scratch.owner_of(os.path.basename(held.path)) for held in (earlier, *made)]
print(json.dumps({
    "fork returned while the making was held": not ended_first,
    "child status": status,
    "child": child,
    "parent's tags": tags,
    "maker ended": not maker.is_alive() and len(made) == 1,
    # This process's own sweep tells its own locks held, as another's would.
    "swept": _scratch.clear_dead(a) + _scratch.clear_dead(b),
}))
for held in (earlier, *made):
    held.remove()
print(json.dumps(sorted(os.listdir(a)) + sorted(os.listdir(b))))
"""


def test_a_fork_while_another_thread_makes_a_hold_returns_and_its_child_holds_nothing_of_the_parent_s(shim, tmp_path):
    import json
    import subprocess

    a, b, marks = tmp_path / "a", tmp_path / "b", tmp_path / "marks"
    for folder in (a, b, marks):
        folder.mkdir()
    os.mkfifo(marks / "release")
    env = {**os.environ, "LD_PRELOAD": str(shim("hold_lock_rename")), "HOLD_LOCK_RENAME_DIR": str(marks),
           "HOLD_LOCK_RENAME_IN": str(b), "HOLD_LOCK_RENAME_MS": "30000"}
    try:
        done = subprocess.run([sys.executable, "-c", FORK_DURING_MAKING, str(a), str(b), str(marks)], env=env,
                              capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program did not end within {WAIT} s; stderr:\n{e.stderr}")
    assert done.returncode == 0, done.stderr
    found, left = map(json.loads, done.stdout.splitlines())
    tags = found.pop("parent's tags")
    child = found.pop("child")
    # The fork went on without the making, which ended whole after it; the
    # child inherited no descriptor of a lock, whole or half made, and
    # took a hold of its own, under a tag of its own.
    assert found == {"fork returned while the making was held": True, "child status": 0, "maker ended": True,
                     "swept": []}, done.stderr
    assert child is not None and child["fds"] == [], child
    assert isinstance(child["own"], dict) and child["own"]["lock"], child
    assert child["own"]["tag"] not in tags and len(set(tags)) == 2 and all(tags), (child, tags)
    assert left == [], left
