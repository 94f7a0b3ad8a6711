"""A raw HTTP/2 peer for the gRPC transport tests.

It speaks HTTP/2 through the `h2` package, so it can produce what a gRPC
server library will not: refused streams, GOAWAY, resets, malformed message
framing, oversized messages, held streams, a TLS handshake that never
completes, or a socket that accepts and never answers.

Usage: raw_h2_peer.py '<scenario JSON>'

Scenario keys:
  mode: "h2" (default), "silent" (accept, never answer) or "tls_stall"
        (accept, read the ClientHello, never answer).
  tls:  {"cert": path, "key": path} serves TLS with ALPN h2.
  ping_ack: false   never acknowledge the client's PINGs (a peer that has
        stopped answering while its socket stays open).
  request_window: n   a request's body may take n bytes at first (the
        SETTINGS' initial window); its stream's window opens to 65535 once
        its headers have come (a body that flow control holds back, sent in
        a later turn of the client than its headers).
  calls: a list of call scripts; the n-th request uses calls[n] (the last
         one repeats). A call script may hold:
    refuse: true          RST_STREAM REFUSED_STREAM at once
    respond_after_ping: true   the response starts only once the next PING
                          comes, in the same write as its acknowledgement
    goaway: {"code": n, "last_stream_id": id, "debug": text}   GOAWAY instead
                          of an answer, its debug data the text (default none)
    http_status, content_type, headers_delay_ms
    trailers_only: true   one HEADERS frame with the status and END_STREAM
    messages: [...]       each a hex text, or {"size": n, "fill": byte, "flag": byte}
                          (flag: the message's compression flag, 0 by default)
    raw: hex text         bytes written as DATA without framing
    data_delay_ms         the DATA starts this long after the response headers
    raw_frame: hex text   bytes written straight to the socket after the
                          response headers (a frame h2 itself would refuse to send)
    status, message, details_b64, metadata   the trailers
    omit_status: true     trailers without grpc-status
    hold: true            never end the stream
    reset: code           RST_STREAM with that code after the messages
    after_messages: k, then: ...   cut the response short: once the response
                          headers and the first k messages (default: all of
                          them) are on the wire, instead of the rest and the
                          trailers:
        then: {"rst": code}       RST_STREAM with that code on the stream
              {"goaway": code}    GOAWAY with that code; its last-stream-id
                                  is below the stream's id (the stream was not
                                  processed) unless "processed": true (then it
                                  is the stream's id) or "last_stream_id": n;
                                  with "close": true the TCP connection is
                                  closed right after it, else it stays open
              "close"             close the TCP connection (FIN, no frame)
              {"beat_ms": n}      the stream stays open and a DATA frame goes
                                  out on it every n ms: empty, or with
                                  "beat": a message (as in messages) the
                                  message; with "freeze_after_pings": p,
                                  once the connection has acknowledged p
                                  more PINGs it freezes: nothing more goes
                                  out on it (no DATA, no PING ACK, no frame)
                                  while its socket stays open and what comes
                                  is read and dropped, as a peer lost behind
                                  a middlebox that dropped the flow
  connections: [mode, ...]   the n-th accepted connection (from 0) uses
        connections[n] (the last repeats) instead of "mode". A mode is one of
        "h2", "silent", "tls_stall" (as for "mode"), "close" (close at once:
        FIN, nothing sent) or "reset" (close at once with a TCP RST), or an
        object whose keys replace the scenario's for that connection (e.g.
        {"calls": [...]}, {"mode": "h2", "ping_ack": false}); an object with
        its own "calls" numbers that connection's requests from 0, otherwise
        requests are numbered over every connection.
  accept_limit: n   once n connections have been accepted the listening
        socket is closed, so later connects are refused (0: closed at once).

Every observation is printed to stdout as one JSON line: "ready" (with the
port), "accepted" (index: the connection's number from 0, mode), "request"
(path, headers, body), "sent" (stream, DATA bytes sent on it so far), "rst"
(stream, code), "cut" (stream_id, action "rst", "goaway", "close" or
"beat", code, messages: how many went before it, last_stream_id for a
GOAWAY; written once the cut is on the wire), "ping" (requests: how many
requests the connection had received whole before it; answered: to how many
it had begun to respond), "ping_ack_withheld", "frozen" (pings: how many the
connection acknowledged), "listener_closed" (accepted: how many), "closed"
(index: the connection's number).
"""
import json
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

LOCK = threading.Lock()


def emit(**event):
    with LOCK:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def frame(payload: bytes, flag: int = 0) -> bytes:
    return bytes([flag]) + len(payload).to_bytes(4, "big") + payload


def message_bytes(message) -> bytes:
    if isinstance(message, str):
        return frame(bytes.fromhex(message))
    return frame(bytes([message.get("fill", 0x61)]) * message["size"], message.get("flag", 0))


class Peer:
    def __init__(self, sock, scenario, counter, index=None):
        self.sock = sock
        self.scenario = scenario
        self.counter = counter
        self.index = index
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=cfg)
        self.request_window = scenario.get("request_window")
        if self.request_window is not None:
            # Before the connection's first SETTINGS, which carry it.
            self.conn.local_settings = h2.settings.Settings(client=False, initial_values={
                **dict(self.conn.local_settings.items()),
                h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: self.request_window})
        self.bodies = {}
        self.outgoing = {}  # stream id -> [bytes pending, trailers or None, end]
        self.sent = {}  # stream id -> DATA bytes sent
        self.actions = []  # (when, fn)
        self.cuts = {}  # stream id -> what to do once its pending DATA is sent
        self.closed = False
        self.draining = False  # our side is shut; read until the client closes
        self.requests = 0  # requests received whole on this connection
        self.answered = 0  # requests whose response has begun
        self.after_ping = []  # responses that wait for the next PING
        self.beats = {}  # stream id -> [every (s), next due, DATA payload]
        self.pings_acked = 0
        self.freeze_at = None  # pings acknowledged once the connection freezes
        self.frozen = False

    def script_for_next(self):
        calls = self.scenario.get("calls") or [{}]
        with LOCK:
            n = self.counter[0]
            self.counter[0] += 1
        return calls[min(n, len(calls) - 1)]

    def flush(self):
        data = self.conn.data_to_send()
        if self.frozen:
            return
        if data and not self.scenario.get("ping_ack", True):
            data = self.without_ping_acks(data)
        if data:
            self.sock.sendall(data)
        if self.freeze_at is not None and self.pings_acked >= self.freeze_at:
            # The last acknowledgement is on the wire; from here on nothing is.
            self.frozen = True
            emit(event="frozen", pings=self.pings_acked)

    def beat(self):
        now = time.monotonic()
        for sid, b in list(self.beats.items()):
            if now < b[1]:
                continue
            b[1] = now + b[0]
            try:
                self.conn.send_data(sid, b[2])
            except Exception:  # the client closed the stream
                del self.beats[sid]

    def without_ping_acks(self, data: bytes) -> bytes:
        # h2 acknowledges every PING on its own and has no switch for it, so
        # the ACK frames are dropped from its output instead. The output is
        # always whole frames: a 9-byte header, then the payload.
        kept = bytearray()
        pos = 0
        while pos + 9 <= len(data):
            length = int.from_bytes(data[pos:pos + 3], "big")
            ftype, flags = data[pos + 3], data[pos + 4]
            end = pos + 9 + length
            if ftype == 0x6 and flags & 0x1:
                emit(event="ping_ack_withheld")
            else:
                kept += data[pos:end]
            pos = end
        kept += data[pos:]
        return bytes(kept)

    def pump(self):
        for sid in list(self.outgoing):
            pending = self.outgoing[sid]
            buf, trailers, end = pending
            try:
                sent = 0
                while buf:
                    window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                    if window <= 0:
                        break
                    chunk, buf = buf[:window], buf[window:]
                    self.conn.send_data(sid, chunk)
                    sent += len(chunk)
                if sent:
                    self.sent[sid] = self.sent.get(sid, 0) + sent
                    emit(event="sent", stream_id=sid, bytes=self.sent[sid])
                pending[0] = buf
                if not buf:
                    if sid in self.cuts:
                        del self.outgoing[sid]
                        self.cut(sid, self.cuts.pop(sid))
                        if self.draining:
                            return
                    elif trailers is not None:
                        self.conn.send_headers(sid, trailers, end_stream=True)
                        del self.outgoing[sid]
                    elif end:
                        self.conn.end_stream(sid)
                        del self.outgoing[sid]
            except Exception:
                self.outgoing.pop(sid, None)
        self.flush()

    def respond(self, sid, script):
        self.answered += 1
        if script.get("refuse"):
            self.conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            return
        if "goaway" in script:
            g = script["goaway"]
            self.conn.close_connection(error_code=g.get("code", 0), last_stream_id=g.get("last_stream_id", 0),
                                       additional_data=g.get("debug", "").encode() or None)
            return
        status = str(script.get("http_status", 200))
        trailers = [] if script.get("omit_status") else [("grpc-status", str(script.get("status", 0)))]
        if "message" in script:
            trailers.append(("grpc-message", script["message"]))
        if "details_b64" in script:
            trailers.append(("grpc-status-details-bin", script["details_b64"]))
        for k, v in script.get("metadata", {}).items():
            trailers.append((k, v))
        if not trailers:
            trailers.append(("x-peer-note", "no grpc-status"))  # h2 sends no empty header block
        ctype = script.get("content_type", "application/grpc")
        if script.get("trailers_only"):
            self.conn.send_headers(sid, [(":status", status), ("content-type", ctype)] + trailers, end_stream=True)
            return
        self.conn.send_headers(sid, [(":status", status), ("content-type", ctype)])
        if "raw_frame" in script:
            self.flush()
            self.sock.sendall(bytes.fromhex(script["raw_frame"]))
        body = b"".join(message_bytes(m) for m in script.get("messages", []))
        if "raw" in script:
            body += bytes.fromhex(script["raw"])
        if "then" in script:
            messages = script.get("messages", [])
            k = script.get("after_messages", len(messages))
            body = b"".join(message_bytes(m) for m in messages[:k])
            if "raw" in script:
                body += bytes.fromhex(script["raw"])
            pending = [body, None, False]
            self.cuts[sid] = (script["then"], k)
        elif script.get("hold"):
            pending = [body, None, False]
        elif "reset" in script:
            pending = [body, None, False]
            code = script["reset"]
            self.actions.append((time.monotonic() + 0.05, lambda: self.conn.reset_stream(sid, error_code=code)))
        else:
            pending = [body, trailers, True]
        delay = script.get("data_delay_ms", 0) / 1000.0
        if delay > 0:
            self.actions.append((time.monotonic() + delay, lambda: self.outgoing.__setitem__(sid, pending)))
        else:
            self.outgoing[sid] = pending

    def shut(self):
        # FIN only: the client reads everything sent so far, then the end.
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.draining = True

    def cut(self, sid, plan):
        then, k = plan
        self.flush()  # the messages before the cut go first
        if then == "close":
            self.shut()
            emit(event="cut", stream_id=sid, action="close", code=None, messages=k)
            return
        if not isinstance(then, dict):
            emit(event="note", text="unknown then: " + json.dumps(then))
            return
        if "beat_ms" in then:
            every = then["beat_ms"] / 1000.0
            payload = message_bytes(then["beat"]) if "beat" in then else b""
            self.beats[sid] = [every, time.monotonic() + every, payload]
            if "freeze_after_pings" in then:
                self.freeze_at = self.pings_acked + then["freeze_after_pings"]
            emit(event="cut", stream_id=sid, action="beat", code=None, messages=k)
            return
        if "rst" in then:
            code = then["rst"]
            self.conn.reset_stream(sid, error_code=code)
            self.flush()
            emit(event="cut", stream_id=sid, action="rst", code=code, messages=k)
            return
        if "goaway" in then:
            code = then["goaway"]
            if "last_stream_id" in then:
                last = then["last_stream_id"]
            elif then.get("processed"):
                last = sid
            else:
                last = max(sid - 2, 0)  # the client's previous stream, or none
            # Written by hand, not through h2: h2 would take the whole
            # connection as closed and stop answering the client's PINGs
            # and resets on it, which a server that sent GOAWAY still does.
            payload = (last & 0x7FFFFFFF).to_bytes(4, "big") + code.to_bytes(4, "big")
            self.sock.sendall(len(payload).to_bytes(3, "big") + bytes([0x7, 0]) + bytes(4) + payload)
            emit(event="cut", stream_id=sid, action="goaway", code=code, last_stream_id=last, messages=k)
            if then.get("close"):
                self.shut()
            return
        emit(event="note", text="unknown then: " + json.dumps(then))

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.bodies[ev.stream_id] = bytearray()
            self.headers = {k: v for k, v in ev.headers}
            self.req_headers = dict(self.headers)
            self.current = getattr(self, "current", {})
            self.current[ev.stream_id] = dict(ev.headers)
            if self.request_window is not None and self.request_window < 65535 and not ev.stream_ended:
                self.conn.increment_flow_control_window(65535 - self.request_window, stream_id=ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies.setdefault(ev.stream_id, bytearray()).extend(ev.data)
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            sid = ev.stream_id
            headers = self.current.get(sid, {})
            self.requests += 1
            emit(event="request", stream_id=sid, path=headers.get(":path"), headers=headers,
                 body=bytes(self.bodies.get(sid, b"")).hex())
            script = self.script_for_next()
            if script.get("respond_after_ping"):
                self.after_ping.append(lambda: self.respond(sid, script))
                return
            delay = script.get("headers_delay_ms", 0) / 1000.0
            self.actions.append((time.monotonic() + delay, lambda: self.respond(sid, script)))
        elif isinstance(ev, h2.events.StreamReset):
            emit(event="rst", stream_id=ev.stream_id, code=int(ev.error_code))
            self.outgoing.pop(ev.stream_id, None)
            self.beats.pop(ev.stream_id, None)
        elif isinstance(ev, h2.events.PingReceived):
            emit(event="ping", requests=self.requests, answered=self.answered)
            if self.scenario.get("ping_ack", True) and not self.frozen:
                self.pings_acked += 1
            waiting, self.after_ping = self.after_ping, []
            for respond in waiting:
                respond()  # queued behind the acknowledgement; pump sends both
        elif isinstance(ev, h2.events.WindowUpdated):
            pass
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.closed = True

    def run(self):
        self.conn.initiate_connection()
        self.flush()
        self.sock.settimeout(0.01)
        try:
            while not self.closed:
                if self.frozen:
                    # Read and seen (its PINGs are reported), never answered.
                    try:
                        data = self.sock.recv(65536)
                    except (socket.timeout, ssl.SSLWantReadError):
                        continue
                    if not data:
                        break
                    try:
                        for ev in self.conn.receive_data(data):
                            self.on_event(ev)
                    except Exception as e:
                        emit(event="note", text=str(e))
                    self.conn.data_to_send()
                    continue
                if self.draining:
                    # Nothing more goes out; what the client still sends is
                    # read and dropped, so closing never turns into a TCP
                    # reset that could destroy data still in flight to it.
                    try:
                        if not self.sock.recv(65536):
                            break
                    except (socket.timeout, ssl.SSLWantReadError):
                        pass
                    continue
                now = time.monotonic()
                due = [a for a in self.actions if a[0] <= now]
                self.actions = [a for a in self.actions if a[0] > now]
                for _, fn in due:
                    try:
                        fn()
                    except Exception as e:  # a stream the client already closed
                        emit(event="note", text=str(e))
                self.beat()
                self.pump()
                if self.draining:
                    continue
                try:
                    data = self.sock.recv(65536)
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                if not data:
                    break
                for ev in self.conn.receive_data(data):
                    self.on_event(ev)
                self.pump()
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        emit(event="closed", index=self.index)
        try:
            self.sock.close()
        except OSError:
            pass


def connection_plan(scenario, index, counter):
    """The scenario, mode and request counter of the index-th connection."""
    modes = scenario.get("connections")
    if not modes:
        return scenario, scenario.get("mode", "h2"), counter
    entry = modes[min(index, len(modes) - 1)]
    if isinstance(entry, str):
        entry = {"mode": entry}
    plan = {k: v for k, v in scenario.items() if k != "connections"}
    plan.update(entry)
    return plan, plan.get("mode", "h2"), ([0] if "calls" in entry else counter)


def drain_and_close(sock):
    # The client's preface may already be waiting unread; closing over
    # unread data would send a TCP reset instead of the plain close wanted.
    try:
        sock.settimeout(30)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def main():
    scenario = (json.loads(sys.argv[1]) if len(sys.argv) > 1 else None) or {}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    contexts = {}  # (cert, key) -> server context, made once

    def tls_context(tls):
        key = (tls["cert"], tls["key"])
        if key not in contexts:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls["cert"], tls["key"])
            ctx.set_alpn_protocols(["h2"])
            contexts[key] = ctx
        return contexts[key]

    if "tls" in scenario:
        tls_context(scenario["tls"])  # a bad certificate fails before "ready"
    emit(event="ready", port=listener.getsockname()[1])
    counter = [0]
    held = []
    limit = scenario.get("accept_limit")
    accepted = 0
    while limit is None or accepted < limit:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        index = accepted
        accepted += 1
        plan, mode, conn_counter = connection_plan(scenario, index, counter)
        emit(event="accepted", index=index, mode=mode)
        if limit is not None and accepted >= limit:
            listener.close()
            emit(event="listener_closed", accepted=accepted)
        if mode not in ("h2", "silent", "tls_stall", "close", "reset"):
            emit(event="note", text="unknown mode, served as h2: " + json.dumps(mode))
        if mode in ("silent", "tls_stall"):
            held.append(sock)  # never answered, never closed
            continue
        if mode == "close":
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            emit(event="closed", index=index)
            threading.Thread(target=drain_and_close, args=(sock,), daemon=True).start()
            continue
        if mode == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            emit(event="closed", index=index)
            continue
        if "tls" in plan:
            try:
                sock = tls_context(plan["tls"]).wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                emit(event="tls_failed", text=str(e))
                continue
        threading.Thread(target=Peer(sock, plan, conn_counter, index).run, daemon=True).start()
    if limit is not None and limit <= 0:
        listener.close()
        emit(event="listener_closed", accepted=0)
    # The connections being served live on in their threads.
    threading.Event().wait()


if __name__ == "__main__":
    main()
