#!/usr/bin/env python3
"""The memory one buffered fetch takes through the Python module: a
stock_history_trade response of 1,000,000 trade rows, from the request to the
`TradeTickList`, with the peak resident size of this process during the call
(VmHWM after a reset, above the resident size at its start) against the bytes
of the rows the list holds (peak/final). The rows stay in the module's
memory; the list is dropped after each run.

The peer is the TLS market-data stand-in of tests/peers, in a process of its
own, replaying the chunks bench/decode_bench.py generates (at most 4 MiB of
DataTable each, zstd level 3), cached under BUILD/bench/decode_data. One
warm-up, then the median of --runs runs. Printed only: never part of the
tests.

How to run (from the repository root; the module on PYTHONPATH, or installed
into .venv by scripts/setup):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/fetch_memory_bench.py \\
        [--build build/cpp] [--rows 1000000] [--runs 3]
"""
import argparse
import gc
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import module_rows_bench  # noqa: E402
import request_bench  # noqa: E402
import stand_ins  # noqa: E402
from peak_memory import peak_kib, release_free_heap, reset_peak, resident_kib  # noqa: E402

# The bytes of one TradeTick row in the module's memory (64-byte aligned).
ROW_BYTES = 128


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"),
                    help="where the generated chunks are cached (BUILD/bench/decode_data)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--symbol", default="AAPL")
    ap.add_argument("--date", default="20240105")
    args = ap.parse_args()
    with stand_ins.running_peers("vantrel-fetch-memory-") as peers:
        run(args, peers)


def run(args, peers):
    proto = str(peers.schema_path)
    chunks = request_bench.chunks_file(os.path.abspath(args.build), proto, args.rows)
    script = {"messages_file": chunks}
    client = module_rows_bench.vantrel_client(peers)
    view = client.market_data
    final_kib = args.rows * ROW_BYTES / 1024

    def one():
        peers.script(module_rows_bench.METHOD, script)
        gc.collect()
        release_free_heap()
        if not reset_peak():
            raise SystemExit("this kernel does not allow resetting the peak resident size")
        start = resident_kib()
        ticks = view.stock_history_trade(args.symbol, date=args.date)
        peak = peak_kib()
        if len(ticks) != args.rows:
            raise SystemExit(f"got {len(ticks)} rows, expected {args.rows}")
        del ticks
        return peak - start

    try:
        one()  # warm-up
        added = [one() for _ in range(args.runs)]
    finally:
        client.close()
    med = statistics.median(added)
    runs = ", ".join(f"{a / 1024:.0f}" for a in added)
    print(f"stock_history_trade: {args.rows:,} rows, {final_kib / 1024:.0f} MiB of rows; median of {args.runs} runs")
    print(f"  peak above the start {med / 1024:.0f} MiB (runs, MiB: {runs})   peak/final = {med / final_kib:.2f}")


if __name__ == "__main__":
    main()
