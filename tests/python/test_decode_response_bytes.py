"""decode_response_bytes: recorded ResponseData chunks (written by the
protobuf library through tests/peers/fixtures.py) decoded offline into the
typed list of their endpoint: the endpoint names taken from
codegen/endpoint_table.py, the merge of the chunks under the first-chunk
header rule, the argument checks, every error text, an allocation failure,
and the same chunks answered live by the fake market-data service."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "codegen"))
import endpoint_table  # noqa: E402
import fixtures as fx  # noqa: E402
from fixtures import Null, Number, Price, Text, Timestamp  # noqa: E402
from stand_ins import generated_schema  # noqa: E402

from test_ticks import columns  # noqa: E402

TYPED = {name: b["tick"] for name, b in endpoint_table.BUILDERS.items() if b["tick"]}
UNTYPED = sorted([r["name"] for r in endpoint_table.list_rows()]
                 + [name for name, b in endpoint_table.BUILDERS.items() if not b["tick"]])
CAP = 4_194_304

H = ["ms_of_day", "price", "date"]


def rows3(first=0):
    return [[Number(34_200_000 + i), Price(10_000 + i, 8), Number(20240105)] for i in range(first, first + 3)]


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return fx.load_schema(str(generated_schema(tmp_path_factory.mktemp("schema"))))


def decode(endpoint, chunks):
    return vantrel.decode_response_bytes(endpoint, chunks)


def rows_of(lst, tick):
    names = [a for a, _, _ in columns(tick)]
    return [{a: getattr(t, a) for a in names} for t in lst]


def one_chunk(pb, headers, rows):
    """The same response as a single plain chunk: the reference a merge must
    reproduce."""
    return [fx.response_data(pb, fx.table_bytes(pb, headers, rows), compress=False)]


def raw_response(pb, payload, algo=None, original_size=None):
    msg = pb.ResponseData()
    msg.compressed_data = payload
    if algo is not None:
        msg.compression_description.algo = algo
    if original_size is not None:
        msg.original_size = original_size
    return msg.SerializeToString()


# ---- The endpoint table ------------------------------------------------------

def test_the_typed_endpoints_are_the_table_rows_without_a_text_list():
    assert len(TYPED) == 52
    assert UNTYPED == sorted(["stock_list_symbols", "stock_list_dates", "option_list_symbols", "option_list_dates",
                              "option_list_expirations", "option_list_strikes", "index_list_symbols",
                              "index_list_dates"])


@pytest.mark.parametrize("endpoint", sorted(TYPED))
def test_every_typed_endpoint_merges_its_chunks_into_its_list(pb, endpoint):
    tick = TYPED[endpoint]
    headers, table = fx.sample_table(tick, rows=6, symbols="shared")
    # Three chunks, zstd and plain in turn, headers on the first only.
    got = decode(endpoint, fx.recorded_chunks(pb, headers, table, chunk_rows=2))
    assert type(got) is getattr(vantrel, tick + "List")
    assert len(got) == 6
    assert rows_of(got, tick) == rows_of(decode(endpoint, one_chunk(pb, headers, table)), tick)


def test_cells_read_as_the_live_parser_reads_them(pb):
    headers = ["ms_of_day", "price", "size", "exchange", "date", "root", "extra"]
    rows = [[Number(34_200_000), Price(15_025, 8), Number(100), Null(), Text("2024-01-05"), Text("AAPL"), fx.Unset()],
            [Timestamp(fx.WINTER_MS + 1_000), Number(151), Number(5), Number(57), Number(20240108), Text("AAPL"),
             fx.Unset()]]
    got = decode("stock_history_trade", fx.recorded_chunks(pb, headers, rows, chunk_rows=1)).to_list()
    assert [(t.ms_of_day, t.price, t.size, t.exchange, t.date) for t in got] == [
        (34_200_000, 150.25, 100, None, 20240105), (34_201_000, 151.0, 5, 57, 20240108)]


# ---- Names -------------------------------------------------------------------

NEAR_MISSES = ["", "x", "Stock_history_trade", "STOCK_HISTORY_TRADE", "stock_history_trade ", " stock_history_trade",
               "stock_history_trad", "stock_history_trades", "stock-history-trade", "stock_history_trade\x00",
               "stock_history_trad\u00e9", "calendar_yea", "option_history_trade_greeks_implied_volatility_",
               "stock_history_trade\ud800"]


@pytest.mark.parametrize("endpoint", NEAR_MISSES + UNTYPED)
def test_unknown_names_are_refused_before_any_chunk_is_decoded(endpoint):
    with pytest.raises(ValueError) as info:
        decode(endpoint, [b"\xff\xff", b"not a message"])
    text = str(info.value)
    assert text.startswith(f"decode_response_bytes: unknown endpoint `{endpoint}`")
    assert "codegen/endpoint_table.py" in text


# ---- Arguments -----------------------------------------------------------------

@pytest.mark.parametrize("endpoint, chunks, error, fragment", [
    (5, [], TypeError, "argument 'endpoint' must be str, not int"),
    (b"stock_history_trade", [], TypeError, "argument 'endpoint' must be str, not bytes"),
    ("stock_history_trade", "abc", TypeError, "argument 'chunks' must be a sequence of bytes, not str"),
    ("stock_history_trade", None, TypeError, "argument 'chunks' must be a sequence of bytes, not NoneType"),
    ("stock_history_trade", (c for c in [b""]), TypeError,
     "argument 'chunks' must be a sequence of bytes, not generator"),
    ("stock_history_trade", {b""}, TypeError, "argument 'chunks' must be a sequence of bytes, not set"),
    ("stock_history_trade", b"\x0a\x00", TypeError, "argument 'chunks' item 0 must be bytes, not int"),
    ("stock_history_trade", ["0a00"], TypeError, "argument 'chunks' item 0 must be bytes, not str"),
    ("stock_history_trade", [b"", 5], TypeError, "argument 'chunks' item 1 must be bytes, not int"),
    ("stock_history_trade", [[10, "x"]], TypeError, "argument 'chunks' item 0 holds str at position 1"),
    ("stock_history_trade", [b"", [10, 256]], OverflowError, "argument 'chunks' item 1 holds 256 at position 1"),
    ("stock_history_trade", [[-1]], OverflowError, "argument 'chunks' item 0 holds -1 at position 0"),
    ("stock_history_trade", [[2**70]], OverflowError, f"argument 'chunks' item 0 holds {2**70} at position 0"),
    # The arguments are taken before the name is looked up.
    ("no_such_endpoint", ["0a00"], TypeError, "argument 'chunks' item 0 must be bytes, not str"),
])
def test_wrong_arguments_raise_naming_the_argument(endpoint, chunks, error, fragment):
    with pytest.raises(error) as info:
        decode(endpoint, chunks)
    assert type(info.value) is error
    assert str(info.value).startswith("decode_response_bytes(): " + fragment)


def test_chunks_as_bytes_byte_arrays_or_integer_lists_decode_alike(pb):
    chunks = fx.sample_response(pb, "QuoteTick", rows=5, chunk_rows=2, symbols="per_row")
    want = rows_of(decode("stock_history_quote", chunks), "QuoteTick")
    for form in (tuple(chunks), [bytearray(c) for c in chunks], [list(c) for c in chunks],
                 [memoryview(c) for c in chunks]):
        assert rows_of(vantrel.decode_response_bytes(chunks=form, endpoint="stock_history_quote"),
                       "QuoteTick") == want


def test_the_function_joins_the_module_before_split_date_range():
    names = vantrel.__all__
    assert names.index("decode_response_bytes") + 1 == names.index("split_date_range")
    assert vantrel.decode_response_bytes.__doc__.startswith(
        "decode_response_bytes(endpoint: str, chunks: collections.abc.Sequence[bytes]) -> CalendarDayList | ")


# ---- Merging ---------------------------------------------------------------------

def merged_cases():
    """(id, endpoint, chunks of pb, the single-chunk response it must equal)."""
    return [
        ("no chunks", "calendar_year", lambda pb: [], None),
        ("an empty tuple", "stock_history_trade", lambda pb: (), None),
        ("one empty byte string", "option_list_contracts", lambda pb: [b""], None),
        ("empty byte strings around rows", "stock_history_trade",
         lambda pb: [b"", *fx.recorded_chunks(pb, H, rows3(), chunk_rows=2), b""], (H, rows3())),
        ("headers only on a later chunk", "stock_history_trade",
         lambda pb: fx.recorded_chunks(pb, H, rows3() + rows3(3), chunk_rows=2, header_chunks=[False, True, False]),
         (H, rows3() + rows3(3))),
        ("headers on every chunk", "stock_history_trade",
         lambda pb: fx.recorded_chunks(pb, H, rows3() + rows3(3), chunk_rows=4, header_chunks="every"),
         (H, rows3() + rows3(3))),
        ("a headers-only chunk first", "stock_history_trade",
         lambda pb: [*fx.recorded_chunks(pb, H, []), *fx.recorded_chunks(pb, H, rows3(), header_chunks="none")],
         (H, rows3())),
    ]


@pytest.mark.parametrize("endpoint, chunks, reference", [c[1:] for c in merged_cases()],
                         ids=[c[0] for c in merged_cases()])
def test_chunks_merge_under_the_first_chunk_headers(pb, endpoint, chunks, reference):
    tick = TYPED[endpoint]
    got = decode(endpoint, chunks(pb))
    assert type(got) is getattr(vantrel, tick + "List")
    if reference is None:
        assert len(got) == 0
        # No headers were read: nothing is present, no symbol either.
        assert got.to_arrow().num_columns == 0
    else:
        assert rows_of(got, tick) == rows_of(decode(endpoint, one_chunk(pb, *reference)), tick)


@pytest.mark.parametrize("endpoint, tick", [("stock_history_quote", "QuoteTick"), ("index_snapshot_price", "PriceTick"),
                                            ("calendar_year", "CalendarDay")])
@pytest.mark.parametrize("symbols", ["shared", "per_row"])
def test_the_root_column_gives_the_symbols(pb, endpoint, tick, symbols):
    headers, table = fx.sample_table(tick, rows=6, symbols=symbols)
    got = decode(endpoint, fx.recorded_chunks(pb, headers, table, chunk_rows=4))
    root = headers.index("root")
    want = [row[root].value if isinstance(row[root], Text) else "" for row in table]
    assert got.to_arrow().column("symbol").to_pylist() == want


def test_an_option_contract_root_is_its_symbol_column(pb):
    headers, table = fx.sample_table("OptionContract", rows=5)
    got = decode("option_list_contracts", fx.recorded_chunks(pb, headers, table, chunk_rows=2))
    assert [c.symbol for c in got] == [row[headers.index("root")].value for row in table]
    assert got.to_arrow().column_names.count("symbol") == 1


# ---- Failures ----------------------------------------------------------------------

def decompression(detail):
    """The core error's display text: its kind, then its detail."""
    return f"decompression failed ({detail}): {detail}"


def too_large(size):
    return decompression(f"decompressed payload size {size} exceeds max_message_size {CAP}")


def failure_cases():
    """(id, endpoint, chunks of pb, exception class, exact message or prefix
    ending in "...")."""
    good = lambda pb: fx.recorded_chunks(pb, H, rows3())[0]  # noqa: E731
    table = lambda pb: fx.table_bytes(pb, H, rows3())  # noqa: E731
    return [
        ("not a message", "stock_history_trade", lambda pb: [b"\xff\xff"], ValueError,
         "decode_response_bytes: chunk 0 is not a valid proto::ResponseData: failed to decode Protobuf message: ..."),
        ("a bad second message", "stock_history_trade", lambda pb: [good(pb), b"\x0a\x05ab"], ValueError,
         "decode_response_bytes: chunk 1 is not a valid proto::ResponseData: failed to decode Protobuf message: ..."),
        ("an unknown algorithm", "stock_history_trade", lambda pb: [raw_response(pb, table(pb), algo=7)],
         RuntimeError, "decode_response_bytes: chunk 0 decode failed: " + decompression("unknown algorithm: 7")),
        ("a plain payload over the cap", "stock_history_trade", lambda pb: [raw_response(pb, bytes(CAP + 1))],
         RuntimeError, "decode_response_bytes: chunk 0 decode failed: " + too_large(CAP + 1)),
        ("an announced size over the cap", "stock_history_trade",
         lambda pb: [good(pb), fx.response_data(pb, table(pb), original_size=CAP + 1)], RuntimeError,
         "decode_response_bytes: chunk 1 decode failed: " + too_large(CAP + 1)),
        ("a negative announced size", "stock_history_trade",
         lambda pb: [fx.response_data(pb, table(pb), original_size=-1)], RuntimeError,
         "decode_response_bytes: chunk 0 decode failed: " + too_large(2**64 - 1)),
        ("a size smaller than the frame", "stock_history_trade",
         lambda pb: [fx.response_data(pb, table(pb), original_size=len(table(pb)) - 1)], RuntimeError,
         "decode_response_bytes: chunk 0 decode failed: decompression failed (zstd: ..."),
        ("not a zstd frame", "stock_history_trade", lambda pb: [raw_response(pb, b"\x28\xb5\x2f\xfd\xde\xad", 1, 64)],
         RuntimeError, "decode_response_bytes: chunk 0 decode failed: decompression failed (zstd: ..."),
        ("a payload that is no table", "stock_history_trade", lambda pb: [raw_response(pb, b"\x12\x09\x0a")],
         RuntimeError, "decode_response_bytes: chunk 0 decode failed: decode failed (protobuf decode: failed to "
                       "decode Protobuf message: ..."),
        ("drift by order alone", "stock_history_trade",
         lambda pb: fx.recorded_chunks(pb, H, rows3(), chunk_rows=2, header_chunks=[True, H[::-1]]), RuntimeError,
         "decode_response_bytes: chunk 1 header drift: first [ms_of_day,price,date] != chunk [date,price,ms_of_day]"),
        ("drift after header-less chunks", "stock_history_trade",
         lambda pb: fx.recorded_chunks(pb, H, rows3() + rows3(3), chunk_rows=2,
                                       header_chunks=[False, True, H[:2]]), RuntimeError,
         "decode_response_bytes: chunk 2 header drift: first [ms_of_day,price,date] != chunk [ms_of_day,price]"),
        ("drift wins over a later bad chunk", "stock_history_trade",
         lambda pb: [*fx.recorded_chunks(pb, H, rows3(), chunk_rows=2, header_chunks=[True, ["x"]]), b"\xff"],
         RuntimeError, "decode_response_bytes: chunk 1 header drift: first [ms_of_day,price,date] != chunk [x]"),
        ("a missing required column", "stock_history_trade",
         lambda pb: fx.recorded_chunks(pb, ["ms_of_day", "date"], [r[::2] for r in rows3()], chunk_rows=2),
         RuntimeError, "required column `price` missing from 3-row DataTable; available headers: ms_of_day,date"),
        ("a calendar without its type", "calendar_year",
         lambda pb: fx.recorded_chunks(pb, ["date"], [[Number(20240102)]] * 2, chunk_rows=1), RuntimeError,
         "required column `type` missing from 2-row DataTable; available headers: date"),
    ]


@pytest.mark.parametrize("endpoint, chunks, error, message", [c[1:] for c in failure_cases()],
                         ids=[c[0] for c in failure_cases()])
def test_failures_raise_the_builtin_exception_with_its_text(pb, endpoint, chunks, error, message):
    with pytest.raises(error) as info:
        decode(endpoint, chunks(pb))
    assert type(info.value) is error
    if message.endswith("..."):
        assert str(info.value).startswith(message[:-3]) and len(str(info.value)) > len(message) - 3
    else:
        assert str(info.value) == message


def test_a_cell_the_parser_refuses_raises_its_text_alone(pb):
    headers = ["ms_of_day", "price", "right"]
    rows = [[Number(1), Number(2), Text("X")]]
    with pytest.raises(RuntimeError) as info:
        decode("option_history_trade", fx.recorded_chunks(pb, headers, rows))
    assert not str(info.value).startswith("decode_response_bytes")
    assert "X" in str(info.value)


# ---- Memory ------------------------------------------------------------------------

HOSTILE = textwrap.dedent("""
    import resource, sys
    import vantrel
    sys.path.insert(0, sys.argv[1])
    import fixtures as fx

    pb = fx.load_schema(sys.argv[2])
    endpoint, headers, count = sys.argv[3], sys.argv[4].split(","), int(sys.argv[5])
    row = fx.table_bytes(pb, [], [[fx.Number(1)] * len(headers)])
    payload = fx.table_bytes(pb, headers, []) + row * ((4_194_304 - 64) // len(row))
    chunk = fx.response_data(pb, payload)
    small = fx.recorded_chunks(pb, headers, [[fx.Number(1)] * len(headers)])

    def vm_bytes():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (192 << 20), hard))
    try:
        vantrel.decode_response_bytes(endpoint, [chunk] * count)
        print("decoded")
    except MemoryError:
        print("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(len(vantrel.decode_response_bytes(endpoint, small)))
""")


@pytest.mark.parametrize("endpoint, headers, count", [
    # Many chunks of small rows: the merged table outgrows memory.
    ("stock_history_trade", "ms_of_day,price", 400),
    # One chunk of one-cell rows whose records are large: the parse does.
    ("option_history_greeks_eod", "ms_of_day", 2),
])
def test_running_out_of_memory_raises_memory_error_and_the_process_goes_on(tmp_path, endpoint, headers, count):
    proto = generated_schema(tmp_path)
    run = subprocess.run([sys.executable, "-c", HOSTILE, str(ROOT / "tests" / "peers"), str(proto), endpoint, headers,
                          str(count)], capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "1"]


# ---- The live call -------------------------------------------------------------------

def test_the_list_equals_the_live_call_answered_with_the_same_chunks(trusted_peers, client_config, pb):
    client_config.bulk_fetch = "off"
    # Blocks of 256 rows straddle the chunks; zstd and plain in turn.
    chunks = fx.sample_response(pb, "TradeTick", rows=600, chunk_rows=250, symbols="per_row")
    trusted_peers.script("GetStockHistoryTrade", {"messages": [c.hex() for c in chunks]})
    with vantrel.Client(api_key="key-1", config=client_config) as client:
        live = client.market_data.stock_history_trade("AAPL", date="20240102")
    offline = decode("stock_history_trade", chunks)
    assert type(offline) is type(live) is vantrel.TradeTickList
    assert len(offline) == 600
    assert rows_of(offline, "TradeTick") == rows_of(live, "TradeTick")
    assert offline.to_arrow().equals(live.to_arrow())
