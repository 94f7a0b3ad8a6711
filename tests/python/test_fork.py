"""Forked worker processes: a `multiprocessing` fork pool or executor of 20
tasks, or `os.fork()` children, after a parent that has used the module in
each way a program does (only imported; made a client and fetched; closed
it; streams through a client or a `StreamingClient`; has a daemon thread in
TLS work as it forks, or two over many forks, each child doing TLS work of
its own under a watchdog). Each worker's rows are checked against a fetch of
the test's own, through a client of its own, an `AsyncClient`, or the
`Client`, `MarketDataClient` or `AsyncClient` its parent made; what a child cannot take over (a view, a record-batch
reader or a `StreamingClient` made before the fork) fails at once with the
error that says so, and an inherited session is not live there. Every child
exits 0 at once once its work is done (the exit's bound is made a minute,
so a wait for the parent's threads would take that minute), and a streaming
parent's session streams on with no gap, duplicate, reconnect or byte that a
child sent on it. The `spawn` and `forkserver` start methods are the
controls."""
import json
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "peers"
sys.path.insert(0, str(PEERS))
from flatfiles_stand_in import running_flatfiles  # noqa: E402
from strave_stand_in import QUIET_TRUST, WATCHDOG, contract_step, run_client_child  # noqa: E402

TASKS = 20
# Forks of the row whose parent sets up TLS on two threads meanwhile: one
# child in a few once waited for good for a lock OpenSSL held at the fork.
MANY_FORKS = 100
# Far from both sides: a child's exit takes well under a second, and one
# that waited for the parent's threads would take the minute of its bound.
EXIT_WITHIN = 20

# What a worker runs, from a module of its own, so that `spawn` and
# `forkserver` workers import it too: a fetch of one day through a client of
# the worker's own, an AsyncClient, or the client its parent made. A
# worker that did not inherit the parent's trust installs it once.
TASKS_MODULE = QUIET_TRUST + textwrap.dedent("""
    import asyncio, json, os, sys, time
    import vantrel

    _config = None

    def worker_config(pem, settings):
        global _config
        if _config is None:
            vantrel._testing.trust_extra_roots(open(pem).read())
            _config = vantrel.Config.production()
            for item in settings:
                name, _, value = item.partition("=")
                setattr(_config, name, int(value) if value.isdigit() else value)
        return _config

    def fetch(client):
        rows = client.market_data.stock_history_trade("AAPL", date="20240102")
        return [len(rows), rows[0].price, rows[-1].price]

    def own_fetch(config):
        with vantrel.Client(api_key="k", config=config) as client:
            return fetch(client)

    async def async_fetch(config):
        creds = vantrel.Credentials.from_api_key("k")
        async with await vantrel.AsyncClient.connect(creds, config) as client:
            rows = await client.stock_history_trade_async("AAPL", date="20240102")
            return [len(rows), rows[0].price, rows[-1].price]

    async def inherited_async_fetch(client):
        rows = await client.stock_history_trade_async("AAPL", date="20240102")
        return [len(rows), rows[0].price, rows[-1].price]

    # Runs work() in an os.fork() child, which hands back what it returns (a
    # dict; the error it raised instead) with the time it ended, then ends
    # normally, its exit handlers run: the child's exit code and what it
    # handed back.
    def in_forked_child(work):
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reading)
            try:
                out = work()
            except BaseException as e:
                out = {"error": f"{type(e).__name__}: {e}"}
            out["ended_at"] = time.monotonic()
            os.write(writing, json.dumps(out).encode())
            os.close(writing)
            sys.exit(0)
        os.close(writing)
        data = b""
        while chunk := os.read(reading, 65536):
            data += chunk
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), json.loads(data)

    # Runs work() in `count` os.fork() children, `at_once` of them at a time:
    # their exit codes, in the order they ended. A child exits 0 when work()
    # returned true, 3 when false, 4 when it raised; SIGALRM ends one still
    # at work `within` seconds after its fork (its code is then -14).
    def forked_children(work, count, at_once, within):
        import signal
        codes, live = [], set()
        def reap():
            pid, status = os.wait()
            live.discard(pid)
            codes.append(os.waitstatus_to_exitcode(status))
        for _ in range(count):
            while len(live) >= at_once:
                reap()
            pid = os.fork()
            if pid == 0:
                signal.alarm(within)
                try:
                    code = 0 if work() else 3
                except BaseException:
                    code = 4
                sys.exit(code)
            live.add(pid)
        while live:
            reap()
        return codes

    def task(job):
        row, pem, settings = job
        if row.startswith("pool_inherited_"):
            import __main__
            if row == "pool_inherited_client":
                return fetch(__main__.client)
            if row == "pool_inherited_market_data_client":
                rows = __main__.client.stock_history_trade("AAPL", date="20240102")
                return [len(rows), rows[0].price, rows[-1].price]
            return asyncio.run(inherited_async_fetch(__main__.client))
        config = worker_config(pem, settings)
        if row == "pool_async_client":
            return asyncio.run(async_fetch(config))
        return own_fetch(config)
""")

# args: the row, the streaming peer's control URL, the peers' folder, the
# contract step, the tasks module's folder.
PROGRAM = textwrap.dedent("""
    import asyncio, collections, concurrent.futures, json, multiprocessing, os, sys, threading, time, warnings
    # Python's own warning about a fork of a threaded process: the rows
    # fork such processes on purpose.
    warnings.filterwarnings("ignore", message="This process", category=DeprecationWarning)
    row, control, peers = args[0], args[1], args[2]
    sys.path.insert(0, peers)
    from stand_ins import http_json
    vantrel._testing.set_exit_bound_ms(60000)
    creds = vantrel.Credentials.from_api_key("k")

    sys.path.insert(0, args[4])
    from fork_tasks import fetch, forked_children, in_forked_child, inherited_async_fetch, own_fetch, task
    job = (row, sys.argv[1], [item for item in sys.argv[4 + _count:]])

    class Trades:
        def __init__(self):
            self.seen, self.kinds = [], set()
        def __call__(self, event):
            self.kinds.add(event.kind)
            if event.kind == "trade":
                self.seen.append(event.sequence)

    def push_trades(first, count):
        http_json(control + "/__push", {"connection": -1, "steps": [
            {"op": "trades", "contract": 7, "from": first, "count": count}]})

    def wait_for(what, done):
        limit = time.monotonic() + 30
        while not done():
            if time.monotonic() > limit:
                raise AssertionError("waited for " + what)
            time.sleep(0.005)

    def session_record():
        # The parent's one streaming connection, as the peer saw it, with the
        # frames the client sent but the pings its own ping thread sends
        # while the children run.
        return [dict(c, frames=[f for f in c["frames"] if f["code"] != 10])
                for c in http_json(control + "/__connections") if c["handshake"] == "ok"]

    client = streaming = trades = None
    if row == "pool_inherited_market_data_client":
        client = vantrel.MarketDataClient(creds, config)
        client.stock_history_trade("AAPL", date="20240102")
    elif row == "pool_inherited_async_client":
        client = vantrel.AsyncClient(creds, config)
        asyncio.run(inherited_async_fetch(client))
    elif row != "pool_only_imported":
        client = vantrel.Client(api_key="k", config=config)
        fetch(client)
    if row == "pool_closed_client":
        client.close()
    if row.endswith("_streaming_u") or row == "pool_streaming_callback" or row in ("fork_close_inherited",):
        trades = Trades()
        client.stream.start_streaming(trades)
    if row.endswith("_streaming_sc") or row in ("pool_streaming_client", "fork_start_inherited_sc"):
        trades = Trades()
        streaming = vantrel.StreamingClient(creds, config)
        streaming.start_streaming(trades)
    if trades is not None:
        wait_for("the login", lambda: "login_success" in trades.kinds)
        http_json(control + "/__push", {"connection": -1, "steps": [json.loads(args[3])]})
        push_trades(1, 50)
        wait_for("50 trades", lambda: len(trades.seen) >= 50)
        before = session_record()
    if row == "fork_next_inherited_reader":
        reader = client.stream.batches(batch_size=10, linger_ms=50)
    view = client.market_data if row.startswith("fork_") else None
    expected_rows = fetch(client) if row == "fork_many_during_tls" else None
    if row in ("pool_tls_thread", "fork_many_during_tls"):
        # Logins and channel set-ups on the parent's threads while it forks.
        def churn():
            while True:
                vantrel.Client(api_key="k", config=config).close()
        for _ in range(1 if row == "pool_tls_thread" else 2):
            threading.Thread(target=churn, daemon=True).start()
        time.sleep(0.3)

    results, exits = [], []
    if row.startswith("pool_") or row.startswith("control_"):
        method = {"control_spawn": "spawn", "control_forkserver": "forkserver"}.get(row, "fork")
        context = multiprocessing.get_context(method)
        if row == "pool_executor":
            with concurrent.futures.ProcessPoolExecutor(4, mp_context=context) as pool:
                results = list(pool.map(task, [job] * %(tasks)d))
            began = time.monotonic()
        else:
            pool = context.Pool(4)
            results = pool.map(task, [job] * %(tasks)d)
            pool.close()
            began = time.monotonic()
            pool.join()
        exits.append(time.monotonic() - began)
    elif row == "fork_many_during_tls":
        # Many forks, each at a moment the churning threads may be inside
        # OpenSSL or libcurl. Every child first looks up an algorithm its
        # parent never used (no TLS set-up hashes with SHA3): OpenSSL then
        # takes its store of algorithms for writing, which waited for good on
        # a hold a parent thread had on it at the fork, as a child's first
        # client does whenever its look-ups miss OpenSSL's cache. Then it
        # makes a client of its own and fetches the day.
        import hashlib
        def child_work():
            hashlib.new("sha3_512", b"x").digest()
            return own_fetch(config) == expected_rows
        codes = forked_children(child_work, %(many)d, 4, 20)
        print("codes", json.dumps(sorted(collections.Counter(codes).items())), flush=True)
    else:
        def work():
            out = {}
            if row == "fork_own_client":
                out["rows"] = own_fetch(config)
            elif row == "fork_call_inherited":
                out["rows"] = fetch(client)
            elif row == "fork_close_inherited":
                client.close()
            elif row == "fork_stop_streaming_u":
                out["streaming"] = client.stream.is_streaming()
                client.stream.stop_streaming()
            elif row == "fork_stop_streaming_sc":
                out["streaming"] = streaming.is_streaming()
                streaming.stop_streaming()
            elif row == "fork_call_inherited_view":
                try:
                    view.stock_history_trade("AAPL", date="20240102")
                except vantrel.ConfigError as e:
                    out["refused"] = str(e)
            elif row == "fork_next_inherited_reader":
                try:
                    next(reader)
                except vantrel.OrvalisError as e:
                    out["refused"] = f"{type(e).__name__}: {e}"
                reader.close()
            elif row == "fork_start_inherited_sc":
                try:
                    streaming.start_streaming(lambda event: None)
                except vantrel.ConfigError as e:
                    out["refused"] = str(e)
                out["streaming"] = streaming.is_streaming()
            elif row == "fork_stream_inherited_u":
                own = Trades()
                client.stream.start_streaming(own)
                wait_for("the child's login", lambda: "login_success" in own.kinds)
                out["streamed"] = client.stream.is_streaming()
                client.stream.stop_streaming()
            elif row.startswith("fork_return_"):
                out["streaming"] = (client.stream.is_streaming() if streaming is None
                                    else streaming.is_streaming())
            return out
        status, out = in_forked_child(work)
        exits.append(time.monotonic() - out["ended_at"])
        print("status", status, flush=True)
        if "rows" in out:
            results.append(out["rows"])
        for key in ("error", "streaming", "refused", "streamed"):
            if key in out:
                print(key, json.dumps(out[key]), flush=True)
    print("results", json.dumps(results), flush=True)
    print("exits", json.dumps(exits), flush=True)

    if trades is not None:
        # The parent's session is the one it had: no reconnect, nothing the
        # children sent on it, and every trade after theirs in order.
        after = session_record()
        push_trades(51, 50)
        wait_for("100 trades", lambda: len(trades.seen) >= 100)
        time.sleep(0.1)
        print("trades", json.dumps(trades.seen == list(range(1, 101))), flush=True)
        print("session", json.dumps([len(after) == len(before) == 1, after[0]["closed"],
                                     after[0]["frames"] == before[0]["frames"]]), flush=True)
        if streaming is not None:
            streaming.stop_streaming()
    if row == "pool_inherited_async_client":
        async def close():
            await client.close()
        asyncio.run(close())
    elif client is not None:
        client.close()
""") % {"tasks": TASKS, "many": MANY_FORKS}

POOL_ROWS = ["pool_only_imported", "pool_fetched", "pool_closed_client", "pool_streaming_callback",
             "pool_tls_thread", "pool_streaming_client", "pool_async_client", "pool_executor",
             "pool_inherited_client", "pool_inherited_market_data_client", "pool_inherited_async_client"]
FORK_ROWS = ["fork_return_idle_client", "fork_own_client", "fork_return_streaming_u", "fork_return_streaming_sc", "fork_close_inherited",
             "fork_stop_streaming_u", "fork_stop_streaming_sc", "fork_call_inherited", "fork_call_inherited_view", "fork_next_inherited_reader",
             "fork_start_inherited_sc", "fork_stream_inherited_u", "fork_many_during_tls"]
CONTROL_ROWS = ["control_spawn", "control_forkserver"]


@pytest.mark.parametrize("row", POOL_ROWS + FORK_ROWS + CONTROL_ROWS)
def test_a_forked_worker_gets_every_row_and_ends_at_once(strave, strave_config, trusted_peers, tmp_path, row):
    import vantrel

    with vantrel.Client(api_key="k", config=strave_config) as client:
        rows = client.market_data.stock_history_trade("AAPL", date="20240102")
        expected = [len(rows), rows[0].price, rows[-1].price]
    strave.reset()
    (tmp_path / "fork_tasks.py").write_text(TASKS_MODULE)
    # The row of many forks: room for the watchdogs of the children that
    # would wait for good, so that it reports them.
    done = run_client_child(QUIET_TRUST, PROGRAM, strave, trusted_peers, tmp_path, row, strave.control_url, str(PEERS),
                            json.dumps(contract_step(7, "SPY")), str(tmp_path),
                            timeout=5 * WATCHDOG if row == "fork_many_during_tls" else WATCHDOG)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert "error" not in lines, lines["error"]
    assert lines.get("status") in (None, "0"), done.stdout
    results = json.loads(lines["results"])
    if row.startswith(("pool_", "control_")):
        assert results == [expected] * TASKS, results
    elif row in ("fork_own_client", "fork_call_inherited"):
        assert results == [expected], results
    if "streaming" in lines:
        # The inherited session stays the parent's.
        assert json.loads(lines["streaming"]) is False
    if row in ("fork_call_inherited_view", "fork_next_inherited_reader", "fork_start_inherited_sc"):
        # What the child cannot use fails at once, saying what to do.
        assert "created before os.fork()" in json.loads(lines["refused"]), done.stdout
    if row == "fork_stream_inherited_u":
        # A client made before the fork streams in the child on a session of its own.
        assert json.loads(lines["streamed"]) is True, done.stdout
    if row == "fork_many_during_tls":
        # Every child got the day and ended.
        assert json.loads(lines["codes"]) == [[0, MANY_FORKS]], done.stdout
    assert all(took < EXIT_WITHIN for took in json.loads(lines["exits"])), lines["exits"]
    if "trades" in lines:
        assert json.loads(lines["trades"]) is True, done.stdout
        assert json.loads(lines["session"]) == [True, False, True], done.stdout
    assert not done.stderr.strip(), done.stderr[-3000:]


# args: the row, the flat-file peer's endpoint and pin, the tasks module's
# folder. The parent pulls the day once; the child pulls it again through the
# client its parent made or through one of its own.
FLATFILE_PROGRAM = textwrap.dedent("""
    import json, sys, warnings
    warnings.filterwarnings("ignore", message="This process", category=DeprecationWarning)
    row, endpoint, pin = args[0], args[1], args[2]
    vantrel._testing.set_exit_bound_ms(60000)
    vantrel._testing.trust_flatfile_pin([endpoint], pin)
    config.flatfiles_max_attempts = 1
    config.flatfiles_initial_backoff_secs = config.flatfiles_max_backoff_secs = 0
    client = vantrel.Client(api_key="k", config=config)
    print("parent", len(client.flat_files.stock_eod("20240102").to_list()), flush=True)

    def work():
        puller = client if row == "inherited client" else vantrel.Client(api_key="k", config=config)
        return {"rows": len(puller.flat_files.stock_eod("20240102").to_list())}

    sys.path.insert(0, args[3])
    from fork_tasks import in_forked_child
    status, out = in_forked_child(work)
    print("status", status, flush=True)
    print("child", json.dumps({k: v for k, v in out.items() if k != "ended_at"}), flush=True)
    client.close()
""")


@pytest.fixture(scope="module")
def ff():
    """The flat-file peer; each child trusts its pin itself."""
    with running_flatfiles() as peer:
        yield peer


@pytest.mark.parametrize("row", ["inherited client", "own client"])
def test_a_forked_child_pulls_a_days_flat_file(strave, strave_config, trusted_peers, ff, tmp_path, row):
    ff.reset()
    served, expected = ff.blob("stock")
    # One connection for the parent's pull and one for the child's; any
    # account logs in.
    ff.serve(served, check_login=False)
    ff.serve(served, check_login=False)
    (tmp_path / "fork_tasks.py").write_text(TASKS_MODULE)
    done = run_client_child(QUIET_TRUST, FLATFILE_PROGRAM, strave, trusted_peers, tmp_path, row,
                            *ff.endpoints("a"), ff.pin, str(tmp_path), timeout=WATCHDOG)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert lines["parent"] == str(len(expected["rows"])), done.stdout
    assert lines["status"] == "0", done.stdout
    assert json.loads(lines["child"]) == {"rows": len(expected["rows"])}, done.stdout
    assert not done.stderr.strip(), done.stderr[-3000:]


# A fork whose wait for the library's TLS work runs out of its bound: a
# thread stays inside a step past it. The fork goes on, and the program's
# logging gets one WARN, emitted in the parent once the fork is over, from
# inside os.fork().
BOUND_PROGRAM = textwrap.dedent("""
    import json, logging, os
    import vantrel
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    gate = logging.getLogger("vantrel.util.tls_gate")
    gate.addHandler(Keep())
    gate.propagate = False
    vantrel._testing.set_fork_bound_ms(100)
    vantrel._testing.hold_tls_step(1500)
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"status": os.waitstatus_to_exitcode(status), "records": records}), flush=True)
""")


def test_a_fork_whose_wait_for_the_librarys_tls_work_runs_out_goes_on_and_logs_a_warning():
    import subprocess
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", BOUND_PROGRAM],
                          capture_output=True, text=True, timeout=WATCHDOG)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    out = json.loads(done.stdout)
    assert out["status"] == 0
    assert len(out["records"]) == 1, out["records"]
    level, message = out["records"][0]
    assert level == "WARNING"
    assert message.startswith("a fork went on while other threads were still inside the library's OpenSSL or "
                              "libcurl work"), message
    assert "steps_in_progress=1" in message and "waited_ms=100" in message, message
    assert not done.stderr.strip(), done.stderr[-3000:]
