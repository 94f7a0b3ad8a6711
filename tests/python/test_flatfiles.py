"""The flat-file surface against the fake flat-file service
(tests/peers/fake_flatfiles.py, through flatfiles_stand_in.py): the
namespace's pulls in both forms, the row list and its conversions,
flatfile_to_path, the call-time argument checks, the delivery-handler
refusal, and what is left on disk after success, failure and cancellation.

The client logs in at the market-data fakes (`client_config`) with the
account the flat-file fake expects, so one client reaches both."""
import asyncio
import contextlib
import csv
import datetime as dt
import json
import os
import re
import shutil
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
from flatfiles_stand_in import PASSWORD, USER, file_size_limit  # noqa: E402
from strave_stand_in import wait_until  # noqa: E402

DAY = "20240102"
WATCHDOG = 30  # seconds; only against hangs
REFUSAL = ("a synchronous market-data call was made from inside a Python streaming delivery handler, which "
           "would deadlock; issue the request from a background thread instead (a second client on the delivery "
           "thread is rejected the same way)")
CLOSED = "client is closed; construct a new client to make further calls"

# What the presets' column codes are, as the file format defines them:
# (name, price-like). The price-type column (4) is not emitted.
COLUMNS = {0: ("date", False), 1: ("ms_of_day", False), 101: ("bid_size", False), 103: ("bid", True),
           105: ("ask_size", False), 107: ("ask", True), 132: ("size", False), 134: ("price", True),
           135: ("exchange", False), 3: ("unknown_3", False), 999: ("unknown_999", False)}
PRICE_TYPE = 4


def price(raw, price_type):
    if price_type == 0:
        return 0.0
    if price_type < 10:
        return raw / 10 ** (10 - price_type)
    return float(raw * 10 ** (price_type - 10))


def expected_dicts(expected):
    """The to_list() a decoder must give for flatfile_blob's expectation."""
    codes, k = expected["codes"], expected["price_type_col"]
    out = []
    for row in expected["rows"]:
        d = {"symbol": row["symbol"], "expiration": row["expiration"],
             "strike": None if row["strike"] is None else row["strike"] / 1000.0, "right": row["right"]}
        for i, code in enumerate(codes):
            if code == PRICE_TYPE:
                continue
            name, price_like = COLUMNS[code]
            raw = row["raw"][i]
            d[name] = price(raw, row["raw"][k]) if price_like and k is not None else raw
        out.append(d)
    return out


def assert_same_rows(got, want):
    assert [list(d) for d in got] == [list(d) for d in want]  # keys in order
    for i, (g, w) in enumerate(zip(got, want)):
        for key, value in w.items():
            if isinstance(value, float):
                assert type(g[key]) is float and g[key] == pytest.approx(value, rel=1e-12), (i, key)
            else:
                assert type(g[key]) is type(value) and g[key] == value, (i, key)


# ------------------------------------------------------------------ fixtures

@pytest.fixture
def ff_config(client_config):
    client_config.bulk_fetch = "off"
    client_config.flatfiles_max_attempts = 1
    client_config.flatfiles_initial_backoff_secs = 0
    client_config.flatfiles_max_backoff_secs = 0
    client_config.flatfiles_read_timeout_secs = WATCHDOG
    return client_config


@pytest.fixture
def client(ff, ff_config):
    with vantrel.Client(email=USER, password=PASSWORD, config=ff_config) as c:
        yield c


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """TMPDIR pointed at an empty directory: where the rows road's scratch
    files go."""
    d = tmp_path / "scratch"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


@pytest.fixture(scope="module")
def files(ff):
    """{preset: (path, expected)} plus "empty": a stock file with columns and
    no entries."""
    out = {name: ff.blob(name) for name in ("stock", "option", "plain")}
    blob, expected = flatfile_blob.build("STOCK", [1, 4, 103, 107, 0], [])
    out["empty"] = (ff.write_blob(blob), expected)
    return out


def dataset_of(request):
    """(security type, request code, date) of a FLAT_FILE request the peer got."""
    f = request["fields"]
    return f.get("SEC"), f.get("REQ"), f.get("start_date")


def run(make):
    """Awaits what `make()` returns, called inside a running loop."""
    async def main():
        return await asyncio.wait_for(make(), WATCHDOG)

    return asyncio.run(main())


# ------------------------------------------------------- call-time errors

PULL_ARGUMENT_ERRORS = [
    ("request", (1, "EOD", DAY), TypeError, "sec_type"),
    ("request", ("STOCK", None, DAY), TypeError, "req_type"),
    ("request", ("STOCK", "EOD", 20240102), TypeError, "date"),
    ("request", ("STOCK", "EOD", dt.date(2024, 1, 2)), TypeError, "date"),
    ("stock_eod", (20240102,), TypeError, "date"),
    ("option_open_interest", (dt.date(2024, 1, 2),), TypeError, "date"),
    ("request", ("BOND", "EOD", DAY), vantrel.InvalidParameterError,
     'sec_type must be OPTION, STOCK or INDEX, got "BOND"'),
    ("request", ("STOCK", "NOPE", DAY), vantrel.InvalidParameterError, '"NOPE"'),
    # Every argument is read before any is parsed, the security type first.
    ("request", ("BOND", "EOD", 20240102), TypeError, "date"),
    ("request", ("BOND", "NOPE", DAY), vantrel.InvalidParameterError, '"BOND"'),
]


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("method, args, error, text", PULL_ARGUMENT_ERRORS)
def test_pull_argument_errors_raise_at_the_call(ff, client, form, method, args, error, text):
    ns = client.flat_files
    name = method if form == "blocking" else method + "_async"

    async def in_a_loop():
        getattr(ns, name)(*args)

    with pytest.raises(error) as caught:
        if form == "blocking":
            getattr(ns, name)(*args)
        else:
            asyncio.run(in_a_loop())
    assert text in str(caught.value)
    assert ff.connections() == []


def test_keyword_arguments_reach_the_same_pull(ff, client, files):
    ff.serve(files["stock"][0])
    rows = client.flat_files.request(date=DAY, req_type="trade_quote", sec_type="stock")
    assert len(rows) == len(files["stock"][1]["rows"])
    assert dataset_of(ff.requests()[0]) == ("STOCK", "207", DAY)


FILE_ARGUMENT_ERRORS = [
    ({"path": Path("out")}, TypeError, "path"),
    ({"format": 3}, TypeError, "format"),
    ({"date": 20240102}, TypeError, "date"),
    ({"sec_type": b"STOCK"}, TypeError, "sec_type"),
    ({"format": "xml"}, vantrel.InvalidParameterError, 'format must be csv, json, jsonl, ndjson or html, got "xml"'),
    ({"req_type": "bogus"}, vantrel.InvalidParameterError, '"bogus"'),
    ({"path": ""}, vantrel.InvalidParameterError, '(flatfiles.path): output path "" names no file'),
    ({"path": "/"}, vantrel.InvalidParameterError, 'output path "/" names no file'),
    ({"path": "somewhere/.."}, vantrel.InvalidParameterError, "names no file"),
    ({"sec_type": "BOND", "path": 7}, TypeError, "path"),
    ({"req_type": "NOPE", "format": "xml"}, vantrel.InvalidParameterError, '"NOPE"'),
]


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("change, error, text", FILE_ARGUMENT_ERRORS)
def test_flatfile_to_path_argument_errors_raise_at_the_call(ff, client, tmp_path, form, change, error, text):
    kwargs = {"sec_type": "STOCK", "req_type": "EOD", "date": DAY, "path": str(tmp_path / "out"), **change}
    before = sorted(tmp_path.iterdir())

    async def in_a_loop():
        client.flatfile_to_path_async(**kwargs)

    with pytest.raises(error) as caught:
        if form == "blocking":
            client.flatfile_to_path(**kwargs)
        else:
            asyncio.run(in_a_loop())
    assert text in str(caught.value)
    assert ff.connections() == [] and sorted(tmp_path.iterdir()) == before


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("tail", ["sub\x00/x.csv", "x\x00.csv", "x.csv\x00", "\x00"])
def test_an_output_path_with_a_nul_byte_is_refused_at_the_call(ff, client, tmp_path, form, tail):
    # The system would read the path only up to the NUL, as open() refuses to.
    path = f"{tmp_path}/{tail}"
    shown = path.replace("\x00", "\\0")

    async def in_a_loop():
        client.flatfile_to_path_async("STOCK", "EOD", DAY, path)

    with pytest.raises(vantrel.InvalidParameterError) as caught:
        if form == "blocking":
            client.flatfile_to_path("STOCK", "EOD", DAY, path)
        else:
            asyncio.run(in_a_loop())
    assert str(caught.value) == f'configuration error (flatfiles.path): output path "{shown}" holds a NUL byte'
    assert ff.connections() == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("args, text", [
    (("STOCK", "EOD", "2024-01-02"), 'flatfiles.date: date "2024-01-02" must be YYYYMMDD digits'),
    (("index", "eod", DAY), "flatfiles.dataset: flat-file service does not serve index eod"),
])
def test_refused_datasets_and_dates_fail_in_the_pull_without_connecting(ff, client, scratch, form, args, text):
    ns = client.flat_files
    if form == "blocking":
        with pytest.raises(vantrel.InvalidParameterError) as caught:
            ns.request(*args)
    else:
        async def main():
            pending = ns.request_async(*args)  # the call itself accepts them
            with pytest.raises(vantrel.InvalidParameterError) as caught:
                await pending
            return caught

        caught = run(main)
    label, reason = text.split(": ", 1)
    assert str(caught.value) == f"configuration error ({label}): {reason}"
    assert ff.connections() == [] and list(scratch.iterdir()) == []


def test_an_awaitable_pull_needs_a_running_loop(ff, client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.flat_files.stock_eod_async(DAY)
    assert ff.connections() == []


# ------------------------------------------------------------------ pulls

@pytest.mark.parametrize("preset, method, sec, code", [
    ("stock", "stock_trade_quote", "STOCK", "207"),
    ("stock", "stock_eod", "STOCK", "1"),
    ("option", "option_trade_quote", "OPTION", "207"),
    ("option", "option_eod", "OPTION", "1"),
    ("option", "option_open_interest", "OPTION", "103"),
    ("plain", "stock_eod", "STOCK", "1"),
])
@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_pull_decodes_the_served_file(ff, client, files, scratch, preset, method, sec, code, form):
    path, expected = files[preset]
    ff.serve(path, chunks=[5, 64, 300])
    ns = client.flat_files
    if form == "blocking":
        rows = getattr(ns, method)(DAY)
    else:
        rows = run(lambda: getattr(ns, method + "_async")(DAY))
    assert type(rows) is vantrel.FlatFileRowList
    want = expected_dicts(expected)
    got = rows.to_list()
    assert len(rows) == len(want) and bool(rows) and repr(rows) == f"FlatFileRowList({len(want)} rows)"
    assert_same_rows(got, want)
    assert dataset_of(ff.requests()[0]) == (sec, code, DAY)
    assert list(scratch.iterdir()) == []


def test_to_list_contract_keys_by_security_type(ff, client, files):
    ff.serve(files["option"][0])
    ff.serve(files["stock"][0])
    ns = client.flat_files
    option, stock = ns.option_eod(DAY).to_list(), ns.stock_eod(DAY).to_list()
    assert all(list(d)[:4] == ["symbol", "expiration", "strike", "right"] for d in option + stock)
    assert all(d["expiration"] is not None and d["strike"] is not None and d["right"] in ("C", "P") for d in option)
    assert all(d["expiration"] is None and d["strike"] is None and d["right"] is None for d in stock)
    assert all(type(d["symbol"]) is str for d in option + stock)


def test_an_empty_day_gives_an_empty_list(ff, client, files):
    ff.serve(files["empty"][0])
    rows = client.flat_files.stock_eod(DAY)
    assert len(rows) == 0 and not rows and repr(rows) == "FlatFileRowList(0 rows)"
    assert rows.to_list() == []
    pa = pytest.importorskip("pyarrow")
    table = rows.to_arrow()
    assert isinstance(table, pa.Table) and table.num_columns == 0 and table.num_rows == 0


@pytest.mark.parametrize("preset", ["stock", "option"])
def test_arrow_pandas_and_polars_hold_the_same_rows(ff, client, files, preset):
    pa = pytest.importorskip("pyarrow")
    ff.serve(files[preset][0])
    rows = client.flat_files.request(files[preset][1]["sec"], "EOD", DAY)
    listed = rows.to_list()
    table = rows.to_arrow()
    assert isinstance(table, pa.Table)
    assert table.column_names == list(listed[0])
    assert table.to_pylist() == listed
    assert table.schema.field("symbol").type == pa.string()
    assert table.schema.field("expiration").type == pa.int32()
    for name, value in listed[0].items():
        if name in ("symbol", "expiration", "strike", "right"):
            continue
        assert table.schema.field(name).type == (pa.float64() if isinstance(value, float) else pa.int32()), name

    pd = pytest.importorskip("pandas")
    frame = rows.to_pandas()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == table.column_names
    assert len(frame) == len(listed) and list(frame["symbol"]) == [d["symbol"] for d in listed]

    pl = pytest.importorskip("polars")
    pframe = rows.to_polars()
    assert isinstance(pframe, pl.DataFrame) and pframe.columns == table.column_names
    assert pframe.to_dicts() == listed


def test_the_namespace_object(ff, client):
    a, b = client.flat_files, client.flat_files
    assert type(a) is vantrel.FlatFilesNamespace and a is not b
    assert repr(a) == "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)"
    with pytest.raises(TypeError):
        vantrel.FlatFilesNamespace()
    with pytest.raises(TypeError):
        vantrel.FlatFileRowList()
    # One blocking and one awaitable method per served dataset, documented
    # by kind, and no other shortcut.
    sys.path.insert(0, str(ROOT / "codegen"))
    try:
        import flatfile_table
    finally:
        sys.path.remove(str(ROOT / "codegen"))
    shortcuts = {n for n in dir(a) if n.startswith(("stock_", "option_"))}
    assert shortcuts == {n + tail for n, *_ in flatfile_table.SERVED for tail in ("", "_async")}
    for name, _, _, kind in flatfile_table.SERVED:
        blocking, awaitable = getattr(a, name).__doc__, getattr(a, name + "_async").__doc__
        progress = "*, progress: bool | typing.Callable[[int, int | None, str], object] | None = None"
        assert blocking.startswith(f"{name}(self, date: str, {progress}) -> ")
        assert f"Decoded {kind} flat file for `date` (YYYYMMDD). `progress=True` " in blocking
        assert awaitable.startswith(f"{name}_async(self, date: str, {progress}) -> ")
        assert f"Awaitable {kind} flat file for `date` (YYYYMMDD). `progress=True` " in awaitable


def test_a_namespace_taken_before_close_still_pulls(ff, client, files, tmp_path):
    ns = client.flat_files
    client.close()
    with pytest.raises(RuntimeError, match=CLOSED):
        client.flat_files
    with pytest.raises(RuntimeError, match=CLOSED):
        client.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "x"))

    async def closed_async():
        client.flatfile_to_path_async("STOCK", "EOD", DAY, str(tmp_path / "x"))

    with pytest.raises(RuntimeError, match=CLOSED):
        asyncio.run(closed_async())
    ff.serve(files["stock"][0])
    assert len(ns.stock_eod(DAY)) == len(files["stock"][1]["rows"])


def test_market_data_client_and_async_client_reach_the_namespace(ff, ff_config, files):
    creds = vantrel.Credentials(USER, PASSWORD)
    ff.serve(files["stock"][0])
    with vantrel.MarketDataClient(creds, ff_config) as md:
        assert type(md.flat_files) is vantrel.FlatFilesNamespace
        assert len(md.flat_files.stock_eod(DAY)) == len(files["stock"][1]["rows"])

    async def main():
        ac = vantrel.AsyncClient(creds, ff_config)
        try:
            # Not a market-data name: the forwarding finds it on the namespace.
            ff.serve(files["option"][0])
            rows = await ac.option_eod_async(DAY)
            ff.serve(files["stock"][0])
            more = await ac.request_async("STOCK", "TRADE_QUOTE", DAY)
            with pytest.raises(vantrel.InvalidParameterError):
                ac.request_async("STOCK", "nope", DAY)
            with pytest.raises(AttributeError):
                ac.no_such_thing_async
            return len(rows), len(more)
        finally:
            await ac.close()

    assert run(main) == (len(files["option"][1]["rows"]), len(files["stock"][1]["rows"]))


# ---------------------------------------------------------- flatfile_to_path

@pytest.mark.parametrize("path, fmt, final", [
    ("out", "ndjson", "out.jsonl"),
    ("out", None, "out.csv"),
    ("out.txt", None, "out.txt"),
    ("sub/dir/out", "JSON", "sub/dir/out.json"),
    ("page", "html", "page.html"),
])
@pytest.mark.parametrize("form", ["blocking", "async"])
def test_flatfile_to_path_names_and_writes_the_file(ff, client, files, tmp_path, path, fmt, final, form):
    ff.serve(files["stock"][0])
    target = str(tmp_path / path)
    args = ("STOCK", "EOD", DAY, target) + (() if fmt is None else (fmt,))
    if form == "blocking":
        written = client.flatfile_to_path(*args)
    else:
        written = run(lambda: client.flatfile_to_path_async(*args))
    assert type(written) is str and written == str(tmp_path / final)
    # Only the final file is left: no scratch beside it.
    out = Path(written)
    assert sorted(p for p in out.parent.iterdir()) == [out]
    text = out.read_text(encoding="utf-8")
    n = len(files["stock"][1]["rows"])
    kind = (fmt or "csv").lower()
    if kind in ("ndjson", "jsonl"):
        lines = [json.loads(line) for line in text.splitlines()]
        assert len(lines) == n and {"symbol", "bid", "ask"} <= set(lines[0])
    elif kind == "json":
        assert len(json.loads(text)) == n
    elif kind == "csv":
        assert len(text.splitlines()) == n + 1
    else:
        assert text.count("<tr") == n + 1


# Roots a CSV reader would split or run on, with plain ones beside them.
CSV_ROOTS = ['A,B"C', '"', "two\r\nlines", "cr\ronly", "lf\nonly", ",", "", "plain", "it's;fine"]


def test_csv_rows_read_back_whole_whatever_the_root(ff, client, tmp_path):
    entries = [flatfile_blob.Entry(root, [[i, 10 * i]]) for i, root in enumerate(CSV_ROOTS, 1)]
    blob, _ = flatfile_blob.build("STOCK", [1, 132], entries)
    served = ff.write_blob(blob)
    ff.serve(served)
    listed = client.flat_files.stock_eod(DAY).to_list()
    assert [d["symbol"] for d in listed] == CSV_ROOTS
    ff.serve(served)
    written = client.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "day"))
    with open(written, newline="", encoding="utf-8") as f:
        table = list(csv.reader(f, strict=True))
    assert table[0] == ["symbol", "ms_of_day", "size"]
    assert table[1:] == [[d["symbol"], str(d["ms_of_day"]), str(d["size"])] for d in listed]


# ------------------------------------------------------ delivery handlers

def test_blocking_pulls_are_refused_inside_a_delivery_handler(trusted_peers, ff, client, tmp_path):
    ns = client.flat_files
    seen = []

    def handler(chunk):
        if seen:
            return
        for call in (lambda: ns.stock_eod(DAY), lambda: ns.request("STOCK", "EOD", DAY),
                     lambda: client.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "h"))):
            try:
                call()
            except vantrel.OrvalisError as e:
                seen.append(str(e))

    builder = client.market_data.stock_history_trade_builder("AAPL")
    builder.date(DAY).start_time("09:30:00").end_time("10:00:00").stream(handler)
    assert seen == [REFUSAL] * 3
    assert ff.connections() == [] and list(tmp_path.iterdir()) == []


def test_awaitable_pulls_are_not_refused_inside_a_delivery_handler(trusted_peers, ff, client, files):
    ns = client.flat_files
    made = []

    def handler(chunk):
        if made:
            return
        loop = asyncio.new_event_loop()
        try:
            async def pull():
                return ns.stock_eod_async(DAY)

            made.append(loop.run_until_complete(pull()))
            made[-1].cancel()
        finally:
            loop.close()

    builder = client.market_data.stock_history_trade_builder("AAPL")
    builder.date(DAY).start_time("09:30:00").end_time("10:00:00").stream(handler)
    assert len(made) == 1


# ------------------------------------------------ failures and cancellation

FAILURES = [
    ("rejected", [{"op": "rejected", "text": "no such day"}], vantrel.StreamError, "no such day"),
    ("truncated", "truncated", vantrel.StreamError, "FLATFILES unavailable"),
    ("implausible layout", "garbage", vantrel.ConfigError, "negative section length"),
    ("malformed content", "bad price type", vantrel.SchemaMismatchError, "price_type 25 outside valid range [0, 19]"),
]


def failing_script(ff, files, how):
    head = [{"op": "login"}, {"op": "metadata", "text": "bundle"}, {"op": "session_token"},
            {"op": "expect", "code": 217, "timeout": WATCHDOG}]
    if how == "truncated":
        return head + [{"op": "file", "path": files["stock"][0], "chunk": 40, "end": False}, {"op": "close"}]
    if how == "garbage":
        return head + [{"op": "file", "hex": "00" * 7 + "ff" * 40}]
    if how == "bad price type":
        blob, _ = flatfile_blob.build("STOCK", [1, 4, 103], [
            flatfile_blob.Entry("OK", [[1, 10, 5]] * 50), flatfile_blob.Entry("BAD", [[2, 25, 7]])])
        return head + [{"op": "file", "hex": blob.hex()}]
    return head + how


def parquet_road(client, path):
    """The command line's .parquet: the day downloaded beside `path`, then
    written a row group at a time."""
    from vantrel._store import day as _store_day

    with client._flatfile_day("STOCK", "EOD", DAY, str(path)) as day:
        return _store_day.write(day, _store_day.batches(day))


@pytest.mark.parametrize("name, how, error, text", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("road", ["rows", "file", "parquet"])
def test_no_scratch_file_is_left_after_a_failure(ff, client, files, scratch, tmp_path, name, how, error, text, road):
    ff.script(failing_script(ff, files, how))
    out_dir = tmp_path / "out"
    with pytest.raises(error) as caught:
        if road == "rows":
            client.flat_files.stock_eod(DAY)
        elif road == "parquet":
            parquet_road(client, out_dir / "day.parquet")
        else:
            client.flatfile_to_path("STOCK", "EOD", DAY, str(out_dir / "day"))
    assert text in str(caught.value)
    assert list(scratch.iterdir()) == []
    assert not out_dir.exists() or list(out_dir.iterdir()) == []


@pytest.mark.parametrize("road", ["rows", "file"])
def test_cancelling_an_awaitable_pull_removes_its_scratch_file(ff, client, files, scratch, tmp_path, road):
    # The pull is still downloading when it is cancelled: the stand-in holds
    # the rest of the file until then.
    ff.script(ff.serving_held(files["stock"][0], "cancelled"))
    out_dir = tmp_path / "out"
    where = scratch if road == "rows" else out_dir

    async def main():
        if road == "rows":
            pending = client.flat_files.stock_eod_async(DAY)
        else:
            pending = client.flatfile_to_path_async("STOCK", "EOD", DAY, str(out_dir / "day"))
        task = asyncio.ensure_future(pending)
        while not (where.exists() and list(where.iterdir())):
            await asyncio.sleep(0.01)
        while not ff.held("cancelled"):
            await asyncio.sleep(0.01)
        # Reserved for this process alone while it downloads; its owner's
        # lock file is as readable as the umask lets a file be, for the
        # sweep of another user who may write the folder.
        umask = os.umask(0)
        os.umask(umask)
        modes = {(p.name.startswith(".vantrel-owner."), p.stat().st_mode & 0o777) for p in where.iterdir()}
        assert modes == {(False, 0o600), (True, 0o666 & ~umask)}, modes
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main)
    ff.release("cancelled")
    wait_until(lambda: list(where.iterdir()) == [], "the scratch file to go")


def test_a_call_stop_ends_a_blocking_pull_on_another_thread_and_removes_its_scratch_file(ff, client, files,
                                                                                          scratch):
    # vantrel.store's workers pull flat files on threads of their own, which
    # no signal handler reaches; their stop ends a download under way.
    ff.script(ff.serving_held(files["stock"][0], "stopped"))
    stop = vantrel._CallStop()
    ended = []

    def pull():
        try:
            with stop:
                client.flat_files.stock_eod(DAY)
        except BaseException as e:
            ended.append(e)

    puller = threading.Thread(target=pull)
    puller.start()
    wait_until(lambda: ff.held("stopped") and list(scratch.iterdir()), "the download to begin")
    stop.set()
    puller.join(WATCHDOG)
    ff.release("stopped")
    assert [type(e) for e in ended] == [asyncio.CancelledError]
    wait_until(lambda: list(scratch.iterdir()) == [], "the scratch file to go")


# (road, how): what fails, on the path the message must name. Real failures
# that hold for root too, which permission bits do not stop.
IO_FAILURES = [
    ("file", "a directory on the way is a regular file"),
    ("rows", "a directory on the way is a regular file"),
    ("parquet", "a directory on the way is a regular file"),
    ("file", "the target is a directory"),
    ("parquet", "the target is a directory"),
    ("file", "a write past the file size limit"),
    ("rows", "a write past the file size limit"),
    ("parquet", "a write past the file size limit"),
]


@pytest.mark.parametrize("road, how", IO_FAILURES)
def test_io_failures_name_the_path_that_failed(ff, client, scratch, tmp_path, monkeypatch, road, how):
    """A local file's failure is an OSError (LocalFileError) naming the
    caller's path, or the folder on the way that failed; never the
    library's temporary name, never a NetworkError."""
    rows = [[i, i % 1000] for i in range(20000)]
    blob, _ = flatfile_blob.build("STOCK", [1, 132], [flatfile_blob.Entry("AAPL", rows)])
    assert len(blob) > 16384
    ff.serve(ff.write_blob(blob))
    out_dir = tmp_path / "out"
    target = out_dir / "day"
    limit = contextlib.nullcontext()
    if how == "a directory on the way is a regular file":
        (tmp_path / "plain").write_text("x")
        blocked = tmp_path / "plain" / "sub"
        if road == "rows":
            monkeypatch.setenv("TMPDIR", str(blocked))
        else:
            target = blocked / "day"
        errno, named = 20, re.escape(str(blocked))
    elif how == "the target is a directory":
        target = out_dir / ("day.parquet" if road == "parquet" else "day.csv")
        target.mkdir(parents=True)
        (target / "kept").write_text("x")
        errno, named = 21, re.escape(str(target))
    else:
        # The output, or for rows the scratch file they are read from.
        errno = 27
        named = re.escape(f"{scratch}/") + r"vantrel-flatfiles-STOCK-1-20240102\.[0-9a-f]{16}-[0-9a-f]{16}\.raw" \
            if road == "rows" else re.escape(str(out_dir / ("day.parquet" if road == "parquet" else "day.csv")))
        limit = file_size_limit(4096)
    with pytest.raises(vantrel.LocalFileError) as caught:
        with limit:
            if road == "rows":
                client.flat_files.stock_eod(DAY)
            elif road == "parquet":
                parquet_road(client, target if target.suffix else target.with_suffix(".parquet"))
            else:
                client.flatfile_to_path("STOCK", "EOD", DAY, str(target))
    e = caught.value
    assert isinstance(e, OSError) and isinstance(e, vantrel.OrvalisError) and not isinstance(e, vantrel.NetworkError)
    assert e.errno == errno and re.fullmatch(named, e.filename), (e.errno, e.filename)
    assert str(e) == f"[Errno {errno}] {os.strerror(errno)}: {e.filename!r}"
    assert [p for p in tmp_path.rglob("*") if p.suffix in (".raw", ".tmp")] == []


@pytest.fixture
def retrying_client(ff, ff_config):
    """A client that would try a transient failure three times."""
    ff_config.flatfiles_max_attempts = 3
    ff_config.flatfiles_initial_backoff_secs = 1
    ff_config.flatfiles_max_backoff_secs = 1
    with vantrel.Client(email=USER, password=PASSWORD, config=ff_config) as c:
        yield c


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json", "html"])
@pytest.mark.parametrize("length", [200, 255])
def test_any_name_the_file_system_takes_is_written_with_one_download(ff, retrying_client, files, tmp_path, fmt,
                                                                     length):
    """The temporary names beside the output stay within the file system's
    limit on a name, however long the output's own name is."""
    ff.serve(files["stock"][0])
    target = tmp_path / "out" / ("d" * (length - len(fmt) - 1) + "." + fmt)
    assert len(target.name) == length
    assert retrying_client.flatfile_to_path("STOCK", "EOD", DAY, str(target), fmt) == str(target)
    assert target.stat().st_size > 0 and len(ff.connections()) == 1
    assert [p.name for p in (tmp_path / "out").iterdir()] == [target.name]


# (how, errno): local failures of the file road; another attempt would meet
# each again, so none is retried and none costs more than one download.
LOCAL_FAILURES = [
    ("a name longer than the file system takes", 36),
    ("a directory on the way is a regular file", 20),
    ("the target is a directory", 21),
    ("a write past the file size limit", 27),
    ("the folder goes away during the download", 2),
]


@pytest.mark.parametrize("how, errno", LOCAL_FAILURES, ids=[f[0] for f in LOCAL_FAILURES])
def test_local_file_failures_are_not_retried(ff, retrying_client, files, tmp_path, how, errno):
    out_dir = tmp_path / "out"
    target = out_dir / "day.csv"
    limit = contextlib.nullcontext()
    remover = None
    ff.serve(files["stock"][0])
    if how == "a name longer than the file system takes":
        target = out_dir / ("d" * 252 + ".csv")
    elif how == "a directory on the way is a regular file":
        (tmp_path / "plain").write_text("x")
        target = tmp_path / "plain" / "day.csv"
    elif how == "the target is a directory":
        target.mkdir(parents=True)
    elif how == "a write past the file size limit":
        rows = [[i, i % 1000] for i in range(20000)]
        blob, _ = flatfile_blob.build("STOCK", [1, 132], [flatfile_blob.Entry("AAPL", rows)])
        ff.reset()
        ff.serve(ff.write_blob(blob))
        limit = file_size_limit(4096)
    else:
        # Half the file, then held at a gate until the folder is gone: the
        # scratch is made before the request, so the removal takes it too,
        # and the download cannot end first however the threads run.
        ff.reset()
        ff.script(ff.serving_held(files["stock"][0], "removed"))

        def remove_once_started():
            wait_until(lambda: ff.held("removed"), "the transfer")
            shutil.rmtree(out_dir)
            ff.release("removed")

        remover = threading.Thread(target=remove_once_started)
        remover.start()
    try:
        with pytest.raises(vantrel.LocalFileError) as caught:
            with limit:
                retrying_client.flatfile_to_path("STOCK", "EOD", DAY, str(target))
    finally:
        if remover is not None:
            remover.join(WATCHDOG)
    e = caught.value
    assert e.errno == errno, str(e)
    assert e.filename in (str(target), str(target.parent)), str(e)
    assert len(ff.connections()) <= 1


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("road", ["rows", "file", "parquet"])
def test_a_signal_handler_exception_ends_a_blocking_pull_and_its_scratch_file(ff, client, files, scratch, tmp_path,
                                                                            road):
    ff.script(ff.serving_held(files["stock"][0], "interrupted"))
    out_dir = tmp_path / "out"
    where = scratch if road == "rows" else out_dir
    fired = threading.Event()

    def interrupt(signum, frame):
        raise Interrupted()

    def arm():
        # Once the transfer has started, as a Ctrl-C would.
        wait_until(lambda: ff.held("interrupted"), "the transfer")
        fired.set()
        signal.pthread_kill(main_thread, signal.SIGUSR1)

    main_thread = threading.get_ident()
    previous = signal.signal(signal.SIGUSR1, interrupt)
    trigger = threading.Thread(target=arm)
    trigger.start()
    try:
        with pytest.raises(Interrupted):
            if road == "rows":
                client.flat_files.stock_eod(DAY)
            elif road == "parquet":
                parquet_road(client, out_dir / "day.parquet")
            else:
                client.flatfile_to_path("STOCK", "EOD", DAY, str(out_dir / "day"))
    finally:
        trigger.join(WATCHDOG)
        signal.signal(signal.SIGUSR1, previous)
        ff.release("interrupted")
    assert fired.is_set()
    wait_until(lambda: not where.exists() or list(where.iterdir()) == [], "the scratch file to go")


def test_concurrent_pulls_from_threads_are_independent(ff, client, files):
    ns = client.flat_files
    for _ in range(4):
        ff.serve(files["option"][0])
    results, errors = [], []

    def pull():
        try:
            results.append(ns.option_eod(DAY).to_list())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=pull) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WATCHDOG)
    assert errors == [] and len(results) == 4
    assert all(r == results[0] for r in results) and len(results[0]) == len(files["option"][1]["rows"])


# ---------------------------------------------------------------- pinning

@pytest.mark.parametrize("trust", ["none", "foreign key", "wrong pin"])
def test_pinning_fails_closed(ff, client, files, scratch, trust):
    ff.serve(files["stock"][0])
    testing = vantrel._testing
    try:
        if trust == "none":
            testing.forget_flatfile_trust()
        elif trust == "foreign key":
            testing.trust_flatfile_pin(ff.endpoints("foreign"), ff.pin)
        else:
            testing.trust_flatfile_pin(ff.endpoints("a"), ff.foreign_pin)
        with pytest.raises(vantrel.NetworkError):
            client.flat_files.stock_eod(DAY)
    finally:
        testing.trust_flatfile_pin(ff.endpoints("a"), ff.pin)
    # No login frame reached the service on any listener.
    assert all(c["frames"] == [] for c in ff.connections())
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("endpoints, pin", [
    (["127.0.0.1"], "ok"),
    ([":80"], "ok"),
    (["127.0.0.1:0"], "ok"),
    (["127.0.0.1:65536"], "ok"),
    (["127.0.0.1:8x"], "ok"),
    (["127.0.0.1:80"], "abc"),
    (["127.0.0.1:80"], "0" * 64),
])
def test_the_trust_hook_refuses_placeholders(ff, endpoints, pin):
    with pytest.raises(vantrel.OrvalisError):
        vantrel._testing.trust_flatfile_pin(endpoints, ff.pin if pin == "ok" else pin)
