#!/usr/bin/env python3
"""The README's scale-out example against the stand-ins: its symbols and
days of stock_history_trade on its LocalCluster (4 workers of 4 threads,
the account's limit 8), with the default bulk settings and with
bulk_fetch="off", against one process looping over the same symbol-days on
one Client of the default settings.

Each way runs at the stand-in's own pace and with every call held 400 ms at
the stand-in (--delay-ms), after one warm-up (logins and connections happen
there); the table prints each run's seconds, the medians and the calls the
stand-in saw in a run. Never part of the tests, and never asserts on a time.

    .venv/bin/python bench/dask_readme_bench.py [--runs 3] [--delay-ms 400]
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from stand_ins import running_peers, vantrel_config  # noqa: E402

KEY = "dask-readme-bench-key"
SYMBOLS = ["AAPL", "MSFT", "SPY"]
DATES = ("20240102", "20240131")
LIMIT = 8


def trust_plugin(pem):
    import distributed

    class TrustStandIns(distributed.WorkerPlugin):
        def setup(self, worker):
            import vantrel

            vantrel._testing.trust_extra_roots(pem)

    return TrustStandIns()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay-ms", type=int, default=400)
    args = parser.parse_args()

    import distributed
    import pandas as pd
    import vantrel
    import vantrel.dask

    with running_peers("vantrel-dask-readme-bench-") as peers:
        vantrel._testing.trust_extra_roots(peers.trust_pem)
        default = vantrel_config(peers.config(), max_concurrent_requests=LIMIT)
        off = vantrel_config(peers.config(), max_concurrent_requests=LIMIT, bulk_fetch="off")
        with distributed.LocalCluster(n_workers=4, threads_per_worker=4, processes=True, dashboard_address=None,
                                      env={"ORVALIS_API_KEY": KEY}) as cluster, \
                distributed.Client(cluster) as dask_client, \
                vantrel.Client(api_key=KEY, config=default) as client:
            dask_client.register_plugin(trust_plugin(peers.trust_pem), name="trust-stand-ins")
            frames = {name: vantrel.dask.read_history("stock_history_trade", SYMBOLS, DATES, config=cfg)
                      for name, cfg in (("default Config", default), ('bulk_fetch="off"', off))}
            parts = [(s, d) for s in SYMBOLS for d in vantrel.dask._days(DATES)]

            def looping():
                return pd.concat([client.market_data.stock_history_trade(s, date=d).to_pandas() for s, d in parts])

            ways = {name: (lambda f=frame: dask_client.compute(f).result()) for name, frame in frames.items()}
            ways["one process looping"] = looping
            rows = {name: len(way()) for name, way in ways.items()}  # warm-up
            if len(set(rows.values())) != 1:
                raise SystemExit(f"the ways disagree: {rows}")
            results = []
            for pace, delay in (("stand-in's pace", 0), (f"{args.delay_ms} ms a call", args.delay_ms)):
                for name, way in ways.items():
                    seconds, calls = [], 0
                    for _ in range(args.runs):
                        peers.reset()
                        if delay:
                            # Enough for every band a split could make.
                            peers.script("GetStockHistoryTrade",
                                         *[{"dataset": True, "delay_ms": delay}] * (len(parts) * LIMIT))
                        start = time.perf_counter()
                        way()
                        seconds.append(time.perf_counter() - start)
                        calls = len(peers.requests("GetStockHistoryTrade"))
                    results.append((pace, name, seconds, calls))
    print(f"{len(parts)} symbol-days, {rows['default Config']} rows, limit {LIMIT}, 4 workers x 4 threads, "
          f"{args.runs} runs each")
    for pace, name, seconds, calls in results:
        print(f"{pace:>16} {name:>20}: median {statistics.median(seconds):6.2f} s  calls {calls:4d}  runs "
              + " ".join(f"{s:.2f}" for s in seconds))


if __name__ == "__main__":
    main()
