"""What the scripted TLS fakes (fake_flatfiles.py, fake_strave.py) share: a
pinned and a foreign certificate, connections that record what a client
sends and run a script of steps against it, the ways a connection ends, the
plain-HTTP control API and the service's life from its ready line to its
stop.

A fake keeps what is its own: its frames, its connection record, its script
steps beyond the common ones (run_common_step), its special listeners and
its ready-line fields. The shared pieces take those as arguments rather
than settling on one fake's way, since the tests of each lean on exactly
how that fake answers.
"""

import asyncio
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import tempfile
import time

import trustme
from cryptography import x509
from cryptography.hazmat.primitives import serialization

HOST = "127.0.0.1"


def spki_pin(cert):
    """The pin a client is given: SHA-256 of the DER SubjectPublicKeyInfo,
    lower-case hex; it names the key, so any certificate of that key
    matches it."""
    der = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


# --- certificates -------------------------------------------------------------


class PinnedCertificates:
    """A throw-away authority and two of its leaves for "127.0.0.1" and
    "localhost", written as PEM files to `directory`: "good", the key a
    client pins (`pin`), and "foreign", a key it must refuse although the
    same authority vouches for it (`foreign_pin`). `paths` maps a name to
    its (chain, key) files, so a fake can add certificates of its own."""

    def __init__(self, directory):
        self.ca = trustme.CA()
        self.leaves = {}
        self.paths = {}
        pins = {}
        for name in ("good", "foreign"):
            leaf = self.ca.issue_cert("127.0.0.1", "localhost")
            chain = os.path.join(directory, f"{name}.pem")
            with open(chain, "wb") as f:
                for blob in leaf.cert_chain_pems:
                    f.write(blob.bytes())
            key = os.path.join(directory, f"{name}.key")
            leaf.private_key_pem.write_to_path(key)
            self.leaves[name] = leaf
            self.paths[name] = (chain, key)
            pins[name] = spki_pin(x509.load_pem_x509_certificate(leaf.cert_chain_pems[0].bytes()))
        self.pin = pins["good"]
        self.foreign_pin = pins["foreign"]

    def context(self, cert, versions="any", on_sni=None):
        """A server context for one of `paths`, speaking TLS 1.2 and 1.3
        ("any") or only "1.2" / "1.3", so a client's version floor can be
        met or missed. `on_sni(ssl_object, name)` sees the server name a
        client sends, in failed handshakes too."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if on_sni is not None:
            ctx.sni_callback = lambda ssl_object, name, _ctx: on_sni(ssl_object, name)
        ctx.load_cert_chain(*self.paths[cert])
        if versions == "1.2":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        elif versions == "1.3":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        else:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        return ctx


# --- connections and scripts --------------------------------------------------


class PeerConnection:
    """What a fake knows of one client connection; a fake's subclass adds
    its own fields and says in `record()` which of them a test sees."""

    def __init__(self, ident, listener, peer_port=None):
        self.id = ident
        self.listener = listener
        self.peer_port = peer_port
        self.handshake = "pending"
        self.error = None
        self.tls_version = None
        self.sni = None  # the server name the client sent, if any
        self.frames = []  # the client's frames, as the fake parses them
        self.partial = b""
        self.received_bytes = 0
        self.sent_bytes = 0
        self.closed = False
        self.closed_by = None
        self.script_error = None
        self.expect_cursor = {}  # code -> index of the next frame an expect may take
        self.changed = asyncio.Event()
        self.steps = []
        self.writer = None
        self.cut_left = None  # bytes still allowed through a "cut" step
        self.cut_how = None
        self.cut_done = False  # a cut has reached its end: nothing more is written

    def touch(self):
        """Wakes everything waiting for this connection to change (an
        expect, a script waiting for steps); each wait takes a new event."""
        self.changed.set()
        self.changed = asyncio.Event()


def new_connection(state, cls, name, writer):
    """A connection of `cls` for a client just accepted, numbered from 1 in
    the order of arrival and kept in `state` for the control API."""
    peer = writer.get_extra_info("peername")
    conn = cls(len(state.connections) + 1, name, peer[1] if peer else None)
    conn.writer = writer
    state.connections.append(conn)
    return conn


class ScriptState:
    """The connections so far and the scripts waiting for the next ones.
    `default_script` makes the script of a connection with none queued, at
    the start and after a reset."""

    def __init__(self, default_script):
        self._default_script = default_script
        self.connections = []
        self.queue = []
        self.default = default_script()

    def take_script(self, listener):
        """The first queued script meant for `listener` (a bare list of
        steps is meant for any), else the default."""
        for i, script in enumerate(self.queue):
            if isinstance(script, dict):
                wanted = script.get("listener")
                if wanted is not None and wanted != listener:
                    continue
                return self.queue.pop(i).get("steps", [])
            return self.queue.pop(i)
        return list(self.default)

    def reset(self):
        self.queue.clear()
        self.connections.clear()
        self.default = self._default_script()


async def received(conn, reader):
    """What the client sends, as it arrives, until it stops sending; every
    byte counted in `received_bytes`, framed or not."""
    while True:
        chunk = await reader.read(65536)
        if not chunk:
            return
        conn.received_bytes += len(chunk)
        yield chunk


def client_gone(conn):
    """The client's side has ended: unless the fake ended it first, the
    connection is recorded as closed by the client."""
    if not conn.closed:
        conn.closed = True
        conn.closed_by = "client"
    conn.touch()


def set_linger_zero(writer):
    """Makes the next close of this socket a TCP reset instead of a FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


async def end_connection(conn, how):
    """Ends a connection the way a client must cope with: "close" (TLS close
    alert, then close), "reset" (TCP reset), else an abort (no alert)."""
    writer = conn.writer
    if writer is None or conn.closed:
        return
    conn.closed = True
    conn.closed_by = conn.closed_by or "server"
    conn.touch()
    try:
        if how == "close":
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), 5)
            except (asyncio.TimeoutError, OSError, ssl.SSLError):
                writer.transport.abort()
        elif how == "reset":
            set_linger_zero(writer)
            writer.transport.abort()
        else:
            writer.transport.abort()
    except (OSError, RuntimeError, ssl.SSLError):
        writer.transport.abort()


async def send(conn, data):
    """Writes `data`, or only what a pending cut lets through."""
    if conn.closed or conn.cut_done:
        return
    if conn.cut_left is not None:
        if len(data) >= conn.cut_left:
            data = data[: conn.cut_left]
            conn.cut_left = 0
        else:
            conn.cut_left -= len(data)
    if data:
        conn.writer.write(data)
        conn.sent_bytes += len(data)
        try:
            await conn.writer.drain()
        except (OSError, ConnectionError, ssl.SSLError):
            pass
    if conn.cut_left == 0:
        conn.cut_left = None
        # Answers written meanwhile (to frames the client keeps sending)
        # must not follow the cut bytes.
        conn.cut_done = True
        await asyncio.sleep(0.05)  # let the bytes leave before the end
        await end_connection(conn, conn.cut_how or "abort")


def payload_of(step):
    """A step's payload: "hex" bytes, else "text" as UTF-8, else none."""
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    if "text" in step:
        return step["text"].encode("utf-8")
    return b""


def disconnected_payload(step):
    """A DISCONNECTED payload: the reason as two bytes, big-endian, or any
    "hex" payload (a malformed one included)."""
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    return struct.pack(">H", int(step.get("reason", 0)) & 0xFFFF)


async def wait_frame(conn, code, timeout):
    """The next client frame with this code that no earlier wait took (a
    frame that came before the wait counts); an error when the connection
    ends or the time is up first."""
    limit = time.monotonic() + timeout
    while True:
        start = conn.expect_cursor.get(code, 0)
        for i in range(start, len(conn.frames)):
            if conn.frames[i][0] == code:
                conn.expect_cursor[code] = i + 1
                return conn.frames[i]
        conn.expect_cursor[code] = len(conn.frames)
        if conn.closed:
            raise RuntimeError(f"connection closed while waiting for code {code}")
        left = limit - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no frame with code {code} within the time limit")
        changed = conn.changed
        try:
            await asyncio.wait_for(changed.wait(), left)
        except asyncio.TimeoutError:
            pass


async def run_common_step(conn, step, run_step):
    """The steps both fakes know: expect, sleep, close / abort / reset and
    cut; `run_step` is the fake's own, for the steps nested in a cut. Any
    other op is a script fault."""
    op = step.get("op")
    if op == "expect":
        await wait_frame(conn, int(step["code"]), float(step.get("timeout", 30)))
    elif op == "sleep":
        await asyncio.sleep(float(step.get("seconds", 0)))
    elif op in ("close", "abort", "reset"):
        await end_connection(conn, op)
    elif op == "cut":
        conn.cut_left = int(step["after"])
        conn.cut_how = step.get("how", "abort")
        if conn.cut_left == 0:
            conn.cut_left = None
            await end_connection(conn, conn.cut_how)
            return
        for inner in step.get("steps", []):
            if conn.closed:
                break
            await run_step(conn, inner)
    else:
        raise RuntimeError(f"unknown step {step!r}")


async def guard_script(conn, script):
    """Runs a connection's script; a fault in it (a missed expect, a bad
    step) ends the connection and is recorded for the test to see."""
    try:
        await script
    except asyncio.CancelledError:
        raise
    except Exception as e:
        conn.script_error = str(e)
        conn.touch()
        await end_connection(conn, "abort")


# --- serving a listener -------------------------------------------------------


async def serve_tls(state, conn, reader, writer, context, read_frames, run_script, on_handshake=None):
    """One accepted TCP connection on a TLS listener: the handshake (its
    failure recorded), then the fake's `run_script(conn)` against the
    client while `read_frames(conn, reader)` records what the client sends,
    until the client goes. `on_handshake(ssl_object)` records what a fake
    wants of a finished handshake."""
    try:
        await _serve_tls(state, conn, reader, writer, context, read_frames, run_script, on_handshake)
    except asyncio.CancelledError:
        # The service is stopping: a connection ends quietly.
        writer.transport.abort()


async def _serve_tls(state, conn, reader, writer, context, read_frames, run_script, on_handshake):
    try:
        # The upgrade starts in this step, before the loop reads the socket
        # again: a ClientHello read as plain data first is lost to the
        # handshake, which then hangs. (asyncio.wait_for ran its coroutine a
        # loop turn later, on Python 3.11.)
        await writer.start_tls(context, ssl_handshake_timeout=30)
    except Exception as e:  # the client refused us, or spoke no TLS
        conn.handshake = "failed"
        conn.error = f"{type(e).__name__}: {e}"
        conn.closed = True
        conn.closed_by = "handshake"
        conn.touch()
        writer.transport.abort()
        return
    conn.handshake = "ok"
    ssl_object = writer.get_extra_info("ssl_object")
    conn.tls_version = ssl_object.version() if ssl_object else None
    if on_handshake is not None:
        on_handshake(ssl_object)
    conn.steps = list(state.take_script(conn.listener))
    conn.touch()
    script = asyncio.ensure_future(guard_script(conn, run_script(conn)))
    await read_frames(conn, reader)
    # The client has gone: a script still writing has nobody to write to.
    if not script.done():
        script.cancel()
    try:
        await script
    except (asyncio.CancelledError, Exception):
        pass
    writer.transport.abort()


async def serve_silent(conn, reader, writer):
    """A listener that accepts TCP and never answers: a client's handshake
    waits until it gives up. What it sends is counted, and its first 4 KiB
    kept as `partial`."""
    conn.handshake = "none"
    try:
        async for chunk in received(conn, reader):
            conn.partial += chunk[: max(0, 4096 - len(conn.partial))]
            conn.touch()
    except (OSError, ConnectionError):
        pass
    except asyncio.CancelledError:
        # The service is stopping: a connection ends quietly.
        writer.transport.abort()
        return
    client_gone(conn)
    writer.transport.abort()


async def listen(handler):
    """An asyncio server for `handler` on an ephemeral port: (port,
    [what to close at the end])."""
    server = await asyncio.start_server(handler, HOST, 0)
    return server.sockets[0].getsockname()[1], [server]


# --- control API --------------------------------------------------------------


def control_handler(state, posts=None):
    """The HTTP control endpoint: one JSON request, one JSON answer, then
    close. GET /__connections and POST /__script, /__default and /__reset
    for both fakes; `posts` maps further POST paths to a fake's own
    `async (data) -> answer`. A failed request is a 400 with its error."""
    posts = dict(posts or {})

    async def handle(method, path, data):
        if method == "GET" and path == "/__connections":
            return [c.record() for c in state.connections]
        if method != "POST":
            raise ValueError(f"unknown request {method} {path}")
        if path == "/__script":
            state.queue.extend(data)
            return {}
        if path == "/__default":
            state.default = list(data)
            return {}
        if path == "/__reset":
            state.reset()
            return {}
        if path in posts:
            return await posts[path](data)
        raise ValueError(f"unknown request {method} {path}")

    async def control(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            body = await reader.readexactly(length) if length else b""
            status, answer = 200, {}
            try:
                data = json.loads(body) if body else None
                answer = await handle(method, path, data)
            except Exception as e:
                status, answer = 400, {"error": f"{type(e).__name__}: {e}"}
            out = json.dumps(answer).encode()
            writer.write(
                f"HTTP/1.1 {status} {'OK' if status == 200 else 'Bad Request'}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(out)}\r\nConnection: close\r\n\r\n".encode()
                + out
            )
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            writer.close()

    return control


# --- the service --------------------------------------------------------------


def parse_listeners(parser, all_listeners):
    """Parses the command line; its --listeners (added by the fake, among
    its other options) must name only `all_listeners`. Returns the
    arguments and the listener names in the order given."""
    args = parser.parse_args()
    names = [n for n in args.listeners.split(",") if n]
    for n in names:
        if n not in all_listeners:
            parser.error(f"unknown listener {n}")
    return args, names


async def run_service(state, names, *, prefix, certificates, open_listener, ready_fields, posts=None):
    """Runs a fake until SIGTERM / SIGINT or until its parent is gone.

    `certificates(directory)` makes the certificates in a private temporary
    folder (removed at the end); `open_listener(name, certs)` starts one
    listener and returns (port, [what to close at the end]). Once every
    listener and the control endpoint are up, one JSON line goes to
    stdout: control, listeners, pin and foreign_pin, then
    `ready_fields(certs, directory)`."""
    loop = asyncio.get_running_loop()
    stopping = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stopping.set)
    directory = tempfile.mkdtemp(prefix=prefix)
    closing = []
    try:
        certs = certificates(directory)
        ports = {}
        for name in names:
            ports[name], opened = await open_listener(name, certs)
            closing.extend(opened)
        control_port, opened = await listen(control_handler(state, posts))
        closing.extend(opened)
        ready = {"control": control_port, "listeners": ports, "pin": certs.pin, "foreign_pin": certs.foreign_pin}
        ready.update(ready_fields(certs, directory))
        print(json.dumps(ready), flush=True)

        # A test process that dies without stopping us must not leave us
        # behind.
        parent = os.getppid()
        while not stopping.is_set():
            if os.getppid() != parent:
                break
            try:
                await asyncio.wait_for(stopping.wait(), 0.5)
            except asyncio.TimeoutError:
                pass
    finally:
        for closable in closing:
            closable.close()
        for conn in state.connections:
            if conn.writer is not None and not conn.closed:
                conn.writer.transport.abort()
        shutil.rmtree(directory, ignore_errors=True)
