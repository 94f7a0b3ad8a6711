"""The runtime cell, the blocking bridge's refusals and the asyncio bridge's
failure labels. End-to-end roads against the peers (signals, cancellation at
the peer, closed loops) live with the client tests."""

import asyncio
import http.server
import inspect
import logging
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import vantrel
from vantrel import _testing

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "peers"))
from stand_ins import HOST, closed_port  # noqa: E402

RUNTIME_THREAD_REFUSAL = (
    "a blocking call was made on a thread of the vantrel runtime, which would deadlock; use the *_async "
    "methods or call from another thread"
)


def unreachable_config(workers=None):
    c = vantrel.Config.production()
    c.pellam_url = f"https://127.0.0.1:{closed_port()}/identity/terminal/auth_user"
    c.market_data_host = "127.0.0.1"
    c.market_data_port = closed_port()
    if workers is not None:
        c.worker_threads = workers
    return c


class TurnDownLogins(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def refusing_config(workers=None):
    """A login that fails at once: a loopback peer answers every login with
    503, where a closed port would cost the login's transient retries."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TurnDownLogins)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    c = unreachable_config(workers)
    c.pellam_url = f"http://127.0.0.1:{server.server_address[1]}/identity/terminal/auth_user"
    return c


CREDS_ARGS = ("someone@example.com", "not-a-password")
CREDS = vantrel.Credentials(*CREDS_ARGS)

# A child process starts with the helpers above.
PRELUDE = "\n".join([
    "import asyncio, http.server, os, socket, sys, threading",
    "import vantrel",
    "from vantrel import _testing",
    f"HOST = {HOST!r}",
    inspect.getsource(closed_port),
    inspect.getsource(unreachable_config),
    inspect.getsource(TurnDownLogins),
    inspect.getsource(refusing_config),
    f"CREDS = vantrel.Credentials(*{CREDS_ARGS!r})",
    "",
])


def run_child(body):
    code = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def default_workers():
    import os

    # The CPUs the process may run on (taskset, a cpuset), not the machine's.
    return max(2, len(os.sched_getaffinity(0)))


@pytest.mark.parametrize(
    "first, expected",
    [(0, 1), (1, 1), (4, 4), (None, "default")],
    ids=["zero-gives-one", "one", "four", "unset-gives-default"],
)
def test_the_first_configuration_fixes_the_worker_count(first, expected):
    expected = default_workers() if expected == "default" else expected
    child = run_child(
        f"""
        print(_testing.worker_count())          # import builds no runtime
        try:
            vantrel.Client(CREDS, refusing_config({first!r}))
        except vantrel.OrvalisError:
            pass
        print(_testing.worker_count())
        try:
            vantrel.Client(CREDS, refusing_config(7))
        except vantrel.OrvalisError:
            pass
        async def later():
            try:
                await vantrel.AsyncClient.connect(CREDS, refusing_config(3))
            except vantrel.OrvalisError:
                pass
        asyncio.run(later())
        print(_testing.worker_count())
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["None", str(expected), str(expected)]


def test_an_awaitable_without_a_running_loop_raises_at_the_call_and_sends_nothing(trusted_peers, client_config):
    with pytest.raises(RuntimeError, match="no running event loop"):
        vantrel.AsyncClient.connect(CREDS, client_config)
    assert trusted_peers.login_requests() == []


@pytest.mark.parametrize(
    "kind, text, message",
    [
        ("text_panic", "boom", r"error conversion task panicked: boom"),
        ("other_panic", "", r"error conversion task panicked: error conversion task panicked"),
        ("cancelled", "", r"error conversion task join failed: task \d+ was cancelled"),
    ],
)
def test_a_failed_error_conversion_task_gives_its_label(kind, text, message):
    async def main():
        _testing.fail_next_conversion(kind, text)
        with pytest.raises(RuntimeError) as caught:
            await vantrel.AsyncClient.connect(CREDS, refusing_config())
        return caught.value

    err = asyncio.run(main())
    assert type(err) is RuntimeError
    assert re.fullmatch(message, str(err)), str(err)


def test_an_error_without_a_forced_failure_is_mapped():
    async def main():
        with pytest.raises(vantrel.OrvalisError) as caught:
            await vantrel.AsyncClient.connect(CREDS, unreachable_config())
        return caught.value

    err = asyncio.run(main())
    assert isinstance(err, vantrel.NetworkError), repr(err)


@pytest.mark.parametrize(
    "kind, text, message",
    [
        ("text_panic", "boom", r"convert closure panicked: boom"),
        ("other_panic", "", r"convert closure panicked: convert closure panicked"),
        ("cancelled", "", r"convert task join failed: task \d+ was cancelled"),
    ],
)
def test_a_failed_value_conversion_task_gives_its_label(trusted_peers, client_config, kind, text, message):
    async def main():
        _testing.fail_next_conversion(kind, text)
        with pytest.raises(RuntimeError) as caught:
            await vantrel.AsyncClient.connect(CREDS, client_config)
        return caught.value

    err = asyncio.run(main())
    assert type(err) is RuntimeError
    assert re.fullmatch(message, str(err)), str(err)
    assert len(trusted_peers.login_requests()) == 1


def test_a_cancelled_awaitable_runs_no_conversion(trusted_peers, client_config):
    """A connect cancelled while the login hangs delivers nothing and spawns no
    conversion: the forced failure armed before it is still there for the next
    call."""
    peers = trusted_peers
    peers.login_script({"action": "hang"})
    problems = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: problems.append(ctx))
        _testing.fail_next_conversion("text_panic", "left for the next call")
        task = asyncio.ensure_future(vantrel.AsyncClient.connect(CREDS, client_config))
        peers_seen = await asyncio.to_thread(peers.login_requests)
        while not peers_seen:
            await asyncio.sleep(0.01)
            peers_seen = await asyncio.to_thread(peers.login_requests)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(RuntimeError, match="^error conversion task panicked: left for the next call$"):
            await vantrel.AsyncClient.connect(CREDS, refusing_config())

    asyncio.run(main())
    assert problems == []


def test_fail_next_conversion_rejects_an_unknown_kind():
    with pytest.raises(ValueError, match="unknown failure kind 'sometimes'"):
        _testing.fail_next_conversion("sometimes")


def test_a_logging_handler_blocking_on_a_runtime_thread_is_refused():
    """The core logs from a worker thread; a Python handler that makes a
    blocking call there is refused with RuntimeError instead of deadlocking."""
    outcomes = []

    class Blocking(logging.Handler):
        def emit(self, record):
            if record.getMessage() != "authenticating with Pellam API":
                return
            try:
                vantrel.Client(CREDS, unreachable_config())
            except Exception as e:  # noqa: BLE001 - recorded for the assertion
                outcomes.append((type(e), str(e)))

    logger = logging.getLogger("vantrel")
    handler = Blocking(level=1)
    saved = logger.level
    logger.addHandler(handler)
    logger.setLevel(1)
    # The bridge reads a logger's level again once its cached copy is a
    # quarter second old; an earlier test's login may have just cached it.
    time.sleep(0.3)
    try:
        async def main():
            with pytest.raises(vantrel.OrvalisError):
                await vantrel.AsyncClient.connect(CREDS, refusing_config())

        asyncio.run(main())
    finally:
        logger.removeHandler(handler)
        logger.setLevel(saved)
    assert outcomes == [(RuntimeError, RUNTIME_THREAD_REFUSAL)]


def test_a_daemon_thread_taking_the_lock_back_as_the_exit_begins_leaves_a_clean_exit():
    # Each read of the client lets go of the interpreter lock, then stays a
    # while between its exit check and taking the lock back: the exit begins
    # inside that window, and the thread asks for the lock once it has begun.
    child = run_child(
        """
        import threading, time
        client = vantrel.StreamingClient(CREDS, unreachable_config())
        _testing.pause_lock_returns(50)
        started = threading.Event()
        def read_on():
            started.set()
            while True:
                client.is_streaming()
        threading.Thread(target=read_on, daemon=True).start()
        started.wait()
        time.sleep(0.3)
        print("leaving", flush=True)
        """
    )
    assert child.returncode == 0, child.stderr
    assert "leaving" in child.stdout
    assert "Fatal Python error" not in child.stderr


# Registered before the module is imported, so it runs after the module's
# own exit hook, once the exit has begun; it sleeps with the interpreter lock
# let go, so a thread that takes the lock back meanwhile is seen. Lines are
# written whole, one write each, so that two threads' lines never mix.
AFTER_THE_MODULES_HOOK = """
import atexit, os, time
def after_the_modules_hook():
    os.write(1, b"EXIT\\n")
    time.sleep(0.3)
atexit.register(after_the_modules_hook)
"""


# What a daemon thread does over and over, writing a line after each return:
# a read of a client, which lets go of the interpreter lock and takes it
# back; an awaited login that fails at once, whose answer a blocking-pool
# thread takes the lock to hand to the loop; a streaming start that fails at
# once and looks for a signal once more with the lock taken back, each of
# its returns staying a while between its exit check and taking the lock (the
# exit begins inside that window). Only a return already past its exit check
# as the exit began may still come.
RETURNS = {
    "read": """
        client = vantrel.StreamingClient(CREDS, unreachable_config())
        def returning():
            while True:
                client.is_streaming()
                returned()
        """,
    "answer": """
        # The login stand-in's own reports of requests cut by the exit are
        # not the module's output.
        http.server.ThreadingHTTPServer.handle_error = lambda *_: None
        config = refusing_config()
        def returning():
            async def main():
                while True:
                    try:
                        await vantrel.AsyncClient.connect(CREDS, config)
                    except vantrel.OrvalisError:
                        pass
                    returned()
            asyncio.run(main())
        """,
    "streaming start": """
        import logging
        # The start's reports of the refused connection are not the
        # module's output.
        logging.getLogger("vantrel").addHandler(logging.NullHandler())
        logging.getLogger("vantrel").propagate = False
        os.environ["ORVALIS_STREAMING_HOST"] = "127.0.0.1"
        os.environ["ORVALIS_STREAMING_PORT"] = str(closed_port())
        client = vantrel.StreamingClient(CREDS, vantrel.Config.production())
        _testing.pause_lock_returns(50)
        def returning():
            while True:
                try:
                    client.start_streaming(lambda event: None)
                except vantrel.NetworkError:
                    pass
                returned()
        """,
}


@pytest.mark.parametrize("case", sorted(RETURNS))
def test_a_daemon_thread_returning_from_the_module_once_the_exit_began_stays_parked(case):
    code = AFTER_THE_MODULES_HOOK + PRELUDE + textwrap.dedent(
        """
        first_return = threading.Event()
        def returned():
            os.write(1, b"returned\\n")
            first_return.set()
        """
    ) + textwrap.dedent(RETURNS[case]) + textwrap.dedent(
        """
        import time
        threading.Thread(target=returning, daemon=True).start()
        # The exit begins once the thread is in its loop, however slow the
        # machine is to get it there, and a while into it.
        first_return.wait(30)
        time.sleep(0.2)
        """
    )
    try:
        # Well inside the test's own time limit, for a program that hangs.
        child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the program did not exit; its output: {hung.stdout!r}")
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert "EXIT" in lines and lines.index("EXIT") > 0, child.stdout
    after = lines[lines.index("EXIT") + 1:]
    assert after in ([], ["returned"]), f"{len(after)} returns after the exit began"
    assert child.stderr == ""


def test_exiting_with_an_awaitable_in_flight_exits_normally():
    child = run_child(
        """
        import threading
        def loop_forever():
            async def main():
                await vantrel.AsyncClient.connect(CREDS, unreachable_config())
            try:
                asyncio.run(main())
            except vantrel.OrvalisError:
                pass
        for _ in range(20):
            threading.Thread(target=loop_forever, daemon=True).start()
        print("leaving", flush=True)
        """
    )
    assert child.returncode == 0, child.stderr
    assert "Fatal Python error" not in child.stderr
