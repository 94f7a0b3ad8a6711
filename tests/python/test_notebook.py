"""A real Jupyter kernel (ipykernel, driven by nbclient as a front end
drives it) runs a small notebook against the stand-ins: it logs in with
their settings and authorities, fetches a day of trades and displays the
list. What the front end is sent holds the table (`text/html`, with the
stand-in's first rows) and the repr (`text/plain`).

The kernel runs this test's interpreter through a kernel spec written to a
temporary Jupyter path, so no installed spec or user configuration is used;
one kernel runs the whole notebook, once for the module."""
import datetime
import json
import os
import sys

import nbclient
import nbformat
import pytest

from test_display import DASH, Table, expected_columns

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import datasets  # noqa: E402

DAY = 20240102
KERNEL = "vantrel-test"
WAIT = 120  # seconds for the kernel's start and each cell; a guard, never a measurement

SETUP = """\
import json
import vantrel

settings = json.loads({settings!r})
vantrel._testing.trust_extra_roots(settings["trust"])
config = vantrel.Config.production()
for name, value in settings["config"].items():
    setattr(config, name, value)
config.bulk_fetch = "off"
client = vantrel.Client(api_key="k", config=config)
"""

CELLS = [
    SETUP,
    f'ticks = client.market_data.stock_history_trade("AAPL", date="{DAY}")\nticks',
    "vantrel.TradeTickList()",
    "client.close()",
]


@pytest.fixture(scope="module")
def notebook(peers, tmp_path_factory):
    """The notebook's cells after one run, outputs included."""
    home = tmp_path_factory.mktemp("jupyter")
    spec = home / "kernels" / KERNEL
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "vantrel tests", "language": "python"}))
    nb = nbformat.v4.new_notebook()
    source = [SETUP.format(settings=json.dumps(peers.child_settings()))] + CELLS[1:]
    nb.cells = [nbformat.v4.new_code_cell(s) for s in source]
    with pytest.MonkeyPatch.context() as env:
        env.setenv("JUPYTER_PATH", str(home))
        env.setenv("JUPYTER_CONFIG_DIR", str(home / "config"))
        env.setenv("JUPYTER_RUNTIME_DIR", str(home / "runtime"))
        env.setenv("JUPYTER_DATA_DIR", str(home / "data"))
        env.setenv("JUPYTER_PLATFORM_DIRS", "1")
        env.setenv("IPYTHONDIR", str(home / "ipython"))
        nbclient.NotebookClient(nb, kernel_name=KERNEL, timeout=WAIT, startup_timeout=WAIT).execute()
    return nb.cells


def shown(cell):
    """The data of the cell's one displayed result."""
    results = [o for o in cell.outputs if o.output_type == "execute_result"]
    assert len(results) == 1, cell.outputs
    return results[0].data


def clock(ms):
    return (datetime.datetime(2000, 1, 1) + datetime.timedelta(milliseconds=ms)).strftime("%H:%M:%S.%f")[:-3]


def test_a_fetched_trade_list_displays_as_a_table_of_its_first_rows(notebook, peers):
    want = datasets.TradingDay(**peers.dataset).trades("AAPL", DAY)
    data = shown(notebook[1])
    assert data["text/plain"] == (f"TradeTickList({len(want):,} rows, AAPL, 2024-01-02 "
                                  f"{clock(want[0].ms_of_day)}{DASH}{clock(want[-1].ms_of_day)})")
    table = Table(data["text/html"])
    assert table.caption == data["text/plain"]
    names = table.head[0]
    assert names == ["", "symbol", *datasets.TRADE_COLUMNS]
    first = table.body[:5]
    assert [row[0] for row in first] == ["0", "1", "2", "3", "4"]
    assert [row[names.index("symbol")] for row in first] == ["AAPL"] * 5
    for column in ("ms_of_day", "size", "sequence"):
        assert [row[names.index(column)] for row in first] == [str(getattr(w, column)) for w in want[:5]], column
    assert [float(row[names.index("price")]) for row in first] == pytest.approx(
        [datasets.price_value(w.price) for w in want[:5]])
    assert table.body[5][0] == "\u2026"
    assert [row[0] for row in table.body[6:]] == [str(i) for i in range(len(want) - 5, len(want))]
    assert table.footer == f"{len(want):,} rows \u00d7 {len(names) - 1} columns"


def test_an_empty_list_displays_its_columns_and_no_row(notebook):
    data = shown(notebook[2])
    assert data["text/plain"] == "TradeTickList(0 rows)"
    table = Table(data["text/html"])
    columns = expected_columns("TradeTick", False)
    assert table.head[0] == [""] + [c for c, _, _, _ in columns]
    assert table.body == [] and table.footer == f"0 rows \u00d7 {len(columns)} columns"
