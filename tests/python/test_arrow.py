"""The Arrow terminals of the typed lists (`to_arrow`, `to_pandas`,
`to_polars`) with the real pyarrow, pandas and polars: lists from live calls
to the TLS market-data stand-in, lists built in Python from tick objects of
all 23 types, recorded responses of each family decoded by
`decode_response_bytes` (chunks from tests/peers/fixtures.py), and
StringList; the pyarrow import paths (capsule and address), the failure
texts, and the lifetime of the exported buffers."""
import gc
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pandas
import polars
import pyarrow as pa
import pyarrow.pandas_compat
import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "codegen"))
import datasets  # noqa: E402
import endpoint_table  # noqa: E402
import fixtures  # noqa: E402
import tick_table  # noqa: E402
from stand_ins import generated_schema  # noqa: E402
from vantrel._extras import install_command  # noqa: E402

DAY = 20240102
# The command that installs the extra here is vantrel._extras's (test_extras.py).
PANDAS_HINT = f"pandas is required for .to_pandas(). Install with: {install_command('pandas')}"
POLARS_HINT = f"polars is not installed. Install it with: {install_command('polars')}"
MISMATCH = "Invalid argument error: all columns in a record batch must have the specified row count"

with_presence = vantrel._testing.tick_list_with_presence
string_list = vantrel._testing.string_list

I32, I64, F64, UTF8 = pa.int32(), pa.int64(), pa.float64(), pa.string()

# The member tables of the trade, quote and trade-and-quote lists, as the
# exported schema must show them: (column, type, nullable).
TRADE_FIELDS = [
    ("ms_of_day", I32, False), ("sequence", I32, False), ("ext_condition1", I32, True),
    ("ext_condition2", I32, True), ("ext_condition3", I32, True), ("ext_condition4", I32, True),
    ("condition", I32, True), ("size", I32, False), ("exchange", I32, True), ("price", F64, False),
    ("condition_flags", I32, False), ("price_flags", I32, False), ("volume_type", I32, False),
    ("records_back", I32, False)]
QUOTE_FIELDS = [
    ("bid_size", I32, False), ("bid_exchange", I32, True), ("bid", F64, False), ("bid_condition", I32, True),
    ("ask_size", I32, False), ("ask_exchange", I32, True), ("ask", F64, False), ("ask_condition", I32, True)]
DATE = [("date", I32, False)]
TAIL = [("expiration", I32, True), ("strike", F64, True), ("right", UTF8, True)]
SYMBOL = [("symbol", UTF8, False)]

# Full schemas (every column present, no symbols) of a few types.
FULL_SCHEMAS = {
    "TradeTick": TRADE_FIELDS + DATE + TAIL,
    "QuoteTick": [("ms_of_day", I32, False)] + QUOTE_FIELDS + DATE + TAIL,
    "TradeQuoteTick": TRADE_FIELDS + [("quote_ms_of_day", I32, False)] + QUOTE_FIELDS + DATE + TAIL,
    "InterestRateTick": [("date", I32, False), ("rate", F64, False)],
    "OptionContract": [("symbol", UTF8, False), ("expiration", I32, False), ("strike", F64, False),
                       ("right", UTF8, False)],
    "CalendarDay": [("date", I32, False), ("open_time", I32, False), ("close_time", I32, False),
                    ("status", UTF8, False)],
    "OhlcTick": [("ms_of_day", I32, False), ("open", F64, False), ("high", F64, False), ("low", F64, False),
                 ("close", F64, False), ("volume", I64, False), ("count", I64, False), ("vwap", F64, False)]
                + DATE + TAIL,
}


def schema_of(fields):
    return pa.schema([pa.field(name, kind, nullable=nullable) for name, kind, nullable in fields])


TICKS = {t["name"]: t for t in tick_table.TICKS}
ARROW_OF_PY_KIND = {"int32": I32, "int32_or_none": I32, "int64": I64, "float64": F64, "float64_or_none": F64,
                    "text": UTF8, "text_or_none": UTF8}


def expected_schema(name):
    """What a Python-built list of the type exports: every column in record
    order under its column name (`lambda` keeps its name), nullable exactly
    where the attribute can read None, no symbol column."""
    return schema_of([(column, ARROW_OF_PY_KIND[kind], kind.endswith("_or_none"))
                      for _, column, kind, _ in tick_table.py_columns(TICKS[name])])


def attribute_of(column):
    return tick_table.PY_ATTRIBUTES.get(column, column)


def attribute_rows(ticks, columns):
    """The rows as the tick objects read them, keyed by column name."""
    return [{c: getattr(t, attribute_of(c)) for c in columns} for t in ticks]


def assert_table_reads_as_ticks(table, ticks):
    """Every column but the list's symbol column holds, row for row, what the
    tick objects' attributes read: None exactly where they read None. (An
    option contract's own `symbol` is a column of its record.)"""
    own = ticks.to_list()[0] if len(ticks) else None
    columns = [c for c in table.column_names if c != "symbol" or isinstance(own, vantrel.OptionContract)]
    assert table.num_rows == len(ticks)
    assert table.select(columns).to_pylist() == attribute_rows(ticks, columns)
    assert all(table.column(c).num_chunks == 1 for c in table.column_names)


# --------------------------------------------------------- Python-built lists

TEXTS = {"status": ("open", "early_close", "full_close", "weekend"), "right": ("", "C", "P"),
         "symbol": ("SPXW", "AAPL", "\u00e9t\u00e9")}


def value(kind, column, row, col):
    """A distinct value of the attribute's kind for row `row`. The contract
    tail walks its cases: row 0 has no contract (with a stored strike that
    must not show), row 1 a contract with strike 0.0 and a call, row 2 a put;
    optional codes go None, 0, a value."""
    if column == "expiration" and kind == "int32_or_none":
        return (None, 20240119, 20240216)[row % 3]
    if column == "strike" and kind == "float64_or_none":
        return (105.0, 0.0, 100.5)[row % 3]
    if column == "right" and kind == "text_or_none":
        return (None, "C", "P")[row % 3]
    if kind == "int32":
        return 1_000 * row + col
    if kind == "int64":
        return 2 ** 40 + 10 * row + col
    if kind == "float64":
        return row + col / 8
    if kind == "int32_or_none":
        return (None, 0, 7 + col)[row % 3]
    if kind == "text":
        return TEXTS[column][row % len(TEXTS[column])]
    raise AssertionError(f"no value for {column} of kind {kind}")


def python_list(name, rows=3):
    tick_class = getattr(vantrel, name)
    cols = tick_table.py_columns(TICKS[name])
    ticks = [tick_class(**{attr: value(kind, column, r, i) for i, (attr, column, kind, _) in enumerate(cols)})
             for r in range(rows)]
    return getattr(vantrel, name + "List")(ticks)


ALL_TYPES = sorted(TICKS)


@pytest.mark.parametrize("name", ALL_TYPES)
def test_a_python_built_list_exports_every_column_and_no_symbol(name):
    ticks = python_list(name)
    table = ticks.to_arrow()
    assert isinstance(table, pa.Table)
    assert table.schema.equals(expected_schema(name), check_metadata=True)
    assert table.schema.metadata is None
    assert_table_reads_as_ticks(table, ticks)


@pytest.mark.parametrize("name", sorted(FULL_SCHEMAS))
def test_full_schemas_match_the_member_tables(name):
    assert python_list(name).to_arrow().schema.equals(schema_of(FULL_SCHEMAS[name]))


def test_greeks_keep_their_own_order_and_lambda_its_name():
    eod = python_list("GreeksEodTick").to_arrow().schema
    assert len(eod) == 43
    assert (eod.field("volume").type, eod.field("count").type) == (I64, I64)
    assert eod.names.index("lambda") == eod.names.index("epsilon") + 1
    every = python_list("GreeksAllTick").to_arrow().schema
    assert every.names[:5] == ["ms_of_day", "bid", "ask", "implied_volatility", "delta"]
    assert eod.names[:5] == ["ms_of_day", "open", "high", "low", "close"]


def test_the_contract_tail_rules():
    table = python_list("TradeTick").to_arrow()
    # Row 0: no contract, its stored strike 105.0 hidden; row 1: strike 0.0
    # kept; row 2: a put. exchange: absent, a held 0, a value.
    assert table.column("expiration").to_pylist() == [None, 20240119, 20240216]
    assert table.column("strike").to_pylist() == [None, 0.0, 100.5]
    assert table.column("right").to_pylist() == [None, "C", "P"]
    assert table.column("exchange").to_pylist() == [None, 0, 15]
    contracts = python_list("OptionContract").to_arrow()
    assert contracts.column("right").to_pylist() == ["", "C", "P"]
    assert contracts.column("right").null_count == 0


def test_nan_and_infinities_stay_values():
    ticks = vantrel.PriceTickList([vantrel.PriceTick(ms_of_day=1, price=p, date=DAY)
                                   for p in (float("nan"), float("inf"), float("-inf"))])
    prices = ticks.to_arrow().column("price")
    assert prices.null_count == 0
    got = prices.to_pylist()
    assert got[0] != got[0] and got[1:] == [float("inf"), float("-inf")]


@pytest.mark.parametrize("name", ALL_TYPES)
def test_an_empty_list_keeps_the_types_and_flags(name):
    table = getattr(vantrel, name + "List")().to_arrow()
    assert table.num_rows == 0
    assert table.schema.equals(expected_schema(name))


# ------------------------------------------------------- presence and symbols

def test_projection_keeps_the_record_order_and_a_symbol_name_adds_nothing():
    ticks = with_presence(python_list("TradeTick"), columns=["right", "price", "symbol", "bogus", "ms_of_day"])
    table = ticks.to_arrow()
    assert table.column_names == ["ms_of_day", "price", "right"]
    assert_table_reads_as_ticks(table, ticks)


@pytest.mark.parametrize("symbols, common, column", [
    (["A", "B", "C"], None, ["A", "B", "C"]),
    (None, "SPY", ["SPY"] * 3),
    (["A", "B", "C"], "SPY", ["A", "B", "C"]),  # the per-row list wins
])
def test_the_symbol_column_leads(symbols, common, column):
    table = with_presence(python_list("QuoteTick"), symbols=symbols, common_symbol=common).to_arrow()
    assert table.schema.field(0) == pa.field("symbol", UTF8, nullable=False)
    assert table.column(0).to_pylist() == column
    assert table.column_names[1:] == expected_schema("QuoteTick").names


@pytest.mark.parametrize("rows, columns, common, shape, names", [
    (3, [], None, (3, 0), []),
    (0, [], None, (0, 0), []),
    (3, [], "SPY", (3, 1), ["symbol"]),
    (0, None, "SPY", (0, 19), ["symbol"] + expected_schema("TradeTick").names),
])
def test_zero_row_and_zero_column_tables_import(rows, columns, common, shape, names):
    ticks = with_presence(python_list("TradeTick", rows), columns=columns, common_symbol=common)
    table = ticks.to_arrow()
    assert table.shape == shape
    assert table.column_names == names
    assert ticks.to_pandas().shape == shape
    assert ticks.to_polars().shape == shape


@pytest.mark.parametrize("symbols", [["A", "B"], ["A", "B", "C", "D"]])
@pytest.mark.parametrize("method", ["to_arrow", "to_pandas", "to_polars"])
def test_a_symbol_count_mismatch_raises_before_pyarrow_is_touched(monkeypatch, method, symbols):
    ticks = with_presence(python_list("TradeTick"), symbols=symbols)
    before = ticks.to_list()
    for name in ("pyarrow", "pandas", "polars"):
        monkeypatch.setitem(sys.modules, name, None)
    for _ in range(2):  # the list is unchanged and the call can be repeated
        with pytest.raises(RuntimeError) as info:
            getattr(ticks, method)()
        assert str(info.value) == MISMATCH
    monkeypatch.undo()
    assert [repr(t) for t in ticks.to_list()] == [repr(t) for t in before]


@pytest.mark.parametrize("method", ["to_arrow", "to_pandas", "to_polars"])
def test_a_missing_pyarrow_raises_its_import_error(monkeypatch, method):
    ticks = python_list("TradeTick")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as info:
        getattr(ticks, method)()
    assert "pyarrow" in str(info.value)
    assert str(info.value) not in (PANDAS_HINT, POLARS_HINT)


# -------------------------------------------------------- the pyarrow import

PYARROW_READER = pa.RecordBatchReader


class AddressOnly:
    """A RecordBatchReader without the capsule interface: the address path."""
    addresses = []

    @classmethod
    def _import_from_c(cls, address):
        cls.addresses.append(address)
        return PYARROW_READER._import_from_c(address)


def test_the_address_path_gives_the_same_table_as_the_capsule_path(monkeypatch):
    ticks = with_presence(python_list("TradeQuoteTick", 5), symbols=list("abcde"))
    by_capsule = ticks.to_arrow()
    AddressOnly.addresses = []
    monkeypatch.setattr(pa, "RecordBatchReader", AddressOnly)
    by_address = ticks.to_arrow()
    assert [type(a) for a in AddressOnly.addresses] == [int]
    assert by_address.equals(by_capsule, check_metadata=True)
    assert by_address.schema.equals(by_capsule.schema, check_metadata=True)
    string_table = string_list(["x", "y"], "symbol").to_arrow()
    assert string_table.column(0).to_pylist() == ["x", "y"]


class CapsuleRefused:
    @classmethod
    def _import_from_c_capsule(cls, capsule):
        raise ValueError("refused capsule")


class AddressRefused:
    @classmethod
    def _import_from_c(cls, address):
        raise ValueError("refused address")


class LookupFails:
    @property
    def _import_from_c_capsule(self):
        raise ValueError("lookup failed")


@pytest.mark.parametrize("reader, error, message", [
    (CapsuleRefused, ValueError, "refused capsule"),
    (AddressRefused, ValueError, "refused address"),
    (LookupFails(), ValueError, "lookup failed"),
    (object(), AttributeError, "_import_from_c"),
])
def test_errors_of_the_import_pass_unchanged(monkeypatch, reader, error, message):
    ticks = python_list("OhlcTick")
    monkeypatch.setattr(pa, "RecordBatchReader", reader)
    with pytest.raises(error, match=message):
        ticks.to_arrow()
    monkeypatch.undo()
    assert ticks.to_arrow().num_rows == 3


def test_a_missing_record_batch_reader_raises_the_attribute_error(monkeypatch):
    monkeypatch.delattr(pa, "RecordBatchReader")
    with pytest.raises(AttributeError, match="RecordBatchReader"):
        python_list("PriceTick").to_arrow()


# ------------------------------------------------------------------- lifetime

def test_the_table_outlives_its_list_and_drops_on_another_thread():
    ticks = with_presence(python_list("GreeksAllTick", 50), common_symbol="SPXW")
    want = ticks.to_arrow().to_pylist()
    table = ticks.to_arrow()
    frame = ticks.to_pandas()
    del ticks
    gc.collect()
    assert table.to_pylist() == want
    assert frame["symbol"].tolist() == ["SPXW"] * 50
    box = [table]
    del table
    seen = []

    def last_owner():
        seen.append(box.pop().num_rows)  # the last reference goes here

    t = threading.Thread(target=last_owner)
    t.start()
    t.join()
    assert seen == [50] and not box
    gc.collect()


def test_threads_convert_one_list_at_the_same_time():
    ticks = python_list("TradeGreeksAllTick", 3_000)
    want = ticks.to_arrow()
    got = [None] * 6
    start = threading.Barrier(len(got))

    def convert(i):
        start.wait()
        got[i] = ticks.to_arrow()

    threads = [threading.Thread(target=convert, args=(i,)) for i in range(len(got))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(table.equals(want) for table in got)


HOSTILE = textwrap.dedent("""
    import resource
    import pyarrow
    import vantrel

    tick = vantrel.GreeksEodTick(ms_of_day=1, volume=2, count=3, delta=0.5, expiration=20240119, strike=100.0,
                                 right="C")
    ticks = vantrel.GreeksEodTickList([tick] * 400_000)
    small = ticks[:3]
    small.to_arrow()  # pyarrow's import machinery is mapped before the limit

    def vm_bytes():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (32 << 20), hard))
    try:
        ticks.to_arrow()
        print("built")
    except MemoryError:
        print("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(small.to_arrow().num_rows, ticks.to_arrow().num_rows)
""")


def test_running_out_of_memory_while_building_raises_memory_error_and_the_process_goes_on():
    # 400,000 rows of 43 columns need far more than the 32 MiB left.
    run = subprocess.run([sys.executable, "-c", HOSTILE], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "3", "400000"]


# ----------------------------------------------------------------- StringList

@pytest.mark.parametrize("values, column", [
    ([], "symbol"),
    (["AAPL", "MSFT", "SPY"], "symbol"),
    (["20240102", "20240103"], "date"),
    (["\u00e9t\u00e9", "", "\u65e5\u672c"], "strike"),
])
def test_a_string_list_gives_one_non_nullable_text_column(values, column):
    strings = string_list(values, column)
    table = strings.to_arrow()
    assert table.schema.equals(pa.schema([pa.field(column, UTF8, nullable=False)]), check_metadata=True)
    assert table.column(0).to_pylist() == values
    frame = strings.to_pandas()
    assert list(frame.columns) == [column] and frame[column].tolist() == values
    pl_frame = strings.to_polars()
    assert pl_frame.columns == [column] and pl_frame[column].to_list() == values
    assert pl_frame.schema[column] == polars.String


# ------------------------------------------------------------ pandas / polars

@pytest.mark.parametrize("ticks", [
    pytest.param(lambda: python_list("TradeTick", 7), id="trade"),
    pytest.param(lambda: with_presence(python_list("GreeksEodTick", 4), symbols=list("wxyz")), id="greeks-eod"),
    pytest.param(lambda: python_list("CalendarDay", 4), id="calendar"),
    pytest.param(lambda: string_list(["a", "b"], "expiration"), id="strings"),
])
def test_frames_carry_the_tables_columns_and_values(ticks):
    ticks = ticks()
    table = ticks.to_arrow()
    frame = ticks.to_pandas()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == table.column_names
    assert frame.equals(table.to_pandas())
    pl_frame = ticks.to_polars()
    assert isinstance(pl_frame, polars.DataFrame)
    assert pl_frame.columns == table.column_names
    # polars keeps the nulls and the integer types: its rows are the table's.
    assert pl_frame.to_dicts() == table.to_pylist()


def test_pandas_reads_nulls_as_missing():
    frame = python_list("TradeTick").to_pandas()
    assert frame["exchange"].isna().tolist() == [True, False, False]
    assert frame["strike"].isna().tolist() == [True, False, False]
    assert frame["right"].tolist()[1:] == ["C", "P"]


def raiser(exc):
    def convert(*args, **kwargs):
        raise exc
    return convert


@pytest.mark.parametrize("exc, hinted", [
    (ImportError("pandas deep inside"), True),
    (ModuleNotFoundError("No module named 'pandas'"), True),
    (ValueError("not an import error"), False),
])
def test_to_pandas_replaces_only_import_errors(monkeypatch, exc, hinted):
    monkeypatch.setattr(pyarrow.pandas_compat, "table_to_dataframe", raiser(exc))
    for ticks in (python_list("QuoteTick"), string_list(["x"], "symbol")):
        with pytest.raises(Exception) as info:
            ticks.to_pandas()
        if hinted:
            assert type(info.value) is ImportError and str(info.value) == PANDAS_HINT
        else:
            assert info.value is exc


def test_to_pandas_without_pandas_gives_the_hint(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError) as info:
        python_list("EodTick").to_pandas()
    assert str(info.value) == PANDAS_HINT


class BrokenImport:
    """A finder that fails the import of one module with a non-import error."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise RuntimeError(f"{fullname} is broken")
        return None


@pytest.mark.parametrize("how", ["missing", "broken"])
def test_to_polars_replaces_any_failed_import(monkeypatch, how):
    if how == "missing":
        monkeypatch.setitem(sys.modules, "polars", None)
    else:
        monkeypatch.delitem(sys.modules, "polars")
        monkeypatch.setattr(sys, "meta_path", [BrokenImport("polars")] + sys.meta_path)
    for ticks in (python_list("OpenInterestTick"), string_list(["x"], "symbol")):
        with pytest.raises(ImportError) as info:
            ticks.to_polars()
        assert type(info.value) is ImportError and str(info.value) == POLARS_HINT


@pytest.mark.parametrize("exc", [ValueError("from_arrow refused"), ImportError("from_arrow's own import")])
def test_errors_of_from_arrow_pass_unchanged(monkeypatch, exc):
    monkeypatch.setattr(polars, "from_arrow", raiser(exc))
    with pytest.raises(type(exc)) as info:
        python_list("MarketValueTick").to_polars()
    assert info.value is exc


# ------------------------------------------------------------ decoded lists

@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return fixtures.load_schema(str(generated_schema(tmp_path_factory.mktemp("schema"))))


def endpoint_of(name):
    """One endpoint whose response decodes into a list of the type."""
    return min(e for e, b in endpoint_table.BUILDERS.items() if b["tick"] == name)


def decoded(pb, name, **sample):
    chunks = fixtures.sample_response(pb, name, rows=6, chunk_rows=2, **sample)
    return vantrel.decode_response_bytes(endpoint_of(name), chunks)


@pytest.mark.parametrize("symbols", [None, "shared", "per_row"])
@pytest.mark.parametrize("name", ALL_TYPES)
def test_a_decoded_list_of_each_family_exports_its_response(pb, name, symbols):
    ticks = decoded(pb, name, symbols=symbols)
    table = ticks.to_arrow()
    full = expected_schema(name)
    own_symbol = name == "OptionContract"
    if symbols is None or own_symbol:
        assert table.schema.equals(full, check_metadata=True)
    else:
        assert table.schema.field(0) == pa.field("symbol", UTF8, nullable=False)
        assert table.schema.remove(0).equals(full, check_metadata=True)
        sent = ["AAPL"] * 6 if symbols == "shared" else ["AAPL", "MSFT", "SPY", None, "MSFT", "SPY"]
        got = table.column("symbol").to_pylist()
        assert [g for g, w in zip(got, sent) if w is not None] == [w for w in sent if w is not None]
    assert_table_reads_as_ticks(table, ticks)


PARTIAL = [
    ("TradeTick", ["ms_of_day", "size", "price", "date"]),
    ("QuoteTick", ["ms_of_day", "bid", "ask", "expiration", "strike", "right"]),
    ("GreeksAllTick", ["ms_of_day", "lambda", "delta", "underlying_price"]),
]


@pytest.mark.parametrize("name, columns", PARTIAL, ids=[n for n, _ in PARTIAL])
def test_a_decoded_list_exports_only_the_columns_sent(pb, name, columns):
    ticks = decoded(pb, name, symbols="shared", columns=columns)
    table = ticks.to_arrow()
    full = expected_schema(name)
    kept = [f for f in full if f.name in columns]  # record order, whatever order was asked
    assert table.schema.equals(schema_of(SYMBOL + [(f.name, f.type, f.nullable) for f in kept]))
    assert_table_reads_as_ticks(table, ticks)


# -------------------------------------------------------------- live lists

@pytest.fixture
def client(client_config):
    client_config.bulk_fetch = "off"
    with vantrel.Client(api_key="key-1", config=client_config) as c:
        yield c


# (method, its arguments, the columns the stand-in sends, the rows it sends).
LIVE = [
    ("stock_history_trade", {}, TRADE_FIELDS + DATE, lambda day: day.trades("AAPL", DAY)),
    ("stock_history_quote", {"interval": "1m"}, [("ms_of_day", I32, False)] + QUOTE_FIELDS + DATE,
     lambda day: day.sampled_quotes("AAPL", DAY, 60_000)),
    ("stock_history_trade_quote", {},
     TRADE_FIELDS + [("quote_ms_of_day", I32, False)] + QUOTE_FIELDS + DATE, lambda day: day.trade_quotes("AAPL", DAY)),
]


@pytest.mark.parametrize("method, kwargs, fields, rows_of", LIVE, ids=[m for m, *_ in LIVE])
def test_live_lists_export_the_columns_the_response_sent(trusted_peers, client, method, kwargs, fields, rows_of):
    ticks = getattr(client.market_data, method)("AAPL", date=str(DAY), **kwargs)
    table = ticks.to_arrow()
    # The stand-in sends no contract columns and one symbol for the response.
    assert table.schema.equals(schema_of(SYMBOL + fields), check_metadata=True)
    assert table.column("symbol").to_pylist() == ["AAPL"] * len(ticks)
    assert_table_reads_as_ticks(table, ticks)
    want = rows_of(datasets.TradingDay(**trusted_peers.dataset))
    assert table.num_rows == len(want) > 0
    assert table.column("ms_of_day").to_pylist() == [w.ms_of_day for w in want]
    price = "price" if "price" in table.column_names else "bid"
    assert table.column(price).to_pylist() == pytest.approx(
        [datasets.price_value(getattr(w, price)) for w in want])
    # An empty slice keeps the response's columns and its (empty) symbol column.
    assert ticks[:0].to_arrow().schema.equals(table.schema)
    assert ticks[:0].to_arrow().num_rows == 0
    frame = ticks.to_polars()
    assert frame.columns == table.column_names and frame.height == table.num_rows


# ----------------------------------------------------------------- docstrings

LIST_CLASSES = [getattr(vantrel, n + "List") for n in ALL_TYPES] + [vantrel.StringList]


@pytest.mark.parametrize("cls", LIST_CLASSES, ids=lambda c: c.__name__)
def test_the_terminals_carry_their_signatures_and_documents(cls):
    for name in ("to_arrow", "to_pandas", "to_polars"):
        assert getattr(cls, name).__text_signature__ == "($self)"
    if cls is vantrel.StringList:
        assert cls.to_pandas.__doc__ == "Return a `pandas.DataFrame` with a single `column_name` column."
        assert cls.to_polars.__doc__ == "Return a `polars.DataFrame` with a single `column_name` column."
        assert cls.to_arrow.__doc__ == "Return a `pyarrow.Table` with a single `column_name`-named string column."
    else:
        assert cls.to_pandas.__doc__ == ("Return a `pandas.DataFrame` via `pyarrow.Table.to_pandas()`.\n"
                                         "Requires pandas + pyarrow: `pip install vantrel-py[pandas]`.")
        assert cls.to_polars.__doc__ == ("Return a `polars.DataFrame` via `polars.from_arrow`.\n"
                                         "Requires polars + pyarrow: `pip install vantrel-py[polars]`.")
        assert "pyarrow.Table" in cls.to_arrow.__doc__
