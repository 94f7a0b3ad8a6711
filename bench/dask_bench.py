#!/usr/bin/env python3
"""vantrel.dask's overhead: --symbols x --days symbol-days of
stock_history_trade through a distributed LocalCluster of --workers worker
processes, against the same partitions as a plain Dask graph on that
cluster (Dask's own floor for it) and against one process's Client
fetching them on `limit` threads.

The server is the gRPC C++ peer (bench/store_peer.py: TLS, a replay of each
day's pre-encoded messages, --day-rows trades a day, by default the
stand-in's 2,000, in messages of --message-rows), so that the client, not
the server, sets the pace; --call-ms holds each call about that long at the
server. One request per symbol-day (bulk fetch "off"), with the account's
limit at --limit requests in flight:
  - vantrel.dask: read_history's frame; the workers of limit/workers threads
    each share the limit through vantrel.dask's leases;
  - plain Dask graph: dask.dataframe.from_map over the same symbol-days,
    each worker process fetching on a Client of its own (limit/workers
    requests in flight each, made as the worker starts) and laying the rows
    out as vantrel.dask does: what is left is the cost of Dask's scheduling
    and of moving the frames, so the ratio of the two is what vantrel.dask
    adds over it;
  - one process: `limit` threads over one Client of that pool.
Each symbol-day becomes a pyarrow-backed pandas frame (converted once, from
Arrow) and the frames end up in the calling process, concatenated. Runs
alternate between the ways after one warm-up of each (logins and
connections happen there; it also checks that the ways return the same
rows); the table prints every run's seconds, the medians, the CPU shares and
the server's calls a run, then the ratios of the medians. Never part of the
tests, and never asserts on a time.

How to run (from the repository root):

    .venv/bin/python bench/dask_bench.py [--build build/cpp] [--symbols 50] [--days 4] [--limit 8]
        [--workers 2] [--day-rows 2000] [--message-rows 1000] [--call-ms 0] [--runs 5]
        [--client-cpus 2-4] [--server-cpus 5]
"""
import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_peer  # noqa: E402

METHOD = "stock_history_trade"
LIST_CLASS = "TradeTickList"


def trust_plugin(pem):
    """A worker plugin trusting the bench's authorities in each worker
    process. Made here, not at module level, so that it travels by value:
    the workers need not import this file."""
    import distributed

    class TrustStandIns(distributed.WorkerPlugin):
        def setup(self, worker):
            import vantrel

            vantrel._testing.trust_extra_roots(pem)

    return TrustStandIns()


PLAIN_CLIENTS = "vantrel-bench-plain-clients"


def plain_graph(dask_client, setting, parts, requests_per_worker, meta):
    """The frame of `parts` as a plain Dask graph on `dask_client`'s cluster:
    one from_map task a symbol-day, each fetching on its worker's own Client
    (of `requests_per_worker` requests in flight, bulk fetch "off", made as
    the worker starts and closed as it ends) and laying the rows out as
    vantrel.dask's partitions do, without its leases."""
    import dask.dataframe as dd
    import distributed

    # Plain values only: what the tasks and the plugin use travels with them.
    items, api_key = setting.items(requests_per_worker), store_peer.API_KEY

    class PlainClients(distributed.WorkerPlugin):
        def setup(self, worker):
            import vantrel

            config = vantrel.Config.production()
            for name, value in items.items():
                setattr(config, name, value)
            self.client = vantrel.Client(api_key=api_key, config=config)

        def teardown(self, worker):
            self.client.close()

    def fetch(part):
        from vantrel._backfill.schema import schema_of
        from vantrel._dask.partitions import to_frame

        symbol, day = part
        client = distributed.get_worker().plugins[PLAIN_CLIENTS].client
        table = getattr(client.market_data, METHOD)(symbol, date=day).to_arrow()
        return to_frame(table, schema_of(LIST_CLASS), symbol, None, f"{METHOD} {symbol} {day}")

    dask_client.register_plugin(PlainClients(), name=PLAIN_CLIENTS)
    return dd.from_map(fetch, parts, meta=meta, label="plain-dask-graph")


def one_process(client, parts, threads):
    """`parts` fetched on `threads` threads over `client`, as one frame."""
    import pandas as pd

    def fetch(part):
        symbol, day = part
        table = getattr(client.market_data, METHOD)(symbol, date=day).to_arrow()
        return table.to_pandas(types_mapper=pd.ArrowDtype)

    with ThreadPoolExecutor(threads) as pool:
        return pd.concat(list(pool.map(fetch, parts)), ignore_index=True)


class NoFolders:
    """store_peer.timed_runs's folders, for ways that write nothing."""

    def fresh(self, name):
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=2_000)
    ap.add_argument("--message-rows", type=int, default=1_000, help="rows of each of the server's messages")
    ap.add_argument("--symbols", type=int, default=50)
    ap.add_argument("--days", type=int, default=4, help="weekdays from 2024-01-02")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--call-ms", type=int, default=0, help="about how long the server holds each call (0: its own pace)")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if args.limit % args.workers:
        raise SystemExit("--limit must be a multiple of --workers: each worker takes an equal share of it")
    store_peer.place(args)

    import distributed
    import vantrel
    import vantrel.dask

    symbols = [f"S{i:03d}" for i in range(args.symbols)]
    pace_us = store_peer.pace_for(args.call_ms, args.day_rows, args.message_rows)
    with store_peer.running(args.build, args.day_rows, args.days, args.server_cpus, "vantrel-dask-bench-",
                            pace_us=pace_us, message_rows=args.message_rows) as setting, \
            distributed.LocalCluster(n_workers=args.workers, threads_per_worker=args.limit // args.workers,
                                     processes=True, dashboard_address=None,
                                     env={"ORVALIS_API_KEY": store_peer.API_KEY}) as cluster, \
            distributed.Client(cluster) as dask_client, \
            vantrel.Client(api_key=store_peer.API_KEY, config=setting.config(args.limit)) as client:
        dask_client.register_plugin(trust_plugin(setting.trust_pem), name="trust-the-bench-peers")
        days = setting.server.days[:args.days]
        parts = [(s, d) for s in symbols for d in days]
        frame = vantrel.dask.read_history(METHOD, symbols, days, config=setting.config(args.limit))
        plain = plain_graph(dask_client, setting, parts, args.limit // args.workers, frame._meta)
        ways = {
            "vantrel.dask": lambda folder: len(dask_client.compute(frame).result()),
            "plain Dask graph": lambda folder: len(dask_client.compute(plain).result()),
            "one process": lambda folder: len(one_process(client, parts, args.limit)),
        }
        rows = {name: way(None) for name, way in ways.items()}  # warm-up
        if len(set(rows.values())) != 1:
            raise SystemExit(f"the ways returned different rows: {rows}")
        results = store_peer.timed_runs(ways, args.runs, setting.server, NoFolders())
    pace = f"about {args.call_ms} ms a call" if args.call_ms else "the server's own pace"
    print(f"{METHOD}: {len(parts)} symbol-days ({args.symbols} symbols x {args.days} days) of {args.day_rows:,} "
          f"trades, {pace}; {args.limit} requests in flight, {args.workers} workers x {args.limit // args.workers} "
          f"threads; client and cluster on {store_peer.cores(args.client_cpus)}, server on "
          f"{store_peer.cores(args.server_cpus)}; {args.runs} runs (the client's CPU is this process's)")
    medians = store_peer.print_runs(results)
    print(f"vantrel.dask / plain Dask graph: {medians['vantrel.dask'] / medians['plain Dask graph']:.3f}; "
          f"vantrel.dask / one process: {medians['vantrel.dask'] / medians['one process']:.3f}")


if __name__ == "__main__":
    main()
