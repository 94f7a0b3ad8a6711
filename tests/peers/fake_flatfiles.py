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
                    script_error, sent_bytes, held (the gate its script
                    waits at, or null).
  POST /__reset     forget connections, queued scripts and gates; default
                    script back to the initial one.
  POST /__release   {"gate": name}: the steps held at that gate go on, and
                    later ones pass it at once, until the next reset.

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
  {"op": "file", "path": "/file" | "hex": "..." | "days": {"YYYYMMDD": "/file"},
   "chunks": [n, ...] | "chunk": n, "delay": S, "id": ..., "end": true}
        the file ("days": that of the last request's start_date) cut into
        FLAT_FILE frames (the sizes of "chunks" in turn,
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
  {"op": "gate", "name": N}   held until a test releases the gate N
  {"op": "stall"}        nothing more
"""

import argparse
import asyncio
import shutil
import socket
import ssl
import struct
import sys

import tls_peer
from tls_peer import HOST, end_connection, payload_of, send, wait_frame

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


class Certificates(tls_peer.PinnedCertificates):
    """The pinned and the foreign leaf, as one context each for every
    listener: "foreign" serves the foreign key, the others the pinned one."""

    def __init__(self, directory):
        super().__init__(directory)
        self.contexts = {name: self.context(name, on_sni=self._on_sni) for name in ("good", "foreign")}
        self.sni = {}  # id(ssl object) -> the server name the client sent

    def _on_sni(self, ssl_obj, name):
        self.sni[id(ssl_obj)] = name

    def listener_context(self, listener):
        return self.contexts["foreign" if listener == "foreign" else "good"]


def certificates(directory):
    certs = Certificates(directory)
    # Both contexts are built now, so the key files can go at once: a
    # killed service leaves nothing behind.
    shutil.rmtree(directory, ignore_errors=True)
    return certs


class Connection(tls_peer.PeerConnection):
    def __init__(self, ident, listener, peer_port=None):
        super().__init__(ident, listener, peer_port)
        # Frames are (code, id, payload); the FLAT_FILE ones also parsed here.
        self.requests = []
        self.credentials_ok = None
        self.version_ok = None
        self.held = None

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
            "held": self.held,
        }

    def last_request_id(self):
        return self.requests[-1]["id"] if self.requests else 0


def default_script():
    return [{"op": "login"}, {"op": "metadata", "text": "default bundle"}, {"op": "session_token"}]


class State(tls_peer.ScriptState):
    """With the gates, by name: each an event that its release sets."""

    def __init__(self):
        super().__init__(default_script)
        self.gates = {}

    def gate(self, name):
        return self.gates.setdefault(str(name), asyncio.Event())

    def reset(self):
        super().reset()
        self.gates.clear()


STATE = State()


async def release(data):
    STATE.gate(data["gate"]).set()
    return {}


def id_of(conn, step, code):
    wanted = step.get("id")
    if wanted is None:
        wanted = "request" if code in (FLAT_FILE, FLAT_FILE_END) else LOGIN_ID
    if wanted == "request":
        return conn.last_request_id()
    return int(wanted)


def file_bytes(conn, step):
    path = step.get("path")
    if "days" in step:
        path = step["days"][conn.requests[-1]["fields"].get("start_date", "") if conn.requests else ""]
    if path is not None:
        with open(path, "rb") as f:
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
        await send(conn, frame(DISCONNECTED, tls_peer.disconnected_payload(step)))
    elif op == "file":
        data = file_bytes(conn, step)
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
    elif op == "gate":
        conn.held = str(step["name"])
        await STATE.gate(step["name"]).wait()
        conn.held = None
    elif op == "stall":
        await asyncio.Event().wait()
    else:
        await tls_peer.run_common_step(conn, step, run_step)


async def run_script(conn):
    for step in conn.steps:
        if conn.closed:
            break
        await run_step(conn, step)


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
    tls_peer.client_gone(conn)


async def serve_tls(reader, writer, name, certs):
    conn = tls_peer.new_connection(STATE, Connection, name, writer)

    def on_handshake(ssl_object):
        conn.sni = certs.sni.pop(id(ssl_object), None) if ssl_object is not None else None

    await tls_peer.serve_tls(STATE, conn, reader, writer, certs.listener_context(name), read_frames, run_script,
                             on_handshake)


async def serve_silent(reader, writer):
    await tls_peer.serve_silent(tls_peer.new_connection(STATE, Connection, "silent", writer), reader, writer)


def refused_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


async def open_listener(name, certs):
    if name == "refused":
        return refused_port(), []
    if name == "silent":
        return await tls_peer.listen(serve_silent)
    return await tls_peer.listen(lambda r, w, n=name: serve_tls(r, w, n, certs))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--listeners", default=",".join(ALL_LISTENERS))
    parser.add_argument("--user", default="flatfiles-test@example.com")
    parser.add_argument("--password", default="ff-test-password")
    ARGS, names = tls_peer.parse_listeners(parser, ALL_LISTENERS)
    asyncio.run(
        tls_peer.run_service(STATE, names, prefix="fake-flatfiles-", certificates=certificates,
                             open_listener=open_listener, ready_fields=lambda certs, directory: {},
                             posts={"/__release": release})
    )


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
