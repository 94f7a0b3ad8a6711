#!/usr/bin/env python3
"""One stock_history_trade response of 1,000,000 trade rows, read from the
same bytes by two Python clients in one run, with the cost per row of each
step:
  (1) vantrel: `client.market_data.stock_history_trade(...)`, from the
      request to the `TradeTickList` (the rows stay in the module's memory)
  (2) vantrel: `.to_list()` of that list, 1,000,000 `TradeTick` objects
  (3) grpcio + protobuf: the stub grpc_tools.protoc generates, zstandard,
      DataTable parsed by Python protobuf, rows into a list of dicts of the
      15 trade columns (raw cell values, prices as floats); the time to
      DataTable alone is printed beside it
with the time ratios (1) / (3) and ((1) + (2)) / (3) (below 1: vantrel is
faster). As a floor, (0) is grpcio receiving the same messages without
reading them: what the peer, TLS and loopback cost every client.

The peer is the TLS market-data stand-in of tests/peers (stand_ins.Peers,
with its login peer): each call is scripted to replay one response from
memory, exactly as encoded, so the server costs next to nothing and both
clients read byte for byte the same messages. The response is the chunks
bench/decode_bench.py generates (at most 4 MiB of DataTable each, zstd
level 3), made once and cached under BUILD/bench/decode_data (an existing
complete file there is reused). Both clients connect first and time the
call from the request to the last row; after one warm-up of each, the runs
alternate and the median is printed. The vantrel client runs with
bulk_fetch "off" (one request, as grpcio sends) and a request deadline of
10 minutes, and without the warning a large buffered response logs (a
benchmark asks for one on purpose). Never part of the tests, and never
asserts on a time.

How to run (from the repository root; the module first on PYTHONPATH, or
installed into .venv by scripts/setup):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/module_rows_bench.py \\
        [--build build/cpp] [--rows 1000000] [--runs 3]

Generating the million rows the first time takes a few minutes.
"""
import argparse
import gc
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import decode_bench  # noqa: E402
import request_bench  # noqa: E402
import stand_ins  # noqa: E402

METHOD = "GetStockHistoryTrade"
SERVICE = "BetaEndpoints.BetaOrvalisTerminal"
DEADLINE_SECS = 600
COLUMNS = decode_bench.HEADERS


def table_dicts(table, index, out):
    """Appends one dict of the 15 trade columns per row."""
    ms, seq, e1, e2, e3, e4, cond, size, exch, price, cf, pf, vt, rb, date = index
    price_value = request_bench.price_value
    append = out.append
    for row in table.data_table:
        v = row.values
        append({"ms_of_day": v[ms].Number, "sequence": v[seq].Number, "ext_condition1": v[e1].Number,
                "ext_condition2": v[e2].Number, "ext_condition3": v[e3].Number, "ext_condition4": v[e4].Number,
                "condition": v[cond].Number, "size": v[size].Number, "exchange": v[exch].Number,
                "price": price_value(v[price]), "condition_flags": v[cf].Number, "price_flags": v[pf].Number,
                "volume_type": v[vt].Number, "records_back": v[rb].Number, "date": v[date].Number})


class GrpcioClient:
    """(3): a grpcio channel to the TLS peer, carrying the session id the
    peer accepts."""

    def __init__(self, peers, pb, pb_grpc):
        import grpc
        import zstandard

        with open(peers.market_ca, "rb") as f:
            credentials = grpc.ssl_channel_credentials(root_certificates=f.read())
        self.channel = grpc.secure_channel(f"{peers.host}:{peers.market_port}", credentials,
                                           options=[("grpc.max_receive_message_length", -1)])
        grpc.channel_ready_future(self.channel).result(timeout=stand_ins.WAIT)
        self.stub = pb_grpc.BetaOrvalisTerminalStub(self.channel)
        self.dctx = zstandard.ZstdDecompressor()
        self.pb = pb
        self.session = peers.session()

    def request(self, symbol, day):
        request = self.pb.StockHistoryTradeRequest()
        if self.session:
            request.query_info.auth_token.session_uuid = self.session
        request.params.symbol = symbol
        request.params.date = day
        return request

    def drain(self, symbol, day):
        """(0): (messages, seconds) of receiving the response unread."""
        raw = self.channel.unary_stream(f"/{SERVICE}/{METHOD}",
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=None)
        start = time.perf_counter()
        count = sum(1 for _ in raw(self.request(symbol, day), timeout=DEADLINE_SECS))
        return count, time.perf_counter() - start

    def fetch(self, symbol, day):
        """(rows, seconds in all, seconds to DataTable)."""
        pb = self.pb
        start = time.perf_counter()
        request = self.request(symbol, day)
        rows, index, in_rows = [], None, 0.0
        for chunk in self.stub.GetStockHistoryTrade(request, timeout=DEADLINE_SECS):
            data = chunk.compressed_data
            if chunk.compression_description.algo == 1:
                data = self.dctx.decompress(data, max_output_size=chunk.original_size)
            table = pb.DataTable.FromString(data)
            if index is None and table.headers:
                headers = list(table.headers)
                index = [headers.index(h) for h in COLUMNS]
            if table.data_table:
                t0 = time.perf_counter()
                table_dicts(table, index, rows)
                in_rows += time.perf_counter() - t0
        seconds = time.perf_counter() - start
        return rows, seconds, seconds - in_rows

    def close(self):
        self.channel.close()


def vantrel_client(peers):
    import vantrel

    vantrel._testing.trust_extra_roots(peers.trust_pem)  # logs one WARN: expected
    config = stand_ins.vantrel_config(peers.config(), bulk_fetch="off", request_timeout_secs=DEADLINE_SECS,
                                      warn_on_buffered_threshold_bytes=1 << 62)
    return vantrel.Client(api_key="bench-api-key", config=config)


def same_row(tick, row):
    """Whether a TradeTick and a grpcio dict carry the same trade."""
    return (tick.ms_of_day, tick.sequence, tick.size, tick.date) == (
        row["ms_of_day"], row["sequence"], row["size"], row["date"]) and abs(tick.price - row["price"]) < 1e-9


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"),
                    help="where the generated chunks are cached (BUILD/bench/decode_data)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--symbol", default="AAPL")
    ap.add_argument("--date", default="20240105")
    args = ap.parse_args()

    with stand_ins.running_peers("vantrel-rows-bench-") as peers:
        run(args, peers)


def run(args, peers):
    import vantrel

    proto = str(peers.schema_path)
    chunks = request_bench.chunks_file(os.path.abspath(args.build), proto, args.rows)
    n_chunks, wire = request_bench.chunk_stats(chunks)
    pb, pb_grpc = request_bench.load_stubs(proto)
    script = {"messages_file": chunks}
    rows = args.rows

    client = vantrel_client(peers)
    grpcio = GrpcioClient(peers, pb, pb_grpc)
    view = client.market_data

    def ours():
        peers.script(METHOD, script)
        gc.collect()
        t0 = time.perf_counter()
        ticks = view.stock_history_trade(args.symbol, date=args.date)
        t1 = time.perf_counter()
        listed = ticks.to_list()
        t2 = time.perf_counter()
        if len(ticks) != rows or len(listed) != rows:
            raise SystemExit(f"vantrel: got {len(ticks)} rows, {len(listed)} listed, expected {rows}")
        ends = (listed[0], listed[-1])
        del ticks, listed
        return t1 - t0, t2 - t1, ends

    def theirs():
        peers.script(METHOD, script)
        gc.collect()
        got, seconds, table_seconds = grpcio.fetch(args.symbol, args.date)
        if len(got) != rows:
            raise SystemExit(f"grpcio: got {len(got)} rows, expected {rows}")
        ends = (got[0], got[-1])
        del got
        return seconds, table_seconds, ends

    def floor():
        peers.script(METHOD, script)
        count, seconds = grpcio.drain(args.symbol, args.date)
        if count != n_chunks:
            raise SystemExit(f"grpcio: got {count} messages, expected {n_chunks}")
        return seconds

    call, to_list, grpc_all, grpc_table, unread = [], [], [], [], []
    try:
        _, _, our_ends = ours()  # warm-up of both sides
        _, _, their_ends = theirs()
        floor()
        if not all(same_row(t, r) for t, r in zip(our_ends, their_ends)):
            raise SystemExit(f"the clients read different rows: {our_ends} against {their_ends}")
        for _ in range(args.runs):
            a, b, _ = ours()
            call.append(a)
            to_list.append(b)
            c, d, _ = theirs()
            grpc_all.append(c)
            grpc_table.append(d)
            unread.append(floor())
    finally:
        grpcio.close()
        client.close()

    med = {k: statistics.median(v) for k, v in
           (("call", call), ("to_list", to_list), ("grpcio", grpc_all), ("table", grpc_table), ("unread", unread))}

    def line(label, values, key):
        runs = ", ".join(f"{v * 1e3:.0f}" for v in values)
        return (f"  {label:<42}{med[key] * 1e9 / rows:8.1f} ns/row  {med[key] * 1e3:9.1f} ms"
                f"   (runs, ms: {runs})")

    print(f"stock_history_trade: {rows:,} rows in {n_chunks} chunks, {wire / 2**20:.1f} MiB of messages, "
          f"replayed by the TLS market-data stand-in; median of {args.runs} runs each "
          f"(vantrel {getattr(vantrel, '__version__', '?')} from {vantrel.__file__})")
    print(line("(0) grpcio, the messages unread", unread, "unread"))
    print(line("(1) stock_history_trade -> TradeTickList", call, "call"))
    print(line("(2) .to_list() -> list of TradeTick", to_list, "to_list"))
    print(line("(3) grpcio + protobuf -> list of dicts", grpc_all, "grpcio"))
    print(line("    of which to DataTable", grpc_table, "table"))
    both = med["call"] + med["to_list"]
    print(f"  (1) / (3) = {med['call'] / med['grpcio']:.3f}   ((1) + (2)) / (3) = {both / med['grpcio']:.3f}"
          f"   (1) / (3) to DataTable = {med['call'] / med['table']:.3f}"
          f"   (time ratios; below 1: vantrel is faster)")


if __name__ == "__main__":
    main()
