"""vantrel.store's runs and their lock, against the stand-ins, in this
process: a run whose lock another run took over while a call of it was held
at the stand-in ends with OrvalisError naming the lock and the run that
took it, sending and writing nothing more, and leaves the other run's lock
and record as they are; a run with a short `lock_stale_after` refreshes its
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
import vantrel.store as store  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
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
    """A backfill of SYMBOLS over DAYS into `root` on a thread of its own,
    one request at a time; `ended()` is its report, or the error it ended
    with."""

    def __init__(self, peers, root):
        self.outcome = []
        cfg = vantrel_config(peers.config(), **FAST_RETRY, max_concurrent_requests=1)
        self.thread = threading.Thread(target=self._run, args=(root, cfg), daemon=True)
        self.thread.start()

    def _run(self, root, cfg):
        try:
            self.outcome.append(store.backfill(root, METHOD, SYMBOLS, DAYS, config=cfg,
                                               credentials=vantrel.Credentials.from_api_key(KEY)))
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
