"""Every request a store's worker sends, a retry's included, asks first
whether the run's span still holds: a worker stopped mid-download (a
flat-file day whose first attempt is cut) sends nothing more of that
download.

Every moment a row depends on is made by it: the day's response held at the
flat-file stand-in's gate, the Ctrl-C sent once the request is there, the
stop answered by every worker (the released lock says so), or the worker
paused until the span the released lock gives its workers has run out,
all before the gate opens. Every wait has a generous limit that only
guards against a hang.
"""
import contextlib
import json
import os
import secrets
import signal
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

import vantrel

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")
import fsspec  # noqa: E402

import vantrel.store as store  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
from dask_runs import TrustStandIns, store_tasks, waited_for  # noqa: E402
from stand_ins import FAST_RETRY, vantrel_config  # noqa: E402

# The workers' key: in their environment only, never in a graph.
KEY = "store-spans-key-" + secrets.token_hex(12)
DAY = "20240102"
DATASET = "flatfile-stock-trade_quote"
WAIT = 60  # seconds; a guard against a hang, never a measurement


@pytest.fixture(scope="module")
def cluster(trusted_peers, ff):
    """A LocalCluster of two worker processes of two threads, with the key
    in their environment."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  env={"ORVALIS_API_KEY": KEY}) as made:
        with distributed.Client(made) as client:
            client.register_plugin(TrustStandIns(trusted_peers.trust_pem, ff.endpoints("a"), ff.pin),
                                   name="trust-stand-ins")
            client.wait_for_workers(2, timeout=WAIT * 1.5)
            yield client


def config(peers, name):
    # Attempts enough for a retry after the cut one, soon after it.
    return vantrel_config(peers.config(), **{**FAST_RETRY, "flatfiles_max_attempts": 3,
                                             "flatfiles_initial_backoff_secs": 1, "flatfiles_max_backoff_secs": 1,
                                             "client_type": f"vantrel-store-spans-test/{name}"})


def interrupt_once(ready, done):
    """Sends SIGINT to the main thread, as a Ctrl-C would, once `ready()`;
    the thread doing it. `done()`: the run ended meanwhile, and no signal
    is sent."""
    main = threading.main_thread().ident

    def interrupt():
        with contextlib.suppress(AssertionError):
            if waited_for("the day's request", lambda: ready() or done()) and not done():
                signal.pthread_kill(main, signal.SIGINT)

    thread = threading.Thread(target=interrupt)
    thread.start()
    return thread


def _pid(dask_worker):
    import os

    return os.getpid()


@pytest.mark.timeout(150)
@pytest.mark.parametrize("how", ["told", "paused-past-its-span"])
def test_a_worker_stopped_mid_download_sends_no_more_of_that_download_s_requests(cluster, trusted_peers, ff,
                                                                                 tmp_path, monkeypatch, how):
    # The day's first attempt gets the file's bytes and is then held at the
    # stand-in's gate while the driver is Ctrl-C'd; then the attempt is cut
    # (a transient failure, which the download retries). Told: every worker
    # answers the stop. Paused: the worker of the day is stopped (SIGSTOP,
    # a machine suspended) before the Ctrl-C, misses the stop, and goes on
    # only once the span the released lock says its workers may still act
    # for has run out. Either way the worker sends neither the retry's
    # login nor its request: the stand-in sees the one request only, and
    # nothing of the day is written.
    monkeypatch.setattr(store, "lock_stale_after", 4.0)
    gate = f"spans-stopped-{uuid.uuid4().hex}"
    path = ff.write_blob(flatfile_blob.trading_day(["AAPL", "MSFT"], date=int(DAY), trades_per_symbol=5)[0])
    held = ff.serving(path, check_login=False, end=False)
    ff.script(held + [{"op": "gate", "name": gate}, {"op": "abort"}])
    # A retry that went out would get the whole day.
    ff.script(ff.serving(path, check_login=False), ff.serving(path, check_login=False))
    root = tmp_path / "data"
    paused = []

    def ready():
        if len(ff.requests()) != 1:
            return False
        if how == "paused-past-its-span" and not paused:
            tasks = cluster.run(store_tasks)
            (worker,) = [address for address, keys in tasks.items() if keys]
            paused.append(cluster.run(_pid, workers=[worker])[worker])
            os.kill(paused[0], signal.SIGSTOP)
        return True

    try:
        ended = threading.Event()
        interrupter = interrupt_once(ready, ended.is_set)
        try:
            with pytest.raises(KeyboardInterrupt):
                try:
                    store.backfill_flat_files(str(root), "stock", "trade_quote", [DAY],
                                              config=config(trusted_peers, how), engine="dask")
                finally:
                    ended.set()
        finally:
            interrupter.join(WAIT)
        interrupted = time.monotonic()
        lock = json.loads((root / "_vantrel" / f"{DATASET}.lock").read_text())
        assert lock.get("released"), lock
        if paused:
            # The paused worker did not answer: the lock says how long it
            # may still act on what it was told, counted from before now
            # (none left, where the stop took longer than that span).
            waited_for("the paused worker's span to run out",
                       lambda: time.monotonic() >= interrupted + lock["workers_for"], within=WAIT)
            os.kill(paused[0], signal.SIGCONT)
        else:
            # Every worker answered the stop before the driver let the lock go.
            assert lock["workers_for"] == 0, lock
        stopped_tasks = {key for keys in cluster.run(store_tasks).values() for key in keys}
        assert stopped_tasks, "no task of the day under way"
        assert len(ff.requests()) == 1
    finally:
        if paused:
            os.kill(paused[0], signal.SIGCONT)
        ff.release(gate)
    waited_for("the stopped run's task to end",
               lambda: not stopped_tasks & {key for keys in cluster.run(store_tasks).values() for key in keys})
    # Whatever the worker sent has arrived: every connection it made is
    # closed.
    waited_for("the worker's connections to close", lambda: all(c["closed"] for c in ff.connections()))
    # Logins and requests that reached the stand-in: the first attempt's.
    assert (len(ff.connections()), len(ff.requests())) == (1, 1)
    fs, base = fsspec.core.url_to_fs(str(root))
    assert not [f for f in fs.find(base) if "date=" in f]


class Halt(BaseException):
    """A gate's own stop, not an error (as the store's Stopped is not)."""


@pytest.mark.parametrize("raised", [Halt, ValueError], ids=["a-stop", "an-error"])
@pytest.mark.parametrize("road", ["rows", "beside"])
def test_what_a_pull_s_gate_raises_before_a_retry_ends_the_pull_as_it_came_and_sends_nothing_more(
        trusted_peers, ff, tmp_path, monkeypatch, road, raised):
    # The client's private pulls take the gate the store's workers give:
    # asked before each request, the first attempt's login and request go,
    # the attempt is cut, and the gate raises before the retry's login.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    path = ff.write_blob(flatfile_blob.trading_day(["AAPL"], date=int(DAY), trades_per_symbol=5)[0])
    ff.script(ff.serving(path, check_login=False, end=False) + [{"op": "abort"}])
    ff.script(ff.serving(path, check_login=False), ff.serving(path, check_login=False))
    asked, error = [], raised("the span ran out")

    def before_request():
        asked.append(True)
        if len(asked) == 3:
            raise error

    with vantrel.Client(api_key=KEY, config=config(trusted_peers, f"gate-{road}")) as client:
        with pytest.raises(raised) as got:
            if road == "rows":
                client.flat_files._request("STOCK", "TRADE_QUOTE", DAY, before_request=before_request)
            else:
                client._flatfile_day("STOCK", "TRADE_QUOTE", DAY, str(tmp_path / "day.parquet"),
                                     before_request=before_request)
    assert got.value is error and len(asked) == 3
    waited_for("the pull's connections to close", lambda: all(c["closed"] for c in ff.connections()))
    assert (len(ff.connections()), len(ff.requests())) == (1, 1)
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith((".raw", ".tmp"))]
