#!/usr/bin/env python3
"""vantrel.store's Dask engine at a first fill's size: a backfill of
--symbols symbols over --years years of weekdays (80 over five: 100,000
partitions) into an empty local store with engine="dask", in a child
process driving a LocalCluster of --workers processes of --threads
threads, against the TLS market-data stand-in (tests/peers), which holds
every call at a gate. Each run times, from the child's call of backfill,
the first request reaching the stand-in, the growth of the child's
resident memory by then (the driver's: the workers are processes of their
own), and, once the calls are held, how long a real SIGINT takes to end the
backfill with KeyboardInterrupt. Both times come from CLOCK_MONOTONIC,
which every process of the machine shares.

--against DIR runs the same child with DIR first on its PYTHONPATH (and
its workers', which inherit it) in every other run: an earlier commit's
python/vantrel beside this build's compiled module, to compare before and
after in one run. The table prints each run and the medians of each. Never
part of the tests, and never asserts on a time.

How to run (from the repository root, the module installed into .venv):

    .venv/bin/python bench/store_dask_stop_bench.py [--runs 5] [--symbols 80] [--years 5]
        [--workers 2] [--threads 4] [--cpus 0-5] [--against DIR]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import stand_ins  # noqa: E402

METHOD = "GetStockHistoryTrade"
GATE = "stop-bench"
# Between the calls reaching the stand-in and the signal: the driver is
# then in its wait, not still handing out its first tasks.
SETTLE_S = 1.0

CHILD = """
import datetime, os, distributed, vantrel.store

def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

class Trust(distributed.WorkerPlugin):
    def setup(self, worker):
        import vantrel
        vantrel._testing.trust_extra_roots(settings["trust"])

symbols = [f"S{i:03d}" for i in range(settings["symbols"])]
first = datetime.date(2019, 1, 2)
days = [first + datetime.timedelta(days=n) for n in range(int(settings["years"] * 365.25))]
days = [day.strftime("%Y%m%d") for day in days if day.weekday() < 5]
cfg = vantrel_config(settings["config"], bulk_fetch="off", max_concurrent_requests=settings["limit"])
with distributed.LocalCluster(n_workers=settings["workers"], threads_per_worker=settings["threads"],
                              processes=True, dashboard_address=None, env={"ORVALIS_API_KEY": "k"}) as cluster:
    with distributed.Client(cluster) as client:
        client.register_plugin(Trust(), name="trust-the-bench-peers")
        sys.stdin.readline()
        say("ready", len(symbols) * len(days), rss())
        began = time.monotonic()
        say("began", repr(began))
        try:
            vantrel.store.backfill(settings["root"], "stock_history_trade", symbols, days, config=cfg,
                                   engine="dask")
            say("returned")
        except KeyboardInterrupt:
            say("interrupted", repr(time.monotonic()))
        sys.stdin.readline()
"""


def rss(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


def one_run(peers, args, against, work):
    """(seconds to the first request, bytes the driver grew by then,
    seconds from SIGINT to KeyboardInterrupt) of one run."""
    root = tempfile.mkdtemp(dir=work)
    env = {"ORVALIS_API_KEY": "k"}
    if against is not None:
        env["PYTHONPATH"] = os.pathsep.join([against, *filter(None, [os.environ.get("PYTHONPATH")])])
    peers.reset()
    peers.script(METHOD, *[{"dataset": True, "gate": GATE}] * (4 * args.workers * args.threads))
    with stand_ins.ClientChild(peers, CHILD, env=env, root=root, symbols=args.symbols, years=args.years,
                               workers=args.workers, threads=args.threads, limit=args.limit) as child:
        child.WAIT = 600  # an earlier build's stop took minutes
        child.send("go")
        partitions, before = (int(word) for word in child.expect("ready").split())
        began = float(child.expect("began"))
        peers.wait_requests(1, METHOD, timeout=600)
        first = time.monotonic() - began
        grown = rss(child.proc.pid) - before
        peers.wait_requests(args.limit, METHOD, timeout=600)
        time.sleep(SETTLE_S)
        sent = time.monotonic()
        child.proc.send_signal(signal.SIGINT)
        stopped = float(child.expect("interrupted")) - sent
        peers.release(GATE)
        child.send("end")
        child.finish()
    return partitions, first, grown, stopped


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--symbols", type=int, default=80)
    ap.add_argument("--years", type=float, default=5)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--limit", type=int, default=8, help="requests in flight, the account's")
    ap.add_argument("--cpus", default=None, help="cores for the child and its cluster, e.g. 0-5")
    ap.add_argument("--against", default=None, metavar="DIR", help="an earlier python/vantrel's parent folder")
    args = ap.parse_args()
    if args.cpus is not None:
        os.sched_setaffinity(0, {int(c) for part in args.cpus.split(",") for c in
                                 (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    ways = {"this build": None} if args.against is None else {"this build": None, "against": args.against}
    results = {name: [] for name in ways}
    with stand_ins.running_peers("vantrel-store-stop-bench-") as peers, tempfile.TemporaryDirectory() as work:
        for run in range(args.runs):
            for name, against in ways.items():
                partitions, first, grown, stopped = one_run(peers, args, against, work)
                results[name].append((first, grown, stopped))
                print(f"run {run + 1} {name:<10}  {partitions} partitions  first request {first:7.2f} s  "
                      f"driver +{grown / 2**20:6.0f} MB  stop {stopped:7.2f} s", flush=True)
    print(f"medians of {args.runs} runs, {args.workers} workers x {args.threads} threads:")
    for name, rows in results.items():
        first, grown, stopped = (statistics.median(column) for column in zip(*rows))
        print(f"  {name:<10}  first request {first:7.2f} s  driver +{grown / 2**20:6.0f} MB  stop {stopped:7.2f} s")


if __name__ == "__main__":
    main()
