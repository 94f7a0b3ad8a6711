"""Nothing of an earlier run lands once the next run holds a dataset's lock,
however the earlier one ended, as the store writes: a Dask run stopped by
Ctrl-C, or whose driver was killed, while one partition's write was held
(its request at the market-data stand-in's gate on a local ROOT; its PUT at
the S3 stand-in on S3), and a local-engine run paused (SIGSTOP, a laptop
suspended) during its PUT. The next run serves fewer rows for that
partition than the earlier one fetched, so the copy left in the store says
which run won.

Every moment a row depends on is made by it: a held call or PUT, a paused
process, a lock aged at the stand-in. Every wait has a generous limit that
only guards against a hang.
"""
import contextlib
import json
import os
import secrets
import signal
import subprocess
import sys
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import vantrel

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")
pytest.importorskip("s3fs")
import fsspec  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import vantrel.store as store  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from dask_runs import KILLED_DRIVER, TrustStandIns, store_tasks, waited_for  # noqa: E402
from stand_ins import FAST_RETRY, vantrel_config  # noqa: E402

# The workers' key: in their environment only, never in a graph.
KEY = "store-fence-key-" + secrets.token_hex(12)
METHOD = "stock_history_trade"
SYMBOLS = ["AAPL", "MSFT", "QQQ"]
DAYS = ["20240102", "20240103"]
# The partition whose write is held, and the rows the next run's copy of it
# holds (the earlier run's holds the whole day).
HELD = ("AAPL", "20240102")
FEW = 7
# A partition of the next run's alone, whose call is held to keep that run
# holding the lock.
LAST = ("MSFT", "20240104")
WAIT = 60  # seconds; a guard against a hang, never a measurement


@pytest.fixture(scope="module")
def cluster(trusted_peers):
    """A LocalCluster of two worker processes of four threads, with the key
    in their environment."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=4, processes=True, dashboard_address=None,
                                  env={"ORVALIS_API_KEY": KEY}) as made:
        with distributed.Client(made) as client:
            client.register_plugin(TrustStandIns(trusted_peers.trust_pem), name="trust-stand-ins")
            client.wait_for_workers(2, timeout=WAIT * 1.5)
            yield client


def config(peers, name, max_concurrent_requests=2):
    return vantrel_config(peers.config(), **{**FAST_RETRY, "bulk_fetch": "off",
                                             "max_concurrent_requests": max_concurrent_requests,
                                             "client_type": f"vantrel-store-fence-test/{name}"})


def wait_for_the_workers_to_end_the_store_s_tasks(cluster):
    waited_for("the workers to end the store's tasks", lambda: not any(cluster.run(store_tasks).values()))


def fewer_rows_for_the_next_run(peers):
    """The next call of the held partition gets only its first FEW rows."""
    symbol, day = HELD
    peers.script("GetStockHistoryTrade", {"dataset": True, "first_rows": FEW, "when": {"symbol": symbol, "date": day}})


class Where:
    """The run's dataset, on a local ROOT or in a folder of its own on S3."""

    def __init__(self, tmp_path, s3=None):
        self.s3 = s3
        if s3 is None:
            self.url, self.options = str(tmp_path / "data"), None
        else:
            self.prefix = f"fence-{uuid.uuid4().hex}"
            self.url, self.options = s3.url(self.prefix), dict(s3.storage_options)
        self.fs, self.root = fsspec.core.url_to_fs(self.url, **(self.options or {}))

    def key(self, symbol, day):
        """The held partition's key in the bucket."""
        return f"{self.prefix}/{METHOD}/symbol={symbol}/date={day}/part-0.parquet"

    def lock_key(self):
        return f"{self.prefix}/_vantrel/{METHOD}.lock"

    def path(self, symbol, day):
        return f"{self.root}/{METHOD}/symbol={symbol}/date={day}/part-0.parquet"

    def has(self, symbol, day):
        self.fs.invalidate_cache()
        return self.fs.exists(self.path(symbol, day))

    def rows(self, symbol, day):
        """The rows of the partition's file as the store holds it."""
        self.fs.invalidate_cache()
        with self.fs.open(self.path(symbol, day), "rb") as f:
            return pq.read_table(f).num_rows

    def held_put(self):
        """The S3 stand-in's answers to the PUTs of the held partition."""
        key = self.key(*HELD)
        return [r["status"] for r in self.s3.requests() if r["method"] == "PUT" and r["key"] == key]

    def hold_the_put(self):
        self.s3.reset_requests()
        self.s3.hold("PUT", self.key(*HELD), at_most=1)


def interrupt_once(ready):
    """Sends SIGINT to the main thread, as a Ctrl-C would, once `ready()`;
    the thread doing it."""
    main = threading.main_thread().ident

    def interrupt():
        with contextlib.suppress(AssertionError):
            waited_for("the write held", ready)
        signal.pthread_kill(main, signal.SIGINT)

    thread = threading.Thread(target=interrupt)
    thread.start()
    return thread


@pytest.mark.timeout(150)
@pytest.mark.parametrize("where", ["local", "s3"])
def test_a_stopped_dask_run_s_write_under_way_lands_nothing_over_the_next_run_s_copy(cluster, trusted_peers, tmp_path,
                                                                                     request, where):
    # Ctrl-C while one partition's write is held: on a local ROOT its
    # request (the worker checks the lock right before its rename, which
    # is the write); on S3 its PUT (the whole upload, after the check).
    # Every worker answers the stop, the lock is left released for no time,
    # and the same run again (with a day more) takes it at once and writes
    # that partition with fewer rows. The held write goes on while that run
    # still holds the lock (its call of the day more held), and ends before
    # that run does.
    peers = trusted_peers
    place = Where(tmp_path, request.getfixturevalue("s3") if where == "s3" else None)
    # Leases for the two held calls and two more: the next run's partition
    # of the held one's, first of its jobs, never waits for one of them.
    cfg = config(peers, f"stopped-{where}", max_concurrent_requests=4)
    gate, last_gate = (f"fence-stopped-{uuid.uuid4().hex}" for _ in range(2))
    if where == "local":
        peers.script("GetStockHistoryTrade", {"dataset": True, "gate": gate,
                                              "when": {"symbol": HELD[0], "date": HELD[1]}})
        held = lambda: HELD in [(c["query"]["params"]["symbol"],  # noqa: E731
                                 c["query"]["params"]["date"].replace("-", ""))
                                for c in peers.open_calls("GetStockHistoryTrade")]
    else:
        place.hold_the_put()
        held = lambda: place.s3.held() >= 1  # noqa: E731

    def let_go():
        peers.release(gate)
        if where == "s3":
            place.s3.let_go()

    try:
        interrupter = interrupt_once(held)
        try:
            with pytest.raises(KeyboardInterrupt):
                store.backfill(place.url, METHOD, SYMBOLS, DAYS, config=cfg, engine="dask",
                               storage_options=place.options)
        finally:
            interrupter.join(WAIT)
        assert held(), "the partition's write was never held"
        lock = json.loads(place.fs.cat_file(f"{place.root}/_vantrel/{METHOD}.lock"))
        assert lock.get("released") and lock["workers_for"] == 0, lock
        stopped_tasks = {key for keys in cluster.run(store_tasks).values() for key in keys}
        assert stopped_tasks
        fewer_rows_for_the_next_run(peers)
        peers.script("GetStockHistoryTrade", {"dataset": True, "gate": last_gate,
                                              "when": {"symbol": LAST[0], "date": LAST[1]}})
        with ThreadPoolExecutor(1) as running:
            future = running.submit(store.backfill, place.url, METHOD, SYMBOLS, DAYS + [LAST[1]], config=cfg,
                                    engine="dask", storage_options=place.options)
            try:
                waited_for("the next run's copy", lambda: place.has(*HELD) or future.done())
                assert not future.done(), future.result()
                let_go()
                waited_for("the stopped run's task to end", lambda: not stopped_tasks & {
                    key for keys in cluster.run(store_tasks).values() for key in keys})
                assert not future.done(), future.result()
            finally:
                peers.release(last_gate)
            report = future.result(timeout=WAIT)
    finally:
        let_go()
        peers.release(last_gate)
    wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert HELD in [(p.symbol, f"{p.date:%Y%m%d}") for p in report.fetched], report
    assert report.failed == ()
    # The next run's copy is the one left.
    assert place.rows(*HELD) == FEW
    if where == "s3":
        # The next run's PUT, then the stopped run's, refused.
        assert place.held_put() == [200, 412]


@pytest.mark.timeout(150)
def test_a_killed_dask_driver_s_upload_under_way_lands_nothing_over_the_next_run_s_copy(cluster, trusted_peers, s3,
                                                                                        tmp_path, monkeypatch):
    # The driver is killed while one partition's PUT is held; the next run
    # waits out the span its workers were told (refreshed every 3 s, each
    # confirming the lock for 4.5), takes the lock and writes the partition
    # with fewer rows. Then the held PUT goes on.
    peers = trusted_peers
    stale = 9.0
    monkeypatch.setattr(store, "lock_stale_after", stale)
    place = Where(tmp_path, s3)
    settings = {**FAST_RETRY, "bulk_fetch": "off", "max_concurrent_requests": 2,
                "client_type": "vantrel-store-fence-test/killed"}
    cfg = vantrel_config(peers.config(), **settings)
    setup = {"peers": str(ROOT / "tests" / "peers"), "stale": stale, "config": repr(peers.config()),
             "settings": settings, "scheduler": cluster.scheduler.address, "root": place.url,
             "symbols": SYMBOLS, "days": DAYS, "storage_options": place.options}
    place.hold_the_put()
    try:
        driver = subprocess.Popen([sys.executable, "-c", KILLED_DRIVER, json.dumps(setup)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            with contextlib.suppress(AssertionError):
                waited_for("the PUT held", lambda: s3.held() >= 1 or driver.poll() is not None)
            assert driver.poll() is None, driver.communicate()[1]
        finally:
            driver.kill()
            driver.wait(WAIT)
            driver.stderr.close()
        fewer_rows_for_the_next_run(peers)
        report = store.backfill(place.url, METHOD, SYMBOLS, DAYS, config=cfg, engine="dask",
                                storage_options=place.options)
    finally:
        s3.let_go()
    wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert HELD in [(p.symbol, f"{p.date:%Y%m%d}") for p in report.fetched], report
    assert report.failed == ()
    assert place.rows(*HELD) == FEW
    assert place.held_put() == [200, 412]


# A local-engine run of its own process, paused by the test (SIGSTOP) once
# its PUT is held.
PAUSED_RUN = r"""
import json, sys
setup = json.loads(sys.argv[1])
sys.path.insert(0, setup["peers"])
import vantrel, vantrel.store
from stand_ins import vantrel_config
vantrel._testing.trust_extra_roots(setup["pem"])
cfg = vantrel_config(eval(setup["config"]), **setup["settings"])
try:
    report = vantrel.store.backfill(setup["root"], "stock_history_trade", setup["symbols"], setup["days"],
                                    config=cfg, credentials=vantrel.Credentials.from_api_key(setup["key"]),
                                    storage_options=setup["storage_options"])
    print(json.dumps({"fetched": len(report.fetched)}))
except vantrel.OrvalisError as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
"""


def paused_beside_the_next_run(peers, s3, place, settings, symbol, method, key, next_run):
    """Runs a local-engine run of `symbol`'s HELD day in a process of its
    own, and pauses it (SIGSTOP: its lock no longer refreshed) once its
    `method` request of `key` is held at the S3 stand-in. Its lock is aged
    there, so that `next_run()` takes it over at once as stale; then the held
    request goes on, and the paused run. What `next_run()` returned, and
    what the paused run said as it ended."""
    setup = {"peers": str(ROOT / "tests" / "peers"), "pem": peers.trust_pem, "config": repr(peers.config()),
             "settings": settings, "root": place.url, "symbols": [symbol], "days": [HELD[1]],
             "storage_options": place.options, "key": KEY}
    s3.reset_requests()
    s3.hold(method, key, at_most=1)
    paused = False
    run = subprocess.Popen([sys.executable, "-c", PAUSED_RUN, json.dumps(setup)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        try:
            with contextlib.suppress(AssertionError):
                waited_for(f"the {method} of {key} held", lambda: s3.held() >= 1 or run.poll() is not None)
            assert run.poll() is None, run.communicate()
            os.kill(run.pid, signal.SIGSTOP)
            paused = True
            s3.age(place.lock_key(), 10 * 3600)
            got = next_run()
        finally:
            s3.let_go()
            if paused:
                os.kill(run.pid, signal.SIGCONT)
        out, err = run.communicate(timeout=WAIT)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    return got, json.loads(out.strip().splitlines()[-1]) if out.strip() else {"stderr": err}


def next_run(peers, place, settings, days):
    return lambda: store.backfill(place.url, METHOD, [HELD[0]], days, config=vantrel_config(peers.config(), **settings),
                                  credentials=vantrel.Credentials.from_api_key(KEY), storage_options=place.options)


@pytest.mark.timeout(150)
def test_a_paused_local_run_s_upload_under_way_lands_nothing_over_the_next_run_s_copy(trusted_peers, s3, tmp_path):
    # The paused run's PUT of the partition is held; the next run writes
    # the partition with fewer rows.
    peers = trusted_peers
    place = Where(tmp_path, s3)
    settings = {**FAST_RETRY, "max_concurrent_requests": 1, "client_type": "vantrel-store-fence-test/paused"}
    run = next_run(peers, place, settings, [HELD[1]])

    def with_fewer_rows():
        fewer_rows_for_the_next_run(peers)
        return run()

    report, ended = paused_beside_the_next_run(peers, s3, place, settings, HELD[0], "PUT", place.key(*HELD),
                                               with_fewer_rows)
    assert [(p.symbol, f"{p.date:%Y%m%d}") for p in report.fetched] == [HELD], report
    assert place.rows(*HELD) == FEW
    assert place.held_put() == [200, 412]
    # The paused run says it lost its lock, and never that it wrote the
    # partition.
    assert ended.get("error") == "OrvalisError" and "lost the dataset's lock" in ended["message"], ended


# What of the dataset's record a paused local-engine run has under way: its
# first PUT (its ask, as it begins), or its removal (its one partition
# failed of its own, with nothing written, as it ends). The request held,
# what the paused run asks for, and the condition under which the store
# refuses its held request once the next run wrote its record.
RECORD_WRITES = {
    "its-ask-s-put": dict(method="PUT", symbol=HELD[0], fails=False, condition=("if_none_match", "*")),
    # On the ETag the paused run saw of its own record.
    "its-removal": dict(method="DELETE", symbol="MSFT", fails=True, condition=("if_match", None)),
}


@pytest.mark.timeout(150)
@pytest.mark.parametrize("row", RECORD_WRITES)
def test_a_paused_local_run_s_record_write_under_way_lands_nothing_over_the_next_run_s_record(trusted_peers, s3,
                                                                                            tmp_path, row):
    # The next run, asking for a day more, writes its own record.
    method, symbol, fails, condition = (RECORD_WRITES[row][k] for k in ("method", "symbol", "fails", "condition"))
    peers = trusted_peers
    place = Where(tmp_path, s3)
    settings = {**FAST_RETRY, "max_concurrent_requests": 1, "client_type": "vantrel-store-fence-test/record"}
    if fails:
        peers.script("GetStockHistoryTrade", *[{"status": 7, "message": "not in this plan",
                                                "when": {"symbol": symbol}}] * 4)
    record_key = f"{place.prefix}/_vantrel/{METHOD}.json"
    try:
        report, ended = paused_beside_the_next_run(peers, s3, place, settings, symbol, method, record_key,
                                                   next_run(peers, place, settings, DAYS))
    finally:
        # The peers are the session's: no script of this row's is left to
        # another file's rows.
        peers.reset()
    assert sorted((p.symbol, f"{p.date:%Y%m%d}") for p in report.fetched) == [(HELD[0], day) for day in DAYS], report
    # The next run's record is the one left: it asks for both days, and
    # tells none failed.
    left = json.loads(place.fs.cat_file(f"{place.root}/_vantrel/{METHOD}.json"))
    asked = sorted({day for ask in left["asks"] if HELD[0] in ask["symbols"] for day in ask["dates"]})
    assert asked == DAYS and left["failed"] == [], left
    # The held request was refused under its condition.
    header, value = condition
    held = [r for r in s3.requests() if r["method"] == method and r["key"] == record_key]
    assert held[-1]["status"] == 412 and held[-1][header] is not None, held
    assert value is None or held[-1][header] == value, held
    assert ended.get("error") == "OrvalisError" and "lost the dataset's lock" in ended["message"], ended


# --- a multipart upload's completion ------------------------------------------

class LockLost(Exception):
    """What the writer's check raises once its run's lock is lost."""


# What happens as the upload is about to complete (the check right before
# its completion): nothing, the partition written by another hand (the run
# that holds the lock now), or the lock lost. Whether the partition is there
# before the upload, what the writer then gets, and whose copy is left.
COMPLETIONS = {
    "nothing meanwhile": dict(before=False, meanwhile=None, lost_at_check=False, ends="done", left="ours"),
    "a partition written meanwhile": dict(before=False, meanwhile="theirs", lost_at_check=False, ends="lost",
                                          left="theirs"),
    "the lock lost meanwhile": dict(before=False, meanwhile=None, lost_at_check=True, ends="lost", left=None),
    "a partition there before, nothing meanwhile": dict(before=True, meanwhile=None, lost_at_check=False,
                                                        ends="done", left="ours"),
    "a partition replaced, the lock lost": dict(before=True, meanwhile="theirs", lost_at_check=True, ends="lost",
                                                left="theirs"),
}


@pytest.mark.parametrize("row", COMPLETIONS)
def test_a_multipart_upload_is_checked_right_before_its_completion_and_completed_under_its_condition(
        s3, tmp_path, monkeypatch, row):
    from vantrel._store import write as _store_write

    case = COMPLETIONS[row]
    # Two parts of 5 MiB, S3's least but the last's.
    monkeypatch.setattr(_store_write, "_PART_BYTES", 5 * 2**20)
    place = Where(tmp_path, s3)
    path = place.path(*HELD)
    local = tmp_path / "day.parquet"
    ours, theirs = os.urandom(11 * 2**20), b"their copy"
    seen = (None, "*")
    if case["before"]:
        place.fs.pipe_file(path, b"an earlier copy")
        place.fs.invalidate_cache()
        seen = (place.fs.info(path)["ETag"], None)
    checks = []

    def before_put():
        checks.append(len(checks))
        if len(checks) == 2:  # right before the completion
            if case["meanwhile"] == "theirs":
                place.fs.pipe_file(path, theirs)
            if case["lost_at_check"]:
                raise LockLost()

    def rewritten():
        raise LockLost()

    local.write_bytes(ours)
    s3.reset_requests()
    try:
        _store_write.put_file(place.fs, path, str(local), before_put=before_put, rewritten=rewritten)
        ended = "done"
    except LockLost:
        ended = "lost"
    assert ended == case["ends"]
    assert checks == [0, 1]
    place.fs.invalidate_cache()
    found = place.fs.cat_file(path) if place.fs.exists(path) else None
    assert found == {"ours": ours, "theirs": theirs, None: None}[case["left"]]
    # Nothing left unfinished, and the local file gone either way.
    assert place.fs.call_s3("list_multipart_uploads", Bucket=s3.bucket,
                            Prefix=f"{place.prefix}/").get("Uploads", []) == []
    assert not local.exists()
    # The completion carried the condition of what the writer saw before
    # its first check (If-Match on the ETag of the copy there then, or
    # If-None-Match: * where there was none).
    completions = [r for r in s3.requests() if r["op"] == "CompleteMultipartUpload"]
    if case["lost_at_check"]:
        assert completions == []
    else:
        assert [(r["if_match"], r["if_none_match"]) for r in completions] == [seen]
