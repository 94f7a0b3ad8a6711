"""A fake authentication service for the login tests.

Serves POST /identity/terminal/auth_user on 127.0.0.1 (an ephemeral port),
over plain HTTP or, with --tls, over HTTPS with a certificate issued by a
throw-away CA (trustme). When ready it prints one JSON line to stdout:
{"port": N} or {"port": N, "ca_pem": "/path/to/ca.pem"}.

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
  POST /__default   body: one step, the answer when the queue is empty
                    (e.g. {"session": "<id>"} changes the default session id)
  GET  /__requests  every login request so far: method, path, headers
                    (ordered [name, value] pairs), body (parsed JSON or null)
                    and raw body text
  POST /__reset     forget the requests and the queue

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
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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
        self.default = {"status": 200, "body": DEFAULT_BODY}
        self.stopping = threading.Event()
        self.session_file = None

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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/json", headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/__requests":
            with STATE.lock:
                self._send(200, json.dumps(STATE.requests))
            return
        self._send(404, "{}")

    def do_POST(self):
        raw = self._read_body()
        if self.path == "/__script":
            with STATE.lock:
                STATE.queue.extend(json.loads(raw))
            self._send(200, "{}")
            return
        if self.path == "/__default":
            with STATE.lock:
                STATE.default = json.loads(raw)
                STATE.note_session(session_of_step(STATE.default))
            self._send(200, "{}")
            return
        if self.path == "/__reset":
            with STATE.lock:
                STATE.queue.clear()
                STATE.requests.clear()
                STATE.note_session(session_of_step(STATE.default))
            self._send(200, "{}")
            return
        text = raw.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        with STATE.lock:
            STATE.requests.append(
                {
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": parsed,
                    "raw_body": text,
                }
            )
            step = STATE.queue.pop(0) if STATE.queue else STATE.default
        self._answer(step)

    def _answer(self, step):
        action = step.get("action")
        if action == "oversized":
            step = dict(step, session=step.get("session", DEFAULT_SESSION))
        issued = session_of_step(step)
        if issued is not None and action not in ("hang", "close"):
            # Current from the moment the answer is chosen.
            with STATE.lock:
                STATE.note_session(issued)
        if action == "hang":
            STATE.stopping.wait(120)
            self.close_connection = True
            return
        if action == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if action == "oversized":
            filler = "x" * (64 * 1024 + 10)
            self._send(200, json.dumps({"sessionId": step.get("session", DEFAULT_SESSION), "pad": filler}))
            return
        delay = float(step.get("delay", 0))
        if delay > 0 and STATE.stopping.wait(delay):
            return
        body = login_body(step["session"]) if "session" in step else step.get("body", "")
        self._send(int(step.get("status", 200)), body, headers=step.get("headers"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", action="store_true")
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
        import ssl

        import trustme

        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1", "localhost")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(context)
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
