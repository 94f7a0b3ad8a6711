"""The session peers of conftest.py as a plain grpcio client sees them: TLS
with the peer's own authority, scripting through the control endpoint
without a restart, requests recorded with their fields decoded, cancellations
recorded, the session check following the login peer, and the seeded trading
day on the wire.

Every wait has a generous limit that only guards against a hang; nothing here
measures time.
"""
import json
import ssl
import sys
import urllib.request
from pathlib import Path

import grpc
import pytest
import zstandard
from google.protobuf import any_pb2, descriptor_pb2, descriptor_pool, duration_pb2, message_factory

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "peers"))
import datasets  # noqa: E402
import fixtures  # noqa: E402

SERVICE = "/BetaEndpoints.BetaOrvalisTerminal/"
WAIT = 20  # seconds; a safety limit only
DAY = 20240102
UNAUTHENTICATED = (grpc.StatusCode.UNAUTHENTICATED, "invalid session")


@pytest.fixture(scope="module")
def pb(peers):
    return fixtures.load_schema(str(peers.schema_path))


@pytest.fixture(scope="module")
def channel(peers):
    ch = _channel(peers, peers.market_ca)
    yield ch
    ch.close()


def _channel(peers, ca_path):
    creds = grpc.ssl_channel_credentials(root_certificates=Path(ca_path).read_bytes())
    return grpc.secure_channel(f"{peers.host}:{peers.market_port}", creds, options=[("grpc.enable_http_proxy", 0)])


def request(pb, method, session, **params):
    """A request envelope built with the schema's own classes."""
    msg = getattr(pb, method[len("Get"):] + "Request")()
    msg.query_info.auth_token.session_uuid = session
    msg.query_info.client_type = "grpcio-test"
    for k, v in params.items():
        setattr(msg.params, k, v)
    return msg.SerializeToString()


def call(channel, body, method, metadata=()):
    return channel.unary_stream(SERVICE + method)(body, timeout=WAIT, metadata=metadata)


def outcome(stream):
    """The messages of a finished call as hex, or its status and text."""
    try:
        return [m.hex() for m in stream]
    except grpc.RpcError as e:
        return (e.code(), e.details())


# --- TLS -------------------------------------------------------------------


@pytest.mark.parametrize("ca, ok", [("market_ca", True), ("login_ca", False)])
def test_tls_trusts_only_the_peers_authority(peers, pb, ca, ok):
    ch = _channel(peers, getattr(peers, ca))
    try:
        got = outcome(call(ch, request(pb, "GetStockListSymbols", peers.default_session), "GetStockListSymbols"))
    finally:
        ch.close()
    if ok:
        assert got == []
        assert len(peers.requests()) == 1
    else:
        assert got[0] == grpc.StatusCode.UNAVAILABLE
        assert peers.requests() == []  # the handshake failed before any call


# --- control endpoint --------------------------------------------------------


def _status_classes():
    """google.rpc.Status and RetryInfo declared here from their published
    field numbers, to read the status details independently of the peer."""
    f = descriptor_pb2.FileDescriptorProto(name="test_status.proto", package="teststatus",
                                           dependency=["google/protobuf/duration.proto", "google/protobuf/any.proto"])
    status = f.message_type.add(name="Status")
    status.field.add(name="code", number=1, type=5, label=1)
    status.field.add(name="message", number=2, type=9, label=1)
    status.field.add(name="details", number=3, type=11, label=3, type_name=".google.protobuf.Any")
    retry = f.message_type.add(name="RetryInfo")
    retry.field.add(name="retry_delay", number=1, type=11, label=1, type_name=".google.protobuf.Duration")
    pool = descriptor_pool.DescriptorPool()
    for dep in (duration_pb2, any_pb2):
        pool.AddSerializedFile(dep.DESCRIPTOR.serialized_pb)
    pool.Add(f)
    get = message_factory.GetMessageClass
    return get(pool.FindMessageTypeByName("teststatus.Status")), get(pool.FindMessageTypeByName("teststatus.RetryInfo"))


SCRIPTED = [
    ({"messages": ["0a01", "0b02"], "interval_ms": 5}, {"messages": ["0a01", "0b02"]}),
    ({"status": 5, "message": "nope"}, {"status": (grpc.StatusCode.NOT_FOUND, "nope")}),
    ({"messages": ["01"], "status": 8, "message": "busy", "retry_seconds": 3, "retry_nanos": 500},
     {"status": (grpc.StatusCode.RESOURCE_EXHAUSTED, "busy"), "retry": (3, 500)}),
    ({"metadata": {"x-trailer": "t1"}, "initial_metadata": {"x-initial": "i1"}},
     {"messages": [], "trailing": ("x-trailer", "t1"), "initial": ("x-initial", "i1")}),
]


@pytest.mark.parametrize("script, expected", SCRIPTED)
def test_scripted_answers_without_restart(peers, pb, channel, script, expected):
    peers.script("GetStockHistoryTrade", script)
    body = request(pb, "GetStockHistoryTrade", peers.default_session, symbol="AAPL", date="20240102")
    stream = call(channel, body, "GetStockHistoryTrade")
    got = outcome(stream)
    assert got == expected.get("status", expected.get("messages"))
    trailing = dict(stream.trailing_metadata() or ())
    if "trailing" in expected:
        assert trailing[expected["trailing"][0]] == expected["trailing"][1]
    if "initial" in expected:
        assert dict(stream.initial_metadata())[expected["initial"][0]] == expected["initial"][1]
    if "retry" in expected:
        status_cls, retry_cls = _status_classes()
        status = status_cls.FromString(trailing["grpc-status-details-bin"])
        assert (status.code, status.message) == (grpc.StatusCode.RESOURCE_EXHAUSTED.value[0], "busy")
        (detail,) = status.details
        assert detail.type_url == "type.googleapis.com/google.rpc.RetryInfo"
        delay = retry_cls.FromString(detail.value).retry_delay
        assert (delay.seconds, delay.nanos) == expected["retry"]
    # The next call is the trading day's again.
    assert len(outcome(call(channel, body, "GetStockHistoryTrade"))) >= 1


def test_queue_order_method_then_any_then_dataset(peers, pb, channel):
    peers.script({"GetStockHistoryTrade": [{"messages": ["a1"]}, {"messages": ["a2"]}],
                  "*": [{"messages": ["b1"]}]})
    trade = request(pb, "GetStockHistoryTrade", peers.default_session, symbol="AAPL", date="20240102",
                    start_time="10:00", end_time="10:01")
    symbols = request(pb, "GetStockListSymbols", peers.default_session)
    assert outcome(call(channel, symbols, "GetStockListSymbols")) == ["b1"]
    assert outcome(call(channel, trade, "GetStockHistoryTrade")) == ["a1"]
    assert outcome(call(channel, trade, "GetStockHistoryTrade")) == ["a2"]
    # The queue is used up: the trading day answers again, other methods
    # end OK with nothing.
    assert len(outcome(call(channel, trade, "GetStockHistoryTrade"))) >= 1
    assert outcome(call(channel, symbols, "GetStockListSymbols")) == []
    # A queued script can take the dataset's rows under a rule of its own.
    peers.script("GetStockHistoryTrade", {"dataset": {"after_chunks": 0, "status": 14, "message": "gone"}})
    assert outcome(call(channel, trade, "GetStockHistoryTrade")) == (grpc.StatusCode.UNAVAILABLE, "gone")
    # Only the calls the dataset answered carry a window and an attempt.
    got = peers.requests("GetStockHistoryTrade")
    assert [(r.get("window") or {}).get("start_ms") for r in got] == [None, None, 36_000_000, 36_000_000]
    assert [r.get("attempt") for r in got] == [None, None, 1, 2]


@pytest.mark.parametrize("body", [["not a script"], {"*": "not a list"}, 7])
def test_control_refuses_a_body_it_cannot_queue(peers, body):
    with pytest.raises(AssertionError, match="400"):
        peers.script(body if isinstance(body, dict) else "*", *([] if isinstance(body, dict) else [body]))
    assert peers.requests() == []


# --- records ---------------------------------------------------------------


def test_requests_recorded_with_decoded_fields(peers, pb, channel):
    body = request(pb, "GetStockHistoryOhlc", peers.default_session, symbol="MSFT", interval="5m",
                   start_date="20240102", end_date="20240103", start_time="09:30", end_time="11:00")
    assert len(outcome(call(channel, body, "GetStockHistoryOhlc", metadata=[("x-test", "value")]))) >= 1
    outcome(call(channel, request(pb, "GetStockListDates", "someone-else", request_type="trade"),
                 "GetStockListDates"))
    first, second = peers.requests()
    assert (first["call"], first["method"]) == (0, SERVICE + "GetStockHistoryOhlc")
    assert first["metadata"]["x-test"] == "value"
    assert (first["session"], first["rejected"]) == (peers.default_session, False)
    assert first["query"]["params"] == {"symbol": "MSFT", "interval": "5m", "start_date": "20240102",
                                        "end_date": "20240103", "start_time": "09:30", "end_time": "11:00"}
    assert first["query"]["query_info"]["3"] == "grpcio-test"
    assert first["query"]["query_info"]["1"] == {"present": True, "session": peers.default_session}
    assert first["window"] == {"symbol": "MSFT", "start_date": "20240102", "end_date": "20240103",
                               "start_ms": 34_200_000, "end_ms": 39_600_000}
    assert bytes.fromhex(first["body"]) == body
    assert (second["call"], second["session"], second["rejected"]) == (1, "someone-else", True)
    assert second["query"]["params"] == {"request_type": "trade"}


@pytest.mark.parametrize("script, dataset", [({"messages": ["01"], "hold": True}, False),
                                             ({"dataset": {"hold": True, "after_chunks": 1}}, True)])
def test_cancellation_recorded(peers, pb, channel, script, dataset):
    body = request(pb, "GetStockHistoryTrade", peers.default_session, symbol="AAPL", date="20240102")
    assert len(outcome(call(channel, body, "GetStockHistoryTrade"))) >= 1  # finished: no cancellation
    peers.script("GetStockHistoryTrade", script)
    stream = call(channel, body, "GetStockHistoryTrade")
    next(stream)  # the peer holds the call open after this
    stream.cancel()
    (cancelled,) = peers.wait_cancellations(1)
    assert (cancelled["call"], cancelled["method"]) == (1, SERVICE + "GetStockHistoryTrade")
    assert ("window" in cancelled) == dataset
    if dataset:
        assert (cancelled["attempt"], cancelled["window"]["symbol"]) == (2, "AAPL")
    assert peers.next_event("cancelled")["method"] == SERVICE + "GetStockHistoryTrade"


# --- session ---------------------------------------------------------------


def login(peers, session_expected):
    ctx = ssl.create_default_context(cafile=peers.login_ca)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
    req = urllib.request.Request(peers.login_url, data=json.dumps({"email": "a@b.c", "password": "pw"}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    with opener.open(req, timeout=WAIT) as res:
        assert json.loads(res.read())["sessionId"] == session_expected


def test_session_follows_the_login_peer(peers, pb, channel):
    def answer(session):
        return outcome(call(channel, request(pb, "GetStockListSymbols", session), "GetStockListSymbols"))

    assert peers.session() == peers.default_session
    assert answer(peers.default_session) == []
    assert answer("not-a-session") == UNAUTHENTICATED

    # A scripted login issues another id, current once it is answered.
    peers.login_script({"session": "sess-scripted"})
    assert answer("sess-scripted") == UNAUTHENTICATED
    login(peers, "sess-scripted")
    assert peers.session() == "sess-scripted"
    assert (answer("sess-scripted"), answer(peers.default_session)) == ([], UNAUTHENTICATED)
    assert peers.login_requests()[-1]["body"] == {"email": "a@b.c", "password": "pw"}

    # A rotation takes effect at once, and the next login answers it.
    peers.set_session("sess-rotated")
    assert (answer("sess-scripted"), answer("sess-rotated")) == (UNAUTHENTICATED, [])
    login(peers, "sess-rotated")

    # Rejected calls take no queued script.
    peers.script("*", {"messages": ["c1"]})
    assert (answer("sess-scripted"), answer("sess-rotated")) == (UNAUTHENTICATED, ["c1"])
    assert [r["rejected"] for r in peers.requests()] == [False, True, True, False, True, True, False, True, False]

    peers.reset()
    assert peers.session() == peers.default_session
    assert peers.requests() == [] and peers.login_requests() == []
    assert answer(peers.default_session) == []


# --- the trading day on the wire ----------------------------------------------


def rows_of(pb, messages):
    """Headers and rows of a response, the cells as Python values (a price
    as (value, type))."""
    headers, rows = None, []
    for raw in messages:
        msg = pb.ResponseData.FromString(raw)
        data = msg.compressed_data
        if msg.compression_description.algo == 1:
            data = zstandard.ZstdDecompressor().decompress(data, max_output_size=msg.original_size)
        table = pb.DataTable.FromString(data)
        if headers is None:
            headers = list(table.headers)
        else:
            assert list(table.headers) == []  # later chunks carry none
        for row in table.data_table:
            out = []
            for v in row.values:
                kind = v.WhichOneof("data_type")
                out.append((v.Price.value, v.Price.type) if kind == "Price" else getattr(v, kind))
            rows.append(out)
    return headers, rows


def expected_rows(day, method, start_ms, end_ms, interval_ms):
    if method == "GetStockHistoryTrade":
        rows = day.trades("AAPL", DAY)
    elif method == "GetStockHistoryQuote":
        rows = day.sampled_quotes("AAPL", DAY, interval_ms) if interval_ms else day.quotes("AAPL", DAY)
    elif method == "GetStockHistoryTradeQuote":
        rows = day.trade_quotes("AAPL", DAY)
    else:
        rows = day.bars("AAPL", DAY, interval_ms)
    out = []
    for r in datasets.in_window(rows, start_ms, end_ms):
        cells = []
        for column, value in zip(r._fields, r):
            if column == "vwap":
                value = (value, datasets.VWAP_PRICE_TYPE)
            elif column in datasets.PRICE_COLUMNS:
                value = (value, datasets.PRICE_TYPE)
            cells.append(value)
        out.append(cells + ["AAPL"])
    return list(rows[0]._fields) + ["root"], out


@pytest.mark.parametrize("method, interval, interval_ms", [
    ("GetStockHistoryTrade", None, None),
    ("GetStockHistoryQuote", None, None),
    ("GetStockHistoryQuote", "1m", 60_000),
    ("GetStockHistoryTradeQuote", None, None),
    ("GetStockHistoryOhlc", "5m", 300_000),
])
def test_trading_day_rows_match_the_generator_however_cut(peers, pb, channel, method, interval, interval_ms):
    day = datasets.TradingDay(seed=peers.dataset["seed"], trades_per_day=peers.dataset["trades_per_day"])
    extra = {"interval": interval} if interval else {}

    def fetch(start, end):
        body = request(pb, method, peers.default_session, symbol="AAPL", date="2024-01-02", start_time=start,
                       end_time=end, **extra)
        got = outcome(call(channel, body, method))
        assert isinstance(got, list), got
        return rows_of(pb, [bytes.fromhex(m) for m in got])

    headers, whole = fetch("10:00", "12:00")
    want_headers, want = expected_rows(day, method, 36_000_000, 43_200_000, interval_ms)
    assert headers == want_headers
    assert whole == want and len(whole) > 10
    _, morning = fetch("10:00", "10:59:59.999")
    _, noon = fetch("11:00", "12:00")
    assert morning + noon == whole


def test_trading_day_is_plausible():
    day = datasets.TradingDay(seed=3, trades_per_day=3000)
    trades, quotes = day.trades("SPY", DAY), day.quotes("SPY", DAY)
    assert datasets.TradingDay(seed=3, trades_per_day=3000).trades("SPY", DAY) == trades  # seeded
    assert datasets.TradingDay(seed=4, trades_per_day=3000).trades("SPY", DAY) != trades
    assert all(datasets.OPEN_MS <= r.ms_of_day < datasets.CLOSE_MS for r in trades + quotes)
    assert [t.ms_of_day for t in trades] == sorted(t.ms_of_day for t in trades)
    assert all(a.sequence < b.sequence for a, b in zip(trades, trades[1:]))
    assert all(0 < q.bid < q.ask <= q.bid + 4 for q in quotes)
    for pair in day.trade_quotes("SPY", DAY):
        assert pair.quote_ms_of_day <= pair.ms_of_day and pair.bid <= pair.price <= pair.ask
    reference = datasets.reference_price("SPY")
    assert all(0.8 * reference < t.price < 1.2 * reference for t in trades)
    bars = day.bars("SPY", DAY, 60_000)
    assert len(bars) == 390 and sum(b.volume for b in bars) == sum(t.size for t in trades)
    assert all(b.low <= min(b.open, b.close) and b.high >= max(b.open, b.close) for b in bars)
