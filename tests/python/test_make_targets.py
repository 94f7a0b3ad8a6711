"""What the Makefile plans (make -n prints the commands without running
them): the line it tells a newcomer before its long targets start, saying
that a first build takes several minutes, printed before any command runs;
and the build of the module against the oldest Python the package declares
that `make test` runs."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NOTE = ("vantrel: a first build takes several minutes (it compiles the C++ core and the module); later runs "
        "rebuild only what changed.")


def planned(*goals):
    # A make of its own, not a sub-make of the one running these tests.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES")}
    run = subprocess.run(["make", "-n", "--no-print-directory", *goals], cwd=ROOT, env=env, capture_output=True,
                         text=True, timeout=60, check=True)
    return run.stdout.splitlines()


@pytest.mark.parametrize("goals", [(), ("test",), ("demo",)], ids=["default", "test", "demo"])
def test_the_long_targets_first_say_that_a_first_build_takes_minutes(goals):
    lines = planned(*goals)
    assert lines[0] == NOTE
    assert lines.count(NOTE) == 1


def test_the_other_targets_do_not():
    assert NOTE not in planned("install-module")


def test_make_test_builds_the_module_for_the_oldest_declared_python_and_runs_it():
    plan = "\n".join(planned("test"))
    assert "bash scripts/oldest-python" in plan
    assert f"-DVANTREL_CORE_FROM={ROOT / 'build' / 'cpp'}" in plan
    assert "tests/oldest_python/smoke.py build/py-oldest/python" in plan
