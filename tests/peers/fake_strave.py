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
                    frame), received_bytes, sent_bytes, closed, closed_by,
                    script_error.
  POST /__silence   {"count": N}: the next N connections to a TLS listener
                    are met as the silent listener meets them (no handshake
                    answer); a reset forgets what is left.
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
  {"op": "trickle", "hex": "...", "every": S}
        the same bytes one at a time, S seconds apart (a frame that
        arrives slowly); stops once the connection is closed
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
import ipaddress
import os
import socket
import ssl
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

import tls_peer
from fit_encoder import encode_row
from tls_peer import HOST, end_connection, payload_of, send, spki_pin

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


class Certificates(tls_peer.PinnedCertificates):
    """The authority, the pinned leaf, a foreign leaf and an expired
    certificate of the pinned key, written as PEM files to `directory`."""

    def __init__(self, directory):
        super().__init__(directory)
        self.dir = directory
        self.ca_pem = os.path.join(directory, "ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_pem)
        # The pinned key in a certificate past its validity, signed by itself:
        # a pinned client looks at neither the chain nor the dates.
        key = serialization.load_pem_private_key(self.leaves["good"].private_key_pem.bytes(), password=None)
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


LISTENER_KINDS = {
    "good": ("good", "any"),
    "good2": ("good", "any"),
    "good3": ("good", "any"),
    "foreign": ("foreign", "any"),
    "expired": ("expired", "any"),
    "tls12": ("good", "1.2"),
    "tls13": ("good", "1.3"),
}


class Connection(tls_peer.PeerConnection):
    def __init__(self, ident, listener, peer_port):
        super().__init__(ident, listener, peer_port)
        # Frames are (code, payload bytes).
        self.steps_ready = asyncio.Event()
        self.answer = None  # {"result": R, "results": {...}, "contracts": bool}
        self.next_contract_id = 1
        self.stalled = False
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
            "sent_bytes": self.sent_bytes,
            "closed": self.closed,
            "closed_by": self.closed_by,
            "script_error": self.script_error,
        }


class StraveState(tls_peer.ScriptState):
    def __init__(self, default_script):
        super().__init__(default_script)
        self.silenced = 0  # TLS connections still to be met with silence

    def reset(self):
        super().reset()
        self.silenced = 0


STATE = StraveState(default_script)


# --- one connection ----------------------------------------------------------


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


async def run_step(conn, step):
    op = step.get("op")
    if op == "frame":
        await send(conn, frame(int(step["code"]), payload_of(step), step.get("length")))
    elif op == "raw":
        await send(conn, bytes.fromhex(step["hex"]))
    elif op == "trickle":
        for byte in bytes.fromhex(step["hex"]):
            if conn.closed:
                break
            await send(conn, bytes([byte]))
            await asyncio.sleep(float(step.get("every", 0.05)))
    elif op == "metadata":
        await send(conn, frame(3, step.get("text", DEFAULT_PERMISSIONS).encode("utf-8")))
    elif op == "disconnected":
        await send(conn, frame(12, tls_peer.disconnected_payload(step)))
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
    elif op == "pause_reading":
        conn.writer.transport.pause_reading()
    elif op == "resume_reading":
        conn.writer.transport.resume_reading()
    elif op == "stall":
        conn.stalled = True
    else:
        await tls_peer.run_common_step(conn, step, run_step)


async def run_script(conn):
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
        async for chunk in tls_peer.received(conn, reader):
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
    tls_peer.client_gone(conn)


async def serve_tls(reader, writer, name, certs):
    if STATE.silenced > 0:
        STATE.silenced -= 1
        await serve_silent(reader, writer, name)
        return
    conn = tls_peer.new_connection(STATE, Connection, name, writer)
    cert, versions = LISTENER_KINDS[name]

    def on_sni(_ssl_object, server_name):
        conn.sni = server_name

    ctx = certs.context(cert, versions, on_sni)
    await tls_peer.serve_tls(STATE, conn, reader, writer, ctx, read_frames, run_script)


async def serve_silent(reader, writer, name):
    await tls_peer.serve_silent(tls_peer.new_connection(STATE, Connection, name, writer), reader, writer)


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


async def open_listener(name, certs):
    if name == "blackhole":
        return blackhole()
    if name == "silent":
        return await tls_peer.listen(lambda r, w, n=name: serve_silent(r, w, n))
    return await tls_peer.listen(lambda r, w, n=name: serve_tls(r, w, n, certs))


# --- control API -------------------------------------------------------------


async def push(data):
    ident = int(data.get("connection", -1))
    conn = STATE.connections[-1] if ident == -1 else next(c for c in STATE.connections if c.id == ident)
    conn.steps.extend(data.get("steps", []))
    conn.steps_ready.set()
    return {"connection": conn.id}


async def silence(data):
    STATE.silenced = int(data.get("count", 1))
    return {}


async def close_all(data):
    how = (data or {}).get("how", "abort")
    for conn in list(STATE.connections):
        if not conn.closed and conn.handshake == "ok":
            await end_connection(conn, how)
    return {}


# --- main --------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listeners", default=",".join(ALL_LISTENERS))
    _args, names = tls_peer.parse_listeners(parser, ALL_LISTENERS)
    asyncio.run(
        tls_peer.run_service(
            STATE,
            names,
            prefix="fake-strave-",
            certificates=Certificates,
            open_listener=open_listener,
            ready_fields=lambda certs, directory: {"ca_pem": certs.ca_pem, "dir": directory},
            posts={"/__push": push, "/__close_all": close_all, "/__silence": silence},
        )
    )


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
