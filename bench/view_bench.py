#!/usr/bin/env python3
"""The Python call paths of one market-data member, stock_history_trade,
against a TLS market-data server, in one run:

  (a) 1,000 one-row requests made one after another with the blocking view
      method `client.market_data.stock_history_trade(...)`, then the same
      1,000 as `stock_history_trade_async(...)` awaitables under one
      `asyncio.gather`, the client holding 8 request permits
      (max_concurrent_requests=8): requests/s of each and the ratio
      async / blocking (goal: at least 3). Then the one-at-a-time row:
      --requests one-row requests made one after another blocking, then as
      many made one after another as `await stock_history_trade_async(...)`
      on one loop, alternating for --rounds rounds: the median latency and
      client CPU time (the process's own clock) per request of each, and
      the ratios awaited / blocking of both (goals: at most 1.15 and 1.2).
      Where the gather rate measures how many calls the bridge keeps in
      flight, this row measures what one awaited call costs beyond the
      blocking one: the hand-over of its completion to the loop.
  (b) one 1,000,000-row trade response read three ways through the builder
      `client.market_data.stock_history_trade_builder(...)`, each making the
      same 1,000,000 `TradeTick` objects: `list()` then `.to_list()`,
      `stream(handler)` and `stream_async(handler)` with a handler that does
      nothing: rows/s of each and the time ratios stream / list (goal: at
      most 1.2) and stream_async / stream (goal: at most 1.5).

The server (--server) is the gRPC C++ peer of tests/peers/grpc_cpp_server
(built by -DVANTREL_BUILD_GRPC_PEER=ON, as `make bench` does), serving TLS
with a throw-away authority: two processes, one replaying a one-row response
to every call and one the million rows; or the TLS market-data stand-in of
tests/peers, which answers the one-row requests from its seeded trading day
(a window of whole seconds around a trade that is alone in it) and replays
the million rows when told to. The default is the C++ peer where it is
built: the stand-in is a Python grpcio server, and near one CPU and a
quarter it, not the client, bounds the request rate. Beside the rates, the
CPUs the client and the server kept busy meanwhile and the CPU time each
took per request (from /proc): on two shared cores the two together bound
the async rate. Login is always the
stand-in's. The million rows are the chunks bench/decode_bench.py generates,
replayed exactly as encoded (as bench/module_rows_bench.py serves
them), made once and cached under BUILD/bench/decode_data. The client reads
with bulk fetch "off" (one request per call) and a request deadline of 10
minutes, without the warning a large buffered response logs. After a
warm-up, (a) runs each way once and (b) alternates its three ways for --runs
runs and prints the median. The goals are printed beside the figures;
nothing is asserted on a time.

Where the processes run decides what (a) measures. By default the client
and the C++ peers run wherever this process may, so on a machine of two
cores they share them: the async rate is then bound by the two processes'
CPU per request together, and the ratio by how much of a blocking request's
time is CPU rather than waiting. --client-cpus pins this process (and the
stand-ins it starts) to its cores, --server-cpus the C++ peers to theirs,
e.g. --client-cpus 4,5 --server-cpus 6,7: a server on cores of its own, as
a service is, whose CPU is not the client's.

How to run (from the repository root; the module first on PYTHONPATH, or
installed into .venv by scripts/setup):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/view_bench.py \\
        [--build build/cpp] [--requests 1000] [--rows 1000000] [--runs 3] [--rounds 5] \\
        [--server auto|cpp|stand-in] [--parts ab|a|b] \\
        [--client-cpus 4,5] [--server-cpus 6,7]

--parts a runs the one-row requests only (no million rows are made or
served), --parts b the million rows only. Generating the million rows the first time takes a few minutes.
"""
import argparse
import asyncio
import contextlib
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import datasets  # noqa: E402
import grpc_cpp_peer  # noqa: E402
import module_rows_bench  # noqa: E402
import request_bench  # noqa: E402
import stand_ins  # noqa: E402

METHOD = module_rows_bench.METHOD
PERMITS = 8
GOAL_ASYNC = 3.0  # async / blocking requests/s, at least
GOAL_STREAM = 1.2  # stream / list time, at most
GOAL_STREAM_ASYNC = 1.5  # stream_async / stream time, at most
GOAL_ONE_LATENCY = 1.15  # awaited / blocking latency of one request at a time, at most
GOAL_ONE_CPU = 1.2  # awaited / blocking client CPU of one request at a time, at most


def lone_trade_window(peers, symbol, day):
    """(start_time, end_time) of whole seconds holding exactly one trade of
    the seeded day: a request for it answers one row."""
    times = [t.ms_of_day for t in datasets.TradingDay(**peers.dataset).trades(symbol, day)]
    for ms in times:
        lo, hi = ms // 1000 * 1000, -(-ms // 1000) * 1000
        if hi == lo:
            hi += 1000
        if sum(1 for t in times if lo <= t <= hi) == 1:
            return tuple(time.strftime("%H:%M:%S", time.gmtime(s // 1000)) for s in (lo, hi))
    raise SystemExit(f"no trade of {symbol} on {day} is alone in a whole-second window")


class StandIn:
    """The market-data stand-in as the server: it answers the one-row
    requests from its trading day and replays the million rows when told."""

    name = "the TLS market-data stand-in (a Python grpcio server)"

    def __init__(self, peers, chunks):
        self.peers, self.chunks = peers, chunks
        self.pids = {"one_row": peers.market_pid, "rows": peers.market_pid}
        self.ports = {"one_row": peers.market_port, "rows": peers.market_port}
        self.trust_pem = ""

    def before_rows(self):
        self.peers.script(METHOD, {"messages_file": self.chunks})


class CppPeer:
    """Two gRPC C++ peers serving TLS: one answers every call with one row,
    the other with the million rows."""

    name = "the gRPC C++ peer over TLS"

    def __init__(self, exe, tmp, one_row, chunks, cpus=None):
        # chunks None: part (b) is not run, and no million-row server starts.
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "peers", "test_ca.py"), tmp],
                       check=True, stdout=subprocess.DEVNULL)
        tls = ["--tls-cert", os.path.join(tmp, "server.pem"), "--tls-key", os.path.join(tmp, "server.key")]
        with open(os.path.join(tmp, "ca.pem"), encoding="ascii") as f:
            self.trust_pem = f.read()
        self.procs, self.pids, self.ports = [], {}, {}
        try:
            for key, messages in (("one_row", one_row), ("rows", chunks)):
                if messages is None:
                    continue
                proc, port = grpc_cpp_peer.start_server(exe, ["--messages", messages, *tls], cpus)
                self.procs.append(proc)
                self.pids[key], self.ports[key] = proc.pid, port
        except BaseException:
            self.close()
            raise

    def before_rows(self):
        pass

    def close(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def cpp_peer_exe(build):
    exe = os.path.join(build, "tests", "peers", "grpc_cpp_server", "grpc_cpp_server")
    return exe if os.access(exe, os.X_OK) else None


def process_cpu(pid):
    """CPU seconds process `pid` has used so far, all its threads (None
    where /proc cannot tell)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (AttributeError, OSError, ValueError, IndexError):
        return None


def connect(peers, server, port):
    import vantrel

    vantrel._testing.trust_extra_roots(peers.trust_pem + server.trust_pem)  # logs one WARN: expected
    config = stand_ins.vantrel_config({**peers.config(), "market_data_port": port}, bulk_fetch="off",
                                      request_timeout_secs=module_rows_bench.DEADLINE_SECS,
                                      warn_on_buffered_threshold_bytes=1 << 62, max_concurrent_requests=PERMITS)
    return vantrel.Client(api_key="bench-api-key", config=config)


def one_row_requests(pid, view, n, symbol, day, window):
    """{"blocking"|"async": (wall seconds, {"client"|"server": CPU seconds
    or None})} of n one-row requests each way."""
    start, end = window

    def check(rows, how):
        if len(rows) != 1:
            raise SystemExit(f"{how}: a one-row request answered {len(rows)} rows")

    def blocking(count):
        for _ in range(count):
            check(view.stock_history_trade(symbol, date=day, start_time=start, end_time=end), "blocking")

    async def gathered(count):
        results = await asyncio.gather(*(view.stock_history_trade_async(symbol, date=day, start_time=start,
                                                                        end_time=end) for _ in range(count)))
        for rows in results:
            check(rows, "async")

    processes = {"client": os.getpid(), "server": pid}

    def timed(way):
        gc.collect()
        cpu0, t0 = {k: process_cpu(p) for k, p in processes.items()}, time.perf_counter()
        way()
        seconds, cpu1 = time.perf_counter() - t0, {k: process_cpu(p) for k, p in processes.items()}
        return seconds, {k: None if cpu0[k] is None or cpu1[k] is None else cpu1[k] - cpu0[k] for k in processes}

    warm = min(n, 50)
    blocking(warm)
    asyncio.run(gathered(warm))
    return {"blocking": timed(lambda: blocking(n)), "async": timed(lambda: asyncio.run(gathered(n)))}


def one_at_a_time(view, n, rounds, symbol, day, window):
    """{"blocking"|"awaited": [(wall seconds, client CPU seconds) per
    request, one pair a round]}: n one-row requests one after another each
    way, the ways alternating round by round. The awaited ones run on one
    loop a round, timed inside it (the loop's making and closing left out).
    CPU is the process's own clock, all its threads: the runtime's workers
    and the blocking pool are the client's too."""
    start, end = window

    def check(rows, how):
        if len(rows) != 1:
            raise SystemExit(f"{how}: a one-row request answered {len(rows)} rows")

    def blocking(count):
        gc.collect()
        cpu0, t0 = time.process_time(), time.perf_counter()
        for _ in range(count):
            check(view.stock_history_trade(symbol, date=day, start_time=start, end_time=end), "blocking")
        return (time.perf_counter() - t0) / count, (time.process_time() - cpu0) / count

    async def awaited(count):
        gc.collect()
        cpu0, t0 = time.process_time(), time.perf_counter()
        for _ in range(count):
            check(await view.stock_history_trade_async(symbol, date=day, start_time=start, end_time=end), "awaited")
        return (time.perf_counter() - t0) / count, (time.process_time() - cpu0) / count

    warm = min(n, 50)
    blocking(warm)
    asyncio.run(awaited(warm))
    out = {"blocking": [], "awaited": []}
    for _ in range(rounds):
        out["blocking"].append(blocking(n))
        out["awaited"].append(asyncio.run(awaited(n)))
    return out


def million_rows(server, view, args):
    """The seconds of each run of list+to_list, stream and stream_async."""
    rows = args.rows
    seen = [0]

    def builder():
        return view.stock_history_trade_builder(args.symbol).date(args.date)

    def noop(chunk):
        pass

    def counting(chunk):
        seen[0] += len(chunk)

    def listed():
        t0 = time.perf_counter()
        ticks = builder().list()
        objects = ticks.to_list()
        seconds = time.perf_counter() - t0
        if len(objects) != rows:
            raise SystemExit(f"list: {len(objects)} rows, expected {rows}")
        del ticks, objects
        return seconds

    def streamed(handler):
        t0 = time.perf_counter()
        builder().stream(handler)
        return time.perf_counter() - t0

    def streamed_async(handler):
        async def run():
            t0 = time.perf_counter()
            await builder().stream_async(handler)
            return time.perf_counter() - t0
        return asyncio.run(run())

    def timed(way, *handler):
        server.before_rows()
        gc.collect()
        return way(*handler)

    # Warm-up, counting the rows each stream delivers; the timed runs then
    # use the handler that does nothing.
    timed(listed)
    for way in (streamed, streamed_async):
        seen[0] = 0
        timed(way, counting)
        if seen[0] != rows:
            raise SystemExit(f"{way.__name__}: {seen[0]} rows delivered, expected {rows}")
    out = {"list": [], "stream": [], "stream_async": []}
    for _ in range(args.runs):
        out["list"].append(timed(listed))
        out["stream"].append(timed(streamed, noop))
        out["stream_async"].append(timed(streamed_async, noop))
    return out


def cpu_set(text):
    """A set of core numbers from "4,5"."""
    try:
        cores = {int(c) for c in text.split(",")}
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of core numbers: {text!r}") from None
    if min(cores) < 0:
        raise argparse.ArgumentTypeError(f"not a list of core numbers: {text!r}")
    return cores


def placement(args, use_cpp):
    """Where the client and the server run, for the report."""
    def cores(cpus):
        return "cores " + ",".join(map(str, sorted(cpus))) if cpus else "unpinned"
    return f"client {cores(args.client_cpus)}, server {cores(args.server_cpus) if use_cpp else 'with the client'}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"),
                    help="where the generated chunks are cached (BUILD/bench/decode_data)")
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=5,
                    help="rounds of the one-at-a-time row of (a), each way once a round")
    ap.add_argument("--symbol", default="AAPL")
    ap.add_argument("--date", default="20240102")
    ap.add_argument("--server", choices=("auto", "cpp", "stand-in"), default="auto")
    ap.add_argument("--parts", choices=("ab", "a", "b"), default="ab",
                    help="which parts to run: (a) the one-row requests, (b) the million rows")
    ap.add_argument("--client-cpus", type=cpu_set, default=None,
                    help="cores this process runs on, e.g. 4,5 (default: wherever it may)")
    ap.add_argument("--server-cpus", type=cpu_set, default=None,
                    help="cores the C++ peers run on, e.g. 6,7 (default: wherever they may)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    exe = cpp_peer_exe(build)
    if args.server == "cpp" and exe is None:
        raise SystemExit("the gRPC C++ peer is not built: configure with -DVANTREL_BUILD_GRPC_PEER=ON (make bench)")
    use_cpp = exe is not None and args.server != "stand-in"
    if args.server_cpus and not use_cpp:
        ap.error("--server-cpus places the C++ peers; the stand-in runs with the client")
    if args.client_cpus:
        # Before anything starts a thread: the client's workers count the
        # cores it may use.
        try:
            os.sched_setaffinity(0, args.client_cpus)
        except OSError as e:
            ap.error(f"--client-cpus: {e.strerror}")
    args.placement = placement(args, use_cpp)
    with stand_ins.running_peers("vantrel-view-bench-") as peers, \
            tempfile.TemporaryDirectory(prefix="vantrel-view-bench-ca-") as tmp:
        chunks = request_bench.chunks_file(build, str(peers.schema_path), args.rows) if "b" in args.parts else None
        if use_cpp:
            server = CppPeer(exe, tmp, request_bench.chunks_file(build, str(peers.schema_path), 1), chunks,
                             args.server_cpus)
        else:
            server = StandIn(peers, chunks)
        with contextlib.closing(server) if use_cpp else contextlib.nullcontext():
            run(args, peers, server, chunks)


def run(args, peers, server, chunks):
    import vantrel

    window = lone_trade_window(peers, args.symbol, int(args.date))
    print(f"stock_history_trade against {server.name} "
          f"(vantrel {getattr(vantrel, '__version__', '?')} from {vantrel.__file__}); {args.placement}")
    if "a" in args.parts:
        with connect(peers, server, server.ports["one_row"]) as client:
            calls = one_row_requests(server.pids["one_row"], client.market_data, args.requests, args.symbol,
                                     args.date, window)
            single = one_at_a_time(client.market_data, args.requests, args.rounds, args.symbol, args.date, window)
        report_one_row(args, calls, window)
        report_one_at_a_time(args, single)
    if "b" in args.parts:
        with connect(peers, server, server.ports["rows"]) as client:
            runs = million_rows(server, client.market_data, args)
        report_million_rows(args, runs, chunks)


def report_one_row(args, calls, window):
    n = args.requests
    print(f"(a) {n:,} one-row requests ({window[0]} to {window[1]} of {args.date}), {PERMITS} permits")
    for key, label in (("blocking", "blocking view method, one after another"),
                       ("async", "_async under asyncio.gather")):
        seconds, cpu = calls[key]
        parts = [f"the {who} busy {c / seconds:.2f} CPUs, {c / n * 1e6:.0f} µs a request"
                 for who, c in cpu.items() if c is not None]
        busy = f"   ({'; '.join(parts)})" if parts else ""
        print(f"  {label:<46}{n / seconds:9.0f} requests/s  {seconds * 1e3:8.1f} ms{busy}")
    ratio = calls["blocking"][0] / calls["async"][0]
    print(f"  async / blocking = {ratio:.2f}   (requests/s ratio; goal >= {GOAL_ASYNC:g})")


def report_one_at_a_time(args, single):
    n = args.requests
    print(f"  one at a time, {n:,} requests each way, median of {args.rounds} alternating rounds:")
    med = {}
    for key, label in (("blocking", "blocking view method"), ("awaited", "await _async on one loop")):
        wall = statistics.median(w for w, _ in single[key])
        cpu = statistics.median(c for _, c in single[key])
        med[key] = wall, cpu
        rounds = ", ".join(f"{w * 1e6:.0f}" for w, _ in single[key])
        print(f"  {label:<46}{wall * 1e6:7.1f} µs a request, {cpu * 1e6:7.1f} µs client CPU"
              f"   (rounds, µs: {rounds})")
    latency = med["awaited"][0] / med["blocking"][0]
    cpu = med["awaited"][1] / med["blocking"][1]
    print(f"  awaited / blocking = {latency:.2f} latency (goal <= {GOAL_ONE_LATENCY:g}), "
          f"{cpu:.2f} client CPU (goal <= {GOAL_ONE_CPU:g})")


def report_million_rows(args, runs, chunks):
    n_chunks, wire = request_bench.chunk_stats(chunks)
    med = {k: statistics.median(v) for k, v in runs.items()}
    rows = args.rows
    print(f"(b) {rows:,} TradeTick rows in {n_chunks} chunks, {wire / 2**20:.1f} MiB of messages, "
          f"replayed; median of {args.runs} runs each")
    labels = (("list", "builder list() then .to_list()"), ("stream", "builder stream(no-op handler)"),
              ("stream_async", "builder stream_async(no-op handler)"))
    for key, label in labels:
        values = ", ".join(f"{v * 1e3:.0f}" for v in runs[key])
        print(f"  {label:<46}{rows / med[key] / 1e6:9.2f} M rows/s  {med[key] * 1e3:8.1f} ms   (runs, ms: {values})")
    print(f"  stream / list = {med['stream'] / med['list']:.3f}   (time ratio; goal <= {GOAL_STREAM:g})")
    print(f"  stream_async / stream = {med['stream_async'] / med['stream']:.3f}"
          f"   (time ratio; goal <= {GOAL_STREAM_ASYNC:g})")


if __name__ == "__main__":
    main()
