"""A part of vantrel whose extra is not installed says so in one line,
naming the command that installs that extra where this vantrel came from:
typed into a shell as it is shown, pip finds the distribution it names
installed here (an index may have none by that name), with that extra."""
import importlib.metadata
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

BIN = Path(sys.executable).parent
# A package that is not installed, as the import system says so.
ABSENT = "raise ModuleNotFoundError(\"No module named '{0}'\", name='{0}')\n"


def python(code):
    return [sys.executable, "-c", code]


def vantrel_command(*args):
    return [str(BIN / "vantrel"), *args]


BACKFILL = ("backfill", "{tmp}/ticks", "stock_history_trade", "--symbols", "AAPL", "--dates", "2024-01-02")
CASES = {
    "vantrel.store": ("fsspec", python("import vantrel.store"), "vantrel.store needs pyarrow and fsspec", "store"),
    "vantrel backfill": ("fsspec", vantrel_command(*BACKFILL, "--dry-run"),
                         "vantrel backfill: vantrel.store needs pyarrow and fsspec", "store"),
    "vantrel backfill --dask": ("distributed", vantrel_command(*BACKFILL, "--dask", "127.0.0.1:1"),
                                "vantrel backfill: --dask needs distributed", "dask"),
    "engine='dask'": ("distributed", python("import vantrel.store\n"
                                            "vantrel.store.backfill('{tmp}/ticks', 'stock_history_trade', 'AAPL', "
                                            "'2024-01-02', engine='dask', credentials='{tmp}/absent.env')"),
                      "vantrel.store's engine='dask' needs distributed", "dask"),
    "vantrel.dask": ("dask", python("import vantrel.dask"), "vantrel.dask needs Dask", "dask"),
    "vantrel flatfile -o x.parquet": ("pyarrow", vantrel_command("flatfile", "STOCK", "TRADE_QUOTE", "2024-01-02",
                                                                 "-o", "{tmp}/day.parquet"),
                                      "vantrel flatfile: writing .parquet needs pyarrow", "pandas"),
    ".to_pandas()": ("pandas", python("import vantrel\nvantrel._testing.string_list(['x'], 'symbol').to_pandas()"),
                     "pandas is required for .to_pandas(). Install with", "pandas"),
    ".to_polars()": ("polars", python("import vantrel\nvantrel._testing.string_list(['x'], 'symbol').to_polars()"),
                     "polars is not installed. Install it with", "polars"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_missing_extra_names_the_command_that_installs_it_here(case, tmp_path):
    absent, argv, says, extra = CASES[case]
    hidden = tmp_path / "hidden"
    (hidden / absent).mkdir(parents=True)
    (hidden / absent / "__init__.py").write_text(ABSENT.format(absent))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(hidden), os.environ.get("PYTHONPATH")]))}
    done = subprocess.run([a.format(tmp=tmp_path) for a in argv], env=env, capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode != 0, done.stdout
    line = done.stderr.strip().splitlines()[-1]
    # An exception's last line is its type and message; the command's, the message alone.
    line = line.removeprefix("ModuleNotFoundError: ").removeprefix("ImportError: ")
    assert line.startswith(f"{says}: "), done.stderr
    command = line.removeprefix(f"{says}: ")

    # As a user types it, in this environment: pip resolves what it names
    # from what is installed here, asking no index (--no-index), and
    # installs nothing (--dry-run); --no-deps leaves out the extra's own
    # packages, which are not all installed here.
    tried = subprocess.run(f"{command} --dry-run --no-index --no-deps --disable-pip-version-check", shell=True,
                           env={**os.environ, "PATH": os.environ.get("PATH", "")}, capture_output=True, text=True,
                           timeout=300, cwd=tmp_path)
    assert tried.returncode == 0, (command, tried.stdout + tried.stderr)
    words = shlex.split(command)
    # The pip of the interpreter that ran vantrel, not the first on PATH.
    assert words[:4] == [sys.executable, "-m", "pip", "install"], command
    (requirement,) = words[4:]
    name, _, wanted = requirement.partition("[")
    assert wanted == f"{extra}]", command
    assert extra in importlib.metadata.metadata(name).get_all("Provides-Extra"), command
