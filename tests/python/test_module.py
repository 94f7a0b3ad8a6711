"""The built extension module: it imports, and an abi3 build imports under a
second interpreter version too."""

import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib

from pathlib import Path

import pytest

import vantrel
from built_module import copy_module
from release_version import cmake_version

ROOT = Path(__file__).resolve().parents[2]


def test_this_release_is_0_7_0():
    # The store's records and locks tell the releases that wrote them apart
    # by this version: 0.6.0 changed the files' form, 0.7.0 what a Dask
    # run's lock says of its driver's process.
    assert cmake_version() == "0.7.0"


def test_the_package_reads_its_version_from_cmake():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert "version" not in project["project"] and "version" in project["project"]["dynamic"]
    provider = project["tool"]["scikit-build"]["metadata"]["version"]
    assert (provider["provider"], provider["input"]) == ("scikit_build_core.metadata.regex", "CMakeLists.txt")
    match = re.search(provider["regex"], (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert match and match.group("value") == cmake_version()


def test_module_imports_and_reports_its_version():
    assert vantrel.__version__ == cmake_version()
    # Installed, the module is its package's __init__; in the build tree,
    # vantrel.abi3.so beside the link to the package's sources.
    path = Path(vantrel.__file__)
    in_package = path.name.startswith("__init__.") and path.parent.name == "vantrel"
    assert path.name.startswith("vantrel.") or in_package, path


def test_built_as_abi3_on_312_and_newer():
    name = os.path.basename(vantrel.__file__)
    if sys.version_info >= (3, 12):
        assert name.endswith(".abi3.so"), name
    else:
        assert sysconfig.get_config_var("EXT_SUFFIX") in name, name


def _other_interpreters():
    found = []
    roots = [os.path.expanduser("~/.pyenv/versions")]
    for root in roots:
        for exe in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3"))):
            found.append(exe)
    for exe in ("python3.13", "python3.14", "python3.12"):
        path = shutil.which(exe)
        if path:
            found.append(path)
    mine = (sys.version_info.major, sys.version_info.minor)
    usable = {}
    for exe in found:
        try:
            out = subprocess.run([exe, "-c", "import sys; print(sys.version_info[0], sys.version_info[1])"],
                                 capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode != 0:
            continue
        ver = tuple(int(x) for x in out.stdout.split())
        # A stable-ABI module for 3.12 loads in 3.12 and every later version.
        if ver != mine and ver >= (3, 12):
            usable.setdefault(ver, exe)
    return list(usable.values())


@pytest.mark.skipif(sys.version_info < (3, 12), reason="only an abi3 build loads in another version")
def test_same_file_imports_under_a_second_interpreter(tmp_path):
    others = _other_interpreters()
    if not others:
        pytest.skip("no second Python >= 3.12 installed")
    copy_module(tmp_path)
    for exe in others:
        code = ("import sys; sys.path.insert(0, sys.argv[1]); import vantrel; "
                "assert vantrel.__file__.startswith(sys.argv[1]), vantrel.__file__; print(vantrel.__version__)")
        out = subprocess.run([exe, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=60,
                             env={k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")})
        assert out.returncode == 0, (exe, out.stderr)
        assert out.stdout.strip() == cmake_version()


def test_a_second_import_reuses_every_class_without_a_warning():
    # A second module object (another interpreter-level import of the same
    # extension) must find the process-wide classes, not register them again.
    code = (
        "import importlib.util, vantrel\n"
        "spec = importlib.util.find_spec('vantrel')\n"
        "again = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(again)\n"
        "assert again.__all__ == vantrel.__all__\n"
        "for name in vantrel.__all__:\n"
        "    first, second = getattr(vantrel, name), getattr(again, name)\n"
        "    if isinstance(first, type):\n"
        "        assert first is second, name\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_import_starts_no_thread_and_imports_no_heavy_module():
    code = (
        "import sys\n"
        "import vantrel\n"
        "import os\n"
        "tasks = os.listdir('/proc/self/task')\n"
        "assert len(tasks) == 1, tasks\n"
        "for lazy in ('asyncio', 'logging', 'datetime', 'warnings', 'pyarrow', 'fsspec', 'vantrel.store',\n"
        "             'vantrel._store.local', 'vantrel._backfill.args', 'vantrel.dask', 'vantrel._cli', 'argparse'):\n"
        "    assert lazy not in sys.modules, lazy\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_the_install_rules_make_the_module_its_package_s_init_and_leave_none_beside_it(tmp_path):
    build = os.environ.get("VANTREL_CPP_BUILD")
    if not build or shutil.which("cmake") is None:
        pytest.skip("VANTREL_CPP_BUILD is not set (the Makefile's py-test sets it), or no cmake")
    build = ROOT / build
    (built,) = (build / "python").glob("vantrel.*so")
    suffix = built.name[len("vantrel"):]
    # What an installation of the earlier layout left.
    (tmp_path / built.name).write_bytes(b"an earlier installation's module")
    subprocess.run(["cmake", "--install", str(build), "--component", "python", "--prefix", str(tmp_path)],
                   check=True, capture_output=True, timeout=120)
    assert [p.name for p in tmp_path.iterdir()] == ["vantrel"]
    package = tmp_path / "vantrel"
    assert (package / f"__init__{suffix}").is_file() and not list(package.glob("vantrel*"))
    assert {"__init__.pyi", "py.typed", "__main__.py", "_cli", "dask.py"} <= {p.name for p in package.iterdir()}
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    code = ("import vantrel, vantrel._cli\n"
            "print(vantrel.__file__); print(vantrel.__path__); print(vantrel._cli.__file__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert out.stdout.splitlines() == [str(package / f"__init__{suffix}"), repr([str(package)]),
                                       str(package / "_cli" / "__init__.py")], out.stderr
    out = subprocess.run([sys.executable, "-m", "vantrel", "--version"], capture_output=True, text=True, timeout=120,
                         env=env, cwd=tmp_path)
    assert (out.returncode, out.stdout) == (0, f"vantrel {cmake_version()}\n"), out.stderr
