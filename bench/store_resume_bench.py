#!/usr/bin/env python3
"""A resume of a complete local vantrel.store dataset of 10,000 partitions
(100 symbols x 100 weekdays of stock_history_trade): the run lists the
dataset once, finds every partition there and sends nothing (the goal: no
request, done in at most 2 s).

The dataset is made cheaply, as a run would have left it: a real backfill
of one partition from the gRPC C++ peer (bench/store_peer.py) gives a file
of the store's own making; its first --file-rows rows, with each
partition's symbol and day, are written with pyarrow.parquet.write_table
(zstd) into every other partition's place in the store's layout, but for
a few; a real backfill over all the symbols and days then fetches those few
and writes the dataset's record. Then every run is the same backfill
again, timed from the call to its report, in this process (its modules
imported already) and in a fresh interpreter (`import vantrel.store` and
the call, from its start to its exit). The table prints every run's
seconds, the medians, the requests the server saw during the runs (the
server's count: it must be 0) and what each report found. Never part of
the tests, and never asserts on a time.

How to run (from the repository root):

    make bench            # builds the gRPC C++ peer and runs this
    .venv/bin/python bench/store_resume_bench.py [--build build/cpp] [--symbols 100] [--days 100]
        [--file-rows 100] [--runs 5] [--client-cpus 2-4] [--server-cpus 5]
"""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_peer  # noqa: E402

METHOD = "stock_history_trade"
GOAL_SECONDS = 2.0
LEFT_TO_FETCH = 3  # partitions the real backfill that makes the record fetches

# The run a fresh interpreter makes: argv[1] holds its arguments.
CHILD = """
import json, sys, time
start = time.perf_counter()
import vantrel.store
a = json.loads(sys.argv[1])
report = vantrel.store.backfill(a["root"], a["method"], a["symbols"], a["days"])
print(json.dumps({"seconds": time.perf_counter() - start, "skipped": len(report.skipped),
                  "fetched": len(report.fetched) + len(report.empty) + len(report.failed)}))
"""


def weekdays(first, count):
    day, out = first, []
    while len(out) < count:
        if day.weekday() < 5:
            out.append(f"{day:%Y%m%d}")
        day += datetime.timedelta(1)
    return out


def make_dataset(root, symbols, days, config, file_rows, limit):
    """The complete dataset: (seconds to make it, its partitions' bytes)."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    import vantrel
    import vantrel.store

    started = time.perf_counter()
    credentials = vantrel.Credentials.from_api_key(store_peer.API_KEY)
    first = vantrel.store.backfill(root, METHOD, symbols[0], days[0], config=config, credentials=credentials)
    if len(first.fetched) != 1:
        raise SystemExit(f"the first backfill fetched {len(first.fetched)} partitions")
    folder = os.path.join(root, METHOD)
    template = pq.read_table(os.path.join(folder, f"symbol={symbols[0]}", f"date={days[0]}", "part-0.parquet"))
    template = template.slice(0, file_rows)
    rows = template.num_rows
    at = {name: template.schema.get_field_index(name) for name in ("symbol", "date")}
    keys = [(s, d) for s in symbols for d in days][1:-LEFT_TO_FETCH]

    def write(key):
        symbol, day = key
        table = template.set_column(at["symbol"], template.schema.field("symbol"),
                                    pa.repeat(pa.scalar(symbol, pa.string()), rows))
        table = table.set_column(at["date"], template.schema.field("date"), pa.repeat(pa.scalar(int(day), pa.int32()),
                                                                                      rows))
        where = os.path.join(folder, f"symbol={symbol}", f"date={day}")
        os.makedirs(where, exist_ok=True)
        pq.write_table(table, os.path.join(where, "part-0.parquet"), compression="zstd")

    with ThreadPoolExecutor(limit) as pool:
        list(pool.map(write, keys))
    rest = vantrel.store.backfill(root, METHOD, symbols, days, config=config, credentials=credentials)
    if len(rest.fetched) != LEFT_TO_FETCH:
        raise SystemExit(f"the backfill that completes the dataset fetched {len(rest.fetched)}, "
                         f"failed {len(rest.failed)}")
    return time.perf_counter() - started, sum(p.bytes for p in rest.skipped + rest.fetched + rest.empty)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=1000)
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--days", type=int, default=100, help="weekdays from 2024-01-02")
    ap.add_argument("--file-rows", type=int, default=100, help="rows of each partition written directly")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=None, help="where the dataset is written (default: a temporary folder)")
    args = ap.parse_args()
    store_peer.place(args)

    import vantrel.store

    symbols = [f"S{i:04d}" for i in range(args.symbols)]
    days = weekdays(datetime.date(2024, 1, 2), args.days)
    total = len(symbols) * len(days)
    with store_peer.running(args.build, args.day_rows, args.days, args.server_cpus, "vantrel-store-resume-bench-") as setting, \
            tempfile.TemporaryDirectory(prefix="vantrel-store-resume-bench-", dir=args.work) as work:
        root = os.path.join(work, "store")
        made, size = make_dataset(root, symbols, days, setting.config(args.limit), args.file_rows, args.limit)
        child_args = json.dumps({"root": root, "method": METHOD, "symbols": symbols, "days": days})

        def in_process():
            report = vantrel.store.backfill(root, METHOD, symbols, days)
            return len(report.skipped), len(report.fetched) + len(report.empty) + len(report.failed)

        def fresh_interpreter():
            out = subprocess.run([sys.executable, "-c", CHILD, child_args], capture_output=True, text=True,
                                 timeout=120)
            if out.returncode != 0:
                raise SystemExit(f"the fresh interpreter failed: {out.stderr.strip()[-2000:]}")
            found = json.loads(out.stdout.strip().splitlines()[-1])
            return found["skipped"], found["fetched"]

        ways = {"in this process": in_process, "fresh interpreter": fresh_interpreter}
        seconds = {name: [] for name in ways}
        found = {name: set() for name in ways}
        _, calls_before = setting.server.usage()
        for name, way in ways.items():  # warm-up
            found[name].add(way())
        for _ in range(args.runs):
            for name, way in ways.items():
                start = time.perf_counter()
                found[name].add(way())
                seconds[name].append(time.perf_counter() - start)
        _, calls_after = setting.server.usage()

    print(f"{METHOD}: a complete dataset of {total:,} partitions ({args.symbols} symbols x {args.days} weekdays, "
          f"{size / 2**20:.1f} MiB), made in {made:.1f} s; client on {store_peer.cores(args.client_cpus)}; "
          f"{args.runs} runs")
    for name, runs in seconds.items():
        print(f"  {name:>17}: median {statistics.median(runs):6.3f} s   runs " + " ".join(f"{s:.3f}" for s in runs)
              + "   found " + ", ".join(f"{skipped:,} there, {fetched} fetched"
                                        for skipped, fetched in sorted(found[name])))
    print(f"requests the server saw during the runs: {calls_after - calls_before} (goal 0); "
          f"median in this process {statistics.median(seconds['in this process']):.3f} s "
          f"(goal at most {GOAL_SECONDS} s)")


if __name__ == "__main__":
    main()
