#!/usr/bin/env python3
"""Bulk fetch of one buffered multi-day stock_history_trade request: the
same request read by our client with bulk fetch "auto" (the window cut into
bands of days, run concurrently over the request pool) and "off" (one call),
for pools of 1, 2, 4 and 8 channels, from the same server in one run.

The server is the gRPC C++ peer (tests/peers/grpc_cpp_server) with its trade
history: a few million trade rows over 20 weekdays, each day's chunks
encoded once at start-up (zstd tables of the 15 trade columns, like
decode_bench.py's) and sent for every day a call's window names. The login
is tests/peers/fake_login.py. Everything runs twice: unpaced (the server
writes as fast as the client reads) and paced (a gap after every chunk of
every call, as a server reading its storage would take; there, concurrent
calls add up where one cannot).

Every measurement is one fresh bench_sharded process (peak RSS is per
process), which connects, then times the request to its merged rows. Runs
alternate between off and auto after one warm-up of each; per pool and mode
the table prints the median rows/s, the speed-up auto/off, the peak RSS and
its ratio to the final rows' bytes (rows x sizeof(TradeTick)), the calls the
server saw, and the CPU time of the server and of the client over the run
with its share of the wall time (a server share near its core count would
mean the server, not the client, sets the pace). Never part of the tests,
and never asserts on a time. bench/option_sharded_bench.py runs the same
harness over an option greeks chain.

How to run (from the repository root):

    make bench            # builds build/cpp with -DVANTREL_BUILD_BENCH=ON and
                          # -DVANTREL_BUILD_GRPC_PEER=ON; or build only these:
                          # cmake --build build/cpp --target bench_sharded grpc_cpp_server
    .venv/bin/python bench/sharded_bench.py [--build build/cpp] [--days 20]
        [--day-rows 150000] [--chunk-rows 10000] [--pace-us 10000] [--runs 3]
"""
import argparse
import contextlib
import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from request_bench import run_client  # noqa: E402

MODES = ("off", "auto")


class Peer:
    """A peer process whose first stdout line is its ready event; later lines
    are kept in a queue."""

    def __init__(self, cmd, what):
        self.what = what
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        try:
            self.ready = json.loads(line) if line else {}
        except ValueError:
            self.ready = {}
        if "port" not in self.ready:
            self.stop()
            raise SystemExit(f"{what} did not start")
        self.lines = queue.Queue()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Server(Peer):
    def cpu(self):
        """(CPU seconds, calls) of the server so far, from its SIGUSR1 report."""
        self.proc.send_signal(signal.SIGUSR1)
        while True:
            try:
                event = json.loads(self.lines.get(timeout=10))
            except queue.Empty:
                raise SystemExit("the gRPC C++ server did not report its CPU time") from None
            if event.get("event") == "cpu":
                return event["user_seconds"] + event["system_seconds"], event["calls"]


def measure(server, cmd):
    cpu0, calls0 = server.cpu()
    res = run_client("bench_sharded", cmd)
    cpu1, calls1 = server.cpu()
    res["server_cpu"] = cpu1 - cpu0
    res["calls"] = calls1 - calls0
    return res


def history_args(args, pace_us):
    """The server's history options every bench of it shares: the weekdays,
    the rows per message and the pacing."""
    return ["--days", str(args.days), "--first-day", args.first_day, "--chunk-rows", str(args.chunk_rows),
            "--pace-us", str(pace_us)]


def bench_args(bench_exe, info, login_url):
    """bench_sharded against the ready server `info`, over all its days."""
    days = info["days"]
    return [bench_exe, "--port", str(info["port"]), "--login-url", login_url, "--start-date", str(days[0]),
            "--end-date", str(days[-1])]


def executables(build):
    """(grpc_cpp_server, bench_sharded) of a build directory; exits saying how
    to build them when either is missing."""
    build = os.path.abspath(build)
    bench_exe = os.path.join(build, "bench", "bench_sharded")
    server_exe = os.path.join(build, "tests", "peers", "grpc_cpp_server", "grpc_cpp_server")
    for exe, how in ((bench_exe, "-DVANTREL_BUILD_BENCH=ON"), (server_exe, "-DVANTREL_BUILD_GRPC_PEER=ON")):
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"{exe} not found: build with {how} (make bench)")
    return server_exe, bench_exe


@contextlib.contextmanager
def login_service():
    """tests/peers/fake_login.py, running for the block; yields its login URL."""
    # Libcurl must not send the loopback login through a proxy.
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    login = Peer([sys.executable, "-u", os.path.join(ROOT, "tests", "peers", "fake_login.py")], "fake_login.py")
    try:
        yield f"http://127.0.0.1:{login.ready['port']}/identity/terminal/auth_user"
    finally:
        login.stop()


def cpu_columns(res_list, secs):
    """Median server and client CPU seconds of runs, with their share of the
    wall time `secs`, and the client's kernel part, as table cells."""
    server_cpu = statistics.median(r["server_cpu"] for r in res_list)
    client_cpu = statistics.median(r["cpu_seconds"] for r in res_list)
    client_sys = statistics.median(r["system_seconds"] for r in res_list)
    return (f"{server_cpu:8.2f} s  {server_cpu / secs:5.2f}  {client_cpu:8.2f} s  {client_cpu / secs:5.2f}  "
            f"{client_sys:7.2f} s")


CPU_HEADER = f"{'server CPU':>10}  {'/wall':>5}  {'client CPU':>10}  {'/wall':>5}  {'of it sys':>9}"


def phase(args, server_exe, bench_exe, login_url, pace_us):
    server = Server([server_exe, "--day-rows", str(args.day_rows)] + history_args(args, pace_us),
                    "the gRPC C++ server")
    try:
        info = server.ready
        base = bench_args(bench_exe, info, login_url) + ["--rows", str(info["rows"]), "--symbol", args.symbol]
        results = {}
        for mode in MODES:  # warm-up of each side
            measure(server, base + ["--pool", str(max(args.pools)), "--bulk-fetch", mode])
        for pool in args.pools:
            for _ in range(args.runs):
                for mode in MODES:
                    cmd = base + ["--pool", str(pool), "--bulk-fetch", mode]
                    results.setdefault((pool, mode), []).append(measure(server, cmd))
    finally:
        server.stop()
    return info, results


def report(title, info, results, args, pace_us):
    print(title)
    if pace_us:
        # What one call cannot beat however fast the client reads.
        print(f"  one call's floor: {info['chunks']} chunks x {pace_us} us = {info['chunks'] * pace_us / 1e3:.0f} ms")
    print(f"  {'pool':>4}  {'bulk':<4}  {'calls':>5}  {'median ms':>9}  {'rows/s':>12}  {'auto/off':>8}  "
          f"{'peak RSS':>8}  {'peak/final':>10}  {CPU_HEADER}")
    for pool in args.pools:
        med = {}
        for mode in MODES:
            runs = results[(pool, mode)]
            secs = statistics.median(r["seconds"] for r in runs)
            med[mode] = secs
            peak = max(r["peak_rss_kib"] for r in runs) * 1024
            final = runs[0]["final_bytes"]
            calls = "/".join(sorted({str(r["calls"]) for r in runs}))
            speedup = f"{med['off'] / secs:7.2f}x" if mode == "auto" else ""
            print(f"  {pool:>4}  {mode:<4}  {calls:>5}  {secs * 1e3:9.1f}  {info['rows'] / secs:12,.0f}  "
                  f"{speedup:>8}  {peak / 2**20:4.0f} MiB  {peak / final:10.2f}  {cpu_columns(runs, secs)}")


def arguments(doc, days, chunk_rows, symbol):
    """The command line every bench of the server shares: the build, the
    history's weekdays and messages, the pacing, the runs and the symbol."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"))
    ap.add_argument("--days", type=int, default=days, help="weekdays of the history")
    ap.add_argument("--first-day", default="20240102")
    ap.add_argument("--chunk-rows", type=int, default=chunk_rows, help="rows per response chunk")
    ap.add_argument("--pace-us", type=int, default=10_000, help="gap after each chunk of a call, paced phase")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--symbol", default=symbol)
    return ap


def main():
    ap = arguments(__doc__, days=20, chunk_rows=10_000, symbol="AAPL")
    ap.add_argument("--day-rows", type=int, default=150_000, help="trade rows per day")
    ap.add_argument("--pools", default="1,2,4,8", help="max_concurrent_requests values, comma-separated")
    args = ap.parse_args()
    args.pools = [int(p) for p in args.pools.split(",")]

    server_exe, bench_exe = executables(args.build)
    with login_service() as login_url:
        phases = [("unpaced", 0), (f"paced, {args.pace_us} us after each chunk of a call", args.pace_us)]
        done = [(title, pace) + phase(args, server_exe, bench_exe, login_url, pace) for title, pace in phases]

    info = done[0][2]
    final = done[0][3][(args.pools[0], "off")][0]["final_bytes"]
    print(f"stock_history_trade, buffered: {info['rows']:,} rows over {len(info['days'])} weekdays "
          f"({info['days'][0]}..{info['days'][-1]}), {info['chunks']} chunks of up to {args.chunk_rows:,} rows, "
          f"{info['message_bytes'] / 2**20:.1f} MiB of messages; final rows {final / 2**20:.0f} MiB; "
          f"median of {args.runs} runs, one process each; {os.cpu_count()} cores shared by client and server")
    for title, pace, info, results in done:
        report(title, info, results, args, pace)


if __name__ == "__main__":
    main()
