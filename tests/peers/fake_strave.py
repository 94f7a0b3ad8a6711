"""A fake streaming service (STRAVE frames over TLS) for the streaming tests.

Listens on several ephemeral 127.0.0.1 ports at once, one listener per kind
of server a client may meet, so a test can walk a host list across them:

  good, good2, good3  the pinned key, TLS 1.2 or 1.3 (trustme certificate for
                      "127.0.0.1" and "localhost")
  foreign             another key (a certificate of the same authority)
  expired             the pinned key in a certificate that expired yesterday
                      (self-signed)
  tls12, tls13        the pinned key, only TLS 1.2 / only TLS 1.3
  silent              accepts TCP and never answers the TLS handshake (it
                      records what it receives)
  blackhole           a listening socket whose accept queue is kept full, so a
                      TCP connect to it never completes

When ready it prints one JSON line to stdout:
  {"control": N, "listeners": {"good": N, ...}, "pin": "<hex>",
   "foreign_pin": "<hex>", "ca_pem": "/path", "dir": "/path"}
"pin" is the SHA-256 of the DER SubjectPublicKeyInfo of the pinned key, in
lower-case hex. --listeners NAME,NAME... starts only those (names above).

Frames (both directions): one byte payload length, one byte message code,
then the payload. Every frame a client sends after its handshake is
recorded.

Control API: plain HTTP on 127.0.0.1:<control>, JSON bodies.
  POST /__script    a JSON list of scripts, queued: each new connection that
                    completes its handshake takes the next one whose
                    "listener" matches (a script is a list of steps, or
                    {"listener": "good2", "steps": [...]}); with none queued
                    it runs the default script.
  POST /__default   one script: the default (initially: wait for
                    CREDENTIALS, answer METADATA "default permissions",
                    answer every subscription with Subscribed).
  POST /__push      {"connection": id (-1: the latest), "steps": [...]}
                    appends steps to a live connection's script.
  POST /__close_all {"how": "close" | "abort" | "reset"} ends every open
                    connection.
  GET  /__connections   every connection so far (see Connection.record):
                    listener, handshake ("ok", "failed", "none" for the
                    silent listener), error, tls_version, sni, frames
                    [{"code", "payload" hex}], partial (hex of an unfinished
                    frame), received_bytes, closed, closed_by, script_error.
  POST /__reset     forget connections and queued scripts; default script
                    back to the initial one.

Steps (objects with "op"); a script runs its steps in order and then waits
for more (/__push) while the connection stays open:
  {"op": "expect", "code": 0, "timeout": 30}
        wait for the next not yet expected frame with this code (CREDENTIALS
        is 0); a timeout records "script_error" and aborts the connection
  {"op": "frame", "code": N, "hex": "..." | "text": "...", "length": L}
        one frame; "length" overrides the length byte (a lying header)
  {"op": "raw", "hex": "..."}              bytes as they are
  {"op": "metadata", "text": "..."}        METADATA (code 3)
  {"op": "disconnected", "reason": R}      DISCONNECTED (12), R as 2 bytes
                                           big-endian; or "hex": any payload
  {"op": "error", "text": "..."}           ERROR (11)
  {"op": "ping", "hex": "00"}              PING (10)
  {"op": "contract", "id": I, "record": "<hex>"}   CONTRACT (20)
  {"op": "req_response", "id": I, "result": R, "extra": "<hex>"}
  {"op": "answer_subscribes", "result": R, "contracts": true,
   "results": {"21": R, ...}, "sequence": [R1, R2, ...]}
        from now on answer each subscribe / unsubscribe (codes 21-25, 51-54)
        with REQ_RESPONSE (its request id and a result: the next of
        "sequence" while it lasts, else the one for its code, else
        "result"); with
        "contracts", a per-contract subscribe answered 0 first gets a
        CONTRACT frame assigning the next id (1, 2, ...) to its record.
        "result": null stops answering.
  {"op": "sleep", "seconds": S}
  {"op": "close"}        TLS close alert, then close (a clean end)
  {"op": "abort"}        close the socket without the TLS close alert
  {"op": "reset"}        close with a TCP reset
  {"op": "cut", "after": N, "steps": [...], "how": "abort"}
        write only the first N bytes of what the nested steps produce, then
        end the connection ("abort", "close" or "reset"); nothing written
        after those N bytes (answers included) goes out
  {"op": "trades", "contract": I, "from": K, "count": N}
        N TRADE frames (22) for contract id I, written at once, whose
        sequence fields number them K, K+1, ..., K+N-1 (every other field
        stays the same). A contract's first row on a connection carries all
        eight fields (ms_of_day 34200000, sequence, size 100, condition 0,
        price 15000, exchange 1, price type 8, date 20261218); each later
        row carries only the id, 0 and the sequence difference (with a
        4-digit id and a difference of 1, a 7-byte frame). No CONTRACT
        frame is sent for I.
  {"op": "pause_reading"} / {"op": "resume_reading"}
        stop / resume reading from the client (its writes then back up)
  {"op": "stall"}        nothing more: ignore later pushed steps too
"""

import argparse
import asyncio
import datetime
import hashlib
import ipaddress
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
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

from fit_encoder import encode_row

HOST = "127.0.0.1"
ALL_LISTENERS = ["good", "good2", "good3", "foreign", "expired", "tls12", "tls13", "silent", "blackhole"]
SUBSCRIBE_CODES = {21, 22, 23, 24, 25}
UNSUBSCRIBE_CODES = {51, 52, 53, 54}
DEFAULT_PERMISSIONS = "default permissions"


def default_script():
    return [
        {"op": "expect", "code": 0},
        {"op": "answer_subscribes", "result": 0, "contracts": True},
        {"op": "metadata", "text": DEFAULT_PERMISSIONS},
    ]


def frame(code, payload=b"", length=None):
    if length is None:
        length = len(payload)
        if length > 255:
            raise ValueError(f"payload of {length} bytes does not fit a frame")
    return bytes([length & 0xFF, code & 0xFF]) + payload


def spki_pin(cert):
    der = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


class Certificates:
    """The authority, the pinned leaf, a foreign leaf and an expired
    certificate of the pinned key, written as PEM files to `directory`."""

    def __init__(self, directory):
        self.dir = directory
        ca = trustme.CA()
        good = ca.issue_cert("127.0.0.1", "localhost")
        foreign = ca.issue_cert("127.0.0.1", "localhost")
        self.ca_pem = os.path.join(directory, "ca.pem")
        ca.cert_pem.write_to_path(self.ca_pem)
        self.paths = {}
        for name, leaf in (("good", good), ("foreign", foreign)):
            chain = os.path.join(directory, f"{name}.pem")
            with open(chain, "wb") as f:
                for blob in leaf.cert_chain_pems:
                    f.write(blob.bytes())
            key = os.path.join(directory, f"{name}.key")
            leaf.private_key_pem.write_to_path(key)
            self.paths[name] = (chain, key)
        good_cert = x509.load_pem_x509_certificate(good.cert_chain_pems[0].bytes())
        foreign_cert = x509.load_pem_x509_certificate(foreign.cert_chain_pems[0].bytes())
        self.pin = spki_pin(good_cert)
        self.foreign_pin = spki_pin(foreign_cert)
        # The pinned key in a certificate past its validity, signed by itself:
        # a pinned client looks at neither the chain nor the dates.
        key = serialization.load_pem_private_key(good.private_key_pem.bytes(), password=None)
        now = datetime.datetime.now(datetime.timezone.utc)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
        expired = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=30))
            .not_valid_after(now - datetime.timedelta(days=1))
            .add_extension(
                x509.SubjectAlternativeName(
                    [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
                ),
                critical=False,
            )
            .sign(key, hashes.SHA256())
        )
        chain = os.path.join(directory, "expired.pem")
        with open(chain, "wb") as f:
            f.write(expired.public_bytes(serialization.Encoding.PEM))
        self.paths["expired"] = (chain, self.paths["good"][1])
        assert spki_pin(expired) == self.pin

    def context(self, cert, versions, on_sni=None):
        """A server context; `on_sni` is called with the server name a
        client sends (handshakes that fail included)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if on_sni is not None:
            ctx.sni_callback = lambda _obj, name, _ctx: on_sni(name)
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


LISTENER_KINDS = {
    "good": ("good", "any"),
    "good2": ("good", "any"),
    "good3": ("good", "any"),
    "foreign": ("foreign", "any"),
    "expired": ("expired", "any"),
    "tls12": ("good", "1.2"),
    "tls13": ("good", "1.3"),
}


class Connection:
    def __init__(self, ident, listener, peer_port):
        self.id = ident
        self.listener = listener
        self.peer_port = peer_port
        self.handshake = "pending"
        self.error = None
        self.tls_version = None
        self.sni = None  # the server name the client sent, if any
        self.frames = []  # (code, payload bytes)
        self.partial = b""
        self.received_bytes = 0
        self.closed = False
        self.closed_by = None
        self.script_error = None
        self.expect_cursor = {}  # code -> index of the next frame an expect may take
        self.changed = asyncio.Event()
        self.steps = []
        self.steps_ready = asyncio.Event()
        self.answer = None  # {"result": R, "results": {...}, "contracts": bool}
        self.next_contract_id = 1
        self.writer = None
        self.stalled = False
        self.cut_left = None  # bytes still allowed through a "cut" step
        self.cut_how = None
        self.cut_done = False  # a cut has reached its end: nothing more is written
        self.trade_sequence = {}  # contract id -> sequence of its last TRADE row

    def record(self):
        return {
            "id": self.id,
            "listener": self.listener,
            "peer_port": self.peer_port,
            "handshake": self.handshake,
            "error": self.error,
            "tls_version": self.tls_version,
            "sni": self.sni,
            "frames": [{"code": c, "payload": p.hex()} for c, p in self.frames],
            "partial": self.partial.hex(),
            "received_bytes": self.received_bytes,
            "closed": self.closed,
            "closed_by": self.closed_by,
            "script_error": self.script_error,
        }

    def touch(self):
        self.changed.set()
        self.changed = asyncio.Event()


class State:
    def __init__(self):
        self.connections = []
        self.queue = []
        self.default = default_script()
        self.stopping = None

    def take_script(self, listener):
        for i, script in enumerate(self.queue):
            if isinstance(script, dict):
                wanted = script.get("listener")
                if wanted is not None and wanted != listener:
                    continue
                return self.queue.pop(i).get("steps", [])
            return self.queue.pop(i)
        return list(self.default)


STATE = State()


# --- one connection ----------------------------------------------------------


def set_linger_zero(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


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
        try:
            await conn.writer.drain()
        except (OSError, ConnectionError, ssl.SSLError):
            pass
    if conn.cut_left == 0:
        conn.cut_left = None
        # Answers written meanwhile (to subscribes the client keeps sending)
        # must not follow the cut bytes.
        conn.cut_done = True
        await asyncio.sleep(0.05)  # let the bytes leave before the end
        await end_connection(conn, conn.cut_how or "abort")


TRADE_FIRST_ROW = (34200000, None, 100, 0, 15000, 1, 8, 20261218)  # None: the sequence


def trade_frames(conn, contract, first, count):
    """TRADE frames numbered `first`, `first + 1`, ...: a first row with
    every field, then sequence differences (the client's delta decoding
    repeats the fields a row leaves out)."""
    out = bytearray()
    for sequence in range(first, first + count):
        last = conn.trade_sequence.get(contract)
        if last is None:
            row = [contract] + [sequence if v is None else v for v in TRADE_FIRST_ROW]
        else:
            row = [contract, 0, sequence - last]
        conn.trade_sequence[contract] = sequence
        out += frame(22, encode_row(row))
    return bytes(out)


def payload_of(step):
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    if "text" in step:
        return step["text"].encode("utf-8")
    return b""


async def run_step(conn, step):
    op = step.get("op")
    if op == "expect":
        code = int(step["code"])
        limit = time.monotonic() + float(step.get("timeout", 30))
        while True:
            start = conn.expect_cursor.get(code, 0)
            for i in range(start, len(conn.frames)):
                if conn.frames[i][0] == code:
                    conn.expect_cursor[code] = i + 1
                    return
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
    elif op == "frame":
        await send(conn, frame(int(step["code"]), payload_of(step), step.get("length")))
    elif op == "raw":
        await send(conn, bytes.fromhex(step["hex"]))
    elif op == "metadata":
        await send(conn, frame(3, step.get("text", DEFAULT_PERMISSIONS).encode("utf-8")))
    elif op == "disconnected":
        payload = bytes.fromhex(step["hex"]) if "hex" in step else struct.pack(">H", int(step.get("reason", 0)) & 0xFFFF)
        await send(conn, frame(12, payload))
    elif op == "error":
        await send(conn, frame(11, step.get("text", "").encode("utf-8")))
    elif op == "ping":
        await send(conn, frame(10, bytes.fromhex(step.get("hex", "00"))))
    elif op == "contract":
        await send(conn, frame(20, struct.pack(">i", int(step["id"])) + bytes.fromhex(step["record"])))
    elif op == "req_response":
        payload = struct.pack(">ii", int(step["id"]), int(step.get("result", 0))) + bytes.fromhex(step.get("extra", ""))
        await send(conn, frame(40, payload))
    elif op == "answer_subscribes":
        if step.get("result", 0) is None:
            conn.answer = None
        else:
            conn.answer = {
                "result": int(step.get("result", 0)),
                "results": {int(k): int(v) for k, v in step.get("results", {}).items()},
                "contracts": bool(step.get("contracts", False)),
                "sequence": [int(r) for r in step.get("sequence", [])],
            }
    elif op == "trades":
        await send(conn, trade_frames(conn, int(step["contract"]), int(step.get("from", 0)), int(step.get("count", 1))))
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
    elif op == "pause_reading":
        conn.writer.transport.pause_reading()
    elif op == "resume_reading":
        conn.writer.transport.resume_reading()
    elif op == "stall":
        conn.stalled = True
    else:
        raise RuntimeError(f"unknown step {step!r}")


async def run_script(conn):
    try:
        while not conn.closed:
            if conn.stalled:
                await conn.changed.wait()
                continue
            if not conn.steps:
                conn.steps_ready.clear()
                waiter = asyncio.ensure_future(conn.steps_ready.wait())
                closed = asyncio.ensure_future(conn.changed.wait())
                try:
                    await asyncio.wait({waiter, closed}, return_when=asyncio.FIRST_COMPLETED)
                finally:
                    waiter.cancel()
                    closed.cancel()
                    await asyncio.gather(waiter, closed, return_exceptions=True)
                continue
            step = conn.steps.pop(0)
            await run_step(conn, step)
    except asyncio.CancelledError:
        raise
    except Exception as e:  # a script fault ends the connection, recorded
        conn.script_error = str(e)
        await end_connection(conn, "abort")


async def answer_frame(conn, code, payload):
    answer = conn.answer
    if answer is None or len(payload) < 4:
        return
    if code not in SUBSCRIBE_CODES and code not in UNSUBSCRIBE_CODES:
        return
    req_id = struct.unpack(">i", payload[:4])[0]
    if answer["sequence"]:
        result = answer["sequence"].pop(0)
    else:
        result = answer["results"].get(code, answer["result"])
    per_contract = len(payload) > 5
    if answer["contracts"] and per_contract and code in SUBSCRIBE_CODES and result == 0:
        cid = conn.next_contract_id
        conn.next_contract_id += 1
        await send(conn, frame(20, struct.pack(">i", cid) + payload[4:]))
    await send(conn, frame(40, struct.pack(">ii", req_id, result)))


async def read_frames(conn, reader):
    buf = b""
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            conn.received_bytes += len(chunk)
            buf += chunk
            while len(buf) >= 2 and len(buf) >= 2 + buf[0]:
                length, code = buf[0], buf[1]
                payload = buf[2 : 2 + length]
                buf = buf[2 + length :]
                conn.frames.append((code, payload))
                conn.touch()
                await answer_frame(conn, code, payload)
            conn.partial = buf
    except (OSError, ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
        pass
    conn.partial = buf
    if not conn.closed:
        conn.closed = True
        conn.closed_by = "client"
    conn.touch()


async def serve_tls(reader, writer, name, certs):
    try:
        await serve_tls_connection(reader, writer, name, certs)
    except asyncio.CancelledError:
        # The service is stopping: a connection ends quietly.
        writer.transport.abort()


async def serve_tls_connection(reader, writer, name, certs):
    peer = writer.get_extra_info("peername")
    conn = Connection(len(STATE.connections) + 1, name, peer[1] if peer else None)
    conn.writer = writer
    STATE.connections.append(conn)
    cert, versions = LISTENER_KINDS[name]

    def on_sni(server_name):
        conn.sni = server_name

    ctx = certs.context(cert, versions, on_sni)
    try:
        await asyncio.wait_for(writer.start_tls(ctx), 30)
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
    conn.steps = list(STATE.take_script(name))
    conn.touch()
    script = asyncio.ensure_future(run_script(conn))
    await read_frames(conn, reader)
    if not script.done():
        script.cancel()
    try:
        await script
    except (asyncio.CancelledError, Exception):
        pass
    writer.transport.abort()


async def serve_silent(reader, writer, name):
    try:
        await serve_silent_connection(reader, writer, name)
    except asyncio.CancelledError:
        writer.transport.abort()


async def serve_silent_connection(reader, writer, name):
    peer = writer.get_extra_info("peername")
    conn = Connection(len(STATE.connections) + 1, name, peer[1] if peer else None)
    conn.writer = writer
    conn.handshake = "none"
    STATE.connections.append(conn)
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            conn.received_bytes += len(chunk)
            conn.partial += chunk[: max(0, 4096 - len(conn.partial))]
            conn.touch()
    except (OSError, ConnectionError):
        pass
    if not conn.closed:
        conn.closed = True
        conn.closed_by = "client"
    conn.touch()
    writer.transport.abort()


def blackhole():
    """A listening socket whose accept queue is full: the kernel drops
    further SYNs, so a connect to it waits until the client gives up."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((HOST, 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect((HOST, port))
        except (BlockingIOError, OSError):
            pass
        fillers.append(s)
    time.sleep(0.1)
    return port, [listener, *fillers]


# --- control API -------------------------------------------------------------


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


async def handle(method, path, data):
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
    if path == "/__push":
        ident = int(data.get("connection", -1))
        conn = STATE.connections[-1] if ident == -1 else next(c for c in STATE.connections if c.id == ident)
        conn.steps.extend(data.get("steps", []))
        conn.steps_ready.set()
        return {"connection": conn.id}
    if path == "/__close_all":
        how = (data or {}).get("how", "abort")
        for conn in list(STATE.connections):
            if not conn.closed and conn.handshake == "ok":
                await end_connection(conn, how)
        return {}
    if path == "/__reset":
        STATE.queue.clear()
        STATE.connections.clear()
        STATE.default = default_script()
        return {}
    raise ValueError(f"unknown request {method} {path}")


# --- main --------------------------------------------------------------------


async def main_async(names):
    loop = asyncio.get_running_loop()
    STATE.stopping = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, STATE.stopping.set)
    directory = tempfile.mkdtemp(prefix="fake-strave-")
    keep = []
    servers = []
    try:
        certs = Certificates(directory)
        ports = {}
        for name in names:
            if name == "blackhole":
                port, sockets = blackhole()
                keep.extend(sockets)
                ports[name] = port
                continue
            if name == "silent":
                server = await asyncio.start_server(lambda r, w, n=name: serve_silent(r, w, n), HOST, 0)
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
            "ca_pem": certs.ca_pem,
            "dir": directory,
        }
        print(json.dumps(ready), flush=True)

        # A test process that dies without stopping us must not leave us
        # behind.
        parent = os.getppid()
        while not STATE.stopping.is_set():
            if os.getppid() != parent:
                break
            try:
                await asyncio.wait_for(STATE.stopping.wait(), 0.5)
            except asyncio.TimeoutError:
                pass
    finally:
        for server in servers:
            server.close()
        for conn in STATE.connections:
            if conn.writer is not None and not conn.closed:
                conn.writer.transport.abort()
        for s in keep:
            s.close()
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listeners", default=",".join(ALL_LISTENERS))
    args = parser.parse_args()
    names = [n for n in args.listeners.split(",") if n]
    for n in names:
        if n not in ALL_LISTENERS:
            parser.error(f"unknown listener {n}")
    asyncio.run(main_async(names))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
