#!/usr/bin/env python3
"""Decode benchmark of a realistic trade response: 1,000,000 TradeTick rows
with the columns a server sends, in chunks of at most 4 MiB of DataTable,
zstd level 3. Prints, from one run:
  (a) zstd decompression alone of the chunks (C++, bench_decode)
  (b) the buffered path's collector, collect_stream_typed<TradeTick> over a
      MemorySource of the same chunks: decompression, table decode, the
      typed fold and the band (C++, bench_decode)
  (c) the Python protobuf library parsing the same decompressed DataTables
with rows/s, the ratios b/a and b/c, and peak memory; and the memory one
fetch of (b) takes: its peak resident size above the size at its start,
against the bytes of the rows it returns (peak/final). Never part of the
tests.

(a) and (b) run in --rounds rounds, (a) then (b) in each, each round a
fresh process: a shared machine's speed drifts by more than the gap being
measured, so each round's b/a is taken between neighbours and the figures
printed are the medians of the rounds.

Usage: decode_bench.py --build BUILD_DIR [--rows N] [--rounds R]
BUILD_DIR is a Release build with -DVANTREL_BUILD_BENCH=ON; the generated
schema is read from BUILD_DIR/generated/proto.
"""
import argparse
import json
import os
import random
import resource
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
import fixtures as fx  # noqa: E402

MAX_CHUNK = 4 * 1024 * 1024
HEADERS = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
           "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
           "price_flags", "volume_type", "records_back", "date"]


def trade_rows(n, seed=7):
    rnd = random.Random(seed)
    ms, seq, price = 34_200_000, 1_000_000, 1_502_500
    for _ in range(n):
        ms += rnd.randint(0, 20)
        seq += 1
        price = max(1, price + rnd.randint(-50, 50))
        yield [fx.Number(ms), fx.Number(seq), fx.Number(rnd.choice((255, 0, 12))), fx.Number(255),
               fx.Number(255), fx.Number(255), fx.Number(rnd.choice((0, 0, 0, 115, 95))),
               fx.Number(rnd.choice((1, 5, 10, 100, 200, rnd.randint(1, 5000)))),
               fx.Number(rnd.choice((1, 4, 7, 57, 65))), fx.Price(price, 6), fx.Number(0),
               fx.Number(0), fx.Number(0), fx.Number(0), fx.Number(20240105)]


def prepare(pb, rows, path):
    """Writes the chunks; returns the decompressed DataTable bytes."""
    tables, batch, size = [], [], 0
    for row in trade_rows(rows):
        values = fx.data_table(pb, [], [row]).data_table[0]
        row_size = len(values.SerializeToString()) + 4
        if batch and size + row_size > MAX_CHUNK - 1024:
            tables.append(fx.data_table(pb, HEADERS, batch).SerializeToString())
            batch, size = [], 0
        batch.append(row)
        size += row_size
    if batch:
        tables.append(fx.data_table(pb, HEADERS, batch).SerializeToString())
    with open(path, "wb") as f:
        for t in tables:
            assert len(t) <= MAX_CHUNK
            chunk = fx.response_data(pb, t, compress=True, level=3)
            f.write(struct.pack("<I", len(chunk)))
            f.write(chunk)
    return tables


def python_parse(proto, tables_path, rows):
    """(c) in a fresh process, so its peak memory is its own."""
    code = f"""
import sys, time, resource, pickle
sys.path.insert(0, {os.path.join(HERE, '..', 'tests', 'peers')!r})
import fixtures as fx
pb = fx.load_schema({proto!r})
tables = pickle.load(open({tables_path!r}, 'rb'))
best = None
for _ in range(3):
    t0 = time.perf_counter()
    n = 0
    for b in tables:
        n += len(pb.DataTable.FromString(b).data_table)
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
assert n == {rows}
print(best, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
    out = subprocess.check_output([sys.executable, "-c", code], text=True).split()
    return float(out[0]), int(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    proto = os.path.join(args.build, "generated", "proto", "beta_endpoints.proto")
    binary = os.path.join(args.build, "bench", "bench_decode")
    work = os.path.join(args.build, "bench", "decode_data")
    os.makedirs(work, exist_ok=True)
    chunks_path = os.path.join(work, f"trades_{args.rows}.bin")
    tables_path = os.path.join(work, f"trades_{args.rows}.tables.pickle")

    import pickle
    if not (os.path.exists(chunks_path) and os.path.exists(tables_path)):
        pb = fx.load_schema(proto)
        t0 = time.perf_counter()
        tables = prepare(pb, args.rows, chunks_path)
        with open(tables_path, "wb") as f:
            pickle.dump(tables, f)
        print(f"prepared {len(tables)} chunks in {time.perf_counter() - t0:.1f} s")
    with open(tables_path, "rb") as f:
        tables = pickle.load(f)
    payload = sum(len(t) for t in tables)

    env = dict(os.environ, VANTREL_BENCH_DECODE_DATA=chunks_path)

    def run(pattern):
        res = json.loads(subprocess.check_output(
            [binary, "--benchmark_format=json", "--benchmark_repetitions=1", f"--benchmark_filter={pattern}"],
            env=env, text=True))
        # Names carry suffixes such as "/min_time:2.000".
        return {b["name"].split("/")[0]: b for b in res["benchmarks"]}

    rounds = []
    for i in range(args.rounds):
        by_name = run("BM_ZstdOnly|BM_FullDecode|BM_FetchPeak" if i == 0 else "BM_ZstdOnly|BM_FullDecode")
        if i == 0:
            peak_cpp = by_name["BM_FullDecode"].get("peak_rss_kib", 0)
            fetch = by_name["BM_FetchPeak"]
        rounds.append((by_name["BM_ZstdOnly"]["real_time"] / 1e3, by_name["BM_FullDecode"]["real_time"] / 1e3))
    a = statistics.median(r[0] for r in rounds)
    b = statistics.median(r[1] for r in rounds)
    ratio = statistics.median(r[1] / r[0] for r in rounds)
    c, peak_py = python_parse(proto, tables_path, args.rows)

    rows = args.rows
    print(f"rows {rows}, chunks {len(tables)}, decompressed payload {payload / 2**20:.1f} MiB")
    for i, (ra, rb) in enumerate(rounds, 1):
        print(f"round {i}: (a) {ra * 1e3:7.1f} ms  (b) {rb * 1e3:7.1f} ms  b/a {rb / ra:.2f}")
    print(f"medians of {len(rounds)} rounds:")
    print(f"(a) zstd only          {a * 1e3:9.1f} ms  {rows / a:14,.0f} rows/s")
    print(f"(b) typed collector    {b * 1e3:9.1f} ms  {rows / b:14,.0f} rows/s  peak RSS {peak_cpp / 1024:.0f} MiB")
    print(f"(c) Python parse only  {c * 1e3:9.1f} ms  {rows / c:14,.0f} rows/s  peak RSS {peak_py / 1024:.0f} MiB")
    print(f"one fetch of (b): peak {fetch['peak_added_kib'] / 1024:.0f} MiB above its start, rows "
          f"{fetch['rows_kib'] / 1024:.0f} MiB, peak/final = {fetch['peak_over_rows']:.2f}")
    print(f"b/a = {ratio:.2f} (median of the rounds' ratios; target <= 2)   b/c = {b / c:.2f} (target <= 1)")


if __name__ == "__main__":
    main()
