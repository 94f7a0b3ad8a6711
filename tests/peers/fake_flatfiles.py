"""A fake flat-file service (14-byte-header frames over TLS) for the flat-file
download tests.

Listens on several ephemeral 127.0.0.1 ports at once, so a test can build a
four-entry host walk out of them:

  a, b, c, d   the pinned key, TLS 1.2 or 1.3 (trustme certificate for
               "127.0.0.1" and "localhost")
  foreign      another key (a certificate of the same authority)
  silent       accepts TCP and never answers the TLS handshake
  refused      a port nothing listens on (bound, then closed): a connect
               is refused

When ready it prints one JSON line to stdout:
  {"control": N, "listeners": {"a": N, ..., "refused": N}, "pin": "<hex>",
   "foreign_pin": "<hex>"}
"pin" is the SHA-256 of the DER SubjectPublicKeyInfo of the pinned key, in
lower-case hex.

Frames (both directions): payload length (u32), message code (u16), request
id (64 bits), all big-endian, then the payload. Every frame a client sends
after its handshake is recorded.

The login check: a CREDENTIALS frame must carry the user/password payload of
the test credentials (0, user length as u16, user, password; --user and
--password, defaults below), a VERSION frame the 53 bytes of the version
payload, both with request id all ones. The "login" step records the
verdict ("credentials_ok", "version_ok") and, unless "check" is false,
answers a mismatch with DISCONNECTED 0 (InvalidCredentials) and a clean
close.

Control API: plain HTTP on 127.0.0.1:<control>, JSON bodies.
  POST /__script    a JSON list of scripts, queued: each new connection that
                    completes its handshake takes the next one whose
                    "listener" matches (a script is a list of steps, or
                    {"listener": "b", "steps": [...]}); with none queued it
                    runs the default script (login, METADATA, SESSION_TOKEN,
                    then wait).
  POST /__default   one script: the default.
  GET  /__connections   every connection so far: listener, handshake ("ok",
                    "failed", "none" for the silent listener), error, sni,
                    frames [{"code", "id", "payload" hex}], requests (the
                    FLAT_FILE requests parsed: {"id", "text", "fields"}),
                    credentials_ok, version_ok, closed, closed_by,
                    script_error, sent_bytes.
  POST /__reset     forget connections and queued scripts; default script
                    back to the initial one.

Steps (objects with "op"), run in order; then the connection stays open:
  {"op": "login", "check": true}   wait for CREDENTIALS and VERSION; check
  {"op": "expect", "code": 217, "timeout": 30}
        wait for the next not yet expected frame with this code
  {"op": "frame", "code": N, "hex" | "text": ..., "id": I | "request",
   "length": L}
        one frame; "id" defaults to all ones for login codes (below 217)
        and to the last request's id for 217/218 ("request"); "length"
        overrides the length field (a lying header)
  {"op": "header", "code": N, "length": L, "id": ...}   a header alone
  {"op": "metadata", "text": "..."}      METADATA (3)
  {"op": "session_token"}                SESSION_TOKEN (1), payload "tok"
  {"op": "connected"}                    CONNECTED (4)
  {"op": "ignored"}                      IGNORED (100)
  {"op": "rejected", "text": "..."}      REJECTED (101)
  {"op": "disconnected", "reason": R}    DISCONNECTED (102), R as u16; or
                                         "hex": any payload
  {"op": "file", "path": "/file" | "hex": "...", "chunks": [n, ...] |
   "chunk": n, "delay": S, "id": ..., "end": true}
        the file cut into FLAT_FILE frames (the sizes of "chunks" in turn,
        the last one repeated; or "chunk" bytes each; default one frame),
        "delay" seconds before each frame after the first, then
        FLAT_FILE_END unless "end" is false
  {"op": "end"}                          FLAT_FILE_END (218)
  {"op": "sleep", "seconds": S}
  {"op": "close"} / {"op": "abort"} / {"op": "reset"}
        TLS close alert then close / close without the alert / TCP reset
  {"op": "cut", "after": N, "steps": [...], "how": "abort"}
        write only the first N bytes of what the nested steps produce, then
        end the connection
  {"op": "stall"}        nothing more
"""

import argparse
import asyncio
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import sys
import tempfile
import time

import trustme
from cryptography import x509
from cryptography.hazmat.primitives import serialization

HOST = "127.0.0.1"
TLS_LISTENERS = ["a", "b", "c", "d", "foreign"]
ALL_LISTENERS = TLS_LISTENERS + ["silent", "refused"]
LOGIN_ID = 0xFFFFFFFFFFFFFFFF
VERSION_TEXT = b'{"terminal.version":"1.8.6-A","client":"vantrel"}'
VERSION_PAYLOAD = struct.pack(">I", len(VERSION_TEXT)) + VERSION_TEXT
assert len(VERSION_PAYLOAD) == 53

CREDENTIALS, SESSION_TOKEN, METADATA, CONNECTED, VERSION = 0, 1, 3, 4, 5
IGNORED, REJECTED, DISCONNECTED, FLAT_FILE, FLAT_FILE_END = 100, 101, 102, 217, 218

ARGS = None


def frame(code, payload=b"", request_id=LOGIN_ID, length=None):
    if length is None:
        length = len(payload)
    return struct.pack(">IHQ", length & 0xFFFFFFFF, code & 0xFFFF, request_id & 0xFFFFFFFFFFFFFFFF) + payload


def credentials_payload(user, password):
    u = user.encode("utf-8")
    return bytes([0]) + struct.pack(">H", len(u)) + u + password.encode("utf-8")


def spki_pin(cert):
    der = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


class Certificates:
    def __init__(self, directory):
        ca = trustme.CA()
        self.paths = {}
        pins = {}
        for name in ("good", "foreign"):
            leaf = ca.issue_cert("127.0.0.1", "localhost")
            chain = os.path.join(directory, f"{name}.pem")
            with open(chain, "wb") as f:
                for blob in leaf.cert_chain_pems:
                    f.write(blob.bytes())
            key = os.path.join(directory, f"{name}.key")
            leaf.private_key_pem.write_to_path(key)
            self.paths[name] = (chain, key)
            pins[name] = spki_pin(x509.load_pem_x509_certificate(leaf.cert_chain_pems[0].bytes()))
        self.pin = pins["good"]
        self.foreign_pin = pins["foreign"]

        # Both contexts are built now, so the key files can go at once: a
        # killed service leaves nothing behind.
        self.contexts = {}
        for name in ("good", "foreign"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.sni_callback = self._on_sni
            ctx.load_cert_chain(*self.paths[name])
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            self.contexts[name] = ctx
        self.sni = {}  # id(ssl object) -> the server name the client sent

    def _on_sni(self, ssl_obj, name, _ctx):
        self.sni[id(ssl_obj)] = name

    def context(self, listener):
        return self.contexts["foreign" if listener == "foreign" else "good"]


class Connection:
    def __init__(self, ident, listener):
        self.id = ident
        self.listener = listener
        self.handshake = "pending"
        self.error = None
        self.sni = None
        self.frames = []  # (code, id, payload)
        self.requests = []
        self.credentials_ok = None
        self.version_ok = None
        self.closed = False
        self.closed_by = None
        self.script_error = None
        self.sent_bytes = 0
        self.expect_cursor = {}
        self.changed = asyncio.Event()
        self.steps = []
        self.writer = None
        self.cut_left = None
        self.cut_how = None

    def record(self):
        return {
            "id": self.id,
            "listener": self.listener,
            "handshake": self.handshake,
            "error": self.error,
            "sni": self.sni,
            "frames": [{"code": c, "id": i, "payload": p.hex()} for c, i, p in self.frames],
            "requests": self.requests,
            "credentials_ok": self.credentials_ok,
            "version_ok": self.version_ok,
            "closed": self.closed,
            "closed_by": self.closed_by,
            "script_error": self.script_error,
            "sent_bytes": self.sent_bytes,
        }

    def touch(self):
        self.changed.set()
        self.changed = asyncio.Event()

    def last_request_id(self):
        return self.requests[-1]["id"] if self.requests else 0


class State:
    def __init__(self):
        self.connections = []
        self.queue = []
        self.default = default_script()

    def take_script(self, listener):
        for i, script in enumerate(self.queue):
            if isinstance(script, dict):
                wanted = script.get("listener")
                if wanted is not None and wanted != listener:
                    continue
                return self.queue.pop(i).get("steps", [])
            return self.queue.pop(i)
        return list(self.default)


def default_script():
    return [{"op": "login"}, {"op": "metadata", "text": "default bundle"}, {"op": "session_token"}]


STATE = State()


async def end_connection(conn, how):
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
            sock = writer.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            writer.transport.abort()
        else:
            writer.transport.abort()
    except (OSError, RuntimeError, ssl.SSLError):
        writer.transport.abort()


async def send(conn, data):
    if conn.closed:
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
        await asyncio.sleep(0.05)  # let the bytes leave before the end
        await end_connection(conn, conn.cut_how or "abort")


def payload_of(step):
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    if "text" in step:
        return step["text"].encode("utf-8")
    return b""


def id_of(conn, step, code):
    wanted = step.get("id")
    if wanted is None:
        wanted = "request" if code in (FLAT_FILE, FLAT_FILE_END) else LOGIN_ID
    if wanted == "request":
        return conn.last_request_id()
    return int(wanted)


async def wait_frame(conn, code, timeout):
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


def file_bytes(step):
    if "path" in step:
        with open(step["path"], "rb") as f:
            return f.read()
    return bytes.fromhex(step.get("hex", ""))


def cut_sizes(step, total):
    chunks = [int(n) for n in step.get("chunks", [])]
    if not chunks:
        chunks = [int(step.get("chunk", max(total, 1)))]
    sizes = []
    i = 0
    left = total
    while left > 0:
        n = max(1, min(chunks[min(i, len(chunks) - 1)], left))
        sizes.append(n)
        left -= n
        i += 1
    return sizes


async def run_step(conn, step):
    op = step.get("op")
    if op == "login":
        timeout = float(step.get("timeout", 30))
        code, rid, creds = await wait_frame(conn, CREDENTIALS, timeout)
        expected = credentials_payload(ARGS.user, ARGS.password)
        conn.credentials_ok = creds == expected and rid == LOGIN_ID
        code, rid, version = await wait_frame(conn, VERSION, timeout)
        conn.version_ok = version == VERSION_PAYLOAD and rid == LOGIN_ID
        conn.touch()
        if step.get("check", True) and not (conn.credentials_ok and conn.version_ok):
            await send(conn, frame(DISCONNECTED, struct.pack(">H", 0)))
            await end_connection(conn, "close")
    elif op == "expect":
        await wait_frame(conn, int(step["code"]), float(step.get("timeout", 30)))
    elif op == "frame":
        code = int(step["code"])
        await send(conn, frame(code, payload_of(step), id_of(conn, step, code), step.get("length")))
    elif op == "header":
        code = int(step.get("code", FLAT_FILE))
        await send(conn, frame(code, b"", id_of(conn, step, code), int(step["length"])))
    elif op == "metadata":
        await send(conn, frame(METADATA, step.get("text", "default bundle").encode("utf-8")))
    elif op == "session_token":
        await send(conn, frame(SESSION_TOKEN, b"tok"))
    elif op == "connected":
        await send(conn, frame(CONNECTED, b""))
    elif op == "ignored":
        await send(conn, frame(IGNORED, payload_of(step), id_of(conn, step, IGNORED)))
    elif op == "rejected":
        await send(conn, frame(REJECTED, payload_of(step), conn.last_request_id()))
    elif op == "disconnected":
        payload = bytes.fromhex(step["hex"]) if "hex" in step else struct.pack(">H", int(step.get("reason", 0)) & 0xFFFF)
        await send(conn, frame(DISCONNECTED, payload))
    elif op == "file":
        data = file_bytes(step)
        rid = id_of(conn, step, FLAT_FILE)
        delay = float(step.get("delay", 0))
        pos = 0
        for i, n in enumerate(cut_sizes(step, len(data))):
            if i > 0 and delay > 0:
                await asyncio.sleep(delay)
            if conn.closed:
                return
            await send(conn, frame(FLAT_FILE, data[pos : pos + n], rid))
            pos += n
        if step.get("end", True):
            if delay > 0 and pos > 0:
                await asyncio.sleep(delay)
            await send(conn, frame(FLAT_FILE_END, b"", rid))
    elif op == "end":
        await send(conn, frame(FLAT_FILE_END, b"", id_of(conn, step, FLAT_FILE_END)))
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
    elif op == "stall":
        await asyncio.Event().wait()
    else:
        raise RuntimeError(f"unknown step {step!r}")


async def run_script(conn):
    try:
        for step in conn.steps:
            if conn.closed:
                break
            await run_step(conn, step)
    except asyncio.CancelledError:
        raise
    except Exception as e:  # a script fault ends the connection, recorded
        conn.script_error = str(e)
        conn.touch()
        await end_connection(conn, "abort")


def parse_request(text):
    fields = {}
    for part in text.split("&"):
        key, _, value = part.partition("=")
        fields[key] = value
    try:
        rid = int(fields.get("id", "0"))
    except ValueError:
        rid = 0
    return {"id": rid, "text": text, "fields": fields}


async def read_frames(conn, reader):
    try:
        while True:
            head = await reader.readexactly(14)
            length, code, rid = struct.unpack(">IHQ", head)
            payload = await reader.readexactly(length) if length else b""
            conn.frames.append((code, rid, payload))
            if code == FLAT_FILE:
                request = parse_request(payload.decode("utf-8", "replace"))
                request["header_id"] = rid
                conn.requests.append(request)
            conn.touch()
    except (OSError, ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
        pass
    if not conn.closed:
        conn.closed = True
        conn.closed_by = "client"
    conn.touch()


async def serve_tls(reader, writer, name, certs):
    try:
        await serve_tls_connection(reader, writer, name, certs)
    except asyncio.CancelledError:
        writer.transport.abort()


async def serve_tls_connection(reader, writer, name, certs):
    conn = Connection(len(STATE.connections) + 1, name)
    conn.writer = writer
    STATE.connections.append(conn)

    try:
        await asyncio.wait_for(writer.start_tls(certs.context(name)), 30)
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
    conn.sni = certs.sni.pop(id(ssl_object), None) if ssl_object is not None else None
    conn.steps = list(STATE.take_script(name))
    conn.touch()
    script = asyncio.ensure_future(run_script(conn))
    await read_frames(conn, reader)
    # The client has gone: a script still writing has nobody to write to.
    if not script.done():
        script.cancel()
    try:
        await script
    except (asyncio.CancelledError, Exception):
        pass
    writer.transport.abort()


async def serve_silent(reader, writer):
    conn = Connection(len(STATE.connections) + 1, "silent")
    conn.writer = writer
    conn.handshake = "none"
    STATE.connections.append(conn)
    try:
        while await reader.read(65536):
            pass
    except (OSError, ConnectionError, asyncio.CancelledError):
        pass
    conn.closed = True
    conn.closed_by = conn.closed_by or "client"
    conn.touch()
    writer.transport.abort()


def refused_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
            answer = handle(method, path, data)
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


def handle(method, path, data):
    if method == "GET" and path == "/__connections":
        return [c.record() for c in STATE.connections]
    if method != "POST":
        raise ValueError(f"unknown request {method} {path}")
    if path == "/__script":
        STATE.queue.extend(data)
        return {}
    if path == "/__default":
        STATE.default = list(data)
        return {}
    if path == "/__reset":
        STATE.queue.clear()
        STATE.connections.clear()
        STATE.default = default_script()
        return {}
    raise ValueError(f"unknown request {method} {path}")


async def main_async(names):
    loop = asyncio.get_running_loop()
    stopping = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stopping.set)
    directory = tempfile.mkdtemp(prefix="fake-flatfiles-")
    servers = []
    try:
        certs = Certificates(directory)
        shutil.rmtree(directory, ignore_errors=True)
        ports = {}
        for name in names:
            if name == "refused":
                ports[name] = refused_port()
                continue
            if name == "silent":
                server = await asyncio.start_server(serve_silent, HOST, 0)
            else:
                server = await asyncio.start_server(lambda r, w, n=name: serve_tls(r, w, n, certs), HOST, 0)
            servers.append(server)
            ports[name] = server.sockets[0].getsockname()[1]
        control_server = await asyncio.start_server(control, HOST, 0)
        servers.append(control_server)
        ready = {
            "control": control_server.sockets[0].getsockname()[1],
            "listeners": ports,
            "pin": certs.pin,
            "foreign_pin": certs.foreign_pin,
        }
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
        for server in servers:
            server.close()
        for conn in STATE.connections:
            if conn.writer is not None and not conn.closed:
                conn.writer.transport.abort()
        shutil.rmtree(directory, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--listeners", default=",".join(ALL_LISTENERS))
    parser.add_argument("--user", default="flatfiles-test@example.com")
    parser.add_argument("--password", default="ff-test-password")
    ARGS = parser.parse_args()
    names = [n for n in ARGS.listeners.split(",") if n]
    for n in names:
        if n not in ALL_LISTENERS:
            parser.error(f"unknown listener {n}")
    asyncio.run(main_async(names))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
