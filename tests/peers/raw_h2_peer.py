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
  calls: a list of call scripts; the n-th request uses calls[n] (the last
         one repeats). A call script may hold:
    refuse: true          RST_STREAM REFUSED_STREAM at once
    goaway: {"code": n, "last_stream_id": id}   GOAWAY instead of an answer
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

Every observation is printed to stdout as one JSON line: "ready" (with the
port), "request" (path, headers, body), "sent" (stream, DATA bytes sent on it
so far), "rst" (stream, code), "ping", "ping_ack_withheld", "closed".
"""
import json
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events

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
    def __init__(self, sock, scenario, counter):
        self.sock = sock
        self.scenario = scenario
        self.counter = counter
        cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=cfg)
        self.bodies = {}
        self.outgoing = {}  # stream id -> [bytes pending, trailers or None, end]
        self.sent = {}  # stream id -> DATA bytes sent
        self.actions = []  # (when, fn)
        self.closed = False

    def script_for_next(self):
        calls = self.scenario.get("calls") or [{}]
        with LOCK:
            n = self.counter[0]
            self.counter[0] += 1
        return calls[min(n, len(calls) - 1)]

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.scenario.get("ping_ack", True):
            data = self.without_ping_acks(data)
        if data:
            self.sock.sendall(data)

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
                    if trailers is not None:
                        self.conn.send_headers(sid, trailers, end_stream=True)
                        del self.outgoing[sid]
                    elif end:
                        self.conn.end_stream(sid)
                        del self.outgoing[sid]
            except Exception:
                self.outgoing.pop(sid, None)
        self.flush()

    def respond(self, sid, script):
        if script.get("refuse"):
            self.conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            return
        if "goaway" in script:
            g = script["goaway"]
            self.conn.close_connection(error_code=g.get("code", 0), last_stream_id=g.get("last_stream_id", 0))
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
        if script.get("hold"):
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

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.bodies[ev.stream_id] = bytearray()
            self.headers = {k: v for k, v in ev.headers}
            self.req_headers = dict(self.headers)
            self.current = getattr(self, "current", {})
            self.current[ev.stream_id] = dict(ev.headers)
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies.setdefault(ev.stream_id, bytearray()).extend(ev.data)
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            sid = ev.stream_id
            headers = self.current.get(sid, {})
            emit(event="request", stream_id=sid, path=headers.get(":path"), headers=headers,
                 body=bytes(self.bodies.get(sid, b"")).hex())
            script = self.script_for_next()
            delay = script.get("headers_delay_ms", 0) / 1000.0
            self.actions.append((time.monotonic() + delay, lambda: self.respond(sid, script)))
        elif isinstance(ev, h2.events.StreamReset):
            emit(event="rst", stream_id=ev.stream_id, code=int(ev.error_code))
            self.outgoing.pop(ev.stream_id, None)
        elif isinstance(ev, h2.events.PingReceived):
            emit(event="ping")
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
                now = time.monotonic()
                due = [a for a in self.actions if a[0] <= now]
                self.actions = [a for a in self.actions if a[0] > now]
                for _, fn in due:
                    try:
                        fn()
                    except Exception as e:  # a stream the client already closed
                        emit(event="note", text=str(e))
                self.pump()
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
        emit(event="closed")
        try:
            self.sock.close()
        except OSError:
            pass


def main():
    scenario = (json.loads(sys.argv[1]) if len(sys.argv) > 1 else None) or {}
    mode = scenario.get("mode", "h2")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    ctx = None
    if "tls" in scenario:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(scenario["tls"]["cert"], scenario["tls"]["key"])
        ctx.set_alpn_protocols(["h2"])
    emit(event="ready", port=listener.getsockname()[1])
    counter = [0]
    held = []
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        emit(event="accepted")
        if mode in ("silent", "tls_stall"):
            held.append(sock)  # never answered, never closed
            continue
        if ctx is not None:
            try:
                sock = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                emit(event="tls_failed", text=str(e))
                continue
        threading.Thread(target=Peer(sock, scenario, counter).run, daemon=True).start()


if __name__ == "__main__":
    main()
