#!/usr/bin/env python3
"""vantrel.store's Dask engine against its local one: a backfill of 200
symbol-days of stock_history_trade into an empty local store with
engine="dask" on a distributed LocalCluster of two worker processes, each
worker fetching its partitions and writing them straight to the store,
against engine="local" in this process.

Both hold the same account limit (--limit requests in flight: the
cluster's two workers of limit/2 threads each share it through
vantrel.dask's leases, the local engine's Client holds it), bulk fetch
"off" (one request per symbol-day), read their credentials from the
environment, write to a fresh folder each run and run on the same cores
(the workers inherit this process's). The server is the gRPC C++ peer
(bench/store_peer.py). After a warm-up of each (the cluster's workers make
their clients there), which also checks that the two wrote the same rows
in the same order in every partition, the runs alternate; the table prints
every run's seconds, the medians and the ratio dask / local (the goal: at
most 1.2). Never part of the tests, and never asserts on a time.

How to run (from the repository root):

    make bench            # builds the gRPC C++ peer and runs this
    .venv/bin/python bench/store_dask_bench.py [--build build/cpp] [--symbols 50] [--days 4]
        [--day-rows 20000] [--limit 8] [--runs 5] [--client-cpus 2-4] [--server-cpus 5]
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_peer  # noqa: E402
from dask_bench import trust_plugin  # noqa: E402
from store_bench import METHOD, digests  # noqa: E402

GOAL = 1.2  # dask / local, at most


def backfill(config, root, symbols, days, engine):
    import vantrel.store

    report = vantrel.store.backfill(root, METHOD, symbols, days, config=config, engine=engine)
    if report.failed or len(report.fetched) + len(report.empty) != len(symbols) * len(days):
        raise SystemExit(f"the {engine} backfill did not complete: {report.failed[:3]}")
    return report.rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=20_000)
    ap.add_argument("--symbols", type=int, default=50)
    ap.add_argument("--days", type=int, default=4, help="weekdays from 2024-01-02")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=None, help="where the datasets are written (default: a temporary folder)")
    args = ap.parse_args()
    if args.limit % 2:
        raise SystemExit("--limit must be even: the two workers hold half of it each")
    store_peer.place(args)

    import distributed

    symbols = [f"S{i:03d}" for i in range(args.symbols)]
    with store_peer.running(args.build, args.day_rows, args.days, args.server_cpus,
                            "vantrel-store-dask-bench-") as setting, \
            tempfile.TemporaryDirectory(prefix="vantrel-store-dask-bench-", dir=args.work) as work, \
            distributed.LocalCluster(n_workers=2, threads_per_worker=args.limit // 2, processes=True,
                                     dashboard_address=None, env={"ORVALIS_API_KEY": store_peer.API_KEY}) as cluster, \
            distributed.Client(cluster) as dask_client:
        dask_client.register_plugin(trust_plugin(setting.trust_pem), name="trust-the-bench-peers")
        days = setting.server.days[:args.days]
        parts = [(s, d) for s in symbols for d in days]
        config = setting.config(args.limit)
        folders = store_peer.Folders(work)
        ways = {engine: (lambda root, engine=engine: backfill(config, root, symbols, days, engine))
                for engine in ("dask", "local")}
        rows = {name: way(folders.fresh(name)) for name, way in ways.items()}  # warm-up
        written = {name: digests(os.path.join(folders.last[name], METHOD), parts) for name in ways}
        if len(set(rows.values())) != 1 or written["dask"] != written["local"]:
            raise SystemExit(f"the two engines wrote different rows: {rows}")
        # The workers' CPU counts with this process's, for either engine.
        workers = list(dask_client.run(os.getpid).values())
        results = store_peer.timed_runs(ways, args.runs, setting.server, folders, workers)

    print(f"{METHOD}: {len(parts)} symbol-days ({args.symbols} symbols x {args.days} days) of {args.day_rows:,} "
          f"trades, {rows['local']:,} rows; {args.limit} requests in flight (dask: 2 workers x {args.limit // 2} "
          f"threads); client and workers on {store_peer.cores(args.client_cpus)}, server on "
          f"{store_peer.cores(args.server_cpus)}; {args.runs} runs (the client's CPU is this process's and the workers')")
    medians = store_peer.print_runs(results)
    ratio = medians["dask"] / medians["local"]
    print(f"dask / local: {ratio:.3f} (overhead {100 * (ratio - 1):+.1f} %; goal at most {GOAL})")


if __name__ == "__main__":
    main()
