"""The suites' hang watchdog (conftest.py): a test that holds the
interpreter lock and never returns, which pytest-timeout cannot end, ends
its pytest process with every thread's stack, whether the process runs the
tests itself or is an xdist worker; and the watchdog measures each test, not
the run, so tests that each stay within it all pass however long the run.
An xdist run as `make py-test` starts it then ends as a whole: the worker
the watchdog ended is not replaced by one that would be given the same file
and hang on the same test again, each in turn, up to xdist's limit of
restarts.

Each row runs pytest in a child, on the tiny module below, with the suites'
conftest as a plugin and a watchdog of 5 s; the xdist row with the options
that `make py-test` gives pytest, read from what make plans for it."""
import itertools
import os
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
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

def py_test_options():
    """The options `make py-test` gives pytest after the suites' folder, as
    make plans them (make -n prints the commands without running them; the
    module's install is taken as done)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES")}
    plan = subprocess.run(["make", "-n", "--no-print-directory", "-o", "install-module", "py-test"], cwd=ROOT,
                          env=env, capture_output=True, text=True, timeout=60, check=True).stdout
    command = next(line for line in plan.replace("\\\n", " ").splitlines() if " -m pytest tests/python " in line)
    words = shlex.split(command)
    ends = {"2>&1", "|", "||", "&&", ";"}  # where the shell takes over again
    return list(itertools.takewhile(lambda w: w not in ends, words[words.index("tests/python") + 1:]))


# (name, the options of its run beside the watchdog's)
ROWS = [("a plain run", lambda: []), ("make py-test's xdist run", py_test_options)]
# Far past what the watchdog leaves (and short of this test's own timeout):
# a child still running then was not ended by it.
BOUND = 90  # seconds


def line_of(statement):
    """The line of the tiny module where `statement` stands."""
    return next(n for n, line in enumerate(TINY.splitlines(), 1) if line.strip() == statement)


def end_its_group(child):
    """Kills a child started in a session of its own, and every process it
    started (an xdist run's workers)."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # all gone already


@pytest.fixture
def runs(tmp_path):
    """Starts one child per row at once; their (returncode, output, options)
    in order, the returncode None for a child still running at BOUND (it is
    killed then, with the workers it started)."""
    (tmp_path / "test_tiny.py").write_text(TINY)
    (tmp_path / "pytest.ini").write_text("[pytest]\ntimeout = 60\nasyncio_default_fixture_loop_scope = function\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), *filter(None, [env.get("PYTHONPATH")])])
    options = [options_of() for _, options_of in ROWS]
    children = [subprocess.Popen([sys.executable, "-u", "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider",
                                  "-c", str(tmp_path / "pytest.ini"), "--rootdir", str(tmp_path), "-v",
                                  f"--hang-watchdog={WATCHDOG}", *args, "test_tiny.py"],
                                 cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 start_new_session=True)
                for args in options]
    deadline = time.monotonic() + BOUND
    outcomes = []
    try:
        for child, args in zip(children, options):
            try:
                output, _ = child.communicate(timeout=max(deadline - time.monotonic(), 0))
                outcomes.append((child.returncode, output, args))
            except subprocess.TimeoutExpired:
                running = child.poll() is None
                end_its_group(child)
                output, _ = child.communicate()
                outcomes.append((None if running else child.returncode, output, args))
    finally:
        for child in children:
            if child.poll() is None:
                end_its_group(child)
                child.wait()
    return outcomes


def test_a_test_that_holds_the_interpreter_lock_ends_its_process_with_every_threads_stack(runs):
    for (name, _), (status, output, args) in zip(ROWS, runs):
        assert status is not None, f"{name}: still running after {BOUND} s:\n{output}"
        assert status == 1, f"{name}:\n{output}"
        # The watchdog ended one process, once.
        assert output.count(f"Timeout (0:00:0{WATCHDOG})!") == 1, f"{name}:\n{output}"
        # Both threads' stacks, each at its own line of the tiny module.
        assert output.count("Thread 0x") >= 2, f"{name}:\n{output}"
        held = f", line {line_of('libc.pthread_mutex_lock(mutex)') + 1} in test_holds_the_interpreter_lock"
        beside = f", line {line_of('time.sleep(0.01)')} in spin_beside_it"
        assert held in output and beside in output, f"{name}:\n{output}"
        # The three tests before it passed, each within its own bound, and
        # each ran once.
        for test in ("test_first", "test_second", "test_third"):
            passed = rf"test_tiny.py::{test} PASSED|PASSED test_tiny.py::{test}\b"  # plain | xdist
            assert len(re.findall(passed, output)) == 1, f"{name}:\n{output}"
        if args:
            assert any(a.startswith(("-n", "--numprocesses")) for a in args), args  # it is an xdist run
            assert "1 failed, 3 passed" in output, f"{name}:\n{output}"
            assert "crashed while running 'test_tiny.py::test_holds_the_interpreter_lock'" in output, output
            assert "replacing crashed worker" not in output, f"{name}:\n{output}"
