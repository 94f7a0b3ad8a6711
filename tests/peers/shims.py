"""LD_PRELOAD shims of the tests' own (tests/shims/NAME.c): each stands in
front of one library function, to hold a window open that is otherwise a
few instructions wide. Compiled by the machine's C compiler into the
caller's folder on first use."""
import os
import shutil
import subprocess
from pathlib import Path

SOURCES = Path(__file__).resolve().parents[1] / "shims"


def built(name, folder):
    """The path of shim NAME's shared object, compiled into `folder`."""
    out = Path(folder) / f"{name}.so"
    if not out.exists():
        cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
        assert cc, "no C compiler for the test's shim"
        subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(out), str(SOURCES / f"{name}.c"), "-ldl"],
                       check=True, capture_output=True, text=True)
    return out
