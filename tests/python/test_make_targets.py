"""What the Makefile plans (make -n prints the commands without running
them): the line it tells a newcomer before its long targets start, saying
that a first build takes several minutes, printed before any command runs;
and the build of the module against the oldest Python the package declares
that `make test` runs, and the script that finds that Python; the header
check that it leaves out; the `vantrel` command the module's install step
writes into the venv; and how
`scripts/setup` runs `apt-get update` while another package manager holds
apt's lists."""
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NOTE = ("vantrel: a first build takes several minutes (it compiles the C++ core and the module); later runs "
        "rebuild only what changed.")


def a_make_of_its_own():
    """The environment of a make of its own, not a sub-make of the one running
    these tests."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES")}


def planned(*goals):
    run = subprocess.run(["make", "-n", "--no-print-directory", *goals], cwd=ROOT, env=a_make_of_its_own(),
                         capture_output=True, text=True, timeout=60, check=True)
    return run.stdout.splitlines()


@pytest.mark.parametrize("goals", [(), ("test",), ("demo",)], ids=["default", "test", "demo"])
def test_the_long_targets_first_say_that_a_first_build_takes_minutes(goals):
    lines = planned(*goals)
    assert lines[0] == NOTE
    assert lines.count(NOTE) == 1


def test_the_other_targets_do_not():
    assert NOTE not in planned("install-module")


def test_the_module_s_install_step_writes_the_vantrel_command_into_the_venv():
    # The suites run in the venv `make install-module` filled, as a user's
    # activated venv after `make demo` is: its command is the package's own.
    import vantrel

    command = Path(sys.executable).parent / "vantrel"
    run = subprocess.run([str(command), "--version"], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip(), run.stderr) == (0, f"vantrel {vantrel.__version__}", "")
    assert command.read_text().startswith(f"#!{sys.executable}")


def test_make_test_builds_the_module_for_the_oldest_declared_python_and_runs_it():
    plan = "\n".join(planned("test"))
    assert "bash scripts/oldest-python" in plan
    assert f"-DVANTREL_CORE_FROM={ROOT / 'build' / 'cpp'}" in plan
    assert "tests/oldest_python/smoke.py build/py-oldest/python" in plan


def test_make_check_headers_compiles_the_headers_alone_and_make_test_leaves_it_out():
    assert any(line.endswith("--target vantrel_check_headers") for line in planned("check-headers"))
    assert "vantrel_check_headers" not in "\n".join(planned("test"))


def test_the_oldest_python_is_found_with_home_unset():
    # Some CI containers start commands without HOME.
    env = {k: v for k, v in a_make_of_its_own().items() if k != "VANTREL_OLDEST_PYTHON"}
    runs = [subprocess.run(["bash", "scripts/oldest-python"], cwd=ROOT, env=e, capture_output=True, text=True,
                           timeout=60) for e in (env, {k: v for k, v in env.items() if k != "HOME"})]
    assert [(r.returncode, r.stdout, r.stderr) for r in runs] == [(runs[0].returncode, runs[0].stdout, "")] * 2


# What `make oldest-python` does with a pyproject.toml of each kind: a floor
# no interpreter here has is skipped, saying so; a pyproject.toml whose floor
# cannot be read fails.
OLDEST_PYTHON_ROWS = [
    ("a floor no Python here has", 'requires-python = ">=3.99"\n', 0,
     "oldest-python: skipped: no Python 3.99 with its C headers on this machine"),
    ("no requires-python", "", 2, 'oldest-python: pyproject.toml declares no requires-python = ">=X.Y"'),
    ("a floor it cannot read", 'requires-python = "~=3.11"\n', 2,
     'oldest-python: pyproject.toml declares no requires-python = ">=X.Y"'),
]


@pytest.mark.parametrize("pyproject, status, says", [r[1:] for r in OLDEST_PYTHON_ROWS],
                         ids=[r[0] for r in OLDEST_PYTHON_ROWS])
def test_make_oldest_python_skips_only_a_python_it_cannot_find(tmp_path, pyproject, status, says):
    # The Makefile and the script in a folder of their own, beside that
    # pyproject.toml; the set-up and the core's build are taken as done.
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "Makefile", tmp_path)
    shutil.copy(ROOT / "scripts" / "oldest-python", tmp_path / "scripts")
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "vantrel-py"\n' + pyproject)
    env = {k: v for k, v in a_make_of_its_own().items() if k != "VANTREL_OLDEST_PYTHON"}
    run = subprocess.run(["make", "--no-print-directory", "-o", "setup", "-o", "build/cpp/build.ninja", "CMAKE=true",
                          "oldest-python"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == status, run.stdout + run.stderr
    assert says in (run.stdout + run.stderr).splitlines()


# scripts/setup's `apt_update`, run alone: the script does everything at
# once, so its functions are taken from its text and run by bash with a fake
# apt-get first on PATH. The fake answers each call with the next of its
# steps, (status, what it prints), and notes the call.
LISTS_LOCKED = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
                "E: Unable to lock directory /var/lib/apt/lists/")
FETCH_FAILED = "E: Failed to fetch http://deb.example.invalid/dists/stable/InRelease  404  Not Found"
APT_UPDATE_ROWS = [
    ("the lists' lock, then free", [(100, LISTS_LOCKED), (0, "")], 30, 0, 2, ""),
    ("another failure", [(100, FETCH_FAILED), (0, "")], 30, 1, 1, FETCH_FAILED),
]


def setup_functions(*names):
    """The definitions of these functions in scripts/setup, as it ships."""
    text = (ROOT / "scripts" / "setup").read_text()
    found = [re.search(rf"^{name}\(\) {{\n.*?^}}\n", text, re.M | re.S) for name in names]
    assert all(found), "scripts/setup no longer defines " + ", ".join(n for n, f in zip(names, found) if not f)
    return "".join(f.group(0) for f in found)


@pytest.mark.parametrize("steps, wait, status, calls, says", [r[1:] for r in APT_UPDATE_ROWS],
                         ids=[r[0] for r in APT_UPDATE_ROWS])
def test_setup_tries_apt_update_again_only_while_apt_says_the_lists_lock_is_held(tmp_path, steps, wait, status,
                                                                                 calls, says):
    (tmp_path / "bin").mkdir()
    for n, (code, text) in enumerate(steps, 1):
        (tmp_path / f"step{n}").write_text(f"{code}\n{text}")
    fake = tmp_path / "bin" / "apt-get"
    fake.write_text(textwrap.dedent(f"""\
        #!/bin/bash
        echo "$LC_ALL $*" >> {tmp_path}/calls
        n=$(wc -l < {tmp_path}/calls)
        {{ read -r code; text=$(cat); }} < {tmp_path}/step$n
        [ -z "$text" ] || printf '%s\\n' "$text"
        exit "$code"
    """))
    fake.chmod(0o755)
    script = "set -euo pipefail\nSUDO=\nAPT_LOCK_WAIT=$1\n" + setup_functions("lock_holder", "apt_wait_note",
                                                                            "apt_update") + "apt_update\n"
    env = dict(a_make_of_its_own(), PATH=f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    run = subprocess.run(["bash", "-c", script, "apt_update", str(wait)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert (run.returncode, run.stdout, run.stderr.strip()) == (status, "", says), run.stderr
    # apt in English, so that its refusal for the lock is told apart.
    assert (tmp_path / "calls").read_text().splitlines() == ["C update -qq"] * calls
