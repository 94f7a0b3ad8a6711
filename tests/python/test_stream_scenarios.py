"""The chunk-handler scenarios of `stream` and `stream_async` as one table run
over members of every family (stock, index, banded option, greeks), the
refusal of blocking calls inside a handler, the borrow rules of the builder
classes, and a bounded stress run of cancelled and timed-out streams whose
handlers and chunk lists must all be freed afterwards.

The stock_history_trade suites (test_async_bridge.py, test_clients.py) hold
the finer single-member cases; here every case is a row of a table and runs
against several builder classes."""
import asyncio
import gc
import inspect
import random
import sys
import threading
import time
import weakref
from collections import Counter
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import fixtures  # noqa: E402

DAY = "20240102"
WAIT = 60  # seconds; a guard against a hung peer or handler, never a measurement
# Long enough for a handler call started after the end of a stream to show.
SETTLE = 0.3
REFUSAL = ("a synchronous market-data call was made from inside a Python streaming delivery handler, which "
           "would deadlock; issue the request from a background thread instead (a second client on the delivery "
           "thread is rejected the same way)")
COROUTINE = "chunk handler returned a coroutine, which would never run; pass a plain function"


class Member:
    """A streamable member: its required arguments, the window its builder
    setters give (one the client cuts into bands under bulk_fetch="auto",
    and that the peer's dataset answers), and the record type the peer's
    scripted answers hold."""

    def __init__(self, name, tick, args, window):
        self.name, self.tick, self.args, self.window = name, tick, args, window
        self.method = "Get" + "".join(w.capitalize() for w in name.split("_"))

    def builder(self, view):
        b = getattr(view, self.name + "_builder")(*self.args)
        for setter, value in self.window.items():
            assert getattr(b, setter)(value) is b
        return b

    def call(self, view, **more):
        """The blocking view method over the same window."""
        return getattr(view, self.name)(*self.args, **self.window, **more)

    def __repr__(self):
        return self.name


SESSION = {"start_time": "09:30:00", "end_time": "10:00:00"}
STOCK = Member("stock_history_trade", "TradeTick", ("AAPL",), {"date": DAY, **SESSION})
# A tick pull: cut into time bands (an interval would make bars, which are not cut).
INDEX = Member("index_history_price", "PriceTick", ("SPX",), {"date": DAY, "interval": "tick", **SESSION})
# A whole chain, both rights: cut into call and put bands of the session.
OPTION = Member("option_history_quote", "QuoteTick", ("SPY", "*"),
                {"strike": "*", "right": "both", "date": DAY, "interval": "tick", **SESSION})
# Bars over a chain and three days: cut into call and put date bands.
GREEKS = Member("option_history_greeks_all", "GreeksAllTick", ("SPY", "*"),
                {"strike": "*", "right": "both", "start_date": DAY, "end_date": "20240104", "interval": "1m",
                 **SESSION})
MEMBERS = [STOCK, INDEX, OPTION, GREEKS]
FORMS = ["stream", "stream_async"]


@pytest.fixture
def client(client_config):
    # One stream per request: the peer scripts exactly the call made.
    client_config.bulk_fetch = "off"
    with vantrel.Client(api_key="key-1", config=client_config) as c:
        yield c


@pytest.fixture
def banded_client(client_config):
    # Four permits: every member's window is cut into four bands.
    client_config.bulk_fetch = "auto"
    client_config.max_concurrent_requests = 4
    with vantrel.Client(api_key="key-1", config=client_config) as c:
        yield c


@pytest.fixture(scope="module")
def schema(trusted_peers):
    return fixtures.load_schema(trusted_peers.schema_path)


@pytest.fixture
def python_failures(monkeypatch):
    """What reaches sys.excepthook or sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "excepthook", lambda kind, value, tb: seen.append(("excepthook", kind, value)))
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(("unraisable", u.exc_type, u.exc_value)))
    return seen


def fields_of(tick):
    return type(tick).__name__, {n: getattr(tick, n) for n in dir(tick)
                                 if not n.startswith("_") and not callable(getattr(tick, n))}


def key_of_fields(row):
    """A hashable form of a row of fields_of, to count rows by."""
    name, fields = row
    return name, repr(sorted(fields.items()))


def key_of(tick):
    return key_of_fields(fields_of(tick))


def rows_of(result):
    return [fields_of(t) for t in (result if isinstance(result, list) else result.to_list())]


class Answer:
    """Scripted chunks of a member's record type (`chunks` chunks of two
    rows), their rows as the client decodes them, and an empty chunk (the
    header, no rows)."""

    def __init__(self, schema, member, chunks=3):
        self.chunks = fixtures.sample_response(schema, member.tick, rows=2 * chunks, chunk_rows=2)
        self.rows = rows_of(vantrel.decode_response_bytes(member.name, self.chunks))
        headers, _ = fixtures.sample_table(member.tick, rows=0)
        self.empty = fixtures.response_data(schema, fixtures.data_table(schema, headers, []).SerializeToString())

    def hexes(self, n=None):
        return [c.hex() for c in self.chunks[:n]]


def run_stream(form, builder, handler):
    """stream(handler), or stream_async(handler) awaited on a new loop."""
    if form == "stream":
        return builder.stream(handler)

    async def main():
        return await builder.stream_async(handler)

    return asyncio.run(main())


def outcome_of(form, builder, handler):
    """(what the terminal returned, or the exception it raised)."""
    try:
        return run_stream(form, builder, handler)
    except Exception as e:  # noqa: BLE001 - judged by the caller
        return e


class Recorder:
    """A handler noting each call's chunk and thread and the most calls of
    it that ran at once (`peak`); `act(n, chunk)` runs in the n-th call
    (from 1), after a `pause` that would let an overlapping call in."""

    def __init__(self, act=None, pause=0.0):
        self.calls, self.threads = [], []
        self.active, self.peak = 0, 0
        self.lock = threading.Lock()
        self.act, self.pause = act, pause

    def __call__(self, chunk):
        with self.lock:
            self.active += 1
            self.peak = max(self.peak, self.active)
            self.calls.append(chunk)
            self.threads.append(threading.get_ident())
            n = len(self.calls)
        try:
            if self.pause:
                time.sleep(self.pause)  # lets another call in, were one allowed
            if self.act is not None:
                return self.act(n, chunk)
        finally:
            with self.lock:
                self.active -= 1

    def rows(self):
        return [fields_of(t) for c in self.calls for t in c]

    def count_after(self, seconds):
        """The number of calls, read again after `seconds` (a late call
        would show by then)."""
        before = len(self.calls)
        time.sleep(seconds)
        assert len(self.calls) == before, "a handler call started after the stream had ended"
        return before


# --------------------------------------------------------- the scenario table

K = 2  # the chunk the raising handler raises on


def raises_on_chunk_k(ctx):
    boom = LookupError(f"handler failed on chunk {K}")
    # K + 1 chunks go out, then a failure the handler's exception must beat.
    ctx.peers.script(ctx.member.method, {"messages": ctx.answer.hexes(K + 1), "status": 13,
                                         "message": "failed after the chunks"})

    def act(n, chunk):
        if n == K:
            raise boom

    handler = Recorder(act)
    got = outcome_of(ctx.form, ctx.builder, handler)
    assert got is boom, repr(got)
    assert [len(c) for c in handler.calls] == [2] * K
    assert handler.count_after(SETTLE) == K


def no_chunks(ctx):
    ctx.peers.script(ctx.member.method, {"messages": []})
    handler = Recorder()
    assert run_stream(ctx.form, ctx.builder, handler) is None
    assert handler.calls == []


def an_empty_chunk(ctx):
    ctx.peers.script(ctx.member.method, {"messages": [ctx.answer.empty.hex()]})
    handler = Recorder()
    assert run_stream(ctx.form, ctx.builder, handler) is None
    assert handler.calls == [[]] and type(handler.calls[0]) is list


def a_coroutine_returned(ctx):
    ctx.peers.script(ctx.member.method, {"messages": ctx.answer.hexes()})
    made = []

    async def work(chunk):
        made.append("ran")

    def act(n, chunk):
        coroutine = work(chunk)
        made.append(coroutine)
        return coroutine

    handler = Recorder(act)
    got = outcome_of(ctx.form, ctx.builder, handler)
    assert type(got) is TypeError and str(got) == COROUTINE, repr(got)
    (coroutine,) = made  # one call, and the coroutine's body never ran
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
    assert len(handler.calls) == 1


def unauthenticated_before_any_row(ctx):
    # A chunk without rows, then UNAUTHENTICATED: the client may refresh and
    # start again from the first chunk, since no row reached the handler.
    ctx.peers.script(ctx.member.method, {"messages": [ctx.answer.empty.hex()], "status": 16,
                                         "message": "session expired"},
                     {"messages": ctx.answer.hexes()})
    logins = len(ctx.peers.login_requests())
    handler = Recorder()
    assert run_stream(ctx.form, ctx.builder, handler) is None
    assert handler.rows() == ctx.answer.rows  # every row once
    # The empty chunk was handed over before the failure; the restart's
    # chunks follow.
    assert [len(c) for c in handler.calls] == [0, 2, 2, 2]
    assert len(ctx.peers.login_requests()) == logins + 1
    assert len(ctx.peers.requests(ctx.member.method)) == 2


def unauthenticated_after_a_row(ctx):
    ctx.peers.script(ctx.member.method, {"messages": ctx.answer.hexes(1), "status": 16,
                                         "message": "session expired"},
                     {"messages": ctx.answer.hexes()})
    handler = Recorder()
    got = outcome_of(ctx.form, ctx.builder, handler)
    assert type(got) is vantrel.AuthenticationError, repr(got)
    assert [len(c) for c in handler.calls] == [2]
    # No restart: rows already reached the handler.
    assert len(ctx.peers.requests(ctx.member.method)) == 1


def banded_under_bulk_fetch_auto(ctx):
    peers, member = ctx.peers, ctx.member
    # The index methods are answered from the dataset only on request: one
    # script per band (more than enough; a reset drops the rest).
    if member is INDEX:
        peers.script(member.method, *[{"dataset": True}] * 16)
    want = rows_of(member.builder(ctx.client.market_data).list())
    assert len(want) > 20
    before = len(peers.requests(member.method))
    handler = Recorder(pause=0.002)
    caller = threading.get_ident()
    assert run_stream(ctx.form, member.builder(ctx.banded.market_data), handler) is None
    bands = peers.requests(member.method)[before:]
    assert len(bands) > 1, "the request was not cut into bands"
    got = [key_of(t) for c in handler.calls for t in c]
    assert Counter(got) == Counter(key_of_fields(r) for r in want)
    assert max(Counter(got).values()) == 1
    assert handler.peak == 1, "two handler calls ran at once"
    if ctx.form == "stream":
        assert set(handler.threads) == {caller}
    else:
        assert caller not in handler.threads


def slow_handler_past_the_deadline(ctx):
    # Five chunks out, then the stream is held; the first call outlasts the
    # request's deadline (which started before the call).
    deadline_ms = 300
    ctx.peers.script(ctx.member.method, {"messages": ctx.answer.hexes() + ctx.answer.hexes(2), "hold": True})
    ended = threading.Event()

    def act(n, chunk):
        if n == 1:
            time.sleep(deadline_ms / 1000 + 0.2)
            ended.set()

    handler = Recorder(act)
    got = outcome_of(ctx.form, ctx.builder.timeout_ms(deadline_ms), handler)
    assert type(got) is vantrel.DeadlineExceededError, repr(got)
    assert str(got) == f"Request deadline exceeded after {deadline_ms} ms"
    # The running call completes (for stream_async, maybe after the
    # awaitable has raised).
    assert ended.wait(WAIT)
    assert handler.count_after(SETTLE) == 1
    ctx.peers.wait_calls_closed()


def cancelled_mid_call(ctx):
    ctx.peers.script(ctx.member.method, {"messages": ctx.answer.hexes() + ctx.answer.hexes(2), "hold": True})
    entered, release, ended = threading.Event(), threading.Event(), []

    def act(n, chunk):
        entered.set()
        release.wait(WAIT)
        ended.append(n)
        raise ValueError("raised after the cancel, raised nowhere")

    handler = Recorder(act)

    async def main():
        pending = ctx.builder.stream_async(handler)
        assert await asyncio.to_thread(entered.wait, WAIT)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        release.set()
        await asyncio.to_thread(ctx.peers.wait_cancellations, 1, ctx.member.method)
        await asyncio.sleep(SETTLE)

    asyncio.run(main())
    assert ended == [1]
    assert handler.count_after(SETTLE) == 1
    ctx.peers.wait_calls_closed()


SCENARIOS = {
    "raises_on_chunk_k": (raises_on_chunk_k, FORMS),
    "no_chunks": (no_chunks, FORMS),
    "an_empty_chunk": (an_empty_chunk, FORMS),
    "a_coroutine_returned": (a_coroutine_returned, FORMS),
    "unauthenticated_before_any_row": (unauthenticated_before_any_row, FORMS),
    "unauthenticated_after_a_row": (unauthenticated_after_a_row, FORMS),
    "banded_under_bulk_fetch_auto": (banded_under_bulk_fetch_auto, FORMS),
    "slow_handler_past_the_deadline": (slow_handler_past_the_deadline, FORMS),
    # `stream` has no cancel of its own (a signal ends it: test_interrupt.py).
    "cancelled_mid_call": (cancelled_mid_call, ["stream_async"]),
}
CASES = [(s, m, f) for s, (_, forms) in SCENARIOS.items() for m in MEMBERS for f in forms]


class Context:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize("scenario, member, form", CASES, ids=[f"{s}-{m}-{f}" for s, m, f in CASES])
def test_stream_scenario(request, trusted_peers, client, schema, python_failures, scenario, member, form):
    banded = request.getfixturevalue("banded_client") if scenario == "banded_under_bulk_fetch_auto" else None
    ctx = Context(peers=trusted_peers, client=client, banded=banded, member=member, form=form,
                  answer=Answer(schema, member), builder=member.builder(client.market_data))
    SCENARIOS[scenario][0](ctx)
    assert python_failures == []
    trusted_peers.wait_calls_closed()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("timeout_ms", [0, 2**63, 2**64 - 1], ids=["none", "2**63", "2**64-1"])
@pytest.mark.parametrize("member", [OPTION, GREEKS], ids=repr)
def test_a_deadline_that_never_expires_lets_every_chunk_through(trusted_peers, client, schema, member, timeout_ms,
                                                               form):
    """timeout_ms 0 means no deadline, and one too far ahead to represent
    never expires: neither may drop a chunk."""
    answer = Answer(schema, member)
    trusted_peers.script(member.method, {"messages": answer.hexes(), "interval_ms": 20})
    handler = Recorder()
    assert run_stream(form, member.builder(client.market_data).timeout_ms(timeout_ms), handler) is None
    assert handler.rows() == answer.rows


# ------------------------------------------------------------ re-entrancy

# The blocking calls a handler may try: each must be refused before anything
# is sent.
INNER_CALLS = {
    "view": lambda m, v: m.call(v),
    "list": lambda m, v: m.builder(v).list(),
    "stream": lambda m, v: m.builder(v).stream(lambda chunk: None),
}
REENTRANT_MEMBERS = [INDEX, OPTION, GREEKS]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("member", REENTRANT_MEMBERS, ids=repr)
def test_blocking_calls_inside_a_handler_are_refused_and_run_on_another_thread(trusted_peers, client, schema,
                                                                                member, form):
    """On the first chunk the handler tries each blocking call (refused with
    the fixed text, nothing sent), a view call with a bad argument (its own
    error, not the refusal), and the view call on a thread of its own
    (answered). The stream then goes on to its end."""
    peers = trusted_peers
    answer = Answer(schema, member)
    # The outer stream's answer, then the other thread's.
    peers.script(member.method, {"messages": answer.hexes()}, {"messages": answer.hexes(1)})
    view = client.market_data
    seen = {}

    def act(n, chunk):
        if n != 1:
            return
        for name, inner in INNER_CALLS.items():
            try:
                inner(member, view)
            except vantrel.OrvalisError as e:
                seen[name] = (type(e), str(e))
            else:
                seen[name] = "ran"
        try:
            member.call(view, timeout_ms=-1)
        except Exception as e:  # noqa: BLE001 - judged below
            seen["bad_argument"] = (type(e), getattr(e, "__notes__", []))
        seen["sent_meanwhile"] = len(peers.requests())
        other = {}
        t = threading.Thread(target=lambda: other.update(rows=rows_of(member.call(view))))
        t.start()
        t.join(WAIT)
        seen["other_thread"] = other.get("rows")

    handler = Recorder(act)
    assert run_stream(form, member.builder(view), handler) is None
    for name in INNER_CALLS:
        assert seen[name] == (vantrel.OrvalisError, REFUSAL), name
    assert seen["bad_argument"] == (OverflowError, ["while processing 'timeout_ms'"])
    assert seen["sent_meanwhile"] == 1  # the outer stream's request alone
    assert seen["other_thread"] == answer.rows[:2]
    assert handler.rows() == answer.rows
    assert len(peers.requests(member.method)) == 2


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("member", REENTRANT_MEMBERS, ids=repr)
def test_after_a_handler_raised_the_refusal_the_next_blocking_call_works(trusted_peers, client, schema, member,
                                                                        form):
    peers = trusted_peers
    answer = Answer(schema, member)
    peers.script(member.method, {"messages": answer.hexes()}, {"messages": answer.hexes()})
    view = client.market_data

    def act(n, chunk):
        member.builder(view).list()  # refused, uncaught

    handler = Recorder(act)
    got = outcome_of(form, member.builder(view), handler)
    assert type(got) is vantrel.OrvalisError and str(got) == REFUSAL
    assert len(handler.calls) == 1
    # The thread that ran the handler (for `stream`) is no longer inside one.
    assert rows_of(member.call(view)) == answer.rows
    assert len(peers.requests(member.method)) == 2


# ---------------------------------------------------------------- builders

BUILDER_MEMBERS = [OPTION, GREEKS, INDEX]


class DateLike:
    """A date whose strftime runs `inner` first: it runs while the setter
    given this value holds the builder."""

    def __init__(self, inner):
        self.inner, self.raised = inner, None

    def strftime(self, fmt):
        try:
            self.inner()
        except Exception as e:  # noqa: BLE001 - judged by the test
            self.raised = e
        return "20240103"


@pytest.mark.parametrize("inner, text", [
    ("list", "Already mutably borrowed"),
    ("stream", "Already mutably borrowed"),
    ("list_async", "Already mutably borrowed"),
    ("stream_async", "Already mutably borrowed"),
    ("setter", "Already borrowed"),
])
@pytest.mark.parametrize("member", BUILDER_MEMBERS[:2], ids=repr)
def test_a_terminal_or_setter_inside_a_setter_meets_the_borrow(trusted_peers, client, member, inner, text):
    """A terminal called while a setter of its builder runs (here from the
    setter's own argument conversion) raises "Already mutably borrowed", a
    setter "Already borrowed"; nothing is sent and the outer setter
    completes."""
    b = member.builder(client.market_data)
    calls = {
        "list": lambda: b.list(),
        "stream": lambda: b.stream(lambda chunk: None),
        "setter": lambda: b.end_time("09:31:00"),
    }

    async def in_loop(method):
        value = DateLike(lambda: getattr(b, method)(*([lambda chunk: None] if method == "stream_async" else [])))
        assert b.date(value) is b
        return value

    if inner in calls:
        value = DateLike(calls[inner])
        assert b.date(value) is b
    else:
        value = asyncio.run(in_loop(inner))
    assert type(value.raised) is RuntimeError and str(value.raised) == text, repr(value.raised)
    time.sleep(0.1)  # a request spawned anyway would reach the peer by now
    assert trusted_peers.requests() == []
    trusted_peers.script(member.method, {"messages": []})
    b.stream(lambda chunk: None)
    (sent,) = trusted_peers.requests(member.method)
    assert sent["query"]["params"]["date"] == "20240103"
    assert sent["query"]["params"]["end_time"] == "10:00:00"


@pytest.mark.parametrize("member", BUILDER_MEMBERS, ids=repr)
def test_a_setter_meets_a_list_in_progress_on_another_thread(trusted_peers, client, schema, member):
    """While one thread waits in list() (held at a gate), a setter of the
    same builder raises "Already borrowed" and changes nothing; once the
    list has returned it succeeds. A setter inside the builder's own
    stream() handler meets the same."""
    peers = trusted_peers
    answer = Answer(schema, member)
    peers.script(member.method, {"gate": "listing", "messages": answer.hexes()}, {"messages": answer.hexes()},
                 {"messages": answer.hexes()})
    b = member.builder(client.market_data)
    listed = {}
    t = threading.Thread(target=lambda: listed.update(rows=rows_of(b.list())))
    t.start()
    peers.wait_requests(1, member.method)
    with pytest.raises(RuntimeError) as info:
        b.end_time("09:31:00")
    assert str(info.value) == "Already borrowed"
    peers.release("listing")
    t.join(WAIT)
    assert listed["rows"] == answer.rows

    refused = []

    def act(n, chunk):
        try:
            b.end_time("09:31:00")
        except RuntimeError as e:
            refused.append(str(e))

    handler = Recorder(act)
    b.stream(handler)
    assert refused == ["Already borrowed"] * 3
    assert b.end_time("09:45:00") is b
    b.list()
    ends = [r["query"]["params"]["end_time"] for r in peers.requests(member.method)]
    assert ends == ["10:00:00", "10:00:00", "09:45:00"]


@pytest.mark.parametrize("member", BUILDER_MEMBERS, ids=repr)
def test_list_twice_sends_two_requests_and_later_setters_miss_a_pending_list_async(trusted_peers, client, schema,
                                                                                    member):
    peers = trusted_peers
    answer = Answer(schema, member)
    peers.script(member.method, *[{"messages": answer.hexes()}] * 4)
    b = member.builder(client.market_data)
    first, second = b.list(), b.list()
    assert rows_of(first) == rows_of(second) == answer.rows

    async def main():
        pending = b.list_async()
        # Set before the awaitable is awaited (and before its request can
        # have gone out): the pending request keeps the values of its call.
        assert b.end_time("09:45:00") is b
        return await pending

    assert rows_of(asyncio.run(main())) == answer.rows
    b.list()
    sent = [r["query"]["params"] for r in peers.requests(member.method)]
    assert len(sent) == 4
    assert sent[0] == sent[1] == sent[2]
    assert sent[2]["end_time"] == "10:00:00" and sent[3]["end_time"] == "09:45:00"
    assert {k: v for k, v in sent[3].items() if k != "end_time"} == {k: v for k, v in sent[2].items()
                                                                      if k != "end_time"}


# ------------------------------------------------------------------ stress

ROUNDS = 40


class KeptHandler:
    """A chunk handler that can be weakly referenced. Each list it is given
    gets a marker of ours appended: ticks cannot be weakly referenced and
    neither can lists, but a list that is still alive keeps its marker
    alive, so a dead marker proves that the list it was put in is gone."""

    def __init__(self, rng, slow_from):
        self.rng, self.slow_from = rng, slow_from
        self.calls = 0
        self.markers = []

    def __call__(self, chunk):
        self.calls += 1
        marker = Marker()
        chunk.append(marker)
        self.markers.append(weakref.ref(marker))
        if self.calls >= self.slow_from:
            # Slow calls from the chunk the round cancels at: the cancel
            # or the deadline often lands while one runs.
            time.sleep(self.rng.uniform(0, 0.02))


class Marker:
    pass


def test_cancelled_and_timed_out_streams_leave_no_handler_or_chunk_behind(trusted_peers, client, schema,
                                                                          python_failures):
    """40 rounds over two members: stream_async cancelled at a random chunk
    (or before any), and stream under a deadline of a few ms against a peer
    that sends chunks slowly and then holds. Every round ends with the
    cancellation or the deadline error; afterwards the peer has no stream
    open, nothing reached the interpreter's hooks, and every handler and
    every list handed to one are freed."""
    peers = trusted_peers
    rng = random.Random(4242)
    members = [OPTION, GREEKS]
    answers = {m.name: Answer(schema, m, chunks=6) for m in members}
    handlers, markers = [], []
    outcomes = Counter()

    async def cancelled(member, handler, chunks):
        pending = member.builder(client.market_data).stream_async(handler)
        limit = time.monotonic() + WAIT
        while handler.calls < chunks and time.monotonic() < limit:
            await asyncio.sleep(0.002)
        pending.cancel()
        try:
            await pending
        except asyncio.CancelledError:
            return "cancelled"
        return "done"

    for n in range(ROUNDS):
        member = members[n % 2]
        chunks = rng.randint(0, 4)
        peers.script(member.method, {"messages": answers[member.name].hexes(), "interval_ms": rng.randint(0, 15),
                                     "hold": True})
        handler = KeptHandler(rng, slow_from=chunks)
        if n % 4 < 2:
            outcomes[asyncio.run(cancelled(member, handler, chunks))] += 1
        else:
            try:
                member.builder(client.market_data).timeout_ms(rng.randint(1, 40)).stream(handler)
            except vantrel.DeadlineExceededError:
                outcomes["deadline"] += 1
        handlers.append(weakref.ref(handler))
        markers.append(handler.markers)
        del handler
    assert outcomes == {"cancelled": ROUNDS // 2, "deadline": ROUNDS // 2}
    peers.wait_calls_closed()
    time.sleep(SETTLE)  # handler calls still finishing on the pool
    gc.collect()
    assert python_failures == []
    assert [h for h in handlers if h() is not None] == []
    seen = [m for kept in markers for m in kept]
    assert seen, "no handler call happened in any round"
    assert [m for m in seen if m() is not None] == []
