#!/usr/bin/env python3
"""vantrel.dask on a cluster of fewer threads than the account's limit: 12
symbol-days of stock_history_trade on a distributed LocalCluster of two
worker processes of two threads, under a limit of 8 requests in flight,
with the default Config (bulk fetch "auto") against bulk_fetch="off" and
against one process's Client fetching the same symbol-days on `limit`
threads.

Every partition has a thread of its own to run on, so none should be cut
into bands: a band is a call of its own, which a server that takes its time
over each call (the gRPC C++ peer, bench/store_peer.py, pacing each call to
about --call-ms) makes dear. The table prints every run's seconds, the
medians and the server's calls a run (as many as symbol-days where nothing
is split); the runs alternate after a warm-up of each, which also checks
that the ways return the same rows. Never part of the tests, and never
asserts on a time.

How to run (from the repository root):

    .venv/bin/python bench/dask_threads_bench.py [--build build/cpp] [--symbols 3] [--days 4]
        [--day-rows 20000] [--limit 8] [--workers 2] [--threads 2] [--call-ms 400] [--runs 5]
        [--client-cpus 2-4] [--server-cpus 5]
"""
import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_peer  # noqa: E402
from dask_bench import trust_plugin  # noqa: E402

METHOD = "stock_history_trade"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=20_000)
    ap.add_argument("--symbols", type=int, default=3)
    ap.add_argument("--days", type=int, default=4, help="weekdays from 2024-01-02")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=2, help="each worker's")
    ap.add_argument("--call-ms", type=int, default=400, help="about how long the server takes over a day's call")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    store_peer.place(args)

    import distributed
    import pandas as pd
    import vantrel
    import vantrel.dask

    symbols = [f"S{i:03d}" for i in range(args.symbols)]
    with store_peer.running(args.build, args.day_rows, args.days, args.server_cpus, "vantrel-dask-threads-bench-",
                            pace_us=store_peer.pace_for(args.call_ms, args.day_rows)) as setting, \
            distributed.LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                                     dashboard_address=None, env={"ORVALIS_API_KEY": store_peer.API_KEY}) as cluster, \
            distributed.Client(cluster) as dask_client:
        dask_client.register_plugin(trust_plugin(setting.trust_pem), name="trust-the-bench-peers")
        days = setting.server.days[:args.days]
        parts = [(s, d) for s in symbols for d in days]
        default = setting.config(args.limit, bulk_fetch="auto")
        off = setting.config(args.limit)
        frames = {name: vantrel.dask.read_history(METHOD, symbols, days, config=cfg)
                  for name, cfg in (("default Config", default), ('bulk_fetch="off"', off))}
        with vantrel.Client(api_key=store_peer.API_KEY, config=off) as client:
            def looping(folder):
                def one(part):
                    return client.market_data.stock_history_trade(part[0], date=part[1]).to_arrow().num_rows

                with ThreadPoolExecutor(args.limit) as pool:
                    return sum(pool.map(one, parts))

            ways = {name: (lambda folder, frame=frame: len(dask_client.compute(frame).result()))
                    for name, frame in frames.items()}
            ways["one process"] = looping
            rows = {name: way(None) for name, way in ways.items()}  # warm-up
            if len(set(rows.values())) != 1:
                raise SystemExit(f"the ways returned different rows: {rows}")
            results = store_peer.timed_runs(ways, args.runs, setting.server, _NoFolders())
    print(f"{METHOD}: {len(parts)} symbol-days ({args.symbols} symbols x {args.days} days) of {args.day_rows:,} "
          f"trades, about {args.call_ms} ms a call; limit {args.limit}, {args.workers} workers x {args.threads} "
          f"threads; client on {store_peer.cores(args.client_cpus)}, server on "
          f"{store_peer.cores(args.server_cpus)}; {args.runs} runs (the client's CPU is this process's)")
    medians = store_peer.print_runs(results)
    off_name = 'bulk_fetch="off"'
    print(f"default Config / {off_name}: {medians['default Config'] / medians[off_name]:.3f}; "
          f"default Config / one process: {medians['default Config'] / medians['one process']:.3f}")


class _NoFolders:
    """store_peer.timed_runs's folders, for ways that write nothing."""

    def fresh(self, name):
        return None


if __name__ == "__main__":
    main()
