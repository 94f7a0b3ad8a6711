#!/usr/bin/env python3
"""One stock_history_trade request (GetStockHistoryTrade) of 1,000,000 trade
rows, from the bytes on loopback to typed rows, read side by side in one run
by three clients from the same server:
  (i)   ours: bench_request, our gRPC channel, the generated stub and the
        typed collection of the response into TradeTick records
  (ii)  gRPC C++: grpc_cpp_client_bench, the stub grpc_cpp_plugin generates,
        protobuf ResponseData, zstd, DataTable parsed on a protobuf Arena,
        rows copied into a plain struct of the 15 trade columns
  (iii) grpcio: the stub grpc_tools.protoc generates, zstandard, DataTable
        parsed by Python protobuf, rows into tuples of the 15 typed values
        (the time to DataTable alone is printed beside it)

The server is the gRPC C++ peer (tests/peers/grpc_cpp_server) replaying the
response from memory, exactly as encoded: the chunks bench/decode_bench.py
generates (at most 4 MiB of DataTable each, zstd level 3). Every client
connects first and times the call from the request to its last row. Runs
alternate between the clients after one warm-up run of each; the median of
each is printed with rows/s, and the time ratios ours / theirs (below 1: ours
is faster). Never part of the tests, and never asserts on a time.

How to run (from the repository root):

    make bench            # configures build/cpp with -DVANTREL_BUILD_GRPC_PEER=ON,
                          # builds it and runs this with --build build/cpp
    .venv/bin/python bench/request_bench.py [--build build/cpp] [--rows 1000000] [--runs 5]

The chunks are generated once into BUILD/bench/decode_data (the file
decode_bench.py writes is reused when complete).
"""
import argparse
import importlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import decode_bench  # noqa: E402  (puts tests/peers on the path for fixtures)
import fixtures as fx  # noqa: E402
from grpc_cpp_peer import start_server  # noqa: E402

POW10 = [10.0 ** k for k in range(20)]


def load_stubs(proto):
    """The message and service modules of the schema, from grpc_tools.protoc."""
    from grpc_tools import protoc

    folder, name = os.path.split(os.path.abspath(proto))
    out = tempfile.mkdtemp(prefix="vantrel-request-bench-")
    rc = protoc.main(["protoc", f"-I{folder}", f"--python_out={out}", f"--grpc_python_out={out}", name])
    if rc != 0:
        raise SystemExit(f"protoc failed on {proto}")
    sys.path.insert(0, out)
    stem = os.path.splitext(name)[0]
    return importlib.import_module(stem + "_pb2"), importlib.import_module(stem + "_pb2_grpc")


def price_value(cell):
    kind = cell.WhichOneof("data_type")
    if kind == "Price":
        p = cell.Price
        t = p.type
        if t == 0:
            return 0.0
        if t < 10:
            return p.value / POW10[10 - t]
        return POW10[t - 10] * p.value
    if kind == "Number":
        return float(cell.Number)
    return 0.0


def table_rows(table, index, out):
    """Appends one tuple of the 15 trade columns per row; a null or unset
    integer cell reads as 0."""
    ms, seq, e1, e2, e3, e4, cond, size, exch, price, cf, pf, vt, rb, date = index
    append = out.append
    for row in table.data_table:
        v = row.values
        append((v[ms].Number, v[seq].Number, v[e1].Number, v[e2].Number, v[e3].Number, v[e4].Number,
                v[cond].Number, v[size].Number, v[exch].Number, price_value(v[price]), v[cf].Number,
                v[pf].Number, v[vt].Number, v[rb].Number, v[date].Number))


def grpcio_client(port, proto, rows_expected, symbol):
    """(iii): one run, printed as one JSON line like the C++ clients."""
    import grpc
    import zstandard

    pb, pb_grpc = load_stubs(proto)
    channel = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.max_receive_message_length", -1)])
    try:
        grpc.channel_ready_future(channel).result(timeout=10)
        stub = pb_grpc.BetaOrvalisTerminalStub(channel)
        dctx = zstandard.ZstdDecompressor()
        start = time.perf_counter()
        request = pb.StockHistoryTradeRequest()
        request.params.symbol = symbol
        rows, index, in_rows, chunks = [], None, 0.0, 0
        for chunk in stub.GetStockHistoryTrade(request):
            chunks += 1
            data = chunk.compressed_data
            if chunk.compression_description.algo == 1:
                data = dctx.decompress(data, max_output_size=chunk.original_size)
            table = pb.DataTable.FromString(data)
            if index is None and table.headers:
                headers = list(table.headers)
                index = [headers.index(h) for h in decode_bench.HEADERS]
            if table.data_table:
                t0 = time.perf_counter()
                table_rows(table, index, rows)
                in_rows += time.perf_counter() - t0
        seconds = time.perf_counter() - start
    finally:
        channel.close()
    if rows_expected is not None and len(rows) != rows_expected:
        raise SystemExit(f"grpcio: got {len(rows)} rows")
    print(json.dumps({"rows": len(rows), "chunks": chunks, "seconds": seconds, "table_seconds": seconds - in_rows,
                      "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


def chunks_file(build, proto, rows):
    """The length-prefixed ResponseData chunks of `rows` trade rows."""
    work = os.path.join(build, "bench", "decode_data")
    os.makedirs(work, exist_ok=True)
    # decode_bench.py writes its pickle only after its chunk file is whole.
    theirs = os.path.join(work, f"trades_{rows}.bin")
    if os.path.exists(theirs) and os.path.exists(os.path.join(work, f"trades_{rows}.tables.pickle")):
        return theirs
    ours = os.path.join(work, f"request_trades_{rows}.bin")
    if not os.path.exists(ours):
        t0 = time.perf_counter()
        tmp = ours + ".tmp"
        tables = decode_bench.prepare(fx.load_schema(proto), rows, tmp)
        os.replace(tmp, ours)
        print(f"prepared {len(tables)} chunks in {time.perf_counter() - t0:.1f} s")
    return ours


def chunk_stats(path):
    """(chunks, message bytes) of a length-prefixed file."""
    count = total = 0
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        n = int.from_bytes(data[at:at + 4], "little")
        at += 4 + n
        count += 1
        total += n
    return count, total


def run_client(name, cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"the {name} client failed: {out.stderr.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--symbol", default="AAPL")
    # One run of the grpcio client in this process (the harness starts it).
    ap.add_argument("--grpcio-client", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--proto", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.grpcio_client:
        grpcio_client(args.port, args.proto, args.rows, args.symbol)
        return

    build = os.path.abspath(args.build)
    proto = os.path.join(build, "generated", "proto", "beta_endpoints.proto")
    ours_exe = os.path.join(build, "bench", "bench_request")
    peer_dir = os.path.join(build, "tests", "peers", "grpc_cpp_server")
    server_exe = os.path.join(peer_dir, "grpc_cpp_server")
    grpc_exe = os.path.join(peer_dir, "grpc_cpp_client_bench")
    for exe, how in ((ours_exe, "-DVANTREL_BUILD_BENCH=ON"), (server_exe, "-DVANTREL_BUILD_GRPC_PEER=ON"),
                     (grpc_exe, "-DVANTREL_BUILD_GRPC_PEER=ON")):
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"{exe} not found: build with {how} (make bench)")

    chunks = chunks_file(build, proto, args.rows)
    n_chunks, wire = chunk_stats(chunks)
    common = ["--rows", str(args.rows), "--symbol", args.symbol]
    proc, port = start_server(server_exe, ["--messages", chunks])
    clients = {
        "ours": [ours_exe, "--port", str(port)] + common,
        "grpc": [grpc_exe, "--port", str(port)] + common,
        "grpcio": [sys.executable, os.path.abspath(__file__), "--grpcio-client", "--port", str(port),
                   "--proto", proto] + common,
    }
    results = {k: [] for k in clients}
    try:
        for name, cmd in clients.items():  # warm-up of every side
            run_client(name, cmd)
        for _ in range(args.runs):
            for name, cmd in clients.items():
                results[name].append(run_client(name, cmd))
    finally:
        proc.kill()
        proc.wait()

    med = {k: statistics.median(r["seconds"] for r in v) for k, v in results.items()}
    peak = {k: max(r["peak_rss_kib"] for r in v) for k, v in results.items()}
    table_s = statistics.median(r["table_seconds"] for r in results["grpcio"])
    rows = args.rows

    def line(label, key):
        runs = ", ".join(f"{r['seconds'] * 1e3:.0f}" for r in results[key])
        return (f"  {label:<22}{med[key] * 1e3:9.1f} ms  {rows / med[key]:14,.0f} rows/s  "
                f"peak RSS {peak[key] / 1024:5.0f} MiB   (runs, ms: {runs})")

    print(f"stock_history_trade: {rows:,} rows in {n_chunks} chunks, {wire / 2**20:.1f} MiB of messages, "
          f"median of {args.runs} runs each")
    print(line("(i)   vantrel C++", "ours"))
    print(line("(ii)  gRPC C++", "grpc"))
    print(line("(iii) grpcio Python", "grpcio"))
    print(f"        of which to DataTable {table_s * 1e3:9.1f} ms  {rows / table_s:14,.0f} rows/s")
    print(f"  ours / gRPC C++ = {med['ours'] / med['grpc']:.2f}   ours / grpcio = {med['ours'] / med['grpcio']:.2f}"
          f"   ours / grpcio to DataTable = {med['ours'] / table_s:.2f}   (time ratios; below 1: ours is faster)")


if __name__ == "__main__":
    main()
