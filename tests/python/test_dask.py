"""vantrel.dask against the stand-ins: the partitions of a history method and
of flat files on a distributed LocalCluster of two worker processes (one for
the module, its workers trusting the stand-ins' authorities through a worker
plugin of the tests' own), on the local threaded scheduler and on the local
processes one; the account's request limit held across the workers; no
secret in the graph; a worker killed in the middle of a partition; the
refusals made as the graph is built; vantrel.store's Dask engine on the same
cluster (its workers writing to a local folder and to the S3 stand-in, the
limit held, a failing day, a refused write, a killed worker, Ctrl-C on the
driver, a driver that stops running); and the workers' end."""
import asyncio
import collections
import contextlib
import datetime as dt
import fcntl
import hashlib
import json
import math
import os
import re
import secrets
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import multiprocessing
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import pytest

import vantrel

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402
import pandas as pd  # noqa: E402

import vantrel.dask as vdask  # noqa: E402
from vantrel._backfill import config as _dask_config, leases as _dask_leases  # noqa: E402
from vantrel._backfill import machine_leases as _machine_leases  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from flatfiles_stand_in import running_flatfiles  # noqa: E402
from dask_runs import KILLED_DRIVER, TrustStandIns, store_tasks, waited_for  # noqa: E402
from stand_ins import FAST_RETRY, ClientChild, vantrel_config  # noqa: E402

# The workers' key: in their environment only, never in a graph.
KEY = "dask-test-key-" + secrets.token_hex(12)
SYMBOLS = ["AAPL", "MSFT", "QQQ"]
DAYS = ["20240102", "20240103"]
WAIT = 60  # seconds; only against hangs
# How long the module's scheduler keeps the leases of a client that stopped
# refreshing them (a dead worker's), checked every second; distributed's
# defaults are 30 s and 10 s.
LEASE_TIMEOUT = 10
LEASE_SETTINGS = {"distributed.scheduler.locks.lease-timeout": f"{LEASE_TIMEOUT}s",
                  "distributed.scheduler.locks.lease-validation-interval": "1s",
                  # A worker process that its nanny starts on two busy cores
                  # may take longer than the default 30 s to reach the
                  # scheduler; the nanny gives up for good when it does.
                  "distributed.comm.timeouts.connect": "120s"}


class Cluster:
    """The module's LocalCluster: two worker processes of four threads, with
    ORVALIS_API_KEY in their environment. Started at first use; the shutdown
    test ends it."""

    def __init__(self, peers):
        self.peers = peers
        self.cluster = self.client = None

    def get(self):
        if self.client is None:
            self.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=4, processes=True,
                                                    dashboard_address=None, env={"ORVALIS_API_KEY": KEY})
            self.client = distributed.Client(self.cluster)
            self.client.register_plugin(TrustStandIns(self.peers.trust_pem), name="trust-stand-ins")
        # Both workers, a killed one's replacement included, which its nanny
        # starts in its own time: on two busy cores, with another test's
        # cluster starting beside it, more than a minute. A nanny whose
        # restart failed there gives up for good: the cluster is made again.
        try:
            self.client.wait_for_workers(2, timeout=WAIT * 1.5)
        except TimeoutError:
            self.close()
            return self.get()
        return self.client

    def close(self):
        client, cluster, self.client, self.cluster = self.client, self.cluster, None, None
        if client is not None:
            client.close()
            cluster.close()


@contextlib.contextmanager
def own_cluster(peers, n_workers, threads):
    """A LocalCluster of the test's own, of `n_workers` processes of
    `threads` threads, made as the module's is; its client is the default
    one while the block runs."""
    with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=threads, processes=True,
                                  dashboard_address=None, env={"ORVALIS_API_KEY": KEY}) as made:
        with distributed.Client(made) as client:
            client.register_plugin(TrustStandIns(peers.trust_pem), name="trust-stand-ins")
            client.wait_for_workers(n_workers, timeout=WAIT * 1.5)
            yield client


@pytest.fixture(scope="module")
def cluster_handle(trusted_peers):
    handle = Cluster(trusted_peers)
    try:
        with dask.config.set(LEASE_SETTINGS):
            yield handle
    finally:
        handle.close()


@pytest.fixture
def cluster(cluster_handle, peers):
    return cluster_handle.get()


def config(peers, **settings):
    """A Config of plain settings reaching the stand-ins."""
    return vantrel_config(peers.config(), **{**FAST_RETRY, "bulk_fetch": "off", "max_concurrent_requests": 4,
                                             **settings})


def digest(frame):
    return hashlib.sha256(frame["sequence"].to_numpy(dtype="int64").tobytes()).hexdigest()


# (symbol, day) -> the frame one process's Client returned: the stand-in's
# days are the same whenever they are asked for.
_FETCHED = {}


def single_process(peers, cfg, symbols, days):
    """What one process's Client returns for stock_history_trade, partition
    by partition, as one frame: the rows a cluster's frame must hold, in its
    order."""
    missing = [(s, d) for s in symbols for d in days if (s, d) not in _FETCHED]
    if missing:
        with vantrel.Client(api_key=KEY, config=cfg) as client:
            for symbol, day in missing:
                table = client.market_data.stock_history_trade(symbol, date=day).to_pandas()
                _FETCHED[symbol, day] = table.assign(symbol=symbol)
    return pd.concat([_FETCHED[s, d] for s in symbols for d in days], ignore_index=True)


def calls(peers, symbol, day):
    """The stand-in's stock_history_trade calls of one symbol and day."""
    return [r for r in peers.requests("GetStockHistoryTrade")
            if r["query"]["params"]["symbol"] == symbol and r["query"]["params"]["date"].replace("-", "") == day]


def assert_same_rows(got, expected):
    assert len(got) == len(expected) > 0
    assert digest(got) == digest(expected)
    assert got["symbol"].tolist() == expected["symbol"].tolist()


def test_partitions_hold_what_one_process_fetches(cluster, peers):
    cfg = config(peers)
    frame = vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=cfg)
    assert frame.npartitions == len(SYMBOLS) * len(DAYS)
    # Built without a request; the columns are pyarrow-backed.
    assert peers.requests() == []
    assert all(isinstance(t, pd.ArrowDtype) for t in frame.dtypes)
    got = cluster.compute(frame).result(timeout=WAIT)
    assert got.dtypes.equals(frame.dtypes)
    assert_same_rows(got, single_process(peers, cfg, SYMBOLS, DAYS))
    # Each worker made one client for the configuration and kept it.
    made = cluster.run(lambda: len(sys.modules["vantrel._dask.clients"]._clients))
    assert sorted(made.values()) == [1, 1]


def test_a_key_changed_in_the_env_file_between_two_runs_is_the_one_the_next_run_logs_in_with(cluster, peers,
                                                                                             tmp_path):
    # A team rotates its key between two runs on the same workers: the
    # service revokes the first key, and the sessions it gave (a client
    # holding one logs in again, with the key it was made of). Each worker
    # kept the client it made for the first run; the second run's
    # partitions read the file again and log in with what it says now.
    first, second = (f"{name}-key-{secrets.token_hex(12)}" for name in ("first", "second"))
    dotenv = tmp_path / "team.env"
    cfg = config(peers, client_type="vantrel-dask-test/rotated-key")

    def run(key):
        dotenv.write_text(f"ORVALIS_API_KEY={key}\n", encoding="ascii")
        frame = vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=cfg, credentials=str(dotenv))
        return cluster.compute(frame).result(timeout=WAIT)

    def keys_logged_in():
        return [login["body"]["apiKey"] for login in peers.login_requests()]

    expected = single_process(peers, cfg, SYMBOLS, DAYS)
    before = len(keys_logged_in())
    assert_same_rows(run(first), expected)
    assert set(keys_logged_in()[before:]) == {first}
    before = len(keys_logged_in())
    peers.refuse_login_keys(first)
    peers.set_session(str(uuid.uuid4()))
    assert_same_rows(run(second), expected)
    assert set(keys_logged_in()[before:]) == {second}
    # One client each for the file's configuration, the first let go.
    kept = cluster.run(lambda: [made_for for (made_for, _), _ in sys.modules["vantrel._dask.clients"]._clients.items()
                                if made_for[1] == str(dotenv)])
    assert sorted(len(clients) for clients in kept.values()) == [1, 1]


@pytest.mark.parametrize("dates, days", [
    (("2024-01-05", dt.date(2024, 1, 9)), ["20240105", "20240108", "20240109"]),
    (["20240104", dt.date(2024, 1, 2)], ["20240104", "20240102"]),
])
def test_dates_are_a_list_or_a_range_of_weekdays(cluster, peers, dates, days):
    cfg = config(peers)
    frame = vdask.read_history("stock_history_trade", "SPY", dates, config=cfg, columns=["sequence"])
    got = cluster.compute(frame).result(timeout=WAIT)
    assert list(got.columns) == ["symbol", "sequence"]
    assert_same_rows(got, single_process(peers, cfg, ["SPY"], days))


def test_a_day_without_data_is_an_empty_partition(cluster, peers):
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window",
                                          "when": {"symbol": "MSFT", "date": "20240103"}})
    cfg = config(peers)
    frame = vdask.read_history("stock_history_trade", ["AAPL", "MSFT"], DAYS, config=cfg)
    parts = cluster.gather(cluster.compute(frame.to_delayed()))
    assert [len(p) > 0 for p in parts] == [True, True, True, False]
    assert all(p.dtypes.equals(frame.dtypes) for p in parts)
    expected = single_process(peers, cfg, ["AAPL", "MSFT"], DAYS[:1])
    assert_same_rows(pd.concat(parts[:3], ignore_index=True),
                     pd.concat([expected[expected.symbol == "AAPL"],
                                single_process(peers, cfg, ["AAPL"], DAYS[1:]),
                                expected[expected.symbol == "MSFT"]], ignore_index=True))


# The gRPC method each history method of the limit tests calls.
GRPC = {"stock_history_trade": "GetStockHistoryTrade", "index_history_eod": "GetIndexHistoryEod"}
LIMIT_SYMBOLS = SYMBOLS + ["SPY", "IWM", "DIA", "TLT", "GLD"]
# Partitions enough that the store's tasks on the test cluster take several
# each.
MANY_SYMBOLS = LIMIT_SYMBOLS + [f"X{i:02d}" for i in range(16)]


def hold_at_the_limit(peers, method, limit, gate):
    """Waits until `limit` calls are open at the stand-in (held at `gate`),
    checks that no further one opens for half a second, then lets them go."""
    try:
        deadline = time.monotonic() + WAIT
        while len(peers.open_calls(method)) < limit:
            assert time.monotonic() < deadline, f"{limit} calls never opened together: {peers.open_calls(method)}"
            time.sleep(0.02)
        time.sleep(0.5)
        assert len(peers.open_calls(method)) == limit, peers.open_calls(method)
    finally:
        peers.release(gate)


# The rows' own cluster, as (workers, threads each), or None for the module's.
@pytest.mark.parametrize("method, settings, limit, own", [
    ("stock_history_trade", {"bulk_fetch": "off", "max_concurrent_requests": 3}, 3, None),
    ("stock_history_trade", {"bulk_fetch": "auto", "max_concurrent_requests": 4, "shard_concurrency": 2}, 4, None),
    # The default bulk settings: a frame of more partitions than threads
    # sends one unsplit request each, `limit` of them at once.
    ("stock_history_trade", {"bulk_fetch": "auto"}, 4, None),
    # A method the library never splits.
    ("index_history_eod", {"bulk_fetch": "auto"}, 4, None),
    # A cap above the limit.
    ("stock_history_trade", {"bulk_fetch": "auto", "max_concurrent_requests": 2, "shard_concurrency": 4}, 2, None),
    # A cluster of four threads, under a limit of eight: every thread has a
    # partition, so none is cut into bands; the threads bound what is open.
    ("stock_history_trade", {"bulk_fetch": "auto", "max_concurrent_requests": 8}, 4, (1, 4)),
], ids=["off", "capped", "default", "unsplit-method", "cap-above-limit", "fewer-threads-than-the-limit"])
def test_the_workers_together_keep_to_the_request_limit(cluster, peers, method, settings, limit, own):
    # Every call is held, so that eight threads would hold eight calls open
    # at once if nothing held them back.
    peers.script(GRPC[method], *[{"dataset": True, "gate": "limit", "delay_ms": 50}] * 64)
    cfg = config(peers, client_type=f"vantrel-dask-test/limit-{limit}", **settings)
    with contextlib.nullcontext(cluster) if own is None else own_cluster(peers, *own) as client:
        frame = vdask.read_history(method, LIMIT_SYMBOLS, DAYS, config=cfg)
        future = client.compute(frame)
        hold_at_the_limit(peers, GRPC[method], limit, "limit")
        got = future.result(timeout=WAIT)
    assert len(got) > 0
    stats = peers._market_control("/__stats")
    assert stats["max_open"] == limit, stats
    assert stats["calls"] == frame.npartitions, stats


@pytest.mark.parametrize("spelling", [{"dataset": True, "status": 7, "message": "held back"},
                                      {"dataset": {"status": 7, "message": "held back"}}],
                         ids=["beside-true", "inside"])
def test_the_stand_in_reads_a_dataset_answer_s_effects_in_either_spelling(peers, spelling):
    peers.script("GetStockHistoryTrade", spelling)
    with vantrel.Client(api_key=KEY, config=config(peers)) as client:
        with pytest.raises(vantrel.SubscriptionError, match="held back"):
            client.market_data.stock_history_trade("AAPL", date=DAYS[0])


def test_the_stand_in_refuses_an_effect_beside_a_dataset_rule(peers):
    with pytest.raises(AssertionError, match="delay_ms: give a dataset answer's effects inside"):
        peers.script("GetStockHistoryTrade", {"dataset": {"status": 7}, "delay_ms": 100})


def test_an_account_s_identity_tells_credentials_apart_without_the_secret(trusted_peers):
    peers = trusted_peers
    other = "other-key-" + secrets.token_hex(12)
    seen = []
    for key in (KEY, KEY, other):
        with vantrel.Client(api_key=key, config=config(peers)) as client:
            seen.append(client._account())
    assert seen[0] == seen[1] != seen[2]
    assert seen[0][1] == seen[2][1] > 0
    for (identity, _), key in zip(seen, (KEY, KEY, other)):
        assert key not in identity and key.encode().hex() not in identity and len(identity) == 32


def test_one_account_is_one_pool_whatever_its_frames_configure(peers, trusted_peers, monkeypatch):
    # config=None makes each worker's Config.production(), which these
    # variables point at the stand-ins: the same account as the Configs.
    for name, value in peers.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "account", "delay_ms": 50}] * 64)
    account = vantrel.Client(api_key=KEY, config=config(peers))
    try:
        allowance = account._account()[1]
    finally:
        account.close()
    own = dict(bulk_fetch="off", client_type="vantrel-dask-test/account")
    frames = [vdask.read_history("stock_history_trade", LIMIT_SYMBOLS[:4], DAYS),
              vdask.read_history("stock_history_trade", LIMIT_SYMBOLS[4:], DAYS,
                                 config=config(peers, max_concurrent_requests=None, **own)),
              vdask.read_history("stock_history_trade", LIMIT_SYMBOLS[:4], DAYS[:1],
                                 config=config(peers, max_concurrent_requests=4, **own))]
    _compute_held_at_the_limit(peers, frames, allowance, "account")


def _compute_held_at_the_limit(peers, frames, limit, gate):
    """Computes `frames` on the local threaded scheduler, its threads many
    more than `limit`, while hold_at_the_limit checks that `limit` calls are
    open at once (held at `gate`), and no more."""
    with ThreadPoolExecutor(1) as computing:
        future = computing.submit(dask.compute, *frames, scheduler="threads", num_workers=32)
        hold_at_the_limit(peers, "GetStockHistoryTrade", limit, gate)
        got = future.result(timeout=WAIT)
    assert all(len(frame) > 0 for frame in got)
    assert peers._market_control("/__stats")["max_open"] == limit


@pytest.mark.parametrize("keys, open_at_once", [
    # Two accounts on one service: a pool each, each frame's limit its own.
    (("first", "second"), 4),
    # One key read from two files: one account, whose limit the frames share.
    (("first", "first"), 2),
], ids=["two-keys", "one-key"])
def test_each_key_s_frames_keep_to_their_own_account_s_pool(peers, trusted_peers, tmp_path, keys, open_at_once):
    made = {name: f"{name}-key-{secrets.token_hex(12)}" for name in set(keys)}
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "keys", "delay_ms": 50}] * 64)
    frames = []
    for i, name in enumerate(keys):
        dotenv = tmp_path / f"{i}.env"
        dotenv.write_text(f"ORVALIS_API_KEY={made[name]}\n", encoding="ascii")
        cfg = config(peers, max_concurrent_requests=2, client_type=f"vantrel-dask-test/keys-{len(made)}")
        frames.append(vdask.read_history("stock_history_trade", LIMIT_SYMBOLS[4 * i:4 * i + 4], DAYS, config=cfg,
                                         credentials=str(dotenv)))
    _compute_held_at_the_limit(peers, frames, open_at_once, "keys")


def test_an_account_s_pool_name_is_slow_to_test_a_guess_against_and_the_same_in_every_process(trusted_peers):
    peers = trusted_peers
    # A known answer: the name of an account's pool is not the fast digest
    # of what names it, against which a password's guess is tried in a
    # microsecond.
    where = ("md.example", 443, "https://login.example/v1/", "0123456789abcdef0123456789abcdef")
    name = _dask_leases.account_name(where)
    assert name == "fcdbb3b4de8b97b7be742638"
    assert name != hashlib.sha256(repr(where).encode()).hexdigest()[:24]
    program = ("import sys, vantrel\n"
               "from vantrel._backfill import leases as _dask_leases\n"
               "sys.path.insert(0, sys.argv[2])\n"
               "from stand_ins import FAST_RETRY, vantrel_config\n"
               "vantrel._testing.trust_extra_roots(open(sys.argv[1]).read())\n"
               "cfg = vantrel_config(eval(sys.argv[3]), **FAST_RETRY, bulk_fetch='off', max_concurrent_requests=4)\n"
               "with vantrel.Client(api_key=sys.argv[4], config=cfg) as client:\n"
               "    print(_dask_leases.pools_for(client, cfg)[0])\n")
    seen = [subprocess.run([sys.executable, "-c", program, peers.ca_bundle, str(ROOT / "tests" / "peers"),
                            repr(peers.config()), KEY], capture_output=True, text=True, timeout=WAIT)
            for _ in range(2)]
    assert all(done.returncode == 0 for done in seen), [done.stderr for done in seen]
    assert seen[0].stdout == seen[1].stdout
    cfg = config(peers)
    with vantrel.Client(api_key=KEY, config=cfg) as client:
        assert repr(_dask_leases.pools_for(client, cfg)[0]) + "\n" == seen[0].stdout
    assert KEY not in seen[0].stdout


def test_an_account_s_pool_name_is_derived_once_a_process_however_many_threads_ask_at_once(trusted_peers,
                                                                                            monkeypatch):
    peers = trusted_peers
    # A derivation that, once started, waits (a second at most) for another
    # to start beside it: where the name is derived once, none does.
    derived, beside = [], threading.Event()
    slow = hashlib.scrypt

    def scrypt(password, **kwargs):
        derived.append(password)
        if len(derived) > 1:
            beside.set()
        beside.wait(1.0)
        return slow(password, **kwargs)

    monkeypatch.setattr(hashlib, "scrypt", scrypt)
    cfg = config(peers)
    with vantrel.Client(api_key=f"fresh-key-{secrets.token_hex(12)}", config=cfg) as client:
        at_once = threading.Barrier(8)

        def ask():
            at_once.wait()
            return _dask_leases.pools_for(client, cfg)

        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: ask(), range(8)))
    assert len(derived) == 1, f"derived {len(derived)} times"
    assert all(answer == answers[0] for answer in answers)


def test_a_fork_leaves_the_leases_to_the_parent():
    pools = [(f"vantrel-test-fork-{secrets.token_hex(6)}", 1)]
    held, let_go = threading.Event(), threading.Event()

    def holder():
        with _dask_leases.leases(pools, 1):
            held.set()
            let_go.wait(WAIT)

    thread = threading.Thread(target=holder)
    thread.start()
    assert held.wait(WAIT)
    pid = os.fork()
    if pid == 0:
        time.sleep(WAIT)
        os._exit(0)
    try:
        let_go.set()
        thread.join(WAIT)
        # Let go by its holder, the lease is free at once: the child's copy
        # of the lock would keep it for as long as the child lives.
        with _dask_leases.HeldLeases() as taken:
            assert taken.take(pools, 1, wait=False)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


# (bulk_fetch, shard_concurrency, whether the method's requests split,
# partitions, threads) -> the leases one request takes, of a limit of 8.
LEASES_PER_REQUEST = {
    "never split": (("off", None, True, 1, 4), 1),
    "a method that does not split": (("auto", None, False, 1, 4), 1),
    "one partition of four threads": (("auto", None, True, 1, 4), 8),
    "one partition, within shard_concurrency": (("auto", 3, True, 1, 4), 3),
    "three partitions of four threads": (("auto", None, True, 3, 4), 2),
    # Partitions that keep every thread busy: a band would only add a call.
    "more partitions than threads": (("auto", None, True, 4, 2), 1),
    "as many partitions as threads": (("auto", None, True, 2, 2), 1),
}


@pytest.mark.parametrize("row", LEASES_PER_REQUEST)
def test_the_leases_of_a_request_cut_it_only_for_threads_no_partition_keeps_busy(row):
    (bulk_fetch, cap, splits, partitions, threads), count = LEASES_PER_REQUEST[row]
    cfg = vantrel.Config.production()
    cfg.bulk_fetch = bulk_fetch
    cfg.shard_concurrency = cap
    assert _dask_leases.leases_per_request(cfg, 8, splits, partitions, threads) == count


@pytest.fixture
def lease_folder(tmp_path, monkeypatch):
    """The machine's lease folder every user shares, in the test's TMPDIR."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.delenv(_dask_leases.FOLDER_VARIABLE, raising=False)
    return tmp_path / "vantrel-leases"


@pytest.fixture
def own_lease_folder(lease_folder, tmp_path):
    """The user's own lease folder, where the shared one cannot be used:
    something else (a file) is at its name."""
    lease_folder.write_text("not a folder")
    return tmp_path / f"vantrel-leases-{os.getuid()}"


def _pool(size=1):
    return [(f"vantrel-test-{secrets.token_hex(6)}", size)]


def _held_in(folder, pools):
    """The lease files of `pools` in `folder` that a holder's write lock is
    on, as another process counts them."""
    held = 0
    for path in Path(folder).iterdir():
        if not any(path.name.startswith(name + ".") and path.name.endswith(".lease") for name, _ in pools):
            continue
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            continue  # a link
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                continue
            got = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, 0, 0, 0, 0))
            held += struct.unpack("hhqqi4x", got)[0] != fcntl.F_UNLCK
        finally:
            os.close(fd)
    return held


# What is at the shared folder's name: the folder is used where this user
# may write it, whoever made it and whatever its mode; else (no folder
# there) the user's own.
SHARED_FOLDERS = {
    "made-here": (lambda folder, tmp: None, "shared"),
    "open-to-every-user": (lambda folder, tmp: (folder.mkdir(), folder.chmod(0o777)), "shared"),
    "the-umask-s-default": (lambda folder, tmp: (folder.mkdir(), folder.chmod(0o755)), "shared"),
    "a-file": (lambda folder, tmp: folder.write_text("theirs"), "own"),
    "a-link": (lambda folder, tmp: ((tmp / "elsewhere").mkdir(), folder.symlink_to(tmp / "elsewhere")), "own"),
    "a-fifo": (lambda folder, tmp: os.mkfifo(folder), "own"),
}


@pytest.mark.parametrize("row", SHARED_FOLDERS)
def test_the_machine_s_lease_folder_is_the_shared_one_where_this_user_may_write_it(lease_folder, tmp_path, row):
    make, used = SHARED_FOLDERS[row]
    make(lease_folder, tmp_path)
    pools = _pool()
    with _dask_leases.leases(pools, 1):
        folder = lease_folder if used == "shared" else tmp_path / f"vantrel-leases-{os.getuid()}"
        assert _held_in(folder, pools) == 1
    assert _held_in(folder, pools) == 0
    if used == "own":
        # What was at the shared name is as it was.
        assert os.path.lexists(lease_folder) and not lease_folder.is_dir() or lease_folder.is_symlink()


def test_a_lease_folder_the_setting_names_is_made_and_used_and_one_it_cannot_be_is_refused_naming_it(
        lease_folder, tmp_path, monkeypatch):
    named = tmp_path / "team-leases"
    monkeypatch.setenv(_dask_leases.FOLDER_VARIABLE, str(named))
    pools = _pool()
    with _dask_leases.leases(pools, 1):
        assert _held_in(named, pools) == 1
    assert not lease_folder.exists()
    named.rmdir()
    named.write_text("not a folder")
    with pytest.raises(vantrel.ConfigError, match=re.escape(f"{_dask_leases.FOLDER_VARIABLE}={named}: not a dir")):
        with _dask_leases.leases(_pool(), 1):
            pass


@pytest.mark.parametrize("make, refusal", [
    (lambda folder, tmp: (folder.mkdir(), folder.chmod(0o777)), "mode 0777, not 0700"),
    # Read and enter only, by the group or everyone: they would see which
    # accounts hold leases, and how many.
    (lambda folder, tmp: (folder.mkdir(), folder.chmod(0o755)), "mode 0755, not 0700"),
    (lambda folder, tmp: (folder.mkdir(), folder.chmod(0o750)), "mode 0750, not 0700"),
    (lambda folder, tmp: ((tmp / "elsewhere").mkdir(mode=0o700), folder.symlink_to(tmp / "elsewhere")),
     "not a directory"),
], ids=["open-mode", "others-read", "group-reads", "a-link"])
def test_a_user_s_own_lease_folder_not_the_caller_s_own_is_refused(own_lease_folder, tmp_path, make, refusal):
    make(own_lease_folder, tmp_path)
    with pytest.raises(vantrel.ConfigError, match=f"{re.escape(str(own_lease_folder))}: {refusal}"):
        with _dask_leases.leases(_pool(), 1):
            pass


def test_a_user_s_own_lease_folder_in_a_setgid_tmpdir_is_its_own(own_lease_folder, tmp_path):
    # A folder made in a setgid TMPDIR (a group's) is setgid too.
    os.chmod(tmp_path, 0o2755)
    pools = _pool()
    with _dask_leases.leases(pools, 1):
        assert stat.S_IMODE(own_lease_folder.stat().st_mode) == 0o2700
        assert _held_in(own_lease_folder, pools) == 1


# A uid of no user of this machine's: another user's.
_ANOTHER_UID = 54321


def _another_user_s_folder(folder, tmp):
    folder.mkdir(mode=0o700)
    os.chown(folder, _ANOTHER_UID, -1)


def _another_user_s_link(folder, tmp):
    folder.symlink_to(tmp)
    os.lchown(folder, _ANOTHER_UID, -1)


@pytest.mark.parametrize("make", [_another_user_s_folder, _another_user_s_link], ids=["a-folder", "a-link"])
def test_a_lease_folder_another_user_made_first_fails_a_local_backfill_naming_tmpdir(trusted_peers, store,
                                                                                    own_lease_folder, tmp_path, make):
    if os.geteuid() != 0:
        pytest.skip("only root makes a file another user owns")
    make(own_lease_folder, tmp_path)
    credentials = vantrel.Credentials.from_api_key(f"fresh-key-{secrets.token_hex(12)}")  # a pool not made yet
    with pytest.raises(vantrel.OrvalisError) as failed:
        store.backfill(tmp_path / "ticks", "stock_history_trade", ["AAPL"], ["2024-01-02"],
                       config=config(trusted_peers), credentials=credentials, engine="local")
    # No usage error (a ConfigError): the call is right, and the user cannot
    # remove another user's file; another folder is the way on.
    assert type(failed.value) is vantrel.OrvalisError
    assert str(failed.value) == (f"{own_lease_folder}: owned by uid {_ANOTHER_UID}, not this user's "
                                 f"({os.getuid()}); set TMPDIR to a folder of your own")


# Names another user may put in the shared folder, at a pool's names: each
# tells nothing, and none is opened in a way that waits.
PLANTED = {
    "a-fifo": lambda path: os.mkfifo(path),
    "a-link": lambda path: os.symlink("/dev/null", path),
    "a-folder": lambda path: os.mkdir(path),
    "an-earlier-release-s-slot-fifo": None,
}


@pytest.mark.parametrize("row", PLANTED)
def test_a_name_planted_in_the_lease_folder_takes_no_lease_and_waits_for_nothing(lease_folder, row):
    pools = _pool(2)
    (name, size), = pools
    lease_folder.mkdir()
    if PLANTED[row] is None:
        planted = [lease_folder / f"{name}.{i}" for i in range(size)] + [lease_folder / f"{name}.gate"]
        for path in planted:
            os.mkfifo(path)
    else:
        planted = [lease_folder / f"{name}.{secrets.token_hex(8)}.lease" for _ in range(size)]
        for path in planted:
            PLANTED[row](path)
    with _dask_leases.HeldLeases() as held:
        assert held.take(pools, size, wait=False)
        assert _held_in(lease_folder, pools) == size
    assert all(os.path.lexists(path) for path in planted)


def test_a_lease_file_its_holder_left_as_it_died_is_removed_and_its_lease_had(lease_folder):
    pools = _pool()
    (name, _), = pools
    lease_folder.mkdir()
    # A regular file of a lease's name that no one holds a write lock on.
    left = lease_folder / f"{name}.{secrets.token_hex(8)}.lease"
    left.write_text("")
    with _dask_leases.HeldLeases() as held:
        assert held.take(pools, 1, wait=False)
    assert not left.exists()


def test_a_lease_wait_ends_with_an_error_naming_the_folder(lease_folder, monkeypatch):
    monkeypatch.setattr(_machine_leases, "_MACHINE_WAIT_SECONDS", 0.3)
    pools = _pool()
    with _dask_leases.leases(pools, 1):
        with pytest.raises(vantrel.TimeoutError, match=f"{re.escape(str(lease_folder))}: no lease"):
            with _dask_leases.leases(pools, 1):
                pass


@pytest.mark.parametrize("busy", [(), (1,), (0,)], ids=["free", "the-second-pool-full", "the-first-pool-full"])
def test_a_lease_try_that_cannot_have_them_at_once_holds_none(lease_folder, busy):
    pools = _pool() + _pool()
    others = [_dask_leases.HeldLeases() for _ in busy]
    for other, index in zip(others, busy):
        assert other.take([pools[index]], 1, wait=False)
    held = _dask_leases.HeldLeases()
    assert held.take(pools, 1, wait=False) == (not busy)
    for other in others:
        other.release()
    # What the try took is held, and nothing else: each pool has one lease.
    probes = [_dask_leases.HeldLeases() for _ in pools]
    assert [probe.take([pool], 1, wait=False) for probe, pool in zip(probes, pools)] == [bool(busy)] * 2
    for holder in [held, *probes]:
        holder.release()


def test_a_holder_of_several_takes_all_it_asks_for_or_none_beside_a_holder_of_one(lease_folder):
    pools = _pool(3)
    one, several = _dask_leases.HeldLeases(), _dask_leases.HeldLeases()
    assert one.take(pools, 1, wait=False)
    # Three asked of the two left: none taken.
    assert not several.take(pools, 3, wait=False)
    assert _held_in(lease_folder, pools) == 1
    assert several.take(pools, 2, wait=False)
    assert not _dask_leases.HeldLeases().take(pools, 1, wait=False)
    one.release()
    several.release()
    assert _held_in(lease_folder, pools) == 0


# Takes the one lease of the pool named by argv[1] in the lease folder under
# TMPDIR, says so, and holds it until its input closes.
_HOLDER_PROGRAM = (
    "import sys\n"
    "from vantrel._backfill import leases\n"
    "held = leases.HeldLeases()\n"
    "print(held.take([(sys.argv[1], 1)], 1, wait=False), flush=True)\n"
    "sys.stdin.read()\n"
)


def test_a_lease_folder_removed_by_a_cleaner_is_made_anew_and_shared(lease_folder, tmp_path):
    import shutil

    pools = _pool()
    held = _dask_leases.HeldLeases()
    assert held.take(pools, 1, wait=False)
    held.release()
    # A cleaner of temporary files removes the folder this process used.
    shutil.rmtree(lease_folder)
    other = subprocess.Popen([sys.executable, "-c", _HOLDER_PROGRAM, pools[0][0]], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(tmp_path)})
    try:
        assert other.stdout.readline() == "True\n"
        # The other process holds the pool's one lease, in the folder it
        # made anew: this one sees it held.
        assert not held.take(pools, 1, wait=False)
    finally:
        other.stdin.close()
        assert other.wait(WAIT) == 0
    assert held.take(pools, 1, wait=False)
    held.release()


def _open_under(folder):
    """The paths of this process's descriptors open on `folder` or a file
    in it (a removed one's ends in " (deleted)")."""
    folder = os.path.realpath(folder)
    paths = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the listing's own, closed by now
            path = os.readlink(f"/proc/self/fd/{fd}")
            if path == folder or path.startswith(folder + os.sep):
                paths.append(path)
    return paths


def _many_pools(count, size):
    return [[(f"vantrel-test-many-{secrets.token_hex(6)}", size)] for _ in range(count)]


def test_a_process_keeps_open_only_the_lease_files_it_holds_whatever_the_pools_it_used(lease_folder):
    # A service that runs backfills for many accounts, a pool each.
    size = 8
    first = _many_pools(1, size)[0]
    held = _dask_leases.HeldLeases()
    assert held.take(first, 1, wait=False)
    for pools in _many_pools(3 * 64 // size, size):
        with _dask_leases.leases(pools, size):
            assert len(_open_under(lease_folder)) == 1 + size
            assert _held_in(lease_folder, pools) == size
        assert len(_open_under(lease_folder)) == 1
    # The lease held through it all.
    assert _held_in(lease_folder, first) == 1
    held.release()
    assert _open_under(lease_folder) == [] and _held_in(lease_folder, first) == 0


def test_threads_taking_leases_of_pools_of_their_own_at_once_each_hold_what_they_took(lease_folder):
    size, threads = 4, 4
    pools = [_many_pools(8, size) for _ in range(threads)]
    at_once = threading.Barrier(threads)

    def run(mine):
        at_once.wait(WAIT)
        wrong = []
        for rounds in range(2):
            for pool in mine:
                (name, _), = pool
                with _dask_leases.leases(pool, size):
                    if _held_in(lease_folder, pool) != size:
                        wrong.append(name)
                if _held_in(lease_folder, pool) != 0:
                    wrong.append(f"{name} after")
        return wrong

    with ThreadPoolExecutor(threads) as workers:
        assert [wrong for wrong in workers.map(run, pools) if wrong] == []
    assert _open_under(lease_folder) == []


# --- the machine's leases shared by a Unix group's members --------------------

# A member's backfill of the local engine: it finds the account's pools,
# says whether it could take all the limit's leases at once, then runs its
# backfill once told to ("go"), and says what it fetched.
MEMBER_BACKFILL = """
    store = vantrel.store

    credentials = vantrel.Credentials.from_api_key(settings["key"])
    cfg = vantrel_config(settings["config"], max_concurrent_requests=settings["limit"],
                         client_type="vantrel-dask-test/group")
    with vantrel.Client(credentials=credentials, config=cfg) as client:
        pools, limit = leases.pools_for(client, cfg)
    probe = leases.HeldLeases()
    say("free", probe.take(pools, limit, wait=False))
    probe.release()
    sys.stdin.readline()
    report = store.backfill(settings["root"], "stock_history_trade", settings["symbols"], settings["days"],
                            config=cfg, credentials=credentials, engine="local")
    say("done", len(report.fetched), len(report.failed))
"""

# What a member's child imports while it may read the interpreter's own
# folder (AS_MEMBER), before it becomes that member.
MEMBER_IMPORTS = """
    import fcntl, os, secrets, struct
    from pathlib import Path
    import vantrel.store
    from vantrel._backfill import leases
"""

# Another member's names in the lease folder, for each of the account's
# pools: what it plants (settings["plant"]), held until stdin closes.
MEMBER_PLANTS = """
    cfg = vantrel_config(settings["config"], max_concurrent_requests=settings["limit"],
                         client_type="vantrel-dask-test/group")
    with vantrel.Client(api_key=settings["key"], config=cfg) as client:
        pools, _ = leases.pools_for(client, cfg)
    folder = Path(leases._holder(*pools[0]).path)
    kept, planted = [], []

    def locked(path, mode, kind):
        fd = os.open(path, os.O_RDWR | os.O_CREAT, mode)
        os.fchmod(fd, mode)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", kind, 0, 0, 0, 0))
        kept.append(fd)

    for name, size in pools:
        for _ in range(size):
            path = folder / f"{name}.{secrets.token_hex(8)}.lease"
            if settings["plant"] == "a-fifo":
                os.mkfifo(path)
            elif settings["plant"] == "a-link":
                os.symlink(folder.parent, path)
            elif settings["plant"] == "a-folder":
                os.mkdir(path)
            elif settings["plant"] == "a-file-it-may-not-read-under-a-write-lock":
                locked(path, 0o600, fcntl.F_WRLCK)
            elif settings["plant"] == "a-file-under-a-read-lock":
                locked(path, 0o644, fcntl.F_RDLCK)
            else:
                continue
            planted.append(str(path))
        if settings["plant"] == "an-earlier-release-s-slots":
            for slot in [f"{name}.{i}" for i in range(size)] + [f"{name}.gate"]:
                os.mkfifo(folder / slot)
                planted.append(str(folder / slot))
    say("planted", json.dumps(planted))
    sys.stdin.readline()
"""

# A third member of the group, who plants names in its lease folder.
PLANTER = 47103
GROUP_LIMIT = 2
GROUP_SYMBOLS = ["AAPL", "MSFT", "QQQ", "SPY"]
# What another member planted in the lease folder before the runs; those
# kept after them (the plants that are no regular file are never removed).
GROUP_PLANTS = {
    "nothing": False,
    "a-fifo": True,
    "a-link": True,
    "a-folder": True,
    "a-file-it-may-not-read-under-a-write-lock": False,
    "a-file-under-a-read-lock": False,
    "an-earlier-release-s-slots": True,
}


@pytest.mark.parametrize("plant", GROUP_PLANTS)
def test_two_members_of_a_group_keep_to_their_one_account_s_limit_together(trusted_peers, tmp_path, request,
                                                                            plant):
    # Two uids of one Unix group, on one machine and one account, run a
    # backfill each at once, in a TMPDIR the group shares (mode 2775, umask
    # 002): the machine's lease folder is the group's, and the stand-in
    # never sees more calls open than the account's limit. Whatever another
    # member put in the folder first (a FIFO, a link, a folder, a file the
    # members may not read under its write lock, one under a read lock, an
    # earlier release's names) takes no lease and holds up nothing.
    from test_store_faults import AS_MEMBER, GROUP, MEMBER_A, MEMBER_B, shared_by_a_group

    shared = shared_by_a_group(request)
    tmpdir = shared / "tmpdir"
    tmpdir.mkdir()
    os.chmod(tmpdir, 0o2775)
    peers = trusted_peers
    gate = "group"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 64)
    common = dict(env={"TMPDIR": str(tmpdir)}, key=KEY, limit=GROUP_LIMIT, symbols=GROUP_SYMBOLS, days=DAYS)
    with contextlib.ExitStack() as stack:
        planted = []
        if plant != "nothing":
            planter = stack.enter_context(ClientChild(peers, MEMBER_IMPORTS, AS_MEMBER, MEMBER_PLANTS,
                                                      member=[PLANTER, GROUP], plant=plant, **common))
            planted = json.loads(planter.expect("planted"))

        def member_s_run(member):
            return stack.enter_context(ClientChild(peers, MEMBER_IMPORTS, AS_MEMBER, MEMBER_BACKFILL,
                                                   member=[member, GROUP], root=str(shared / f"store-{member}"),
                                                   **common))

        first = member_s_run(MEMBER_A)
        try:
            # Nothing another member planted takes a lease.
            assert first.expect("free") == "True"
            first.send("go")
            peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), GROUP_LIMIT, WAIT, "calls held")
            # The first member's run holds all the account's leases: the
            # second member's, of another uid, are the same ones.
            second = member_s_run(MEMBER_B)
            assert second.expect("free") == "False"
            second.send("go")
        finally:
            peers.release(gate)
        for child in (first, second):
            assert child.expect("done") == f"{len(GROUP_SYMBOLS) * len(DAYS)} 0"
            child.finish()
    assert peers._market_control("/__stats")["max_open"] == GROUP_LIMIT
    if GROUP_PLANTS[plant]:
        assert all(os.path.lexists(path) for path in planted), planted


# Whether the parent lets its lease go once it has forked, before the child
# tries it, and whether the child then takes it. Held: through the kept file
# the child shares, the child would find it its own. Let go: the parent's
# turns and leases as they were at the fork would keep the child from it.
FORKED_TRIES = {
    "held by the parent": (False, False),
    "let go by the parent": (True, True),
}


@pytest.mark.parametrize("row", FORKED_TRIES)
def test_a_forked_child_takes_a_lease_only_once_its_parent_let_it_go(row):
    let_go, taken = FORKED_TRIES[row]
    pools = [(f"vantrel-test-fork-{secrets.token_hex(6)}", 1)]
    told, tell = os.pipe()
    with _dask_leases.HeldLeases() as held:
        assert held.take(pools, 1, wait=False)
        pid = os.fork()
        if pid == 0:
            def tries():
                os.read(told, 1)  # the parent has done its part
                return _dask_leases.HeldLeases().take(pools, 1, wait=False) == taken

            _in_child(tries)
        os.close(told)
        if let_go:
            held.release()
        os.write(tell, b"\n")
        os.close(tell)
        assert _exit_status(pid) == 0


def _in_child(check):
    """Ends a forked child with 0 where `check()` is true, else 1 (2 where
    it raises), never going back to the caller's code."""
    status = 2
    try:
        status = 0 if check() else 1
    finally:
        os._exit(status)


def _exit_status(pid):
    """The exit status of the child `pid`, killed once WAIT has passed."""
    deadline = time.monotonic() + WAIT
    try:
        while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
            assert time.monotonic() < deadline, "the child waits for good"
            time.sleep(0.05)
    finally:
        if not ended[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(ended[1])


@pytest.mark.parametrize("module, name", [
    ("vantrel._backfill.leases", "_leases_lock"),  # a lease pool being found
    ("vantrel._dask.clients", "_clients_lock"),  # a client logging in
    ("vantrel._dask.distributed", "_registered_lock"),
    ("vantrel._store.lock.s3", "_probing"),  # an object store being probed
])
def test_a_forked_child_waits_for_no_lock_another_thread_of_its_parent_held(module, name):
    import importlib

    found = importlib.import_module(module)
    held, let_go = threading.Event(), threading.Event()

    def holder():
        with getattr(found, name):
            held.set()
            let_go.wait(WAIT)

    thread = threading.Thread(target=holder)
    thread.start()
    try:
        assert held.wait(WAIT)
        pid = os.fork()
        if pid == 0:
            # The child has no thread that would let the parent's go.
            _in_child(lambda: getattr(found, name).acquire(timeout=WAIT / 4))
        assert _exit_status(pid) == 0
    finally:
        let_go.set()
        thread.join(WAIT)


def test_a_second_in_process_cluster_runs_its_partitions(peers, trusted_peers):
    program = (
        "import sys, distributed, vantrel, vantrel.dask as vdask\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "from stand_ins import FAST_RETRY, vantrel_config\n"
        "vantrel._testing.trust_extra_roots(open(sys.argv[1]).read())\n"
        "cfg = vantrel_config(eval(sys.argv[3]), **FAST_RETRY)\n"
        "for _ in range(2):\n"
        "    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,\n"
        "                                  dashboard_address=None) as cluster, distributed.Client(cluster):\n"
        "        print(len(vdask.read_history('stock_history_trade', 'AAPL', sys.argv[4:], config=cfg).compute()))\n"
    )
    done = subprocess.run([sys.executable, "-c", program, peers.ca_bundle, str(ROOT / "tests" / "peers"),
                           repr(peers.config()), *DAYS], env={**os.environ, "ORVALIS_API_KEY": KEY},
                          capture_output=True, text=True, timeout=WAIT * 2)
    assert done.returncode == 0, done.stderr
    rows = done.stdout.split()
    assert len(rows) == 2 and rows[0] == rows[1] and int(rows[0]) > 0, done.stdout


def test_a_failed_fetch_lets_its_lease_go(cluster, peers):
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window",
                                          "when": {"symbol": "MSFT", "date": "20240103"}})
    cfg = config(peers, max_concurrent_requests=1, client_type="vantrel-dask-test/failed-fetch")
    for symbols in (["AAPL", "MSFT"], ["QQQ", "SPY"]):
        frame = vdask.read_history("stock_history_trade", symbols, DAYS, config=cfg)
        assert len(cluster.compute(frame).result(timeout=WAIT)) > 0


def test_no_secret_enters_the_graph(cluster, peers, monkeypatch, tmp_path):
    # The building process has the key too, as a user's usually has.
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    other = "dotenv-key-" + secrets.token_hex(12)
    dotenv = tmp_path / "workers.env"
    dotenv.write_text(f"ORVALIS_API_KEY={other}\n", encoding="ascii")
    # A configuration of its own: the workers make clients for it, and log in.
    cfg = config(peers, client_type="vantrel-dask-test/no-secret")
    for credentials, key in ((None, KEY), (str(dotenv), other)):
        frame = vdask.read_history("stock_history_trade", "AAPL", DAYS, config=cfg, credentials=credentials)
        graph = cloudpickle.dumps(dict(frame.__dask_graph__()))
        assert b"HistoryPartition" in graph and key.encode() not in graph
        held = cluster.persist(frame)
        distributed.wait(held, timeout=WAIT)

        def scheduler_copy(dask_scheduler):
            return b"".join(cloudpickle.dumps(ts.run_spec) for ts in dask_scheduler.tasks.values())

        copy = cluster.run_on_scheduler(scheduler_copy)
        assert b"HistoryPartition" in copy and key.encode() not in copy
        assert len(held.compute()) > 0
        del held
    # The workers did log in, with the key of their environment and then of the file.
    sent = json.dumps(peers.login_requests())
    assert KEY in sent and other in sent


# Its end waits for the killed worker's replacement (or a cluster made
# again), which two busy cores may take minutes over; so the tests after
# it find both workers.
@pytest.mark.timeout(420)
def test_a_worker_killed_mid_partition_leaves_the_result_whole(cluster_handle, cluster, peers):
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "held", "when": {"symbol": "QQQ"}})
    # Keys of its own: no earlier result stands in for a partition. The
    # default bulk settings, and one lease: the held partition has it, so
    # that the killed worker's other partitions are waiting for it.
    cfg = config(peers, bulk_fetch="auto", max_concurrent_requests=1, client_type="vantrel-dask-test/killed")
    parts = [(s, d) for s in SYMBOLS for d in DAYS]
    frame = vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=cfg)
    cluster.run_on_scheduler(_watch_leases)
    future = cluster.compute(frame)
    held = None
    limit = time.monotonic() + WAIT
    while held is None:
        held = next((r for r in peers.open_calls("GetStockHistoryTrade")
                     if r["query"]["params"]["symbol"] == "QQQ"), None)
        assert time.monotonic() < limit, "the held partition never started"
        time.sleep(0.02)
    index = parts.index(("QQQ", held["query"]["params"]["date"].replace("-", "")))

    def running(dask_worker):
        return os.getpid(), [ts.key[1] for ts in dask_worker.state.executing if isinstance(ts.key, tuple)]

    pid = next(p for p, keys in cluster.run(running).values() if index in keys)
    # The one lease is the held partition's until it runs out: none is
    # had between this reading of the scheduler's clock and the kill.
    killed = cluster.run_on_scheduler(_scheduler_clock)
    os.kill(pid, signal.SIGKILL)
    peers.release("held")
    try:
        got = future.result(timeout=WAIT)
        waited_for("the leases let go", lambda: not cluster.run_on_scheduler(_leases_held))
    finally:
        ran_out = cluster.run_on_scheduler(_watch_leases, watched=False)
    # The dead worker's leases cost one lease timeout at most: the held
    # partition's ran out, and none of its waits took a lease after its
    # death (one that would have run out too, by the scheduler's clock).
    assert ran_out and all(granted < killed for granted in ran_out), (killed, ran_out)
    # The held partition ran again, whole, elsewhere.
    assert len(calls(peers, "QQQ", held["query"]["params"]["date"].replace("-", ""))) == 2
    assert_same_rows(got, single_process(peers, cfg, SYMBOLS, DAYS))
    cluster_handle.get()


def _leases_held(dask_scheduler):
    return sum(len(held) for held in dask_scheduler.extensions["semaphores"].leases.values())


def _watch_leases(dask_scheduler, watched=True):
    """Has the scheduler record the moment, by its clock, each lease of its
    semaphores is had, and which of them run out (their holder stopped
    refreshing them) rather than being let go; with `watched` false, ends
    that and returns the moments the leases that ran out were had."""
    from distributed.metrics import time as now

    semaphores = dask_scheduler.extensions["semaphores"]
    if not watched:
        ran_out = list(semaphores._ran_out)
        for name in ("_get_lease", "_release_value"):
            semaphores.__dict__.pop(name, None)
        dask_scheduler.handlers["semaphore_release"] = semaphores.release
        return ran_out
    had, released = {}, set()
    semaphores._ran_out = []
    get, let_go, release = semaphores._get_lease, semaphores._release_value, semaphores.release

    def get_lease(name, lease_id):
        new = lease_id not in semaphores.leases[name]
        got = get(name, lease_id)
        if got and new:
            had[lease_id] = now()
        return got

    def release_value(name, lease_id):
        if lease_id not in released and lease_id in had:
            semaphores._ran_out.append(had[lease_id])
        released.discard(lease_id)
        return let_go(name, lease_id)

    def released_by_its_holder(name=None, lease_id=None):
        released.add(lease_id)
        return release(name=name, lease_id=lease_id)

    semaphores._get_lease, semaphores._release_value = get_lease, release_value
    dask_scheduler.handlers["semaphore_release"] = released_by_its_holder


def _scheduler_clock(dask_scheduler):
    """The scheduler's clock, as its semaphores read it."""
    from distributed.metrics import time as now

    return now()


def test_a_failed_partition_names_itself_and_retries_run_it_again(cluster, peers):
    refusal = {"status": 7, "message": "not in this plan", "when": {"symbol": "MSFT", "date": "20240103"}}
    cfg = config(peers, client_type="vantrel-dask-test/retries")
    peers.script("GetStockHistoryTrade", refusal)
    # Frames of their own keys each, so that the second is not the first's
    # failure, kept by the scheduler.
    failing = vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=cfg, columns=["sequence"])
    with pytest.raises(vantrel.SubscriptionError, match="stock_history_trade MSFT 20240103: .*not in this plan"):
        cluster.compute(failing).result(timeout=WAIT)
    peers.script("GetStockHistoryTrade", refusal)
    frame = vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=cfg)
    got = cluster.compute(frame, retries=1).result(timeout=WAIT)
    # Refused once in each frame, then run again in the second.
    assert len(calls(peers, "MSFT", "20240103")) == 3
    assert_same_rows(got, single_process(peers, cfg, SYMBOLS, DAYS))


def test_flat_files_make_a_partition_per_day(cluster, trusted_peers):
    with running_flatfiles() as ff:
        vantrel._testing.trust_flatfile_pin(ff.endpoints("a"), ff.pin)
        try:
            cluster.register_plugin(TrustStandIns(trusted_peers.trust_pem, ff.endpoints("a"), ff.pin),
                                    name="trust-flat-files")
            path, _ = ff.blob("stock")
            cfg = config(trusted_peers, flatfiles_max_attempts=1)
            frame = vdask.read_flat_files("stock", "trade_quote", DAYS, config=cfg)
            assert frame.npartitions == len(DAYS)
            for _ in DAYS:
                ff.serve(path, check_login=False)
            got = cluster.compute(frame).result(timeout=WAIT)
            ff.serve(path, check_login=False)
            with vantrel.Client(api_key=KEY, config=cfg) as client:
                one = client.flat_files.request("STOCK", "TRADE_QUOTE", DAYS[0]).to_pandas()
            assert len(got) == len(DAYS) * len(one) > 0
            for name in ("symbol", "ms_of_day", "bid", "ask", "bid_size", "ask_size", "date"):
                assert got[name].tolist() == one[name].tolist() * len(DAYS), name
            assert got["bid_exchange"].isna().all()
        finally:
            vantrel._testing.forget_flatfile_trust()


def _child_setup(pem, key):
    os.environ["ORVALIS_API_KEY"] = key
    vantrel._testing.trust_extra_roots(pem)


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_local_schedulers_fetch_the_same_rows_within_the_limit(peers, trusted_peers, monkeypatch, scheduler):
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    # Calls are held at the stand-in: the two processes' calls would overlap
    # if each process kept only to its own client's limit.
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "local", "delay_ms": 100}] * 16)
    cfg = config(peers, max_concurrent_requests=1, client_type=f"vantrel-dask-test/local-{scheduler}")
    symbols = SYMBOLS
    frame = vdask.read_history("stock_history_trade", symbols, DAYS, config=cfg)
    with ThreadPoolExecutor(1) as computing:
        if scheduler == "threads":
            future = computing.submit(frame.compute, scheduler="threads", num_workers=4)
            hold_at_the_limit(peers, "GetStockHistoryTrade", 1, "local")
            got = future.result(timeout=WAIT)
        else:
            # Children of a server that has the modules loaded already start at once.
            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload(["dask", "pandas", "pyarrow", "vantrel._dask.partitions"])
            with ProcessPoolExecutor(2, mp_context=context, initializer=_child_setup,
                                     initargs=(trusted_peers.trust_pem, KEY)) as pool:
                future = computing.submit(frame.compute, scheduler="processes", pool=pool, num_workers=2,
                                          chunksize=1)
                hold_at_the_limit(peers, "GetStockHistoryTrade", 1, "local")
                got = future.result(timeout=WAIT)
    stats = peers._market_control("/__stats")
    assert stats["max_open"] == 1, stats
    assert_same_rows(got, single_process(peers, cfg, symbols, DAYS))


def _callback(reason, attempt):
    return None


def _with_callback(peers):
    cfg = config(peers)
    cfg.reconnect_callback = _callback
    return cfg


@pytest.mark.parametrize("call, error, message", [
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, credentials=vantrel.Credentials("a@b.c", "pw")),
     vantrel.InvalidParameterError, "Credentials object would put its secret into the task graph; set "
                                    "ORVALIS_API_KEY in the workers' environment"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, config=vantrel.Credentials("a@b.c", "pw")),
     vantrel.InvalidParameterError, "would put its secret into the task graph"),
    (lambda p: vdask.read_flat_files("STOCK", "EOD", DAYS, config=_with_callback(p)),
     vantrel.InvalidParameterError, r"config\.reconnect_callback: a Python callable cannot travel to the workers"),
    (lambda p: vdask.read_history("stock_list_symbols", "AAPL", DAYS),
     vantrel.InvalidParameterError, "'stock_list_symbols' is not a market-data method that returns ticks"),
    (lambda p: vdask.read_history("stock_snapshot_trade", "AAPL", DAYS),
     vantrel.InvalidParameterError, "stock_snapshot_trade does not take one symbol and a day"),
    (lambda p: vdask.read_history("option_list_contracts", "AAPL", DAYS, request_type="TRADE"),
     vantrel.InvalidParameterError, "option_list_contracts does not take one symbol and a day"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, date="20240102"),
     vantrel.InvalidParameterError, "date: set by each partition"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, progress=True),
     vantrel.InvalidParameterError, "progress: a partition shows no progress"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, progress=print),
     vantrel.InvalidParameterError, "progress: a partition shows no progress"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, interval="1m"),
     vantrel.InvalidParameterError, "interval: not a parameter of stock_history_trade"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", ["20240230"]),
     vantrel.InvalidParameterError, "'20240230' is not a day"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", ("20240105", "20240102")),
     vantrel.InvalidParameterError, r"ends \(20240102\) before it starts \(20240105\)"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", ("20240106", "20240107")),
     vantrel.InvalidParameterError, "no trading day"),
    (lambda p: vdask.read_history("stock_history_trade", [], DAYS),
     vantrel.InvalidParameterError, "symbols: empty"),
    (lambda p: vdask.read_history("stock_history_trade", ["AAPL", "MS FT", "QQQ\t"], DAYS),
     vantrel.InvalidParameterError, r"^symbols: 'MS FT', 'QQQ\\t' hold whitespace or a control character$"),
    (lambda p: vdask.read_history("stock_history_trade", "AAPL", DAYS, columns=["bid"]),
     vantrel.InvalidParameterError, "'bid' is not a column of TradeTick"),
    (lambda p: vdask.read_flat_files("BOND", "QUOTE", DAYS),
     vantrel.InvalidParameterError, "sec_type: 'BOND' is not one of STOCK, OPTION, INDEX"),
    (lambda p: vdask.read_flat_files("STOCK", "QUOTE", DAYS),
     vantrel.InvalidParameterError, "STOCK QUOTE is not served; served: STOCK EOD, STOCK TRADE_QUOTE, OPTION EOD, "
                                    "OPTION TRADE_QUOTE, OPTION OPEN_INTEREST"),
])
def test_refusals_come_as_the_graph_is_built(peers, call, error, message):
    with pytest.raises(error, match=message):
        call(peers)
    assert peers.requests() == []


# --- vantrel.store's Dask engine --------------------------------------------

@pytest.fixture
def store():
    pytest.importorskip("fsspec")
    import vantrel.store

    return vantrel.store


def _partition_file(root, symbol, day):
    return Path(root) / "stock_history_trade" / f"symbol={symbol}" / f"date={day}" / "part-0.parquet"


def _keys_of(partitions):
    return [(p.symbol, f"{p.date:%Y%m%d}") for p in partitions]


def _sent(peers):
    return sorted((r["query"]["params"]["symbol"], r["query"]["params"]["date"].replace("-", ""))
                  for r in peers.requests("GetStockHistoryTrade"))


def _partition_rows(root, symbol, day, storage_options=None):
    """The rows of the partition (symbol, day), with the columns its folders
    name, as the dataset reads them."""
    import pyarrow.dataset as ds
    import vantrel.store

    return vantrel.store.dataset(root, "stock_history_trade", symbols=symbol, storage_options=storage_options) \
        .to_table(filter=ds.field("date") == int(day)).to_pandas()


def _assert_partition_holds(peers, cfg, root, symbol, day):
    assert _partition_file(root, symbol, day).exists()
    assert_same_rows(_partition_rows(root, symbol, day), single_process(peers, cfg, [symbol], [day]))


def _workers_act_for(lock):
    """The seconds a Dask run's lock, left let go, says its workers may still
    act for (0: each worker answered the stop, and puts only while the lock
    is its run's)."""
    content = json.loads(Path(lock).read_text())
    assert content.get("released") and content["engine"] == "dask", content
    return content["workers_for"]


def _wait_for_the_workers_to_end_the_store_s_tasks(cluster):
    limit = time.monotonic() + WAIT
    while any(cluster.run(store_tasks).values()):
        assert time.monotonic() < limit, f"the workers still run {cluster.run(store_tasks)}"
        time.sleep(0.05)


def test_a_store_backfill_on_the_cluster_holds_what_one_process_fetches_and_a_second_run_sends_nothing(
        cluster, peers, store, tmp_path):
    cfg = config(peers, client_type="vantrel-dask-test/store")
    report = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=cfg, engine="dask")
    parts = [(s, d) for s in SYMBOLS for d in DAYS]
    assert sorted(_keys_of(report.fetched)) == sorted(parts)
    assert report.failed == report.empty == report.skipped == ()
    # One request per partition, each made on a worker: the driver's
    # process has no client of this configuration.
    assert _sent(peers) == sorted(parts)
    state = _dask_config.config_state(cfg)
    assert not any(made_of[0] == state for made_of, _bands in sys.modules["vantrel._dask.clients"]._clients)
    for p in report.fetched:
        day = f"{p.date:%Y%m%d}"
        _assert_partition_holds(peers, cfg, tmp_path, p.symbol, day)
        assert p.bytes == _partition_file(tmp_path, p.symbol, day).stat().st_size and p.seconds >= 0
    assert report.rows == sum(p.rows for p in report.fetched) > 0
    assert not list((tmp_path / "_vantrel" / "tmp").glob("**/*.tmp"))
    peers.reset()
    again = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=cfg, engine="dask")
    assert peers.requests() == [] and again.fetched == ()
    assert sorted(_keys_of(again.skipped)) == sorted(parts)


def test_a_store_backfill_on_the_cluster_keeps_to_the_limit_with_one_call_per_partition(cluster, peers, store,
                                                                                          tmp_path):
    # Every call is held: the cluster's eight threads would hold eight open
    # if the leases did not hold them back.
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-limit", "delay_ms": 50}] * 64)
    cfg = config(peers, bulk_fetch="auto", max_concurrent_requests=3, client_type="vantrel-dask-test/store-limit")
    with ThreadPoolExecutor(1) as running:
        future = running.submit(store.backfill, tmp_path, "stock_history_trade", LIMIT_SYMBOLS, DAYS, config=cfg,
                                engine="dask")
        hold_at_the_limit(peers, "GetStockHistoryTrade", 3, "store-limit")
        report = future.result(timeout=WAIT)
    assert len(report.fetched) == len(LIMIT_SYMBOLS) * len(DAYS)
    stats = peers._market_control("/__stats")
    # As many partitions as the cluster's threads and more: one unsplit
    # request each.
    assert stats["max_open"] == 3 and stats["calls"] == len(LIMIT_SYMBOLS) * len(DAYS), stats


def test_credentials_a_worker_cannot_read_end_the_store_s_run_with_the_worker_s_error(cluster, peers, store,
                                                                                      tmp_path):
    missing = tmp_path / "nowhere.env"
    cfg = config(peers, client_type="vantrel-dask-test/store-no-credentials")
    # The error the worker met, as the local engine would raise it, not the
    # cluster's failure to run a task.
    with pytest.raises(vantrel.ConfigError, match=re.escape(str(missing))) as raised:
        store.backfill(tmp_path / "ticks", "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg,
                       credentials=missing, engine="dask")
    assert "the cluster could not run" not in str(raised.value)
    assert not list((tmp_path / "ticks").glob("stock_history_trade/**/*.parquet"))
    assert not (tmp_path / "ticks" / "_vantrel" / "stock_history_trade.lock").exists()


@pytest.mark.parametrize("symbols", [SYMBOLS, MANY_SYMBOLS], ids=["a-task-each", "several-a-task"])
def test_a_store_backfill_on_the_cluster_reports_a_failing_day_and_does_the_others(cluster, peers, store, tmp_path,
                                                                                  symbols):
    peers.script("GetStockHistoryTrade", *[{"status": 7, "message": "not in this plan",
                                            "when": {"symbol": "MSFT", "date": "20240103"}}] * 4)
    cfg = config(peers, client_type="vantrel-dask-test/store-failing")
    report = store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=cfg, engine="dask")
    assert _keys_of(report.failed) == [("MSFT", "20240103")]
    # Worded as the local engine words it: the record names the partition.
    error = report.failed[0].error
    assert error.startswith("SubscriptionError: ") and "not in this plan" in error, error
    assert "stock_history_trade MSFT 20240103" not in error, error
    # Each partition of a task is reported, the ones after its failing one
    # included.
    assert sorted(_keys_of(report.fetched)) == sorted((s, d) for s in symbols for d in DAYS if (s, d) != ("MSFT", "20240103"))
    assert not _partition_file(tmp_path, "MSFT", "20240103").parent.exists()
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert [(f["symbol"], f["date"]) for f in record["failed"]] == [("MSFT", "20240103")]
    peers.reset()
    again = store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=cfg, engine="dask")
    assert _sent(peers) == [("MSFT", "20240103")] and _keys_of(again.fetched) == [("MSFT", "20240103")]


@pytest.mark.parametrize("symbols", [["MSFT", "AAPL"], MANY_SYMBOLS], ids=["a-task-each", "several-a-task"])
def test_a_refused_write_on_a_worker_ends_the_store_s_run_naming_the_partition(cluster, peers, store, tmp_path,
                                                                               symbols):
    # A file where MSFT's folder goes: each of its partitions' writes fails.
    blocked = tmp_path / "stock_history_trade" / "symbol=MSFT"
    blocked.parent.mkdir()
    blocked.write_text("not a folder")
    cfg = config(peers, client_type="vantrel-dask-test/store-refused")
    with pytest.raises(vantrel.OrvalisError, match=f"^{re.escape(str(blocked))}/date=2024010[23]/part-0.parquet: "
                                                   "the write failed"):
        store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=cfg, engine="dask")
    assert not (tmp_path / "_vantrel" / "stock_history_trade.lock").exists()
    # The record holds the partition the run ended on as failed, as the
    # local engine's does.
    failed = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())["failed"]
    assert [(f["symbol"], "the write failed" in f["error"]) for f in failed][:1] == [("MSFT", True)], failed
    _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    # Whatever was written is whole (a task's partitions fetched after its
    # refused write are not written); nothing half-written is left.
    for written in (tmp_path / "stock_history_trade").glob("symbol=*/*/part-0.parquet"):
        _assert_partition_holds(peers, cfg, tmp_path, written.parent.parent.name[len("symbol="):],
                                written.parent.name[len("date="):])
    assert not list(tmp_path.glob("**/*.tmp")) and not list(tmp_path.glob("**/.*.tmp"))


def test_a_store_backfill_whose_workers_see_another_folder_at_root_fails_naming_it(cluster, peers, store, tmp_path,
                                                                                    monkeypatch):
    # /proc/self/cwd is each process's own folder: the one ROOT is the
    # driver's folder on the driver and another on the workers, as a
    # private /tmp or another machine's disk makes it.
    driver, workers = tmp_path / "driver", tmp_path / "workers"
    driver.mkdir()
    workers.mkdir()
    root = "/proc/self/cwd/ticks"
    cfg = config(peers, client_type="vantrel-dask-test/store-elsewhere")
    monkeypatch.chdir(driver)
    before = cluster.run(os.getcwd)
    cluster.run(os.chdir, str(workers))
    try:
        with pytest.raises(vantrel.ConfigError, match=f"^{re.escape(root)}: the workers do not see it"):
            store.backfill(root, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    finally:
        for address, folder in before.items():
            with contextlib.suppress(Exception):
                cluster.run(os.chdir, folder, workers=[address])
    # Failed at once: nothing sent, nothing written anywhere, nothing
    # reported or recorded as done; what the run left at the driver's ROOT
    # is its record only.
    assert peers.requests("GetStockHistoryTrade") == []
    assert not list(workers.glob("**/*.parquet")) and not list(driver.glob("**/*.parquet"))
    assert sorted(p.name for p in (driver / "ticks").glob("**/*") if p.is_file()) == ["stock_history_trade.json"]
    record = json.loads((driver / "ticks" / "_vantrel" / "stock_history_trade.json").read_text())
    assert not record.get("failed"), record


def _allowed_failures(dask_scheduler, count):
    """Sets how many of its workers' deaths the scheduler lets a task
    survive; returns the count it had."""
    previous, dask_scheduler.allowed_failures = dask_scheduler.allowed_failures, count
    return previous


def _running_store_tasks(dask_worker):
    """The worker's process and the indices of the store's tasks it runs."""
    return os.getpid(), [ts.key[1] for ts in dask_worker.state.executing
                         if isinstance(ts.key, tuple) and str(ts.key[0]).startswith("vantrel-store-")]


# Its end waits for the killed worker's replacement, as the frame's form does.
@pytest.mark.timeout(420)
@pytest.mark.parametrize("given_up, refresh, slow_loop",
                         [(False, False, False), (True, False, False), (False, True, False), (True, True, False),
                          (True, False, True)],
                         ids=["run-again", "given-up", "run-again-refresh", "given-up-refresh", "given-up-slow-loop"])
def test_a_store_task_whose_worker_is_killed_fetches_again_only_what_is_not_on_disk(cluster_handle, cluster, peers,
                                                                                    store, tmp_path, given_up,
                                                                                    refresh, slow_loop):
    everything = [(s, d) for s in MANY_SYMBOLS for d in DAYS]
    cfg = config(peers, client_type=f"vantrel-dask-test/store-killed-{given_up}-{refresh}")
    start = None
    if refresh:
        # A dataset written an hour before: a refresh finds every partition
        # on disk from the start. What the store stamps after `start` is
        # this run's.
        store.backfill(tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
        for key in everything:
            written = _partition_file(tmp_path, *key).stat().st_mtime
            os.utime(_partition_file(tmp_path, *key), (written - 3600, written - 3600))
        peers.reset()
        (tmp_path / "start").touch()
        start = (tmp_path / "start").stat().st_mtime

    def on_disk(key):
        """Whether this run's file of the partition is in place."""
        path = _partition_file(tmp_path, *key)
        return path.exists() and (start is None or path.stat().st_mtime >= start)

    # The cluster's eight threads make sixteen tasks of three partitions:
    # the first task's third one, MSFT's first day, is held once its first
    # two, AAPL's, are on disk; then its worker is killed.
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "store-killed",
                                          "when": {"symbol": "MSFT", "date": DAYS[0]}})
    written_first = [("AAPL", day) for day in DAYS]
    previous = None
    # The client's loop held most of the time, as a loaded machine holds
    # it: what the driver asks of it comes late, and decides nothing then.
    stalled = threading.Event()

    async def stall():
        while not stalled.is_set():
            time.sleep(0.4)
            await asyncio.sleep(0.05)

    if slow_loop:
        asyncio.run_coroutine_threadsafe(stall(), cluster.loop.asyncio_loop)
    with ThreadPoolExecutor(1) as running, contextlib.ExitStack() as stack:
        stack.callback(stalled.set)
        future = running.submit(store.backfill, tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg,
                                engine="dask", refresh=refresh)
        try:
            limit = time.monotonic() + WAIT
            while not (all(on_disk(key) for key in written_first) and
                       any(r["query"]["params"]["symbol"] == "MSFT" for r in peers.open_calls("GetStockHistoryTrade"))):
                assert time.monotonic() < limit and not future.done(), "the first task never held MSFT's first day"
                time.sleep(0.02)
            if given_up:
                previous = cluster.run_on_scheduler(_allowed_failures, count=0)
            pid = next(p for p, keys in cluster.run(_running_store_tasks).values() if 0 in keys)
            before_the_kill = {key for key in everything if on_disk(key)}
            os.kill(pid, signal.SIGKILL)
        finally:
            peers.release("store-killed")
        try:
            report = future.result(timeout=WAIT * 2)
        finally:
            if previous is not None:
                cluster.run_on_scheduler(_allowed_failures, count=previous)
    sent = _sent(peers)
    assert set(written_first) <= before_the_kill
    # What the run wrote before the kill was requested once, and is
    # reported fetched, not failed.
    assert [key for key in sorted(before_the_kill) if sent.count(key) != 1] == [], sent
    fetched, failed = set(_keys_of(report.fetched)), set(_keys_of(report.failed))
    assert before_the_kill <= fetched and fetched.isdisjoint(failed) and fetched | failed == set(everything)
    # A partition is failed only where the run's file is not on disk (on a
    # refresh, the file of the hour before is left), and fetched only where
    # it is.
    assert [key for key in sorted(fetched) if not on_disk(key)] == []
    assert [key for key in sorted(failed) if on_disk(key)] == []
    if refresh:
        assert all(_partition_file(tmp_path, *key).exists() for key in everything)
    if given_up:
        assert ("MSFT", DAYS[0]) in failed
        assert all("KilledWorker" in p.error for p in report.failed)
    else:
        assert failed == set() and sent.count(("MSFT", DAYS[0])) == 2
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert {(f["symbol"], f["date"]) for f in record.get("failed", [])} == failed
    cluster_handle.get()


# (seconds the partition's file was stamped after the run's mark): whether
# a refresh finds it done. The store's clock counts in steps (S3's a
# second): a file of the same step as the mark may be an earlier run's.
@pytest.mark.parametrize("after, done", [(-1, False), (0, False), (1, True)], ids=["before", "at", "after"])
def test_a_refresh_counts_on_disk_only_a_file_the_store_stamped_after_the_run_s_mark(tmp_path, after, done):
    import fsspec
    import pyarrow as pa
    import pyarrow.parquet as pq
    from vantrel._store import write as _store_write
    from vantrel._store.dask import worker as _store_dask_worker

    fs = fsspec.filesystem("file")
    mark, path = tmp_path / "mark", tmp_path / "part-0.parquet"
    mark.write_bytes(b"run")
    pq.write_table(pa.table({"sequence": [1, 2, 3]}), path)
    at = 1_700_000_000
    os.utime(mark, (at, at))
    os.utime(path, (at + after, at + after))
    partition = _store_dask_worker._Partition(None, ("AAPL", "20240102"), "here", str(path), str(tmp_path), str(tmp_path),
                                              {})
    stamped = _store_write.stamped(fs, str(mark))
    assert partition.on_disk(fs, stamped) == ((3, path.stat().st_size) if done else None)
    # Not a refresh: whatever is there; a store that tells no time: none.
    assert partition.on_disk(fs) == (3, path.stat().st_size) and partition.on_disk(fs, False) is None

class KillAtFirstHandOver(distributed.WorkerPlugin):
    """The tests' own: the first worker, of all a cluster starts, asked for
    a store task's outcome dies as it is asked (its nanny starts another)."""

    idempotent = False

    def __init__(self, marker):
        self.marker = marker

    def setup(self, worker):
        served = worker.handlers["get_data"]

        def get_data(comm, keys=(), **kwargs):
            if any(isinstance(key, tuple) and str(key[0]).startswith("vantrel-store-") for key in keys):
                try:
                    os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
                except FileExistsError:
                    pass
                else:
                    os.kill(os.getpid(), signal.SIGKILL)
            return served(comm, keys=keys, **kwargs)

        worker.handlers["get_data"] = get_data


# Its worker's replacement starts while it runs: minutes on two busy cores.
@pytest.mark.timeout(420)
def test_a_store_task_whose_outcome_is_lost_as_the_driver_takes_it_runs_again_on_a_worker_the_driver_tells(
        trusted_peers, store, tmp_path, monkeypatch):
    # One worker: the one that runs the task again is the killed one's
    # replacement, which waits to be told how long the run's lock holds
    # before it sends anything. The driver, waiting for the outcome that
    # task gives, must tell it all the same.
    peers = trusted_peers
    symbols = MANY_SYMBOLS[:4]
    cfg = config(peers, client_type="vantrel-dask-test/store-lost-outcome")
    # How often the driver asks to be woken by each task's future: once a
    # run of the task. distributed wakes it at once while the outcome is
    # lost, so a driver asking again each time spins until the replacement
    # has started and run the task again.
    asked = collections.Counter()
    add_done_callback = distributed.Future.add_done_callback

    def counted(future, callback):
        asked[future.key] += 1
        return add_done_callback(future, callback)

    monkeypatch.setattr(distributed.Future, "add_done_callback", counted)
    with own_cluster(peers, 1, 2) as client:
        client.register_plugin(KillAtFirstHandOver(str(tmp_path / "killed")), name="kill-at-first-hand-over")
        with ThreadPoolExecutor(1) as running:
            future = running.submit(store.backfill, tmp_path / "store", "stock_history_trade", symbols, DAYS,
                                    config=cfg, engine="dask")
            report = future.result(timeout=WAIT * 4)
    assert (tmp_path / "killed").exists()
    assert sorted(_keys_of(report.fetched)) == sorted((s, d) for s in symbols for d in DAYS) and report.failed == ()
    store_tasks = {key: n for key, n in asked.items()
                   if isinstance(key, tuple) and str(key[0]).startswith("vantrel-store-")}
    assert store_tasks and max(store_tasks.values()) <= 2, store_tasks


# The scheduler's handling of the client's releases of the store's tasks,
# held (in the test process, where a LocalCluster's scheduler runs) as a
# loaded client's loop holds them back: the handler and what it was sent.
_HELD_RELEASES = {}


def _hold_releases(dask_scheduler):
    release = dask_scheduler.stream_handlers["client-releases-keys"]
    held = []

    def holding(keys=(), client=None, **kwargs):
        if any(isinstance(key, tuple) and str(key[0]).startswith("vantrel-store-") for key in keys):
            held.append((keys, client, kwargs))
            return None
        return release(keys=keys, client=client, **kwargs)

    dask_scheduler.stream_handlers["client-releases-keys"] = holding
    _HELD_RELEASES.update(handler=release, held=held)


def _let_releases_go(dask_scheduler):
    if _HELD_RELEASES:
        release = dask_scheduler.stream_handlers["client-releases-keys"] = _HELD_RELEASES["handler"]
        for keys, client, kwargs in _HELD_RELEASES["held"]:
            release(keys=keys, client=client, **kwargs)
        _HELD_RELEASES.clear()


def _store_results(dask_worker):
    """The keys of the store's tasks whose results the worker holds."""
    return sorted(key for key in dask_worker.data
                  if isinstance(key, tuple) and str(key[0]).startswith("vantrel-store-"))


# Its end waits for the killed worker's replacement.
@pytest.mark.timeout(420)
def test_a_store_task_run_again_after_its_outcome_was_handed_over_fetches_nothing_and_leaves_no_event(
        cluster_handle, cluster, peers, store, tmp_path):
    # The run's releases of its tasks are held at the scheduler, so that
    # once it has ended a worker's death has Dask run that worker's tasks
    # again. Each such run finds the ended run's stop: it sends nothing,
    # and its event goes.
    symbols = MANY_SYMBOLS[:8]
    cfg = config(peers, client_type="vantrel-dask-test/store-handed-over")
    cluster.run_on_scheduler(_hold_releases)
    try:
        report = store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=cfg, engine="dask")
        assert report.failed == () and len(report.fetched) == len(symbols) * len(DAYS)
        sent = _sent(peers)
        address, lost = next((address, keys) for address, keys in cluster.run(_store_results).items() if keys)
        os.kill(cluster.run(os.getpid, workers=[address])[address], signal.SIGKILL)
        waited_for("the lost tasks to run again",
                   lambda: set(lost) <= {key for keys in cluster.run(_store_results, on_error="ignore").values()
                                         for key in keys})
        # Each ran again to its end: its result is in memory again, and its
        # event was set, and cleared where it cleared it, before that.
        left = cluster.run_on_scheduler(_set_events)
    finally:
        cluster.run_on_scheduler(_let_releases_go)
    assert _sent(peers) == sent
    assert left == []
    cluster_handle.get()


def _scale_once_sent(peers, client, workers, gate):
    """Scales the cluster of `client` to `workers` once a first call came to
    the stand-in, and lets the calls held at `gate` go once they have
    joined."""
    try:
        with contextlib.suppress(AssertionError):
            peers._wait(lambda: peers.requests("GetStockHistoryTrade"), 1, WAIT, "calls")
        client.cluster.scale(workers)
        client.wait_for_workers(workers, timeout=WAIT * 4)
    finally:
        peers.release(gate)


# Three more worker processes start while it runs: minutes on two busy cores.
# Meanwhile the module's cluster may lose a worker to a missed heartbeat:
# its end waits for the replacement, as the killed workers' tests do, so
# that the next test's wait for both workers does not eat its own time.
@pytest.mark.timeout(420)
def test_a_store_run_on_a_growing_cluster_goes_as_small_tasks_and_cuts_no_bands(cluster_handle, trusted_peers, store,
                                                                               tmp_path):
    peers = trusted_peers
    symbols = MANY_SYMBOLS[:20]
    # The calls are held until the workers have joined. Each worker's first
    # tell is held a second on its way: a worker that joined starts its
    # first task before it is told of the run, and waits to be.
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "delay_ms": 100, "gate": "store-growing"}] * 40)
    cfg = config(peers, bulk_fetch="auto", client_type="vantrel-dask-test/store-growing")
    with own_cluster(peers, 1, 1) as client, _messages_held(client, ["confirm"], 1.0, first=True):
        client.run_on_scheduler(_watch_store_tasks)
        with distributed.get_task_stream(client) as stream:
            grower = threading.Thread(target=_scale_once_sent, args=(peers, client, 4, "store-growing"))
            grower.start()
            try:
                report = store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=cfg, engine="dask")
            finally:
                grower.join(WAIT * 5)
                peers.release("store-growing")
        _, under_way, _, _ = client.run_on_scheduler(_store_tasks_watched)
    assert len(report.fetched) == len(symbols) * len(DAYS) and report.failed == ()
    # The window followed the cluster: two tasks for each of its threads,
    # the one it started with and those that joined.
    assert under_way > 2, under_way
    # One unsplit request a partition, though the run started on one thread.
    assert peers._market_control("/__stats")["calls"] == len(symbols) * len(DAYS), [r["query"]["params"] for r in peers.requests()]
    # Tasks enough for the workers that joined to take some.
    tasks = {str(entry["key"]) for entry in stream.data if "vantrel-store-" in str(entry["key"])}
    assert len(tasks) > 2, tasks
    cluster_handle.get()


class StoreTasks(distributed.SchedulerPlugin):
    """The tests' own, on the scheduler: the store's tasks it was handed
    (a task an earlier run let go meanwhile, whose future its driver's
    garbage held, is none of them), the most of them it had at once that
    had not ended, and the names of the store's events it was asked to
    clear."""

    def __init__(self):
        self.seen, self.under_way, self.most, self.cleared = set(), set(), 0, []

    def watch(self, scheduler):
        self.clear = clear = scheduler.handlers["event_clear"]

        def kept(name=None):
            if str(name).startswith("vantrel-store-"):
                self.cleared.append(name)
            return clear(name=name)

        scheduler.handlers["event_clear"] = kept

    def transition(self, key, start, finish, *args, **kwargs):
        if not (isinstance(key, tuple) and str(key[0]).startswith("vantrel-store-")):
            return
        if finish in ("waiting", "queued", "no-worker", "processing"):
            self.seen.add(key)
            self.under_way.add(key)
        else:
            self.under_way.discard(key)
        self.most = max(self.most, len(self.under_way))


def _watch_store_tasks(dask_scheduler):
    watched = StoreTasks()
    watched.watch(dask_scheduler)
    dask_scheduler.add_plugin(watched, name="vantrel-tests-store-tasks")


def _store_tasks_watched(dask_scheduler):
    """The keys of the store's tasks the scheduler was handed since the
    watch began, the most of them under way at once, the names of the
    store's events it was asked to clear, and those of its tasks' events it
    still has; ends the watch."""
    watched = dask_scheduler.plugins["vantrel-tests-store-tasks"]
    dask_scheduler.remove_plugin(name="vantrel-tests-store-tasks")
    dask_scheduler.handlers["event_clear"] = watched.clear
    left = [name for name in dask_scheduler.extensions["events"]._events
            if str(name).startswith("vantrel-store-") and "-started-" in str(name)]
    return sorted(watched.seen), watched.most, watched.cleared, left


# Each row's cluster is made for it: minutes on two busy cores.
@pytest.mark.timeout(420)
@pytest.mark.parametrize("workers, runs", [
    # 30 partitions: six tasks of four before any time is known, then the
    # six left shared by the threads, two each, in tasks of four where that
    # is the fewest a task may hold by their time, else each smaller as the
    # run nears its end.
    (3, [(15, 2, math.inf, math.inf, 8), (15, 2, 0.0, math.inf, 10)]),
    # 9: four, four, the one left. 32: four and four, then the 24 left on
    # the one thread in a task, or a task each where one partition takes
    # longer than a task may.
    (1, [(9, 1, math.inf, math.inf, 3), (16, 2, 0.0, math.inf, 3), (16, 2, 0.0, 0.0, 26)]),
    # Fewer partitions than threads: one each.
    (2, [(2, 1, math.inf, math.inf, 2)]),
], ids=["three-threads", "one-thread", "few-partitions"])
def test_a_store_run_s_tasks_take_what_is_left_shared_by_the_threads_within_a_task_s_time_two_a_thread_under_way(
        trusted_peers, store, tmp_path, monkeypatch, workers, runs):
    # Workers of one thread each. A run's (symbols, days, the seconds a
    # task holds at least and at most, the tasks it makes): the driver
    # sizes each task as the window takes it. Under way at once: two for
    # each thread, the rest handed out as those end.
    from vantrel._store.dask import tasks as _store_dask_tasks

    peers = trusted_peers
    with own_cluster(peers, workers, 1) as client:
        for symbols, days, least, most, tasks in runs:
            monkeypatch.setattr(_store_dask_tasks, "_TASK_SECONDS_LEAST", least)
            monkeypatch.setattr(_store_dask_tasks, "_TASK_SECONDS_MOST", most)
            names, dates = MANY_SYMBOLS[:symbols], DAYS[:days]
            cfg = config(peers, client_type=f"vantrel-dask-test/store-tasks-{workers}")
            client.run_on_scheduler(_watch_store_tasks)
            report = store.backfill(tmp_path / f"{symbols}-{days}-{least}-{most}", "stock_history_trade", names,
                                    dates, config=cfg, engine="dask")
            seen, under_way, _, _ = client.run_on_scheduler(_store_tasks_watched)
            assert len(report.fetched) == symbols * days and report.failed == ()
            assert len(seen) == tasks, (symbols, days, least, most, seen)
            assert 0 < under_way <= 2 * workers


TASK_SIZES = {
    # (the cluster's threads, the seconds of the partitions that ran, in
    # their order, the partitions left): the partitions of the next task.
    # None timed yet: a few, or the rest shared by the threads.
    "untimed": (8, [], 48, 4),
    "untimed-near-the-end": (8, [], 5, 1),
    # A second of requests at most, a quarter of one at least.
    "fast": (1, [0.01] * 8, 1000, 100),
    "fast-shared": (4, [0.01] * 8, 20, 5),
    "slow": (1, [2.0] * 4, 10, 1),
    "a-quarter-of-a-second-at-least": (4, [0.1] * 4, 8, 3),
    # Fast partitions first (days without data), then slow ones: the next
    # task is cut by the slow ones, not by the mean of all so far.
    "fast-then-one-slow": (1, [0.005] * 8 + [1.0], 1000, 1),
    "fast-then-slow": (2, [0.005] * 8 + [0.5] * 4, 1000, 2),
    # What ran long ago no longer counts.
    "slow-long-ago": (1, [1.0] + [0.01] * 16, 1000, 100),
}


@pytest.mark.parametrize("threads, ran, remaining, size", TASK_SIZES.values(), ids=TASK_SIZES.keys())
def test_a_store_run_s_next_task_holds_a_second_of_requests_at_most_by_its_latest_partitions_time(threads, ran,
                                                                                                 remaining, size):
    from vantrel._store.dask import tasks as _store_dask_tasks

    sizes = _store_dask_tasks.Sizes(threads)
    for seconds in ran:
        sizes.ran(seconds)
    assert sizes.next(remaining) == size

@pytest.mark.parametrize("symbols, own_calls", [(SYMBOLS, 1), (MANY_SYMBOLS, 3)],
                         ids=["a-task-each", "several-a-task"])
def test_a_store_task_waiting_for_its_write_lets_its_leases_go(cluster, peers, s3, store, symbols, own_calls):
    # One lease. The first call's task holds it; that call's write is then
    # held at the store. The task's own calls (one, or the three of a task
    # of three partitions: two go out while its writer has one write to
    # take, before it would wait) are all that go out, unless it lets the
    # lease go while it waits for its writer, as it must, and at its end.
    root = s3.url(f"dask-held-{secrets.token_hex(4)}")
    prefix = root[len("s3://"):].split("/", 1)[1]
    cfg = config(peers, max_concurrent_requests=1, client_type="vantrel-dask-test/store-held-write")
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "store-first"})
    with ThreadPoolExecutor(1) as running:
        future = running.submit(store.backfill, root, "stock_history_trade", symbols, DAYS, config=cfg,
                                engine="dask", storage_options=s3.storage_options)
        try:
            params = peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 1, WAIT,
                                 "calls open")[0]["query"]["params"]
            s3.hold("PUT", f"{prefix}/stock_history_trade/symbol={params['symbol']}/"
                           f"date={params['date'].replace('-', '')}/part-0.parquet")
            peers.release("store-first")
            peers._wait(lambda: [True] * s3.held(), 1, WAIT, "writes held")
            # Below the stand-in's own bound on a held request (60 s).
            peers._wait(lambda: peers.requests("GetStockHistoryTrade"), own_calls + 1, 30,
                        "calls while the write is held")
        finally:
            s3.let_go()
            peers.release("store-first")
        report = future.result(timeout=WAIT)
    assert len(report.fetched) == len(symbols) * len(DAYS) and report.failed == ()


def test_a_flat_file_backfill_on_the_cluster_writes_a_file_per_day(cluster, ff, trusted_peers, store, tmp_path):
    import pyarrow.parquet as pq

    cluster.register_plugin(TrustStandIns(trusted_peers.trust_pem, ff.endpoints("a"), ff.pin),
                            name="trust-flat-files")
    cfg = config(trusted_peers, flatfiles_max_attempts=1, client_type="vantrel-dask-test/store-flat-files")
    import flatfile_blob
    import pyarrow.dataset as ds

    files = {day: ff.write_blob(flatfile_blob.trading_day(["AAPL", "MSFT"], date=int(day), trades_per_symbol=5)[0])
             for day in DAYS}
    one = {}
    with vantrel.Client(api_key=KEY, config=cfg) as client:
        for day in DAYS:
            ff.serve_days(files, check_login=False)
            one[day] = client.flat_files.request("STOCK", "TRADE_QUOTE", day).to_arrow()
    for _ in DAYS:
        ff.serve_days(files, check_login=False)
    report = store.backfill_flat_files(tmp_path, "stock", "trade_quote", DAYS, config=cfg, engine="dask")
    assert sorted(_keys_of(report.fetched)) == [(None, day) for day in DAYS]
    dataset = store.dataset(tmp_path, "flatfile-stock-trade_quote")
    for day in DAYS:
        table = dataset.to_table(filter=ds.field("date") == int(day))
        assert "date" not in pq.read_table(tmp_path / "flatfile-stock-trade_quote" / f"date={day}" / "part-0.parquet",
                                           partitioning=None).column_names
        for name in ("symbol", "ms_of_day", "bid", "ask", "date"):
            assert table.column(name).to_pylist() == one[day].column(name).to_pylist(), name
    assert len(ff.requests()) == 2 * len(DAYS)


@pytest.mark.parametrize("where", ["local", "s3"])
def test_a_flat_file_day_of_another_date_fails_alone_on_the_cluster(cluster, ff, trusted_peers, store, tmp_path,
                                                                     request, where):
    # A worker pulls each day to its disk and writes it a row group at a
    # time; a day whose rows are of another fails alone, worded as the local
    # engine words it, and leaves nothing in the store.
    import flatfile_blob
    import fsspec

    cluster.register_plugin(TrustStandIns(trusted_peers.trust_pem, ff.endpoints("a"), ff.pin),
                            name="trust-flat-files")
    cfg = config(trusted_peers, flatfiles_max_attempts=1, client_type="vantrel-dask-test/store-flat-another-day")
    blob = flatfile_blob.trading_day(["AAPL", "MSFT"], date=int(DAYS[0]), trades_per_symbol=5)[0]
    files = {day: ff.write_blob(blob) for day in DAYS}
    for _ in DAYS:
        ff.serve_days(files, check_login=False)
    if where == "local":
        root, options = str(tmp_path / "data"), {}
    else:
        pytest.importorskip("s3fs")
        s3 = request.getfixturevalue("s3")
        root, options = s3.url(f"dask-flat-{secrets.token_hex(4)}"), s3.storage_options
    report = store.backfill_flat_files(root, "stock", "trade_quote", DAYS, config=cfg, engine="dask",
                                       storage_options=options)
    assert _keys_of(report.fetched) == [(None, DAYS[0])] and _keys_of(report.failed) == [(None, DAYS[1])]
    assert report.fetched[0].rows == 10
    assert report.failed[0].error == (f"SchemaMismatchError: a row of {DAYS[0]} among the rows of {DAYS[1]}; a "
                                      "partition holds its day's rows only")
    fs, path = fsspec.core.url_to_fs(root, **options)
    found = fs.find(path)
    assert [f for f in found if "date=" in f] == [f"{path}/flatfile-stock-trade_quote/date={DAYS[0]}/part-0.parquet"]
    assert not [f for f in found if f.endswith((".raw", ".tmp"))], found


def _scratch_in(folder):
    """Has the worker make its scratch folders in `folder`."""
    os.environ["TMPDIR"] = tempfile.tempdir = folder


def _days_on_disk(folder):
    """The folders under `folder` that hold a day pulled to the disk (its
    file, or its download beside it), whatever their names."""
    from vantrel._store import layout

    held = set()
    for parent, _, files in os.walk(folder):
        if any(layout.PART_FILE in name for name in files):
            held.add(parent)
    return held


def test_a_store_worker_thread_holds_on_its_disk_the_flat_file_day_it_writes_and_the_next_only(
        trusted_peers, ff, s3, store, tmp_path):
    # One worker thread, one task of four days bound for S3, the first
    # day's PUT held: the thread may pull the second day meanwhile, and no
    # third until the first is written.
    import flatfile_blob

    days = ["20240102", "20240103", "20240104", "20240105"]
    scratch = tmp_path / "worker-tmp"
    scratch.mkdir()
    cfg = config(trusted_peers, flatfiles_max_attempts=1, client_type="vantrel-dask-test/store-flat-days-held")
    files = {day: ff.write_blob(flatfile_blob.trading_day(["AAPL"], date=int(day), trades_per_symbol=5)[0])
             for day in days}
    for _ in days:
        ff.serve_days(files, check_login=False)
    root = s3.url(f"dask-flat-held-{secrets.token_hex(4)}")
    prefix = root[len("s3://"):].split("/", 1)[1]
    seen, watching = [], threading.Event()

    def watch():
        while not watching.wait(0.005):
            seen.append(len(_days_on_disk(scratch)))

    with own_cluster(trusted_peers, 1, 1) as client:
        client.register_plugin(TrustStandIns(trusted_peers.trust_pem, ff.endpoints("a"), ff.pin),
                               name="trust-flat-files")
        client.run(_scratch_in, str(scratch))
        s3.hold("PUT", f"{prefix}/flatfile-stock-trade_quote/date={days[0]}/part-0.parquet")
        watcher = threading.Thread(target=watch)
        watcher.start()
        with ThreadPoolExecutor(1) as running:
            future = running.submit(store.backfill_flat_files, root, "stock", "trade_quote", days, config=cfg,
                                    engine="dask", storage_options=s3.storage_options)
            try:
                trusted_peers._wait(lambda: [True] * s3.held(), 1, WAIT, "the first day's PUT held")
                # A request a day: the second day pulled beside the first,
                # which waits for its PUT.
                trusted_peers._wait(ff.requests, 2, WAIT, "flat-file requests")
                trusted_peers._wait(lambda: [True] * max(seen[-1:] or [0]), 2, WAIT, "days on the disk")
                # A third would be pulled at once: it is given its time.
                time.sleep(2)
                pulled_while_held = len(ff.requests())
            finally:
                s3.let_go()
            report = future.result(timeout=WAIT)
        watching.set()
        watcher.join(WAIT)
    assert sorted(_keys_of(report.fetched)) == [(None, day) for day in days] and report.failed == ()
    assert pulled_while_held == 2 and max(seen) == 2, (pulled_while_held, max(seen))
    assert not _days_on_disk(scratch)


def _task_names(dask_scheduler):
    """What the scheduler shows of each task it has: its key, its name
    (prefix and group) and its run_spec as text."""
    return [(repr(ts.key), ts.prefix.name, ts.group.name, str(ts.run_spec)) for ts in dask_scheduler.tasks.values()]


def _worker_task_names(dask_worker):
    return [(repr(key), str(ts.run_spec)) for key, ts in dask_worker.state.tasks.items()]


def test_a_store_backfill_on_the_cluster_writes_to_s3_and_shows_no_secret(cluster, peers, s3, store, caplog):
    import s3fs

    root = s3.url(f"dask-{secrets.token_hex(4)}")
    cfg = config(peers, client_type="vantrel-dask-test/store-s3")
    # The calls are held, for a look at the tasks while they run.
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-s3"}] * 16)
    s3.reset_requests()
    with ThreadPoolExecutor(1) as running:
        future = running.submit(store.backfill, root, "stock_history_trade", SYMBOLS, DAYS, config=cfg,
                                engine="dask", storage_options=s3.storage_options)
        try:
            peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 1, WAIT, "calls open")
            shown = json.dumps([cluster.run_on_scheduler(_task_names), cluster.run(_worker_task_names)])
        finally:
            peers.release("store-s3")
        report = future.result(timeout=WAIT)
    assert "vantrel-store-stock_history_trade-" in shown
    parts = [(s, d) for s in SYMBOLS for d in DAYS]
    assert sorted(_keys_of(report.fetched)) == sorted(parts) and report.failed == ()
    fs = s3fs.S3FileSystem(**s3.storage_options)
    base = root[len("s3://"):]
    for symbol, day in parts:
        assert_same_rows(_partition_rows(root, symbol, day, s3.storage_options),
                         single_process(peers, cfg, [symbol], [day]))
    # Each partition is one PUT of its final name, none of a temporary; the
    # only file of the temporaries' folder is the run's mark.
    prefix = base.split('/', 1)[1]
    puts = [r["key"] for r in s3.requests() if r["op"] == "PutObject"]
    assert sorted(key for key in puts if key.startswith(f"{prefix}/stock_history_trade/")) == sorted(
        f"{prefix}/stock_history_trade/symbol={s}/date={d}/part-0.parquet" for s, d in parts)
    temporaries = [key for key in puts if key.startswith(f"{prefix}/_vantrel/tmp/")]
    assert len(temporaries) == 1 and re.fullmatch(r"\.run\.[0-9a-f]{16}\.tmp", temporaries[0].rpartition("/")[2]), \
        temporaries
    fs.invalidate_cache()
    assert not fs.exists(f"{base}/_vantrel/tmp/stock_history_trade/{temporaries[0].rpartition('/')[2]}")
    # The secret went to the workers inside the tasks, and nowhere it shows.
    record = fs.cat_file(f"{base}/_vantrel/stock_history_trade.json").decode()
    logs = json.dumps([cluster.get_scheduler_logs(), cluster.get_worker_logs()])
    for seen in (shown, repr(report), record, logs, caplog.text):
        assert s3.secret not in seen
    peers.reset()
    again = store.backfill(root, "stock_history_trade", SYMBOLS, DAYS, config=cfg, engine="dask",
                           storage_options=s3.storage_options)
    assert peers.requests() == [] and sorted(_keys_of(again.skipped)) == sorted(parts)


def _interrupt_when_held(peers, count, gate, main, sent):
    """Waits until `count` calls are held open at the stand-in's `gate`,
    then sends SIGINT to this process's main thread, as a Ctrl-C would,
    putting the time into `sent` (or, when they never are, lets the run end
    without one)."""
    limit = time.monotonic() + WAIT
    while len(peers.open_calls("GetStockHistoryTrade")) < count:
        if time.monotonic() > limit:
            peers.release(gate)
            return
        time.sleep(0.02)
    sent.append(time.monotonic())
    signal.pthread_kill(main, signal.SIGINT)


def _backfill_interrupted_when_held(store, peers, gate, root, symbols, days, cfg):
    """Runs a store backfill on the cluster, Ctrl-C'd once both its calls
    are held at the stand-in's `gate`; the seconds from the signal to the
    KeyboardInterrupt."""
    signalled = []
    interrupter = threading.Thread(target=_interrupt_when_held,
                                   args=(peers, 2, gate, threading.main_thread().ident, signalled))
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            store.backfill(root, "stock_history_trade", symbols, days, config=cfg, engine="dask")
        interrupted = time.monotonic()
    finally:
        interrupter.join(WAIT)
    return interrupted - signalled[0]


@pytest.mark.parametrize("symbols", [LIMIT_SYMBOLS, MANY_SYMBOLS], ids=["a-task-each", "several-a-task"])
def test_ctrl_c_on_the_store_s_driver_cancels_the_waiting_partitions(cluster, peers, store, tmp_path, symbols):
    # Both leases are taken by calls held at the gate: the cluster's other
    # threads run partitions that wait for a lease, the rest are queued.
    # With several partitions a task, those after a held one in its task
    # see the stop too.
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-stop"}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-stop")
    stopped_in = _backfill_interrupted_when_held(store, peers, "store-stop", tmp_path, symbols, DAYS, cfg)
    # The run stops at once, its calls still held (a bound against a hang),
    # and lets its lock go: each worker answered the stop, and puts what
    # its held calls bring only while the lock is still the run's.
    assert stopped_in < 15
    held = _sent(peers)
    assert len(held) == 2
    assert _workers_act_for(tmp_path / "_vantrel" / "stock_history_trade.lock") == 0
    # The held partitions go on: their workers write them whole after the
    # stop. The partitions that waited for their leases meanwhile get them
    # then, and see the stop before their requests.
    peers.release("store-stop")
    _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert _sent(peers) == held
    for symbol, day in held:
        _assert_partition_holds(peers, cfg, tmp_path, symbol, day)
    # Done for the next run, which fetches only the others.
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=cfg, engine="dask")
    everything = sorted((s, d) for s in symbols for d in DAYS)
    assert sorted(_keys_of(report.skipped)) == held
    assert _sent(peers) == sorted(set(everything) - set(held)) == sorted(_keys_of(report.fetched))


def test_ctrl_c_on_the_store_s_driver_of_a_long_run_stops_only_the_tasks_handed_out(cluster, peers, store, tmp_path):
    # 2,000 partitions, 500 tasks of four; both leases taken by calls held
    # at the gate. Only a window of the tasks is handed to the cluster (a
    # few times its eight threads), the rest made as those end: the stop
    # cancels those, and forgets the events of those only.
    symbols = [f"Y{i:03d}" for i in range(100)]
    days = [f"{day:%Y%m%d}" for day in pd.bdate_range("2024-01-02", periods=20)]
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-long-stop"}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-long-stop")
    cluster.run_on_scheduler(_watch_store_tasks)
    try:
        stopped_in = _backfill_interrupted_when_held(store, peers, "store-long-stop", tmp_path, symbols, days, cfg)
    finally:
        peers.release("store-long-stop")
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
        seen, _, cleared, left = cluster.run_on_scheduler(_store_tasks_watched)
    # A bound against a hang only.
    assert stopped_in < 15
    assert 0 < len(seen) <= 4 * 8, len(seen)
    # The events cleared are those of the tasks handed out, each once, and
    # none of theirs is left on the scheduler.
    started = {f"{key[0]}-started-{key[1]}" for key in seen}
    assert set(cleared) <= started and len(cleared) == len(set(cleared)), cleared
    assert left == []
    held = _sent(peers)
    assert len(held) == 2
    assert _workers_act_for(tmp_path / "_vantrel" / "stock_history_trade.lock") == 0
    # Nothing was sent but the held calls, whose partitions are written
    # whole after the stop.
    for symbol, day in held:
        _assert_partition_holds(peers, cfg, tmp_path, symbol, day)


# The scheduler's settings of the store's events, held at its handler (in
# the test process, where a LocalCluster's scheduler runs): the handler,
# a gate for each kind, and the names held so far.
_HELD_SETS = {}


def _kind_of_event(name):
    name = str(name)
    if name.startswith("vantrel-store-stop-"):
        return "stop"
    return "started" if name.startswith("vantrel-store-") and "-started-" in name else None


def _hold_event_sets(dask_scheduler, stops):
    """Holds the scheduler's settings of the store's tasks' events, and of
    a run's stop where `stops`, each kind until _let_event_sets_go."""
    set_event = dask_scheduler.handlers["event_set"]
    gates = {"started": asyncio.Event(), "stop": asyncio.Event()}
    if not stops:
        gates["stop"].set()
    held = []

    async def holding(name=None, **kwargs):
        kind = _kind_of_event(name)
        if kind is not None and not gates[kind].is_set():
            held.append(str(name))
            await gates[kind].wait()
        return set_event(name=name, **kwargs)

    dask_scheduler.handlers["event_set"] = holding
    _HELD_SETS.update(handler=set_event, gates=gates, held=held)


def _held_event_sets(dask_scheduler):
    return list(_HELD_SETS["held"])


def _let_event_sets_go(dask_scheduler, kind=None):
    """Lets the held settings of `kind` go on (None: every kind, the hold
    ended)."""
    if kind is not None:
        _HELD_SETS["gates"][kind].set()
        return
    if _HELD_SETS:
        dask_scheduler.handlers["event_set"] = _HELD_SETS["handler"]
        for gate in _HELD_SETS["gates"].values():
            gate.set()
        _HELD_SETS.clear()


def _set_events(dask_scheduler):
    """The names of the store's tasks' events the scheduler has set."""
    return sorted(str(name) for name, event in dask_scheduler.extensions["events"]._events.items()
                  if _kind_of_event(name) == "started" and event.is_set())


@pytest.mark.parametrize("stop_set_late", [False, True], ids=["the-stop-set-at-once", "the-stop-s-set-held"])
def test_a_store_task_that_finds_the_stop_once_its_own_event_is_set_leaves_no_event_on_the_scheduler(
        cluster, peers, store, tmp_path, stop_set_late):
    # Each task's setting of its event is held at the scheduler as the
    # tasks start, and the driver stopped meanwhile: it clears the events
    # of the tasks it handed out before those are set. Then the settings go
    # on: each task finds the stop once its event is set, and clears it
    # itself. Where the stop's set reaches the scheduler only after the
    # tasks' (held there too), the driver's clearing waits for it, and
    # clears those events then.
    gate = "store-started-stop"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-started-stop")
    main = threading.main_thread().ident

    def interrupt():
        with contextlib.suppress(AssertionError):
            waited_for("two tasks' events held", lambda: len(cluster.run_on_scheduler(_held_event_sets)) >= 2)
        signal.pthread_kill(main, signal.SIGINT)

    cluster.run_on_scheduler(_hold_event_sets, stops=stop_set_late)
    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        try:
            with pytest.raises(KeyboardInterrupt):
                store.backfill(tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
        finally:
            interrupter.join(WAIT)
        # What the engine clears as it ends is cleared, or on its way,
        # before the tasks' events are set.
        waited_for("the engine's thread to end",
                   lambda: not any(thread.name == "vantrel-store-dask" for thread in threading.enumerate()))
        held = [name for name in cluster.run_on_scheduler(_held_event_sets) if _kind_of_event(name) == "started"]
        cluster.run_on_scheduler(_let_event_sets_go, kind="started")
        if stop_set_late:
            # Every held event set, the stop not yet: no task clears its own.
            waited_for("the held events set", lambda: set(held) <= set(cluster.run_on_scheduler(_set_events)))
    finally:
        cluster.run_on_scheduler(_let_event_sets_go)
        peers.release(gate)
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert len(held) >= 2, held
    waited_for("the tasks' events to go from the scheduler", lambda: not cluster.run_on_scheduler(_set_events))


def test_a_store_run_on_the_cluster_that_lost_its_lock_sends_and_writes_nothing_more(cluster, peers, store, tmp_path,
                                                                                     monkeypatch):
    # Refreshed every second at most: the driver sees the loss soon.
    monkeypatch.setattr(store, "lock_stale_after", 3.0)
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-lost"}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-lost")
    lock = tmp_path / "_vantrel" / "stock_history_trade.lock"
    record = tmp_path / "_vantrel" / "stock_history_trade.json"
    taker = uuid.uuid4().hex
    theirs = json.dumps({"run_id": taker, "pid": 4321, "host": "elsewhere.invalid",
                         "started": "2024-01-05T10:00:00.000+00:00",
                         "refreshed": "2024-01-05T10:00:00.000+00:00"}).encode()
    with ThreadPoolExecutor(1) as running:
        future = running.submit(store.backfill, tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg,
                                engine="dask")
        try:
            peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
            # Another run takes the lock over and writes its record.
            their_record = record.read_bytes().replace(b'"symbols"', b'"symbols_of_the_other_run"')
            for path, data in ((lock, theirs), (record, their_record)):
                temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}.tmp")
                temporary.write_bytes(data)
                os.replace(temporary, path)
            with pytest.raises(vantrel.OrvalisError) as lost:
                future.result(timeout=WAIT)
        finally:
            held = _sent(peers)
            peers.release("store-lost")
    assert str(lost.value) == (f"{lock}: this run lost the dataset's lock to run {taker} (process 4321 on "
                               f"elsewhere.invalid); it sends and writes nothing more")
    assert len(held) == 2
    # The held partitions' rows come back after the loss: unlike after a
    # Ctrl-C, their workers do not write them, and no other request goes.
    _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert _sent(peers) == held
    assert not list(tmp_path.glob("stock_history_trade/**/*.parquet"))
    assert lock.read_bytes() == theirs and record.read_bytes() == their_record


def _store_tasks_left(dask_scheduler):
    """The store's tasks the scheduler has that have not ended yet (a
    finished one's outcome is held for the driver until it takes it)."""
    return [ts.key for ts in dask_scheduler.tasks.values() if isinstance(ts.key, tuple)
            and str(ts.key[0]).startswith("vantrel-store-") and ts.state not in ("memory", "erred", "forgotten")]


def _leases_free_within(pools, seconds):
    """Whether a request of this process gets a lease of each of `pools` (an
    account's, as _backfill.leases.pools_for names them) on the cluster
    within `seconds`; each let go."""
    taken = []
    try:
        deadline = time.monotonic() + seconds
        for name, size in pools:
            semaphore = distributed.Semaphore(max_leases=size, name=name)
            if not semaphore.acquire(timeout=max(0.0, deadline - time.monotonic())):
                return False
            taken.append(semaphore)
        return True
    finally:
        for semaphore in taken:
            semaphore.release()


class HeldMessages(distributed.WorkerPlugin):
    """The tests' own: each of the store's messages to a worker (the
    functions of _store.dask.protocol named `names`, run on it by the
    driver) waits `seconds` in the worker's comm before the worker runs it
    (None: until the test lets it go, _let_held_go), as on a loaded machine
    or a worker paused while it travels; the first of each name only, where
    `first`; on the workers of `workers` only, where given."""

    idempotent = False

    def __init__(self, names, seconds, first=False, workers=None):
        self.names, self.seconds, self.first = tuple(names), seconds, first
        self.workers = None if workers is None else set(workers)

    def setup(self, worker):
        import asyncio

        from distributed.protocol import pickle

        served = self.served = worker.handlers["run"]
        if self.workers is not None and worker.address not in self.workers:
            return
        held = set()
        self.arrived = []  # (name, the worker's _clock()) of each message held, as it came
        self.let_go = False

        async def run(comm, function, *args, **kwargs):
            from vantrel._store.lock.dataset import _clock

            called = pickle.loads(function)
            name = getattr(called, "__name__", None)
            if (getattr(called, "__module__", None) == "vantrel._store.dask.protocol" and name in self.names
                    and not (self.first and name in held)):
                held.add(name)
                self.arrived.append((name, _clock()))
                if self.seconds is None:
                    limit = _clock() + WAIT
                    while not self.let_go and _clock() < limit:
                        await asyncio.sleep(0.01)
                else:
                    await asyncio.sleep(self.seconds)
            return await served(comm, function, *args, **kwargs)

        worker.handlers["run"] = run

    def teardown(self, worker):
        worker.handlers["run"] = self.served


def _trusted(name):
    from vantrel._store.dask import protocol

    return protocol._confirmed_runs.get(name)


@contextlib.contextmanager
def _messages_held(client, names, seconds, first=False, workers=None):
    """The store's messages of `names` held on their way to the workers of
    `client` (those of `workers` alone, where given) while the block runs,
    and to those that join meanwhile (HeldMessages)."""
    plugin = f"vantrel-tests-held-{secrets.token_hex(4)}"
    client.register_plugin(HeldMessages(names, seconds, first, workers), name=plugin)
    try:
        yield plugin
    finally:
        client.unregister_worker_plugin(plugin)


def _held_arrived(plugin, dask_worker=None):
    """(name, the worker's _clock()) of each message the plugin `plugin`
    (HeldMessages) held on the worker, as it came."""
    return list(getattr(dask_worker.plugins[plugin], "arrived", []))


def _let_held_go(plugin, dask_worker=None):
    """Lets the messages the plugin `plugin` (HeldMessages, of seconds None)
    holds on the worker go on, and those that come pass."""
    dask_worker.plugins[plugin].let_go = True


def test_a_confirmation_held_on_its_way_to_a_worker_extends_nothing_it_trusts(cluster):
    # The lease rule: a worker times the span from before it asked for it,
    # whatever the answer's travel took; the driver's span counts from the
    # moment it took it (here, the test's), after the worker's ask.
    from vantrel._store.dask import protocol
    from vantrel._store.lock.dataset import _clock

    name = f"vantrel-store-stop-held-{secrets.token_hex(8)}"
    workers = sorted(cluster.scheduler_info()["workers"])
    taken = []

    def spans():
        taken.append(_clock())
        return 2.0, 4.0

    with _messages_held(cluster, ["confirm"], 1.0):
        messages = protocol.Messages(cluster)
        messages.confirm(workers, name, spans)
        limit = time.monotonic() + WAIT
        while messages.told() != set(workers):
            assert time.monotonic() < limit, messages.told()
            time.sleep(0.01)
        heard = _clock()
        trusted = cluster.run(_trusted, name)
    # Held on its way: the answers came a second after the spans were taken.
    assert len(taken) == len(workers) and heard - max(taken) >= 1.0
    for worker in workers:
        until, after = trusted[worker]
        assert until <= max(taken) + 2.0 and after <= max(taken) + 4.0, (trusted, taken)


def _told_of(name, dask_worker=None):
    """(this worker's _clock(), (until when, from when) it was told of the
    run `name`'s lock, or None where it was told nothing)."""
    from vantrel._store.dask import protocol
    from vantrel._store.lock.dataset import _clock

    return _clock(), protocol._confirmed_runs.get(name)


def _workers_reach(cluster, moment):
    """Waits until every worker's own _clock() reads `moment` or later."""
    from vantrel._store.lock.dataset import _clock

    def reached(dask_worker):
        return _clock() >= moment

    waited_for(f"the workers' clocks at {moment}", lambda: all(cluster.run(reached).values()))


@contextlib.contextmanager
def _refreshes_under_way(monkeypatch):
    """The refreshes of this process's dataset locks under way, as (the lock,
    _clock() as the refresh began): a list, read while the block runs. The
    lock's refreshes run one at a time, and only they confirm it."""
    from vantrel._store.lock.dataset import DatasetLock, _clock

    under_way, refresh = [], DatasetLock._refresh_held

    def refreshing(self):
        began = (self, _clock())
        under_way.append(began)
        try:
            return refresh(self)
        finally:
            under_way.remove(began)

    monkeypatch.setattr(DatasetLock, "_refresh_held", refreshing)
    yield under_way


# `stale`: the lock's lock_stale_after (refreshed every third of it, each
# refresh confirming the lock for half of it, counted from before its read).
# `past`: the seconds past the span its workers were told at which the
# driver's held calls come back, by the workers' own clocks (None: once
# the lock may be taken over). The driver stops running once a refresh that
# began after every read of its lock was held is under way: what the lock
# confirmed before is all its workers were or will be told, and no
# confirmation counts from later. `asked`: a request of the same account
# asks for its leases as the held calls end, while the workers wait for
# their driver (about three seconds of it left), and has them before any
# worker gave up waiting, by its clock: the threads that wait for a lease
# (asking whether to go on between tries a second long) take the leases let
# go and let them go again.
@pytest.mark.parametrize("taken, past, stale, asked", [
    (True, None, 3.0, False), (False, None, 3.0, False), (False, 0.75, 3.0, False), (False, 0.1, 6.0, True),
], ids=["taken-over", "kept", "kept-past-the-confirmed-span", "kept-past-the-confirmed-span-its-leases-let-go"])
def test_the_workers_of_a_store_driver_that_stopped_running_send_and_write_nothing_once_its_lock_may_be_taken(
        cluster, peers, s3, store, monkeypatch, taken, past, stale, asked):
    import s3fs

    from vantrel._store.lock.dataset import _clock

    monkeypatch.setattr(store, "lock_stale_after", stale)
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-paused"}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type=f"vantrel-dask-test/store-paused-{taken}-{past}")
    with vantrel.Client(api_key=KEY, config=cfg) as client:
        pools, _ = _dask_leases.pools_for(client, cfg)
    root = s3.url(f"dask-paused-{secrets.token_hex(4)}")
    base = root[len("s3://"):]
    fs = s3fs.S3FileSystem(**s3.storage_options)
    lock, record = f"{base}/_vantrel/stock_history_trade.lock", f"{base}/_vantrel/stock_history_trade.json"
    taker = uuid.uuid4().hex
    theirs = json.dumps({"run_id": taker, "pid": 4321, "host": "elsewhere.invalid",
                         "started": "2024-01-05T10:00:00.000+00:00",
                         "refreshed": "2024-01-05T10:00:00.000+00:00"}).encode()
    free = None
    with ThreadPoolExecutor(1) as running, _refreshes_under_way(monkeypatch) as refreshing:
        future = running.submit(store.backfill, root, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg,
                                engine="dask", storage_options=s3.storage_options)
        try:
            peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
            (name,) = set().union(*cluster.run(_runs_under_way).values())
            # The driver stops running, as far as its lock goes: every read
            # of it waits at the store, its refreshes and the checks the
            # engine makes between its turns alike, while the scheduler
            # goes on handing the run's tasks out.
            dataset_lock = _holding_every_read(s3, lock.split("/", 1)[1], refreshing, stale)
            span, taken_in = dataset_lock.confirmed_for()
            now = _clock()
            # No worker trusts the lock past `until`, nor waits for its
            # driver past `gone`, whatever the confirmations' travel.
            until, gone = now + span, now + taken_in
            _workers_reach(cluster, gone if past is None else until + past)
            their_record = fs.cat_file(record).replace(b'"symbols"', b'"symbols_of_the_other_run"')
            if taken:
                fs.pipe_file(lock, theirs)
                fs.pipe_file(record, their_record)
            sent = _sent(peers)
            # The held calls' rows come back to workers that heard nothing
            # of the driver since before then; the other calls are let
            # through.
            peers.release("store-paused")
            if asked:
                # No lease waits on a driver that stopped running: the
                # leases are had while each worker still waits for it, by
                # what it was told and by its own clock (a worker that
                # gives up lets its leases go anyway).
                told = cluster.run(_told_of, name)
                assert all(trusted is not None and trusted[0] <= clock < trusted[1]
                           for clock, trusted in told.values()), told
                waits_until = min(trusted[1] for _, trusted in told.values())
                free = _leases_free_within(pools, waits_until - _clock())
            limit = time.monotonic() + WAIT
            while cluster.run_on_scheduler(_store_tasks_left):
                assert time.monotonic() < limit, f"the tasks left: {cluster.run_on_scheduler(_store_tasks_left)}"
                time.sleep(0.05)
            fs.invalidate_cache()
            written = fs.glob(f"{base}/stock_history_trade/**/*.parquet")
            after = _sent(peers)
        finally:
            s3.let_go()
            peers.release("store-paused")
        # The driver runs again.
        if taken:
            with pytest.raises(vantrel.OrvalisError) as lost:
                future.result(timeout=WAIT)
        else:
            report = future.result(timeout=WAIT)
    # The two held calls went out before the lock could be taken over, and
    # nothing after: no request, and neither their rows nor any other
    # partition written.
    assert len(sent) == 2 and after == sent
    assert written == []
    assert free is not False
    fs.invalidate_cache()
    if taken:
        assert str(lost.value) == (f"s3://{lock}: this run lost the dataset's lock to run {taker} (process 4321 on "
                                   f"elsewhere.invalid); it sends and writes nothing more")
        assert fs.cat_file(lock) == theirs and fs.cat_file(record) == their_record
    else:
        # Its lock kept, it reports what its workers left failed, for the
        # next run, and runs the tasks it had not handed out yet.
        failed, fetched = set(_keys_of(report.failed)), set(_keys_of(report.fetched))
        assert failed and failed | fetched == {(s, d) for s in MANY_SYMBOLS for d in DAYS}
        assert not failed & fetched and not fetched & set(after)
        assert {p.error for p in report.failed} == {
            "OrvalisError: its worker stopped: the run's driver did not confirm its lock in time (a driver paused, "
            "or refreshes of the lock that failed)"}
        assert not fs.exists(lock)


def _waiting_for_the_driver(dask_worker):
    """(the store's tasks the worker runs, those whose thread waits for the
    run's driver to confirm its lock), by the threads' frames."""
    from vantrel._store.dask import worker as _store_dask_worker

    waiting = _store_dask_worker._Stop._confirmed.__code__
    frames = sys._current_frames()
    running = [ident for ident, key in dask_worker.active_threads.items()
               if isinstance(key, tuple) and str(key[0]).startswith("vantrel-store-")]

    def waits(frame):
        while frame is not None:
            if frame.f_code is waiting:
                return True
            frame = frame.f_back
        return False

    return len(running), sum(waits(frames.get(ident)) for ident in running)


def test_a_store_task_that_waited_for_its_paused_driver_takes_its_leases_again_as_it_goes_on(cluster, peers, s3,
                                                                                             store, monkeypatch):
    # The driver pauses (every read of its lock held at the store) past the
    # span its workers were told, by their clocks, and goes on once every
    # task of the run waits for it, well before another run may take the
    # lock over. Meanwhile the workers' threads wait for it with none of
    # the account's leases; as it goes on, each of their requests takes its
    # leases again: at the stand-in, never more calls open at once than the
    # account's limit.
    import s3fs

    from vantrel._store.lock.dataset import _clock

    stale = 6.0
    monkeypatch.setattr(store, "lock_stale_after", stale)
    gate = "store-paused-goes-on"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate, "delay_ms": 100}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-paused-goes-on")
    root = s3.url(f"dask-goes-on-{secrets.token_hex(4)}")
    base = root[len("s3://"):]
    lock = f"{base}/_vantrel/stock_history_trade.lock"
    with ThreadPoolExecutor(1) as running, _refreshes_under_way(monkeypatch) as refreshing:
        future = running.submit(store.backfill, root, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg,
                                engine="dask", storage_options=s3.storage_options)
        try:
            peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
            # What the lock confirmed before the refresh held bounds what any
            # worker trusts (_the_workers_of_a_store_driver_that_stopped...).
            dataset_lock = _holding_every_read(s3, lock.split("/", 1)[1], refreshing, stale)
            span, _ = dataset_lock.confirmed_for()
            _workers_reach(cluster, _clock() + span)
            sent = _sent(peers)
            peers.release(gate)

            def waiting():
                counts = cluster.run(_waiting_for_the_driver).values()
                return any(running for running, _ in counts) and all(running == waits for running, waits in counts)

            waited_for("every task to wait for the driver", waiting)
        finally:
            s3.let_go()
            peers.release(gate)
        report = future.result(timeout=WAIT)
    # Nothing went while the driver was paused; all went once it went on,
    # none failed.
    assert len(sent) == 2
    assert sorted(_keys_of(report.fetched)) == sorted((s, d) for s in MANY_SYMBOLS for d in DAYS)
    assert report.failed == ()
    assert peers._market_control("/__stats")["max_open"] == 2
    fs = s3fs.S3FileSystem(**s3.storage_options)
    assert not fs.exists(lock)


def test_a_worker_that_answered_an_older_confirmation_is_told_of_the_newest(cluster):
    # A refresh (the driver's newer confirmation) while a worker's answer to
    # the one before is late: that worker is told again, of the newest.
    from vantrel._store.dask import protocol
    from vantrel._store.lock.dataset import _clock

    name = f"vantrel-store-stop-late-{secrets.token_hex(8)}"
    late, other = sorted(cluster.scheduler_info()["workers"])
    taken = []

    def spans():
        taken.append(_clock())
        return 30.0, 60.0

    messages = protocol.Messages(cluster)
    with _messages_held(cluster, ["confirm"], 1.0, first=True, workers=[late]):
        messages.confirm([late, other], name, spans)
        waited_for("the other worker's answer", lambda: other in messages.told())
        # The refresh, while the late one's answer is on its way: the other
        # is told of it, the late one's answer is to the older one.
        refreshed = _clock()
        messages.confirm([late, other], name, spans, again=True)
        waited_for("the other worker's second answer", lambda: other in messages.told())
        waited_for("the late answer", lambda: late not in messages._on_the_way)
        assert late not in messages.told()
        # The next look tells it of the newest.
        messages.confirm([late, other], name, spans)
        waited_for("the late worker's second answer", lambda: late in messages.told())
    until, _ = cluster.run(_trusted, name, workers=[late])[late]
    assert until >= refreshed + 30.0


def _recorded(owner, name, note, record):
    """Wraps the method `name` of the class `owner` so that each call adds
    note(self, started, args, result) to a record (unless None); or, with
    `record` false, puts the method back and returns the record."""
    from vantrel._store.lock.dataset import _clock

    if record:
        if not hasattr(owner, "_unrecorded"):
            unrecorded = getattr(owner, name)

            def wrapped(self, *args):
                started = _clock()
                result = unrecorded(self, *args)
                if (noted := note(self, started, args, result)) is not None:
                    owner._record.append(noted)
                return result

            owner._unrecorded, owner._record = unrecorded, []
            setattr(owner, name, wrapped)
        return None
    found = list(getattr(owner, "_record", []))
    if hasattr(owner, "_unrecorded"):
        setattr(owner, name, owner._unrecorded)
        del owner._unrecorded, owner._record
    return found


def _record_tasks(dask_worker, record=True):
    """Has the worker record each store task it runs, as (its run's stop
    name, the worker's _clock() as it starts, what it returned); or ends
    the record, returning it."""
    from vantrel._store.dask import worker as _store_dask_worker

    return _recorded(_store_dask_worker._Chunk, "__call__",
                     lambda self, started, args, outcomes: (self.stop_name, started, outcomes), record)


def _gate_tasks(plugin, first=0, dask_worker=None, gated=True):
    """Has the worker's store tasks after its first `first` wait as they
    start, before anything of theirs runs, until the message that the
    plugin `plugin` (HeldMessages) holds on the worker has come and their
    run's event is set (a thread the machine gave to others meanwhile); or,
    with `gated` false, starts them at once again. Returns (the tasks that
    wait, those let through that have ended)."""
    from vantrel._store.dask import worker as _store_dask_worker

    owner = _store_dask_worker._Chunk
    if not gated:
        if hasattr(owner, "_ungated"):
            owner.__call__ = owner._ungated
            del owner._ungated
        return None
    if hasattr(owner, "_ungated"):
        return owner._gate_counts()
    ungated, held, lock = owner.__call__, dask_worker.plugins[plugin], threading.Lock()
    counts = {"entered": 0, "waiting": 0, "ended": 0}

    def call(self):
        with lock:
            counts["entered"] += 1
            waits = counts["entered"] > first
            counts["waiting"] += waits
        if not waits:
            return ungated(self)
        limit = time.monotonic() + WAIT
        while not (held.arrived and distributed.Event(self.stop_name).is_set()) and time.monotonic() < limit:
            time.sleep(0.02)
        with lock:
            counts["waiting"] -= 1
        try:
            return ungated(self)
        finally:
            with lock:
                counts["ended"] += 1

    def gate_counts():
        with lock:
            return counts["waiting"], counts["ended"]

    owner._ungated, owner._gate_counts, owner.__call__ = ungated, staticmethod(gate_counts), call
    return gate_counts()


def test_a_store_task_that_starts_on_a_worker_the_stop_s_tell_missed_runs_none_of_its_partitions(
        cluster, peers, store, tmp_path):
    # The stop's tell to the worker that runs the tasks is held on its way
    # (as far as the run goes, it is lost), and the calls held there let go
    # as the stop begins. The worker's tasks past the two whose calls are
    # held wait as they start until the tell has come and the run's event
    # is set (the stop sets it first): then they see the event, and run
    # none of their partitions, whatever the worker is told later.
    gate = "store-stop-missed"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-stop-missed")
    missed, idle = sorted(cluster.scheduler_info()["workers"])
    cluster.run(_take_no_tasks, workers=[idle])
    try:
        cluster.run(_record_tasks, workers=[missed])
        with _messages_held(cluster, ["mark_stopped"], None, workers=[missed]) as plugin:
            cluster.run(_gate_tasks, plugin, first=2, workers=[missed])

            def gated():
                return cluster.run(_gate_tasks, plugin, workers=[missed])[missed]

            def interrupt():
                with contextlib.suppress(AssertionError):
                    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
                    waited_for("a task at the gate", lambda: gated()[0] > 0)
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                peers.release(gate)

            interrupter = threading.Thread(target=interrupt)
            interrupter.start()
            try:
                try:
                    with pytest.raises(KeyboardInterrupt):
                        store.backfill(tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg,
                                       engine="dask")
                finally:
                    interrupter.join(WAIT)
                    peers.release(gate)
                # The tell is held until the tasks that waited have ended.
                waited_for("the tasks at the gate", lambda: gated()[0] == 0 and gated()[1] > 0)
                arrived = cluster.run(_held_arrived, plugin, workers=[missed])[missed]
            finally:
                cluster.run(_let_held_go, plugin, workers=[missed])
                cluster.run(_gate_tasks, plugin, gated=False, workers=[missed])
            _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
        ran = cluster.run(_record_tasks, record=False, workers=[missed])[missed]
    finally:
        cluster.run(_take_no_tasks, paused=False, workers=[idle])
    assert [name for name, _ in arrived] == ["mark_stopped"]
    after = [outcomes for _, started, outcomes in ran if started > arrived[0][1]]
    assert after and all(outcomes == [("stopped",)] for outcomes in after), (after, ran)


def _record_puts(dask_worker, record=True):
    """Has the worker record each partition a store task puts in place, as
    (its run's stop name, its path, the worker's _clock() once it is in
    place); or ends the record, returning it."""
    from vantrel._store.dask import worker as _store_dask_worker
    from vantrel._store.lock.dataset import _clock

    def put(self, started, args, outcome):
        _table, _started, lost = args
        return (lost.__self__.name, self.path, _clock()) if outcome[0] == "done" else None

    return _recorded(_store_dask_worker._Partition, "write", put, record)


@contextlib.contextmanager
def _puts_recorded(cluster):
    """The store's puts on the cluster's workers while the block runs, as
    _record_puts records them: a list, filled as the block ends."""
    recorded = []
    cluster.run(_record_puts)
    try:
        yield recorded
    finally:
        recorded.extend(put for puts in cluster.run(_record_puts, record=False).values() for put in puts)


def _runs_under_way(dask_worker):
    """The stop names of the store's runs whose tasks the worker runs."""
    return sorted({f"vantrel-store-stop-{ts.key[0].rsplit('-', 1)[1]}" for ts in dask_worker.state.executing
                   if isinstance(ts.key, tuple) and str(ts.key[0]).startswith("vantrel-store-")})


@contextlib.contextmanager
def _lock_taken_at(monkeypatch):
    """The _clock() readings right after each run of this process has taken
    a dataset's lock, as a list."""
    from vantrel._store.lock.dataset import DatasetLock, _clock

    taken, entered = [], DatasetLock.__enter__

    def enter(self):
        held = entered(self)
        taken.append(_clock())
        return held

    monkeypatch.setattr(DatasetLock, "__enter__", enter)
    yield taken


def _holding_every_read(s3, key, refreshing, stale):
    """Holds every read of the lock `key` at the store until the test lets
    them go, and returns the DatasetLock once a refresh that began after the
    hold is under way (`refreshing`: _refreshes_under_way's): from then on
    nothing confirms the lock, and what it confirmed is all its workers were
    or will be told. A refresh that began before the hold may have its read
    held instead, and would confirm the lock from before the hold once let
    go, while none begins after it: where none has begun within a whole
    `stale` (three of the lock's refresh intervals), the hold is let go,
    that refresh left to end, and the hold taken again. How long that takes
    decides no result, only how often the hold is tried."""
    from vantrel._store.lock.dataset import _clock

    limit = time.monotonic() + WAIT
    while True:
        s3.hold("GET", key)
        held_from = _clock()
        tried_until = time.monotonic() + stale
        while time.monotonic() < tried_until:
            fresh = [held for held, began in list(refreshing) if began >= held_from]
            if fresh:
                return fresh[0]
            time.sleep(0.01)
        assert time.monotonic() < limit, f"waited {WAIT} s for a refresh held"
        s3.let_go()
        waited_for("the refresh from before the hold", lambda: all(began >= held_from for _, began in refreshing))


def test_the_workers_of_a_killed_store_driver_put_nothing_once_the_next_run_holds_its_lock(
        cluster, peers, store, tmp_path, monkeypatch):
    # Refreshed every 3 s, each confirming the lock for 4.5: the driver is
    # killed while two calls are held, and a run of the same dataset starts
    # at once; the calls are let go once it holds the lock, within the span
    # the killed run's workers were told.
    stale = 9.0
    monkeypatch.setattr(store, "lock_stale_after", stale)
    gate = "store-driver-killed"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    settings = {**FAST_RETRY, "bulk_fetch": "off", "max_concurrent_requests": 2,
                "client_type": "vantrel-dask-test/store-driver-killed"}
    cfg = vantrel_config(peers.config(), **settings)
    everything = {(s, d) for s in MANY_SYMBOLS for d in DAYS}
    setup = {"peers": str(ROOT / "tests" / "peers"), "stale": stale, "config": repr(peers.config()),
             "settings": settings, "scheduler": cluster.scheduler.address, "root": str(tmp_path),
             "symbols": MANY_SYMBOLS, "days": DAYS}
    with _puts_recorded(cluster) as puts, _lock_taken_at(monkeypatch) as taken:
        driver = subprocess.Popen([sys.executable, "-c", KILLED_DRIVER, json.dumps(setup)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            with contextlib.suppress(AssertionError):
                waited_for("calls held", lambda: len(peers.open_calls("GetStockHistoryTrade")) >= 2
                            or driver.poll() is not None)
            assert driver.poll() is None, driver.communicate()[1]
            killed = set().union(*cluster.run(_runs_under_way).values())
            driver.kill()
            driver.wait(WAIT)
            with ThreadPoolExecutor(1) as running:
                future = running.submit(store.backfill, tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS,
                                        config=cfg, engine="dask")
                waited_for("the next run's lock", lambda: taken or future.done())
                peers.release(gate)
                report = future.result(timeout=WAIT)
        finally:
            peers.release(gate)
            if driver.poll() is None:
                driver.kill()
                driver.wait(WAIT)
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert len(killed) == 1 and taken
    # Nothing of the killed run was put once the next run held the lock,
    # which has every partition.
    assert [put for put in puts if put[0] in killed and put[2] >= taken[0]] == []
    assert set(_keys_of(report.fetched)) | set(_keys_of(report.skipped)) == everything and report.failed == ()


def test_a_store_run_stopped_while_a_worker_is_paused_puts_nothing_once_the_next_run_holds_its_lock(
        cluster, peers, store, tmp_path, monkeypatch):
    # Ctrl-C while one worker, which holds both calls, is paused (SIGSTOP:
    # it answers no stop); the same run again at once; the worker goes on
    # once that run holds the lock, within the span it was told (refreshed
    # every 3 s, each confirming the lock for 4.5). No partition is put
    # twice, none by the stopped run after the next began.
    monkeypatch.setattr(store, "lock_stale_after", 9.0)
    gate = "store-worker-paused-stopped"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-worker-paused-stopped")
    everything = {(s, d) for s in MANY_SYMBOLS for d in DAYS}
    busy, idle = sorted(cluster.scheduler_info()["workers"])
    pid = cluster.run(os.getpid, workers=[busy])[busy]
    paused = []
    with _puts_recorded(cluster) as puts, _lock_taken_at(monkeypatch) as taken:
        cluster.run(_take_no_tasks, workers=[idle])
        try:
            signalled = []

            def interrupt():
                with contextlib.suppress(AssertionError):
                    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
                signalled.extend(cluster.run(_runs_under_way, workers=[busy])[busy])
                os.kill(pid, signal.SIGSTOP)
                paused.append(True)
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

            interrupter = threading.Thread(target=interrupt)
            interrupter.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    store.backfill(tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
            finally:
                interrupter.join(WAIT)
            cluster.run(_take_no_tasks, paused=False, workers=[idle])
            with ThreadPoolExecutor(1) as running:
                future = running.submit(store.backfill, tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS,
                                        config=cfg, engine="dask")
                waited_for("the next run's lock", lambda: len(taken) > 1 or future.done())
                os.kill(pid, signal.SIGCONT)
                paused.clear()
                peers.release(gate)
                report = future.result(timeout=WAIT)
        finally:
            if paused:
                os.kill(pid, signal.SIGCONT)
            peers.release(gate)
            cluster.run(_take_no_tasks, paused=False, workers=[idle])
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    assert len(signalled) == 1 and len(taken) == 2
    stopped = set(signalled)
    assert [put for put in puts if put[0] in stopped and put[2] >= taken[1]] == []
    put_paths = [path for _, path, _ in puts]
    assert sorted(path for path in set(put_paths) if put_paths.count(path) > 1) == []
    assert set(_keys_of(report.fetched)) | set(_keys_of(report.skipped)) == everything and report.failed == ()


def _take_no_tasks(dask_worker, paused=True):
    """Has the worker take no more tasks (the status a worker's memory
    pause gives it: the scheduler hands it none; its memory's watch left
    out meanwhile, which would end the pause), or take them again; returns
    its process."""
    from distributed.core import Status

    manager = dask_worker.memory_manager
    if paused:
        manager.kept_pause_fraction = manager.memory_pause_fraction
        manager.memory_pause_fraction = False
    else:
        manager.memory_pause_fraction = manager.kept_pause_fraction
    dask_worker.status = Status.paused if paused else Status.running
    return os.getpid()


@contextlib.contextmanager
def _a_worker_stopped(cluster):
    """One of the cluster's workers, given no task of the run, stops
    answering (SIGSTOP: its connections stay up) once `stop()` is called,
    until `go_on()` is or the block ends. Yields (stop, go_on)."""
    address = sorted(cluster.scheduler_info()["workers"])[0]
    pid = cluster.run(_take_no_tasks, workers=[address])[address]
    stopped = []

    def stop():
        if not stopped:
            os.kill(pid, signal.SIGSTOP)
            stopped.append(True)

    def go_on():
        if stopped:
            os.kill(pid, signal.SIGCONT)
            stopped.clear()

    try:
        yield stop, go_on
    finally:
        go_on()
        cluster.run(_take_no_tasks, paused=False, workers=[address])


# `new_client`: the run's is a client of its own, which hands the cluster
# vantrel's worker plugin as the run starts, the worker stopped already.
@pytest.mark.parametrize("interrupted, new_client", [(False, False), (True, False), (False, True)],
                         ids=["runs-on", "ctrl-c", "a-new-client"])
def test_a_store_run_goes_on_beside_a_worker_that_stopped_answering_and_its_stop_waits_for_none(
        cluster, peers, store, tmp_path, monkeypatch, interrupted, new_client):
    # Refreshed every second, the workers trusting each for a second and a
    # half. One worker, running none of the run's tasks, stops answering
    # once two calls are held on the other; they are let go once the lock
    # could have been taken over, had the driver stopped telling the healthy
    # worker of its refreshes (waiting for the stopped one's answer).
    monkeypatch.setattr(store, "lock_stale_after", 3.0)
    gate = f"store-worker-stopped-{interrupted}-{new_client}"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type=f"vantrel-dask-test/store-worker-stopped-{interrupted}")
    everything = sorted((s, d) for s in MANY_SYMBOLS for d in DAYS)
    with _a_worker_stopped(cluster) as (stop, go_on):
        if interrupted:
            signalled, returned = [], threading.Event()

            def interrupt():
                with contextlib.suppress(AssertionError):
                    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
                stop()
                # Past a refresh, whose tells the driver sends meanwhile.
                time.sleep(store.lock_stale_after / 2)
                signalled.append(time.monotonic())
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                # A stop that waits for the stopped worker ends only once
                # it goes on.
                returned.wait(WAIT / 4)
                go_on()

            interrupter = threading.Thread(target=interrupt)
            interrupter.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    store.backfill(tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
                stopped_in = time.monotonic() - signalled[0]
            finally:
                returned.set()
                interrupter.join(WAIT)
                peers.release(gate)
        else:
            with contextlib.ExitStack() as own, ThreadPoolExecutor(1) as running:
                if new_client:
                    own.enter_context(distributed.Client(cluster.scheduler_info()["address"]))
                    stop()
                future = running.submit(store.backfill, tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS,
                                        config=cfg, engine="dask")
                try:
                    peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
                    stop()
                    time.sleep(store.lock_stale_after)
                    peers.release(gate)
                    # While the worker is still stopped.
                    report = future.result(timeout=WAIT)
                finally:
                    peers.release(gate)
                    go_on()
    if interrupted:
        # A bound the stop's tells keep well within, whoever answers them.
        # The stopped worker, told of the run, answered nothing: the lock,
        # let go, says it may act for what is left of the span it was told
        # (none, or little: it was stopped that span before the Ctrl-C).
        assert stopped_in < 2, stopped_in
        assert 0 <= _workers_act_for(tmp_path / "_vantrel" / "stock_history_trade.lock") <= store.lock_stale_after / 2
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    else:
        assert sorted(_keys_of(report.fetched)) == everything and report.failed == ()
        assert _sent(peers) == everything


def _return(value):
    return value


def test_a_finished_task_s_outcome_is_gathered_alone_beside_one_on_a_worker_that_stopped_answering(cluster):
    # distributed's Client.gather joins the gathers under way into one
    # request: one result on a stopped worker would hold back the other's.
    import queue
    import types

    import asyncio
    from vantrel._store.dask import driver as _store_dask_driver

    stopped_at, healthy = sorted(cluster.scheduler_info()["workers"])
    held = cluster.submit(_return, "held", workers=[stopped_at], pure=False)
    there = cluster.submit(_return, "there", workers=[healthy], pure=False)
    distributed.wait([held, there], timeout=WAIT)
    pid = cluster.run(os.getpid, workers=[stopped_at])[stopped_at]
    engine = types.SimpleNamespace(client=cluster, _done=queue.SimpleQueue())

    async def both():
        await asyncio.gather(_store_dask_driver.Engine._gathered(engine, held),
                             _store_dask_driver.Engine._gathered(engine, there))

    os.kill(pid, signal.SIGSTOP)
    try:
        gathering = asyncio.run_coroutine_threadsafe(both(), cluster.loop.asyncio_loop)
        # The healthy worker's comes while the other is stopped.
        first = engine._done.get(timeout=10)
    finally:
        os.kill(pid, signal.SIGCONT)
    gathering.result(timeout=WAIT)
    second = engine._done.get(timeout=WAIT)
    assert (first[0].key, first[1]) == (there.key, "there")
    assert (second[0].key, second[1]) == (held.key, "held")


@contextlib.contextmanager
def _scheduler_of_its_own(peers, tmp_path, threads=2):
    """A cluster whose scheduler runs in a process of its own (a
    LocalCluster's runs in the test's), with one worker process of
    `threads` threads; its client is the default one while the block runs.
    Yields (client, the scheduler's process)."""
    scheduler_file = tmp_path / "scheduler.json"
    env = {**os.environ, "ORVALIS_API_KEY": KEY,
           "PYTHONPATH": os.pathsep.join([str(ROOT / "tests" / "python"), str(ROOT / "tests" / "peers"),
                                          os.environ.get("PYTHONPATH", "")])}
    started = []
    try:
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", str(scheduler_file)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        limit = time.monotonic() + WAIT
        while not scheduler_file.exists() or not scheduler_file.read_text():
            assert time.monotonic() < limit and started[0].poll() is None, "the scheduler never started"
            time.sleep(0.05)
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
             "--nthreads", str(threads), "--nworkers", "1", "--no-nanny", "--no-dashboard", "--host", "127.0.0.1"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with distributed.Client(scheduler_file=str(scheduler_file)) as client:
            client.register_plugin(TrustStandIns(peers.trust_pem), name="trust-stand-ins")
            client.wait_for_workers(1, timeout=WAIT * 1.5)
            yield client, started[0]
    finally:
        for process in reversed(started):
            with contextlib.suppress(ProcessLookupError):
                process.send_signal(signal.SIGCONT)
                process.terminate()
        for process in started:
            try:
                process.wait(WAIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(WAIT)


@pytest.mark.parametrize("store_held", [False, True], ids=["its-scheduler-stopped", "and-its-store-held"])
def test_ctrl_c_on_the_store_s_driver_returns_within_two_seconds_while_its_scheduler_is_stopped(
        trusted_peers, store, tmp_path, monkeypatch, store_held):
    # The scheduler's process is stopped (its VM suspended, its container
    # paused) once two calls are held, and where `store_held`, the store's
    # removal of the run's mark held for 5 s: every call of the driver to
    # them is bounded, the engine counts as ended within its bound all the
    # same, and the run leaves the mark of its release and lets its lock go.
    from fsspec.implementations.local import LocalFileSystem

    peers = trusted_peers
    gate = "store-scheduler-stopped"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-scheduler-stopped")
    root = tmp_path / "store"
    removing, let_go = threading.Event(), threading.Event()
    if store_held:
        rm_file = LocalFileSystem.rm_file

        def held_rm_file(self, path):
            if "/.run." in str(path):
                removing.set()
                let_go.wait(5)
            return rm_file(self, path)

        monkeypatch.setattr(LocalFileSystem, "rm_file", held_rm_file)
    with _scheduler_of_its_own(peers, tmp_path) as (client, scheduler):
        signalled, returned = [], threading.Event()

        def interrupt():
            with contextlib.suppress(AssertionError):
                peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
            os.kill(scheduler.pid, signal.SIGSTOP)
            signalled.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            # A stop that waits for the scheduler ends only once it goes on.
            returned.wait(10)
            os.kill(scheduler.pid, signal.SIGCONT)

        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                store.backfill(root, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
            stopped_in = time.monotonic() - signalled[0]
            released = (root / "_vantrel" / ".stock_history_trade.released").exists()
            lock = root / "_vantrel" / "stock_history_trade.lock"
        finally:
            returned.set()
            let_go.set()
            interrupter.join(WAIT)
            peers.release(gate)
        assert removing.is_set() == store_held
        assert stopped_in < 2, stopped_in
        # No worker could be told of the stop: the lock, let go, says they
        # may act for what is left of the span they were told.
        assert released and _workers_act_for(lock) > 0
        limit = time.monotonic() + WAIT
        while any(client.run(store_tasks).values()):
            assert time.monotonic() < limit, client.run(store_tasks)
            time.sleep(0.05)


def _spread_of(frame):
    """The (partitions, threads) a history frame's partitions were sized by."""
    from vantrel._dask.partitions import HistoryPartition

    spreads = {o.spread for e in frame.expr.walk() for o in e.operands if isinstance(o, HistoryPartition)}
    assert len(spreads) == 1, spreads
    return spreads.pop()


# A frame of each kind, of one day of a symbol (each build its own: a frame
# of the same arguments is one Dask has made already), which the cluster's
# threads (two, answering) would have cut into bands; a day's flat file.
FRAMES_BUILT_STOPPED = {
    "history": (lambda cfg, symbol: vdask.read_history("stock_history_trade", symbol, DAYS[:1], config=cfg),
                (1, 1)),
    "flat-files": (lambda cfg, symbol: vdask.read_flat_files("STOCK", "TRADE_QUOTE", DAYS[:1], config=cfg), None),
}


@pytest.mark.parametrize("row", FRAMES_BUILT_STOPPED)
def test_a_frame_built_while_its_scheduler_is_stopped_is_built_all_the_same(trusted_peers, tmp_path, row):
    # A frame asks the default client's cluster how many threads it has
    # (which bounds the bands a partition's request is cut into) and
    # registers vantrel's worker plugin there: a scheduler whose process is
    # stopped (SIGSTOP: its connections stay up) answers neither, and each
    # ask gives up within its bound, the threads then one, the safe side of
    # a split. The caller is not held for as long as it is stopped.
    build, spread = FRAMES_BUILT_STOPPED[row]
    cfg = config(trusted_peers, bulk_fetch="auto")
    with _scheduler_of_its_own(trusted_peers, tmp_path) as (client, scheduler):
        if spread is not None:
            assert _spread_of(build(cfg, "AAPL")) == (1, 2)
        os.kill(scheduler.pid, signal.SIGSTOP)
        try:
            with ThreadPoolExecutor(1) as building:
                built = building.submit(build, cfg, "MSFT")
                # Only against a hang: the scheduler stays stopped beyond it.
                with contextlib.suppress(TimeoutError):
                    built.result(timeout=WAIT)
                done = built.done()
                os.kill(scheduler.pid, signal.SIGCONT)
                frame = built.result(timeout=WAIT)
        finally:
            os.kill(scheduler.pid, signal.SIGCONT)
        assert done, "the frame waited for the stopped scheduler"
        assert frame.npartitions == 1
        if spread is not None:
            assert _spread_of(frame) == spread
            # Answering again (the test's own ask comes back once it has
            # caught up), it is asked again for the next frame.
            assert sum(client.nthreads().values()) == 2
            assert _spread_of(build(cfg, "QQQ")) == (1, 2)


def test_a_lease_wait_that_is_stopped_sends_nothing_and_lets_its_leases_go():
    pools = [(f"vantrel-test-stop-{secrets.token_hex(6)}", 2), (f"vantrel-test-stop-{secrets.token_hex(6)}", 1)]
    stop = threading.Event()
    entered = []
    with ThreadPoolExecutor(1) as waiting:
        with _dask_leases.leases(pools[1:], 1):
            # It takes a lease of the first pool, then waits for the second's.
            stopped = waiting.submit(_enter, pools, stop.is_set, entered)
            stop.set()
            with pytest.raises(_dask_leases.Stopped):
                stopped.result(timeout=WAIT)
    # A stop seen once every lease is taken, right before the request.
    with pytest.raises(_dask_leases.Stopped):
        _enter(pools, stop.is_set, entered)
    assert entered == []
    # Every lease the stopped waits took is free again: both of the first
    # pool's come at once (a wait for a lost one ends, unentered, at the
    # deadline).
    deadline = time.monotonic() + WAIT
    _enter(pools[:1], lambda: time.monotonic() > deadline, entered, 2)
    assert entered == [True]


def test_held_leases_are_taken_once_for_requests_one_after_another_and_let_go_between():
    pools = [(f"vantrel-test-held-{secrets.token_hex(6)}", 1)]
    entered = []

    def others_enter(seconds, of=pools):
        # Another holder's wait, ended unentered once `seconds` passed.
        deadline = time.monotonic() + seconds
        with contextlib.suppress(_dask_leases.Stopped):
            _enter(of, lambda: time.monotonic() > deadline, entered)

    deadline = time.monotonic() + WAIT
    with _dask_leases.HeldLeases(lambda: time.monotonic() > deadline) as held:
        held.take(pools, 1)
        # Held already: a second take asks nothing (of a pool of one, it
        # would wait for itself, until the deadline's Stopped).
        with held.for_request(pools, 1):
            pass
        others_enter(0.3)
        assert entered == []
        held.release()
        others_enter(WAIT)
        assert entered == [True]
        held.take(pools, 1)
        # Other pools: those held are let go first.
        other = [(f"vantrel-test-held-{secrets.token_hex(6)}", 1)]
        held.take(other, 1)
        others_enter(WAIT)
        assert entered == [True, True]
    # The block's end lets them go.
    others_enter(WAIT, of=other)
    assert entered == [True, True, True]
    # A stop is asked at every take, held or not, and lets the leases go.
    stop = threading.Event()
    with _dask_leases.HeldLeases(stop.is_set) as held:
        held.take(pools, 1)
        stop.set()
        with pytest.raises(_dask_leases.Stopped):
            held.take(pools, 1)
    others_enter(WAIT)
    assert entered == [True] * 4


def _enter(pools, stopped, entered, count=1):
    with _dask_leases.leases(pools, count, stopped):
        entered.append(True)


def test_a_store_backfill_on_dask_without_a_client_is_refused_before_anything(tmp_path):
    program = ("import sys, vantrel, vantrel.store\n"
               "try:\n"
               "    vantrel.store.backfill(sys.argv[1], 'stock_history_trade', 'AAPL', '20240102', engine='dask')\n"
               "except vantrel.InvalidParameterError as e:\n"
               "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", program, str(tmp_path / "store")], capture_output=True, text=True,
                          timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("engine: 'dask' runs on the current distributed client, and there is none"), \
        done.stdout
    assert not (tmp_path / "store").exists()


class WatchClients(distributed.WorkerPlugin):
    """The tests' own: registered after vantrel.dask's plugin, so torn down
    after it as the worker ends; it writes down the state of the clients
    the worker had when it was registered."""

    def __init__(self, report):
        self.report = report

    def setup(self, worker):
        self.clients = [c for c, _ in sys.modules["vantrel._dask.clients"]._clients.values()]

    def teardown(self, worker):
        Path(f"{self.report}-{os.getpid()}").write_text(json.dumps([repr(c) for c in self.clients]))


def test_workers_close_their_clients_and_end(cluster_handle, peers, tmp_path):
    cluster = cluster_handle.get()
    got = cluster.compute(vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=config(peers)))
    assert len(got.result(timeout=WAIT)) > 0
    report = tmp_path / "report"
    cluster.register_plugin(WatchClients(str(report)), name="watch-clients")
    pids = list(cluster.run(os.getpid).values())
    assert len(pids) == 2
    start = time.monotonic()
    cluster_handle.close()
    assert time.monotonic() - start < WAIT
    limit = time.monotonic() + WAIT
    while any(_alive(pid) for pid in pids):
        assert time.monotonic() < limit, "a worker process did not end"
        time.sleep(0.05)
    seen = [r for pid in pids for r in json.loads(Path(f"{report}-{pid}").read_text())]
    assert seen and set(seen) == {"Client(closed)"}, seen


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is a process that has ended; its parent reaps it.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


# --- the endpoint table a frame's method is read from ----------------------

def _documented(name):
    """(parameter names, their annotations, return type) of a view method as
    its documented signature shows them: what the endpoint table must agree
    with."""
    head = getattr(vantrel.MarketDataView, name).__doc__.split("\n", 1)[0]
    shape = re.fullmatch(r"\w+\((?P<params>.*)\) -> (?P<returns>[\w.\[\], ]+)", head)
    found = re.findall(r"(?:^|, )(\w+): ((?:[^,\[]|\[[^\]]*\])+)", shape["params"])
    return tuple(n for n, _ in found), tuple(a.removesuffix(" = None") for _, a in found), shape["returns"]


# What a documented annotation starts with, by the kind the table gives.
_KIND_ANNOTATIONS = {"text": "str", "date": "str | datetime.date", "time": "str | datetime.time | datetime.datetime",
                     "int": "int", "float": "float", "flag": "bool", "symbols": "str | collections.abc.Sequence",
                     "progress": "bool | typing.Callable"}


def test_the_endpoint_table_has_every_view_method_that_returns_a_tick_list_as_the_view_binds_it():
    from vantrel import _endpoints

    names = [n for n in vars(vantrel.MarketDataView) if not n.startswith("_") and not n.endswith(("_async", "_builder"))]
    listed = []
    for name in names:
        params, annotations, returns = _documented(name)
        row = _endpoints.history_method(name)
        returned = getattr(vantrel, returns, None)
        if not (isinstance(returned, type) and hasattr(returned, "to_arrow") and returns != "StringList"):
            assert row is None, name
            continue
        listed.append(name)
        assert (row.name, row.list_class, row.params) == (name, returns, params)
        assert len(row.kinds) == len(params), name
        for param, kind, annotation in zip(params, row.kinds, annotations):
            assert annotation.startswith(_KIND_ANNOTATIONS[kind]), (name, param, kind, annotation)
        assert row.splits == ("progress" in params), name
        day = ("date",) if "date" in params else ("start_date", "end_date") if "start_date" in params else ()
        assert row.day_params == day, name
    assert [r.name for r in _endpoints.history_methods()] == listed
    assert len(listed) == 39
    for other in ("stock_list_symbols", "option_snapshot_quote", "nope", "_builder", 3, None):
        assert _endpoints.history_method(other) is None


@pytest.mark.parametrize("reader", [
    lambda text: vdask.read_history("stock_history_trade", "AAPL", DAYS, credentials=text),
    lambda text: vdask.read_flat_files("STOCK", "EOD", DAYS, credentials=text),
], ids=["read_history", "read_flat_files"])
def test_a_credentials_text_that_is_plainly_no_path_is_refused_unshown(peers, reader):
    secret = "sk-live-" + secrets.token_hex(8)
    with pytest.raises(vantrel.InvalidParameterError, match="credentials: not the path of a .env file") as caught:
        reader(secret)
    assert secret not in str(caught.value) and secret not in repr(caught.value)
    assert peers.requests() == []
    # What reads as a path is taken: a relative one too, or a file named .env.
    for path in ("workers.env", "./creds", "/etc/vantrel/.env"):
        assert reader(path).npartitions == len(DAYS)


# A symbol beyond ASCII takes more bytes than characters.
@pytest.mark.parametrize("symbol", ["AAPL", "ÉTF"])
def test_a_partitions_symbol_column_is_made_without_a_python_object_per_row(symbol):
    import tracemalloc

    import pyarrow as pa

    from vantrel._dask import partitions as _dask_partitions

    rows = 1_000_000
    schema = _dask_partitions.schema_of("TradeTickList")
    table = pa.table({"sequence": pa.array(range(rows), pa.int64())})
    tracemalloc.start()
    try:
        frame = _dask_partitions.to_frame(table, schema, symbol, ["symbol", "sequence"], "here")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(frame) == rows and frame["symbol"].iloc[0] == frame["symbol"].iloc[-1] == symbol
    # A list of the symbol, one reference a row, would be 8 MB.
    assert peak < 2_000_000, peak


def _keys(frame):
    return set(frame.__dask_keys__())


def _trades(peers, max_concurrent_requests=4, **params):
    cfg = config(peers, max_concurrent_requests=max_concurrent_requests)
    return vdask.read_history("stock_history_trade", SYMBOLS, DAYS, config=cfg, **params)


@pytest.mark.parametrize("first, second", [
    (lambda p: _trades(p, start_time="09:30:00"), lambda p: _trades(p, start_time="10:00:00")),
    (lambda p: _trades(p, venue="nqb"), lambda p: _trades(p)),
    (lambda p: _trades(p), lambda p: _trades(p, max_concurrent_requests=3)),
    (lambda p: _trades(p), lambda p: _trades(p, columns=["sequence"])),
    (lambda p: vdask.read_flat_files("STOCK", "EOD", DAYS), lambda p: vdask.read_flat_files("OPTION", "EOD", DAYS)),
    (lambda p: vdask.read_flat_files("STOCK", "EOD", DAYS),
     lambda p: vdask.read_flat_files("STOCK", "EOD", DAYS, credentials="/etc/vantrel/.env")),
], ids=["start_time", "venue", "config", "columns", "flat-file sec_type", "flat-file credentials"])
def test_frames_that_differ_in_a_parameter_share_no_key(peers, first, second):
    assert _keys(first(peers)) == _keys(first(peers))
    assert not _keys(first(peers)) & _keys(second(peers))


def _one_flat_file(ff, cfg, path):
    ff.serve(path, check_login=False)
    with vantrel.Client(api_key=KEY, config=cfg) as client:
        return client.flat_files.request("STOCK", "TRADE_QUOTE", DAYS[0]).to_pandas()


def _refused():
    return [{"op": "login", "check": False}, {"op": "metadata", "text": "bundle"}, {"op": "session_token"},
            {"op": "expect", "code": 217, "timeout": WAIT}, {"op": "rejected", "text": "no file for that day"}]


def test_a_flat_file_partition_keeps_the_columns_dask_hands_it(ff, trusted_peers, monkeypatch):
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    cfg = config(trusted_peers, flatfiles_max_attempts=1)
    path, _ = ff.blob("stock")
    one = _one_flat_file(ff, cfg, path)
    for _ in DAYS:
        ff.serve(path, check_login=False)
    frame = vdask.read_flat_files("STOCK", "TRADE_QUOTE", DAYS, config=cfg, columns=["bid", "ask"])
    parts = dask.compute(*frame.to_delayed(), scheduler="sync")
    for part in parts:
        assert list(part.columns) == ["symbol", "bid", "ask"]
        for name in part.columns:
            assert part[name].tolist() == one[name].tolist(), name


def test_a_flat_file_day_the_service_refuses_fails_its_partition_with_the_services_reason(ff, trusted_peers,
                                                                                         monkeypatch):
    # The service's refusal of a day without a file reads as any other
    # refusal: taken for an empty day, a refused account would read as one.
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    cfg = config(trusted_peers, flatfiles_max_attempts=1)
    path, _ = ff.blob("stock")
    one = _one_flat_file(ff, cfg, path)
    frame = vdask.read_flat_files("STOCK", "TRADE_QUOTE", DAYS, config=cfg)
    first, second = frame.to_delayed()
    # One partition at a time: each takes the next connection's script.
    ff.script(ff.serving(path, check_login=False))
    assert len(first.compute(scheduler="sync")) == len(one)
    ff.script(_refused())
    with pytest.raises(vantrel.StreamError, match=f"^flat file STOCK TRADE_QUOTE {DAYS[1]}: .*"
                                                  "FLAT_FILE request rejected: no file for that day"):
        second.compute(scheduler="sync")
    ff.script([{"op": "login", "check": False}, {"op": "disconnected", "reason": 6}])
    with pytest.raises(vantrel.StreamError, match=f"flat file STOCK TRADE_QUOTE {DAYS[0]}: FLATFILES unavailable: market-data auth rejected"):
        dask.compute(first, scheduler="sync")


def test_a_failed_partition_keeps_the_library_errors_attributes(peers, trusted_peers, monkeypatch):
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    peers.script("GetStockHistoryTrade", {"status": 8, "message": "slow down", "retry_seconds": 3})
    frame = vdask.read_history("stock_history_trade", "MSFT", DAYS[:1], config=config(peers, retry_max_attempts=1))
    with pytest.raises(vantrel.RateLimitError, match=f"^stock_history_trade MSFT {DAYS[0]}: .*slow down") as caught:
        frame.compute(scheduler="sync")
    # As a cluster hands it back: pickled by the worker, loaded by the client.
    for error in (caught.value, cloudpickle.loads(cloudpickle.dumps(caught.value))):
        assert type(error) is vantrel.RateLimitError and error.retry_after == 3.0
        assert str(error) == str(caught.value)


# Its end waits for the killed worker's replacement, as the frame's form does.
@pytest.mark.timeout(420)
def test_a_first_store_run_whose_one_task_dask_gave_up_on_keeps_its_record_for_the_status_to_count(
        cluster_handle, cluster, peers, store, tmp_path):
    # Its partitions failed for the run's sake (their worker killed), not
    # their own: the record it made tells the status and the next run what
    # failed, where one whose partitions all failed on a value goes.
    from vantrel._store import status as _store_status

    cfg = config(peers, client_type="vantrel-dask-test/store-killed-first")
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "store-killed-first",
                                          "when": {"symbol": "MSFT", "date": DAYS[0]}})
    previous = None
    with ThreadPoolExecutor(1) as running:
        future = running.submit(store.backfill, tmp_path, "stock_history_trade", ["MSFT"], DAYS[:1], config=cfg,
                                engine="dask")
        try:
            peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 1, WAIT, "the call held")
            previous = cluster.run_on_scheduler(_allowed_failures, count=0)
            pid = next(p for p, keys in cluster.run(_running_store_tasks).values() if 0 in keys)
            os.kill(pid, signal.SIGKILL)
        finally:
            peers.release("store-killed-first")
        try:
            report = future.result(timeout=WAIT * 2)
        finally:
            if previous is not None:
                cluster.run_on_scheduler(_allowed_failures, count=previous)
    assert _keys_of(report.failed) == [("MSFT", DAYS[0])] and "KilledWorker" in report.failed[0].error, report
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert [(f["symbol"], f["date"]) for f in record["failed"]] == [("MSFT", DAYS[0])]
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.failed, status.missing) == (0, 1, 0)
    cluster_handle.get()


def test_a_store_worker_killed_while_a_flat_file_day_downloads_leaves_nothing_in_its_tmpdir_but_a_live_owner_s(
        trusted_peers, ff, s3, store, tmp_path, monkeypatch):
    # A SIGKILL runs no finalizer: the killed worker's folder of the day
    # bound for S3 is cleared by its replacement, which makes its own
    # there, by the killed one's lock gone; a live process's is kept.
    import flatfile_blob
    from vantrel import _scratch

    scratch = tmp_path / "worker-tmp"
    scratch.mkdir()
    # The workers, the replacement of a killed one too, inherit it.
    monkeypatch.setenv("TMPDIR", str(scratch))
    day = DAYS[0]
    cfg = config(trusted_peers, flatfiles_max_attempts=1, client_type="vantrel-dask-test/store-flat-killed")
    # The first pull served slowly and never ended; the retry's at once.
    ff.script(ff.serving(ff.write_blob(os.urandom(4 << 20)), check_login=False, chunk=16_384, delay=0.05,
                         end=False) + [{"op": "gate", "name": "never"}])
    ff.serve(ff.write_blob(flatfile_blob.trading_day(["AAPL"], date=int(day), trades_per_symbol=5)[0]),
             check_login=False)
    holder = subprocess.Popen([sys.executable, "-c", "import sys, vantrel\nfrom vantrel import _scratch\n"
                               "held = _scratch.make_folder('vantrel-store')\nprint(held.path, flush=True)\n"
                               "sys.stdin.readline()\n"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        held = Path(holder.stdout.readline().strip())
        kept = {held.name, f".vantrel-owner.{_scratch.owner_of(held.name)}.lock"}
        root = s3.url(f"dask-flat-killed-{secrets.token_hex(4)}")
        with own_cluster(trusted_peers, 1, 1) as client:
            client.register_plugin(TrustStandIns(trusted_peers.trust_pem, ff.endpoints("a"), ff.pin),
                                   name="trust-flat-files")
            (pid,) = client.run(os.getpid).values()
            with ThreadPoolExecutor(1) as running:
                future = running.submit(store.backfill_flat_files, root, "stock", "trade_quote", [day], config=cfg,
                                        engine="dask", storage_options=s3.storage_options)

                def downloaded():
                    sizes = [0]
                    for parent, _, files in os.walk(scratch):
                        for name in files:
                            with contextlib.suppress(FileNotFoundError):
                                sizes.append(os.stat(os.path.join(parent, name)).st_size)
                    return max(sizes) >= 300_000 or future.done()

                trusted_peers._wait(lambda: [True] * downloaded(), 1, WAIT, "a few hundred KB of the day")
                left = set(os.listdir(scratch)) - kept
                os.kill(pid, signal.SIGKILL)
                report = future.result(timeout=WAIT * 2)
        assert _keys_of(report.fetched) == [(None, day)] and report.failed == (), report
        assert left and all(_scratch.owner_of(name) is not None or name.startswith(".vantrel-owner.") for name in left)
        assert set(os.listdir(scratch)) == kept and held.is_dir()
    finally:
        holder.kill()
        holder.wait()


# --- the stop's answers and the span the release says --------------------------


def test_ctrl_c_on_the_store_s_driver_behind_a_slow_link_to_its_scheduler_leaves_the_lock_for_no_time(
        cluster, peers, store, tmp_path):
    # The driver reaches the scheduler through a link that delays each
    # chunk 0.35 s either way (a laptop in front of a cloud cluster): each
    # worker's answer to the stop comes 0.7 s after it went at least, and
    # still counts, so that the next run takes the lock at once.
    from slow_link import SlowLink

    gate = "store-stop-slow-link"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-stop-slow-link")
    host, port = cluster.scheduler.address.removeprefix("tcp://").rsplit(":", 1)
    try:
        with SlowLink((host, int(port)), 0.35) as link, distributed.Client(link.address, timeout=WAIT):
            stopped_in = _backfill_interrupted_when_held(store, peers, gate, tmp_path, MANY_SYMBOLS, DAYS, cfg)
        # A bound against a hang only.
        assert stopped_in < 15
        assert _workers_act_for(tmp_path / "_vantrel" / "stock_history_trade.lock") == 0
    finally:
        peers.release(gate)
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)


def test_a_store_run_stopped_late_in_a_refresh_interval_beside_a_worker_that_does_not_answer_leaves_what_is_left_of_its_span(
        cluster, peers, store, tmp_path, monkeypatch):
    # Refreshed every 10 s, each confirming the lock for 15. One worker,
    # running none of the run's tasks, was told of the run; from the next
    # refresh on its messages are held on their way (an ask, then the
    # stop), so that the span it was told is the one of the refresh before,
    # and the stop comes a refresh interval after that. The lock, let go,
    # says what is left of that span, not the whole span the run's last
    # refresh (at its end) confirms.
    from vantrel._store.lock.dataset import _clock

    monkeypatch.setattr(store, "lock_stale_after", 30.0)
    every, told = 10.0, 15.0
    gate = "store-stop-late-in-interval"
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": gate}] * 96)
    cfg = config(peers, max_concurrent_requests=2, client_type="vantrel-dask-test/store-stop-late-in-interval")
    busy, idle = sorted(cluster.scheduler_info()["workers"])
    cluster.run(_take_no_tasks, workers=[idle])
    seen = {}
    try:
        def interrupt():
            with contextlib.suppress(AssertionError):
                peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 2, WAIT, "calls held")
            (name,) = cluster.run(_runs_under_way, workers=[busy])[busy]
            waited_for("the idle worker told", lambda: cluster.run(_trusted, name, workers=[idle])[idle])
            with _messages_held(cluster, ["asked", "mark_stopped"], WAIT, workers=[idle]) as plugin:
                waited_for("the next refresh's ask held",
                            lambda: cluster.run(_held_arrived, plugin, workers=[idle])[idle])
                seen["until"] = cluster.run(_trusted, name, workers=[idle])[idle][0]
                seen["signalled"] = _clock()
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                seen["returned"].wait(WAIT)

        seen["returned"] = threading.Event()
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                store.backfill(tmp_path, "stock_history_trade", MANY_SYMBOLS, DAYS, config=cfg, engine="dask")
            returned = _clock()
        finally:
            seen["returned"].set()
            interrupter.join(WAIT)
            peers.release(gate)
        left = _workers_act_for(tmp_path / "_vantrel" / "stock_history_trade.lock")
    finally:
        peers.release(gate)
        cluster.run(_take_no_tasks, paused=False, workers=[idle])
        _wait_for_the_workers_to_end_the_store_s_tasks(cluster)
    # No less than what was left of its span as the run returned, no more
    # than the span less the interval since the refresh it was told of.
    assert seen["until"] - returned <= left < told - every, (seen, returned, left)


def test_a_worker_that_answered_its_ask_and_not_the_confirmation_counts_as_trusting_its_last_span(cluster):
    # Its ask answered, the confirmation and then the stop held on their
    # way: it may act on a span it was told before, or on this one, once
    # the confirmation lands. The stop says not every such worker answered.
    from vantrel._store.dask import protocol

    name = f"vantrel-store-stop-unconfirmed-{secrets.token_hex(8)}"
    worker = sorted(cluster.scheduler_info()["workers"])[0]
    with _messages_held(cluster, ["confirm", "mark_stopped"], WAIT / 4, workers=[worker]) as plugin:
        messages = protocol.Messages(cluster)
        messages.confirm([worker], name, lambda: (2.0, 4.0))
        waited_for("the confirmation held", lambda: cluster.run(_held_arrived, plugin, workers=[worker])[worker])
        assert messages.told() == set()
        assert messages.stop([worker], name, False, 0.5) is False


def _once(marker):
    """Returns where it ran the first time; raises every time after."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        raise ValueError("ran again") from None
    return os.getpid()


def test_a_finished_task_s_outcome_lost_with_its_worker_whose_task_then_errs_is_handed_over_as_lost(cluster,
                                                                                                   tmp_path):
    # Its worker killed once it finished: Dask runs it again on the other
    # worker, where it errs. Asking for its outcome ends (the task runs
    # again, and the driver hands over what that gives), never polls on.
    import queue
    import types

    from vantrel._store.dask import driver as _store_dask_driver, scheduler as _store_dask_scheduler

    future = cluster.submit(_once, str(tmp_path / "ran"), pure=False)
    ran_on = future.result(timeout=WAIT)
    engine = types.SimpleNamespace(client=cluster, _done=queue.SimpleQueue())
    os.kill(ran_on, signal.SIGKILL)
    going = asyncio.run_coroutine_threadsafe(_store_dask_driver.Engine._gathered(engine, future),
                                             cluster.loop.asyncio_loop)
    try:
        handed, outcome = engine._done.get(timeout=WAIT)
    finally:
        going.cancel()
    assert handed is future and isinstance(outcome, _store_dask_scheduler.Lost), outcome
    with pytest.raises(ValueError, match="ran again"):
        future.result(timeout=WAIT)
