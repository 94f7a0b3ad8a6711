#!/usr/bin/env python3
"""vantrel.store's Dask engine against its local one: a backfill of 200
symbol-days of stock_history_trade into an empty local store with
engine="dask" on a distributed LocalCluster of two worker processes, each
worker fetching its partitions and writing them straight to the store,
against engine="local" in this process.

Both hold the same account limit (--limit requests in flight: the
cluster's workers, --workers of --threads threads each, by default two of
limit/2, share it through vantrel.dask's leases, the local engine's Client
holds it), bulk fetch "off" (one request per symbol-day; --bulk both adds
the Dask engine under the default bulk settings, which a cluster of fewer
threads than the limit must not cut into bands), read their credentials
from the environment, write to a fresh folder each run and run on the same
cores (the workers inherit this process's). The server is the gRPC C++ peer
(bench/store_peer.py). After a warm-up of each (the cluster's workers make
their clients there), which also checks that the ways wrote the same rows
in the same order in every partition, the runs alternate; the table prints
every run's seconds, the medians and the ratio dask / local (the goal: at
most 1.2).

--call-ms paces the server: each call of a day takes about that long, as
a service reading its storage would. --grow N times a cluster that grows
instead: each run of "growing" starts
on one worker, scaled to N half a second in (as `adapt` or workers still
starting make it), against N workers up before the run starts; both with
bulk fetch "off". Never part of the tests, and never asserts on a time.

How to run (from the repository root):

    make bench            # builds the gRPC C++ peer and runs this
    .venv/bin/python bench/store_dask_bench.py [--build build/cpp] [--symbols 50] [--days 4]
        [--day-rows 20000] [--limit 8] [--runs 5] [--client-cpus 2-4] [--server-cpus 5]
        [--workers 2] [--threads 4] [--bulk off|both] [--grow N] [--call-ms 0]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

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
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=None, help="each worker's (default: limit / workers)")
    ap.add_argument("--bulk", choices=("off", "both"), default="off",
                    help='"both": the Dask engine under the default bulk settings too')
    ap.add_argument("--grow", type=int, default=None, metavar="N",
                    help="a cluster scaled from one worker to N half a second into each run, against N up first")
    ap.add_argument("--call-ms", type=int, default=0, help="about how long the server takes over a day's call")
    args = ap.parse_args()
    workers = args.grow or args.workers
    if args.threads is None:
        if args.limit % workers:
            raise SystemExit("--limit must be a multiple of the workers, or give --threads")
        args.threads = args.limit // workers
    store_peer.place(args)

    import distributed

    symbols = [f"S{i:03d}" for i in range(args.symbols)]
    with store_peer.running(args.build, args.day_rows, args.days, args.server_cpus, "vantrel-store-dask-bench-",
                            pace_us=store_peer.pace_for(args.call_ms, args.day_rows)) as setting, \
            tempfile.TemporaryDirectory(prefix="vantrel-store-dask-bench-", dir=args.work) as work, \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=args.threads, processes=True,
                                     dashboard_address=None, env={"ORVALIS_API_KEY": store_peer.API_KEY}) as cluster, \
            distributed.Client(cluster) as dask_client:
        dask_client.register_plugin(trust_plugin(setting.trust_pem), name="trust-the-bench-peers")
        days = setting.server.days[:args.days]
        parts = [(s, d) for s in symbols for d in days]
        config = setting.config(args.limit)
        folders = store_peer.Folders(work)
        if args.grow:
            results, rows = grown(cluster, dask_client, config, symbols, days, args, setting.server, folders,
                                  setting.trust_pem)
        else:
            ways = {engine: (lambda root, engine=engine: backfill(config, root, symbols, days, engine))
                    for engine in ("dask", "local")}
            if args.bulk == "both":
                auto = setting.config(args.limit, bulk_fetch="auto")
                ways["dask, default bulk"] = lambda root: backfill(auto, root, symbols, days, "dask")
            done = {name: way(folders.fresh(name)) for name, way in ways.items()}  # warm-up
            written = {name: digests(os.path.join(folders.last[name], METHOD), parts) for name in ways}
            if len(set(done.values())) != 1 or any(w != written["local"] for w in written.values()):
                raise SystemExit(f"the engines wrote different rows: {done}")
            rows = done["local"]
            # The workers' CPU counts with this process's, for either engine.
            pids = list(dask_client.run(os.getpid).values())
            results = store_peer.timed_runs(ways, args.runs, setting.server, folders, pids)

    shape = (f"a cluster scaled from 1 to {args.grow} workers" if args.grow else f"{workers} workers") + \
        f" x {args.threads} threads"
    print(f"{METHOD}: {len(parts)} symbol-days ({args.symbols} symbols x {args.days} days) of {args.day_rows:,} "
          f"trades{f', about {args.call_ms} ms a call' if args.call_ms else ''}, {rows:,} rows; {args.limit} requests in flight (dask: {shape}); client and workers on "
          f"{store_peer.cores(args.client_cpus)}, server on {store_peer.cores(args.server_cpus)}; {args.runs} runs "
          f"(the client's CPU is this process's{'' if args.grow else ' and the workers'})")
    medians = store_peer.print_runs(results)
    if args.grow:
        print(f"growing / up first: {medians['growing'] / medians['up first']:.3f}")
        return
    for name in medians:
        if name != "local":
            ratio = medians[name] / medians["local"]
            print(f"{name} / local: {ratio:.3f} (overhead {100 * (ratio - 1):+.1f} %; goal at most {GOAL})")


def grown(cluster, dask_client, config, symbols, days, args, server, folders, trust_pem):
    """Runs "growing" (a cluster of its own of one worker, scaled to
    args.grow half a second in: the workers that join start during the run)
    and "up first" (`cluster`, args.grow workers up and warm before the
    time starts), alternating, after a warm-up of each; returns what
    store_peer.timed_runs does, and the rows."""
    import distributed

    def one_worker(growing, client):
        growing.scale(1)
        limit = time.monotonic() + 120
        while len(client.scheduler_info()["workers"]) != 1:
            if time.monotonic() > limit:
                raise SystemExit("the growing cluster did not come back to one worker")
            time.sleep(0.05)

    def joined(client, at, ended):
        """Puts on `at` when the growing cluster first has all its workers,
        unless `ended` is set first."""
        while not ended.is_set():
            if len(client.scheduler_info()["workers"]) >= args.grow:
                at.append(time.perf_counter())
                return
            time.sleep(0.02)

    def run(name, growing, growing_client, after_join=None):
        client = growing_client if name == "growing" else dask_client
        if name == "growing":
            one_worker(growing, growing_client)
        folder = folders.fresh(name)
        grower = threading.Timer(0.5, growing.scale, (args.grow,)) if name == "growing" else None
        at, ended = [], threading.Event()
        watcher = threading.Thread(target=joined, args=(growing_client, at, ended)) if grower is not None else None
        cpu0, calls0 = server.usage()
        own0 = time.process_time()
        start = time.perf_counter()
        if grower is not None:
            grower.start()
            watcher.start()
        with client.as_current():
            rows = backfill(config, folder, symbols, days, "dask")
        end = time.perf_counter()
        seconds = end - start
        if grower is not None:
            ended.set()
            grower.join()
            watcher.join()
            if after_join is not None and at:
                after_join.append((at[0] - start, end - at[0]))
        cpu1, calls1 = server.usage()
        return rows, (seconds, cpu1 - cpu0, calls1 - calls0, time.process_time() - own0)

    names = ("growing", "up first")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=args.threads, processes=True,
                                  dashboard_address=None, env={"ORVALIS_API_KEY": store_peer.API_KEY}) as growing, \
            distributed.Client(growing, set_as_default=False) as growing_client:
        growing_client.register_plugin(trust_plugin(trust_pem), name="trust-the-bench-peers")
        rows = {name: run(name, growing, growing_client)[0] for name in names}  # warm-up
        if len(set(rows.values())) != 1:
            raise SystemExit(f"the two ways wrote different rows: {rows}")
        results = {name: [] for name in names}
        after_join = []
        for _ in range(args.runs):
            for name in names:
                results[name].append(run(name, growing, growing_client, after_join)[1])
    # The part of a growing run the whole cluster had: at most the up-first
    # run's time, where the workers that joined take their share at once.
    if after_join:
        up, rest = (statistics.median(column) for column in zip(*after_join))
        whole = statistics.median(result[0] for result in results["up first"])
        print(f"growing: all {args.grow} workers up after {up:.2f} s (median), the rest of the run {rest:.2f} s: "
              f"{rest / whole:.3f} x the up-first run (of {len(after_join)} runs that saw the join)")
    return results, rows["growing"]

if __name__ == "__main__":
    main()
