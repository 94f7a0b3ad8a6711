#!/usr/bin/env python3
"""The scale-out example of docs/dask.md against the gRPC C++ server: its symbols
and days (AAPL, MSFT and SPY over the weekdays of January 2024: 66
symbol-days) of stock_history_trade under the account's limit (--limit,
8 as in the example), six ways:
  - on the example's LocalCluster (4 workers of 4 threads): read_history's
    frame with the default Config, and with bulk_fetch="off";
  - plain Dask graph: the same partitions on that cluster as a plain
    dask.dataframe.from_map graph, each worker on a Client of its own of a
    quarter of the limit (bench/dask_bench.py's): Dask's own floor for the
    graph;
  - one process, --limit threads of the user's own over one Client: with
    the default Config, with shard_concurrency=1 and with bulk_fetch="off".
    With the default Config each day's request is cut into as many bands as
    the pool holds requests (--limit), every band a call, all sharing the
    one pool.

The server is the gRPC C++ peer (bench/store_peer.py: TLS, a replay of each
day's pre-encoded messages) with --day-rows trades a day, by default the
stand-in's 2,000, in messages of --message-rows. It does not read a
request's times, so each band of a cut day gets the whole day's rows: the
default Config's one-process way receives --limit times the rows of the
others, which the table's heading shows; against the service a band gets its part of the
day. Each way runs at the server's own pace and with every call held about
each of --call-ms at the server (a server started for each pace, the
cluster with it), the runs alternating between the ways after a warm-up of
each (logins and connections happen there; it also checks that the ways
return the same rows). The table prints every run's seconds, the medians,
the CPU shares and the server's calls a run, then the ratios of the
medians. Never part of the tests, and never asserts on a time.

How to run (from the repository root):

    .venv/bin/python bench/dask_readme_bench.py [--build build/cpp] [--call-ms 20,100,400] [--runs 5]
        [--day-rows 2000] [--message-rows 1000] [--client-cpus 2-4] [--server-cpus 5]
"""
import argparse
import datetime
import os
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_peer  # noqa: E402
from dask_bench import NoFolders, plain_graph, trust_plugin  # noqa: E402

METHOD = "stock_history_trade"
SYMBOLS = ["AAPL", "MSFT", "SPY"]
DATES = ("20240102", "20240131")
WORKERS, THREADS = 4, 4
# Every weekday of DATES.
DAYS = [f"{d:%Y%m%d}" for d in (datetime.date(2024, 1, 2) + datetime.timedelta(n) for n in range(30))
        if d.weekday() < 5]


def call_ms_list(text):
    try:
        values = [int(v) for v in text.split(",") if v]
    except ValueError:
        raise SystemExit(f"--call-ms: not a comma list of milliseconds: {text!r}") from None
    if any(v <= 0 for v in values):
        raise SystemExit("--call-ms: each pace is a positive number of milliseconds (the server's own pace always runs)")
    return values


def run_pace(args, call_ms, split):
    """Every way's runs with the server holding each call about `call_ms`
    (0: its own pace); (rows of each way's warm-up, store_peer.timed_runs's
    results). `split`: the way whose days are cut into bands."""
    import distributed
    import pandas as pd
    import vantrel
    import vantrel.dask

    pace_us = store_peer.pace_for(call_ms, args.day_rows, args.message_rows)
    with store_peer.running(args.build, args.day_rows, len(DAYS), args.server_cpus, "vantrel-dask-readme-bench-",
                            pace_us=pace_us, message_rows=args.message_rows) as setting, \
            distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=THREADS, processes=True,
                                     dashboard_address=None, env={"ORVALIS_API_KEY": store_peer.API_KEY}) as cluster, \
            distributed.Client(cluster) as dask_client:
        if setting.server.days != DAYS:
            raise SystemExit(f"the server's days {setting.server.days} are not the example's {DAYS}")
        dask_client.register_plugin(trust_plugin(setting.trust_pem), name="trust-the-bench-peers")
        parts = [(s, d) for s in SYMBOLS for d in DAYS]
        configs = {"default Config": setting.config(args.limit, bulk_fetch="auto"),
                   "shard_concurrency=1": setting.config(args.limit, bulk_fetch="auto", shard_concurrency=1),
                   'bulk_fetch="off"': setting.config(args.limit)}
        frames = {f"cluster, {name}": vantrel.dask.read_history(METHOD, SYMBOLS, DATES, config=configs[name])
                  for name in ("default Config", 'bulk_fetch="off"')}
        ways = {name: (lambda folder, frame=frame: len(dask_client.compute(frame).result()))
                for name, frame in frames.items()}
        plain = plain_graph(dask_client, setting, parts, args.limit // WORKERS, frames["cluster, default Config"]._meta)
        ways["plain Dask graph"] = lambda folder: len(dask_client.compute(plain).result())
        clients = {name: vantrel.Client(api_key=store_peer.API_KEY, config=config) for name, config in configs.items()}
        try:
            for name, client in clients.items():
                def threads(folder, client=client):
                    def one(part):
                        table = getattr(client.market_data, METHOD)(part[0], date=part[1]).to_arrow()
                        return table.to_pandas(types_mapper=pd.ArrowDtype)

                    with ThreadPoolExecutor(args.limit) as pool:
                        return len(pd.concat(list(pool.map(one, parts)), ignore_index=True))

                ways[f"{args.limit} threads, {name}"] = threads
            rows = {name: way(None) for name, way in ways.items()}  # warm-up
            if len({n for name, n in rows.items() if name != split}) != 1:
                raise SystemExit(f"the ways returned different rows: {rows}")
            return rows, store_peer.timed_runs(ways, args.runs, setting.server, NoFolders())
        finally:
            for client in clients.values():
                client.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=2_000)
    ap.add_argument("--message-rows", type=int, default=1_000, help="rows of each of the server's messages")
    ap.add_argument("--call-ms", type=call_ms_list, default=[20, 100, 400],
                    help="the paces to run besides the server's own: about how long it holds each call, "
                         "comma-separated")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if args.limit % WORKERS:
        raise SystemExit(f"--limit must be a multiple of {WORKERS}: each worker's plain Client takes a quarter of it")
    store_peer.place(args)

    split, off = f"{args.limit} threads, default Config", f'{args.limit} threads, bulk_fetch="off"'
    for call_ms in [0, *args.call_ms]:
        rows, results = run_pace(args, call_ms, split)
        pace = f"about {call_ms} ms a call" if call_ms else "the server's own pace"
        print(f"{METHOD}, the guide's example: {len(SYMBOLS) * len(DAYS)} symbol-days of {args.day_rows:,} trades, "
              f"{pace}; limit {args.limit}, cluster of {WORKERS} workers x {THREADS} threads; client and cluster on "
              f"{store_peer.cores(args.client_cpus)}, server on {store_peer.cores(args.server_cpus)}; {args.runs} "
              f"runs (the client's CPU is this process's); rows {rows[off]:,} ({split}: {rows[split]:,})")
        medians = store_peer.print_runs(results)
        print(f"  {split} / {off}: {medians[split] / medians[off]:.2f}; cluster, default Config / plain Dask graph: "
              f"{medians['cluster, default Config'] / medians['plain Dask graph']:.3f}; "
              f"cluster, default Config / {off}: {medians['cluster, default Config'] / medians[off]:.2f}", flush=True)


if __name__ == "__main__":
    main()
