"""What an optional part of vantrel says when a package it needs is
missing: the command that installs its extra into the interpreter running
it, from where this vantrel came.

An installed distribution (a wheel, `pip install .`, and the copy `make
install-module` puts into a checkout's venv, which writes the metadata an
install writes) declares its extras: pip installs an extra of a
distribution that is there already from that metadata, and asks an index
only for the extra's packages, never for the distribution, which may be on
none. The build tree's copy (build/cpp/python, whose package is a link to
the sources) has no metadata but its checkout's pyproject.toml, whose
extra's requirements are named instead.
"""
from __future__ import annotations

import shlex
import sys
from pathlib import Path

# The name pyproject.toml gives the distribution: the last resort, for a copy
# that neither metadata nor a checkout tells the origin of.
DISTRIBUTION = "vantrel-py"


def missing(needs: str, extra: str) -> ImportError:
    """The ImportError of an optional part: `needs` (what needs which
    packages), then the command that installs `extra`."""
    return ImportError(f"{needs}: {install_command(extra)}")


def install_command(extra: str) -> str:
    """The shell command that installs the packages of `extra` where this
    vantrel was installed from, by the pip of the running interpreter."""
    pip = [sys.executable, "-m", "pip", "install"]
    name = _distribution()
    if name is not None:
        return shlex.join([*pip, f"{name}[{extra}]"])
    requirements = _checkout_requirements(extra)
    if requirements:
        return shlex.join([*pip, *requirements])
    return shlex.join([*pip, f"{DISTRIBUTION}[{extra}]"])


def _distribution():
    """The name of the installed distribution whose files this module is
    one of, or None."""
    import importlib.metadata

    here = Path(__file__).resolve()
    for dist in importlib.metadata.distributions(path=[str(here.parents[1])]):
        if any(Path(dist.locate_file(f)).resolve() == here for f in dist.files or ()):
            return dist.metadata["Name"]
    return None


def _checkout_requirements(extra):
    """The requirements of `extra` in the pyproject.toml of the checkout
    this module is a file of, or None."""
    import tomllib

    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    try:
        project = tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]
    except (OSError, ValueError, KeyError):
        return None
    if project.get("name") != DISTRIBUTION:
        return None
    return project.get("optional-dependencies", {}).get(extra)
