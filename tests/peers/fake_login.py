"""A fake authentication service for the login tests.

Serves POST /identity/terminal/auth_user on 127.0.0.1 (an ephemeral port),
over plain HTTP or, with --tls, over HTTPS with a certificate issued by a
throw-away CA (trustme). With --h2 as well, TLS offers the application
protocols "h2" and "http/1.1" in that order, and a client that takes "h2" is
answered over HTTP/2 (the h2 package), with the same steps and control API;
otherwise HTTP/1.1 alone is spoken. With --h2-only instead, TLS offers "h2"
alone and every connection is spoken to in HTTP/2, also one whose client
took no protocol, as a service that knows nothing else would. With
--refuse-http1, TLS offers "h2" alone too, but a client whose ALPN offers
protocols and no "h2" among them is refused in the handshake with the
no_application_protocol alert, as a service whose TLS stack selects the
protocol itself does; a client that offers "h2", or no protocol at all, is
spoken to in HTTP/2. When ready it prints one JSON line to stdout: {"port":
N} or {"port": N, "ca_pem": "/path/to/ca.pem"}.

Control API on the same server:
  POST /__script    body: a JSON list of steps, queued for the next login
                    requests (each request takes the next step; with the queue
                    empty it gets the default answer). A step is an object:
                      {"status": 200, "body": "...", "delay": 0.5,
                       "headers": {"Location": "/elsewhere"}}
                      {"session": "<id>"}   the default answer's body with
                                            this sessionId (status 200 unless
                                            the step gives one; "body" is
                                            ignored; delay and headers apply)
                      {"action": "oversized"}   200 with a body over 64 KiB
                                                (its sessionId the step's
                                                "session", if given)
                      {"action": "hang"}        never answer (until shutdown)
                      {"action": "close"}       close without answering
                      {"action": "gate", "gate": "<name>"}
                                                hold the answer until
                                                /__release opens that gate,
                                                then answer as the default
                                                answer (the step's other
                                                fields applied over it)
  POST /__default   body: one step, the answer when the queue is empty
                    (e.g. {"session": "<id>"} changes the default session id)
  GET  /__requests  every login request so far: method, path, headers
                    (ordered [name, value] pairs; lower-case names over
                    HTTP/2), body (parsed JSON or null), raw body text and
                    protocol ("HTTP/1.1" or "HTTP/2")
  GET  /__refused   with --refuse-http1: the ALPN offer (a list of protocol
                    names) of each handshake refused so far, in order
  POST /__refuse_keys  {"keys": [...]}: a login whose body's apiKey is one
                    of these is answered 401, as a revoked key is, before
                    the queue (which it leaves as it is); until the next
                    reset
  POST /__release   {"gate": name}: the answers held at that gate go out,
                    and later steps with that gate pass at once, until the
                    next reset
  POST /__reset     forget the requests, the refusals, the queue, the
                    refused keys and the opened gates

Current session: with --session-file PATH the service keeps there the id a
market-data peer should accept (fake_market_data.py "session_file"): the
sessionId of its last successful (200) login answer that carried one, or,
before any and after /__reset, the default answer's. POST /__default with a
sessionId makes that id current at once, as a service that rotates its
sessions would.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# TLS's alert for a client whose protocols the server has none of (Python's
# ssl names no constant for it).
NO_APPLICATION_PROTOCOL = 120

DEFAULT_SESSION = "3f2c1a9e-7b4d-4e21-9c0a-5d6e7f809a1b"


def login_body(session):
    return json.dumps(
        {
            "sessionId": session,
            "user": {"email": "someone@example.com", "stockSubscription": 1, "optionsSubscription": 3},
            "sessionCreated": "2024-05-01T12:00:00Z",
        }
    )


DEFAULT_BODY = login_body(DEFAULT_SESSION)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.requests = []
        self.refused = []
        self.default = {"status": 200, "body": DEFAULT_BODY}
        self.stopping = threading.Event()
        self.session_file = None
        self.gates = {}  # gate name -> threading.Event, set by /__release
        self.refused_keys = set()

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def note_session(self, session):
        """Makes `session` the current one (with a session file; a None is
        ignored). Written whole and renamed, so a reader sees one id."""
        if self.session_file is None or not isinstance(session, str):
            return
        temporary = self.session_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(session)
        os.replace(temporary, self.session_file)


def session_of_step(step):
    """The sessionId a step's successful answer carries, or None."""
    if int(step.get("status", 200)) != 200:
        return None
    if "session" in step:
        return step["session"]
    if step.get("action") == "oversized":
        return DEFAULT_SESSION
    if step.get("action"):
        return None
    try:
        body = json.loads(step.get("body", ""))
    except ValueError:
        return None
    return body.get("sessionId") if isinstance(body, dict) else None


STATE = State()


# What a request gets: an answer (status, body, extra headers), or one of
# these, the connection then left without an answer.
HANG = "hang"
CLOSE = "close"


def answer_request(method, path, headers, raw, protocol):
    """The answer to one request (control or login), whichever protocol
    carried it; `headers` are [name, value] pairs as they arrived."""
    if method == "GET":
        if path == "/__requests":
            with STATE.lock:
                recorded = json.dumps(STATE.requests)
            return 200, recorded, None
        if path == "/__refused":
            with STATE.lock:
                refused = json.dumps(STATE.refused)
            return 200, refused, None
        return 404, "{}", None
    if path == "/__script":
        with STATE.lock:
            STATE.queue.extend(json.loads(raw))
        return 200, "{}", None
    if path == "/__default":
        with STATE.lock:
            STATE.default = json.loads(raw)
            STATE.note_session(session_of_step(STATE.default))
        return 200, "{}", None
    if path == "/__release":
        STATE.gate(json.loads(raw)["gate"]).set()
        return 200, "{}", None
    if path == "/__refuse_keys":
        with STATE.lock:
            STATE.refused_keys.update(json.loads(raw)["keys"])
        return 200, "{}", None
    if path == "/__reset":
        with STATE.lock:
            STATE.queue.clear()
            STATE.requests.clear()
            STATE.refused.clear()
            STATE.gates.clear()
            STATE.refused_keys.clear()
            STATE.note_session(session_of_step(STATE.default))
        return 200, "{}", None
    text = raw.decode("utf-8", errors="replace")
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    with STATE.lock:
        STATE.requests.append(
            {
                "method": method,
                "path": path,
                "headers": [[k, v] for k, v in headers],
                "body": parsed,
                "raw_body": text,
                "protocol": protocol,
            }
        )
        if isinstance(parsed, dict) and parsed.get("apiKey") in STATE.refused_keys:
            return 401, json.dumps({"error": "api key revoked"}), None
        step = STATE.queue.pop(0) if STATE.queue else STATE.default
    return answer_step(step)


def answer_step(step):
    action = step.get("action")
    if action == "gate":
        opened = STATE.gate(step["gate"])
        while not opened.wait(0.5):
            if STATE.stopping.is_set():
                return HANG
        held = {k: v for k, v in step.items() if k not in ("action", "gate")}
        with STATE.lock:
            answer = dict(STATE.default, **held)
        return answer_step(answer)
    if action == "oversized":
        step = dict(step, session=step.get("session", DEFAULT_SESSION))
    issued = session_of_step(step)
    if issued is not None and action not in ("hang", "close"):
        # Current from the moment the answer is chosen.
        with STATE.lock:
            STATE.note_session(issued)
    if action == "hang":
        STATE.stopping.wait(120)
        return HANG
    if action == "close":
        return CLOSE
    if action == "oversized":
        filler = "x" * (64 * 1024 + 10)
        return 200, json.dumps({"sessionId": step.get("session", DEFAULT_SESSION), "pad": filler}), None
    delay = float(step.get("delay", 0))
    if delay > 0 and STATE.stopping.wait(delay):
        return HANG
    body = login_body(step["session"]) if "session" in step else step.get("body", "")
    return int(step.get("status", 200)), body, step.get("headers")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, answer):
        if answer == HANG:
            self.close_connection = True
            return
        if answer == CLOSE:
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        status, body, headers = answer
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        self._answer(answer_request("GET", self.path, self.headers.items(), b"", "HTTP/1.1"))

    def do_POST(self):
        raw = self._read_body()
        self._answer(answer_request("POST", self.path, self.headers.items(), raw, "HTTP/1.1"))


def serve_h2(sock):
    """One HTTP/2 connection: every request answered as it ends, the body
    sent as the client's flow-control windows allow."""
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = {}  # stream id -> [headers, body]
    outgoing = {}  # stream id -> body bytes not yet sent

    def pump():
        for sid in list(outgoing):
            data = outgoing[sid]
            while data:
                window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if window <= 0:
                    break
                conn.send_data(sid, data[:window])
                data = data[window:]
            if data:
                outgoing[sid] = data
            else:
                del outgoing[sid]
                conn.end_stream(sid)

    while True:
        data = sock.recv(65536)
        if not data:
            return
        try:
            events = conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            # Not HTTP/2 (an HTTP/1.1 request, say): h2's GOAWAY ends it.
            sock.sendall(conn.data_to_send())
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                requests[ev.stream_id] = [ev.headers, bytearray()]
            elif isinstance(ev, h2.events.DataReceived):
                requests[ev.stream_id][1].extend(ev.data)
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                headers, raw = requests.pop(ev.stream_id)
                pseudo = dict(h for h in headers if h[0].startswith(":"))
                plain = [h for h in headers if not h[0].startswith(":")]
                answer = answer_request(pseudo.get(":method"), pseudo.get(":path"), plain, bytes(raw), "HTTP/2")
                if answer in (HANG, CLOSE):
                    return
                status, body, extra = answer
                body = body.encode("utf-8")
                response = [(":status", str(status)), ("content-type", "application/json")]
                response += [(name.lower(), value) for name, value in (extra or {}).items()]
                response.append(("content-length", str(len(body))))
                conn.send_headers(ev.stream_id, response, end_stream=not body)
                if body:
                    outgoing[ev.stream_id] = body
            elif isinstance(ev, h2.events.StreamReset):
                requests.pop(ev.stream_id, None)
                outgoing.pop(ev.stream_id, None)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                sock.sendall(conn.data_to_send())
                return
        pump()
        sock.sendall(conn.data_to_send())


def alpn_offer(hello):
    """The protocol names of the ALPN extension of a TLS ClientHello record,
    or None when the record is no ClientHello or carries no such extension."""
    try:
        # The record's header (5 bytes), the handshake's (4), the client's
        # version (2) and random (32); then the session id, the cipher
        # suites and the compression methods, each after its length.
        if hello[0] != 22 or hello[5] != 1:
            return None
        at = 5 + 4 + 2 + 32
        at += 1 + hello[at]
        at += 2 + int.from_bytes(hello[at:at + 2], "big")
        at += 1 + hello[at]
        end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
        at += 2
        while at + 4 <= end:
            kind, size = int.from_bytes(hello[at:at + 2], "big"), int.from_bytes(hello[at + 2:at + 4], "big")
            if kind == 16:  # application_layer_protocol_negotiation
                names, body, i = [], hello[at + 6:at + 4 + size], 0
                while i < len(body):
                    names.append(body[i + 1:i + 1 + body[i]].decode("ascii", errors="replace"))
                    i += 1 + body[i]
                return names
            at += 4 + size
    except IndexError:
        return None
    return None


def peeked_hello(sock):
    """The client's first TLS record, left unread for the handshake."""
    header = sock.recv(5, socket.MSG_PEEK | socket.MSG_WAITALL)
    if len(header) < 5:
        return header
    return sock.recv(5 + int.from_bytes(header[3:5], "big"), socket.MSG_PEEK | socket.MSG_WAITALL)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    h2_only = False
    # With --refuse-http1: the listener stays plain, and each connection is
    # wrapped here in `tls`, or in `refusing` when its client's offer lacks
    # "h2".
    tls = None
    refusing = None

    def get_request(self):
        if self.refusing is None:
            return super().get_request()
        sock, address = self.socket.accept()
        offer = alpn_offer(peeked_hello(sock))
        context = self.tls
        if offer is not None and "h2" not in offer:
            with STATE.lock:
                STATE.refused.append(offer)
            context = self.refusing
        return context.wrap_socket(sock, server_side=True), address

    def finish_request(self, request, client_address):
        # The protocol is the one the TLS handshake chose.
        selected = getattr(request, "selected_alpn_protocol", lambda: None)()
        if selected == "h2" or self.h2_only:
            try:
                serve_h2(request)
            except (OSError, ssl.SSLError):
                pass  # the client went away
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--h2", action="store_true", help="with --tls: HTTP/2 for a client that takes it")
    parser.add_argument("--h2-only", action="store_true", help="with --tls: HTTP/2 alone, to every client")
    parser.add_argument("--refuse-http1", action="store_true",
                        help="with --tls: HTTP/2 alone, a client that offers other protocols refused in TLS")
    parser.add_argument("--session-file")
    args = parser.parse_args()
    if args.session_file:
        STATE.session_file = args.session_file
        STATE.note_session(DEFAULT_SESSION)

    # Stopped with SIGTERM by the tests: the serving loop ends and unwinds,
    # so the CA directory goes too. Raising from the handler instead could
    # land inside a callback that swallows the exception and keep serving.
    server_box = []

    def stop(*_):
        STATE.stopping.set()
        if server_box:
            threading.Thread(target=server_box[0].shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    # A test process that dies without stopping us must not leave us behind.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            if STATE.stopping.wait(0.5):
                return
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch_parent, daemon=True).start()
    server = Server(("127.0.0.1", 0), Handler)
    server_box.append(server)
    if STATE.stopping.is_set():
        return
    directory = None
    ready = {"port": server.server_address[1]}
    if args.tls:
        import trustme

        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1", "localhost")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(context)
        if args.h2_only or args.refuse_http1:
            context.set_alpn_protocols(["h2"])
            server.h2_only = True
        elif args.h2:
            context.set_alpn_protocols(["h2", "http/1.1"])
        if args.refuse_http1:
            # Python's ssl goes on without a protocol where the offers share
            # none; the server-name step, which it does let a program end
            # with an alert, runs before the protocol's selection. So
            # OpenSSL itself sends the alert that such a service would.
            refusing = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            cert.configure_cert(refusing)
            refusing.sni_callback = lambda *_: NO_APPLICATION_PROTOCOL
            server.tls, server.refusing = context, refusing
        else:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        directory = tempfile.mkdtemp(prefix="fake-login-")
        ca_path = os.path.join(directory, "ca.pem")
        ca.cert_pem.write_to_path(ca_path)
        ready["ca_pem"] = ca_path
    print(json.dumps(ready), flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        STATE.stopping.set()
        if directory:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
