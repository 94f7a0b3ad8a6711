"""The asyncio bridge and the chunk handlers against the peers: a storm of
awaitables cancelled at random points, a loop closed under a call in flight,
a process leaving with calls in flight, the loops' inboxes (the outcomes a
loop's thread takes in one wake-up, a stopped, closed or interrupted loop's,
a loop that takes no reader, the inboxes' fds), the join-error labels of the
market-data roads, and the chunk-handler rules of `stream` and
`stream_async` the client suites leave out."""
import asyncio
import ctypes
import gc
import inspect
import os
import random
import sys
import threading
import time
import warnings
import weakref
from pathlib import Path

import pytest

import vantrel
from vantrel import _testing

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import datasets  # noqa: E402
from stand_ins import ClientChild  # noqa: E402
from strave_stand_in import thread_names  # noqa: E402

DAY = 20240102
OPEN_MS = datasets.OPEN_MS
WAIT = 60  # seconds; a guard against a hung child or peer, never a measurement


@pytest.fixture
def client(client_config):
    # One stream per request: the peer scripts exactly the call the test makes.
    client_config.bulk_fetch = "off"
    with vantrel.Client(api_key="key-1", config=client_config) as c:
        yield c


@pytest.fixture
def python_failures(monkeypatch):
    """What reaches sys.excepthook (how the bridge prints an undeliverable
    outcome) or sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "excepthook", lambda kind, value, tb: seen.append(("excepthook", kind, value)))
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(("unraisable", u.exc_type, u.exc_value)))
    return seen


def day(peers):
    return datasets.TradingDay(**peers.dataset)


def hms(ms):
    return f"{ms // 3_600_000:02}:{ms // 60_000 % 60:02}:{ms // 1000 % 60:02}"


def trade_keys(ticks):
    return [(t.ms_of_day, t.sequence, t.size, t.exchange) for t in ticks]


def table_message(columns, rows, symbol="AAPL"):
    """One uncompressed ResponseData message, as hex, whose table holds these
    generated rows (none: a chunk without rows)."""
    cells = [datasets.encode_row([datasets.cell_of(c, v) for c, v in zip(r._fields, r)]
                                 + [datasets.text_cell(symbol)]) for r in rows]
    raw = datasets.encode_table(list(columns) + ["root"], cells)
    return (datasets._ld(1, raw) + datasets._varint(3 << 3) + datasets._varint(len(raw))).hex()


def wait_symbol_requests(peers, symbol, count):
    """The calls for `symbol` once at least `count` have reached the peer."""
    limit = time.monotonic() + WAIT
    while True:
        got = [r for r in peers.requests("GetStockHistoryTrade") if r["query"]["params"].get("symbol") == symbol]
        if len(got) >= count:
            return got
        if time.monotonic() > limit:
            raise AssertionError(f"waited for {count} {symbol} calls at the peer, saw {len(got)}")
        time.sleep(0.02)


# ------------------------------------------------ 200 cancelled awaitables

STORM = 200
SURVIVORS = 20
PERMITS = 8

# How a doomed call's peer call goes: held before any response, held after a
# few chunks, delayed, slow to the end, or refused.
DOOMED_ROADS = [
    lambda rng: {"hold": True},
    lambda rng: {"dataset": {"hold": True, "after_chunks": rng.randint(1, 4), "interval_ms": 5}},
    lambda rng: {"dataset": {"delay_ms": rng.randint(0, 300)}},
    lambda rng: {"dataset": {"interval_ms": 20}},
    lambda rng: {"status": 5, "message": "no data"},
]


async def awaiting(future):
    return await future


@pytest.mark.parametrize("bulk_fetch", ["off", "auto"])
def test_two_hundred_awaitables_cancelled_at_random_points_leave_nothing_behind(trusted_peers, client_config,
                                                                               python_failures, bulk_fetch):
    """200 `stock_history_trade_async` awaitables at once. 180 ask for MSFT,
    whose peer calls are held, delayed, slowed or refused, and are cancelled
    at seeded random points: before their first poll, while waiting for a
    request permit, while held, mid-stream, after completing; by cancel(), by
    cancelling a task awaiting them, or by a wait_for timeout. 20 ask for
    AAPL, each over its own window, and complete with exactly their rows.
    Nothing reaches the loop's exception handler or the interpreter's hooks,
    and the peer ends with no stream open."""
    peers = trusted_peers
    rng = random.Random(1729)
    client_config.bulk_fetch = bulk_fetch
    client_config.max_concurrent_requests = PERMITS
    survivors = sorted(rng.sample(range(STORM), SURVIVORS))
    ends = {i: OPEN_MS + (k + 1) * 11 * 60_000 for k, i in enumerate(survivors)}
    # The first doomed calls to arrive are held, so the cancellations below
    # certainly meet calls in flight at the peer; the rest take random roads.
    doomed_scripts = [{"hold": True}] * PERMITS + [rng.choice(DOOMED_ROADS)(rng) for _ in range(2 * STORM)]
    peers.script("GetStockHistoryTrade", *[{**s, "when": {"symbol": "MSFT"}} for s in doomed_scripts])
    peers.script("GetStockHistoryTrade", *[
        {"when": {"symbol": "AAPL"}, "dataset": {"delay_ms": rng.randint(0, 200), "interval_ms": rng.randint(0, 10)}}
        for _ in range(SURVIVORS)])

    async def main(client):
        loop = asyncio.get_running_loop()
        problems = []
        loop.set_exception_handler(lambda _loop, context: problems.append(context))
        view = client.market_data
        futures = {}
        for i in range(STORM):
            if i in ends:
                futures[i] = view.stock_history_trade_async("AAPL", date=str(DAY), start_time="09:30:00",
                                                            end_time=hms(ends[i]))
            else:
                futures[i] = view.stock_history_trade_async("MSFT", date=str(DAY))
        doomed = [i for i in range(STORM) if i not in ends]
        rng.shuffle(doomed)
        early, late = doomed[:40], doomed[40:]
        for n, i in enumerate(early):
            if n % 2:
                futures[i].cancel()                 # in the very turn of the call
            else:
                loop.call_soon(futures[i].cancel)   # in the next turn
        await asyncio.to_thread(wait_symbol_requests, peers, "MSFT", PERMITS)
        ending = []
        for i in late:
            delay = rng.uniform(0, 0.5)
            how = rng.choice(["cancel", "task", "wait_for"])
            if how == "cancel":
                loop.call_later(delay, futures[i].cancel)
                ending.append(futures[i])
            elif how == "task":
                task = asyncio.ensure_future(awaiting(futures[i]))
                loop.call_later(delay, task.cancel)
                ending.append(task)
            else:
                ending.append(asyncio.ensure_future(asyncio.wait_for(futures[i], timeout=delay)))
        kept = await asyncio.gather(*(futures[i] for i in survivors))
        gone = await asyncio.gather(*ending, *(futures[i] for i in early), return_exceptions=True)
        # Late deliveries (a conversion finishing after its cancel) land on
        # this loop: keep it running until every stream has ended at the
        # peer, then let whatever was scheduled run and be collected.
        await asyncio.to_thread(peers.wait_calls_closed)
        await asyncio.sleep(0.2)
        gc.collect()
        await asyncio.sleep(0)
        return problems, kept, gone

    with vantrel.Client(api_key="key-1", config=client_config) as client:
        problems, kept, gone = asyncio.run(main(client))

    assert problems == []
    assert python_failures == []
    trades = day(peers).trades("AAPL", DAY)
    for i, rows in zip(survivors, kept):
        assert isinstance(rows, vantrel.TradeTickList)
        assert trade_keys(rows.to_list()) == trade_keys(datasets.in_window(trades, OPEN_MS, ends[i])), i
    allowed = (asyncio.CancelledError, TimeoutError, vantrel.TradeTickList, vantrel.NotFoundError)
    assert {type(g).__name__ for g in gone if not isinstance(g, allowed)} == set()
    assert peers.open_calls() == []
    # The held calls end only by the client's cancel.
    assert len(peers.cancellations("GetStockHistoryTrade")) >= PERMITS


def hold_the_loop_then_cancel(future, seconds, cancelled):
    """Runs Python on the loop's thread for `seconds`, then cancels `future`
    in the same turn: an answer that arrives meanwhile is handed to the loop
    (the delivery takes the interpreter lock at a switch, finds the future
    pending and schedules its completion) before the cancel. Appends what
    cancel() returned: False when the answer's completion ran first."""
    limit = time.monotonic() + seconds
    while time.monotonic() < limit:
        pass
    cancelled.append(future.cancel())


def test_an_awaitable_cancelled_as_its_answer_reaches_the_loop_is_left_cancelled(trusted_peers, client,
                                                                                 python_failures):
    """Requests cancelled at times swept from before their answer to well
    after its hand-over to the loop (the loop's thread busy until the cancel,
    so that the answer's completion is mostly scheduled behind it): a cancel
    that took ends in CancelledError, one that came after the completion ran
    leaves the answer, and nothing reaches the loop's exception handler or
    fails to deliver. Which of the two each request gets is the scheduler's
    choice: an answer can complete before the cancel is even queued."""
    requests = 40

    def request(view):
        return view.stock_history_trade_async("AAPL", date=str(DAY), end_time="09:30:01")

    async def main():
        loop = asyncio.get_running_loop()
        problems = []
        loop.set_exception_handler(lambda _loop, context: problems.append(context))
        view = client.market_data
        began = time.monotonic()
        for _ in range(5):
            await request(view)
        # The sweep's span: past an answer's time and the interpreter's switch
        # interval, whatever this machine's speed.
        span = 3 * (time.monotonic() - began) / 5 + 4 * sys.getswitchinterval()
        outcomes, cancelled = [], []
        for k in range(requests):
            future = request(view)
            loop.call_soon(hold_the_loop_then_cancel, future, span * k / (requests - 1), cancelled)
            try:
                outcomes.append(type(await future).__name__)
            except asyncio.CancelledError:
                outcomes.append("cancelled")
        await asyncio.sleep(0.1)  # a completion scheduled late runs meanwhile
        return problems, outcomes, cancelled

    problems, outcomes, cancelled = asyncio.run(main())
    assert problems == []
    assert python_failures == []
    assert len(cancelled) == requests
    assert outcomes == ["cancelled" if took else "TradeTickList" for took in cancelled]


HELD_CALLS = {
    "view": lambda v: v.stock_history_trade_async("AAPL", date=str(DAY)),
    "list_async": lambda v: trade_window(v).list_async(),
    "stream_async": lambda v: trade_window(v).stream_async(lambda chunk: None),
}


@pytest.mark.parametrize("call", sorted(HELD_CALLS))
def test_an_awaitable_cancelled_before_any_response_runs_no_conversion(trusted_peers, client, python_failures, call):
    """The peer holds the call before answering; cancelling the awaitable
    cancels the call at the peer and converts nothing: a conversion failure
    armed before it is still there for the next call."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"hold": True})

    async def main():
        problems = []
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: problems.append(context))
        _testing.fail_next_conversion("text_panic", "left for the next call")
        pending = HELD_CALLS[call](client.market_data)
        await asyncio.to_thread(peers.wait_requests, 1, "GetStockHistoryTrade")
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        await asyncio.to_thread(peers.wait_cancellations, 1, "GetStockHistoryTrade")
        with pytest.raises(RuntimeError, match="^convert closure panicked: left for the next call$"):
            await client.market_data.stock_history_trade_async("AAPL", date=str(DAY), end_time="09:31:00")
        return problems

    assert asyncio.run(main()) == []
    assert python_failures == []
    peers.wait_calls_closed()


def test_cancelling_stream_async_lets_the_running_handler_call_finish_and_starts_no_other(trusted_peers, client,
                                                                                        python_failures):
    """The peer has five chunks out and holds; the awaitable is cancelled
    while the handler runs on the first. That call runs to its end, its
    exception is raised nowhere, no further call starts, and the stream is
    cancelled at the peer."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"dataset": {"hold": True, "after_chunks": 5}})
    entered, release = threading.Event(), threading.Event()
    calls = []

    def handler(chunk):
        calls.append("start")
        entered.set()
        release.wait(WAIT)
        calls.append("end")
        raise ValueError("raised after the cancel")

    async def main():
        problems = []
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: problems.append(context))
        pending = client.market_data.stock_history_trade_builder("AAPL").date(str(DAY)).stream_async(handler)
        await asyncio.to_thread(entered.wait, WAIT)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        release.set()
        await asyncio.to_thread(peers.wait_cancellations, 1, "GetStockHistoryTrade")
        # A call started after the cancel would show within this time; none may.
        await asyncio.sleep(0.3)
        gc.collect()
        await asyncio.sleep(0)
        return problems

    assert asyncio.run(main()) == []
    assert python_failures == []
    assert calls == ["start", "end"]
    peers.wait_calls_closed()


# ------------------------------------------- a loop closed under a call

# What the children below share after the stand-ins' prelude.
CHILD_SETUP = """
    import asyncio
    client = connect()
    view = client.market_data

    def builder(symbol="AAPL"):
        return view.stock_history_trade_builder(symbol).date("20240102").end_time("09:31:00")
"""


CLOSED_LOOP_CALLS = {
    "view": "view.stock_history_trade_async('AAPL', date='20240102', end_time='09:31:00')",
    "list_async": "builder().list_async()",
    "stream_async": "builder().stream_async(chunks.append)",
}


@pytest.mark.parametrize("call", sorted(CLOSED_LOOP_CALLS))
@pytest.mark.parametrize("ending", ["rows", "not_found"])
def test_a_loop_closed_under_a_call_in_flight_prints_the_failed_delivery_once(trusted_peers, call, ending):
    """The peer holds the call at a gate; the child closes its loop with the
    awaitable pending; the gate opens and the call completes on the runtime
    (with rows, or with NOT_FOUND). The delivery to the closed loop fails:
    printed once on stderr, never raised into the child's code, and the
    child exits normally."""
    peers = trusted_peers
    script = {"gate": "closed-loop"}
    if ending == "not_found":
        script.update(status=5, message="no data")
    else:
        script["dataset"] = True
    peers.script("GetStockHistoryTrade", script)
    child = ClientChild(peers, CHILD_SETUP, f"""
        chunks = []
        loop = asyncio.new_event_loop()

        async def start():
            return {CLOSED_LOOP_CALLS[call]}

        pending = loop.run_until_complete(start())
        say("pending")
        sys.stdin.readline()          # the peer holds the call now
        loop.close()
        say("closed", pending.done())
        sys.stdin.readline()          # the delivery failed
        say("leaving", len(chunks) > 0)
        """)
    with child:
        child.expect("pending")
        peers.wait_requests(1, "GetStockHistoryTrade")
        child.send("close")
        assert child.expect("closed") == "False"
        peers.release("closed-loop")
        child.expect_stderr("Event loop is closed")
        child.send("leave")
        # The stream ran to its end on the runtime: the handler saw its rows.
        assert child.expect("leaving") == str(call == "stream_async" and ending == "rows")
        stderr = child.finish()
    assert stderr.count("RuntimeError: Event loop is closed") == 1, stderr
    assert stderr.count("Traceback") == 1, stderr
    assert "Fatal Python error" not in stderr
    peers.wait_calls_closed()


def test_each_call_in_flight_on_a_closed_loop_reports_its_failed_delivery_once(trusted_peers):
    """Three calls held at one gate finish together once it opens, after
    their loop closed: each failed delivery reaches sys.excepthook once (how
    the bridge prints it), none is lost and none reported twice, whether they
    reach the loop together or not. The child counts them itself: tracebacks
    printed from two threads at once may interleave on stderr."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"gate": "closed-loop", "dataset": True}] * 3)
    child = ClientChild(peers, CHILD_SETUP, """
        import time
        failures = []
        sys.excepthook = lambda kind, value, tb: failures.append(f"{kind.__name__}: {value}")
        loop = asyncio.new_event_loop()

        async def start():
            return [view.stock_history_trade_async('AAPL', date='20240102', end_time='09:31:00')
                    for _ in range(3)]

        pending = loop.run_until_complete(start())
        say("pending")
        sys.stdin.readline()          # the peer holds the calls now
        loop.close()
        say("closed", any(f.done() for f in pending))
        sys.stdin.readline()          # the gate is open
        limit = time.monotonic() + 60
        while len(failures) < 3 and time.monotonic() < limit:
            time.sleep(0.01)
        time.sleep(0.3)               # room for a fourth report, were there one
        say("failures", "|".join(failures))
        """)
    with child:
        child.expect("pending")
        peers.wait_requests(3, "GetStockHistoryTrade")
        child.send("close")
        assert child.expect("closed") == "False"
        peers.release("closed-loop")
        child.send("count")
        assert child.expect("failures") == "|".join(["RuntimeError: Event loop is closed"] * 3)
        stderr = child.finish()
    assert "Fatal Python error" not in stderr
    assert "Traceback" not in stderr, stderr
    peers.wait_calls_closed()


def test_calls_of_loops_on_two_threads_each_resolve_on_their_own_loop(trusted_peers, client):
    """Two threads each gather calls for their own symbol on their own loop,
    in debug mode (which refuses a loop touched from another thread): every
    result is its own call's, and no completion reaches the other loop."""
    view = client.market_data
    symbols = ("AAPL", "MSFT")
    expected = {s: trade_keys(view.stock_history_trade(s, date=str(DAY), end_time="09:31:00")) for s in symbols}
    assert all(expected.values()) and expected["AAPL"] != expected["MSFT"]
    outcomes = {}

    def run(symbol):
        async def main():
            problems = []
            asyncio.get_running_loop().set_exception_handler(lambda _loop, context: problems.append(context))
            results = await asyncio.gather(*(view.stock_history_trade_async(symbol, date=str(DAY), end_time="09:31:00")
                                             for _ in range(40)))
            return [trade_keys(r) for r in results], problems
        outcomes[symbol] = asyncio.run(main(), debug=True)

    threads = [threading.Thread(target=run, args=(s,)) for s in symbols]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    for symbol in symbols:
        results, problems = outcomes[symbol]
        assert problems == []
        assert results == [expected[symbol]] * 40


def test_leaving_with_market_data_calls_in_flight_exits_normally(trusted_peers):
    """The main thread leaves while a loop thread has calls held at the peer
    and a stream_async handler is in the middle of a call: the process exits
    with 0 and without a fatal error."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"hold": True, "when": {"symbol": "AAPL"}},
                 {"hold": True, "when": {"symbol": "AAPL"}},
                 {"dataset": {"hold": True, "after_chunks": 1}, "when": {"symbol": "MSFT"}})
    child = ClientChild(peers, CHILD_SETUP, """
        import threading
        def in_handler(chunk):
            say("handler")
            time.sleep(30)

        def loop_forever():
            async def main():
                await asyncio.gather(view.stock_history_trade_async("AAPL", date="20240102"),
                                     builder().list_async(), builder("MSFT").stream_async(in_handler))
            asyncio.run(main())

        # Said before the thread starts: its handler says its own line as
        # soon as the first chunk comes, which may be before this thread
        # runs again.
        say("started")
        threading.Thread(target=loop_forever, daemon=True).start()
        sys.stdin.readline()          # all three are in flight
        say("leaving")
        """)
    with child:
        child.expect("started")
        child.expect("handler")
        peers.wait_requests(3, "GetStockHistoryTrade")
        child.send("leave")
        child.expect("leaving")
        stderr = child.finish()
    assert "Fatal Python error" not in stderr
    assert "Traceback" not in stderr, stderr


# ------------------------------------------------------- the loops' inboxes

def deliveries_since(before):
    """How the outcomes reached their loops since `before` (a
    _testing.loop_deliveries())."""
    now = _testing.loop_deliveries()
    return {k: now[k] - before[k] for k in now}


def wait_until(what, done):
    limit = time.monotonic() + WAIT
    while not done():
        if time.monotonic() > limit:
            raise AssertionError(f"waited {WAIT} s for {what}")
        time.sleep(0.005)


def open_fds():
    """What this process's fds refer to, as /proc tells."""
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass  # the listing's own fd, closed meanwhile
    return fds


ONE_WINDOW = dict(date=str(DAY), end_time="09:31:00")

# Awaitables of every kind of road, and what each resolves to.
INBOX_ROADS = {
    "view": (lambda c: c.market_data.stock_history_trade_async("AAPL", **ONE_WINDOW), vantrel.TradeTickList),
    "list_async": (lambda c: trade_window(c.market_data).list_async(), vantrel.TradeTickList),
    "stream_async": (lambda c: trade_window(c.market_data).stream_async(lambda chunk: None), type(None)),
    "refused": (lambda c: c.market_data.stock_history_trade_async("AAPL", date=str(DAY)), vantrel.NotFoundError),
    # Resolved with no core work (an `async with`'s entry), and converted on
    # the blocking pool (a client's close): only the outcome is the loop's.
    "resolved": (lambda c: c.__aenter__(), vantrel.Client),
}


async def outcome_of(awaitable):
    try:
        return await awaitable
    except vantrel.OrvalisError as e:
        return e


@pytest.mark.parametrize("road", sorted(INBOX_ROADS))
def test_each_awaited_call_is_completed_by_its_loops_own_thread_in_one_wake_up(trusted_peers, client, road):
    """Calls awaited one after another: each outcome is taken from the
    loop's inbox by the loop's own thread, one wake-up a call, and none goes
    through the blocking pool."""
    make, kind = INBOX_ROADS[road]
    if road == "refused":
        trusted_peers.script("GetStockHistoryTrade", *[{"status": 5, "message": "no data"}] * 3)

    async def main():
        before = _testing.loop_deliveries()
        got = [await outcome_of(make(client)) for _ in range(3)]
        return got, deliveries_since(before)

    got, counts = asyncio.run(main())
    assert [type(g) for g in got] == [kind] * 3
    assert counts == {"in_loop": 3, "by_pool": 0, "wakeups": 3}


def test_a_close_converted_on_the_blocking_pool_is_completed_by_the_loops_thread(trusted_peers, client_config):
    c = vantrel.Client(api_key="key-1", config=client_config)

    async def main():
        before = _testing.loop_deliveries()
        assert await c.__aexit__(None, None, None) is False
        return deliveries_since(before)

    assert asyncio.run(main()) == {"in_loop": 1, "by_pool": 0, "wakeups": 1}
    with pytest.raises(RuntimeError, match="client is closed"):
        c.market_data.stock_history_trade("AAPL", **ONE_WINDOW)


BATCH = 8  # the request permits a client holds by default: all are at the peer at once


@pytest.mark.parametrize("call", sorted(HELD_CALLS))
def test_a_gather_finishing_while_its_loop_is_busy_is_completed_in_one_wake_up(trusted_peers, client, call):
    """BATCH calls held at one gate; the gate opens while the loop's thread
    is busy, and stays busy until every outcome waits in its inbox: the next
    turn completes them all, each once, with its own rows, in one wake-up."""
    peers = trusted_peers
    expected = trade_keys(client.market_data.stock_history_trade("AAPL", date=str(DAY), start_time="09:30:00",
                                                                 end_time="10:00:00"))
    peers.script("GetStockHistoryTrade", *[{"gate": "batch", "dataset": True}] * BATCH)
    chunks = []
    makers = {"view": lambda v: v.stock_history_trade_async("AAPL", date=str(DAY), start_time="09:30:00",
                                                            end_time="10:00:00"),
              "list_async": lambda v: trade_window(v).list_async(),
              "stream_async": lambda v: trade_window(v).stream_async(chunks.append)}

    def hold_until_all_wait():
        peers.release("batch")
        wait_until("every outcome in the inbox", lambda: _testing.inbox_waiting() == BATCH)

    async def main():
        problems = []
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: problems.append(context))
        futures = [makers[call](client.market_data) for _ in range(BATCH)]
        await asyncio.to_thread(peers.wait_requests, BATCH + 1, "GetStockHistoryTrade")
        before = _testing.loop_deliveries()
        loop.call_soon(hold_until_all_wait)
        results = await asyncio.gather(*futures)
        return results, deliveries_since(before), problems

    results, counts, problems = asyncio.run(main())
    assert problems == []
    assert counts == {"in_loop": BATCH, "by_pool": 0, "wakeups": 1}
    if call == "stream_async":
        assert results == [None] * BATCH
        assert len([t for c in chunks for t in c]) == BATCH * len(expected)
    else:
        assert [trade_keys(r) for r in results] == [expected] * BATCH


def test_a_stopped_loops_outcomes_are_handed_to_it_for_its_next_run(trusted_peers, client):
    """Two calls finish while their loop is stopped (not closed): nothing
    drains its inbox, so after a while the outcomes are handed to the loop
    the blocking pool's way, which queues them for its next run and lets go
    of what the roads held; the loop, run again, completes both. Twice on
    the one loop: a take-over that came clears the way for the next."""
    peers = trusted_peers
    view = client.market_data
    expected = trade_keys(view.stock_history_trade("AAPL", **ONE_WINDOW))
    loop = asyncio.new_event_loop()
    try:
        for round in range(2):
            peers.script("GetStockHistoryTrade", *[{"gate": f"stopped-{round}", "dataset": True}] * 2)
            asked = len(peers.requests("GetStockHistoryTrade"))

            async def start():
                return [view.stock_history_trade_async("AAPL", **ONE_WINDOW) for _ in range(2)]

            pending = loop.run_until_complete(start())
            peers.wait_requests(asked + 2, "GetStockHistoryTrade")
            before = _testing.loop_deliveries()
            peers.release(f"stopped-{round}")
            wait_until(f"the hand-over to the stopped loop, round {round + 1}",
                       lambda: deliveries_since(before)["by_pool"] == 2)
            assert _testing.inbox_waiting() == 0
            assert not any(f.done() for f in pending)
            results = loop.run_until_complete(asyncio.gather(*pending))
            assert [trade_keys(r) for r in results] == [expected] * 2
            assert deliveries_since(before) == {"in_loop": 0, "by_pool": 2, "wakeups": 0}
    finally:
        loop.close()


# The kernel's name of the runtime's blocking threads ("vantrel-blocking-<i>",
# cut to its 15 characters).
BLOCKING_THREAD = "vantrel-blockin"


def test_a_loop_whose_thread_keeps_the_interpreter_lock_holds_a_blocking_thread_or_two_not_one_a_look(
        trusted_peers, client):
    """An outcome waits in its loop's inbox while the loop's thread keeps
    the interpreter lock for a second, in a C call that does not let it go.
    The watch's looks at the inbox meanwhile find its take-over already on
    its way, waiting for the lock: the blocking pool grows by a thread or
    two, not one a look, and the outcome is the loop's once the call
    returns."""
    peers = trusted_peers
    view = client.market_data
    expected = trade_keys(view.stock_history_trade("AAPL", **ONE_WINDOW))
    peers.script("GetStockHistoryTrade", {"gate": "kept", "dataset": True})
    keeping = ctypes.PyDLL(None)  # its calls keep the interpreter lock
    threads = []

    def keep_the_lock():
        peers.release("kept")
        wait_until("the outcome in the inbox", lambda: _testing.inbox_waiting() == 1)
        threads.append(thread_names()[BLOCKING_THREAD])
        keeping.usleep(1_000_000)

    async def main():
        pending = view.stock_history_trade_async("AAPL", **ONE_WINDOW)
        await asyncio.to_thread(peers.wait_requests, 2, "GetStockHistoryTrade")
        before = _testing.loop_deliveries()
        asyncio.get_running_loop().call_soon(keep_the_lock)
        return await pending, deliveries_since(before)

    got, counts = asyncio.run(main())
    threads.append(thread_names()[BLOCKING_THREAD])
    assert trade_keys(got) == expected
    assert counts == {"in_loop": 1, "by_pool": 0, "wakeups": 1}
    assert threads[1] - threads[0] <= 2, threads


class NoReaders(asyncio.SelectorEventLoop):
    """A loop that watches no fd for anyone, as a proactor loop does not."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def test_a_loop_without_add_reader_is_served_by_the_blocking_pool(trusted_peers, client):
    view = client.market_data
    loop = NoReaders()
    try:
        async def main():
            before = _testing.loop_deliveries()
            got = [await view.stock_history_trade_async("AAPL", **ONE_WINDOW) for _ in range(3)]
            return got, deliveries_since(before)

        got, counts = loop.run_until_complete(main())
    finally:
        loop.close()
    expected = trade_keys(view.stock_history_trade("AAPL", **ONE_WINDOW))
    assert [trade_keys(g) for g in got] == [expected] * 3
    assert counts == {"in_loop": 0, "by_pool": 3, "wakeups": 0}


def test_many_short_asyncio_runs_leave_no_fd_and_no_loop_behind(trusted_peers, client):
    """Each asyncio.run makes a loop, whose first call makes its inbox: the
    loop's close closes the inbox's fd, and the inbox keeps no loop alive."""
    view = client.market_data
    loops, during = [], []

    def eventfds():
        return sum(1 for target in open_fds().values() if target == "anon_inode:[eventfd]")

    async def one():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        rows = await view.stock_history_trade_async("AAPL", **ONE_WINDOW)
        during.append(eventfds())
        return len(rows)

    assert asyncio.run(one()) > 0  # what the first call makes for good (the runtime, a connection)
    gc.collect()
    before = open_fds()
    for _ in range(40):
        assert asyncio.run(one()) > 0
        # The inbox's fd was open while its loop ran, and is closed with it.
        assert eventfds() == during[-1] - 1
    gc.collect()
    assert open_fds() == before
    assert [r for r in loops if r() is not None] == []


def test_an_interrupt_in_a_loops_drain_keeps_the_outcomes_not_yet_delivered(trusted_peers):
    """Five outcomes wait in the inbox of a loop whose futures raise a
    SIGINT as the first of them is set, before it takes its outcome: the
    KeyboardInterrupt stops the loop in the middle of its drain. That outcome
    and those not yet delivered stay in the inbox, and the loop, run again,
    completes all five, each once."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"gate": "interrupted", "dataset": True}] * 5)
    child = ClientChild(peers, CHILD_SETUP, """
        import os
        from vantrel import _testing

        class Interrupting(asyncio.Future):
            armed = True
            settings = 0

            def set_result(self, result):
                Interrupting.settings += 1
                if Interrupting.armed:
                    Interrupting.armed = False
                    signal.raise_signal(signal.SIGINT)  # raises KeyboardInterrupt here
                super().set_result(result)

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                return Interrupting(loop=self)

        loop = Loop()

        async def start():
            return [view.stock_history_trade_async('AAPL', date='20240102', end_time='09:31:00')
                    for _ in range(5)]

        async def busy_until_all_wait():
            # The loop runs, busy: the outcomes wait for its next turn.
            say("busy")
            limit = time.monotonic() + 60
            while _testing.inbox_waiting() < 5 and time.monotonic() < limit:
                time.sleep(0.005)
            await asyncio.gather(*pending)

        pending = loop.run_until_complete(start())
        say("pending")
        try:
            loop.run_until_complete(busy_until_all_wait())
            say("uninterrupted")
        except KeyboardInterrupt:
            say("interrupted", sum(f.done() for f in pending) < 5)
        results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*pending), 60))
        say("results", Interrupting.settings, ",".join(str(len(r)) for r in results))
        """)
    with child:
        child.expect("pending")
        child.expect("busy")
        peers.wait_requests(5, "GetStockHistoryTrade")
        peers.release("interrupted")
        assert child.expect("interrupted") == "True"
        settings, lengths = child.expect("results").split(" ")
        stderr = child.finish()
    rows = len(datasets.in_window(day(peers).trades("AAPL", DAY), OPEN_MS, OPEN_MS + 60_000))
    assert lengths == ",".join([str(rows)] * 5)
    # The future the interrupt hit was set once more, the others once.
    assert settings == "6"
    assert "Traceback" not in stderr, stderr
    peers.wait_calls_closed()


# ------------------------------------------------ handler versus deadline

# Deadlines to try, longest last: the first chunk must reach the handler
# before the deadline passes, which a machine slow enough could prevent.
DEADLINES_MS = (1500, 3000, 6000)


def first_chunk_handler(action, boom, deadline_ms):
    """A handler acting on the first chunk: raise at once, or keep the
    interpreter busy until the request's deadline has certainly passed (it
    started before the chunk arrived), then raise or return. While it keeps
    the interpreter no other thread runs Python, so nothing can look at the
    stream's outcome before the handler has ended."""
    calls = []

    def handler(chunk):
        calls.append(len(chunk))
        if len(calls) > 1:
            return
        if action != "raises_at_once":
            end = time.monotonic() + deadline_ms / 1000 + 0.05
            while time.monotonic() < end:
                pass
        if action != "returns_after_the_deadline":
            raise boom

    return handler, calls


@pytest.fixture
def interpreter_kept_by_its_holder():
    # A thread keeps the interpreter until it blocks, not for a few ms.
    saved = sys.getswitchinterval()
    sys.setswitchinterval(30)
    yield
    sys.setswitchinterval(saved)


@pytest.mark.parametrize("form", ["stream", "stream_async"])
@pytest.mark.parametrize("action, raised", [
    ("raises_at_once", "handler"),
    ("raises_after_the_deadline", "handler"),
    ("returns_after_the_deadline", "deadline"),
])
def test_a_handler_error_beats_the_deadline_error(trusted_peers, client, interpreter_kept_by_its_holder, form,
                                                  action, raised):
    """The peer sends one chunk and holds the stream; the builder's
    timeout_ms runs out. A handler that raised is what the call raises, also
    when the deadline passed while it ran; a handler that returned leaves the
    deadline error (the same timing, so the deadline did pass)."""
    peers = trusted_peers
    boom = LookupError("handler failed")
    for deadline_ms in DEADLINES_MS:
        peers.script("GetStockHistoryTrade", {"dataset": {"hold": True, "after_chunks": 1}})
        builder = client.market_data.stock_history_trade_builder("AAPL").date(str(DAY)).timeout_ms(deadline_ms)
        handler, calls = first_chunk_handler(action, boom, deadline_ms)

        async def streamed():
            return await builder.stream_async(handler)

        try:
            builder.stream(handler) if form == "stream" else asyncio.run(streamed())
        except Exception as e:  # noqa: BLE001 - judged below
            outcome = e
        else:
            outcome = None
        if calls:
            break
    assert calls == [100], "the deadline passed before the first chunk every time"
    if raised == "handler":
        assert outcome is boom
    else:
        assert type(outcome) is vantrel.DeadlineExceededError, repr(outcome)
        assert str(outcome) == f"Request deadline exceeded after {deadline_ms} ms"
    peers.wait_calls_closed()


# ------------------------------------------------------------ chunk rules

def trade_window(view):
    return view.stock_history_trade_builder("AAPL").date(str(DAY)).start_time("09:30:00").end_time("10:00:00")


def run_stream(form, builder, handler):
    """stream(handler), or stream_async(handler) awaited on a new loop."""
    if form == "stream":
        return builder.stream(handler)

    async def main():
        return await builder.stream_async(handler)

    return asyncio.run(main())


ENDPOINTS = {
    # builder, tick class, the rows the peer sends, what identifies a row
    "trade": (trade_window, vantrel.TradeTick,
              lambda d: datasets.in_window(d.trades("AAPL", DAY), OPEN_MS, 36_000_000),
              lambda t: (t.ms_of_day, t.sequence, t.size)),
    "quote": (lambda v: v.stock_history_quote_builder("AAPL").date(str(DAY)).interval("10s")
              .start_time("09:30:00").end_time("10:00:00"), vantrel.QuoteTick,
              lambda d: datasets.in_window(d.sampled_quotes("AAPL", DAY, 10_000), OPEN_MS, 36_000_000),
              lambda t: (t.ms_of_day, t.bid_size, t.ask_size, t.bid_exchange)),
    "trade_quote": (lambda v: v.stock_history_trade_quote_builder("AAPL").date(str(DAY)).start_time("09:30:00")
                    .end_time("10:00:00"), vantrel.TradeQuoteTick,
                    lambda d: datasets.in_window(d.trade_quotes("AAPL", DAY), OPEN_MS, 36_000_000),
                    lambda t: (t.ms_of_day, t.sequence, t.quote_ms_of_day, t.bid_size)),
}


# The trade rows of `stream` are checked with the client suite.
@pytest.mark.parametrize("endpoint, form", [
    ("trade", "stream_async"), ("quote", "stream"), ("quote", "stream_async"),
    ("trade_quote", "stream"), ("trade_quote", "stream_async"),
])
def test_each_chunk_is_one_plain_list_of_its_rows_in_order(trusted_peers, client, endpoint, form):
    make, tick, rows, key = ENDPOINTS[endpoint]
    chunks = []
    assert run_stream(form, make(client.market_data), chunks.append) is None
    want = rows(day(trusted_peers))
    # The peer cuts its answer every 100 rows: one handler call per chunk.
    assert [len(c) for c in chunks] == [min(100, len(want) - i) for i in range(0, len(want), 100)]
    assert all(type(c) is list and all(type(t) is tick for t in c) for c in chunks)
    assert [key(t) for c in chunks for t in c] == [key(w) for w in want]


FIVE = lambda d: d.trades("AAPL", DAY)[:5]  # noqa: E731


@pytest.mark.parametrize("form", ["stream", "stream_async"])
@pytest.mark.parametrize("messages, handler, outcome", [
    (["empty"], "append", [[]]),
    ([], "append", []),
    (["empty", "five"], "append", [[], 5]),
    (["empty"], None, TypeError),
    ([], None, []),
    ([], 5, []),
])
def test_a_chunk_without_rows_is_an_empty_list_and_no_chunk_is_no_call(trusted_peers, client, form, messages,
                                                                       handler, outcome):
    """A chunk without rows reaches the handler as []; a response without a
    chunk never calls it and the call yields None, so a handler that is not
    callable goes unnoticed then and fails at an empty chunk."""
    peers = trusted_peers
    hexes = {"empty": table_message(datasets.TRADE_COLUMNS, []),
             "five": table_message(datasets.TRADE_COLUMNS, FIVE(day(peers)))}
    peers.script("GetStockHistoryTrade", {"messages": [hexes[m] for m in messages]})
    chunks = []
    target = chunks.append if handler == "append" else handler
    builder = trade_window(client.market_data)
    if outcome is TypeError:
        with pytest.raises(TypeError, match="'NoneType' object is not callable"):
            run_stream(form, builder, target)
        return
    assert run_stream(form, builder, target) is None
    assert [c if c == [] else len(c) for c in chunks] == outcome
    if 5 in outcome:
        assert trade_keys(chunks[1]) == trade_keys(FIVE(day(peers)))


class Awaitable:
    """An awaitable that is not a coroutine: a handler may return it, and
    nobody awaits it."""

    awaited = False

    def __await__(self):
        Awaitable.awaited = True
        yield


@pytest.mark.parametrize("form", ["stream", "stream_async"])
@pytest.mark.parametrize("returned", [False, 0, "stop", Awaitable()], ids=["False", "zero", "text", "awaitable"])
def test_what_a_handler_returns_is_ignored(trusted_peers, client, form, returned):
    chunks = []

    def handler(chunk):
        chunks.append(chunk)
        return returned

    assert run_stream(form, trade_window(client.market_data), handler) is None
    want = datasets.in_window(day(trusted_peers).trades("AAPL", DAY), OPEN_MS, 36_000_000)
    assert trade_keys(t for c in chunks for t in c) == trade_keys(want)
    assert not Awaitable.awaited


@pytest.mark.parametrize("form", ["stream", "stream_async"])
def test_a_handler_raising_on_the_third_chunk_ends_the_stream_at_the_peer(trusted_peers, client, form,
                                                                          raises_on_third_chunk):
    """The peer has ten chunks ready and then holds: the third call's
    exception is what the call raises, no fourth call happens, and the
    stream is cancelled at the peer rather than left open."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"dataset": {"hold": True, "after_chunks": 10}})
    handler = raises_on_third_chunk
    builder = client.market_data.stock_history_trade_builder("AAPL").date(str(DAY))
    with pytest.raises(ValueError) as info:
        run_stream(form, builder, handler)
    assert info.value is handler.boom
    assert handler.calls == [100, 100, 100]
    peers.wait_cancellations(1, "GetStockHistoryTrade")
    peers.wait_calls_closed()


@pytest.mark.parametrize("handler", [5, "text", None], ids=["int", "str", "None"])
def test_stream_async_with_a_handler_that_is_not_callable_raises_type_error(client, handler):
    with pytest.raises(TypeError, match="object is not callable"):
        run_stream("stream_async", trade_window(client.market_data), handler)


@pytest.mark.parametrize("form", ["stream", "stream_async"])
def test_a_handler_returning_a_coroutine_fails_the_stream_and_the_coroutine_is_closed(client, form):
    made = []

    async def work(chunk):
        made.append(chunk)

    def handler(chunk):
        coroutine = work(chunk)
        made.append(coroutine)
        return coroutine

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            run_stream(form, trade_window(client.market_data), handler)
        gc.collect()
    assert str(info.value) == "chunk handler returned a coroutine, which would never run; pass a plain function"
    (coroutine,) = made  # called once, and its body never ran
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
    assert [w for w in caught if "never awaited" in str(w.message)] == []


def test_a_setter_inside_a_stream_async_handler_changes_only_later_calls(trusted_peers, client):
    """stream_async holds no borrow of its builder once it has returned the
    awaitable: a setter in the handler succeeds, and the pending stream
    keeps the values of its call."""
    peers = trusted_peers
    builder = trade_window(client.market_data)
    outcomes = []

    def handler(chunk):
        if not outcomes:
            outcomes.append(builder.venue("utp") is builder)

    async def main():
        await builder.stream_async(handler)

    asyncio.run(main())
    assert outcomes == [True]
    builder.list()
    assert [r["query"]["params"]["venue"] for r in peers.requests("GetStockHistoryTrade")] == ["nqb", "utp"]


@pytest.mark.parametrize("method", ["list_async", "stream_async"])
def test_builder_awaitables_without_a_running_loop_raise_at_the_call_and_send_nothing(trusted_peers, client, method):
    calls = []
    builder = trade_window(client.market_data)
    args = (calls.append,) if method == "stream_async" else ()
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(builder, method)(*args)
    time.sleep(0.2)  # a request spawned anyway would have reached the peer by now; none may
    assert trusted_peers.requests() == []
    assert calls == []


# ----------------------------------------------- join labels of the roads

ROADS = {
    # call, whether the peer refuses it (NOT_FOUND), the conversion's labels
    "view": (lambda v: v.stock_history_trade_async("AAPL", date=str(DAY), end_time="09:31:00"), False,
             ("convert closure panicked", "convert task join failed")),
    "view_refused": (lambda v: v.stock_history_trade_async("AAPL", date=str(DAY)), True,
                     ("error conversion task panicked", "error conversion task join failed")),
    "list_async": (lambda v: trade_window(v).list_async(), False,
                   ("convert closure panicked", "convert task join failed")),
    "stream_async": (lambda v: trade_window(v).stream_async(lambda chunk: None), False,
                     ("convert closure panicked", "convert task join failed")),
    # A failed stream reaches the end-of-stream conversion, never the error
    # conversion: its labels are those of a value.
    "stream_async_refused": (lambda v: trade_window(v).stream_async(lambda chunk: None), True,
                             ("convert closure panicked", "convert task join failed")),
}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("kind, text", [("text_panic", "boom"), ("other_panic", ""), ("cancelled", "")])
def test_a_failed_conversion_task_of_a_market_data_road_gives_its_label(trusted_peers, client, road, kind, text):
    call, refused, (panic_label, join_label) = ROADS[road]
    if refused:
        trusted_peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data"})

    async def main():
        _testing.fail_next_conversion(kind, text)
        with pytest.raises(RuntimeError) as info:
            await call(client.market_data)
        return info.value

    err = asyncio.run(main())
    assert type(err) is RuntimeError
    if kind == "cancelled":
        head, _, tail = str(err).partition(": ")
        assert head == join_label
        words = tail.split(" ")
        assert words[0] == "task" and words[1].isdigit() and words[2:] == ["was", "cancelled"], str(err)
    else:
        assert str(err) == f"{panic_label}: {text or panic_label}"
    assert len(trusted_peers.requests("GetStockHistoryTrade")) == 1
    # The road failed, not the client.
    assert len(client.market_data.stock_history_trade("AAPL", date=str(DAY), end_time="09:31:00")) > 0


# A delivery the blocking pool cannot take: the awaiting coroutine gets the
# core error, never a future left pending.
DELIVERY_FAILURES = {
    "no_runtime": "the runtime is not built",
    "spawn_throws": "the test module refused the task",
}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("kind", sorted(DELIVERY_FAILURES))
def test_a_delivery_the_blocking_pool_cannot_take_resolves_the_future_with_the_core_error(
        trusted_peers, client, road, kind):
    call, refused, _ = ROADS[road]
    if refused:
        trusted_peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data"})

    async def main():
        _testing.fail_next_delivery(kind)
        with pytest.raises(vantrel.ConfigError) as info:
            # The guard turns a future left pending into a failure of its own.
            await asyncio.wait_for(call(client.market_data), WAIT)
        return info.value

    err = asyncio.run(main())
    assert f"could not hand the outcome to the blocking pool: {DELIVERY_FAILURES[kind]}" in str(err), str(err)
    assert len(trusted_peers.requests("GetStockHistoryTrade")) == 1

    # The delivery failed, not the client: the next call is answered.
    async def again():
        return await client.market_data.stock_history_trade_async("AAPL", date=str(DAY), end_time="09:31:00")

    assert len(asyncio.run(again())) > 0


def test_fail_next_delivery_rejects_an_unknown_kind():
    with pytest.raises(ValueError, match="unknown failure kind 'sometimes'"):
        _testing.fail_next_delivery("sometimes")
