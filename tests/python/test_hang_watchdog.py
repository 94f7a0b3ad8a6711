"""The suites' hang watchdog (conftest.py): a test that holds the
interpreter lock and never returns, which pytest-timeout cannot end, ends
its pytest process with every thread's stack, whether the process runs the
tests itself or is an xdist worker; and the watchdog measures each test, not
the run, so tests that each stay within it all pass however long the run.

Each row runs pytest in a child, on the tiny module below, with the suites'
conftest as a plugin and a watchdog of 5 s."""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
WATCHDOG = 5  # seconds
STEADY = 2  # seconds each test below but the last takes; together, past WATCHDOG

TINY = f'''
import ctypes
import threading
import time


def test_first():
    time.sleep({STEADY})


def test_second():
    time.sleep({STEADY})


def test_third():
    time.sleep({STEADY})


def spin_beside_it(started):
    started.set()
    while True:
        time.sleep(0.01)


def test_holds_the_interpreter_lock():
    started = threading.Event()
    threading.Thread(target=spin_beside_it, args=(started,), daemon=True).start()
    started.wait()
    # A deadlock in C with the interpreter lock held (PyDLL's calls keep
    # it), which no signal ends: a default mutex locked twice by one thread.
    # The thread beside it waits for the interpreter lock meanwhile.
    libc = ctypes.PyDLL(None)
    mutex = ctypes.create_string_buffer(64)
    libc.pthread_mutex_lock(mutex)
    libc.pthread_mutex_lock(mutex)
'''

ROWS = [("a plain run", []), ("an xdist worker", ["-n", "1"])]


def line_of(statement):
    """The line of the tiny module where `statement` stands."""
    return next(n for n, line in enumerate(TINY.splitlines(), 1) if line.strip() == statement)


@pytest.fixture
def runs(tmp_path):
    """Starts one child per row at once; their (returncode, output) in order."""
    (tmp_path / "test_tiny.py").write_text(TINY)
    (tmp_path / "pytest.ini").write_text("[pytest]\ntimeout = 60\nasyncio_default_fixture_loop_scope = function\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), *filter(None, [env.get("PYTHONPATH")])])
    children = [subprocess.Popen([sys.executable, "-u", "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider",
                                  "-c", str(tmp_path / "pytest.ini"), "--rootdir", str(tmp_path), "-v",
                                  f"--hang-watchdog={WATCHDOG}", *args, "test_tiny.py"],
                                 cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                for _, args in ROWS]
    # Far past what the watchdog leaves (and short of this test's own
    # timeout): a child still running then was not ended by it.
    deadline = time.monotonic() + 90
    outcomes = []
    try:
        for child in children:
            output, _ = child.communicate(timeout=max(deadline - time.monotonic(), 0))
            outcomes.append((child.returncode, output))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return outcomes


def test_a_test_that_holds_the_interpreter_lock_ends_its_process_with_every_threads_stack(runs):
    for (name, args), (status, output) in zip(ROWS, runs):
        assert status == 1, f"{name}:\n{output}"
        assert f"Timeout (0:00:0{WATCHDOG})!" in output, f"{name}:\n{output}"
        # Both threads' stacks, each at its own line of the tiny module.
        assert output.count("Thread 0x") >= 2, f"{name}:\n{output}"
        held = f", line {line_of('libc.pthread_mutex_lock(mutex)') + 1} in test_holds_the_interpreter_lock"
        beside = f", line {line_of('time.sleep(0.01)')} in spin_beside_it"
        assert held in output and beside in output, f"{name}:\n{output}"
        # The three tests before it passed, each within its own bound.
        for test in ("test_first", "test_second", "test_third"):
            passed = rf"test_tiny.py::{test} PASSED|PASSED test_tiny.py::{test}\b"  # plain | xdist
            assert re.search(passed, output), f"{name}:\n{output}"
        if args:
            assert "1 failed, 3 passed" in output, f"{name}:\n{output}"
            assert "crashed while running 'test_tiny.py::test_holds_the_interpreter_lock'" in output, output
