"""vantrel.store's runs and their lock, against the stand-ins, in this
process: a run whose lock another run took over while a call of it was held
at the stand-in ends with OrvalisError naming the lock and the run that
took it, sending and writing nothing more, and leaves the other run's lock
and record as they are, wherever in the run the loss comes (on S3 too), and
however late it is seen; a run with a short `lock_stale_after` refreshes its
lock within a third of it. (The Dask engine's row is in test_dask.py, beside
the store's other runs on a cluster.)

Every wait has a generous limit that only guards against a hang.
"""
import json
import logging
import os
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

import vantrel

pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")
import fsspec  # noqa: E402
import vantrel.store as store  # noqa: E402
from vantrel._store import day as _store_day, record as _store_record, write as _store_write  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
from stand_ins import FAST_RETRY, vantrel_config  # noqa: E402

KEY = "store-lost-lock-key-4c1f"
METHOD = "stock_history_trade"
SYMBOLS = ["AAPL", "MSFT", "QQQ"]
DAYS = ["20240102", "20240103"]
WAIT = 60  # seconds; a guard against a hang, never a measurement


def until(what, check, within=WAIT):
    limit = time.monotonic() + within
    while not (got := check()):
        assert time.monotonic() < limit, f"waited {within} s for {what}"
        time.sleep(0.02)
    return got


class Running:
    """A backfill of `symbols` over `days` into `root` on a thread of its
    own, one request at a time; `ended()` is its report, or the error it
    ended with."""

    def __init__(self, peers, root, symbols=SYMBOLS, days=DAYS, storage_options=None):
        self.outcome = []
        cfg = vantrel_config(peers.config(), **FAST_RETRY, max_concurrent_requests=1)
        self.thread = threading.Thread(target=self._run, args=(root, symbols, days, cfg, storage_options),
                                       daemon=True)
        self.thread.start()

    def _run(self, root, symbols, days, cfg, storage_options):
        """A backfill of the history method, or (`symbols` None) of a
        flat-file pair's days."""
        options = dict(config=cfg, credentials=vantrel.Credentials.from_api_key(KEY),
                       storage_options=storage_options)
        try:
            self.outcome.append(store.backfill(root, METHOD, symbols, days, **options) if symbols is not None else
                                store.backfill_flat_files(root, "stock", "trade_quote", days, **options))
        except BaseException as e:
            self.outcome.append(e)

    def ended(self):
        self.thread.join(WAIT)
        assert not self.thread.is_alive(), "the run did not end"
        return self.outcome[0]


def replace(path, data):
    """Writes `path` whole, as another run writes the lock and the record."""
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}.tmp")
    temporary.write_bytes(data)
    os.replace(temporary, path)


def partitions(root):
    return sorted(str(p) for p in (Path(root) / METHOD).glob("**/*.parquet"))


def held_first_call(peers, gate):
    """The run's first call held at the stand-in's `gate`, the others not."""
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": gate})


def test_a_run_whose_lock_another_run_took_sends_and_writes_nothing_more(trusted_peers, tmp_path, monkeypatch,
                                                                         caplog):
    peers = trusted_peers
    # Refreshed every second at most: the loss is seen soon.
    monkeypatch.setattr(store, "lock_stale_after", 3.0)
    caplog.set_level(logging.WARNING, logger="vantrel.store")
    root = tmp_path / "data"
    lock = root / "_vantrel" / f"{METHOD}.lock"
    record = root / "_vantrel" / f"{METHOD}.json"
    held_first_call(peers, "lost-local")
    run = Running(peers, root)
    try:
        until("the first call held", lambda: peers.open_calls("GetStockHistoryTrade"))
        # Another run takes the lock over and writes its record.
        taker = {"run_id": uuid.uuid4().hex, "pid": 4321, "host": "elsewhere.invalid", "boot_id": None,
                 "pid_namespace": None, "pid_start": None, "started": "2024-01-05T10:00:00.000+00:00",
                 "refreshed": "2024-01-05T10:00:00.000+00:00"}
        theirs = json.dumps(taker).encode()
        their_record = record.read_bytes().replace(b'"symbols"', b'"symbols_of_the_other_run"')
        replace(lock, theirs)
        replace(record, their_record)
        until("the run to see its lock lost", lambda: any(
            "another run has taken over the lock of this run" in r.getMessage() for r in caplog.records))
    finally:
        # The held call's rows come back after the loss was seen.
        peers.release("lost-local")
    ended = run.ended()
    assert type(ended) is vantrel.OrvalisError, ended
    assert str(ended) == (f"{lock}: this run lost the dataset's lock to run {taker['run_id']} (process 4321 on "
                          f"elsewhere.invalid); it sends and writes nothing more")
    # The held call was the run's only one, and its rows were not written.
    assert len(peers.requests("GetStockHistoryTrade")) == 1
    assert partitions(root) == []
    assert not [p for p in root.rglob("*.tmp")]
    assert lock.read_bytes() == theirs and record.read_bytes() == their_record


def test_a_run_with_a_short_lock_stale_after_refreshes_within_a_third_of_it(trusted_peers, tmp_path, monkeypatch):
    peers = trusted_peers
    monkeypatch.setattr(store, "lock_stale_after", 3.0)
    root = tmp_path / "data"
    lock = root / "_vantrel" / f"{METHOD}.lock"
    held_first_call(peers, "short-stale-after")
    run = Running(peers, root)
    try:
        until("the first call held", lambda: peers.open_calls("GetStockHistoryTrade"))
        first = json.loads(lock.read_bytes())
        # Within a second, and a second is late by far less than this on any
        # machine the tests run on; the default minute is not.
        def refresh():
            now = json.loads(lock.read_bytes())
            return now if now["refreshed"] != first["refreshed"] else None

        refreshed = until("a refresh", refresh, within=20)
        assert refreshed["run_id"] == first["run_id"] and refreshed["started"] == first["started"]
    finally:
        peers.release("short-stale-after")
    report = run.ended()
    assert len(report.fetched) == len(SYMBOLS) * len(DAYS), report


# --- the loss at each step of a run of one request ----------------------------

THEIR_RUN = {"run_id": "0" * 31 + "2", "pid": 4321, "host": "elsewhere.invalid", "boot_id": None,
             "pid_namespace": None, "pid_start": None, "started": "2024-01-05T10:00:00.000+00:00",
             "refreshed": "2024-01-05T10:00:00.000+00:00", "refresh_every": 60.0}
LOST = (f"this run lost the dataset's lock to run {THEIR_RUN['run_id']} (process 4321 on elsewhere.invalid); it "
        f"sends and writes nothing more")
# Given back at once: sooner than another run could have taken it over.
GIVEN_BACK = "this run lost the dataset's lock, removed by another hand; it sends and writes nothing more"
SEEN = "another run has taken over the lock of this run"


class Store:
    """The run's store, local or on S3, as another run reaches it: it takes
    the lock over (its lock and record written whole), and gives it back."""

    def __init__(self, tmp_path, s3=None, dataset=METHOD):
        self.url = str(tmp_path / "data") if s3 is None else s3.url(f"lost-{uuid.uuid4().hex}")
        self.options = None if s3 is None else dict(s3.storage_options)
        self.fs, root = fsspec.core.url_to_fs(self.url, **(self.options or {}))
        self.dataset = dataset
        self.lock, self.record = (f"{root}/_vantrel/{dataset}.{ext}" for ext in ("lock", "json"))
        self.shown = self.lock if s3 is None else f"s3://{self.lock}"
        self.theirs = None

    def _put(self, path, data):
        if self.options is None:
            replace(Path(path), data)
        else:
            self.fs.pipe_file(path, data)  # one PUT: whole
        self.fs.invalidate_cache()

    def take_over(self):
        """The other run's lock and record in place of the run's."""
        ours = self.read(self.record)
        # Before the run's record is written, the other run's is its own.
        self.theirs = {"lock": json.dumps(THEIR_RUN).encode(),
                       "record": b'{"asks_of_the_other_run": []}' if ours is None else
                       ours.replace(b'"asks"', b'"asks_of_the_other_run"')}
        assert self.theirs["record"] != ours
        self._put(self.lock, self.theirs["lock"])
        self._put(self.record, self.theirs["record"])

    def give_back(self):
        self.fs.rm_file(self.lock)
        self.theirs["lock"] = None

    def read(self, path):
        self.fs.invalidate_cache()
        return self.fs.cat_file(path) if self.fs.exists(path) else None

    def partitions(self):
        self.fs.invalidate_cache()
        return sorted(self.fs.glob(f"{self.fs._strip_protocol(self.url)}/{self.dataset}/**/*.parquet"))


def after_the_first_call(monkeypatch, module, attribute, then):
    """`attribute` of `module` made to run `then` once the run's first call
    of it has returned: a hook on one step of the run."""
    original = getattr(module, attribute)
    calls = []

    def hooked(*args, **kwargs):
        result = original(*args, **kwargs)
        calls.append(None)
        if len(calls) == 1:
            then()
        return result

    monkeypatch.setattr(module, attribute, hooked)


# How each row's run meets the other run: the lock taken over through a hook
# on the step right before the one that must see it, the store, the
# seconds the run's lock may go unchanged (3: refreshed every second, which
# sees the loss before the run goes on; None: the default, refreshed every
# minute, whose next refresh comes after the run's end), whether the other
# run gives the lock back before that, and what the run did: the requests
# it sent, the partitions it wrote (None: not asserted).
STEPS = {
    # Right after the record is read, before this run's is first written:
    # the check before that write reads the lock, whose last refresh (as the
    # run took it) the other checks trust.
    "before the first write": dict(store="local", hook="the record's read", stale_after=None, given_back=False,
                                   requests=0, written=0),
    # Right after the record's first write, the loss seen before the request.
    "the first write": dict(store="local", hook="the record's first write", stale_after=3, given_back=False,
                            requests=0, written=0),
    # While the call of a partition that fails is held; its failure would
    # be recorded.
    "a failed partition": dict(store="local", hook="a held call that fails", stale_after=3, given_back=False,
                               requests=1, written=0),
    # Right after the partition's write: the loss is seen at the run's end
    # only, by a read of the lock before the record's write.
    "the last write": dict(store="local", hook="the partition's write", stale_after=None, given_back=False,
                           requests=1, written=1),
    # While the call is held, on S3: nothing is put after the loss.
    "a held call, on S3": dict(store="s3", hook="a held call", stale_after=3, given_back=False, requests=1,
                               written=0),
    # While the call is held, and given back before the next refresh: the
    # run's checks trust that refresh, and the record's sees the loss.
    "a held call, the lock given back": dict(store="local", hook="a held call", stale_after=None, given_back=True,
                                             requests=1, written=None),
    # Right after a flat-file day's file is written, before it is put in
    # place: the check right before the put sees the loss.
    "a flat-file day's put": dict(store="local", hook="the day's write", stale_after=3, given_back=False,
                                  requests=0, written=0),
}


@pytest.mark.parametrize("step", STEPS)
def test_a_run_that_lost_its_lock_at_any_step_leaves_the_other_run_s_record(trusted_peers, tmp_path, monkeypatch,
                                                                           caplog, request, step):
    peers = trusted_peers
    row = STEPS[step]
    caplog.set_level(logging.WARNING, logger="vantrel.store")
    if row["stale_after"] is not None:
        monkeypatch.setattr(store, "lock_stale_after", float(row["stale_after"]))
    flat_files = row["hook"] == "the day's write"
    where = Store(tmp_path, request.getfixturevalue("s3") if row["store"] == "s3" else None,
                  "flatfile-stock-trade_quote" if flat_files else METHOD)

    def take_over():
        where.take_over()
        if row["given_back"]:
            where.give_back()
        if row["stale_after"] is not None:
            until("the run to see its lock lost", lambda: any(SEEN in r.getMessage() for r in caplog.records))

    gate = f"lost-at-{uuid.uuid4().hex}"
    if row["hook"] == "the record's read":
        after_the_first_call(monkeypatch, _store_record, "read", take_over)
    elif row["hook"] == "the record's first write":
        after_the_first_call(monkeypatch, _store_record, "write", take_over)
    elif row["hook"] == "the partition's write":
        after_the_first_call(monkeypatch, _store_write, "put_table", take_over)
    elif flat_files:
        ff = request.getfixturevalue("ff")
        ff.serve(ff.write_blob(flatfile_blob.trading_day(["AAPL"], date=int(DAYS[0]), trades_per_symbol=5)[0]),
                 check_login=False)
        after_the_first_call(monkeypatch, _store_day, "write", take_over)
    elif row["hook"] == "a held call that fails":
        peers.script("GetStockHistoryTrade", {"status": 7, "message": "not in this plan", "gate": gate})
    else:
        held_first_call(peers, gate)
    run = Running(peers, where.url, None if flat_files else SYMBOLS[:1], DAYS[:1], where.options)
    if row["hook"].startswith("a held call"):
        try:
            until("the call held", lambda: peers.open_calls("GetStockHistoryTrade"))
            take_over()
        finally:
            peers.release(gate)
    ended = run.ended()
    assert type(ended) is vantrel.OrvalisError, ended
    assert str(ended) == f"{where.shown}: {GIVEN_BACK if row['given_back'] else LOST}"
    assert len(peers.requests("GetStockHistoryTrade")) == row["requests"]
    if row["written"] is not None:
        assert len(where.partitions()) == row["written"]
    if row["store"] == "s3":
        s3 = request.getfixturevalue("s3")
        prefix = where.fs._strip_protocol(where.url).split("/", 1)[1]
        assert not [r for r in s3.requests() if r["method"] == "PUT" and r["key"].startswith(f"{prefix}/{METHOD}/")]
    assert where.read(where.lock) == where.theirs["lock"]
    assert where.read(where.record) == where.theirs["record"]
