#!/usr/bin/env python3
"""vantrel.store's backfill into a store that is not a local disk, whose
every write takes --write-ms (30 ms, an object store's PUT from a job
container), against the loop users write by hand for such a store, as
bench/store_bench.py times them for a local disk and from its pieces.

  store: vantrel.store.backfill(ROOT, ...) with ROOT a URL of the slow store.
  loop:  a Client and a thread pool of --limit threads over it, each thread
         fetching a symbol-day, encoding it with
         pq.write_table(..., compression="zstd") in memory and putting it
         with one `fs.pipe_file` of the slow store, as a hand-written
         backfill to an object store would.

The slow store is an fsspec file system of this bench's own
(`vantrel-slow://`): the local one, each write of a file held --write-ms
first. By default the bench pins itself (and the stand-ins it starts) to
two cores (2,3), the job container the figure stands for, and the gRPC
C++ peer to a third (4), where the machine has them. Never part of the tests, and never asserts
on a time.

How to run (from the repository root):

    .venv/bin/python bench/store_remote_bench.py [--day-rows 1000] [--symbols 100] [--days 4]
        [--write-ms 30] [--limit 8] [--runs 5] [--client-cpus 2,3] [--server-cpus 4]
"""
import argparse
import io
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_bench  # noqa: E402
import store_peer  # noqa: E402

import fsspec  # noqa: E402
from fsspec.implementations.dirfs import DirFileSystem  # noqa: E402
from fsspec.implementations.local import LocalFileSystem  # noqa: E402

PROTOCOL = "vantrel-slow"
# Two cores for the client, the job container the figure stands for, and
# one for the server, where the machine has them.
CLIENT_CPUS = {2, 3}
SERVER_CPUS = {4}


class SlowStore(DirFileSystem):
    """The local file system behind a write that takes `write_seconds`, as
    neither LocalFileSystem nor a subclass of it: what the store takes for
    an object store."""

    protocol = (PROTOCOL,)
    write_seconds = 0.030

    def __init__(self, **options):
        super().__init__(path="/", fs=LocalFileSystem(auto_mkdir=True), **options)

    def pipe_file(self, path, value, **kwargs):
        time.sleep(SlowStore.write_seconds)
        return super().pipe_file(path, value, **kwargs)


fsspec.register_implementation(PROTOCOL, SlowStore, clobber=True)


def loop(config, root, parts, limit):
    """The hand-written backfill to an object store: fetch, encode in
    memory, one put a partition; `limit` threads."""
    import pyarrow.parquet as pq
    import vantrel

    fs = SlowStore()
    with vantrel.Client(api_key=store_peer.API_KEY, config=config) as client:
        def one(part):
            symbol, day = part
            table = client.market_data.stock_history_trade(symbol, date=day).to_arrow()
            sink = io.BytesIO()
            pq.write_table(table, sink, compression="zstd")
            fs.pipe_file(f"{root}/symbol={symbol}/date={day}/part-0.parquet", sink.getvalue())
            return table.num_rows

        with ThreadPoolExecutor(limit) as pool:
            return sum(pool.map(one, parts))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=1_000)
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--days", type=int, default=4, help="weekdays from 2024-01-02")
    ap.add_argument("--write-ms", type=float, default=30.0, help="how long each write to the store takes")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=None, help="where the datasets are written (default: a temporary folder)")
    args = ap.parse_args()
    if args.client_cpus is None and args.server_cpus is None and CLIENT_CPUS | SERVER_CPUS <= os.sched_getaffinity(0):
        args.client_cpus, args.server_cpus = CLIENT_CPUS, SERVER_CPUS
    store_peer.place(args)
    SlowStore.write_seconds = args.write_ms / 1000

    symbols = [f"S{i:03d}" for i in range(args.symbols)]

    def ways_of(config, days, parts):
        return {
            "store": lambda root: store_bench.backfill(config, f"{PROTOCOL}://{root}", symbols, days),
            "loop": lambda root: loop(config, root, parts, args.limit),
        }

    parts, rows, results = store_bench.timed(args, args.day_rows, symbols, ways_of, "vantrel-store-remote-bench-")

    print(f"{store_bench.METHOD}: {len(parts)} symbol-days ({args.symbols} symbols x {args.days} days) of "
          f"{args.day_rows:,} trades, {rows['store']:,} rows, into a store whose writes take {args.write_ms:g} ms; "
          f"{args.limit} requests in flight; client on {store_peer.cores(args.client_cpus)}, server on "
          f"{store_peer.cores(args.server_cpus)}; {args.runs} runs")
    medians = store_peer.print_runs(results)
    print(f"store / loop: {medians['store'] / medians['loop']:.3f}")


if __name__ == "__main__":
    main()
