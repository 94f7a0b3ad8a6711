"""The server the vantrel.store benches fetch from, and where they run.

The market data comes from the gRPC C++ peer (tests/peers/grpc_cpp_server,
built by -DVANTREL_BUILD_GRPC_PEER=ON, as `make bench` does) serving TLS
with a throw-away authority and its trade history: --day-rows trades a
weekday, each day's messages encoded once at start-up, so that a call costs
it no more than a replay and a Python client, not the server, sets the
pace. It answers every symbol with the same rows, so a symbol-day is one
day's messages. The login is the TLS stand-in of tests/peers. The benches
pin themselves (and every process they start: the stand-ins, Dask's
workers) to --client-cpus and the C++ peer to --server-cpus (by default
cores 2-4 and 5 where the machine has them), and print the server's CPU
time beside the wall time: a share near its core count would mean the
server set the pace.
"""
import contextlib
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import stand_ins  # noqa: E402

API_KEY = "store-bench-key"
# Cores 0, 1, 13 and 14 are kept for other measurements on the machines this
# was written on.
CLIENT_CPUS = {2, 3, 4}
SERVER_CPUS = {5}


def cpu_set(text):
    """A set of core numbers from "2,3,4" or "2-4"."""
    cores = set()
    try:
        for piece in text.split(","):
            lo, _, hi = piece.partition("-")
            cores.update(range(int(lo), int(hi or lo) + 1))
    except ValueError:
        raise SystemExit(f"not a list of core numbers: {text!r}") from None
    return cores


def add_arguments(ap, day_rows):
    """The options every store bench shares."""
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"))
    ap.add_argument("--day-rows", type=int, default=day_rows, help="trade rows of each symbol-day")
    ap.add_argument("--limit", type=int, default=8, help="max_concurrent_requests of every side")
    ap.add_argument("--client-cpus", type=cpu_set, default=None,
                    help="cores of this process and every process it starts (default 2-4 where the machine has "
                         "cores 2-5, else unpinned)")
    ap.add_argument("--server-cpus", type=cpu_set, default=None,
                    help="cores of the gRPC C++ peer (default 5 where the machine has cores 2-5, else unpinned)")


def place(args):
    """Settles args.client_cpus and args.server_cpus (None: unpinned), then
    puts this process on the client's cores, before it starts any thread or
    process: they inherit them, and the client's pools count the cores it
    may use."""
    if args.client_cpus is None and args.server_cpus is None and CLIENT_CPUS | SERVER_CPUS <= os.sched_getaffinity(0):
        args.client_cpus, args.server_cpus = CLIENT_CPUS, SERVER_CPUS
    if args.client_cpus:
        try:
            os.sched_setaffinity(0, args.client_cpus)
        except OSError as e:
            raise SystemExit(f"--client-cpus: {e.strerror}") from None


def cores(cpus):
    """Where a side runs, for the report."""
    return "cores " + ",".join(map(str, sorted(cpus))) if cpus else "any core"


# Rows of one message of the C++ peer's answers, unless a bench says otherwise.
MESSAGE_ROWS = 10_000


def messages(day_rows, message_rows=MESSAGE_ROWS):
    """The messages of one day's answer."""
    return max(1, -(-day_rows // message_rows))


def pace_for(call_ms, day_rows, message_rows=MESSAGE_ROWS):
    """The peer's pace (microseconds after each message of a call) that
    holds a day's call about `call_ms`. The peer waits after every message
    but the last, whose status goes at once, so a day of one message cannot
    be paced."""
    gaps = messages(day_rows, message_rows) - 1
    if call_ms and not gaps:
        raise SystemExit(f"a day of {day_rows:,} rows is one message of {message_rows:,} rows: the server cannot "
                         "pace it; give more rows a day")
    return call_ms * 1000 // gaps if call_ms else 0


class TradeServer:
    """The gRPC C++ peer with a trade history of `days` weekdays from
    2024-01-02, serving TLS, waiting `pace_us` after each message of a call
    (`message_rows` rows a message); counts its calls and CPU time
    (SIGUSR1)."""

    def __init__(self, build, day_rows, days, cpus, tmp, pace_us=0, message_rows=MESSAGE_ROWS):
        exe = os.path.join(os.path.abspath(build), "tests", "peers", "grpc_cpp_server", "grpc_cpp_server")
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"{exe} not found: build with -DVANTREL_BUILD_GRPC_PEER=ON (make bench)")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "peers", "test_ca.py"), tmp], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "ca.pem"), encoding="ascii") as f:
            self.trust_pem = f.read()
        # taskset pins itself, then becomes the server: the signals reach it.
        pin = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
        cmd = [*pin, exe, "--day-rows", str(day_rows), "--days", str(days),
               "--tls-cert", os.path.join(tmp, "server.pem"), "--tls-key", os.path.join(tmp, "server.key"),
               "--pace-us", str(pace_us), "--chunk-rows", str(message_rows)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.ready = json.loads(line) if line else {}
        if self.ready.get("event") != "ready":
            self.close()
            raise SystemExit("the gRPC C++ server did not start")
        self.port = self.ready["port"]
        self.days = [str(d) for d in self.ready["days"]]
        self._lines = queue.Queue()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self._lines.put(line)

    def usage(self):
        """(CPU seconds, calls accepted) of the server so far."""
        self.proc.send_signal(signal.SIGUSR1)
        while True:
            try:
                event = json.loads(self._lines.get(timeout=10))
            except queue.Empty:
                raise SystemExit("the gRPC C++ server did not report its CPU time") from None
            if event.get("event") == "cpu":
                return event["user_seconds"] + event["system_seconds"], event["calls"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Setting:
    """What a bench's clients need: the peers' Config, the authorities to
    trust and the server's counters."""

    def __init__(self, peers, server):
        self.peers, self.server = peers, server
        self.trust_pem = peers.trust_pem + server.trust_pem

    def config(self, limit, **settings):
        return stand_ins.vantrel_config(self.items(limit, **settings))

    def items(self, limit, **settings):
        """config()'s settings as plain values, for a process to make its
        own Config from."""
        return {**self.peers.config(), "market_data_port": self.server.port, "bulk_fetch": "off",
                "max_concurrent_requests": limit, "warn_on_buffered_threshold_bytes": 1 << 62, **settings}


@contextlib.contextmanager
def running(build, day_rows, days, server_cpus, prefix, pace_us=0, message_rows=MESSAGE_ROWS):
    """The login stand-ins and the C++ peer (pacing its calls by `pace_us`
    a message of `message_rows` rows) for the block, the module trusting
    both; yields a Setting. ORVALIS_API_KEY is set meanwhile, for the
    processes that read their credentials from the environment."""
    import vantrel

    os.environ["ORVALIS_API_KEY"] = API_KEY
    with stand_ins.running_peers(prefix) as peers, tempfile.TemporaryDirectory(prefix=prefix + "ca-") as tmp:
        server = TradeServer(build, day_rows, days, server_cpus, tmp, pace_us, message_rows)
        try:
            setting = Setting(peers, server)
            vantrel._testing.trust_extra_roots(setting.trust_pem)  # logs one WARN: expected
            yield setting
        finally:
            server.close()


def process_cpu(pid):
    """CPU seconds process `pid` has used so far, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Folders:
    """A fresh folder under `work` for each run of a way, the previous one
    of that way removed first."""

    def __init__(self, work):
        self.work, self.last, self._count = work, {}, 0

    def fresh(self, name):
        import shutil

        old = self.last.pop(name, None)
        if old is not None:
            shutil.rmtree(old)
        self._count += 1
        self.last[name] = os.path.join(self.work, f"{name}-{self._count}".replace(" ", "-"))
        return self.last[name]


def timed_runs(ways, runs, server, folders, pids=()):
    """Runs every way of `ways` ({name: callable(folder)}) `runs` times,
    alternating, each round from the next way, each into a fresh folder of `folders` (made, and the last
    one removed, before its time starts). Returns {name: [(seconds, server
    CPU seconds, server calls, CPU seconds of this process and of the
    processes `pids`)]}."""
    import time

    def own_cpu():
        return time.process_time() + sum(process_cpu(pid) for pid in pids)

    out = {name: [] for name in ways}
    names = list(ways)
    for turn in range(runs):
        # Each round starts with the next way, so that no way always runs
        # right after the same other one (whose writes the system is still
        # putting on the disk, whose garbage is still being collected).
        for name in names[turn % len(names):] + names[:turn % len(names)]:
            way = ways[name]
            folder = folders.fresh(name)
            # The last run's files reach the disk before this one's time
            # starts, not during it.
            os.sync()
            cpu0, calls0 = server.usage()
            own0 = own_cpu()
            start = time.perf_counter()
            way(folder)
            seconds = time.perf_counter() - start
            own = own_cpu() - own0
            cpu1, calls1 = server.usage()
            out[name].append((seconds, cpu1 - cpu0, calls1 - calls0, own))
    return out


def print_runs(results):
    """Every run's seconds and the median, with the CPU share of the client
    (this process and those a bench counts with it) and of the server, and
    the server's calls, per way; returns {name: median seconds}."""
    import statistics

    medians = {}
    width = max(map(len, results))
    for name, runs in results.items():
        seconds = [r[0] for r in runs]
        medians[name] = median = statistics.median(seconds)
        cpu = statistics.median(r[1] for r in runs)
        own = statistics.median(r[3] for r in runs)
        calls = "/".join(sorted({str(r[2]) for r in runs}))
        print(f"  {name:>{width}}: median {median:7.3f} s   runs " + " ".join(f"{s:.3f}" for s in seconds)
              + f"   CPU: client {own:.2f} s ({own / median:.2f} cores), server {cpu:.2f} s "
              f"({cpu / median:.2f}); server calls {calls}")
    return medians
