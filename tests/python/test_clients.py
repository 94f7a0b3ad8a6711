"""Client, AsyncClient and MarketDataClient against the fake login and
market-data services: connect, the session facts, close, the attribute
surfaces, and the view members in their blocking, asyncio and builder forms:
one table of members, one of a shape each (tick list, plain list, string
list; streamed or not; parameters on the view only), run in every form."""
import asyncio
import datetime as dt
import json
import sys
import threading
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import datasets  # noqa: E402
import fixtures  # noqa: E402
from stand_ins import WAIT  # noqa: E402

DAY = 20240102
REFUSAL = ("a synchronous market-data call was made from inside a Python streaming delivery handler, which "
           "would deadlock; issue the request from a background thread instead (a second client on the delivery "
           "thread is rejected the same way)")
CLOSED = "client is closed; construct a new client to make further calls"


@pytest.fixture
def client(client_config):
    # One stream per request, so requests and chunks are exactly those the
    # tests script and expect; the split path has its own suites.
    client_config.bulk_fetch = "off"
    with vantrel.Client(api_key="key-1", config=client_config) as c:
        yield c


def expected_trades(peers, symbol="AAPL", day=DAY):
    return datasets.TradingDay(**peers.dataset).trades(symbol, day)


# ------------------------------------------------------------ construction

MISSING = ("no authentication argument given \u2014 pass api_key=..., the email=... and password=... pair, or "
           "credentials=...")
CONFLICT = ("conflicting authentication arguments \u2014 pass exactly one of api_key, the email/password pair, "
            "or credentials")
INCOMPLETE = "email/password authentication needs both email= and password="


@pytest.mark.parametrize("kwargs, message", [
    ({}, MISSING),
    ({"api_key": "k", "credentials": "CREDS"}, CONFLICT),
    ({"api_key": "k", "email": "a@b.c", "password": "p"}, CONFLICT),
    ({"api_key": "k", "password": "p"}, CONFLICT),
    ({"email": "a@b.c"}, INCOMPLETE),
    ({"password": "p"}, INCOMPLETE),
])
def test_authentication_sources_are_checked_before_anything_is_sent(trusted_peers, client_config, kwargs,
                                                                    message):
    if kwargs.get("credentials") == "CREDS":
        kwargs["credentials"] = vantrel.Credentials("a@b.c", "pw")
    with pytest.raises(vantrel.ConfigError) as info:
        vantrel.Client(config=client_config, **kwargs)
    assert str(info.value) == message
    assert trusted_peers.login_requests() == []


@pytest.mark.parametrize("kwargs, name", [
    ({"credentials": 5}, "credentials"),
    ({"config": "production"}, "config"),
    ({"api_key": 7}, "api_key"),
    ({"api_key": "k", "market_data_type": 1}, "market_data_type"),
])
def test_argument_types_are_named(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        vantrel.Client(**kwargs)


def test_connect_reads_the_session_and_tiers(trusted_peers, client_config):
    client = vantrel.Client(email="  Someone@Example.COM ", password=" pw ", config=client_config)
    try:
        assert client.session_uuid() == trusted_peers.default_session
        assert client.subscription_info() == [("stock", "Value"), ("options", "Pro"), ("indices", "Unknown"),
                                              ("interest_rate", "Unknown")]
        assert repr(client) == "Client(market_data=connected, streaming=none)"
        # Credentials are normalised before they reach the wire.
        body = trusted_peers.login_requests()[-1]["body"]
        assert body["email"] == "someone@example.com"
        assert body["password"] == "pw"
    finally:
        client.close()


@pytest.mark.parametrize("tiers, labels", [
    ({"stockSubscription": 0, "optionsSubscription": 1, "indicesSubscription": 2, "interestRateSubscription": 3},
     ["Free", "Value", "Standard", "Pro"]),
    ({"stockSubscription": 3}, ["Pro", "Unknown", "Unknown", "Unknown"]),
])
def test_subscription_info_labels_the_login_tiers(trusted_peers, client_config, tiers, labels):
    body = {"sessionId": "5e55a1d0-0000-4000-8000-000000000001", "user": {"email": "x@y.z", **tiers}}
    trusted_peers.login_script({"status": 200, "body": json.dumps(body)})
    with vantrel.Client(api_key="k", config=client_config) as client:
        assert [label for _, label in client.subscription_info()] == labels
        assert [cls for cls, _ in client.subscription_info()] == ["stock", "options", "indices", "interest_rate"]


@pytest.mark.parametrize("configured, user, limit", [
    (3, {"stockSubscription": 3}, 3),
    (0, {"stockSubscription": 3}, 1),
    (None, {"stockSubscription": 1, "optionsSubscription": 2}, 4),
    (None, {"stockSubscription": 0}, 1),
    (None, {}, 1),
    (None, None, 4),
])
def test_max_concurrent_requests_is_the_pool_the_client_connected(trusted_peers, client_config, configured, user,
                                                                  limit):
    body = {"sessionId": "5e55a1d0-0000-4000-8000-000000000002"}
    if user is not None:
        body["user"] = {"email": "x@y.z", **user}
    trusted_peers.login_script({"status": 200, "body": json.dumps(body)})
    client_config.max_concurrent_requests = configured
    with vantrel.Client(api_key="k", config=client_config) as client:
        assert client.max_concurrent_requests == limit
    with pytest.raises(RuntimeError, match=CLOSED):
        client.max_concurrent_requests


def test_a_refused_login_raises_the_mapped_class(trusted_peers, client_config):
    trusted_peers.login_script({"status": 401, "body": "{}"})
    with pytest.raises(vantrel.AuthenticationError):
        vantrel.Client(api_key="bad", config=client_config)


def test_a_refused_port_raises_network_error(trusted_peers, client_config):
    client_config.market_data_port = 1
    with pytest.raises(vantrel.NetworkError):
        vantrel.Client(api_key="k", config=client_config)


def test_close_is_final_and_idempotent(client):
    view = client.market_data
    client.close()
    client.close()
    assert repr(client) == "Client(closed)"
    for read in (lambda: client.market_data, client.session_uuid, client.subscription_info):
        with pytest.raises(RuntimeError, match=CLOSED):
            read()
    # A view taken before the close keeps its own share of the client.
    assert len(view.stock_history_trade("AAPL", date=str(DAY), start_time="09:30:00", end_time="09:31:00")) > 0


def test_an_exception_in_a_with_block_propagates_after_the_close(client_config):
    with pytest.raises(ZeroDivisionError):
        with vantrel.Client(api_key="k", config=client_config) as client:
            1 / 0
    assert repr(client) == "Client(closed)"


# ---------------------------------------------------------- blocking calls

def test_stock_history_trade_returns_the_peers_rows(trusted_peers, client):
    rows = client.market_data.stock_history_trade("AAPL", date=str(DAY))
    want = expected_trades(trusted_peers)
    assert isinstance(rows, vantrel.TradeTickList)
    assert len(rows) == len(want)
    assert [t.sequence for t in rows.to_list()[:50]] == [w.sequence for w in want[:50]]
    (sent,) = [r["query"]["params"] for r in trusted_peers.requests("GetStockHistoryTrade")]
    assert sent == {"symbol": "AAPL", "date": str(DAY), "start_time": "09:30:00", "end_time": "16:00:00",
                    "venue": "nqb"}


def test_a_whole_day_reads_the_same_every_way(trusted_peers, client):
    # A day of trades is more than a response's first block of rows holds,
    # so the list keeps its rows in several runs; every read sees them all,
    # in order.
    rows = client.market_data.stock_history_trade("AAPL", date=str(DAY))
    want = [w.sequence for w in expected_trades(trusted_peers)]
    assert len(want) == 2000
    assert [t.sequence for t in rows] == want
    assert [t.sequence for t in rows.to_list()] == want
    assert [rows[i].sequence for i in range(len(rows))] == want
    assert [rows[i].sequence for i in range(-len(rows), 0)] == want
    assert [t.sequence for t in rows[::-1]] == want[::-1]
    assert [t.sequence for t in rows[1000:1100:3]] == want[1000:1100:3]
    assert rows.to_arrow().column("sequence").to_pylist() == want


@pytest.mark.parametrize("call, note", [
    (lambda v: v.stock_history_trade(5), "symbol"),
    (lambda v: v.stock_history_trade("AAPL", date=20240102), "date"),
    (lambda v: v.stock_history_trade("AAPL", timeout_ms=-1), "timeout_ms"),
    (lambda v: v.stock_history_trade("AAPL", timeout_ms=1.5), "timeout_ms"),
    (lambda v: v.stock_history_trade_quote("AAPL", exclusive=1), "exclusive"),
])
def test_argument_errors_raise_before_anything_is_sent(trusted_peers, client, call, note):
    with pytest.raises((TypeError, OverflowError, AttributeError)) as info:
        call(client.market_data)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [f"while processing '{note}'"])
    assert trusted_peers.requests() == []


@pytest.mark.parametrize("call, fragment", [
    (lambda v: v.stock_history_trade(), "missing 1 required positional argument: 'symbol'"),
    (lambda v: v.stock_history_trade("AAPL", "20240102"), "takes 2 positional arguments but 3 were given"),
    (lambda v: v.stock_history_trade("AAPL", day="x"), "got an unexpected keyword argument 'day'"),
    (lambda v: v.stock_history_trade("AAPL", symbol="MSFT"), "got multiple values for argument 'symbol'"),
])
def test_binding_errors_name_the_method(trusted_peers, client, call, fragment):
    with pytest.raises(TypeError) as info:
        call(client.market_data)
    assert str(info.value).startswith("MarketDataView.stock_history_trade() ")
    assert fragment in str(info.value)
    assert trusted_peers.requests() == []


@pytest.mark.parametrize("exclusive, sent", [("omitted", True), (None, True), (True, True), (False, False)])
def test_exclusive_reaches_the_wire(trusted_peers, client, exclusive, sent):
    kwargs = {} if exclusive == "omitted" else {"exclusive": exclusive}
    client.market_data.stock_history_trade_quote("AAPL", date=str(DAY), start_time="09:30:00",
                                                 end_time="09:30:10", **kwargs)
    params = trusted_peers.requests("GetStockHistoryTradeQuote")[0]["query"]["params"]
    assert params.get("exclusive", False) is sent


def test_a_malformed_response_raises_schema_mismatch_and_the_client_stays_usable(trusted_peers, client):
    # A well-formed message whose table is not a zstd frame.
    bad_table = "0a08" + "28b52ffddeadbeef" + "12020801" + "180a"
    trusted_peers.script("GetStockHistoryTrade", {"messages": [bad_table]})
    with pytest.raises(vantrel.SchemaMismatchError):
        client.market_data.stock_history_trade("AAPL", date=str(DAY))
    assert len(client.market_data.stock_history_trade("AAPL", date=str(DAY))) > 0


def test_a_deadline_raises_deadline_exceeded(trusted_peers, client):
    trusted_peers.script("GetStockHistoryTrade", {"hold": True})
    with pytest.raises(vantrel.DeadlineExceededError, match="Request deadline exceeded after 200 ms"):
        client.market_data.stock_history_trade("AAPL", date=str(DAY), timeout_ms=200)


# ------------------------------------------------------------------ asyncio

def test_async_call_and_not_found(trusted_peers, client):
    async def main():
        rows = await client.market_data.stock_history_quote_async("AAPL", date=str(DAY), interval="1m")
        assert isinstance(rows, vantrel.QuoteTickList) and len(rows) > 0
        trusted_peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data"})
        with pytest.raises(vantrel.NotFoundError):
            await client.market_data.stock_history_trade_async("AAPL", date=str(DAY))

    asyncio.run(main())


def test_async_without_a_running_loop_raises_at_the_call(trusted_peers, client):
    with pytest.raises(RuntimeError):
        client.market_data.stock_history_trade_async("AAPL", date=str(DAY))
    assert trusted_peers.requests() == []


def test_cancelled_awaitables_leave_nothing_open(trusted_peers, client):
    trusted_peers.script("*", *[{"hold": True}] * 20)

    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
        tasks = [asyncio.ensure_future(client.market_data.stock_history_trade_async("AAPL", date=str(DAY)))
                 for _ in range(20)]
        # As many as the client's request permits go out; the rest wait.
        await asyncio.to_thread(trusted_peers.wait_requests, 8)
        for t in tasks:
            t.cancel()
        for t in tasks:
            with pytest.raises(asyncio.CancelledError):
                await t
        await asyncio.sleep(0.1)
        return errors

    assert asyncio.run(main()) == []
    sent = len(trusted_peers.requests())
    assert 8 <= sent <= 20
    trusted_peers.wait_cancellations(sent)


def test_a_call_stop_ends_the_blocking_calls_of_the_threads_under_it_only(trusted_peers, client):
    # Three threads wait in held requests, two of them under one stop;
    # another thread sets it. A thread that is not the main one has no signal
    # handler to end its call, and vantrel.store's workers are such threads.
    trusted_peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "held"}] * 3)
    stop = vantrel._CallStop()
    ended = {}

    def call(name, under):
        try:
            if under:
                with stop:
                    client.market_data.stock_history_trade("AAPL", date=str(DAY))
            else:
                ended[name] = len(client.market_data.stock_history_trade("AAPL", date=str(DAY)))
        except BaseException as e:
            ended[name] = e

    threads = [threading.Thread(target=call, args=(name, name != "free")) for name in ("first", "second", "free")]
    for t in threads:
        t.start()
    trusted_peers.wait_requests(3, "GetStockHistoryTrade")
    assert not stop.is_set()
    threading.Thread(target=stop.set).start()
    for t in threads[:2]:
        t.join(WAIT)
    assert [type(ended.get(name)) for name in ("first", "second")] == [asyncio.CancelledError] * 2
    assert str(ended["first"]) == "the call was stopped" and stop.is_set()
    trusted_peers.wait_cancellations(2, "GetStockHistoryTrade")
    # The thread not under the stop still waits, and gets its rows.
    assert threads[2].is_alive() and "free" not in ended
    trusted_peers.release("held")
    threads[2].join(WAIT)
    assert ended["free"] == len(expected_trades(trusted_peers))
    # A call that starts under a stop set already ends without waiting for
    # the service, and outside it the same thread's calls go on as before.
    trusted_peers.script("GetStockHistoryTrade", {"hold": True})
    with stop, pytest.raises(asyncio.CancelledError):
        client.market_data.stock_history_trade("AAPL", date=str(DAY))
    trusted_peers.wait_cancellations(3, "GetStockHistoryTrade")
    # Held at the service for several of its slices, so that its wait looks
    # at the thread's stops, which the stop left.
    trusted_peers.script("GetStockHistoryTrade", {"dataset": True, "delay_ms": 200})
    assert len(client.market_data.stock_history_trade("AAPL", date=str(DAY))) == len(expected_trades(trusted_peers))


def test_async_client_connects_and_routes_attributes(client_config):
    creds = vantrel.Credentials.from_api_key("k")

    async def main():
        async with await vantrel.AsyncClient.connect(creds, client_config) as ac:
            assert repr(ac) == "AsyncClient(market_data=connected, streaming=none)"
            rows = await ac.stock_history_trade_async("AAPL", date=str(DAY), end_time="09:31:00")
            assert len(rows) > 0
            for name in ("session_uuid", "market_data", "stream", "stock_history_trade"):
                with pytest.raises(AttributeError, match=f"`{name}` is not on the async surface"):
                    getattr(ac, name)
            with pytest.raises(AttributeError) as info:
                ac.nothing_like_this_async
            assert "not on the async surface" not in str(info.value)
        assert repr(ac) == "AsyncClient(closed)"
        await ac.close()

    asyncio.run(main())


def test_async_client_dir_lists_what_it_forwards(client_config):
    ac = vantrel.AsyncClient(vantrel.Credentials.from_api_key("k"), client_config)
    listed = dir(ac)
    assert listed == sorted(set(listed))
    # Each kind of forwarded name: the view's, the flat-file namespace's and
    # the client's `*_async` methods, the client's two names, the stream
    # view's lifecycle methods; beside the class's own.
    for name in ("stock_history_trade_async", "option_eod_async", "flatfile_to_path_async", "streaming",
                 "flat_files", "subscribe", "batches", "close", "connect"):
        assert name in listed, name
    forwarded = set(listed) - set(dir(vantrel.AsyncClient))
    assert {n for n in dir(vantrel.MarketDataView) if n.endswith("_async")} < forwarded
    for name in forwarded:
        getattr(ac, name)  # resolves
    for name in ("stock_history_trade", "market_data", "stream", "session_uuid"):
        assert name not in listed, name

    async def close():
        await ac.close()

    asyncio.run(close())
    assert dir(ac) == listed  # read off the classes: a closed client lists the same


@pytest.mark.parametrize("args, name", [((None, "CONFIG"), "creds"), (("CREDS", None), "config")])
def test_async_connect_refuses_none(client_config, args, name):
    values = [vantrel.Credentials.from_api_key("k") if a == "CREDS" else client_config if a == "CONFIG" else a
              for a in args]
    with pytest.raises(TypeError, match=name):
        vantrel.AsyncClient.connect(*values)


def test_market_data_client_surface(client_config):
    blocked = vantrel._blocked_strave_methods()
    assert blocked == vantrel._blocked_strave_methods() and blocked is not vantrel._blocked_strave_methods()
    assert len(blocked) == 17 and blocked[-2:] == ["streaming", "stream"]
    md = vantrel.MarketDataClient(vantrel.Credentials.from_api_key("k"), client_config)
    assert repr(md) == "MarketDataClient(connected)"
    for name in blocked:
        with pytest.raises(AttributeError, match=f"does not expose `{name}`"):
            getattr(md, name)
    with pytest.raises(AttributeError) as info:
        md.ring_capacity
    assert "standalone" not in str(info.value)
    assert len(md.stock_history_trade("AAPL", date=str(DAY), end_time="09:31:00")) > 0
    assert isinstance(md.market_data, vantrel.MarketDataView)
    md.close()
    md.close()
    assert repr(md) == "MarketDataClient(closed)"
    with pytest.raises(RuntimeError, match=CLOSED):
        md.stock_history_trade
    with pytest.raises(AttributeError, match="does not expose `subscribe`"):
        md.subscribe


# ----------------------------------------------------------------- builders

def window(builder):
    return builder.date(str(DAY)).start_time("09:30:00").end_time("10:00:00")


def test_builder_list_and_setters(trusted_peers, client):
    b = client.market_data.stock_history_trade_builder("AAPL")
    assert window(b) is b
    first, second = b.list(), b.list()
    assert isinstance(first, vantrel.TradeTickList) and len(first) == len(second) > 0
    b.venue("utp")
    b.list()
    venues = [r["query"]["params"]["venue"] for r in trusted_peers.requests("GetStockHistoryTrade")]
    assert venues == ["nqb", "nqb", "utp"]
    with pytest.raises(TypeError):
        vantrel.StockHistoryTradeBuilder()
    with pytest.raises(TypeError, match="unexpected keyword argument 'timeout_ms'"):
        client.market_data.stock_history_trade_builder("AAPL", timeout_ms=5)


def test_stream_delivers_plain_lists_in_order(trusted_peers, client):
    chunks = []
    result = window(client.market_data.stock_history_trade_builder("AAPL")).stream(chunks.append)
    assert result is None
    assert all(type(c) is list for c in chunks) and len(chunks) > 1
    rows = [t for c in chunks for t in c]
    want = [w for w in expected_trades(trusted_peers) if w.ms_of_day < 36_000_001]
    assert [t.sequence for t in rows] == [w.sequence for w in want]


def test_a_handler_exception_stops_the_stream_and_is_raised(trusted_peers, client, raises_on_third_chunk):
    handler = raises_on_third_chunk
    with pytest.raises(ValueError) as info:
        window(client.market_data.stock_history_trade_builder("AAPL")).stream(handler)
    assert info.value is handler.boom and len(handler.calls) == 3


@pytest.mark.parametrize("handler, error, text", [
    (None, TypeError, "not callable"),
    ("coroutine", TypeError, "chunk handler returned a coroutine, which would never run; pass a plain function"),
])
def test_bad_handlers_fail_the_stream(client, handler, error, text):
    if handler == "coroutine":
        async def handler(chunk):
            return None
    with pytest.raises(error, match=text):
        window(client.market_data.stock_history_trade_builder("AAPL")).stream(handler)


def test_inside_a_handler_blocking_calls_and_setters_are_refused(trusted_peers, client):
    b = window(client.market_data.stock_history_trade_builder("AAPL"))
    seen = {}

    def handler(chunk):
        if seen:
            return
        with pytest.raises(vantrel.OrvalisError) as refused:
            client.session_uuid()
        seen["text"] = str(refused.value)
        with pytest.raises(RuntimeError, match="Already borrowed"):
            b.venue("utp")
        # Another thread is not inside a handler: it runs normally.
        other = {}
        t = threading.Thread(target=lambda: other.update(uuid=client.session_uuid()))
        t.start()
        t.join()
        seen["other"] = other.get("uuid")

    b.stream(handler)
    assert seen["text"] == REFUSAL and len(REFUSAL) == 227
    assert seen["other"] == trusted_peers.default_session
    b.venue("utp")  # free again once the stream has returned


def test_stream_async_delivers_and_raises_the_handler_error(client):
    async def main():
        b = window(client.market_data.stock_history_trade_builder("AAPL"))
        chunks = []
        assert await b.stream_async(chunks.append) is None
        assert len(chunks) > 1
        boom = KeyError("x")

        def handler(chunk):
            raise boom

        with pytest.raises(KeyError) as info:
            await b.stream_async(handler)
        assert info.value is boom

    asyncio.run(main())


# ------------------------------------------------------- every form of a member

EXPIRY = "20240119"
SPY = {"symbol": "SPY", "expiration": EXPIRY, "strike": "*", "right": "both"}
GREEKS = {"rate_type": "sofr", "version": "latest"}
GREEK_KEYWORDS = {"strike": "100", "right": "C", "annual_dividend": 1.5, "rate_type": vantrel.RateType.TREASURY_M3,
                  "rate_value": 5, "version": vantrel.Version.V1, "strike_range": 2}
GREEK_PARAMS = {"contract_spec": dict(SPY, strike="100", right="call"), "annual_dividend": 1.5,
                "rate_type": "treasury_m3", "rate_value": 5.0, "version": "1", "strike_range": 2}


class Member:
    """One view member: its required arguments; every optional keyword with a
    value; the query the peer decodes from the required arguments alone and
    from all of them (`builder_all`: what the builder forms send with every
    setter they have, when a keyword has none); the classes of the view's and
    of the builder's result; what the peer answers (a tick type's sample rows,
    or a column of texts)."""

    def __init__(self, name, required, optional, sent, sent_all, view_class, list_class, answer,
                 streams=False, builder_all=None):
        self.name, self.required, self.optional = name, required, dict(optional, timeout_ms=60_000)
        self.sent, self.sent_all, self.builder_all = sent, sent_all, builder_all or sent_all
        self.view_class, self.list_class, self.answer, self.streams = view_class, list_class, answer, streams
        self.method = "Get" + "".join(w.capitalize() for w in name.split("_"))

    def __repr__(self):
        return self.name


MEMBERS = [
    Member("stock_history_trade", ("AAPL",),
           {"date": dt.date(2024, 1, 2), "start_time": dt.time(9, 30), "end_time": "09:31:00",
            "venue": vantrel.Venue.UTP_CTA, "start_date": "2024-01-02", "end_date": str(DAY)},
           {"symbol": "AAPL", "start_time": "09:30:00", "end_time": "16:00:00", "venue": "nqb"},
           {"symbol": "AAPL", "date": str(DAY), "start_time": "09:30:00.000", "end_time": "09:31:00",
            "venue": "utp_cta", "start_date": str(DAY), "end_date": str(DAY)},
           vantrel.TradeTickList, vantrel.TradeTickList, "TradeTick", streams=True),
    Member("stock_snapshot_trade", (["MSFT", "AAPL"],), {"venue": "utp_cta", "min_time": "09:30"},
           {"symbols": ["MSFT", "AAPL"], "venue": "nqb"},
           {"symbols": ["MSFT", "AAPL"], "venue": "utp_cta", "min_time": "09:30"},
           vantrel.TradeTickList, vantrel.TradeTickList, "TradeTick"),
    Member("stock_list_symbols", (), {}, {}, {}, vantrel.StringList, vantrel.StringList, ("symbol", ["AAPL", "MSFT"])),
    Member("stock_list_dates", (vantrel.RequestType.TRADE, "AAPL"), {},
           {"request_type": "trade", "symbol": ["AAPL"]}, {"request_type": "trade", "symbol": ["AAPL"]},
           vantrel.StringList, vantrel.StringList, ("date", ["20240102", "20240103"])),
    # strike and right exist on the view only: the builder always sends the defaults.
    Member("option_list_dates", ("quote", "SPY", dt.date(2024, 1, 19)), {"strike": "100", "right": vantrel.Right.PUT},
           {"request_type": "quote", "contract_spec": SPY},
           {"request_type": "quote", "contract_spec": dict(SPY, strike="100", right="put")},
           vantrel.StringList, vantrel.StringList, ("date", ["20240102", "20240105"]),
           builder_all={"request_type": "quote", "contract_spec": SPY}),
    Member("option_snapshot_quote", ("SPY", EXPIRY),
           {"strike": "105", "right": "put", "max_dte": 30, "strike_range": -4, "min_time": dt.time(10, 0)},
           {"contract_spec": SPY},
           {"contract_spec": dict(SPY, strike="105", right="put"), "max_dte": 30, "strike_range": -4,
            "min_time": "10:00:00.000"},
           list, vantrel.QuoteTickList, "QuoteTick"),
    Member("option_snapshot_greeks_all", ("SPY", EXPIRY),
           dict(GREEK_KEYWORDS, stock_price=450.25, max_dte=7, min_time="10:00:00", use_market_value=True),
           {"contract_spec": SPY, **GREEKS, "use_market_value": False},
           dict(GREEK_PARAMS, stock_price=450.25, max_dte=7, min_time="10:00:00", use_market_value=True),
           list, vantrel.GreeksAllTickList, "GreeksAllTick"),
    Member("option_history_greeks_eod", ("SPY", EXPIRY, "20240102", dt.date(2024, 1, 3)),
           dict(GREEK_KEYWORDS, underlyer_use_nbbo=True, max_dte=7),
           {"contract_spec": SPY, "start_date": "20240102", "end_date": "20240103", **GREEKS,
            "underlyer_use_nbbo": False},
           dict(GREEK_PARAMS, start_date="20240102", end_date="20240103", underlyer_use_nbbo=True, max_dte=7),
           vantrel.GreeksEodTickList, vantrel.GreeksEodTickList, "GreeksEodTick", streams=True),
    Member("option_history_greeks_all", ("SPY", EXPIRY),
           dict(GREEK_KEYWORDS, date="20240102", interval=vantrel.Interval.M_1, start_time="09:30:00",
                end_time="10:00:00", start_date="20240102", end_date="20240102"),
           {"contract_spec": SPY, "start_time": "09:30:00", "end_time": "16:00:00", "interval": "1s", **GREEKS},
           dict(GREEK_PARAMS, date="20240102", interval="1m", start_time="09:30:00", end_time="10:00:00",
                start_date="20240102", end_date="20240102"),
           vantrel.GreeksAllTickList, vantrel.GreeksAllTickList, "GreeksAllTick", streams=True),
    Member("calendar_year", ("2024",), {}, {"year": "2024"}, {"year": "2024"},
           list, vantrel.CalendarDayList, "CalendarDay"),
]
FORMS = ["blocking", "async", "list", "list_async", "stream", "stream_async"]


@pytest.fixture(scope="module")
def schema(trusted_peers):
    return fixtures.load_schema(trusted_peers.schema_path)


def answer(schema, member):
    """The chunks the peer sends for every call of the member, and the rows
    they hold as Python objects."""
    if isinstance(member.answer, tuple):
        return fixtures.text_list_response(schema, *member.answer)
    chunks = fixtures.sample_response(schema, member.answer, rows=5, chunk_rows=2)
    return chunks, rows_of(vantrel.decode_response_bytes(member.name, chunks))


def run(view, member, form, keywords):
    """One request of `member` in `form` with `keywords` (setters of the same
    names on a builder, where it has them): (the result, the rows it
    delivered)."""
    if form in ("blocking", "async"):
        name = member.name if form == "blocking" else member.name + "_async"
        call = lambda: getattr(view, name)(*member.required, **keywords)  # noqa: E731
        result = call() if form == "blocking" else asyncio.run(awaited(call))
        return result, rows_of(result)
    builder = getattr(view, member.name + "_builder")(*member.required)
    for key, value in keywords.items():
        if hasattr(builder, key):
            assert getattr(builder, key)(value) is builder
    if form in ("list", "list_async"):
        result = builder.list() if form == "list" else asyncio.run(awaited(builder.list_async))
        return result, rows_of(result)
    chunks = []
    result = builder.stream(chunks.append) if form == "stream" else \
        asyncio.run(awaited(lambda: builder.stream_async(chunks.append)))
    assert all(type(c) is list for c in chunks) and len(chunks) > 1
    return result, [fields_of(t) for c in chunks for t in c]


async def awaited(make):
    return await make()


def rows_of(result):
    """The rows as comparable values: texts, or each tick's public fields."""
    if isinstance(result, vantrel.StringList):
        return list(result)
    return [fields_of(t) for t in (result if isinstance(result, list) else result.to_list())]


def fields_of(tick):
    return type(tick).__name__, {n: getattr(tick, n) for n in dir(tick)
                                 if not n.startswith("_") and not callable(getattr(tick, n))}


@pytest.mark.parametrize("member", MEMBERS, ids=repr)
@pytest.mark.parametrize("keywords", ["required", "all"])
def test_every_form_sends_one_query_and_delivers_the_rows(trusted_peers, client, schema, member, keywords):
    chunks, rows = answer(schema, member)
    forms = FORMS if member.streams else FORMS[:4]
    # One answer queued per call.
    trusted_peers.script(member.method, *[{"messages": [c.hex() for c in chunks]}] * len(forms))
    for form in forms:
        before = len(trusted_peers.requests())
        result, got = run(client.market_data, member, form, member.optional if keywords == "all" else {})
        requests = trusted_peers.requests()[before:]
        assert [r["method"].rsplit("/", 1)[-1] for r in requests] == [member.method], form
        want = member.sent if keywords == "required" else \
            member.sent_all if form in ("blocking", "async") else member.builder_all
        assert requests[0]["query"]["params"] == want, form
        expected_class = {"blocking": member.view_class, "async": member.view_class,
                          "list": member.list_class, "list_async": member.list_class}.get(form, type(None))
        assert type(result) is expected_class, form
        assert got == rows and len(got) > 1, form


# Every endpoint in every form, from the published surface: the required
# arguments alone, one value per parameter name.
sys.path.insert(0, str(ROOT / "tests" / "python" / "data"))
import signatures  # noqa: E402

REQUIRED_VALUES = {"symbol": "AAPL", "symbols": ["MSFT", "AAPL"], "expiration": dt.date(2024, 1, 19),
                   "start_date": "20240102", "end_date": dt.date(2024, 1, 3), "date": "2024-01-02",
                   "time_of_day": dt.time(10, 0), "request_type": vantrel.RequestType.QUOTE, "year": "2024"}
WIRE_TEXTS = {"symbol": "AAPL", "symbols": "MSFT", "expiration": "20240119", "start_date": "20240102",
              "end_date": "20240103", "date": "20240102", "time_of_day": "10:00:00", "request_type": "quote",
              "year": "2024"}
# A text list's column, by the last word of its name.
TEXT_COLUMNS = {"symbols": "symbol", "dates": "date", "expirations": "expiration", "strikes": "strike"}


def published(name):
    """(required parameter names, view result class, builder list class,
    whether the builder streams) of an endpoint, read off its signatures."""
    sig = signatures.SIGNATURES[f"MarketDataView.{name}"]
    head, returned = sig.rsplit(" -> ", 1)
    required = [p.split(":")[0] for p in head[1:-1].split(", *")[0].split(", ")[1:]]
    builder = signatures.SIGNATURES[f"MarketDataView.{name}_builder"].rsplit(" -> ", 1)[1]
    listed = signatures.SIGNATURES[f"{builder}.list"].rsplit(" -> ", 1)[1]
    view_class = list if returned.startswith("list[") else getattr(vantrel, returned)
    return required, view_class, getattr(vantrel, listed), "stream" in signatures.BUILDER_MEMBERS[builder]


def every_member():
    out = []
    for key in signatures.SIGNATURES:
        owner, name = key.split(".", 1)
        if owner != "MarketDataView" or name.endswith(("_async", "_builder")):
            continue
        required, view_class, list_class, streams = published(name)
        if list_class is vantrel.StringList:
            reply = (TEXT_COLUMNS[name.rsplit("_", 1)[1]],)
        else:
            reply = list_class.__name__[:-len("List")]
        out.append(Member(name, tuple(REQUIRED_VALUES[p] for p in required), {}, None, None, view_class,
                          list_class, reply, streams=streams))
    return out


EVERY_MEMBER = every_member()


# Every optional keyword, one value per parameter name: (the value given,
# its wire form). strike and right travel inside the contract selector.
OPTIONAL_VALUES = {
    "date": (dt.date(2024, 1, 2), "20240102"),
    "start_date": ("2024-01-02", "20240102"),
    "end_date": ("20240103", "20240103"),
    "start_time": (dt.time(9, 30), "09:30:00.000"),
    "end_time": ("10:00:00", "10:00:00"),
    "min_time": (dt.datetime(2024, 1, 2, 10, 0, 5), "10:00:05.000"),
    "interval": (vantrel.Interval.M_1, "1m"),
    "venue": ("utp_cta", "utp_cta"),
    "exclusive": (False, False),
    "strike": ("105.5", "105.5"),
    "right": ("P", "put"),
    "max_dte": (30, 30),
    "strike_range": (-4, -4),
    "symbol": ("SPY,QQQ", ["SPY", "QQQ"]),
    "annual_dividend": (1.5, 1.5),
    "rate_type": (vantrel.RateType.TREASURY_M3, "treasury_m3"),
    "rate_value": (5, 5.0),
    "stock_price": (450.25, 450.25),
    "version": (vantrel.Version.V1, "1"),
    "use_market_value": (True, True),
    "underlyer_use_nbbo": (True, True),
}
IN_SELECTOR = {"strike", "right"}


def optional_names(name):
    """The optional keywords of a view method that reach its query: timeout_ms
    and progress (the last, where a method has it) aside."""
    head = signatures.SIGNATURES[f"MarketDataView.{name}"].rsplit(" -> ", 1)[0]
    head = head.split(", progress: ", 1)[0].removesuffix(")")
    if ", *, " not in head:
        return []
    return [p.split(":")[0] for p in head[1:].split(", *, ")[1].split(", ") if not p.startswith("timeout_ms")]


def with_optionals(query, names):
    """`query` (what the required arguments alone send) with the wire form of
    each optional in `names`."""
    out = json.loads(json.dumps(query))
    for n in names:
        target = out["contract_spec"] if n in IN_SELECTOR else out
        target[n] = OPTIONAL_VALUES[n][1]
    return out


@pytest.mark.parametrize("member", EVERY_MEMBER, ids=repr)
def test_every_endpoint_sends_one_query_from_every_form(trusted_peers, client, schema, member):
    chunks, rows = answer(schema, member)
    forms = FORMS if member.streams else FORMS[:4]
    trusted_peers.script(member.method, *[{"messages": [c.hex() for c in chunks]}] * (2 * len(forms)))
    queries = []
    for form in forms:
        before = len(trusted_peers.requests())
        result, got = run(client.market_data, member, form, {})
        requests = trusted_peers.requests()[before:]
        assert [r["method"].rsplit("/", 1)[-1] for r in requests] == [member.method], form
        queries.append(requests[0]["query"]["params"])
        expected_class = {"blocking": member.view_class, "async": member.view_class,
                          "list": member.list_class, "list_async": member.list_class}.get(form, type(None))
        assert type(result) is expected_class, form
        assert got == rows and len(got) > 1, form
    assert all(q == queries[0] for q in queries), dict(zip(forms, queries))
    # Every required argument reaches the query, in its wire form.
    sent = json.dumps(queries[0])
    names = published(member.name)[0]
    assert all(f'"{WIRE_TEXTS[n]}' in sent for n in names), (names, queries[0])
    # Then every optional each form offers: a builder sends what it has
    # setters for, the view every keyword.
    optional = optional_names(member.name)
    keywords = {n: OPTIONAL_VALUES[n][0] for n in optional}
    setters = signatures.BUILDER_MEMBERS[published_builder(member.name)]
    for form in forms:
        before = len(trusted_peers.requests())
        run(client.market_data, member, form, dict(keywords, timeout_ms=60_000))
        requests = trusted_peers.requests()[before:]
        assert [r["method"].rsplit("/", 1)[-1] for r in requests] == [member.method], form
        offered = optional if form in ("blocking", "async") else [n for n in optional if n in setters]
        assert requests[0]["query"]["params"] == with_optionals(queries[0], offered), form


def published_builder(name):
    return signatures.SIGNATURES[f"MarketDataView.{name}_builder"].rsplit(" -> ", 1)[1]


# The public members of each builder class, in their method-table order: the
# setters the class has (optional ones in parameter order, then the required
# ones), timeout_ms and the terminals.
BUILDER_MEMBERS = {
    "StockHistoryTradeBuilder": "date start_time end_time venue start_date end_date symbol",
    "StockSnapshotTradeBuilder": "venue min_time symbols",
    "StockListSymbolsBuilder": "",
    "StockListDatesBuilder": "request_type symbol",
    "OptionListDatesBuilder": "request_type symbol expiration",
    "OptionSnapshotQuoteBuilder": "strike right max_dte strike_range min_time symbol expiration",
    "OptionSnapshotGreeksAllBuilder": "strike right annual_dividend rate_type rate_value stock_price version max_dte "
                                      "strike_range min_time use_market_value symbol expiration",
    "OptionHistoryGreeksEodBuilder": "strike right annual_dividend rate_type rate_value version underlyer_use_nbbo "
                                     "max_dte strike_range symbol expiration start_date end_date",
    "OptionHistoryGreeksAllBuilder": "strike right date interval start_time end_time annual_dividend rate_type "
                                     "rate_value version strike_range start_date end_date symbol expiration",
    "CalendarYearBuilder": "year",
}
STREAMED = {"StockHistoryTradeBuilder", "OptionHistoryGreeksEodBuilder", "OptionHistoryGreeksAllBuilder"}


@pytest.mark.parametrize("name", sorted(BUILDER_MEMBERS))
def test_builder_classes_have_their_setters_and_terminals(name):
    cls = getattr(vantrel, name)
    terminals = ["timeout_ms", "list", "list_async"] + (["stream", "stream_async"] if name in STREAMED else [])
    assert [n for n in vars(cls) if not n.startswith("_")] == BUILDER_MEMBERS[name].split() + terminals
    assert cls.__module__ == "vantrel"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
