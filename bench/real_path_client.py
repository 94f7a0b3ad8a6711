#!/usr/bin/env python3
"""One round of bench/streaming_real_path.py: one client path against the
running trade feeder (bench/trade_feeder.py), in this fresh process, which
prints one JSON line {"path", "delivered", "dropped", "seconds", "sums"}.

    real_path_client.py PATH --port P --pin HEX --ca-pem FILE --trades N
                        --stream-bytes B [--peers FILE] [--verify]
                        [--ring-size R] [--cpus 4,5,6]

PATH is one of PATHS. The clock runs from the subscribe to the moment every
one of the N trades was delivered or counted dropped; "seconds" is that
time and a rate is delivered / seconds. Timed rounds keep the callback to a
count; with --verify each path also sums what the feeder's totals hold
(see trade_feeder.StreamTotals), which costs time, so those rounds are not
timed. --ring-size sets the client's ring (0: the default). A Client logs
in at construction: --peers names the login and market-data stand-ins it
reaches (tests/peers/stand_ins.py).

The library's paths: one Python callback per event through the standalone
StreamingClient and through Client.stream; RecordBatchStream at two batch
sizes. The pure-Python clients of the same protocol, over ssl: one that
decodes every trade (FIT rows, delta rows per contract, prices, the
contract of the id) and calls a callback per trade, one that only splits
frames, and a plain TLS read that discards the bytes. And one reference
that reads nothing: the library's own event objects, made in advance,
handed to the same callback N times by the loop a dispatcher runs.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import time
from pathlib import Path

PEERS = Path(__file__).resolve().parents[1] / "tests" / "peers"
sys.path.insert(0, str(PEERS))
from fake_strave import frame  # noqa: E402
from strave_stand_in import CREDENTIALS, TRADE, WATCHDOG  # noqa: E402

CONTRACT = 20
METADATA = 3
REQ_RESPONSE = 40
PRICE_CENTS_SCALE = 100  # the feeder's prices carry two decimals
POLL = 0.005  # seconds between looks at a library path's counters
READ = 1 << 20  # bytes per read of the pure-Python clients


class Sums:
    """What --verify adds up, the same on every path: trades, sizes, prices
    in cents and the trades of option contracts."""

    def __init__(self):
        self.trades = self.size_sum = self.price_cents_sum = self.option_trades = 0

    def add(self, size, price, is_option):
        self.trades += 1
        self.size_sum += size
        self.price_cents_sum += round(price * PRICE_CENTS_SCALE)
        self.option_trades += is_option


def deadline():
    return time.monotonic() + WATCHDOG * 10


def wait_counted(total, delivered, dropped):
    """Polls until delivered() + dropped() reaches `total`; the time then."""
    limit = deadline()
    while delivered() + dropped() < total:
        if time.monotonic() > limit:
            raise SystemExit(f"waited for {total:,} trades: {delivered():,} delivered, {dropped():,} dropped")
        time.sleep(POLL)
    return time.perf_counter()


# --- the library's paths ---------------------------------------------------------


def library_config(args):
    """A Config whose streaming host is the feeder (its pin trusted) and,
    for a Client, whose login and market data are the peers of --peers."""
    import vantrel

    os.environ["ORVALIS_STREAMING_HOST"] = "127.0.0.1"
    os.environ["ORVALIS_STREAMING_PORT"] = str(args.port)
    vantrel._testing.trust_streaming_pin(["127.0.0.1"], args.pin)
    config = vantrel.Config.production()
    if args.peers:
        settings = json.loads(Path(args.peers).read_text())
        vantrel._testing.trust_extra_roots(settings["trust"])
        for name, value in settings["config"].items():
            setattr(config, name, value)
    if args.ring_size:
        config.streaming_ring_size = args.ring_size
    return config


def event_callback(verify):
    """(callback, Sums or None, count()) for one callback per event."""
    if verify:
        sums = Sums()

        def on_event(event):
            if event.kind == "trade":
                sums.add(event.size, event.price, event.contract.sec_type == "OPTION")

        return on_event, sums, lambda: sums.trades
    count = 0

    # The trades only: the session's other events (its contracts, the
    # subscription's answer) are not what the feeder counts.
    def on_event(event):
        nonlocal count
        if event.kind == "trade":
            count += 1

    return on_event, None, lambda: count


def per_event(args, session):
    """One callback per event on `session` (a StreamingClient or a
    StreamView): start, subscribe to every trade, wait for them all."""
    import vantrel

    callback, sums, delivered = event_callback(args.verify)
    session.start_streaming(callback)
    start = time.perf_counter()
    session.subscribe(vantrel.SecType.OPTION.full_trades())
    end = wait_counted(args.trades, delivered, session.dropped_event_count)
    dropped = session.dropped_event_count()
    count = delivered()
    session.stop_streaming()
    return count, dropped, end - start, sums


def standalone_callback(args):
    import vantrel

    client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), library_config(args))
    return per_event(args, client)


def client_stream_callback(args):
    import vantrel

    client = vantrel.Client(api_key="k", config=library_config(args))
    try:
        return per_event(args, client.stream)
    finally:
        client.close()


def arrow_batches(batch_size):
    def run(args):
        import pyarrow.compute as pc

        import vantrel

        client = vantrel.Client(api_key="k", config=library_config(args))
        view = client.stream
        sums = Sums() if args.verify else None
        rows = 0
        try:
            reader = view.batches(batch_size=batch_size)
            start = time.perf_counter()
            view.subscribe(vantrel.SecType.OPTION.full_trades())
            limit = deadline()
            for batch in reader:
                rows += batch.num_rows
                if sums is not None:
                    sums.trades += batch.num_rows
                    sums.size_sum += pc.sum(batch.column("size")).as_py() or 0
                    cents = pc.round(pc.multiply(batch.column("price"), PRICE_CENTS_SCALE))
                    sums.price_cents_sum += int(pc.sum(cents).as_py() or 0)
                    # Only an option's row has an expiration.
                    sums.option_trades += pc.sum(pc.is_valid(batch.column("expiration"))).as_py() or 0
                if rows + view.dropped_event_count() >= args.trades or time.monotonic() > limit:
                    break
            end = time.perf_counter()
            dropped = view.dropped_event_count()
            if reader.dropped:
                raise SystemExit(f"the reader discarded {reader.dropped} batches")
            reader.close()
        finally:
            client.close()
        return rows, dropped, end - start, sums

    return run


def deliver(callback, events):
    """The loop a dispatcher hands each run of events to."""
    for event in events:
        callback(event)


def call_floor(args):
    """The Python side of one callback per event, alone: the library's
    Trade objects, a run of 64 made in advance (a dispatcher's run holds
    as many), handed to the timed rounds' callback --trades times by the
    dispatcher's loop. No socket, no conversion, no second thread: what a
    client that calls Python once per event pays at the least, on the
    thread that calls. (The loop walks a list here, which the interpreter
    steps a little faster than a dispatcher's cursor: a bound from above.)"""
    import vantrel

    callback, _, delivered = event_callback(False)
    run = vantrel._testing.stream_event_copies(64, "Trade", size=100, price=150.25)
    runs, rest = divmod(args.trades, len(run))
    start = time.perf_counter()
    for _ in range(runs):
        deliver(callback, run)
    deliver(callback, run[:rest])
    end = time.perf_counter()
    return delivered(), 0, end - start, None


# --- the pure-Python clients -------------------------------------------------------


def logged_in(args):
    """A TLS socket to the feeder, logged in, with (the clock's start, the
    bytes read past the subscribe answer)."""
    context = ssl.create_default_context(cafile=args.ca_pem)
    raw = socket.create_connection(("127.0.0.1", args.port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
    sock.sendall(frame(CREDENTIALS, b"k"))
    buf = b""
    start = None
    while True:
        while len(buf) < 2 or len(buf) < 2 + buf[0]:
            chunk = sock.recv(READ)
            if not chunk:
                raise SystemExit("the feeder closed during the login")
            buf += chunk
        code, end = buf[1], 2 + buf[0]
        buf = buf[end:]
        if code == METADATA:
            start = time.perf_counter()
            # A full-trade subscription: request id 1, the option type.
            sock.sendall(frame(TRADE, struct.pack(">i", 1) + b"\x01"))
        elif code == REQ_RESPONSE:
            return sock, start, buf


def read_all(sock, buf):
    """Yields `buf`, then what each read brings, until the connection ends."""
    if buf:
        yield buf
    while chunk := sock.recv(READ):
        yield chunk


def tls_read(args):
    """Reads and discards the stream's bytes: the transport limit."""
    sock, start, buf = logged_in(args)
    expected = args.stream_bytes
    got = len(buf)
    view = bytearray(READ)
    while got < expected:
        n = sock.recv_into(view)
        if not n:
            break
        got += n
    end = time.perf_counter()
    sock.close()
    return (args.trades if got >= expected else 0), 0, end - start, None


def split_frames(args):
    """Counts the TRADE frames of the stream by their length bytes."""
    sock, start, buf = logged_in(args)
    trades = 0
    rest = b""
    for chunk in read_all(sock, buf):
        data = rest + chunk if rest else chunk
        pos, size = 0, len(data)
        while pos + 2 <= size:
            end = pos + 2 + data[pos]
            if end > size:
                break
            if data[pos + 1] == TRADE:
                trades += 1
            pos = end
        rest = data[pos:]
        if trades >= args.trades:
            break
    end = time.perf_counter()
    sock.close()
    return trades, 0, end - start, None


def fit_values(payload):
    """The integers of one FIT row (see tests/peers/fit_encoder.py), read
    the quick way Python allows: the row's nibbles are its hex digits, so
    a row is split on its end codes as text."""
    text = payload.hex()
    end = text.find("d")
    if end >= 0:
        text = text[:end]
    if "c" in text:  # a zero fill: the values up to index 4 that it leaves out
        head, _, tail = text.partition("c")
        values = fit_text_values(head)
        values.extend([0] * (5 - len(values)))
        return values + fit_text_values(tail)
    return fit_text_values(text)


def fit_text_values(text):
    """The values of row text without end codes: "b" ends a value, "e"
    makes it negative, "a" and "f" pad; an empty value is 0."""
    if "a" in text or "f" in text:
        text = text.replace("a", "").replace("f", "")
    return [int(v) if v and v != "-" else 0 for v in text.replace("e", "-").split("b")]


def contract_of(record):
    """(root, is_option, expiration, is_call, strike) of a contract record."""
    root_len = record[1]
    root = record[2:2 + root_len].decode("ascii")
    if record[2 + root_len] != 1:
        return root, False, None, None, None
    expiration, is_call, strike = struct.unpack(">iBi", record[3 + root_len:12 + root_len])
    return root, True, expiration, bool(is_call), strike


PRICE_DIVISORS = [0.0] + [10.0 ** (10 - t) for t in range(1, 10)]


def trade_decoder(callback):
    """on_frame(code, payload) that keeps the contracts and each contract's
    last trade row, and hands `callback` each trade as (contract, ms_of_day,
    sequence, size, condition, price, exchange, date)."""
    contracts, rows = {}, {}

    def on_frame(code, payload):
        if code == TRADE:
            values = fit_values(payload)
            cid = values[0]
            row = rows.get(cid)
            if row is None:
                row = rows[cid] = (values[1:] + [0] * 8)[:8]
            else:
                for i, delta in enumerate(values[1:9]):
                    v = row[i] + delta
                    if not -2147483648 <= v <= 2147483647:
                        v = ((v + 2147483648) & 0xFFFFFFFF) - 2147483648
                    row[i] = v
            ms, sequence, size, condition, price, exchange, price_type, date = row
            value = price / PRICE_DIVISORS[price_type] if price_type < 10 else price * 10.0 ** (price_type - 10)
            callback((contracts.get(cid), ms, sequence, size, condition, value, exchange, date))
        elif code == CONTRACT:
            contracts[struct.unpack(">i", payload[:4])[0]] = contract_of(payload[4:])

    return on_frame


def decode_trades(args):
    """Decodes every trade and calls a callback per trade."""
    if args.verify:
        sums = Sums()

        def on_trade(t):
            sums.add(t[3], t[5], t[0][1])

        count = lambda: sums.trades  # noqa: E731
    else:
        sums, n = None, [0]

        def on_trade(_t):
            n[0] += 1

        count = lambda: n[0]  # noqa: E731
    on_frame = trade_decoder(on_trade)
    sock, start, buf = logged_in(args)
    rest = b""
    for chunk in read_all(sock, buf):
        data = rest + chunk if rest else chunk
        pos, size = 0, len(data)
        while pos + 2 <= size:
            end = pos + 2 + data[pos]
            if end > size:
                break
            on_frame(data[pos + 1], data[pos + 2:end])
            pos = end
        rest = data[pos:]
        if count() >= args.trades:
            break
    end = time.perf_counter()
    sock.close()
    return count(), 0, end - start, sums


PATHS = {
    "streaming_client": standalone_callback,
    "client_stream": client_stream_callback,
    "arrow_4096": arrow_batches(4096),
    "arrow_65536": arrow_batches(65536),
    "python_decode": decode_trades,
    "python_split": split_frames,
    "tls_read": tls_read,
    "call_floor": call_floor,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", choices=PATHS)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pin", required=True)
    parser.add_argument("--ca-pem", required=True)
    parser.add_argument("--trades", type=int, required=True)
    parser.add_argument("--stream-bytes", type=int, required=True)
    parser.add_argument("--verify", action="store_true")
    parser.add_argument("--ring-size", type=int, default=0)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--peers", default="", help="a JSON file of stand_ins.Peers.child_settings()")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    delivered, dropped, seconds, sums = PATHS[args.path](args)
    print(json.dumps({"path": args.path, "delivered": delivered, "dropped": dropped, "seconds": seconds,
                      "sums": vars(sums) if sums is not None else None}), flush=True)


if __name__ == "__main__":
    main()
