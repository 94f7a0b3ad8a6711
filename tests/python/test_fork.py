"""Forked worker processes: a `multiprocessing` fork pool or executor of 20
tasks, or `os.fork()` children, after a parent that has used the module in
each way a program does (only imported; made a client and fetched; closed
it; streams through a client or a `StreamingClient`; has a daemon thread in
TLS work as it forks, or two over many forks, each child doing TLS work of
its own under a watchdog). Each worker's rows are checked against a fetch of
the test's own, through a client of its own, an `AsyncClient`, or the
`Client`, `MarketDataClient` or `AsyncClient` its parent made (which the
parent then fetches through again, with no new login); what a child cannot
take over (a view, a record-batch reader or a `StreamingClient` made before
the fork, the parent's session through a reconnect) fails at once with the
error that says so, also while a pull or a thread of the parent held it at
the fork; an inherited session is not live there, its stop and reads need
no login, and a client that streamed at the fork streams in the child on a
session of its own. An inherited `AsyncClient` logs in inside its first
awaitable, the child's event loop ticking on while the login waits; a child
that closes or drops an inherited client, used there or not, lets its
reconnect callable and its streaming callback go, as the parent does. Every
child exits 0 at once once its work is done (the exit's bound is made a
minute, so a wait for the parent's threads would take that minute), and a
streaming
parent's session streams on with no gap, duplicate, reconnect or byte that a
child sent on it. A process forked from inside the library's work (a chunk
handler, a signal handler run by a blocking call's wait, a streaming
callback) is handed nothing more of it: a `multiprocessing` child fetches
there, a call that a child returns into fails with the fork error, and a
child whose only thread is a dispatcher's or the blocking pool's ends with
the callback. The `spawn` and `forkserver` start methods are the controls."""
import json
import os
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

# A forking program's waits for its children, for every program below.
CHILD_WAITS = textwrap.dedent("""
    import os, time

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
""")

# What a worker runs, from a module of its own, so that `spawn` and
# `forkserver` workers import it too: a fetch of one day through a client of
# the worker's own, an AsyncClient, or the client its parent made. A
# worker that did not inherit the parent's trust installs it once.
TASKS_MODULE = QUIET_TRUST + CHILD_WAITS + textwrap.dedent("""
    import asyncio, json, os, select, signal, sys, time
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
    # handed back. A child still running after CHILD_BOUND seconds is killed
    # and hands back that it hung, so that a row fails rather than waits.
    CHILD_BOUND = 30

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
        limit = time.monotonic() + CHILD_BOUND
        data, hung = b"", False
        while not hung:
            if not select.select([reading], [], [], max(0, limit - time.monotonic()))[0]:
                hung = True
            elif chunk := os.read(reading, 65536):
                data += chunk
            else:
                break
        os.close(reading)
        while not hung:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status), json.loads(data)
            hung = time.monotonic() > limit
            time.sleep(0.005)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return -signal.SIGKILL, {"error": f"the child hung: killed after {CHILD_BOUND} s", "ended_at": time.monotonic()}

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
    import asyncio, atexit, collections, concurrent.futures, gc, json, multiprocessing, os, signal, ssl, sys, threading, time, warnings, weakref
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
    from fork_tasks import drained, fetch, forked_children, in_forked_child, inherited_async_fetch, own_fetch, reap, task
    job = (row, sys.argv[1], [item for item in sys.argv[4 + _count:]])

    class Trades:
        def __init__(self):
            self.seen, self.kinds = [], set()
        def __call__(self, event):
            self.kinds.add(event.kind)
            if event.kind == "trade":
                self.seen.append(event.sequence)

    # The parent's streaming connection, once it has one: a child's own
    # session comes after it.
    parent_connection = -1

    class ForkingTrades(Trades):
        # Forks at the 10th trade, the 40 after it pushed with it. The child
        # returns from the callback or raises SystemExit there (with a code,
        # or with a message), having fetched a day first in some rows, through
        # a client of its own or the inherited one; its stderr goes down a
        # pipe, and so does a byte for each event its callback is given after
        # the fork.
        def __init__(self, row):
            super().__init__()
            self.row, self.pid, self.in_child = row, None, False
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
                if "_fetch_own_" in self.row:
                    print("child_fetched", json.dumps(own_fetch(config)))
                elif "_fetch_inherited_" in self.row:
                    print("child_fetched", json.dumps(fetch(client)))
                # Left in the buffer: the child's end writes it out.
                print("child_said before its end")
                if "_exit_message_" in self.row:
                    sys.exit("stopping")
                if "_exit_" in self.row:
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
        http_json(control + "/__push", {"connection": parent_connection, "steps": [
            {"op": "trades", "contract": 7, "from": first, "count": count}]})

    def wait_for(what, done):
        limit = time.monotonic() + 30
        while not done():
            if time.monotonic() > limit:
                raise AssertionError("waited for " + what)
            time.sleep(0.005)

    # The login stand-in's control API.
    login_control = config.pellam_url.split("/identity/")[0]
    login_tls = ssl.create_default_context(cafile=sys.argv[1])

    def login_requests():
        return http_json(login_control + "/__requests", None, login_tls)

    # The loop's ticks that a child counts while its login waits at the
    # stand-in's gate, which it opens only then.
    TICKS = 10

    async def ticking_through_the_login(client, logins_before):
        ticks = 0
        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1
        ticking = asyncio.create_task(ticker())
        call = asyncio.ensure_future(inherited_async_fetch(client))
        await asyncio.to_thread(wait_for, "the child's login", lambda: len(login_requests()) > logins_before)
        seen = ticks
        while ticks < seen + TICKS and not call.done():
            await asyncio.sleep(0.01)
        held = {"ticks": ticks - seen >= TICKS, "pending": not call.done()}
        await asyncio.to_thread(http_json, login_control + "/__release", {"gate": "the child's login"}, login_tls)
        rows = await call
        ticking.cancel()
        return {"held": held, "rows": rows}

    class OnReconnect:
        def __call__(self, reason, attempt):
            return 1

    def session_record():
        # The parent's one streaming connection, as the peer saw it, with the
        # frames the client sent but the pings its own ping thread sends
        # while the children run.
        return [dict(c, frames=[f for f in c["frames"] if f["code"] != 10])
                for c in http_json(control + "/__connections") if c["handshake"] == "ok"]

    client = streaming = trades = None
    if row.startswith("fork_drop_reconnecting_"):
        # The client's copy of the configuration is all that holds the
        # callable: the Config lets go of it.
        on_reconnect = OnReconnect()
        reconnect_callable = weakref.ref(on_reconnect)
        config.reconnect_callback = on_reconnect
        del on_reconnect
    if row == "pool_inherited_market_data_client":
        client = vantrel.MarketDataClient(creds, config)
        client.stock_history_trade("AAPL", date="20240102")
    elif row in ("pool_inherited_async_client", "fork_await_inherited_async_client"):
        client = vantrel.AsyncClient(creds, config)
        asyncio.run(inherited_async_fetch(client))
    elif row != "pool_only_imported":
        client = vantrel.Client(api_key="k", config=config)
        fetch(client)
    if row == "pool_closed_client":
        client.close()
    if row == "fork_await_inherited_async_client":
        # The child's login is held until the child opens the gate.
        logins_before_fork = len(login_requests())
        http_json(login_control + "/__script", [{"action": "gate", "gate": "the child's login"}], login_tls)
    if row.endswith("_streaming_u") or row == "pool_streaming_callback" or row in ("fork_close_inherited",):
        trades = Trades()
        client.stream.start_streaming(trades)
    if row.endswith("_streaming_sc") or row in ("pool_streaming_client", "fork_start_inherited_sc"):
        trades = Trades()
        streaming = vantrel.StreamingClient(creds, config)
        streaming.start_streaming(trades)
    if row.startswith("callback_fork_"):
        trades = ForkingTrades(row)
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
        parent_connection = http_json(control + "/__push", {"connection": -1, "steps": [json.loads(args[3])]})["connection"]
        push_trades(1, 50)
        if row == "fork_callback_held_u":
            wait_for("the callback held at the 10th trade", trades.inside.is_set)
        else:
            wait_for("50 trades", lambda: len(trades.seen) >= 50)
        before = session_record()
    if row.startswith("fork_drop_reconnecting_"):
        config.reconnect_callback = None
        # What the child's drop of its clients is to let go.
        callables = [reconnect_callable] + ([weakref.ref(trades)] if trades is not None else [])
    if row in ("fork_next_inherited_reader", "fork_next_held_reader"):
        reader = client.stream.batches(batch_size=10, linger_ms=50)
    if row == "fork_next_held_reader":
        # The parent's pull of a batch holds the reader at the fork: its batch
        # came, and waits for the awaiting coroutine's next step.
        loop = asyncio.new_event_loop()
        async def pull_a_batch():
            pull = reader.__anext__()
            answered = pull.send(None)  # its future: nothing was sent yet
            http_json(control + "/__push", {"connection": -1, "steps": [
                json.loads(args[3]), {"op": "trades", "contract": 7, "from": 1, "count": 10}]})
            await asyncio.wait([answered])
            return pull
        held_pull = loop.run_until_complete(pull_a_batch())
    if row == "fork_slot_held_streaming_sc":
        # A thread of the parent holds the client's callback slot at the fork.
        slot_held, slot_release = threading.Event(), threading.Event()
        def hold_slot():
            vantrel._testing.hold_callback_slot(streaming)
            slot_held.set()
            slot_release.wait()
            vantrel._testing.release_callback_slot(streaming)
        slot_holder = threading.Thread(target=hold_slot)
        slot_holder.start()
        slot_held.wait()
    view = client.market_data if row.startswith("fork_") and isinstance(client, vantrel.Client) else None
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
                if "_exit_" in row:
                    sys.exit(3)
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
            global client, view, streaming, trades
            out = {}
            if row == "fork_own_client":
                out["rows"] = own_fetch(config)
            elif row == "fork_call_inherited":
                out["rows"] = fetch(client)
            elif row == "fork_close_inherited":
                client.close()
            elif row == "fork_await_inherited_async_client":
                # The loop goes on while the child's login waits.
                out.update(asyncio.run(ticking_through_the_login(client, logins_before_fork)))
            elif row.startswith("fork_drop_reconnecting_"):
                if row == "fork_drop_reconnecting_used_client":
                    # On the child's replacement, whose configuration holds
                    # the callable as long as the client lives.
                    out["rows"] = fetch(client)
                    gc.collect()
                    out["kept"] = reconnect_callable() is not None
                if row != "fork_drop_reconnecting_client":
                    client.close()
                client = view = streaming = trades = None
                gc.collect()
                out["freed"] = [gone() is None for gone in callables]
            elif row == "fork_stop_streaming_u":
                # None of these needs a session of the child's: none logs in.
                stream = client.stream
                out["streaming"] = stream.is_streaming()
                out["reads"] = {name: repr(getattr(stream, name)(*arguments)) for name, *arguments in (
                    ("ring_occupancy",), ("dropped_event_count",), ("await_drain", 0), ("is_authenticated",),
                    ("panic_count",), ("ring_capacity",), ("millis_since_last_event",), ("last_connected_addr",))}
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
            elif row == "fork_next_held_reader":
                async def anext_of(r):
                    return await r.__anext__()
                out["refused"] = {}
                for name, pull in (("next", lambda: next(reader)), ("anext", lambda: asyncio.run(anext_of(reader))),
                                   ("the parent's pull", lambda: held_pull.send(None))):
                    try:
                        pull()
                        out["refused"][name] = "returned"
                    except StopIteration:
                        out["refused"][name] = "handed its batch over"
                    except vantrel.OrvalisError as e:
                        out["refused"][name] = f"{type(e).__name__}: {e}"
                reader.close()
            elif row == "fork_slot_held_streaming_sc":
                calls = {"ring_occupancy": streaming.ring_occupancy, "is_streaming": streaming.is_streaming,
                         "is_authenticated": streaming.is_authenticated, "ring_capacity": streaming.ring_capacity,
                         "dropped_event_count": streaming.dropped_event_count, "panic_count": streaming.panic_count,
                         "millis_since_last_event": streaming.millis_since_last_event,
                         "last_connected_addr": streaming.last_connected_addr,
                         "active_subscriptions": streaming.active_subscriptions,
                         "subscribe": lambda: streaming.subscribe(vantrel.Contract.stock("SPY").trade()),
                         "await_drain": lambda: streaming.await_drain(0), "repr": lambda: "streaming=none" in repr(streaming),
                         "start_streaming": lambda: streaming.start_streaming(lambda event: None),
                         "reconnect": streaming.reconnect, "stop_streaming": streaming.stop_streaming,
                         "exit": lambda: streaming.__exit__(None, None, None)}
                out["calls"] = {}
                for name, call in calls.items():
                    try:
                        out["calls"][name] = repr(call())
                    except Exception as e:
                        out["calls"][name] = f"{type(e).__name__}: {e}"
            elif row == "fork_start_inherited_sc":
                try:
                    streaming.start_streaming(lambda event: None)
                except vantrel.ConfigError as e:
                    out["refused"] = str(e)
                out["streaming"] = streaming.is_streaming()
            elif row in ("fork_stream_inherited_u", "fork_stream_inherited_streaming_u"):
                # A view taken before the start acts on the child's session too.
                earlier = client.stream
                own = Trades()
                client.stream.start_streaming(own)
                wait_for("the child's login", lambda: "login_success" in own.kinds)
                out["streamed"] = [client.stream.is_streaming(), earlier.is_streaming()]
                earlier.stop_streaming()
                out["streaming"] = client.stream.is_streaming()
            elif row == "fork_reconnect_streaming_u":
                try:
                    client.stream.reconnect()
                except vantrel.ConfigError as e:
                    out["refused"] = str(e)
                out["streaming"] = client.stream.is_streaming()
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
        if row == "fork_next_held_reader":
            # The parent's pull hands its batch over as if nothing happened.
            try:
                held_pull.send(None)
            except StopIteration as done:
                print("parent_batch", done.value.num_rows, flush=True)
            loop.close()
        if row == "fork_slot_held_streaming_sc":
            slot_release.set()
            slot_holder.join()
        if "rows" in out:
            results.append(out["rows"])
        for key in ("error", "streaming", "refused", "streamed", "reads", "calls", "held", "kept", "freed", "waits_for"):
            if key in out:
                print(key, json.dumps(out[key]), flush=True)
    print("results", json.dumps(results), flush=True)
    print("exits", json.dumps(exits), flush=True)
    if row.startswith("pool_inherited_"):
        # The parent's client once its children used their copies of it and
        # let them go: its connections and its session are its own still.
        def logins():
            import ssl
            login_control = config.pellam_url.rsplit("/identity/", 1)[0]
            return len(http_json(login_control + "/__requests",
                                 context=ssl.create_default_context(cafile=sys.argv[1])))
        logged_in = logins()
        print("again", json.dumps(task(job)), flush=True)
        print("new_logins", json.dumps(logins() - logged_in), flush=True)

    if trades is not None:
        # The parent's session is the one it had: no reconnect, nothing the
        # children sent on it, and every trade after theirs in order.
        # A child that streams on a session of its own has one connection
        # of its own, after the parent's.
        after = session_record()
        push_trades(51, 50)
        wait_for("100 trades", lambda: len(trades.seen) >= 100)
        time.sleep(0.1)
        print("trades", json.dumps(trades.seen == list(range(1, 101))), flush=True)
        own = 1 if row == "fork_stream_inherited_streaming_u" else 0
        print("session", json.dumps([len(after) == len(before) + own == 1 + own, after[0]["closed"],
                                     after[0]["frames"] == before[0]["frames"]]), flush=True)
        if streaming is not None:
            streaming.stop_streaming()
    if row in ("pool_inherited_async_client", "fork_await_inherited_async_client"):
        async def close():
            await client.close()
        asyncio.run(close())
    elif client is not None:
        client.close()
    if row.startswith("fork_drop_reconnecting_"):
        # The control: in the process that made them, the clients' close and
        # drop let the callables go.
        client = view = streaming = trades = None
        wait_for("the parent's callables to go",
                 lambda: gc.collect() is not None and all(gone() is None for gone in callables))
        print("parent_freed", json.dumps(True), flush=True)
""") % {"tasks": TASKS, "many": MANY_FORKS, "exit_within": EXIT_WITHIN}

POOL_ROWS = ["pool_only_imported", "pool_fetched", "pool_closed_client", "pool_streaming_callback",
             "pool_tls_thread", "pool_streaming_client", "pool_async_client", "pool_executor",
             "pool_inherited_client", "pool_inherited_market_data_client", "pool_inherited_async_client"]
FORK_ROWS = ["fork_return_idle_client", "fork_own_client", "fork_return_streaming_u", "fork_return_streaming_sc", "fork_close_inherited",
             "fork_stop_streaming_u", "fork_stop_streaming_sc", "fork_call_inherited", "fork_call_inherited_view", "fork_next_inherited_reader",
             "fork_next_held_reader", "fork_slot_held_streaming_sc", "fork_start_inherited_sc", "fork_stream_inherited_u",
             "fork_stream_inherited_streaming_u", "fork_reconnect_streaming_u", "fork_await_inherited_async_client",
             "fork_drop_reconnecting_client", "fork_drop_reconnecting_closed_client", "fork_drop_reconnecting_used_client",
             "fork_drop_reconnecting_streaming_u", "fork_drop_reconnecting_streaming_sc", "fork_many_during_tls", "fork_callback_held_u"]
# Forks from inside the library's work: a chunk handler's (a
# `multiprocessing` Process, or an os.fork() child that returns from the
# handler, or from an awaited stream's raises SystemExit there), a signal
# handler's run by a blocking call's wait, and a streaming callback's (a
# child that returns from it, or raises SystemExit with a code or a message,
# after a fetch of its own in some rows).
INSIDE_ROWS = ["handler_process", "handler_process_async", "handler_fork_return", "handler_fork_return_async",
               "signal_fork_return", "callback_fork_return_u", "callback_fork_return_sc", "callback_fork_exit_u",
               "callback_fork_exit_sc", "callback_fork_exit_fetch_own_u", "callback_fork_exit_fetch_inherited_sc",
               "callback_fork_exit_message_sc", "handler_fork_exit_async"]
# The status a child forked in a streaming callback or a chunk handler ends
# with: the code of its SystemExit, 1 for one with a message, 0 when it
# returns.
def forked_child_status(row):
    return "1" if "_exit_message_" in row else "3" if "_exit_" in row else "0"
CONTROL_ROWS = ["control_spawn", "control_forkserver"]
REFUSING_ROWS = ["fork_call_inherited_view", "fork_next_inherited_reader", "fork_next_held_reader",
                 "fork_start_inherited_sc", "fork_reconnect_streaming_u"]
# Reads of an inherited session, and a take-over refused: nothing for which
# the child's client logs in.
CHILD_LOGS_IN_NOT = ["fork_stop_streaming_u", "fork_reconnect_streaming_u"]
# What a stream view's reads answer on the session a child inherited.
INHERITED_STREAM_READS = {
    "ring_occupancy": "0", "dropped_event_count": "0", "await_drain": "True", "is_authenticated": "False",
    "panic_count": "0", "ring_capacity": "0", "millis_since_last_event": "None", "last_connected_addr": "None"}
# What the rest of an inherited StreamingClient's methods answer in the child.
SLOT_HELD_CALLS = {
    "ring_occupancy": "0", "is_streaming": "False", "is_authenticated": "False", "ring_capacity": "0",
    "dropped_event_count": "0", "panic_count": "0", "millis_since_last_event": "None", "last_connected_addr": "None",
    "active_subscriptions": "[]",
    "subscribe": "RuntimeError: streaming not started -- call start_streaming(callback) first",
    "await_drain": "True", "repr": "True", "stop_streaming": "None",
    "exit": "False"}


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
    # The row of many forks: room for the watchdogs of the children that
    # would wait for good, so that it reports them.
    done = run_client_child(QUIET_TRUST + EXIT_CLOCK, PROGRAM, strave, trusted_peers, tmp_path, row,
                            strave.control_url, str(PEERS),
                            json.dumps(contract_step(7, "SPY")), str(tmp_path), trusted_peers.market_control_url,
                            timeout=5 * WATCHDOG if row == "fork_many_during_tls" else WATCHDOG,
                            # Buffered, as a program's output to a pipe is: the child's end writes its line out.
                            env={"PYTHONUNBUFFERED": ""} if row.startswith("callback_fork_") else None)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert "error" not in lines, lines["error"]
    assert lines.get("status") in (None, forked_child_status(row)), done.stdout
    results = json.loads(lines["results"])
    if row.startswith(("pool_", "control_")):
        assert results == [expected] * TASKS, results
    elif row in ("fork_own_client", "fork_call_inherited", "fork_await_inherited_async_client",
                 "fork_drop_reconnecting_used_client", "handler_process", "handler_process_async"):
        assert results == [expected], results
    if row.startswith("pool_inherited_"):
        assert json.loads(lines["again"]) == expected, done.stdout
        assert json.loads(lines["new_logins"]) == 0, done.stdout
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
        # The child's one thread ends with the callback, as it returns or with
        # its SystemExit's code, quietly, its buffered output written.
        assert lines["status"] == forked_child_status(row), done.stdout
        assert lines["child_said"] == "before its end", done.stdout
        # A message is written out as the interpreter writes it, and nothing else.
        assert child["stderr"] == ("stopping\n" if "_exit_message_" in row else ""), child["stderr"]
    if "_fetch_" in row:
        # The child's own call, made before its end, got the day.
        assert json.loads(lines["child_fetched"]) == expected, done.stdout
    if row == "fork_callback_held_u":
        # The parent's dispatcher, inside a delivery at the fork, is no
        # thread of the child: the child's exit waits for none.
        assert json.loads(lines["waits_for"]) == 0, done.stdout
        assert float(lines["exit_hook_took"]) < 1.5, done.stdout
    if "streaming" in lines:
        # The inherited session stays the parent's.
        assert json.loads(lines["streaming"]) is False
    if row in REFUSING_ROWS:
        # What the child cannot use fails at once, saying what to do.
        refused = json.loads(lines["refused"])
        for text in refused.values() if isinstance(refused, dict) else [refused]:
            assert "created before os.fork()" in text, done.stdout
    if row == "fork_next_held_reader":
        assert lines["parent_batch"] == "10", done.stdout
    if row == "fork_slot_held_streaming_sc":
        # Every method of the inherited client answers, with its slot's lock
        # held by a thread the child does not have.
        calls = json.loads(lines["calls"])
        for name in ("start_streaming", "reconnect"):
            assert "created before os.fork()" in calls.pop(name), calls
        assert calls == SLOT_HELD_CALLS, calls
    if row == "fork_stop_streaming_u":
        assert json.loads(lines["reads"]) == INHERITED_STREAM_READS, done.stdout
    if row in ("fork_stream_inherited_u", "fork_stream_inherited_streaming_u"):
        # A client made before the fork streams in the child on a session of its own.
        assert json.loads(lines["streamed"]) == [True, True], done.stdout
    if row == "fork_await_inherited_async_client":
        # The loop ticked on while the child's one login waited at the gate.
        assert json.loads(lines["held"]) == {"ticks": True, "pending": True}, done.stdout
        assert len(trusted_peers.login_requests()) == 3, trusted_peers.login_requests()
    if row.startswith("fork_drop_reconnecting_"):
        # The child's drop of its clients lets their reconnect callable and
        # streaming callback go, as the parent's does.
        freed = json.loads(lines["freed"])
        assert freed == [True] * (2 if row.endswith(("_streaming_u", "_streaming_sc")) else 1), done.stdout
        if row == "fork_drop_reconnecting_used_client":
            # The replacement's configuration held it until then.
            assert lines["kept"] == "true", done.stdout
        assert lines["parent_freed"] == "true", done.stdout
    if row == "fork_many_during_tls":
        # Every child got the day and ended.
        assert json.loads(lines["codes"]) == [[0, MANY_FORKS]], done.stdout
    if row in CHILD_LOGS_IN_NOT:
        # The test's own client and the parent's logged in; the child did not.
        assert len(trusted_peers.login_requests()) == 2, trusted_peers.login_requests()
    assert all(took < EXIT_WITHIN for took in json.loads(lines["exits"])), lines["exits"]
    if "trades" in lines:
        assert json.loads(lines["trades"]) is True, done.stdout
        assert json.loads(lines["session"]) == [True, False, True], done.stdout
    assert not done.stderr.strip(), done.stderr[-3000:]


# args: the row, the flat-file peer's endpoint and pin, the tasks module's
# folder. The parent pulls the day once; the child pulls it again through the
# client its parent made (blocking, or awaited: to a list or to a file of a
# line a row) or through one of its own.
FLATFILE_PROGRAM = textwrap.dedent("""
    import asyncio, json, os, sys, warnings
    warnings.filterwarnings("ignore", message="This process", category=DeprecationWarning)
    row, endpoint, pin = args[0], args[1], args[2]
    vantrel._testing.set_exit_bound_ms(60000)
    vantrel._testing.trust_flatfile_pin([endpoint], pin)
    config.flatfiles_max_attempts = 1
    config.flatfiles_initial_backoff_secs = config.flatfiles_max_backoff_secs = 0
    client = vantrel.Client(api_key="k", config=config)
    print("parent", len(client.flat_files.stock_eod("20240102").to_list()), flush=True)

    async def pull_awaited(puller):
        return len((await puller.flat_files.stock_eod_async("20240102")).to_list())

    async def write_awaited(puller):
        written = await puller.flatfile_to_path_async("STOCK", "EOD", "20240102", os.path.join(args[3], "day"), "jsonl")
        with open(written) as f:
            return len(f.read().splitlines())

    def work():
        puller = client if row.startswith("inherited client") else vantrel.Client(api_key="k", config=config)
        if row == "inherited client, awaited":
            return {"rows": asyncio.run(pull_awaited(puller))}
        if row == "inherited client, awaited to a file":
            return {"rows": asyncio.run(write_awaited(puller))}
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


@pytest.mark.parametrize("row", ["inherited client", "inherited client, awaited", "inherited client, awaited to a file",
                                 "own client"])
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
# logging gets one WARN, by the time os.fork() returns in the parent. The
# handler may look at the process's threads ("threads": sys._current_frames()
# and a thread started and joined), which inside os.fork() itself waits for
# good on a lock the interpreter holds there (3.13).
BOUND_PROGRAM = textwrap.dedent("""
    import json, logging, os, sys, threading
    sys.path.insert(0, sys.argv[2])
    import vantrel
    looks_at_threads = sys.argv[1] == "threads"
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            if looks_at_threads:
                sys._current_frames()
                helper = threading.Thread(target=lambda: None)
                helper.start()
                helper.join()
            records.append([record.levelname, record.getMessage()])
    gate = logging.getLogger("vantrel.util.tls_gate")
    gate.addHandler(Keep())
    gate.propagate = False
    vantrel._testing.set_fork_bound_ms(100)
    # Far longer than anything between here and the fork can take: the step
    # is still in progress when the fork prepares. The exit then waits for it
    # no longer than this.
    vantrel._testing.set_exit_bound_ms(100)
    vantrel._testing.hold_tls_step(60000)
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    as_returned = len(records)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"status": os.waitstatus_to_exitcode(status), "as_returned": as_returned,
                      "records": records}), flush=True)
""")


def module_for(version, folder):
    """An interpreter of Python `version` and a folder its import of the
    module finds first: this one's own; another 3.12 or later, with a copy
    of this stable-ABI build; 3.11, with the build against the oldest
    Python (`make oldest-python`). None where the machine has not both."""
    import glob
    import shutil
    import subprocess
    import vantrel
    from built_module import copy_module
    if sys.version_info[:2] == version:
        return sys.executable, ""
    built = Path(vantrel.__file__)
    if version < (3, 12):
        found = sorted((ROOT / "build" / "py-oldest" / "python").glob("vantrel*.so"))
        if not found:
            return None
        built = found[0]
    elif not built.name.endswith(".abi3.so"):
        return None
    for exe in sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version[0]}.{version[1]}.*/bin/python3"))) + [
            shutil.which(f"python{version[0]}.{version[1]}")]:
        if exe and subprocess.run([exe, "-c", "pass"], capture_output=True).returncode == 0:
            copy_module(folder, built)
            return exe, str(folder)
    return None


@pytest.mark.parametrize("version", [(3, 11), (3, 12), (3, 13)], ids=lambda v: f"{v[0]}.{v[1]}")
@pytest.mark.parametrize("handler", ["keeps", "threads"])
def test_a_fork_whose_wait_for_the_librarys_tls_work_runs_out_goes_on_and_logs_a_warning(tmp_path, version, handler):
    import subprocess
    found = module_for(version, tmp_path)
    if found is None:
        pytest.skip(f"no Python {version[0]}.{version[1]} with a build of the module on this machine")
    exe, folder = found
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    done = subprocess.run([exe, "-W", "ignore::DeprecationWarning", "-c", BOUND_PROGRAM, handler, folder],
                          capture_output=True, text=True, timeout=WATCHDOG, env=env)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    out = json.loads(done.stdout)
    assert out["status"] == 0
    assert out["as_returned"] == 1, out
    assert len(out["records"]) == 1, out["records"]
    level, message = out["records"][0]
    assert level == "WARNING"
    assert message.startswith("a fork went on while other threads were still inside the library's OpenSSL or "
                              "libcurl work"), message
    assert "steps_in_progress=1" in message and "waited_ms=100" in message, message
    assert not done.stderr.strip(), done.stderr[-3000:]


# The same overrun in forks made by C code (through ctypes), which run the
# library's fork handlers but none of the interpreter's hooks: nothing is
# logged at the forks, and one WARN for both comes at the next point the
# library reaches outside a fork, a blocking call's entry, an awaitable's or
# a record handed to Python; the next one finds nothing to report.
C_FORK_PROGRAM = CHILD_WAITS + textwrap.dedent("""
    import asyncio, ctypes, json, logging, os
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    gate = logging.getLogger("vantrel.util.tls_gate")
    gate.addHandler(Keep())
    gate.propagate = False
    client = vantrel.Client(api_key="k", config=config)
    def reach():
        if args[0] == "blocking call":
            client.market_data.stock_history_trade("AAPL", date="20240102")
        elif args[0] == "awaitable":
            async def fetch():
                await client.market_data.stock_history_trade_async("AAPL", date="20240102")
            asyncio.run(fetch())
        else:
            vantrel._testing.emit_log("INFO", "vantrel::test::c_fork", "record")
    vantrel._testing.set_fork_bound_ms(100)
    vantrel._testing.set_exit_bound_ms(100)
    vantrel._testing.hold_tls_step(60000)
    libc = ctypes.CDLL(None)
    statuses = []
    for _ in range(2):
        pid = libc.fork()
        if pid == 0:
            os._exit(0)
        statuses.append(reap(pid, 20))
    at_the_forks = list(records)
    reach()
    reached = list(records)
    reach()
    print(json.dumps({"statuses": statuses, "at_the_forks": at_the_forks, "reached": reached,
                      "again": records[len(reached):]}), flush=True)
    client.close()
""")


@pytest.mark.parametrize("where", ["blocking call", "awaitable", "record"])
def test_forks_made_by_c_code_that_run_out_of_their_wait_log_one_warning_at_the_next_call_or_record(
        strave, strave_config, trusted_peers, tmp_path, where):
    done = run_client_child(QUIET_TRUST, C_FORK_PROGRAM, strave, trusted_peers, tmp_path, where,
                            env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    out = json.loads(done.stdout)
    assert out["statuses"] == [0, 0], out
    assert out["at_the_forks"] == [], out
    assert len(out["reached"]) == 1, out
    message = out["reached"][0]
    assert message.startswith("a fork went on while other threads were still inside the library's OpenSSL or "
                              "libcurl work"), message
    assert "steps_in_progress=1" in message and "waited_ms=100" in message and "forks=2" in message, message
    assert out["again"] == [], out
    assert not done.stderr.strip(), done.stderr[-3000:]


# A log handler that forks as a record of the core reaches it, and returns in
# the child; the record is the first of two. On a thread of the library's
# (as a session's I/O thread logs), the child's only thread is that one, and
# its work is the parent's: the child ends as the handler returns, before
# the second record, once the threads the child started have ended, as a
# program's end waits for them (a daemon thread excepted). On the program's
# own thread the child goes on with its program, the second record included.
LOG_FORK_PROGRAM = CHILD_WAITS + textwrap.dedent("""
    import ctypes, json, logging, os, sys, threading, time
    import vantrel
    on_library_thread, end = sys.argv[1] == "library", sys.argv[2]
    seen_r, seen_w = os.pipe()
    forked = {}
    def write_later(what, after):
        time.sleep(after)
        os.write(seen_w, what)
    class Forking(logging.Handler):
        def emit(self, record):
            if "pid" not in forked:
                # A fork made by C code runs none of the interpreter's hooks:
                # threading still lists the parent's threads as alive there.
                forked["pid"] = ctypes.CDLL(None).fork() if end == "c-fork" else os.fork()
                if forked["pid"] == 0 and on_library_thread:
                    # Left in the buffer: the child's end writes it out.
                    print("said in the child")
                    if "thread" in end:
                        threading.Thread(target=write_later, args=(b"thread;", 0.3)).start()
                        # Past the parent's wait for the child: an end that
                        # waited for it would be killed there.
                        threading.Thread(target=write_later, args=(b"daemon;", 60), daemon=True).start()
                    if end.endswith("exit"):
                        sys.exit(3)
                    if end == "exit-message":
                        sys.exit("stopping")
            elif forked["pid"] == 0:
                os.write(seen_w, record.getMessage().encode() + b";")
    logger = logging.getLogger("vantrel.test.fork")
    logger.addHandler(Forking())
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    vantrel._testing.emit_log("WARN", "vantrel::test::fork", "record", thread=on_library_thread, repeat=2)
    if forked["pid"] == 0:
        os.write(seen_w, b"program;")
        os._exit(0)
    os.close(seen_w)
    status = reap(forked["pid"], 20)
    print(json.dumps({"status": status, "child": drained(seen_r).decode()}), flush=True)
""")


# A child on the library's thread ends there as the handler returns, or with
# the code of the SystemExit it raises (1 for a message, which it writes to
# stderr), quietly, its buffered output written; the child of a fork made by
# C code at once, waiting for none of the threads its parent had.
@pytest.mark.parametrize("thread,end,child_saw,status", [
    ("library", "return", "", 0), ("library", "exit", "", 3), ("library", "exit-message", "", 1),
    ("library", "thread-return", "thread;", 0), ("library", "thread-exit", "thread;", 3), ("library", "c-fork", "", 0),
    ("program", "return", "record;program;", 0)])
def test_a_log_handler_that_forks_on_a_library_thread_ends_the_child_as_it_returns(thread, end, child_saw, status):
    import subprocess
    # Buffered, as a program's output to a pipe is: the child's end writes its line out.
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", LOG_FORK_PROGRAM, thread, end],
                          capture_output=True, text=True, timeout=WATCHDOG, env={**os.environ, "PYTHONUNBUFFERED": ""})
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    *child_lines, last = done.stdout.splitlines()
    assert child_lines == (["said in the child"] if thread == "library" else []), done.stdout
    out = json.loads(last)
    assert out == {"status": status, "child": child_saw}, out
    assert done.stderr == ("stopping\n" if end == "exit-message" else ""), done.stderr[-3000:]


# The same on a session's threads as it reconnects: a handler of the
# streaming loggers forks on the I/O thread's record of the reconnect, or the
# reconnect callback forks on the thread that asks it. The child must end at
# once, never reconnecting the parent's session from there; the parent's
# session reconnects once and streams on.
RECONNECT_FORK_PROGRAM = CHILD_WAITS + textwrap.dedent("""
    import json, logging, os, sys, time
    control, peers, where = args[0], args[1], args[3]
    sys.path.insert(0, peers)
    from stand_ins import http_json
    for name, value in {"reconnect_wait_ms": 10, "reconnect_wait_max_ms": 50, "reconnect_jitter": "none"}.items():
        setattr(config, name, value)
    forked = {}
    class Forking(logging.Handler):
        def emit(self, record):
            if "auto-reconnecting" in record.getMessage() and "pid" not in forked:
                forked["pid"] = os.fork()
    def on_reconnect(reason, attempt):
        if "pid" not in forked:
            forked["pid"] = os.fork()
        return 10
    if where == "log_handler":
        logger = logging.getLogger("vantrel.strave")
        logger.addHandler(Forking())
        logger.setLevel(logging.INFO)
        logger.propagate = False
    else:
        config.reconnect_callback = on_reconnect
    kinds, trades = set(), []
    def on_event(event):
        kinds.add(event.kind)
        if event.kind == "trade":
            trades.append(event.sequence)
    def wait_for(what, done):
        limit = time.monotonic() + 30
        while not done():
            if time.monotonic() > limit:
                raise SystemExit(f"waited 30 s for {what}")
            time.sleep(0.01)
    streaming = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
    streaming.start_streaming(on_event)
    wait_for("the login", lambda: "login_success" in kinds)
    http_json(control + "/__push", {"connection": -1, "steps": [{"op": "disconnected", "reason": 4}]})
    wait_for("the fork", lambda: "pid" in forked)
    status = reap(forked["pid"], 20)
    wait_for("the reconnect", lambda: "reconnected" in kinds)
    http_json(control + "/__push", {"connection": -1, "steps": [
        json.loads(args[2]), {"op": "trades", "contract": 7, "from": 1, "count": 10}]})
    wait_for("10 trades", lambda: len(trades) >= 10)
    streaming.stop_streaming()
    print(json.dumps({"status": status, "trades": trades}), flush=True)
""")


@pytest.mark.parametrize("where", ["log_handler", "reconnect_callback"])
def test_python_that_forks_on_a_reconnecting_sessions_thread_ends_the_child_and_the_session_streams_on(
        strave, strave_config, trusted_peers, tmp_path, where):
    done = run_client_child(QUIET_TRUST, RECONNECT_FORK_PROGRAM, strave, trusted_peers, tmp_path, strave.control_url,
                            str(PEERS), json.dumps(contract_step(7, "SPY")), where)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    out = json.loads(done.stdout.splitlines()[-1])
    assert out == {"status": 0, "trades": list(range(1, 11))}, out
    # The parent's one reconnect, and no login from the child.
    assert len(strave.logged_in()) == 2, strave.connections()


# A parent thread's first pull of a fresh reader, begun before pyarrow was
# ever imported, while the main thread forks: the import such a pull once
# made (held open here by a finder, with pyarrow's module lock held) is the
# parent's, and the child's own pull of the inherited reader must fail at
# once with the fork error, never waiting for that lock.
HELD_IMPORT_PROGRAM = CHILD_WAITS + textwrap.dedent("""
    import importlib.abc, json, os, threading, time
    entered, release, calling = threading.Event(), threading.Event(), threading.Event()
    class HoldPyarrow(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name == "pyarrow" and threading.current_thread() is not threading.main_thread():
                entered.set()
                release.wait(60)
            return None
    sys.meta_path.insert(0, HoldPyarrow())
    imported_first = "pyarrow" in sys.modules
    client = vantrel.Client(api_key="k", config=config)
    reader = client.stream.batches(batch_size=1000, linger_ms=60000)
    def pull():
        calling.set()
        try:
            next(reader)
        except Exception:
            pass
    threading.Thread(target=pull, daemon=True).start()
    calling.wait()
    # Where a pull imports pyarrow, it is inside that import by now.
    entered.wait(1)
    seen_r, seen_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            next(reader)
            said = "no error"
        except vantrel.OrvalisError as e:
            said = f"{type(e).__name__}: {e}"
        os.write(seen_w, said.encode())
        os._exit(0)
    os.close(seen_w)
    status = reap(pid, 20)
    release.set()
    print(json.dumps({"imported_first": imported_first, "status": status, "child": drained(seen_r).decode()}),
          flush=True)
    os._exit(0)
""")


def test_a_childs_pull_fails_at_once_while_a_parent_threads_first_pull_was_importing_pyarrow_at_the_fork(
        strave, strave_config, trusted_peers, tmp_path):
    done = run_client_child(QUIET_TRUST, HELD_IMPORT_PROGRAM, strave, trusted_peers, tmp_path,
                            env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    out = json.loads(done.stdout)
    assert out["imported_first"] is False
    assert out["status"] == 0, out
    assert "this record-batch reader was created before os.fork()" in out["child"], out
