"""A program's end while the module is in use: a program that leaves its
objects to a daemon thread or an unclosed loop prints nothing of ours on
stderr, while the suites, which turn the binding layer's leak report on,
still see a reference that a test loses."""
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import WATCHDOG, run_client_child  # noqa: E402

# Before the prelude: the trust policy's WARN is the test's own doing, not
# the module's output, so it goes nowhere.
QUIET_TRUST = textwrap.dedent("""
    import logging
    _trust = logging.getLogger("vantrel.util.trust")
    _trust.addHandler(logging.NullHandler())
    _trust.propagate = False
""")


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
