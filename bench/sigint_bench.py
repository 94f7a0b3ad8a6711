#!/usr/bin/env python3
"""How soon Ctrl-C ends a blocking call: a child process waits in
`client.market_data.stock_history_trade(...)` on a request the TLS
market-data stand-in (tests/peers) holds open; this process sends it a real
SIGINT and the child takes the time as its first act in `except
KeyboardInterrupt`. The latency is the child's time less the time taken just
before `os.kill`, both from CLOCK_MONOTONIC (`time.monotonic()`), which every
process on the machine shares. The child repeats the call on one client
(the peer sees each cancellation before the next call goes out); the median,
p90 and extremes are printed beside the same measure for the child blocked in
`time.sleep` (what the interpreter itself takes to deliver the signal).

The target is about 20 ms; it is printed beside the figure and never
asserted. Never part of the tests.

How to run (from the repository root; the module first on PYTHONPATH, or
installed into .venv by scripts/setup):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/sigint_bench.py [--runs 20]
"""
import argparse
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import stand_ins  # noqa: E402

METHOD = "GetStockHistoryTrade"
TARGET_MS = 20.0
# Between the request reaching the peer and the signal: the child is then
# surely parked in the wait, not still on its way into it.
SETTLE_S = 0.05

# The child, after the stand-ins' prelude. Commands on stdin: "call" blocks
# in the request, "sleep" in time.sleep, anything else ends the child. Each
# blocking step first says it is about to block, then reports "interrupted
# <monotonic seconds>".
CHILD = """
client = connect()
view = client.market_data
say("ready")
for line in sys.stdin:
    command = line.strip()
    try:
        if command == "call":
            say("calling")
            view.stock_history_trade("AAPL", date="20240102")
        elif command == "sleep":
            say("sleeping")
            time.sleep(3600)
        else:
            break
        say("returned")
    except KeyboardInterrupt:
        at = time.monotonic()
        say("interrupted", repr(at))
client.close()
"""


def interrupt(child):
    """Milliseconds from the signal to the child's KeyboardInterrupt."""
    sent = time.monotonic()
    child.interrupt()
    caught = float(child.expect("interrupted"))
    return (caught - sent) * 1e3


def p90(values):
    """Nearest-rank 90th percentile."""
    ordered = sorted(values)
    return ordered[max(math.ceil(0.9 * len(ordered)) - 1, 0)]


def summary(label, values):
    return (f"  {label:<34} median {statistics.median(values):7.2f} ms   p90 {p90(values):7.2f} ms   "
            f"min {min(values):7.2f}   max {max(values):7.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()

    with stand_ins.running_peers("vantrel-sigint-bench-") as peers:
        run(args, peers)


def run(args, peers):
    calls, sleeps = [], []
    with stand_ins.ClientChild(peers, CHILD) as child:
        child.expect("ready")
        for i in range(args.runs):
            peers.script(METHOD, {"hold": True})
            child.send("call")
            child.expect("calling")
            peers.wait_requests(i + 1, METHOD)
            time.sleep(SETTLE_S)
            calls.append(interrupt(child))
            peers.wait_cancellations(i + 1, METHOD)

            child.send("sleep")
            child.expect("sleeping")
            time.sleep(SETTLE_S)
            sleeps.append(interrupt(child))
        child.send("stop")
        child.finish()
    cancelled = len(peers.cancellations(METHOD))

    print(f"SIGINT to KeyboardInterrupt in a child process, {args.runs} signals each "
          f"(the peer saw {cancelled} of {args.runs} held requests cancelled)")
    print(summary("blocked in stock_history_trade", calls))
    print(summary("blocked in time.sleep (reference)", sleeps))
    verdict = "within" if statistics.median(calls) <= TARGET_MS else "over"
    print(f"  target about {TARGET_MS:.0f} ms: {verdict}   (runs, ms: "
          + ", ".join(f"{v:.1f}" for v in calls) + ")")


if __name__ == "__main__":
    main()
