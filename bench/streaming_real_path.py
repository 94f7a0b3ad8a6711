#!/usr/bin/env python3
"""How fast live trades reach Python through the real path: pinned TLS on
loopback, the I/O thread, the ring and a dispatcher, against pure-Python
clients of the same protocol and the transport itself.

A feeder of its own process (bench/trade_feeder.py, pinned to cores of its
own) serves a pre-encoded stream of --trades trade frames for about 100
stock and option contracts, delta-coded per contract, writing it as fast as
the socket takes it. Each round of each path runs in a fresh process
(bench/real_path_client.py, pinned to the client's cores):

  streaming_client  one Python callback per event, the standalone
                    vantrel.StreamingClient
  client_stream     the same through vantrel.Client(...).stream
  arrow_4096        RecordBatchStream (client.stream.batches) at batch 4,096
  arrow_65536       the same at batch 65,536
  python_decode     a pure-Python client that decodes every trade (FIT and
                    delta rows, prices, the contract of the id) and calls a
                    callback per trade
  python_split      a pure-Python client that only splits frames
  tls_read          a plain TLS read that discards the bytes: the transport
                    limit, and the feeder alone (it must reach at least 3x
                    what our client reaches for the figures to mean anything)
  call_floor        no connection: the library's event objects, made in
                    advance, handed to the same callback by a dispatcher's
                    loop; the Python side of one callback per event alone,
                    which bounds what any per-event path can reach

First a verification round, each path once with a ring large enough that
nothing drops: counts and the sums of sizes, prices and option trades
against the feeder's totals (a path that misses prints why, and its figures
are marked). Then --runs timed rounds, the paths interleaved within each,
in the default configuration: each prints delivered and dropped events; a
rate counts delivered events only. Printed: the median events/s of each
path, and the ratios to the goals beside them (one callback per event
against the decoding Python client and the frame splitter, Arrow against
the transport), and beside them the bound call_floor sets on the callback
paths. A ratio is taken within each round, between runs minutes apart at
most, and the median of the rounds' ratios is the figure (the host's speed
drifts between rounds, which a ratio of medians would mix into it); the
ratio of the medians is printed beside it. Printed only: nothing here
asserts on a time.

How to run (from the repository root, the module first on PYTHONPATH):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/streaming_real_path.py \\
        [--trades 10485760] [--runs 3] [--paths streaming_client,tls_read,...] \\
        [--client-cpus 4,5,6] [--feeder-cpus 7] [--no-verify]

The client's paths each keep two threads busy (I/O and dispatcher) beside
the polling main thread; give the client three cores and the feeder one.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "peers"))
from stand_ins import PeerProcess, running_peers  # noqa: E402

sys.path.insert(0, str(HERE))
from real_path_client import PATHS  # noqa: E402

LIBRARY_PATHS = ("streaming_client", "client_stream", "arrow_4096", "arrow_65536")
MAX_RING = 1 << 24  # the largest ring a client takes
FEEDER_MARGIN = 3  # the feeder alone reaches at least this multiple of our best
# (label, numerator path, denominator path, goal): the ratios the goals name.
RATIOS = (
    ("callback (StreamingClient) / decoding Python client", "streaming_client", "python_decode", 20),
    ("callback (Client.stream) / decoding Python client", "client_stream", "python_decode", 20),
    ("callback (StreamingClient) / Python frame splitter", "streaming_client", "python_split", 2),
    ("callback (Client.stream) / Python frame splitter", "client_stream", "python_split", 2),
    ("Arrow batch 65,536 / TLS read (transport)", "arrow_65536", "tls_read", 0.4),
    ("Arrow batch 4,096 / TLS read (transport)", "arrow_4096", "tls_read", 0.4),
)
# (label, numerator path, denominator path): ratios with no goal of their
# own, which show how far the callback goals can be met at all.
BOUNDS = (
    ("Python calls alone / Python frame splitter", "call_floor", "python_split"),
    ("callback (StreamingClient) / Python calls alone", "streaming_client", "call_floor"),
    ("callback (Client.stream) / Python calls alone", "client_stream", "call_floor"),
)
SUMMED = ("trades", "size_sum", "price_cents_sum", "option_trades")
ROUND_TIMEOUT = 900  # seconds; a watchdog against a hung round, never a measurement


def start_feeder(args):
    return PeerProcess(HERE / "trade_feeder.py", "--frames", args.trades, "--cpus", args.feeder_cpus,
                       name="the trade feeder")


def run_round(feeder, path, args, verify=False):
    """One path in a fresh process: its JSON line, or {"error": ...}."""
    ready = feeder.ready
    cmd = [sys.executable, str(HERE / "real_path_client.py"), path, "--port", str(ready["port"]),
           "--pin", ready["pin"], "--ca-pem", ready["ca_pem"], "--trades", str(ready["totals"]["trades"]),
           "--stream-bytes", str(ready["bytes"]), "--cpus", args.client_cpus, "--peers", args.peers_file]
    if verify:
        cmd += ["--verify", "--ring-size", str(MAX_RING)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=ROUND_TIMEOUT)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        return {"path": path, "error": (done.stderr.strip().splitlines() or [f"exit {done.returncode}"])[-1]}
    return json.loads(lines[-1])


def verification_failure(result, totals):
    """Why a verification round does not match the feeder's totals; None
    when it does."""
    if "error" in result:
        return result["error"]
    if result["dropped"]:
        return f"{result['dropped']:,} dropped with a ring of {MAX_RING:,}"
    if result["delivered"] != totals["trades"]:
        return f"delivered {result['delivered']:,} of {totals['trades']:,}"
    sums = result["sums"]
    if sums is None:
        return None  # a path that only counts (splitting, reading)
    wrong = [f"{k} {sums[k]:,} (feeder: {totals[k]:,})" for k in SUMMED if sums[k] != totals[k]]
    return "; ".join(wrong) or None


def rate(result):
    return result["delivered"] / result["seconds"]


def round_ratios(results, num, den):
    """(median, [each round's ratio]) of num's rate over den's in the rounds
    where both ran; None when there is none."""
    by_round = {r["round"]: rate(r) for r in results.get(den, [])}
    ratios = [rate(r) / by_round[r["round"]] for r in results.get(num, []) if r["round"] in by_round]
    if not ratios:
        return None
    return statistics.median(ratios), ", ".join(f"{x:.2f}" for x in ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trades", type=int, default=10_485_760, help="trade frames the feeder writes, at least")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paths", default=",".join(PATHS), help="comma-separated, of: " + ", ".join(PATHS))
    parser.add_argument("--client-cpus", default="4,5,6")
    parser.add_argument("--feeder-cpus", default="7")
    parser.add_argument("--no-verify", action="store_true", help="skip the verification round")
    args = parser.parse_args()
    paths = args.paths.split(",")
    unknown = [p for p in paths if p not in PATHS]
    if unknown:
        parser.error(f"unknown path(s): {', '.join(unknown)}")

    with running_peers("vantrel-real-path-") as peers, tempfile.TemporaryDirectory(prefix="real-path-") as tmp:
        # A Client logs in at construction: its rounds reach these peers.
        args.peers_file = str(Path(tmp) / "peers.json")
        Path(args.peers_file).write_text(json.dumps(peers.child_settings()))
        results, failed = measure(args, paths)
    report(args, paths, results, failed)


def measure(args, paths):
    """The verification round, then the timed ones: ({path: [results]},
    {path: why it failed})."""
    feeder = start_feeder(args)
    try:
        ready = feeder.ready
        totals = ready["totals"]
        print(f"feeder: {totals['trades']:,} trades of {ready['contracts']} contracts, "
              f"{ready['bytes']:,} bytes ({ready['bytes'] / totals['trades']:.1f} per trade); "
              f"client cores {args.client_cpus}, feeder cores {args.feeder_cpus}", flush=True)
        failed = {}
        if not args.no_verify:
            if totals["trades"] > MAX_RING:
                print(f"verification: {totals['trades']:,} trades exceed the largest ring ({MAX_RING:,}); "
                      "the library's paths may drop", flush=True)
            for path in paths:
                why = verification_failure(run_round(feeder, path, args, verify=True), totals)
                print(f"verify {path:<17} {'ok' if why is None else 'FAILED: ' + why}", flush=True)
                if why is not None:
                    failed[path] = why
        results = {p: [] for p in paths}
        for n in range(args.runs):
            for path in paths:
                result = run_round(feeder, path, args)
                if "error" not in result and result["delivered"] + result["dropped"] > totals["trades"]:
                    # Only a second connection's stream makes more: a reconnect.
                    result = {"error": f"{result['delivered'] + result['dropped']:,} trades delivered or dropped, "
                                       f"more than the feeder's {totals['trades']:,}"}
                if "error" in result:
                    print(f"run {n + 1} {path:<17} FAILED: {result['error']}", flush=True)
                    failed.setdefault(path, result["error"])
                    continue
                result["round"] = n
                results[path].append(result)
                print(f"run {n + 1} {path:<17} {rate(result) / 1e6:8.2f} M events/s  "
                      f"delivered {result['delivered']:>11,}  dropped {result['dropped']:>9,}", flush=True)
    finally:
        feeder.stop()
    return results, failed


def report(args, paths, results, failed):
    medians = {p: statistics.median(rate(r) for r in rs) for p, rs in results.items() if rs}
    print(f"\nmedian of {args.runs} (events/s, delivered events only):")
    for path in paths:
        if path not in medians:
            continue
        dropped = max(r["dropped"] for r in results[path])
        mark = "  (verification FAILED)" if path in failed else ""
        print(f"  {path:<17} {medians[path] / 1e6:8.2f} M/s   most dropped in a run: {dropped:,}{mark}")
    print("\nratios (goal), the median of the rounds' ratios; the ratio of the medians beside:")
    for label, num, den, goal in RATIOS:
        ratio = round_ratios(results, num, den)
        if ratio is not None:
            print(f"  {label:<52} {ratio[0]:7.2f}x  (goal >= {goal}x: {'met' if ratio[0] >= goal else 'missed'})"
                  f"   rounds {ratio[1]}   of the medians {medians[num] / medians[den]:.2f}x")
    bounds = [(label, round_ratios(results, num, den)) for label, num, den in BOUNDS]
    bounds = [(label, ratio) for label, ratio in bounds if ratio is not None]
    if bounds:
        print("\nbounds (no goal; Python calls alone is the most a callback path reaches):")
        for label, ratio in bounds:
            print(f"  {label:<52} {ratio[0]:7.2f}x   rounds {ratio[1]}")
    ours = [medians[p] for p in LIBRARY_PATHS if p in medians]
    if "tls_read" in medians and ours:
        margin = medians["tls_read"] / max(ours)
        print(f"\nfeeder alone (tls_read) / our fastest path: {margin:.2f}x "
              f"({'enough' if margin >= FEEDER_MARGIN else f'LESS than {FEEDER_MARGIN}x: the feeder may bound the figures'})")


if __name__ == "__main__":
    main()
