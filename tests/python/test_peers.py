"""The fake services under tests/peers, driven over the wire the way the C++
suites drive them: per-method scripts, the session check and the barrier of
fake_market_data.py (through grpcio), cut responses, per-connection modes and
the accept limit of raw_h2_peer.py (through the h2 package on a plain
socket), and scripted session ids of fake_login.py (through urllib), over
HTTP/2 as well for a client that takes it, or alone (the h2 package over TLS),
and the S3 server of s3_stand_in.py (through s3fs).

Every wait has a generous limit that only guards against a hang; nothing here
measures time.
"""
import json
import socket
import ssl
import sys
import urllib.request
import uuid
from concurrent import futures
from pathlib import Path

import grpc
import h2.config
import h2.connection
import h2.events
import pytest

PEERS = Path(__file__).resolve().parents[2] / "tests" / "peers"
sys.path.insert(0, str(PEERS))
import fake_login  # noqa: E402
from stand_ins import PeerProcess  # noqa: E402

SERVICE = "/BetaEndpoints.BetaOrvalisTerminal/"
WAIT = 20  # seconds; a safety limit only


@pytest.fixture
def start():
    started = []

    def run(script, *args, ready="ready"):
        peer = PeerProcess(PEERS / script, *args)
        started.append(peer)
        assert ready is None or peer.ready.get("event") == ready, peer.ready
        return peer

    yield run
    for peer in started:
        peer.stop()


# --- fake_market_data.py ---------------------------------------------------


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def field(number, body):
    return varint(number << 3 | 2) + varint(len(body)) + body


def envelope(session=None):
    """A request: QueryInfo (an AuthToken with `session`, a client type)
    and some parameters after it."""
    token = field(1, session.encode()) if session is not None else b""
    query_info = field(1, token) + field(3, b"python")
    return field(1, query_info) + field(2, field(2, b"AAPL"))


@pytest.fixture
def market(start):
    channels = []

    def run(scenario):
        peer = start("fake_market_data.py", json.dumps(scenario))
        channel = grpc.insecure_channel(f"127.0.0.1:{peer.ready['port']}", options=[("grpc.enable_http_proxy", 0)])
        channels.append(channel)

        def call(method, session=None):
            stub = channel.unary_stream(SERVICE + method)
            return stub(envelope(session), timeout=WAIT)

        return peer, call

    yield run
    for channel in channels:
        channel.close()


def answer(stream):
    """The messages of a finished call as hex, or the status code and text
    it failed with."""
    try:
        return [m.hex() for m in stream]
    except grpc.RpcError as e:
        return (e.code(), e.details())


def test_market_data_scripts_per_method_and_shared_fallback(market):
    peer, call = market({
        "methods": {"GetStockHistoryTrade": [{"messages": ["01"]}, {"messages": ["02"]}],
                    SERVICE + "GetStockHistoryQuote": [{"status": 5, "message": "nope"}]},
        "calls": [{"messages": ["a1"]}, {"messages": ["a2"]}],
    })
    assert answer(call("GetStockHistoryTrade")) == ["01"]
    assert answer(call("GetStockListSymbols")) == ["a1"]
    assert answer(call("GetStockHistoryTrade")) == ["02"]
    assert answer(call("GetStockHistoryQuote")) == (grpc.StatusCode.NOT_FOUND, "nope")
    assert answer(call("GetStockHistoryTrade")) == ["02"]  # the last script repeats
    assert answer(call("GetStockListDates")) == ["a2"]  # listed methods never used up "calls"
    assert answer(call("GetStockListDates")) == ["a2"]
    methods = [peer.next_event("request")["method"].rsplit("/", 1)[-1] for _ in range(7)]
    assert methods == ["GetStockHistoryTrade", "GetStockListSymbols", "GetStockHistoryTrade",
                       "GetStockHistoryQuote", "GetStockHistoryTrade", "GetStockListDates", "GetStockListDates"]


def test_market_data_session_check_and_switch(market):
    peer, call = market({"session": "sess-1",
                         "calls": [{"messages": ["01"]}, {"messages": ["02"]}, {"messages": ["03"]}]})
    unauthenticated = (grpc.StatusCode.UNAUTHENTICATED, "invalid session")
    assert answer(call("GetStockListSymbols", "sess-1")) == ["01"]
    assert answer(call("GetStockListSymbols", "sess-2")) == unauthenticated
    assert answer(call("GetStockListSymbols")) == unauthenticated
    assert [peer.next_event("request")["session"] for _ in range(3)] == ["sess-1", "sess-2", None]

    peer.send({"session": "sess-2"})
    assert peer.next_event("session")["session"] == "sess-2"
    assert answer(call("GetStockListSymbols", "sess-1")) == unauthenticated
    # Rejected calls used no script: the first accepted call after the one
    # that succeeded gets the second.
    assert answer(call("GetStockListSymbols", "sess-2")) == ["02"]

    peer.send({"session": None})
    peer.next_event("session")
    assert answer(call("GetStockListSymbols", "anything")) == ["03"]


def test_market_data_barrier_holds_calls_until_enough_arrived(market):
    peer, call = market({"barrier": 3, "session": "good", "calls": [{"messages": ["01"]}]})
    with futures.ThreadPoolExecutor(4) as pool:
        first = [pool.submit(lambda s=s: answer(call("GetStockListSymbols", s))) for s in ("good", "bad")]
        peer.next_event("request")
        peer.next_event("request")
        # Two of three have arrived: neither may have had an answer, the
        # rejection included.
        assert not any(f.done() for f in first)
        third = pool.submit(lambda: answer(call("GetStockListSymbols", "good")))
        assert peer.next_event("barrier")["calls"] == 3
        results = sorted(str(f.result(timeout=WAIT)) for f in first + [third])
    assert results == sorted([str(["01"]), str(["01"]),
                              str((grpc.StatusCode.UNAUTHENTICATED, "invalid session"))])
    # Open for good: a later call is not held.
    assert answer(call("GetStockListSymbols", "good")) == ["01"]


# --- raw_h2_peer.py --------------------------------------------------------

HEADERS = [(":method", "POST"), (":scheme", "http"), (":path", SERVICE + "GetStockListSymbols"),
           (":authority", "127.0.0.1"), ("content-type", "application/grpc"), ("te", "trailers")]


def grpc_frame(hex_body):
    body = bytes.fromhex(hex_body)
    return b"\x00" + len(body).to_bytes(4, "big") + body


class H2Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.data = {}  # stream id -> DATA bytes received

    def request(self):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, HEADERS)
        self.conn.send_data(sid, grpc_frame("0a00"), end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        return sid

    def until(self, want):
        """Events until one that `want` accepts (returned with all before
        it), or the end of the connection (None last)."""
        seen = []
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                seen.append(None)
                return seen
            for ev in self.conn.receive_data(chunk):
                if isinstance(ev, h2.events.DataReceived):
                    self.data[ev.stream_id] = self.data.get(ev.stream_id, b"") + ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                seen.append(ev)
                if want(ev):
                    out = self.conn.data_to_send()
                    if out:
                        self.sock.sendall(out)
                    return seen
            out = self.conn.data_to_send()
            if out:
                self.sock.sendall(out)

    def close(self):
        self.sock.close()


def test_raw_h2_connection_modes_and_accept_limit(start):
    peer = start("raw_h2_peer.py", json.dumps({
        "connections": ["silent", "close", "reset", "h2"],
        "accept_limit": 4,
        "calls": [{"messages": ["01"]}],
    }))
    port = peer.ready["port"]

    silent = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    assert peer.next_event("accepted") == {"event": "accepted", "index": 0, "mode": "silent"}
    silent.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")

    closed = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    assert peer.next_event("accepted") == {"event": "accepted", "index": 1, "mode": "close"}
    assert closed.recv(100) == b""  # a plain end, nothing sent
    closed.close()

    # The reset reaches the client's read, or its connect already when the
    # peer accepted and reset before the connecting thread ran again (as on a
    # loaded machine): either way the connection ends in a reset.
    with pytest.raises(ConnectionResetError):
        reset = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        try:
            reset.recv(100)
        finally:
            reset.close()
    assert peer.next_event("accepted") == {"event": "accepted", "index": 2, "mode": "reset"}

    client = H2Client(port)
    assert peer.next_event("accepted") == {"event": "accepted", "index": 3, "mode": "h2"}
    assert peer.next_event("listener_closed")["accepted"] == 4
    sid = client.request()
    events = client.until(lambda ev: isinstance(ev, h2.events.StreamEnded))
    trailers = next(ev for ev in events if isinstance(ev, h2.events.TrailersReceived))
    assert (b"grpc-status", b"0") in trailers.headers
    assert client.data[sid] == grpc_frame("01")
    client.close()
    assert sorted(peer.next_event("closed")["index"] for _ in range(3)) == [1, 2, 3]

    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=WAIT)

    # The silent connection got the client's preface and never a byte back:
    # its socket is still open and empty, so a read finds nothing.
    silent.setblocking(False)
    with pytest.raises(BlockingIOError):
        silent.recv(100)
    silent.close()


def test_raw_h2_rst_after_messages(start):
    peer = start("raw_h2_peer.py", json.dumps({
        "calls": [{"messages": ["01", "02", "03"], "after_messages": 2, "then": {"rst": 7}}],
    }))
    client = H2Client(peer.ready["port"])
    sid = client.request()
    events = client.until(lambda ev: isinstance(ev, h2.events.StreamReset))
    assert events[-1].error_code == 7
    assert not any(isinstance(ev, h2.events.TrailersReceived) for ev in events)
    assert client.data[sid] == grpc_frame("01") + grpc_frame("02")
    cut = peer.next_event("cut")
    assert (cut["stream_id"], cut["action"], cut["code"], cut["messages"]) == (sid, "rst", 7, 2)
    client.close()


def test_raw_h2_goaway_after_messages_per_connection(start):
    peer = start("raw_h2_peer.py", json.dumps({
        "connections": [
            {"calls": [{"messages": ["aa"]}, {"messages": ["01", "02"], "after_messages": 1, "then": {"goaway": 2}}]},
            {"calls": [{"messages": ["01"], "after_messages": 0, "then": {"goaway": 0, "processed": True,
                                                                             "close": True}}]},
        ],
    }))
    port = peer.ready["port"]

    # The stream cut is not processed: the last stream id is the one before.
    client = H2Client(port)
    first = client.request()
    client.until(lambda ev: isinstance(ev, h2.events.StreamEnded))
    second = client.request()
    events = client.until(lambda ev: isinstance(ev, h2.events.ConnectionTerminated))
    assert (events[-1].error_code, events[-1].last_stream_id) == (2, first)
    assert client.data[second] == grpc_frame("01")
    assert peer.next_event("cut")["last_stream_id"] == first
    # The connection stays up after the GOAWAY: a PING still gets its ACK.
    client.sock.sendall(b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"12345678")
    answer = b""
    while b"\x06\x01\x00\x00\x00\x0012345678" not in answer:
        chunk = client.sock.recv(65536)
        assert chunk, "connection closed before the PING ACK"
        answer += chunk
    client.close()

    # The second connection numbers its requests from 0, names its stream as
    # processed, sends no message and closes the connection after the GOAWAY.
    client = H2Client(port)
    sid = client.request()
    events = client.until(lambda ev: False)
    assert events[-1] is None
    goaway = next(ev for ev in events if isinstance(ev, h2.events.ConnectionTerminated))
    assert (goaway.error_code, goaway.last_stream_id) == (0, sid)
    assert client.data.get(sid, b"") == b""
    assert any(isinstance(ev, h2.events.ResponseReceived) for ev in events)
    client.close()


def test_raw_h2_beats_then_a_freeze_and_a_response_behind_a_ping(start):
    peer = start("raw_h2_peer.py", json.dumps({
        "calls": [{"messages": ["01"], "after_messages": 1, "then": {"beat_ms": 50, "freeze_after_pings": 2}},
                  {"messages": ["02"], "respond_after_ping": True}],
    }))
    client = H2Client(peer.ready["port"])
    client.sock.settimeout(WAIT)
    sid = client.request()
    beats = 0

    def beat(ev):
        nonlocal beats
        beats += isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid and ev.data == b""
        return beats == 3

    client.until(beat)  # empty DATA frames, the stream open
    assert client.data[sid] == grpc_frame("01")
    assert peer.next_event("cut")["action"] == "beat"

    # The second request waits for the next PING; its answer comes behind the ACK.
    second = client.request()
    client.conn.ping(b"pingpin1")
    client.sock.sendall(client.conn.data_to_send())
    events = client.until(lambda ev: isinstance(ev, h2.events.StreamEnded) and ev.stream_id == second)
    kinds = [type(ev) for ev in events if isinstance(ev, (h2.events.PingAckReceived, h2.events.ResponseReceived))
             and getattr(ev, "stream_id", second) == second]
    assert kinds == [h2.events.PingAckReceived, h2.events.ResponseReceived]
    assert client.data[second] == grpc_frame("02")
    assert peer.next_event("ping")["answered"] == 1

    client.conn.ping(b"pingpin2")
    client.sock.sendall(client.conn.data_to_send())
    client.until(lambda ev: isinstance(ev, h2.events.PingAckReceived))
    assert peer.next_event("frozen")["pings"] == 2
    # Frozen: a PING is seen but never answered, and no beat comes.
    client.conn.ping(b"pingpin3")
    client.sock.sendall(client.conn.data_to_send())
    assert [peer.next_event("ping")["answered"] for _ in range(2)] == [2, 2]
    client.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        client.sock.recv(65536)
    client.close()


def test_raw_h2_tcp_close_after_messages(start):
    peer = start("raw_h2_peer.py", json.dumps({
        "calls": [{"messages": [{"size": 70000, "fill": 98}, "02", "03"], "after_messages": 2, "then": "close"}],
    }))
    client = H2Client(peer.ready["port"])
    sid = client.request()
    events = client.until(lambda ev: False)
    assert events[-1] is None  # the end of the connection, no frame before it
    assert not any(isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated,
                                   h2.events.TrailersReceived)) for ev in events)
    assert client.data[sid] == b"\x00" + (70000).to_bytes(4, "big") + b"b" * 70000 + grpc_frame("02")
    assert peer.next_event("cut")["action"] == "close"
    client.close()


# --- fake_login.py ---------------------------------------------------------

NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(port, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with NO_PROXY.open(req, timeout=WAIT) as res:
        return res.status, json.loads(res.read())


def test_login_scripted_session_ids(start):
    peer = start("fake_login.py", ready=None)
    port = peer.ready["port"]
    login = "/identity/terminal/auth_user"
    credentials = {"email": "someone@example.com", "password": "pw"}
    status, default = post(port, login, credentials)
    assert status == 200

    post(port, "/__script", [{"session": "aaaa-1", "delay": 0.05}, {"session": "aaaa-2", "headers": {"X-A": "b"}}])
    for expected in ("aaaa-1", "aaaa-2", default["sessionId"]):
        status, body = post(port, login, credentials)
        assert status == 200
        assert body == dict(default, sessionId=expected)

    post(port, "/__default", {"session": "bbbb-1"})
    assert post(port, login, credentials) == (200, dict(default, sessionId="bbbb-1"))
    assert post(port, login, credentials) == (200, dict(default, sessionId="bbbb-1"))


def h2_post(port, ca_pem, path, body, method="POST"):
    """One POST (or, with `method`, another request; a body of None sends
    none) over HTTP/2 (TLS, ALPN "h2" alone): the status, the JSON answer."""
    context = ssl.create_default_context(cafile=ca_pem)
    context.set_alpn_protocols(["h2"])
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw, \
            context.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
        assert sock.selected_alpn_protocol() == "h2"
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", method), (":scheme", "https"), (":path", path),
                                (":authority", f"127.0.0.1:{port}"), ("content-type", "application/json")],
                          end_stream=body is None)
        if body is not None:
            conn.send_data(sid, json.dumps(body).encode(), end_stream=True)
        sock.sendall(conn.data_to_send())
        status, data = None, b""
        while True:
            chunk = sock.recv(65536)
            assert chunk, "the connection closed before the answer ended"
            for ev in conn.receive_data(chunk):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    data += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    return status, json.loads(data)
            sock.sendall(conn.data_to_send())


def test_an_http2_only_login_service_speaks_http2_to_every_client(start):
    peer = start("fake_login.py", "--tls", "--h2-only", ready=None)
    port, ca_pem = peer.ready["port"], peer.ready["ca_pem"]
    status, answer = h2_post(port, ca_pem, "/identity/terminal/auth_user", {"apiKey": "k1"})
    assert (status, answer["sessionId"]) == (200, fake_login.DEFAULT_SESSION)
    # A client that offers HTTP/1.1 alone agrees on no protocol, and where it
    # waits for a status line it reads HTTP/2's first frame: the service's
    # SETTINGS, on stream 0.
    context = ssl.create_default_context(cafile=ca_pem)
    context.set_alpn_protocols(["http/1.1"])
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw, \
            context.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
        assert sock.selected_alpn_protocol() is None
        sock.sendall(b"POST /identity/terminal/auth_user HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    assert len(received) >= 9, received
    assert received[3] == 0x4 and int.from_bytes(received[5:9], "big") == 0, received[:9]
    assert b"HTTP/1." not in received


def test_a_login_service_that_refuses_http1_ends_the_handshake_of_a_client_that_offers_it_alone(start):
    peer = start("fake_login.py", "--tls", "--refuse-http1", ready=None)
    port, ca_pem = peer.ready["port"], peer.ready["ca_pem"]

    def handshake(offer):
        """The protocol a client of this ALPN offer (None: no offer) agreed
        on, or the text of the TLS error that ended its handshake."""
        context = ssl.create_default_context(cafile=ca_pem)
        if offer is not None:
            context.set_alpn_protocols(offer)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw, \
                    context.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
                return sock.selected_alpn_protocol()
        except ssl.SSLError as e:
            return str(e)

    # Refused by the service's TLS stack itself, with TLS's alert for "none
    # of your protocols" (which Python's ssl names by its text alone); a
    # client that offers "h2", first or not, or no protocol at all, is served.
    outcomes = [handshake(offer) for offer in (["http/1.1"], ["spdy/3", "http/1.1"], ["http/1.1", "h2"], None)]
    assert outcomes[2:] == ["h2", None], outcomes
    assert all("tlsv1 alert no application protocol" in o for o in outcomes[:2]), outcomes
    status, answer = h2_post(port, ca_pem, "/identity/terminal/auth_user", {"apiKey": "k1"})
    assert (status, answer["sessionId"]) == (200, fake_login.DEFAULT_SESSION)
    assert h2_post(port, ca_pem, "/__refused", None, method="GET") == (200, [["http/1.1"], ["spdy/3", "http/1.1"]])
    assert h2_post(port, ca_pem, "/__reset", {}) == (200, {})
    assert h2_post(port, ca_pem, "/__refused", None, method="GET") == (200, [])


def test_login_over_http2_for_a_client_that_takes_it(start):
    peer = start("fake_login.py", "--tls", "--h2", ready=None)
    port, ca_pem = peer.ready["port"], peer.ready["ca_pem"]
    login = "/identity/terminal/auth_user"
    over_h1 = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                          urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca_pem)))

    def h1_post(path, body):
        req = urllib.request.Request(f"https://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with over_h1.open(req, timeout=WAIT) as res:
            return res.status, json.loads(res.read())

    # The steps and the control API are the same over either protocol; an
    # answer larger than the client's first windows arrives whole.
    assert h2_post(port, ca_pem, "/__script", [{"session": "cccc-1"}, {"action": "oversized"}]) == (200, {})
    status, first = h2_post(port, ca_pem, login, {"apiKey": "k1"})
    assert (status, first["sessionId"]) == (200, "cccc-1")
    status, big = h2_post(port, ca_pem, login, {"apiKey": "k2"})
    assert status == 200 and len(big["pad"]) > 64 * 1024
    status, third = h1_post(login, {"apiKey": "k3"})
    assert (status, third["sessionId"]) == (200, fake_login.DEFAULT_SESSION)
    with over_h1.open(f"https://127.0.0.1:{port}/__requests", timeout=WAIT) as res:
        recorded = json.loads(res.read())
    assert [(r["protocol"], r["path"], r["body"]) for r in recorded] == [
        ("HTTP/2", login, {"apiKey": "k1"}),
        ("HTTP/2", login, {"apiKey": "k2"}),
        ("HTTP/1.1", login, {"apiKey": "k3"}),
    ]


# --- s3_stand_in.py ----------------------------------------------------------


def test_s3_stand_in_serves_s3fs_and_logs_each_request(s3):
    import s3fs

    fs = s3fs.S3FileSystem(**s3.storage_options, skip_instance_cache=True)
    prefix = f"peers-{uuid.uuid4().hex}"
    one, two = f"{s3.bucket}/{prefix}/a/one.bin", f"{s3.bucket}/{prefix}/b/two.bin"
    s3.reset_requests()
    fs.pipe_file(one, b"one")
    fs.pipe_file(two, b"two" * 1000)
    assert fs.find(f"{s3.bucket}/{prefix}") == [one, two]
    assert fs.cat_file(two) == b"two" * 1000
    # S3's conditional create: the object is there, so the PUT is refused.
    with pytest.raises(FileExistsError):
        fs.pipe_file(one, b"again", IfNoneMatch="*")
    assert fs.cat_file(one) == b"one"
    assert [(r["op"], r["key"], r["status"]) for r in s3.requests()] == [
        ("PutObject", f"{prefix}/a/one.bin", 200),
        ("PutObject", f"{prefix}/b/two.bin", 200),
        ("ListObjectsV2", "", 200),
        ("GetObject", f"{prefix}/b/two.bin", 200),
        ("PutObject", f"{prefix}/a/one.bin", 412),
        ("GetObject", f"{prefix}/a/one.bin", 200),
    ]
    assert s3.requests()[4]["if_none_match"] == "*"
