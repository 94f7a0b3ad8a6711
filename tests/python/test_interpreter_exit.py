"""A program's end while the module is in use. Each wait that lets the
interpreter lock go (a blocking history call, a `*_async` call on a daemon
thread's loop, `next(reader)`, `reader.__anext__()`, a `StreamingClient`
start, a client's creation, start/stop loops whose sessions reconnect), on a
daemon thread, under each way a program ends (its main code
returns, raises, or calls `sys.exit`), in child interpreters whose lives are
spread over the call's start, its Python work before the wait and the wait
itself, and for the waits in TLS work also with Python's `ssl` imported
first; a daemon thread in Python code that a module call runs, or giving up
batch pulls; an unclosed loop whose task awaits a batch. Each ends with the
program's own status and nothing of ours on stderr, while the suites, which
turn the binding layer's leak report on, still see a reference that a test
loses."""
import concurrent.futures
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from flatfiles_stand_in import running_flatfiles  # noqa: E402
from strave_stand_in import QUIET_TRUST, WATCHDOG, run_client_child, wait_until  # noqa: E402

REPEATS = 20
# Children at once: each is mostly asleep in its wait or its exit.
AT_ONCE = 8


# args: the wait, the end, the life in seconds after the thread began its
# call, the silent streaming port.
CHILD = textwrap.dedent("""
    import asyncio, logging, threading, time
    wait, end, life, silent_port = args[0], args[1], float(args[2]), int(args[3])
    started = threading.Event()
    if wait in ("start_stop", "stream"):
        # A session the peer ends after each login reconnects at once, over
        # and over, each time with a TLS handshake on its own threads; the
        # warnings of those ends are the test's own doing.
        config.reconnect_wait_ms = config.reconnect_wait_server_restart_ms = 1
        config.reconnect_wait_max_ms = 2
        config.reconnect_jitter = "none"
        _io = logging.getLogger("vantrel.strave.io_loop")
        _io.addHandler(logging.NullHandler())
        _io.propagate = False

    def on_loop(make):
        async def main():
            started.set()
            await make()
        asyncio.run(main())

    if wait == "start":
        import os
        os.environ["ORVALIS_STREAMING_PORT"] = str(silent_port)  # never answers the TLS handshake
        config = vantrel.Config.production()
        config.streaming_connect_timeout_ms = config.streaming_timeout_ms = 60000
        creds = vantrel.Credentials("someone@example.com", "not-a-password")
        streaming = vantrel.StreamingClient(creds, config)
        def run():
            started.set()
            streaming.start_streaming(lambda event: None)
    elif wait == "create":
        def run():
            started.set()
            vantrel.Client(api_key="k", config=config)
    elif wait == "start_stop":
        streaming = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
        def run():
            started.set()
            while True:
                streaming.start_streaming(lambda event: None)
                time.sleep(0.05)  # streaming, and reconnecting, a while
                streaming.stop_streaming()
    else:
        client = vantrel.Client(api_key="k", config=config)
        view = client.market_data
        if wait in ("next", "anext"):
            reader = client.stream.batches(batch_size=1000, linger_ms=60000)
        if wait == "history":
            def run():
                started.set()
                view.stock_history_trade("AAPL", date="20240102")
        elif wait == "history_async":
            run = lambda: on_loop(lambda: view.stock_history_trade_async("AAPL", date="20240102"))
        elif wait == "next":
            def run():
                started.set()
                next(reader)
        elif wait == "stream":
            def run():
                started.set()
                while True:
                    client.stream.start_streaming(lambda event: None)
                    time.sleep(0.05)  # streaming, and reconnecting, a while
                    client.stream.stop_streaming()
        else:
            run = lambda: on_loop(reader.__anext__)
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(life)
    if end == "raise":
        raise LookupError("the program's own end")
    if end == "exit":
        sys.exit(3)
""")

# Start/stop loops on a StreamingClient and on a client's stream (the child
# spells them out too).
LOOPS = ("start_stop", "stream")
WAITS = ["history", "history_async", "next", "anext", "start", "create", *LOOPS]
HISTORY = ("history", "history_async")
# A history call of one day goes out as several shards of the day, this one
# first.
FIRST_SHARD = {"start_time": "09:30:00.000"}
ENDS = {"return": 0, "raise": 1, "exit": 3}
# What the program imports before the module: nothing, or Python's `ssl`,
# which initialises the same OpenSSL first, with its exit handler (as
# requests, urllib3 or grpcio do); only the waits in TLS work, under the
# plain end, for that.
FIRST = {"": "", "ssl_first": "import ssl\n"}
SSL_FIRST = ("create", *LOOPS)
CASES = [pytest.param(wait, end, "", id=f"{wait}-{end}") for wait in WAITS for end in ENDS] + [
    pytest.param(wait, "return", "ssl_first", id=f"{wait}-return-ssl_first") for wait in SSL_FIRST]
# The program's own traceback, on stderr when its main code raises (from
# Python 3.13 on with the raising line of the -c source under its frame).
OWN_TRACEBACK = ("Traceback (most recent call last):", '  File "<string>"',
                 """    raise LookupError("the program's own end")""", "LookupError: the program's own end")


def lives(wait=None):
    """Seconds each repeat lives once its thread began the call: from before
    the thread's Python work (a first pyarrow import, say) is done to well
    inside its wait; a client's creation, over its login and its channel's
    TLS set-up."""
    if wait == "create":
        return [round(0.12 * i / (REPEATS - 1), 3) for i in range(REPEATS)]
    return [round(0.01 + 0.3 * i / (REPEATS - 1), 3) for i in range(REPEATS)]


def foreign_lines(stderr, end):
    """The lines of stderr that the program did not write itself."""
    lines = stderr.splitlines()
    if end == "raise":
        lines = [line for line in lines if not line.startswith(OWN_TRACEBACK)]
    return lines


@pytest.mark.parametrize(("wait", "end", "first"), CASES)
def test_a_program_ends_cleanly_while_a_daemon_thread_waits_in_the_module(strave, strave_config, trusted_peers,
                                                                          tmp_path, wait, end, first):
    # One held shard for each child's history call, so that each child ends
    # with its call pending.
    trusted_peers.script("GetStockHistoryTrade", *[{"hold": True, "when": FIRST_SHARD}] * REPEATS)
    if wait in LOOPS:
        # The login's answer, then the end of the connection.
        strave.default([{"op": "expect", "code": 0}, {"op": "metadata", "text": "default permissions"}, {"op": "abort"}])
    silent = str(strave.ports["silent"])

    def one(repeat, life):
        # A folder per child: each writes the roots it trusts.
        folder = tmp_path / str(repeat)
        folder.mkdir()
        return run_client_child(FIRST[first] + QUIET_TRUST, CHILD, strave, trusted_peers, folder, wait, end,
                                str(life), silent, timeout=WATCHDOG)

    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(one, range(REPEATS), lives(wait)))
    failures = [(life, done.returncode, foreign_lines(done.stderr, end)) for life, done in zip(lives(wait), runs)
                if done.returncode != ENDS[end] or foreign_lines(done.stderr, end)]
    assert not failures, f"{len(failures)} of {REPEATS} runs: " + "; ".join(
        f"life {life} s: status {status}, stderr {lines[:6]}" for life, status, lines in failures)
    if wait in HISTORY:
        # Every child's held shard was still pending when the child ended.
        held = {c["call"] for c in trusted_peers.requests("GetStockHistoryTrade")
                if c["query"]["params"].get("start_time") == FIRST_SHARD["start_time"]}
        assert held, "no child's call reached the peer"
        wait_until(lambda: held <= {c["call"] for c in trusted_peers.cancellations("GetStockHistoryTrade")},
                   f"the cancels of all {len(held)} held shards")


# ------------------------------------------------------- Python code in a call

# A daemon thread in a module call that runs Python code of the program's (a
# date whose strftime is written in Python): the interpreter's end stops the
# thread there, in the middle of the module's frames.
SLOW_DATE = textwrap.dedent("""
    import datetime, threading, time
    end = args[0]
    client = vantrel.Client(api_key="k", config=config)
    started = threading.Event()

    class SlowDate(datetime.date):
        def strftime(self, fmt):
            started.set()
            while True:
                time.sleep(0.001)

    def run():
        client.market_data.stock_history_trade("AAPL", date=SlowDate(2024, 1, 2))
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    if end == "raise":
        raise LookupError("the program's own end")
    if end == "exit":
        sys.exit(3)
""")


@pytest.mark.parametrize("end", list(ENDS))
def test_a_program_ends_cleanly_while_a_daemon_thread_runs_python_code_inside_a_module_call(
        strave, trusted_peers, tmp_path, end):
    done = run_client_child(QUIET_TRUST, SLOW_DATE, strave, trusted_peers, tmp_path, end)
    assert done.returncode == ENDS[end] and not foreign_lines(done.stderr, end), (done.returncode, done.stderr)


# A daemon thread whose loop gives up one batch pull after another, each
# pull's future holding many done-callbacks: the cancel of a given-up pull
# schedules them through the loop's call_soon, Python code, where the
# interpreter's end stops the thread inside the module's frames.
GIVING_UP = textwrap.dedent("""
    import asyncio, threading, time
    import pyarrow  # the pulls' own first import is another test's
    life = float(args[0])
    client = vantrel.Client(api_key="k", config=config)
    reader = client.stream.batches(batch_size=1000, linger_ms=60000)
    started = threading.Event()

    def run():
        async def main():
            started.set()
            while True:
                pull = reader.__anext__()
                future = pull.send(None)
                for _ in range(50):
                    future.add_done_callback(len)
                pull.close()
        asyncio.run(main())
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(life)
""")


def test_a_program_ends_cleanly_while_a_daemon_thread_gives_up_batch_pulls(strave, strave_config, trusted_peers,
                                                                           tmp_path):
    def one(repeat, life):
        folder = tmp_path / str(repeat)
        folder.mkdir()
        return run_client_child(QUIET_TRUST, GIVING_UP, strave, trusted_peers, folder, str(life))

    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(one, range(REPEATS), lives()))
    failures = [(life, done.returncode, done.stderr.splitlines()[:3]) for life, done in zip(lives(), runs)
                if done.returncode != 0 or done.stderr]
    assert not failures, f"{len(failures)} of {REPEATS} runs: {failures}"


# ------------------------------------------------------------ the leak report

# An asyncio loop that the program never closes, its task awaiting a batch.
UNCLOSED_LOOP = textwrap.dedent("""
    import asyncio
    client = vantrel.Client(api_key="k", config=config)
    reader = client.stream.batches(batch_size=1000, linger_ms=60000)
    async def pull():
        return await reader.__anext__()
    loop = asyncio.new_event_loop()
    task = loop.create_task(pull())
    loop.run_until_complete(asyncio.sleep(0.2))
    print("LEAVING", flush=True)
""")


def test_a_program_left_with_an_unclosed_loop_awaiting_a_batch_prints_nothing(strave, strave_config,
                                                                              trusted_peers, tmp_path):
    done = run_client_child(QUIET_TRUST, UNCLOSED_LOOP, strave, trusted_peers, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "LEAVING\n" and done.stderr == "", (done.stdout, done.stderr)


# A test that loses a reference to one of the module's objects.
LOSING_TEST = textwrap.dedent("""
    import ctypes
    import vantrel

    def test_loses_a_reference():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(vantrel.Config.production()))
""")


def py_test_pattern():
    """What `make py-test` looks for in the suites' output."""
    found = re.search(r"grep -q '([^']+)' build/py-test\.log", (ROOT / "Makefile").read_text())
    assert found, "the py-test recipe no longer looks for the leak report"
    return found.group(1)


def test_a_reference_a_test_loses_is_reported_where_the_suites_look_for_it(tmp_path):
    # The suites' conftest turns the report on; pytest's own verdict is a pass.
    (tmp_path / "test_losing.py").write_text(LOSING_TEST)
    path = [str(ROOT / "tests" / "python"), os.environ.get("PYTHONPATH", "")]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    command = [sys.executable, "-m", "pytest", "-p", "conftest", "-n", "1", "-q", "-p", "no:cacheprovider",
               "--rootdir", str(tmp_path), str(tmp_path / "test_losing.py")]
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=WATCHDOG)
    assert done.returncode == 0, done.stdout + done.stderr
    output = done.stdout + done.stderr
    assert py_test_pattern() in output and 'leaked type "vantrel.Config"' in output, output


# ------------------------------------------------- code after the module's hook

# Code that runs after the module's own exit hook: an `atexit` function
# registered before the import, or a `weakref.finalize` callback (whose
# module registers its exit hook at its first use, here before the import).
# What it does is the program's ordinary use of the module; each step prints
# its outcome, and the program must then end with status 0.
LATE_HEAD = {
    "atexit": textwrap.dedent("""
        import atexit
        atexit.register(lambda: late())
    """),
    "finalize": textwrap.dedent("""
        import weakref
        class _Anchor:
            pass
        _anchor = _Anchor()
        weakref.finalize(_anchor, lambda: late())
    """),
}

# args: which steps, the flat-file peer's endpoint and pin, the rows of the
# file it serves, the path to write the file to.
LATE = textwrap.dedent("""
    import asyncio
    steps, ff_endpoint, ff_pin, ff_rows, ff_path = args[0], args[1], args[2], int(args[3]), args[4]
    if steps == "flatfiles":
        # The pin is one for both services: the flat-file peer's replaces the
        # streaming peer's, so these steps stream nothing.
        vantrel._testing.trust_flatfile_pin([ff_endpoint], ff_pin)
        config.flatfiles_max_attempts = 1
        config.flatfiles_initial_backoff_secs = config.flatfiles_max_backoff_secs = 0

    def step(name, call):
        try:
            call()
            print(f"{name}: ok", flush=True)
        except BaseException as e:
            print(f"{name}: {type(e).__name__}: {e}", flush=True)

    def late():
        client = []
        step("client", lambda: client.append(vantrel.Client(api_key="k", config=config)))
        if not client:
            return
        view = client[0].market_data
        if steps == "blocking":
            step("history", lambda: view.stock_history_trade("AAPL", date="20240102"))
            streaming = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
            step("start", lambda: streaming.start_streaming(lambda event: None))
            step("stop", streaming.stop_streaming)
        elif steps == "flatfiles":
            def rows():
                got = client[0].flat_files.stock_eod("20240102").to_list()
                if len(got) != ff_rows:
                    raise LookupError(f"{len(got)} rows of {ff_rows}")
            step("flatfile_rows", rows)
            step("flatfile_path", lambda: client[0].flatfile_to_path("STOCK", "EOD", "20240102", ff_path))
        else:
            async def history():
                return await view.stock_history_trade_async("AAPL", date="20240102")
            step("history_async", lambda: asyncio.run(history()))
            step("stream_start", lambda: client[0].stream.start_streaming(lambda event: None))
            step("stream_stop", client[0].stream.stop_streaming)
            step("batches", lambda: client[0].stream.batches(batch_size=10, linger_ms=10).close())
""")
LATE_STEPS = {"blocking": ["client", "history", "start", "stop"],
              "siblings": ["client", "history_async", "stream_start", "stream_stop", "batches"],
              "flatfiles": ["client", "flatfile_rows", "flatfile_path"]}
# Where a step cannot be served any more it fails at once, saying why.
EXITING = "exiting"


@pytest.fixture(scope="module")
def ff():
    """The flat-file peer; each child trusts its pin itself."""
    with running_flatfiles() as peer:
        yield peer


@pytest.mark.parametrize("steps", list(LATE_STEPS))
@pytest.mark.parametrize("head", list(LATE_HEAD))
def test_code_after_the_module_exit_hook_can_use_the_module_and_the_program_ends_cleanly(
        strave, strave_config, trusted_peers, ff, tmp_path, head, steps):
    ff.reset()
    served, expected = ff.blob("stock")
    # One connection for each blocking pull; any account logs in.
    ff.serve(served, check_login=False)
    ff.serve(served, check_login=False)
    written = tmp_path / "day.csv"
    done = run_client_child(LATE_HEAD[head] + QUIET_TRUST, LATE, strave, trusted_peers, tmp_path, steps,
                            *ff.endpoints("a"), ff.pin, str(len(expected["rows"])), str(written),
                            timeout=WATCHDOG)
    outcomes = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-2000:])
    assert list(outcomes) == LATE_STEPS[steps], done.stdout
    wrong = {name: what for name, what in outcomes.items()
             if what != "ok" and not (steps == "siblings" and name != "client" and EXITING in what)}
    assert not wrong, done.stdout
    assert not done.stderr.strip(), done.stderr[-2000:]
    if steps == "flatfiles":
        # The written file holds the header and every row.
        assert len(written.read_text(encoding="utf-8").splitlines()) == len(expected["rows"]) + 1


# ------------------------------------------------- reconnects at the exit

# args: the loop, the life in seconds. The sessions reconnect with jittered
# waits of 1 to 5 ms, each draw of a wait a reconnect's decision.
CHURN = textwrap.dedent("""
    import logging, threading, time
    loop, life = args[0], float(args[1])
    config.reconnect_wait_ms = config.reconnect_wait_server_restart_ms = 1
    config.reconnect_wait_max_ms = 5
    config.reconnect_jitter = "full"
    _io = logging.getLogger("vantrel.strave.io_loop")
    _io.addHandler(logging.NullHandler())
    _io.propagate = False
    started = threading.Event()
    if loop == "start_stop":
        streaming = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
        def run():
            started.set()
            while True:
                streaming.start_streaming(lambda event: None)
                time.sleep(0.05)
                streaming.stop_streaming()
    else:
        client = vantrel.Client(api_key="k", config=config)
        def run():
            started.set()
            while True:
                client.stream.batches(batch_size=10, linger_ms=10).close()
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(life)
""")


@pytest.mark.parametrize("loop", ["start_stop", "batches"])
def test_a_program_that_imported_ssl_first_ends_cleanly_while_its_sessions_reconnect(
        strave, strave_config, trusted_peers, tmp_path, loop):
    # The login's answer, then the end of the connection 20 ms later.
    strave.default([{"op": "expect", "code": 0}, {"op": "metadata", "text": "default permissions"},
                    {"op": "sleep", "seconds": 0.02}, {"op": "abort"}])
    spread = [round(0.05 + 0.55 * i / (REPEATS - 1), 3) for i in range(REPEATS)]

    def one(repeat, life):
        folder = tmp_path / str(repeat)
        folder.mkdir()
        return run_client_child("import ssl\n" + QUIET_TRUST, CHURN, strave, trusted_peers, folder, loop,
                                str(life), timeout=WATCHDOG)

    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(one, range(REPEATS), spread))
    failures = [(life, done.returncode, done.stderr.splitlines()[:6]) for life, done in zip(spread, runs)
                if done.returncode != 0 or done.stderr.strip()]
    assert not failures, f"{len(failures)} of {REPEATS} runs: {failures}"


# A daemon thread holds the last reference to a reader whose session
# reconnects over and over, every record of its threads on its way to
# Python's logging; each such thread, once past its exit check, waits a
# second before it asks for the interpreter lock, so that the exit begins
# while one is in that window. An exit function of the program's, run just
# before the module's hook, wakes the thread, which takes the lock as soon as
# the hook lets it go and drops the reader: its session stops and its
# threads are joined while one of them is still to take the lock. A drop
# that kept the lock for the join waited for that thread for good, and the
# exit for the lock.
LAST_REFERENCE_AT_EXIT = textwrap.dedent("""
    import atexit, logging, threading, time
    config.reconnect_wait_ms = config.reconnect_wait_server_restart_ms = 1
    config.reconnect_wait_max_ms = 2
    config.reconnect_jitter = "none"
    _v = logging.getLogger("vantrel")
    _v.setLevel(logging.DEBUG)
    _v.addHandler(logging.NullHandler())
    _v.propagate = False
    client = vantrel.Client(api_key="k", config=config)
    started, go = threading.Event(), threading.Event()
    def run():
        reader = client.stream.batches(batch_size=10, linger_ms=10)
        started.set()
        go.wait()
        del reader
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    vantrel._testing.pause_lock_takes(1000)
    time.sleep(0.5)  # the session's threads get into their paused takes of the lock
    atexit.register(go.set)
    print("RETURNING", flush=True)
""")


def test_the_last_reference_to_a_reader_dropped_as_the_exit_begins_stops_its_session_without_a_hang(
        strave, strave_config, trusted_peers, tmp_path):
    strave.default([{"op": "expect", "code": 0}, {"op": "metadata", "text": "default permissions"},
                    {"op": "sleep", "seconds": 0.02}, {"op": "abort"}])

    def one(repeat):
        folder = tmp_path / str(repeat)
        folder.mkdir()
        try:
            return run_client_child(QUIET_TRUST, LAST_REFERENCE_AT_EXIT, strave, trusted_peers, folder,
                                    timeout=WATCHDOG)
        except subprocess.TimeoutExpired as e:
            return e

    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(one, range(AT_ONCE)))
    hung = [run for run in runs if isinstance(run, subprocess.TimeoutExpired)]
    assert not hung, f"{len(hung)} of {len(runs)} exits hung"
    failures = [(done.returncode, done.stdout, done.stderr.splitlines()[:6]) for done in runs
                if done.returncode != 0 or done.stdout != "RETURNING\n" or done.stderr.strip()]
    assert not failures, f"{len(failures)} of {len(runs)} runs: {failures}"


# args: the silent port. A client's creation on a daemon thread whose
# market-data host takes the TCP connection and never answers TLS, with the
# exit's bound made a minute: an exit that waited for the handshake would
# take that minute.
SILENT_CHANNEL = textwrap.dedent("""
    import threading, time
    vantrel._testing.set_exit_bound_ms(60000)
    config.market_data_port = int(args[0])
    def run():
        try:
            vantrel.Client(api_key="k", config=config)
        except Exception:
            pass
    threading.Thread(target=run, daemon=True).start()
    time.sleep(0.5)
    print("returning", flush=True)
""")
# Far from both sides: the handshake's end at the exit takes well under a
# second, the bound a minute.
EXIT_WITHIN = 20


def test_the_exit_ends_a_market_data_handshake_in_flight_instead_of_waiting_its_bound(
        strave, strave_config, trusted_peers, tmp_path):
    import time
    began = time.monotonic()
    done = run_client_child(QUIET_TRUST, SILENT_CHANNEL, strave, trusted_peers, tmp_path, str(strave.ports["silent"]),
                            timeout=90)
    took = time.monotonic() - began
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.splitlines() == ["returning"]
    assert took < EXIT_WITHIN, f"the exit took {took:.1f} s"


# args: the port of a TLS service whose certificate the market-data channel
# refuses, and what the program does once OpenSSL began reading that
# refusal's text (held open by the hold_error_text shim): returns, or forks
# and says whether the read had ended when its fork returned. Bounds of a
# minute: an exit or a fork that waits for the read goes on once it ends.
ERROR_TEXT_HELD = textwrap.dedent("""
    import os, threading, time
    vantrel._testing.set_exit_bound_ms(60000)
    vantrel._testing.set_fork_bound_ms(60000)
    config.market_data_port = int(args[0])
    held = os.environ["HOLD_ERROR_TEXT_DIR"]
    def run():
        try:
            vantrel.Client(api_key="k", config=config)
        except Exception:
            pass
    threading.Thread(target=run, daemon=True).start()
    while not os.path.exists(os.path.join(held, "entered")):
        time.sleep(0.005)
    if args[1] == "fork":
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print("ended" if os.path.exists(os.path.join(held, "left")) else "still reading", flush=True)
        os.waitpid(pid, 0)
    print("returning", flush=True)
""")
# Long enough for an exit that does not wait to run OpenSSL's own exit
# handler, which frees the tables the read goes on to use.
ERROR_TEXT_HOLD_MS = 1500


@pytest.mark.parametrize("then", ["exit", "fork"])
def test_an_error_text_read_from_openssl_as_a_channel_is_refused_is_waited_for_by_the_exit_and_a_fork(
        strave, trusted_peers, tmp_path, then):
    from shims import built
    held = tmp_path / "held"
    held.mkdir()
    env = {"LD_PRELOAD": str(built("hold_error_text", tmp_path)), "HOLD_ERROR_TEXT_DIR": str(held),
           "HOLD_ERROR_TEXT_MS": str(ERROR_TEXT_HOLD_MS), "PYTHONWARNINGS": "ignore::DeprecationWarning"}
    # Python's ssl first: OpenSSL's exit handler is then registered.
    done = run_client_child("import ssl\n" + QUIET_TRUST, ERROR_TEXT_HELD, strave, trusted_peers, tmp_path,
                            str(strave.ports["good"]), then, env=env)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-2000:])
    assert done.stdout.splitlines() == (["ended"] if then == "fork" else []) + ["returning"], done.stdout
    assert (held / "left").exists()
