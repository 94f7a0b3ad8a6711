"""Where the imported extension module and its stubs are, in either layout:
installed, the module is its package's __init__
(site-packages/vantrel/__init__.abi3.so) beside the stubs; in the build tree
it is vantrel.abi3.so beside a link named `vantrel` to the package's sources,
its stubs in stubs/vantrel/."""
import shutil
from pathlib import Path

import pytest

import vantrel


def copy_module(folder, built=None):
    """A copy of the module (the imported one, or the file `built`) made in
    `folder` under the name `import vantrel` finds there, without its
    package folder; its path."""
    built = Path(built or vantrel.__file__)
    name = built.name
    if name.startswith("__init__."):
        name = "vantrel" + name[len("__init__"):]
    return Path(shutil.copy(built, Path(folder) / name))


def stub_root():
    """The directory holding the vantrel stub package of the imported module:
    site-packages once installed, a build's stubs/ directory otherwise."""
    here = Path(vantrel.__file__).resolve().parent
    for candidate in (here.parent, here, here / "stubs"):
        if (candidate / "vantrel" / "__init__.pyi").is_file():
            return candidate
    pytest.fail(f"no stubs beside {vantrel.__file__}")
