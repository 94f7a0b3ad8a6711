"""Forked worker processes: a `multiprocessing` fork pool or executor of 20
tasks, or `os.fork()` children, after a parent that has used the module in
each way a program does (only imported; made a client and fetched; closed
it; streams through a client or a `StreamingClient`; has a daemon thread in
TLS work as it forks). Each worker's rows are checked against a fetch of
the test's own, through a client of its own, an `AsyncClient`, or the
`Client`, `MarketDataClient` or `AsyncClient` its parent made; what a child cannot take over (a view, a record-batch
reader or a `StreamingClient` made before the fork) fails at once with the
error that says so, and an inherited session is not live there. Every child
exits 0 at once once its work is done (the exit's bound is made a minute,
so a wait for the parent's threads would take that minute), and a streaming
parent's session streams on with no gap, duplicate, reconnect or byte that a
child sent on it. A process forked from inside the library's work (a chunk
handler, a signal handler run by a blocking call's wait, a streaming
callback) is handed nothing more of it: a `multiprocessing` child fetches
there, a call that a child returns into fails with the fork error, and a
child whose only thread is a dispatcher's or the blocking pool's ends with
the callback. The `spawn` and `forkserver` start methods are the controls."""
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

    # The exit code of the child `pid` once it ends, or None when it has not
    # ended within `bound` seconds (it is killed then).
    def reap(pid, bound):
        limit = time.monotonic() + bound
        while time.monotonic() < limit:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return None

    # What a pipe held once every writer closed it; its read end is closed.
    def drained(fd):
        data = b""
        while chunk := os.read(fd, 65536):
            data += chunk
        os.close(fd)
        return data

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

# A head for the program, before the module's import: its exit hook then
# runs after the module's. A child that starts the clock (with an exit hook
# of its own, registered last, so run before the module's) prints how long
# the module's hook took, which waits only for threads inside the module's
# interpreter-lock scopes.
EXIT_CLOCK = textwrap.dedent("""
    import atexit, time
    _exit_clock = []
    def _exit_clock_start():
        _exit_clock.append(time.monotonic())
    def _exit_clock_read():
        if _exit_clock:
            print("exit_hook_took", time.monotonic() - _exit_clock[0], flush=True)
    atexit.register(_exit_clock_read)
""")

# args: the row, the streaming peer's control URL, the peers' folder, the
# contract step, the tasks module's folder, the market-data peer's control
# URL.
PROGRAM = textwrap.dedent("""
    import asyncio, atexit, concurrent.futures, json, multiprocessing, os, signal, sys, threading, time, warnings
    # Python's own warning about a fork of a threaded process: the rows
    # fork such processes on purpose.
    warnings.filterwarnings("ignore", message="This process", category=DeprecationWarning)
    row, control, peers = args[0], args[1], args[2]
    sys.path.insert(0, peers)
    from stand_ins import http_json
    vantrel._testing.set_exit_bound_ms(60000)
    EXIT_WITHIN = %(exit_within)d
    creds = vantrel.Credentials.from_api_key("k")

    sys.path.insert(0, args[4])
    from fork_tasks import drained, fetch, in_forked_child, inherited_async_fetch, own_fetch, reap, task
    job = (row, sys.argv[1], [item for item in sys.argv[4 + _count:]])

    class Trades:
        def __init__(self):
            self.seen, self.kinds = [], set()
        def __call__(self, event):
            self.kinds.add(event.kind)
            if event.kind == "trade":
                self.seen.append(event.sequence)

    class ForkingTrades(Trades):
        # Forks at the 10th trade, the 40 after it pushed with it. The child
        # returns from the callback or raises SystemExit there; its stderr
        # goes down a pipe, and so does a byte for each event its callback is
        # given after the fork.
        def __init__(self, exit_in_child):
            super().__init__()
            self.exit_in_child, self.pid, self.in_child = exit_in_child, None, False
            self.seen_r, self.seen_w = os.pipe()
            self.err_r, self.err_w = os.pipe()
        def __call__(self, event):
            if self.in_child:
                os.write(self.seen_w, b"x")
                return
            super().__call__(event)
            if event.kind == "trade" and event.sequence == 10 and self.pid is None:
                pid = os.fork()
                if pid != 0:
                    self.pid = pid
                    return
                self.in_child = True
                os.dup2(self.err_w, 2)
                if self.exit_in_child:
                    sys.exit(3)

    class HeldTrades(Trades):
        # Held inside its delivery of the 10th trade until released.
        def __init__(self):
            super().__init__()
            self.inside, self.release = threading.Event(), threading.Event()
        def __call__(self, event):
            super().__call__(event)
            if event.kind == "trade" and event.sequence == 10:
                self.inside.set()
                self.release.wait(30)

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
    if row.startswith("callback_fork_"):
        trades = ForkingTrades(exit_in_child=row.startswith("callback_fork_exit_"))
    elif row == "fork_callback_held_u":
        trades = HeldTrades()
    if row.startswith("callback_fork_") or row == "fork_callback_held_u":
        if row.endswith("_u"):
            client.stream.start_streaming(trades)
        else:
            streaming = vantrel.StreamingClient(creds, config)
            streaming.start_streaming(trades)
    if trades is not None:
        wait_for("the login", lambda: "login_success" in trades.kinds)
        http_json(control + "/__push", {"connection": -1, "steps": [json.loads(args[3])]})
        push_trades(1, 50)
        if row == "fork_callback_held_u":
            wait_for("the callback held at the 10th trade", trades.inside.is_set)
        else:
            wait_for("50 trades", lambda: len(trades.seen) >= 50)
        before = session_record()
    if row == "fork_next_inherited_reader":
        reader = client.stream.batches(batch_size=10, linger_ms=50)
    view = client.market_data if row.startswith("fork_") else None
    if row == "pool_tls_thread":
        def churn():
            while True:
                vantrel.Client(api_key="k", config=config).close()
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
    elif row.startswith("callback_fork_"):
        status = reap(trades.pid, EXIT_WITHIN)
        os.close(trades.seen_w)
        os.close(trades.err_w)
        print("status", status, flush=True)
        print("child", json.dumps({"seen": len(drained(trades.seen_r)),
                                   "stderr": drained(trades.err_r).decode()}), flush=True)
    elif row.startswith("handler_"):
        # A chunk handler that forks at its first chunk: a `multiprocessing`
        # Process that fetches through a client of its own, or an os.fork()
        # child that returns from the handler and hands back what its
        # stream ended with. A byte goes down a pipe for each chunk the
        # handler is given in the child.
        context = multiprocessing.get_context("fork")
        fetched = context.SimpleQueue()
        seen_r, seen_w = os.pipe()
        told_r, told_w = os.pipe()
        forked, parent_rows = {}, []
        def fetch_in_process():
            try:
                fetched.put(own_fetch(config))
            except Exception as e:
                fetched.put(f"{type(e).__name__}: {e}")
        def handler(chunk):
            if forked.get("in_child"):
                os.write(seen_w, b"x")
                return
            parent_rows.append(len(chunk))
            if forked:
                return
            if row.startswith("handler_process"):
                forked["process"] = context.Process(target=fetch_in_process)
                forked["process"].start()
            elif (pid := os.fork()) == 0:
                forked["in_child"] = True
            else:
                forked["pid"] = pid
        builder = client.market_data.stock_history_trade_builder("AAPL").date("20240102")
        try:
            if row.endswith("_async"):
                async def streamed():
                    await builder.stream_async(handler)
                asyncio.run(streamed())
            else:
                builder.stream(handler)
            ended = None
        except Exception as e:
            ended = f"{type(e).__name__}: {e}"
        if forked.get("in_child"):
            # A child forked by the thread that made the call.
            os.write(told_w, json.dumps(ended).encode())
            sys.exit(0)
        os.close(seen_w)
        os.close(told_w)
        if "process" in forked:
            forked["process"].join(EXIT_WITHIN)
            status = forked["process"].exitcode
            if not fetched.empty():
                results.append(fetched.get())
        else:
            status = reap(forked["pid"], EXIT_WITHIN)
        print("status", status, flush=True)
        print("child", json.dumps({"seen": len(drained(seen_r)), "ended": json.loads(drained(told_r) or "null")}),
              flush=True)
        print("parent", json.dumps([sum(parent_rows), ended]), flush=True)
    elif row == "signal_fork_return":
        # A signal handler that forks while the main thread waits in a
        # blocking call, the peer holding the call's answer until then: the
        # child returns from the handler into its parent's call.
        market = args[5]
        told_r, told_w = os.pipe()
        forked = {}
        def on_signal(signum, frame):
            if not forked:
                forked["pid"] = os.fork()
        signal.signal(signal.SIGUSR1, on_signal)
        def held_call_seen():
            return any(r["query"]["params"].get("symbol") == "MSFT" for r in http_json(market + "/__requests"))
        def signal_then_release():
            wait_for("the held call", held_call_seen)
            os.kill(os.getpid(), signal.SIGUSR1)
            wait_for("the fork", lambda: "pid" in forked)
            http_json(market + "/__release", {"gate": "fork"})
        threading.Thread(target=signal_then_release, daemon=True).start()
        try:
            client.market_data.stock_history_trade("MSFT", date="20240102")
            ended = None
        except Exception as e:
            ended = f"{type(e).__name__}: {e}"
        if forked["pid"] == 0:
            os.write(told_w, json.dumps(ended).encode())
            sys.exit(0)
        os.close(told_w)
        print("status", reap(forked["pid"], EXIT_WITHIN), flush=True)
        print("child", json.dumps({"seen": 0, "ended": json.loads(drained(told_r) or "null")}), flush=True)
        print("parent", json.dumps(ended), flush=True)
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
            elif row == "fork_callback_held_u":
                out["waits_for"] = vantrel._testing.exit_waits_for()
                atexit.register(_exit_clock_start)
            elif row.startswith("fork_return_"):
                out["streaming"] = (client.stream.is_streaming() if streaming is None
                                    else streaming.is_streaming())
            return out
        status, out = in_forked_child(work)
        exits.append(time.monotonic() - out["ended_at"])
        if row == "fork_callback_held_u":
            trades.release.set()
            wait_for("50 trades", lambda: len(trades.seen) >= 50)
        print("status", status, flush=True)
        if "rows" in out:
            results.append(out["rows"])
        for key in ("error", "streaming", "refused", "streamed", "waits_for"):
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
""") % {"tasks": TASKS, "exit_within": EXIT_WITHIN}

POOL_ROWS = ["pool_only_imported", "pool_fetched", "pool_closed_client", "pool_streaming_callback",
             "pool_tls_thread", "pool_streaming_client", "pool_async_client", "pool_executor",
             "pool_inherited_client", "pool_inherited_market_data_client", "pool_inherited_async_client"]
FORK_ROWS = ["fork_return_idle_client", "fork_own_client", "fork_return_streaming_u", "fork_return_streaming_sc", "fork_close_inherited",
             "fork_stop_streaming_u", "fork_stop_streaming_sc", "fork_call_inherited", "fork_call_inherited_view", "fork_next_inherited_reader",
             "fork_start_inherited_sc", "fork_stream_inherited_u", "fork_callback_held_u"]
# Forks from inside the library's work: a chunk handler's (a
# `multiprocessing` Process, or an os.fork() child that returns from the
# handler), a signal handler's run by a blocking call's wait, and a
# streaming callback's (a child that returns from it, or raises SystemExit).
INSIDE_ROWS = ["handler_process", "handler_process_async", "handler_fork_return", "handler_fork_return_async",
               "signal_fork_return", "callback_fork_return_u", "callback_fork_return_sc", "callback_fork_exit_u",
               "callback_fork_exit_sc"]
CONTROL_ROWS = ["control_spawn", "control_forkserver"]


@pytest.mark.parametrize("row", POOL_ROWS + FORK_ROWS + INSIDE_ROWS + CONTROL_ROWS)
def test_a_forked_worker_gets_every_row_and_ends_at_once(strave, strave_config, trusted_peers, tmp_path, row):
    import vantrel

    with vantrel.Client(api_key="k", config=strave_config) as client:
        rows = client.market_data.stock_history_trade("AAPL", date="20240102")
        expected = [len(rows), rows[0].price, rows[-1].price]
    strave.reset()
    if row == "signal_fork_return":
        trusted_peers.script("GetStockHistoryTrade", {"gate": "fork", "when": {"symbol": "MSFT"}})
    (tmp_path / "fork_tasks.py").write_text(TASKS_MODULE)
    done = run_client_child(QUIET_TRUST + EXIT_CLOCK, PROGRAM, strave, trusted_peers, tmp_path, row,
                            strave.control_url, str(PEERS),
                            json.dumps(contract_step(7, "SPY")), str(tmp_path), trusted_peers.market_control_url,
                            timeout=WATCHDOG)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert "error" not in lines, lines["error"]
    assert lines.get("status") in (None, "0"), done.stdout
    results = json.loads(lines["results"])
    if row.startswith(("pool_", "control_")):
        assert results == [expected] * TASKS, results
    elif row in ("fork_own_client", "fork_call_inherited", "handler_process", "handler_process_async"):
        assert results == [expected], results
    if row.startswith(("handler_", "callback_", "signal_")):
        child = json.loads(lines["child"])
        # Nothing of the parent's delivery reaches the child.
        assert child["seen"] == 0, done.stdout
    if row in ("handler_fork_return", "signal_fork_return"):
        # A child that returned into its parent's call gets the fork error
        # at once.
        assert "created before os.fork()" in child["ended"], done.stdout
    if row.startswith("handler_"):
        # The parent's stream is whole.
        assert json.loads(lines["parent"]) == [expected[0], None], done.stdout
    if row == "signal_fork_return":
        # The parent's call goes on to its answer.
        assert json.loads(lines["parent"]) is None, done.stdout
    if row.startswith("callback_"):
        # The child's one thread ends with the callback: a raise there is
        # reported as any callback's raise is, once.
        if "_exit_" in row:
            assert child["stderr"].count("Traceback") == child["stderr"].count("SystemExit: 3") == 1, \
                child["stderr"]
        else:
            assert child["stderr"] == "", child["stderr"]
    if row == "fork_callback_held_u":
        # The parent's dispatcher, inside a delivery at the fork, is no
        # thread of the child: the child's exit waits for none.
        assert json.loads(lines["waits_for"]) == 0, done.stdout
        assert float(lines["exit_hook_took"]) < 1.5, done.stdout
    if "streaming" in lines:
        # The inherited session stays the parent's.
        assert json.loads(lines["streaming"]) is False
    if row in ("fork_call_inherited_view", "fork_next_inherited_reader", "fork_start_inherited_sc"):
        # What the child cannot use fails at once, saying what to do.
        assert "created before os.fork()" in json.loads(lines["refused"]), done.stdout
    if row == "fork_stream_inherited_u":
        # A client made before the fork streams in the child on a session of its own.
        assert json.loads(lines["streamed"]) is True, done.stdout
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
