#!/usr/bin/env python3
"""vantrel.dask's overhead: 200 symbol-days of stock_history_trade through a
distributed LocalCluster of two worker processes, against one process's
Client fetching the same partitions at the same number of requests in
flight.

Both read from the same stand-ins (tests/peers: the TLS login and
market-data services, the seeded trading day), one request per symbol-day
(bulk fetch "off"; the first half hour of the session by default, so that
what a partition costs beyond its request shows beside the stand-in's own
pace), with the account's limit at --limit requests in flight:
the cluster's two workers of limit/2 threads each share it through
vantrel.dask's semaphore, the one process runs `limit` threads over one
Client of that pool. Either way each symbol-day becomes a pyarrow-backed
pandas frame (converted once, from Arrow) and the frames end up in the
calling process, concatenated. Runs alternate between the two after one
warm-up of each (logins and connections happen there); the table prints
every run's seconds, the medians and their ratio cluster / one process.
Never part of the tests, and never asserts on a time.

    .venv/bin/python bench/dask_bench.py [--symbols 50] [--days 4] [--limit 8] [--runs 5]
        [--end-time 10:00:00]
"""
import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from stand_ins import running_peers, vantrel_config  # noqa: E402

KEY = "dask-bench-key"
DAYS = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109", "20240110", "20240111"]


def trust_plugin(pem):
    import distributed

    class TrustStandIns(distributed.WorkerPlugin):
        def setup(self, worker):
            import vantrel

            vantrel._testing.trust_extra_roots(pem)

    return TrustStandIns()


def one_process(client, parts, limit, window):
    import pandas as pd

    def fetch(part):
        symbol, day = part
        table = client.market_data.stock_history_trade(symbol, date=day, **window).to_arrow()
        return table.to_pandas(types_mapper=pd.ArrowDtype)

    with ThreadPoolExecutor(limit) as pool:
        return pd.concat(list(pool.map(fetch, parts)), ignore_index=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--days", type=int, default=4)
    parser.add_argument("--limit", type=int, default=8)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--end-time", default="10:00:00",
                        help="each symbol-day's window ends here (it starts at 09:30:00); 16:00:00 for whole days")
    args = parser.parse_args()
    if args.limit % 2 or not 1 <= args.days <= len(DAYS):
        raise SystemExit("--limit must be even, --days at most 8")

    import distributed
    import vantrel
    import vantrel.dask

    symbols = [f"S{i:03d}" for i in range(args.symbols)]
    days = DAYS[:args.days]
    parts = [(s, d) for s in symbols for d in days]
    window = {"start_time": "09:30:00", "end_time": args.end_time}
    with running_peers("vantrel-dask-bench-") as peers:
        vantrel._testing.trust_extra_roots(peers.trust_pem)
        config = vantrel_config(peers.config(), bulk_fetch="off", max_concurrent_requests=args.limit)
        with distributed.LocalCluster(n_workers=2, threads_per_worker=args.limit // 2, processes=True,
                                      dashboard_address=None, env={"ORVALIS_API_KEY": KEY}) as cluster, \
                distributed.Client(cluster) as dask_client, \
                vantrel.Client(api_key=KEY, config=config) as client:
            dask_client.register_plugin(trust_plugin(peers.trust_pem), name="trust-stand-ins")
            frame = vantrel.dask.read_history("stock_history_trade", symbols, days, config=config, **window)

            def on_cluster():
                return dask_client.compute(frame).result()

            def in_one_process():
                return one_process(client, parts, args.limit, window)

            ways = {"cluster": on_cluster, "one process": in_one_process}
            rows = {name: len(way()) for name, way in ways.items()}  # warm-up
            if len(set(rows.values())) != 1:
                raise SystemExit(f"the two ways disagree: {rows}")
            times = {name: [] for name in ways}
            for _ in range(args.runs):
                for name, way in ways.items():
                    start = time.perf_counter()
                    way()
                    times[name].append(time.perf_counter() - start)
    print(f"{len(parts)} symbol-days from 09:30:00 to {args.end_time}, {rows['cluster']} rows, "
          f"{args.limit} requests in flight, {args.runs} runs")
    for name, seconds in times.items():
        print(f"{name:>12}: median {statistics.median(seconds):.3f} s  runs "
              + " ".join(f"{s:.3f}" for s in seconds))
    ratio = statistics.median(times["cluster"]) / statistics.median(times["one process"])
    print(f"cluster / one process: {ratio:.3f} (overhead {100 * (ratio - 1):+.1f} %)")


if __name__ == "__main__":
    main()
