#!/usr/bin/env python3
"""Bulk fetch of one option_history_greeks_all request over a chain (strike
"*", right "both", interval "1m", every expiration) of about a million rows
over 8 days, on a pool of 8 channels: the same request read by our
client with bulk fetch "auto" (the planner cuts it into one band per day,
run concurrently over the pool) and "off" (one call), each buffered (the
merged rows in hand) and streamed (every chunk to a handler that counts its
rows), side by side from the same server in one run.

The server is the gRPC C++ peer (tests/peers/grpc_cpp_server) with its
greeks chain: 4 expirations x 40 strikes x both rights, 391 one-minute bars
a contract a day, on every day of the window, Saturday and Sunday too (8
days of weekdays would span 10 calendar days, which the planner cuts into
8 uneven bands, one of them empty), every day's messages encoded once at start-up (zstd
tables of the GreeksAllTick columns and the contract's root, expiration,
strike and right) and sent for every day, expiration and side a call's
request names. The login is tests/peers/fake_login.py. Everything runs
twice, as in sharded_bench.py (whose harness this reuses): unpaced, and
paced (a gap after every chunk of every call, as a server reading its
storage would take).

Every measurement is one fresh bench_sharded process (peak RSS is per
process). One warm-up run of each of the four ways also digests its rows
(an order-independent digest: the sum of a hash of every row's fields);
the four must agree, and return every row of the chain, or the bench
fails: sharded and one stream return the same rows as a multiset. Then
the timed runs alternate between the four ways; per way the table prints
the plan (bands), the calls the server saw, rows, the median wall time,
rows/s, the speed-up auto/off of the same delivery, peak RSS (and its
ratio to the final rows' bytes when buffered), and the CPU time of the
server and of the client over the run with its share of the wall time (a
server share near its core count would mean the server, not the client,
sets the pace). Never part of the tests, and never asserts on a time.

How to run (from the repository root):

    cmake --build build/cpp --target bench_sharded grpc_cpp_server
                          # a build with -DVANTREL_BUILD_BENCH=ON and
                          # -DVANTREL_BUILD_GRPC_PEER=ON, as make bench makes
    .venv/bin/python bench/option_sharded_bench.py [--build build/cpp] [--days 8]
        [--expirations 4] [--strikes 40] [--bars 391] [--chunk-rows 5000]
        [--pool 8] [--pace-us 10000] [--runs 3]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sharded_bench import (  # noqa: E402
    CPU_HEADER, Server, arguments, bench_args, cpu_columns, executables, history_args, login_service, measure)

ENDPOINT = "option_history_greeks_all"
# (delivery, bulk fetch), in the order the runs alternate.
WAYS = (("buffered", "auto"), ("buffered", "off"), ("streamed", "auto"), ("streamed", "off"))


def phase(args, server_exe, bench_exe, login_url, pace_us):
    server = Server([server_exe, "--chain-expirations", str(args.expirations), "--chain-strikes", str(args.strikes),
                     "--chain-bars", str(args.bars), "--weekends", "1"] + history_args(args, pace_us),
                    "the gRPC C++ server")
    try:
        info = server.ready
        base = bench_args(bench_exe, info, login_url) + [
            "--endpoint", ENDPOINT, "--symbol", args.symbol, "--expiration", "*", "--strike", "*", "--right", "both",
            "--interval", "1m", "--pool", str(args.pool), "--rows", str(info["chain"]["rows"])]

        def way(delivery, bulk):
            return base + ["--delivery", delivery, "--bulk-fetch", bulk]

        # The warm-up of each way, which digests its rows.
        checks = {w: measure(server, way(*w) + ["--digest", "1"]) for w in WAYS}
        results = {}
        for _ in range(args.runs):
            for w in WAYS:
                results.setdefault(w, []).append(measure(server, way(*w)))
    finally:
        server.stop()
    return info, checks, results


def same_rows(checks):
    """Whether the four ways returned the same rows as a multiset, and the
    line that says so."""
    seen = {(r["rows"], r["digest"]) for r in checks.values()}
    if len(seen) == 1:
        rows, digest = next(iter(seen))
        return True, f"  same rows in all four ways: {rows:,} rows, multiset digest {digest}"
    lines = ["  DIFFERENT ROWS:"]
    for (delivery, bulk), r in checks.items():
        lines.append(f"    {delivery} {bulk}: {r['rows']:,} rows, digest {r['digest']}")
    return False, "\n".join(lines)


def report(title, info, checks, results, pace_us):
    chain = info["chain"]
    print(title)
    if pace_us:
        # What one call cannot beat however fast the client reads.
        print(f"  one call's floor: {chain['chunks']} chunks x {pace_us} us = "
              f"{chain['chunks'] * pace_us / 1e3:.0f} ms")
    print(f"  {'delivery':<8}  {'bulk':<4}  {'plan':<10}  {'calls':>5}  {'rows':>9}  {'median ms':>9}  "
          f"{'rows/s':>12}  {'auto/off':>8}  {'peak RSS':>8}  {'peak/final':>10}  {CPU_HEADER}")
    med = {w: statistics.median(r["seconds"] for r in results[w]) for w in WAYS}
    for w in WAYS:
        delivery, bulk = w
        runs = results[w]
        secs = med[w]
        rows = runs[0]["rows"]
        peak = max(r["peak_rss_kib"] for r in runs) * 1024
        final = runs[0]["final_bytes"]
        ratio = f"{peak / final:10.2f}" if final else f"{'-':>10}"
        plans = {r["plan"] for r in runs}
        plan = plans.pop() if len(plans) == 1 else "varied"
        plan = "one stream" if plan.startswith("one stream") else plan
        calls = "/".join(sorted({str(r["calls"]) for r in runs}))
        speedup = f"{med[(delivery, 'off')] / secs:7.2f}x" if bulk == "auto" else ""
        print(f"  {delivery:<8}  {bulk:<4}  {plan:<10}  {calls:>5}  {rows:>9,}  {secs * 1e3:9.1f}  "
              f"{rows / secs:12,.0f}  {speedup:>8}  {peak / 2**20:4.0f} MiB  {ratio}  {cpu_columns(runs, secs)}")
    # Each distinct plan once, with the ways that ran it.
    plans = {}
    for w in WAYS:
        r = results[w][0]
        text = f"{r['plan']}: {', '.join(r['bands'])}" if r["bands"] else r["plan"]
        plans.setdefault(text, []).append(f"{w[0]} {w[1]}")
    for text, ways in plans.items():
        print(f"  plan of {' and '.join(ways)}: {text}")
    ok, line = same_rows(checks)
    print(line)
    return ok


def main():
    ap = arguments(__doc__, days=8, chunk_rows=5_000, symbol="SPY")
    ap.add_argument("--expirations", type=int, default=4, help="expirations of the chain")
    ap.add_argument("--strikes", type=int, default=40, help="strikes of each expiration")
    ap.add_argument("--bars", type=int, default=391, help="one-minute bars of a contract a day")
    ap.add_argument("--pool", type=int, default=8, help="max_concurrent_requests")
    args = ap.parse_args()

    server_exe, bench_exe = executables(args.build)
    phases = [("unpaced", 0)]
    if args.pace_us:
        phases.append((f"paced, {args.pace_us} us after each chunk of a call", args.pace_us))
    with login_service() as login_url:
        done = [(title, pace) + phase(args, server_exe, bench_exe, login_url, pace) for title, pace in phases]

    info = done[0][2]
    chain = info["chain"]
    days = info["days"]
    print(f"{ENDPOINT} over a chain of {args.symbol}: {len(chain['expirations'])} expirations x {chain['strikes']} "
          f"strikes x both rights, {chain['bars']} one-minute bars a contract a day, {len(days)} days "
          f"({days[0]}..{days[-1]}): {chain['rows']:,} rows in {chain['chunks']} chunks of up to "
          f"{args.chunk_rows:,} rows, {chain['message_bytes'] / 2**20:.1f} MiB of messages; pool of {args.pool}; "
          f"median of {args.runs} runs, one process each; {os.cpu_count()} cores shared by client and server")
    ok = True
    for title, pace, info, checks, results in done:
        ok = report(title, info, checks, results, pace) and ok
    if not ok:
        raise SystemExit("sharded and one-stream runs returned different rows")


if __name__ == "__main__":
    main()
