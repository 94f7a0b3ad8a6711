"""How the 23 typed tick lists show themselves: the one-line repr (type, row
count, symbols, time span) and the notebook table of `_repr_html_`, read back
with html.parser, for a list of every family of codegen/tick_table.py (names
and types from the table); lists carrying some columns or symbols, escaping,
a live list from the market-data stand-in, the stub and the renderer's lazy
import."""
import datetime
import html.parser
import os
import subprocess
import sys

import pytest

import vantrel

from built_module import copy_module
from test_ticks import BY_NAME, NAMES, sample_kwargs

import gen_py_ticks  # noqa: E402  (codegen/ is on the path through test_ticks)
import tick_table  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import datasets  # noqa: E402

with_presence = vantrel._testing.tick_list_with_presence
DAY = 20240102
DASH = " \u2013 "
OWN_SYMBOL = [n for n in NAMES if tick_table.arrow_own_symbol(BY_NAME[n])]
# The tags a table is made of: an escaped text never adds one.
TABLE_TAGS = {"div", "table", "caption", "thead", "tbody", "tr", "th", "td", "em", "p"}


class Table(html.parser.HTMLParser):
    """A rendered list read back: `caption`, `head` and `body` (rows of cell
    texts, entities resolved), `titles` (the title attribute of each cell of
    the head's second row), `footer` (the text after the table) and `tags`."""

    def __init__(self, text):
        super().__init__()
        self.caption, self.footer = None, None
        self.head, self.body, self.titles, self.tags = [], [], [], set()
        self._part, self._row, self._text = None, None, None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag in ("thead", "tbody"):
            self._part = self.head if tag == "thead" else self.body
        elif tag == "tr":
            self._row = []
            self._part.append(self._row)
        elif tag in ("th", "td"):
            self._text = []
            self._row.append(self._text)
            if self._part is self.head and len(self.head) == 2:
                self.titles.append(dict(attrs).get("title"))
        elif tag in ("caption", "p"):
            self._text = []

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self._row[-1] = "".join(self._text)
        elif tag == "caption":
            self.caption = "".join(self._text)
        elif tag == "p":
            self.footer = "".join(self._text)
        if tag in ("th", "td", "caption", "p"):
            self._text = None

    def handle_data(self, data):
        if self._text is not None:
            self._text.append(data)


def list_of(name, rows, symbols=None):
    cls = getattr(vantrel, name)
    ticks = getattr(vantrel, name + "List")([cls(**sample_kwargs(name, r)) for r in range(rows)])
    return ticks if symbols is None else with_presence(ticks, symbols=symbols)


def cell(value):
    """A value as the table shows it: as Python prints it."""
    return "None" if value is None else repr(value) if isinstance(value, float) else str(value)


def expected_columns(name, symbol):
    """(name, attribute or None, Python annotation, Arrow type) of every
    column of the family, from the tick table; the list's symbol column
    first when it carries one."""
    arrow = {c: a for c, a, _, _ in tick_table.arrow_columns(BY_NAME[name])}
    out = [("symbol", None, "str", "Utf8")] if symbol else []
    return out + [(column, attribute, gen_py_ticks.PY_ANNOTATIONS[kind], arrow[column])
                  for attribute, column, kind, _ in tick_table.py_columns(BY_NAME[name])]


def expected_row(index, tick, symbol, columns):
    return [str(index)] + [cell(symbol if a is None else getattr(tick, a)) for _, a, _, _ in columns]


# ---- The table of every family ------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_the_table_of_every_family_shows_its_first_and_last_rows_under_typed_columns(name):
    symbols = [f"S{r % 3}" for r in range(12)]
    ticks = list_of(name, 12, symbols)
    table = Table(ticks._repr_html_())
    columns = expected_columns(name, name not in OWN_SYMBOL)
    assert table.tags <= TABLE_TAGS
    assert table.head == [[""] + [c for c, _, _, _ in columns], [""] + [a for _, _, a, _ in columns]]
    assert table.titles == [None] + [f"Arrow {arrow}" for _, _, _, arrow in columns]
    shown = [0, 1, 2, 3, 4, 7, 8, 9, 10, 11]
    want = [expected_row(i, ticks[i], symbols[i], columns) for i in shown]
    assert table.body == want[:5] + [["\u2026"] * (len(columns) + 1)] + want[5:]
    assert table.caption == repr(ticks)
    assert table.footer == f"12 rows \u00d7 {len(columns)} columns"


# Five rows at each end: up to ten rows the ends meet, each row once and no
# ellipsis; from eleven a row is left out.
@pytest.mark.parametrize("rows, shown", [
    (0, []), (1, [0]), (5, list(range(5))), (6, list(range(6))), (7, list(range(7))), (9, list(range(9))),
    (10, list(range(10))), (11, [0, 1, 2, 3, 4, None, 6, 7, 8, 9, 10]),
])
def test_a_short_list_shows_every_row_and_an_empty_one_its_columns(rows, shown):
    ticks = list_of("QuoteTick", rows)
    table = Table(ticks._repr_html_())
    columns = expected_columns("QuoteTick", False)
    assert table.head[0] == [""] + [c for c, _, _, _ in columns]
    ellipsis = ["\u2026"] * (len(columns) + 1)
    assert table.body == [ellipsis if i is None else expected_row(i, ticks[i], None, columns) for i in shown]
    assert table.footer == f"{rows} rows \u00d7 {len(columns)} columns"
    assert table.caption == repr(ticks) and table.caption.startswith(f"QuoteTickList({rows} rows")


def test_the_table_shows_the_columns_the_list_carries_in_record_order():
    ticks = with_presence(list_of("GreeksAllTick", 2), columns=["underlying_price", "lambda", "ms_of_day"],
                          common_symbol="SPY")
    table = Table(ticks._repr_html_())
    assert table.head == [["", "symbol", "ms_of_day", "lambda", "underlying_price"],
                          ["", "str", "int", "float", "float"]]
    assert table.body == [[str(i), "SPY", str(t.ms_of_day), repr(t.lambda_), repr(t.underlying_price)]
                          for i, t in enumerate(ticks)]
    assert table.footer == "2 rows \u00d7 4 columns"


HOSTILE = ['<script>alert("x")</script>', "a&b", "<b>'q'</b>"]


@pytest.mark.parametrize("name", ["TradeTick", "OptionContract"])
def test_every_text_is_escaped(name):
    if name == "OptionContract":
        ticks = vantrel.OptionContractList([vantrel.OptionContract(symbol=s, right="C") for s in HOSTILE])
    else:
        ticks = list_of(name, 3, HOSTILE)
    text = ticks._repr_html_()
    table = Table(text)
    assert table.tags <= TABLE_TAGS and "<script>" not in text and "<b>" not in text
    column = table.head[0].index("symbol")
    assert [row[column] for row in table.body] == HOSTILE
    assert table.caption == repr(ticks)
    assert '"<script>alert(\\"x\\")</script>"' in table.caption


def test_a_row_past_a_short_symbol_list_shows_an_empty_symbol():
    ticks = with_presence(list_of("TradeTick", 3), symbols=["AAPL"])
    assert [row[1] for row in Table(ticks._repr_html_()).body] == ["AAPL", "", ""]


# ---- The repr -----------------------------------------------------------------

def trade(ms, date=DAY, **more):
    return vantrel.TradeTick(ms_of_day=ms, date=date, **more)


def trades(*ticks, **presence):
    listed = vantrel.TradeTickList(list(ticks))
    return with_presence(listed, **presence) if presence else listed


OPEN, CLOSE = 34_200_001, 57_600_000
NO_DATE = [c for c in tick_table.TICKS[0]["columns"] if c != "date"]

REPRS = [
    ("empty", lambda: vantrel.TradeTickList(), "TradeTickList(0 rows)"),
    ("empty with a symbol", lambda: trades(common_symbol="AAPL"), "TradeTickList(0 rows, AAPL)"),
    ("one row", lambda: trades(trade(OPEN), common_symbol="AAPL"),
     "TradeTickList(1 rows, AAPL, 2024-01-02 09:30:00.001)"),
    ("a day", lambda: trades(trade(OPEN), *[trade(40_000_000)] * 1_234_565, trade(CLOSE), common_symbol="AAPL"),
     "TradeTickList(1,234,567 rows, AAPL, 2024-01-02 09:30:00.001 \u2013 16:00:00.000)"),
    ("two days", lambda: trades(trade(OPEN), trade(CLOSE, date=20240103)),
     "TradeTickList(2 rows, 2024-01-02 09:30:00.001 \u2013 2024-01-03 16:00:00.000)"),
    ("the first and last rows, in list order", lambda: trades(trade(CLOSE), trade(OPEN), trade(45_000_000)),
     "TradeTickList(3 rows, 2024-01-02 16:00:00.000 \u2013 12:30:00.000)"),
    ("no date on the wire", lambda: trades(trade(OPEN), trade(CLOSE), columns=NO_DATE),
     "TradeTickList(2 rows, 09:30:00.001 \u2013 16:00:00.000)"),
    ("no time on the wire", lambda: trades(trade(OPEN), trade(CLOSE, date=20240105), columns=["date", "price"]),
     "TradeTickList(2 rows, 2024-01-02 \u2013 2024-01-05)"),
    ("neither on the wire", lambda: trades(trade(OPEN), columns=["price"], common_symbol="AAPL"),
     "TradeTickList(1 rows, AAPL)"),
    ("a row without a date", lambda: trades(trade(OPEN, date=0), trade(CLOSE)),
     "TradeTickList(2 rows, 09:30:00.001 \u2013 2024-01-02 16:00:00.000)"),
    ("three symbols", lambda: trades(*[trade(OPEN)] * 4, symbols=["AAPL", "MSFT", "AAPL", "SPY"]),
     "TradeTickList(4 rows, AAPL, MSFT, SPY, 2024-01-02 09:30:00.001)"),
    ("five symbols", lambda: trades(*[trade(OPEN)] * 6, symbols=["AAPL", "MSFT", "SPY", "QQQ", "MSFT", "IWM"]),
     "TradeTickList(6 rows, AAPL, MSFT, +3 more, 2024-01-02 09:30:00.001)"),
    ("1,001 symbols", lambda: trades(*[trade(OPEN)] * 1001, symbols=[f"S{i}" for i in range(1001)]),
     "TradeTickList(1,001 rows, S0, S1, +999 more, 2024-01-02 09:30:00.001)"),
    ("rows without a symbol", lambda: trades(*[trade(OPEN)] * 3, symbols=["", "AAPL", ""]),
     "TradeTickList(3 rows, AAPL, 2024-01-02 09:30:00.001)"),
    # Lists whose symbols do not match their rows are never made; shown,
    # they name the rows' own symbols only.
    ("more symbols than rows", lambda: trades(trade(OPEN), symbols=["AAPL", "MSFT"]),
     "TradeTickList(1 rows, AAPL, 2024-01-02 09:30:00.001)"),
    ("fewer symbols than rows", lambda: trades(trade(OPEN), trade(CLOSE), symbols=["AAPL"]),
     "TradeTickList(2 rows, AAPL, 2024-01-02 09:30:00.001 \u2013 16:00:00.000)"),
    ("symbols that read as more than one", lambda: trades(*[trade(OPEN)] * 3, symbols=["BRK B", "A,B", "X\n"]),
     'TradeTickList(3 rows, "BRK B", "A,B", "X\\n", 2024-01-02 09:30:00.001)'),
    ("symbols the quoting escapes", lambda: trades(trade(OPEN), trade(OPEN), symbols=["SPY\u200b", "\u00e9t\u00e9"]),
     'TradeTickList(2 rows, "SPY\\u{200b}", \u00e9t\u00e9, 2024-01-02 09:30:00.001)'),
    ("times past the day and before it", lambda: trades(trade(-5), trade(90_000_000)),
     "TradeTickList(2 rows, 2024-01-02 -5 \u2013 25:00:00.000)"),
    ("a date that is no date", lambda: trades(trade(OPEN, date=123), trade(OPEN, date=20241399)),
     "TradeTickList(2 rows, 123 09:30:00.001 \u2013 20241399 09:30:00.001)"),
    ("end of day: the report's time", lambda: vantrel.EodTickList(
        [vantrel.EodTick(date=DAY, created_ms_of_day=61_200_000, last_trade_ms_of_day=57_599_000),
         vantrel.EodTick(date=20240103, created_ms_of_day=61_200_500)]),
     "EodTickList(2 rows, 2024-01-02 17:00:00.000 \u2013 2024-01-03 17:00:00.500)"),
    ("dates only", lambda: vantrel.InterestRateTickList(
        [vantrel.InterestRateTick(date=DAY, rate=5.3), vantrel.InterestRateTick(date=20240131, rate=5.31)]),
     "InterestRateTickList(2 rows, 2024-01-02 \u2013 2024-01-31)"),
    ("a calendar", lambda: vantrel.CalendarDayList(
        [vantrel.CalendarDay(date=DAY, open_time=OPEN, status="open"),
         vantrel.CalendarDay(date=20241231, status="early_close")]),
     "CalendarDayList(2 rows, 2024-01-02 \u2013 2024-12-31)"),
    ("option contracts: their own symbols, no span", lambda: vantrel.OptionContractList(
        [vantrel.OptionContract(symbol=s, expiration=20240119, strike=450.0, right="C") for s in ("SPY", "AAPL", "SPY")]),
     "OptionContractList(3 rows, SPY, AAPL)"),
]


@pytest.mark.parametrize("make, shown", [(m, s) for _, m, s in REPRS], ids=[c for c, _, _ in REPRS])
def test_repr(make, shown):
    assert repr(make()) == shown


def clock(ms):
    return (datetime.datetime(2000, 1, 1) + datetime.timedelta(milliseconds=ms)).strftime("%H:%M:%S.%f")[:-3]


def expected_repr(name, ticks):
    """The repr of a Python-built list of the family (every column carried,
    no list symbol): an option contract list names its rows' symbols; the
    span is the first and last rows' date and first time of day, as the
    tick table names them, and there is none without a date."""
    stamps = tick_table.py_timestamps(BY_NAME[name])
    time = stamps[0][1] if stamps else None
    items = [f"{len(ticks)} rows"]
    if name in OWN_SYMBOL:
        items += sorted({t.symbol for t in ticks}, key=[t.symbol for t in ticks].index)

    def stamp(t):
        day = datetime.datetime.strptime(str(t.date), "%Y%m%d").strftime("%Y-%m-%d")
        return day if time is None else f"{day} {clock(getattr(t, time))}"

    if len(ticks) and "date" in BY_NAME[name]["columns"]:
        first, last = stamp(ticks[0]), stamp(ticks[-1])
        items.append(first if first == last else first + DASH + last)
    return f"{name}List({', '.join(items)})"


@pytest.mark.parametrize("name", NAMES)
def test_repr_of_every_family(name):
    for rows in (0, 1, 3):
        ticks = list_of(name, rows)
        assert repr(ticks) == expected_repr(name, ticks)


def test_a_fetched_list_shows_its_symbol_and_its_trading_span(trusted_peers, client_config):
    client_config.bulk_fetch = "off"
    with vantrel.Client(api_key="key-1", config=client_config) as client:
        ticks = client.market_data.stock_history_trade("AAPL", date=str(DAY))
    want = datasets.TradingDay(**trusted_peers.dataset).trades("AAPL", DAY)
    assert len(ticks) == len(want) >= 1000
    assert repr(ticks) == (f"TradeTickList({len(want):,} rows, AAPL, 2024-01-02 {clock(want[0].ms_of_day)}"
                           f"{DASH}{clock(want[-1].ms_of_day)})")
    table = Table(ticks._repr_html_())
    assert table.head[0] == ["", "symbol", *datasets.TRADE_COLUMNS]
    assert [row[:3] for row in table.body[:5]] == [[str(i), "AAPL", str(w.ms_of_day)] for i, w in enumerate(want[:5])]
    assert table.footer == f"{len(want):,} rows \u00d7 {len(datasets.TRADE_COLUMNS) + 1} columns"


# ---- The hook, its stub and the renderer's import --------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_every_list_class_has_the_display_hook(name):
    cls = getattr(vantrel, name + "List")
    assert cls._repr_html_.__text_signature__ == "($self)"
    assert "notebook" in cls._repr_html_.__doc__


def test_the_renderer_is_imported_on_the_first_display_and_imports_no_optional_module():
    code = (
        "import sys, vantrel\n"
        "heavy = ('vantrel._display', 'IPython', 'pandas', 'polars', 'pyarrow', 'dask', 'tqdm')\n"
        "assert not [m for m in heavy if m in sys.modules]\n"
        "ticks = vantrel.TradeTickList([vantrel.TradeTick(ms_of_day=1, date=20240102)])\n"
        "assert 'vantrel._display' not in sys.modules\n"
        "print(repr(ticks))\n"
        "assert 'vantrel._display' in sys.modules\n"
        "assert ticks._repr_html_().startswith('<div')\n"
        "print(sorted(m for m in heavy[1:] if m in sys.modules))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["TradeTickList(1 rows, 2024-01-02 00:00:00.001)", "[]"]


def test_the_module_run_from_its_build_tree_finds_the_renderer():
    build = os.environ.get("VANTREL_CPP_BUILD")
    if not build:
        pytest.skip("VANTREL_CPP_BUILD is not set (the Makefile's py-test sets it)")
    folder = os.path.abspath(os.path.join(ROOT, build, "python"))
    code = ("import vantrel\n"
            f"assert vantrel.__file__.startswith({folder!r}), vantrel.__file__\n"
            "print(repr(vantrel.PriceTickList([vantrel.PriceTick(ms_of_day=1, date=20240102)])))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": folder})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "PriceTickList(1 rows, 2024-01-02 00:00:00.001)\n"


def run_in_a_copy_of_the_module(tmp_path, code):
    """`code` run by a child interpreter that imports a copy of the module
    made without its package folder (no renderer to import)."""
    copy_module(tmp_path)
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import vantrel\n"
            "assert vantrel.__file__.startswith(sys.argv[1]), vantrel.__file__\n" + code)
    return subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")})


def test_a_copy_of_the_module_without_its_package_folder_still_reprs_its_lists(tmp_path):
    # No renderer to import: the plain form, never an error.
    out = run_in_a_copy_of_the_module(
        tmp_path, "print(repr(vantrel.PriceTickList([vantrel.PriceTick(ms_of_day=1, date=20240102)])))\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "PriceTickList(1 rows)\n"


def test_a_copy_of_the_module_without_its_package_folder_shows_its_lists_in_a_notebook_as_their_repr(tmp_path):
    # No table to draw: the hook says so (None), and IPython's formatter
    # shows the repr instead of printing a formatter's traceback.
    pytest.importorskip("IPython")
    out = run_in_a_copy_of_the_module(tmp_path, (
        "from IPython.core.formatters import DisplayFormatter\n"
        "ticks = vantrel.PriceTickList([vantrel.PriceTick(ms_of_day=1, date=20240102)])\n"
        "print(repr(ticks._repr_html_()))\n"
        "data, _ = DisplayFormatter().format(ticks)\n"
        "print(sorted(data), data['text/plain'])\n"))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "None\n['text/plain'] PriceTickList(1 rows)\n"
    assert out.stderr == ""
