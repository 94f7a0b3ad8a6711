"""The release's version as CMakeLists.txt's project() writes it: the one
place it is written, from which the build gives it to the module and
scikit-build-core to the package's metadata."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def cmake_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"^project\(\s*vantrel\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)[\s)]", text, re.M)
    assert match, "CMakeLists.txt has no project(vantrel VERSION ...)"
    return match.group(1)
