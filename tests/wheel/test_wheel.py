"""The repaired wheel of `make wheel` (build/wheel/repaired), installed into a
fresh virtual environment that has nothing else: its tags, what its module
and the libraries copied beside it need from the system, and the quick start
run from it against the stand-ins. `make wheel` runs this file after building
and repairing the wheel; `make test` does not.
"""
import json
import os
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from release_version import cmake_version  # noqa: E402
from stand_ins import running_peers  # noqa: E402

REPAIRED = ROOT / "build" / "wheel" / "repaired"
QUICKSTART = ROOT / "examples" / "quickstart.py"
WAIT = 300  # seconds; a guard against a hang, never a measurement

# The libraries of the C library itself, which every Linux machine has and a
# wheel never carries: glibc's sonames and its dynamic loader.
GLIBC = {"libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
         "libutil.so.1", "libnsl.so.1", "libanl.so.1"}
# What the manylinux policy promises on every machine beside glibc and
# auditwheel therefore leaves out of the wheel: the copied libcurl and its
# companions need zlib. The module itself needs none of it.
POLICY_PROMISED = {"libz.so.1"}
# The libraries the module links, each copied into the wheel under a name of
# its own (stem, a hash, then the soname's version).
VENDORED = ["libcurl", "libnghttp2", "libzstd", "libssl", "libcrypto"]


def is_glibc(soname):
    return soname in GLIBC or re.fullmatch(r"ld-linux[-\w]*\.so\.\d+", soname) is not None


def dynamic_section(path):
    """(NEEDED sonames, RUNPATH/RPATH entries) of an ELF file, as readelf
    -d shows them."""
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.+?)\]", out)
    return needed, [p for entry in paths for p in entry.split(":")]


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted(REPAIRED.glob("*.whl"))
    assert len(wheels) == 1, f"expected one repaired wheel in {REPAIRED}, found {wheels} (run `make wheel`)"
    return wheels[0]


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A fresh virtual environment with only the wheel installed, from the
    file alone (no index): (its python, its site-packages directory)."""
    venv = tmp_path_factory.mktemp("wheel-venv") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=WAIT)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                    "--no-deps", str(wheel)], check=True, timeout=WAIT)
    site = subprocess.run([str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          capture_output=True, text=True, check=True, timeout=WAIT).stdout.strip()
    return python, Path(site)


def test_the_wheel_is_a_manylinux_abi3_wheel_carrying_the_libraries_and_stubs(wheel):
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, version) == ("vantrel_py", cmake_version())
    if sys.version_info >= (3, 12):
        assert (python_tag, abi_tag) == ("cp312", "abi3")
    assert all(p.startswith("manylinux_") for p in platform_tag.split(".")), platform_tag
    files = zipfile.ZipFile(wheel).namelist()
    libs = [Path(f).name for f in files if f.startswith("vantrel_py.libs/")]
    for stem in VENDORED:
        assert any(lib.startswith(stem + "-") for lib in libs), (stem, libs)
    # fmt and the C++ runtime are compiled into the module, not copied.
    assert not any(lib.startswith(("libfmt", "libstdc++", "libgcc_s")) for lib in libs), libs
    assert {"vantrel/__init__.pyi", "vantrel/util.pyi", "vantrel/py.typed", "vantrel/__main__.py"} <= set(files)
    # The module is its package's __init__ (so that `python -m vantrel`
    # finds vantrel/__main__.py), and nothing of it lies beside the package.
    assert [f for f in files if f.endswith(".so") and not f.startswith("vantrel_py.libs/")] == [
        "vantrel/__init__" + (".abi3.so" if abi_tag == "abi3" else sysconfig.get_config_var("EXT_SUFFIX"))], files
    (metadata,) = [f for f in files if f.endswith(".dist-info/METADATA")]
    fields = zipfile.ZipFile(wheel).read(metadata).decode().split("\n\n", 1)[0]
    assert re.findall(r"^Version: (.*)$", fields, re.M) == [cmake_version()], fields
    (entry_points,) = [f for f in files if f.endswith(".dist-info/entry_points.txt")]
    text = zipfile.ZipFile(wheel).read(entry_points).decode()
    assert re.search(r"^\[console_scripts\]\s*^vantrel = vantrel\._cli:main$", text, re.M), text


def test_the_module_needs_nothing_outside_glibc_and_the_wheel(installed):
    _, site = installed
    (module,) = (site / "vantrel").glob("__init__*.so")
    (libs_dir,) = site.glob("vantrel_py.libs")
    carried = {p.name for p in libs_dir.iterdir()}

    needed, search = dynamic_section(module)
    outside = [n for n in needed if not is_glibc(n) and n not in carried]
    assert outside == [], f"{module.name} needs {outside} from the system"
    assert "$ORIGIN/../vantrel_py.libs" in search, search
    for stem in VENDORED:
        assert any(n.startswith(stem + "-") for n in needed), (stem, needed)

    for lib in sorted(libs_dir.iterdir()):
        lib_needed, _ = dynamic_section(lib)
        outside = [n for n in lib_needed if not is_glibc(n) and n not in carried and n not in POLICY_PROMISED]
        assert outside == [], f"{lib.name} needs {outside} from the system"


# Runs the quick start as a program would, from a directory that holds no
# module (-I: no PYTHONPATH, no user site), after trusting the stand-ins'
# authorities; then reports where vantrel and the libraries it mapped come from.
CHILD = """
import json, os, runpy, sys
import vantrel
import vantrel._testing
pem, script = sys.argv[1], sys.argv[2]
# As when the script is run by name: its folder (and the helpers beside it)
# first on the path, and nothing else of the source tree.
sys.path.insert(0, os.path.dirname(script))
vantrel._testing.trust_extra_roots(pem)
sys.argv = [script, "AAPL", "20240102"]
runpy.run_path(script, run_name="__main__")
with open("/proc/self/maps", encoding="utf-8") as maps:
    mapped = sorted({line.split()[-1] for line in maps if ".so" in line.rsplit("/", 1)[-1]})
print("WHEEL-CHECK " + json.dumps({"module": vantrel.__file__, "mapped": mapped}))
"""


def test_the_quick_start_runs_from_the_installed_wheel(installed, tmp_path):
    python, site = installed
    with running_peers("vantrel-wheel-") as peers:
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
        env.update(peers.env(), ORVALIS_API_KEY="wheel-api-key")
        run = subprocess.run([str(python), "-I", "-c", CHILD, peers.trust_pem, str(QUICKSTART)], cwd=tmp_path,
                             env=env, capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 0, run.stderr
        assert peers.requests("GetStockHistoryTrade"), "the quick start sent no trade request"
        assert len(peers.login_requests()) >= 1
    assert "AAPL" in run.stdout
    (report,) = [json.loads(line.split(" ", 1)[1]) for line in run.stdout.splitlines()
                 if line.startswith("WHEEL-CHECK ")]
    assert Path(report["module"]).parent == site / "vantrel"
    # The module's libraries are the wheel's copies, whatever the machine has.
    for stem in VENDORED:
        copies = [p for p in report["mapped"] if Path(p).name.startswith(stem + "-")]
        assert copies and all(Path(p).parent == site / "vantrel_py.libs" for p in copies), (stem, report["mapped"])


def test_the_installed_command_line_runs_as_a_script_and_as_python_m_vantrel(installed, tmp_path):
    python, _ = installed
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    for command in ([str(python.parent / "vantrel"), "--help"], [str(python), "-I", "-m", "vantrel", "--help"]):
        run = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 0, (command, run.stderr)
        assert all(name in run.stdout for name in ("backfill", "flatfile", "status", "methods")), run.stdout


def test_the_installed_package_its_module_and_its_command_line_give_the_cmake_version(installed, tmp_path):
    python, _ = installed
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    code = "import importlib.metadata, vantrel; print(importlib.metadata.version('vantrel-py'), vantrel.__version__)"
    run = subprocess.run([str(python), "-I", "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=WAIT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [cmake_version()] * 2, run.stdout
    run = subprocess.run([str(python.parent / "vantrel"), "--version"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=WAIT)
    assert (run.returncode, run.stdout) == (0, f"vantrel {cmake_version()}\n"), run.stderr
