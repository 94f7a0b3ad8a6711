#!/usr/bin/env python3
"""The feeder of bench/streaming_real_path.py: a streaming server of its own
process that logs a client in over pinned TLS on loopback and then writes a
pre-encoded stream of trade frames as fast as the socket takes it.

The stream is what a server writes for a full-trade subscription of about
100 contracts, half stocks and half options: a CONTRACT frame per contract,
then TRADE frames interleaved at random, each contract's first row with
every field and its later rows delta-coded against its previous row. To
keep the encoding (pure Python) short, the delta rows are a block encoded
once and written `--repeats` times: within the block each contract's size,
condition, price and exchange run through a cycle that ends where it
started, while its time and sequence only grow, so every repeat of the same
bytes is a valid continuation and the totals are known exactly.

    trade_feeder.py --frames 10485760 [--contracts 100] [--block 131072]
                    [--cpus 7] [--seed 1]

Each connection that completes its handshake is served on a thread of its
own: wait for CREDENTIALS, answer METADATA, answer the first subscribe with
REQ_RESPONSE 0, then write the stream once and read (discarding) until the
client goes, with a PING every second meanwhile. When ready it prints one
JSON line: {"port", "pin", "ca_pem", "dir", "bytes" (the stream after the
subscribe answer), "contracts", "totals" (see StreamTotals)}, then one
{"event": "served", "connection", "seconds"} per connection (numbered from 1), the
time its writes took. It runs until stdin closes or it is terminated.
"""
import argparse
import itertools
import json
import os
import random
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

PEERS = Path(__file__).resolve().parents[1] / "tests" / "peers"
sys.path.insert(0, str(PEERS))
import fit_encoder  # noqa: E402
import tls_peer  # noqa: E402
from fake_strave import DEFAULT_PERMISSIONS, SUBSCRIBE_CODES, frame  # noqa: E402
from strave_stand_in import CREDENTIALS, TRADE, contract_record, option_contract_record  # noqa: E402

CONTRACT = 20
METADATA = 3
PING = 10
REQ_RESPONSE = 40
PRICE_TYPE = 8  # two decimals: a price on the wire is in cents
FIRST_MS = 34_200_000
DATE = 20261218
EXPIRATION = 20270115
KEEPALIVE = 1.0  # seconds between PINGs once the stream is written


def contracts(count):
    """[(id, record, is_option)]: ids 1..count, the first half stocks, the
    rest calls and puts of one root at rising strikes."""
    out = []
    stocks = count // 2
    for cid in range(1, count + 1):
        if cid <= stocks:
            out.append((cid, contract_record(f"S{cid:03d}"), False))
        else:
            n = cid - stocks
            out.append((cid, option_contract_record("OPTX", EXPIRATION, n % 2 == 1, 100_000 + 5_000 * (n // 2)), True))
    return out


class StreamTotals:
    """What a client that missed nothing sees: trades, the sum of their
    sizes, of their prices in cents, and the trades of option contracts."""

    def __init__(self):
        self.trades = self.size_sum = self.price_cents_sum = self.option_trades = 0

    def add(self, size, price_cents, is_option, times=1):
        self.trades += times
        self.size_sum += size * times
        self.price_cents_sum += price_cents * times
        self.option_trades += times if is_option else 0

    def record(self):
        return dict(vars(self))


def encode_stream(frame_count, contract_count, block, seed):
    """(the bytes after the subscribe answer, StreamTotals)."""
    rng = random.Random(seed)
    table = contracts(contract_count)
    repeats = max(1, -(-(frame_count - contract_count) // block))
    # The block's frames: which contract trades, in the order they go out.
    order = [rng.randrange(contract_count) for _ in range(block)]
    # Each contract's cycle of (size, condition, price, exchange).
    cycles = {}
    for index, (cid, _record, is_option) in enumerate(table):
        base = 500 + 37 * index if is_option else 15_000 + 211 * index
        cycles[index] = [(rng.randint(1, 1000), rng.choice((0, 0, 0, 12, 37)),
                          base + rng.randint(-50, 50), rng.randint(1, 20)) for _ in range(order.count(index))]
    totals = StreamTotals()
    head = bytearray(b"".join(frame(CONTRACT, struct.pack(">i", cid) + record) for cid, record, _ in table))
    last = {}
    for index, (cid, _record, is_option) in enumerate(table):
        size, condition, price, exchange = cycles[index][-1] if cycles[index] else (100, 0, 15_000, 1)
        row = [FIRST_MS, 0, size, condition, price, exchange, PRICE_TYPE, DATE]
        head += frame(TRADE, fit_encoder.first_row(cid, row))
        totals.add(size, price, is_option)
        last[index] = row
    body = bytearray()
    position = dict.fromkeys(range(contract_count), 0)
    for index in order:
        cid, _record, is_option = table[index]
        size, condition, price, exchange = cycles[index][position[index]]
        position[index] += 1
        previous = last[index]
        row = [previous[0] + rng.randint(0, 3), previous[1] + 1, size, condition, price, exchange, PRICE_TYPE, DATE]
        body += frame(TRADE, fit_encoder.delta_row(cid, previous, row))
        totals.add(size, price, is_option, times=repeats)
        last[index] = row
    return bytes(head) + bytes(body) * repeats, totals


def read_frame(sock, buf):
    """The next (code, payload) the client sent, with `buf` (a bytearray)
    holding what was read past it; None at the end of the connection."""
    while len(buf) < 2 or len(buf) < 2 + buf[0]:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    length, code = buf[0], buf[1]
    payload = bytes(buf[2:2 + length])
    del buf[:2 + length]
    return code, payload


def serve(connection, raw, context, stream, say):
    """One client: its login, its first subscribe answered, the stream, then
    reading until it goes."""
    try:
        with context.wrap_socket(raw, server_side=True) as sock:
            buf = bytearray()
            while (got := read_frame(sock, buf)) is not None and got[0] != CREDENTIALS:
                pass
            if got is None:
                return
            sock.sendall(frame(METADATA, DEFAULT_PERMISSIONS.encode()))
            while (got := read_frame(sock, buf)) is not None and got[0] not in SUBSCRIBE_CODES:
                pass
            if got is None:
                return
            request_id = struct.unpack(">i", got[1][:4])[0]
            sock.sendall(frame(REQ_RESPONSE, struct.pack(">ii", request_id, 0)))
            start = time.perf_counter()
            sock.sendall(stream)
            say({"event": "served", "connection": connection, "seconds": time.perf_counter() - start})
            # A client whose dispatcher is still working through its ring
            # reads nothing more for a while: a PING now and then keeps its
            # read deadline from taking the quiet for a dead server.
            sock.settimeout(KEEPALIVE)
            pinged = time.monotonic()
            while True:
                try:
                    if not sock.recv(65536):
                        break
                except TimeoutError:
                    pass
                if time.monotonic() - pinged >= KEEPALIVE:  # the client's own PINGs come more often
                    sock.sendall(frame(PING, b"\x00"))
                    pinged = time.monotonic()
    except (OSError, ssl.SSLError):
        pass  # the client went mid-stream: a timed round ends that way


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=10_485_760)
    parser.add_argument("--contracts", type=int, default=100)
    parser.add_argument("--block", type=int, default=131_072)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cpus", default="", help="cores to pin this process to, e.g. 7 or 6,7")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    stream, totals = encode_stream(args.frames, args.contracts, args.block, args.seed)
    lock = threading.Lock()

    def say(record):
        with lock:
            print(json.dumps(record), flush=True)

    with tempfile.TemporaryDirectory(prefix="trade-feeder-") as directory:
        certs = tls_peer.PinnedCertificates(directory)
        ca_pem = os.path.join(directory, "ca.pem")
        certs.ca.cert_pem.write_to_path(ca_pem)
        context = certs.context("good")
        listener = socket.create_server((tls_peer.HOST, 0))
        port = listener.getsockname()[1]

        def accept():
            for connection in itertools.count(1):
                raw, _ = listener.accept()
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                threading.Thread(target=serve, args=(connection, raw, context, stream, say), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        say({"port": port, "pin": certs.pin, "ca_pem": ca_pem, "dir": directory, "bytes": len(stream),
             "contracts": args.contracts, "totals": totals.record()})
        # Until the bench closes stdin or stops this process; either way the
        # certificates' directory goes.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        sys.stdin.read()


if __name__ == "__main__":
    main()
