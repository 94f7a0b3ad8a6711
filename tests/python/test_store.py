"""vantrel.store on a local file system against the stand-ins: a backfill
holds what one process's Client fetches, partition by partition; a second
run sends nothing for what is there; a holiday is a file without rows; a
day that fails for good is reported, recorded and the only one fetched
next time; days not over are left out, of the fetches and of the asks,
and a range of a weekend is a run with nothing to do; fixed parameters
that differ, and a required one not given, are refused before anything is
sent, and a first run that wrote no partition (a value refused) holds the
next to nothing; the client's limit holds with one
unsplit request per partition; the dataset reads in pyarrow, DuckDB and
polars, pruned by symbol and day."""
import contextlib
import datetime as dt
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import vantrel

pa = pytest.importorskip("pyarrow")
fsspec = pytest.importorskip("fsspec")
import pyarrow.parquet as pq  # noqa: E402
from fsspec.implementations.memory import MemoryFileSystem  # noqa: E402

import vantrel.store as store  # noqa: E402
from vantrel._store import eastern as _store_eastern  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
from held_store import HeldStore, entered, release, wait_entered  # noqa: E402
from stand_ins import FAST_RETRY, ClientChild, vantrel_config  # noqa: E402

KEY = "store-test-key-5f0c1a"
LIMIT = 4  # the runs' max_concurrent_requests
SYMBOLS = ["AAPL", "MSFT", "QQQ"]
DAYS = ["20240102", "20240103"]
WAIT = 60  # seconds; only against hangs


def config(peers, **settings):
    return vantrel_config(peers.config(), **{**FAST_RETRY, "max_concurrent_requests": LIMIT, **settings})


def credentials():
    return vantrel.Credentials.from_api_key(KEY)


def digest(table):
    return hashlib.sha256(table.column("sequence").to_numpy().astype("int64").tobytes()).hexdigest()


_FETCHED = {}


def single_process(peers, cfg, symbol, day):
    """What one process's Client returns for stock_history_trade of a
    symbol and day: the rows the partition's file must hold, in order."""
    if (symbol, day) not in _FETCHED:
        with vantrel.Client(api_key=KEY, config=cfg) as client:
            _FETCHED[symbol, day] = client.market_data.stock_history_trade(symbol, date=day).to_arrow()
    return _FETCHED[symbol, day]


def calls(peers, method="GetStockHistoryTrade"):
    return [(r["query"]["params"]["symbol"], r["query"]["params"]["date"].replace("-", ""))
            for r in peers.requests(method)]


def part(root, symbol, day, method="stock_history_trade"):
    return Path(root) / method / f"symbol={symbol}" / f"date={day}" / "part-0.parquet"


def keys(partitions):
    return [(p.symbol, f"{p.date:%Y%m%d}") for p in partitions]


def file_schema(schema, folders=("symbol", "date")):
    """The schema of a partition's file: the dataset's, without the columns
    its folders name."""
    return pa.schema([field for field in schema if field.name not in folders])


def at_utc(*when):
    """A clock of the store's stopped at that instant (UTC)."""
    return lambda: dt.datetime(*when, tzinfo=dt.timezone.utc)


def test_a_backfill_holds_what_one_process_fetches_and_a_second_run_sends_nothing(trusted_peers, tmp_path):
    peers = trusted_peers
    cfg = config(peers)
    # A symbol given twice is one partition.
    report = store.backfill(tmp_path, "stock_history_trade", SYMBOLS + SYMBOLS[:1], ("2024-01-02", "2024-01-03"),
                            config=cfg, credentials=credentials())
    assert keys(report.fetched) == [(s, d) for s in SYMBOLS for d in DAYS]
    assert report.skipped == report.empty == report.failed == report.not_over == ()
    assert all(isinstance(p.date, dt.date) and p.error is None and p.seconds >= 0 for p in report.fetched)
    # One unsplit request per partition.
    assert sorted(calls(peers)) == sorted((s, d) for s in SYMBOLS for d in DAYS)
    dataset = store.dataset(tmp_path, "stock_history_trade")
    schema = dataset.schema
    for p in report.fetched:
        day = f"{p.date:%Y%m%d}"
        path = part(tmp_path, p.symbol, day)
        table = pq.read_table(path, partitioning=None)
        expected = single_process(peers, cfg, p.symbol, day)
        assert table.num_rows == p.rows == expected.num_rows > 0
        assert digest(table) == digest(expected)
        # The file leaves out the columns its folders name; the dataset
        # reads them from there, and the tick's own date is its folder's.
        assert table.schema == file_schema(schema)
        read = dataset.to_table(filter=(pa.dataset.field("symbol") == p.symbol) & (pa.dataset.field("date") == int(day)))
        assert digest(read) == digest(expected)
        assert read.column("symbol").to_pylist() == [p.symbol] * p.rows
        assert read.column("date").to_pylist() == expected.column("date").to_pylist() == [int(day)] * p.rows
        assert p.bytes == path.stat().st_size
        # zstd, and a dictionary for the text columns only: the numbers'
        # would make the file larger.
        columns = pq.ParquetFile(path).metadata.row_group(0)
        columns = [columns.column(i) for i in range(columns.num_columns)]
        assert {c.compression for c in columns} == {"ZSTD"}
        assert {c.path_in_schema for c in columns if "RLE_DICTIONARY" in c.encodings} == \
            {f.name for f in table.schema if f.type == "string"} >= {"right"}
        # Statistics of the columns a reader prunes a file's row groups by.
        assert {c.path_in_schema for c in columns if c.is_stats_set} == {"ms_of_day", "expiration", "strike", "right"}
    assert report.rows == sum(p.rows for p in report.fetched)
    assert report.bytes == sum(p.bytes for p in report.fetched)
    # The dataset's folder holds its partitions only; its record beside it.
    assert sorted(os.listdir(tmp_path)) == ["_vantrel", "stock_history_trade"]
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert (record["method"], record["params"], record["asks"], record["failed"]) == \
        ("stock_history_trade", {}, [{"symbols": SYMBOLS, "dates": DAYS}], [])
    assert record["version"] == vantrel.__version__
    assert [f["name"] for f in record["schema"]] == schema.names
    assert not (tmp_path / "_vantrel" / "stock_history_trade.lock").exists()

    peers.reset()
    written = (tmp_path / "_vantrel" / "stock_history_trade.json").stat()
    again = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=cfg, credentials=credentials())
    assert calls(peers) == []
    # A resume that changes nothing leaves the record as it was, unwritten.
    unchanged = (tmp_path / "_vantrel" / "stock_history_trade.json").stat()
    assert (unchanged.st_ino, unchanged.st_mtime_ns) == (written.st_ino, written.st_mtime_ns)
    assert again.fetched == again.empty == again.failed == ()
    assert keys(again.skipped) == keys(report.fetched)
    assert [p.bytes for p in again.skipped] == [p.bytes for p in report.fetched]
    # refresh fetches again what is there.
    refreshed = store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=cfg, credentials=credentials(),
                               refresh=True)
    assert sorted(calls(peers)) == [("AAPL", d) for d in DAYS] and keys(refreshed.fetched) == [("AAPL", d) for d in DAYS]


def test_runs_one_after_another_in_a_process_keep_no_more_lay_out_plans(trusted_peers, tmp_path):
    # A process that backfills again and again (a scheduler's, a notebook's)
    # lays each run's partitions out to the same file schema: the plans
    # lay_out keeps by it do not grow with the runs.
    from vantrel._backfill import schema as _dask_partitions

    for i in range(3):
        store.backfill(tmp_path / str(i), "stock_history_trade", "AAPL", DAYS[:1], config=config(trusted_peers),
                       credentials=credentials())
        if i == 0:
            kept = len(_dask_partitions._PLANS)
    assert len(_dask_partitions._PLANS) == kept


SCHEMA = pa.schema([pa.field("symbol", pa.string(), nullable=False), pa.field("ms_of_day", pa.int32(), nullable=False),
                    ("price", pa.float64()), ("right", pa.string())])


@pytest.mark.parametrize("sent, symbol, expected", [
    # As the wire sends a stock's rows: the schema's first columns, one the
    # folders name after them, the contract's columns missing.
    (pa.table({"ms_of_day": [1, 2], "price": [1.5, 2.5], "date": [7, 7]},
              schema=pa.schema([pa.field("ms_of_day", pa.int32(), nullable=False),
                                pa.field("price", pa.float64(), nullable=False), ("date", pa.int32())])), None,
     {"symbol": [None, None], "ms_of_day": [1, 2], "price": [1.5, 2.5], "right": [None, None]}),
    # Out of the schema's order, and with no row.
    ({"right": pa.array([], pa.string()), "price": pa.array([], pa.float64()), "symbol": pa.array([], pa.string())},
     None, {"symbol": [], "ms_of_day": [], "price": [], "right": []}),
    # The symbol where the rows carry none.
    ({"price": [3.0], "ms_of_day": pa.array([9], pa.int32())}, "AAPL",
     {"symbol": ["AAPL"], "ms_of_day": [9], "price": [3.0], "right": [None]}),
    # The rows' own symbol, and a column that converts.
    ({"symbol": ["MSFT"], "ms_of_day": pa.array([4], pa.int64())}, "AAPL",
     {"symbol": ["MSFT"], "ms_of_day": [4], "price": [None], "right": [None]}),
], ids=["wire-order", "shuffled-and-empty", "symbol-filled", "converted"])
def test_a_table_is_laid_out_as_the_schema_from_whatever_columns_came(sent, symbol, expected):
    from vantrel._backfill.schema import lay_out, laid_out_schema

    for _ in range(2):  # the plan made, then the plan kept
        table = lay_out(pa.table(sent), SCHEMA, symbol, "AAPL 20240102")
        assert table.schema == laid_out_schema(SCHEMA) and table.to_pydict() == expected


def test_a_lay_out_imports_no_pandas():
    # A store's partitions go from the wire to Parquet through Arrow alone:
    # pandas, which a conversion of Python values to Arrow imports, cost a
    # fresh process (a Dask worker that joins, a daily job's command) more
    # than a second of its first partition, with the interpreter's lock
    # held. The symbol filled where the rows carry none, a column
    # converted, and a day without rows.
    code = textwrap.dedent("""
        import sys
        import pyarrow as pa
        from vantrel._backfill.schema import empty_table, lay_out

        schema = pa.schema([("symbol", pa.string()), ("ms_of_day", pa.int32()), ("price", pa.float64())])
        sent = pa.Table.from_arrays([pa.nulls(2, pa.int64()), pa.nulls(2, pa.float64())], names=["ms_of_day", "price"])
        table = lay_out(sent, schema, "AAPL", "AAPL 20240102")
        empty_table(schema)
        print("pandas" in sys.modules, table.column("symbol").to_pylist())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=WAIT)
    assert (out.returncode, out.stdout) == (0, "False ['AAPL', 'AAPL']\n"), out.stderr


def test_a_column_that_does_not_convert_is_refused_naming_the_partition():
    from vantrel._backfill.schema import lay_out

    with pytest.raises(vantrel.SchemaMismatchError, match=r"^AAPL 20240102: column 'price' of type string does "):
        lay_out(pa.table({"price": ["high"]}), SCHEMA, None, "AAPL 20240102")


def test_a_holiday_is_done_as_a_file_without_rows(trusted_peers, tmp_path):
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window",
                                          "when": {"symbol": "MSFT", "date": "20240103"}})
    report = store.backfill(tmp_path, "stock_history_trade", ["MSFT"], DAYS, config=config(peers),
                            credentials=credentials())
    assert keys(report.fetched) == [("MSFT", "20240102")]
    assert keys(report.empty) == [("MSFT", "20240103")]
    empty = report.empty[0]
    assert empty.rows == 0 and empty.bytes == part(tmp_path, "MSFT", "20240103").stat().st_size > 0
    assert report.bytes == report.fetched[0].bytes + empty.bytes
    table = pq.read_table(part(tmp_path, "MSFT", "20240103"), partitioning=None)
    assert table.num_rows == 0 and table.schema == file_schema(store.dataset(tmp_path, "stock_history_trade").schema)
    peers.reset()
    store.backfill(tmp_path, "stock_history_trade", ["MSFT"], DAYS, config=config(peers), credentials=credentials())
    assert calls(peers) == []


def test_a_day_that_fails_for_good_is_reported_and_the_only_one_fetched_next_time(trusted_peers, tmp_path):
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"status": 7, "message": "not in this plan",
                                            "when": {"symbol": "MSFT", "date": "20240103"}}] * 4)
    days = ["20240102", "20240103", "20240104"]
    report = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, days, config=config(peers),
                            credentials=credentials())
    assert keys(report.failed) == [("MSFT", "20240103")]
    assert "not in this plan" in report.failed[0].error
    assert len(report.fetched) == len(SYMBOLS) * len(days) - 1
    assert not part(tmp_path, "MSFT", "20240103").parent.exists()
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert [(f["symbol"], f["date"]) for f in record["failed"]] == [("MSFT", "20240103")]
    plan = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, days, dry_run=True)
    assert keys(plan.to_fetch) == keys(plan.failed_last_time) == [("MSFT", "20240103")]
    assert len(plan.done) == len(report.fetched) and all(p.rows is None for p in plan.done)
    peers.reset()
    again = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, days, config=config(peers),
                           credentials=credentials())
    assert calls(peers) == [("MSFT", "20240103")]
    assert keys(again.fetched) == [("MSFT", "20240103")] and again.failed == ()
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert record["failed"] == []


def test_days_not_over_are_not_fetched(trusted_peers, tmp_path):
    peers = trusted_peers
    today = dt.datetime.now(dt.timezone.utc).date()
    later = [today + dt.timedelta(days=n) for n in (1, 2)]
    report = store.backfill(tmp_path, "stock_history_trade", "AAPL", ["20240102", *later], config=config(peers),
                            credentials=credentials())
    assert keys(report.fetched) == [("AAPL", "20240102")]
    assert [p.date for p in report.not_over] == later
    assert calls(peers) == [("AAPL", "20240102")]


@pytest.mark.parametrize("dry_run", [False, True], ids=["run", "dry-run"])
def test_a_range_without_a_weekday_is_a_run_with_nothing_to_do(trusted_peers, tmp_path, dry_run):
    peers = trusted_peers
    # A weekend: a daily job's "yesterday to today" on a Sunday.
    report = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, ("2024-01-06", "2024-01-07"),
                            config=config(peers), credentials=credentials(), dry_run=dry_run)
    assert isinstance(report, store.BackfillPlan if dry_run else store.BackfillReport)
    assert all(getattr(report, name) == () for name in ("fetched", "skipped", "empty", "failed", "not_over",
                                                         "to_fetch", "done", "failed_last_time")
               if hasattr(report, name))
    assert peers.requests() == [] and peers.login_requests() == []
    # The days after it are asked for as the first run's would be.
    store.backfill(tmp_path, "stock_history_trade", "AAPL", ["20240108"], config=config(peers),
                   credentials=credentials())
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert record["asks"] == [{"symbols": ["AAPL"], "dates": ["20240108"]}]


def test_fixed_parameters_that_differ_from_the_record_are_refused_before_anything_is_sent(trusted_peers, tmp_path):
    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS[:1], config=config(peers), credentials=credentials(),
                   venue="nqb")
    peers.reset()
    with pytest.raises(vantrel.InvalidParameterError, match=r"^venue: .*venue='nqb'.*'utp_cta'"):
        store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=config(peers), credentials=credentials(),
                       venue="utp_cta")
    with pytest.raises(vantrel.InvalidParameterError, match=r"^venue: .*not given"):
        store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=config(peers), credentials=credentials(),
                       dry_run=True)
    assert peers.requests() == [] and peers.login_requests() == []


def test_a_run_that_wrote_no_partition_leaves_no_record_to_hold_the_next_run_to_its_parameters(trusted_peers,
                                                                                               tmp_path):
    from vantrel._store import status as _store_status

    peers = trusted_peers
    record = tmp_path / "_vantrel" / "option_history_trade.json"
    contract = {"expiration": "20240119", "right": "C"}

    def backfill(days, engine="local", **params):
        return store.backfill(tmp_path, "option_history_trade", "AAPL", days, config=config(peers), engine=engine,
                              credentials=credentials() if engine == "local" else None, **{**contract, **params})

    # A run with nothing wanted (a weekend, a day not over) changes nothing:
    # it writes no record, takes no lock (beside a run that holds it, it is
    # refused none) and, on Dask, reaches for no cluster (there is none).
    import fsspec
    from vantrel._store.lock.dataset import DatasetLock

    lock = tmp_path / "_vantrel" / "option_history_trade.lock"
    tomorrow = dt.datetime.now(dt.timezone.utc).date() + dt.timedelta(days=1)
    with DatasetLock(fsspec.filesystem("file"), str(lock)):
        held = lock.read_bytes()
        for days, not_over in [(("2024-01-06", "2024-01-07"), []), ([tomorrow], [tomorrow])]:
            for engine in ("local", "dask"):
                report = backfill(days, engine=engine, right="X")
                assert [p.date for p in report.not_over] == not_over and report.rows == 0, report
                assert report.fetched == report.skipped == report.empty == report.failed == (), report
        assert lock.read_bytes() == held
    assert not record.exists() and peers.requests() == [] and peers.login_requests() == []
    # A value the library refuses fails every partition, before anything
    # is sent: the run wrote nothing a record would describe.
    report = backfill(DAYS, right="X")
    assert keys(report.failed) == [("AAPL", day) for day in DAYS] and report.fetched == report.empty == ()
    assert all(p.error.startswith("InvalidParameterError: ") and "'X'" in p.error for p in report.failed), report
    assert peers.requests() == []
    assert not record.exists() and _store_status.statuses(tmp_path) == []
    # The run given the value meant is held to nothing of that one.
    report = backfill(DAYS[:1])
    assert keys(report.fetched) == [("AAPL", DAYS[0])] and report.fetched[0].rows > 0, report
    assert [r["query"]["params"]["contract_spec"]["right"] for r in peers.requests("GetOptionHistoryTrade")] == [
        "call"]
    assert json.loads(record.read_text())["params"] == contract
    # A run that fails every partition of a dataset whose record was there
    # keeps it, with its ask and its failure.
    peers.script("GetOptionHistoryTrade", *[{"status": 7, "message": "not in this plan"}] * 4)
    report = backfill(DAYS[1:])
    assert keys(report.failed) == [("AAPL", DAYS[1])] and report.fetched == report.empty == ()
    kept = json.loads(record.read_text())
    assert kept["params"] == contract and kept["asks"] == [{"symbols": ["AAPL"], "dates": DAYS}]
    assert [(f["symbol"], f["date"]) for f in kept["failed"]] == [("AAPL", DAYS[1])]
    assert _store_status.statuses(tmp_path) == [_store_status.DatasetStatus(
        "option_history_trade", done=1, empty=0, missing=0, failed=1, first=dt.date(2024, 1, 2),
        last=dt.date(2024, 1, 3))]
    # Whoever made the record of a dataset without partitions (here, as an
    # earlier release's run with nothing to fetch left it: right='X', no
    # ask), it holds no run to its parameters: one that fails every
    # partition on the value removes it, one given another value is taken.
    import shutil

    earlier = json.dumps({**kept, "params": {**contract, "right": "X"}, "version": "0.5.0", "asks": [],
                          "failed": []})
    shutil.rmtree(tmp_path / "option_history_trade")
    record.write_text(earlier)
    report = backfill(DAYS, right="X")
    assert keys(report.failed) == [("AAPL", day) for day in DAYS] and not record.exists(), report
    record.write_text(earlier)
    peers.reset()
    report = backfill(DAYS[:1])
    assert keys(report.fetched) == [("AAPL", DAYS[0])], report
    assert json.loads(record.read_text())["params"] == contract


@pytest.mark.parametrize("call, message", [
    (lambda root: store.backfill(root, "no_such_method", "AAPL", DAYS), "method: 'no_such_method'"),
    (lambda root: store.backfill(root, "stock_history_trade", "AAPL", DAYS, nope=1), "nope: not a parameter"),
    (lambda root: store.backfill(root, "stock_history_trade", "AAPL", "2024-13-01"), "dates: '2024-13-01'"),
    (lambda root: store.backfill(root, "stock_history_trade", [], DAYS), "symbols: empty"),
    (lambda root: store.backfill(root, "stock_history_trade", "AAPL", DAYS, engine="spark"), "engine: 'spark'"),
    (lambda root: store.backfill_flat_files(root, "STOCK", "GREEKS", DAYS), "req_type: 'GREEKS'"),
    (lambda root: store.dataset(root, "flatfile-stock"), "flatfile-<sec>-<req>"),
    (lambda root: store.dataset(root, "flatfile-stock-trade_quote", symbols=["AAPL"]),
     "^symbols: the dataset flatfile-stock-trade_quote is not partitioned by symbol"),
    (lambda root: store.dataset(root, "stock_history_trade", symbols=[]), "symbols: empty"),
    (lambda root: store.backfill(root, "stock_histroy_trade", "AAPL", DAYS),
     "^method: 'stock_histroy_trade' is not a market-data method that returns ticks; nearest: stock_history_trade, "
     "stock_history_trade_quote, stock_history_quote$"),
    (lambda root: store.backfill(root, "stock_history_trade", "AAPL", DAYS, interval="1m"),
     "^interval: not a parameter of stock_history_trade; its parameters: start_time, end_time, venue, timeout_ms$"),
    (lambda root: store.backfill(root, "stock_history_trade", "AAPL MSFT", DAYS),
     "^symbols: 'AAPL MSFT' holds whitespace or a control character$"),
    (lambda root: store.backfill(root, "stock_history_trade", ["AAPL", "MSFT\n", "Q\x1b[0mQQ"], DAYS),
     r"^symbols: 'MSFT\\n', 'Q\\x1b\[0mQQ' hold whitespace or a control character$"),
    (lambda root: store.dataset(root, "stock_history_trade", symbols=["\u200bAAPL"]),
     r"^symbols: '\\u200bAAPL' holds whitespace or a control character$"),
    # A method's required parameters, of each kind, before the lock and the
    # record: a record made now would hold the dataset to their absence.
    (lambda root: store.backfill(root, "option_history_trade", "AAPL", DAYS, strike="150"),
     "^expiration: required by option_history_trade: give expiration=DATE$"),
    (lambda root: store.backfill(root, "stock_at_time_trade", "AAPL", DAYS),
     "^time_of_day: required by stock_at_time_trade: give time_of_day=TIME$"),
    (lambda root: store.backfill(root, "option_at_time_trade", "AAPL", DAYS, dry_run=True),
     "^expiration, time_of_day: required by option_at_time_trade: give expiration=DATE, time_of_day=TIME$"),
    (lambda root: store.backfill(root, "option_history_quote", "AAPL", DAYS, expiration=None),
     "^expiration: required by option_history_quote: give expiration=DATE$"),
], ids=["method", "parameter", "date", "symbols", "engine", "flat-file-pair", "dataset-name", "dataset-symbols-flat",
        "dataset-symbols-empty", "method-nearest", "parameter-listed", "symbol-with-a-space",
        "symbols-with-control-characters", "dataset-symbol-with-a-format-character", "required-date",
        "required-time", "required-two-in-a-dry-run", "required-given-as-none"])
def test_arguments_are_refused_with_the_field_named(tmp_path, call, message):
    with pytest.raises(vantrel.InvalidParameterError, match=message):
        call(tmp_path)
    assert not any(tmp_path.iterdir())


def test_the_client_s_limit_holds_with_one_unsplit_request_per_partition(trusted_peers, tmp_path):
    peers = trusted_peers
    symbols = SYMBOLS + ["SPY", "IWM", "DIA"]
    peers.script("GetStockHistoryTrade", *[{"dataset": True, "gate": "store-limit", "delay_ms": 50}] * 64)
    import threading

    outcome = {}
    run = threading.Thread(target=lambda: outcome.setdefault("report", store.backfill(
        tmp_path, "stock_history_trade", symbols, DAYS, config=config(peers, bulk_fetch="auto"),
        credentials=credentials())))
    run.start()
    try:
        peers._wait(lambda: peers.open_calls("GetStockHistoryTrade"), 4, WAIT, "calls open")
    finally:
        peers.release("store-limit")
    run.join(WAIT)
    assert not run.is_alive()
    assert len(outcome["report"].fetched) == len(symbols) * len(DAYS)
    stats = peers._market_control("/__stats")
    assert stats["max_open"] == 4 and stats["calls"] == len(symbols) * len(DAYS), stats


def test_pandas_pyarrow_dask_duckdb_and_polars_read_the_dataset_pruned_by_symbol_and_day(trusted_peers, tmp_path):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    duckdb = pytest.importorskip("duckdb")
    pl = pytest.importorskip("polars")
    peers = trusted_peers
    cfg = config(peers)
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=cfg, credentials=credentials())
    expected = single_process(peers, cfg, "MSFT", "20240103").column("sequence").to_pylist()
    folder = f"{tmp_path}/stock_history_trade"
    # Each reader's own type for the folders' symbol and date: what it
    # infers, a dictionary where it makes one.
    filters = [("symbol", "==", "MSFT"), ("date", "==", 20240103)]
    read = {
        "pandas": lambda: pa.Table.from_pandas(pd.read_parquet(folder, filters=filters)),
        "read_table": lambda: pq.read_table(folder, filters=filters),
        "pyarrow.dataset": lambda: pa.dataset.dataset(folder, partitioning="hive").to_table(
            filter=(pa.dataset.field("symbol") == "MSFT") & (pa.dataset.field("date") == 20240103)),
        "dask": lambda: pa.Table.from_pandas(dd.read_parquet(folder, filters=filters).compute()),
        "duckdb": lambda: duckdb.sql(f"SELECT * FROM read_parquet('{folder}/**/*.parquet', hive_partitioning = true) "
                                     "WHERE symbol = 'MSFT' AND date = 20240103").to_arrow_table(),
        "duckdb, the symbol's folder": lambda: duckdb.sql(
            f"SELECT * FROM read_parquet('{folder}/symbol=MSFT/*/*.parquet', hive_partitioning = true) "
            "WHERE date = 20240103").to_arrow_table(),
        "polars": lambda: pl.scan_parquet(f"{folder}/", hive_partitioning=True).filter(
            (pl.col("symbol") == "MSFT") & (pl.col("date") == 20240103)).collect().to_arrow(),
        "vantrel.store.dataset": lambda: store.dataset(tmp_path, "stock_history_trade").to_table(
            filter=(pa.dataset.field("symbol") == "MSFT") & (pa.dataset.field("date") == 20240103)),
    }
    for name, table in read.items():
        table = table()
        columns = {column: [str(v) for v in table.column(column).to_pylist()] for column in ("symbol", "date")}
        assert table.column("sequence").to_pylist() == expected, name
        assert columns == {"symbol": ["MSFT"] * len(expected), "date": ["20240103"] * len(expected)}, name
    glob = f"{folder}/**/*.parquet"
    plan = duckdb.sql(f"EXPLAIN ANALYZE SELECT count(*) FROM read_parquet('{glob}', hive_partitioning = true) "
                      "WHERE symbol = 'MSFT' AND date = 20240103").fetchall()
    assert "Total Files Read: 1" in str(plan), plan
    dataset = store.dataset(tmp_path, "stock_history_trade")
    assert dataset.schema == store.dataset(tmp_path, "stock_history_trade", symbols="MSFT").schema
    assert len(list(dataset.get_fragments(filter=pa.dataset.field("symbol") == "MSFT"))) == len(DAYS)


def test_a_store_whose_files_hold_their_folders_columns_still_reads_and_resumes(trusted_peers, tmp_path):
    # As a store written by an earlier vantrel holds them: every column of
    # the schema in each file, symbol and date among them.
    duckdb = pytest.importorskip("duckdb")
    pl = pytest.importorskip("polars")
    from vantrel._store.write import parquet_options

    peers = trusted_peers
    cfg = config(peers)
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS[:2], DAYS, config=cfg, credentials=credentials())
    dataset = store.dataset(tmp_path, "stock_history_trade")
    for day in DAYS:
        whole = dataset.to_table(filter=(pa.dataset.field("symbol") == "AAPL") & (pa.dataset.field("date") == int(day)))
        assert whole.schema == dataset.schema
        pq.write_table(whole, part(tmp_path, "AAPL", day), **parquet_options(whole.schema))
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=cfg, credentials=credentials())
    assert sorted(calls(peers)) == [("QQQ", day) for day in DAYS]
    assert sorted(keys(report.skipped)) == [(s, d) for s in SYMBOLS[:2] for d in DAYS]
    table = store.dataset(tmp_path, "stock_history_trade").to_table()
    assert table.schema == dataset.schema
    for symbol in SYMBOLS:
        for day in DAYS:
            rows = table.filter((pa.compute.field("symbol") == symbol) & (pa.compute.field("date") == int(day)))
            assert digest(rows) == digest(single_process(peers, cfg, symbol, day)), (symbol, day)
    counts = {symbol: len(single_process(peers, cfg, symbol, DAYS[0])) for symbol in SYMBOLS}
    folder = f"{tmp_path}/stock_history_trade"
    assert dict(duckdb.sql(f"SELECT symbol, count(*) FROM read_parquet('{folder}/**/*.parquet', hive_partitioning = "
                           "true) WHERE date = 20240102 GROUP BY symbol").fetchall()) == counts
    frame = pl.scan_parquet(f"{folder}/", hive_partitioning=True).filter(pl.col("date") == 20240102).collect()
    assert dict(frame.group_by("symbol").len().iter_rows()) == counts


def test_the_dataset_of_some_symbols_reads_their_folders_only(trusted_peers, tmp_path):
    peers = trusted_peers
    cfg = config(peers)
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=cfg, credentials=credentials())
    some = store.dataset(tmp_path, "stock_history_trade", symbols=["QQQ", "AAPL", "QQQ", "NEVER"])
    assert sorted(Path(f).parent.parent.name for f in some.files) == ["symbol=AAPL"] * 2 + ["symbol=QQQ"] * 2
    assert some.schema == store.dataset(tmp_path, "stock_history_trade").schema
    table = some.to_table(filter=pa.dataset.field("date") == 20240103)
    assert sorted(set(table.column("symbol").to_pylist())) == ["AAPL", "QQQ"]
    assert table.num_rows == sum(len(single_process(peers, cfg, s, "20240103")) for s in ("AAPL", "QQQ"))
    assert store.dataset(tmp_path, "stock_history_trade", symbols="NEVER").to_table().num_rows == 0


def test_a_symbol_with_a_slash_or_a_percent_sign_is_one_folder_and_done_for_the_next_run(trusted_peers, tmp_path):
    # "BRK%2FB" is what "BRK/B"'s folder would be named if its "%" were
    # left as it is.
    peers = trusted_peers
    symbols = ["BRK/B", "BRK%2FB"]
    store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=config(peers), credentials=credentials())
    folder = tmp_path / "stock_history_trade"
    assert sorted(os.listdir(folder)) == ["symbol=BRK%252FB", "symbol=BRK%2FB"]
    assert all(sorted(os.listdir(folder / name)) == [f"date={day}" for day in DAYS] for name in os.listdir(folder))
    table = store.dataset(tmp_path, "stock_history_trade", symbols="BRK/B").to_table()
    assert set(table.column("symbol").to_pylist()) == {"BRK/B"} and table.num_rows > 0
    peers.reset()
    again = store.backfill(tmp_path, "stock_history_trade", symbols, DAYS, config=config(peers),
                           credentials=credentials())
    assert calls(peers) == [] and sorted(keys(again.skipped)) == sorted((s, d) for s in symbols for d in DAYS)


@pytest.mark.parametrize("refusal", [
    lambda text: RuntimeError(text),
    lambda text: PermissionError(13, text),  # an OSError's strerror is the reason the store gives
], ids=["error", "os-error"])
def test_a_refused_write_shows_no_secret_of_options_nested_in_client_kwargs(trusted_peers, s3, caplog, refusal):
    s3fs = pytest.importorskip("s3fs")
    import fsspec

    class EchoingS3(s3fs.S3FileSystem):
        """S3, whose refusal of a partition's write shows the options the
        file system was made with, as some file systems' errors do."""

        protocol = ("vantrel-echoing-s3",)

        async def _pipe_file(self, path, data, **kwargs):
            if "/stock_history_trade/symbol=" in path:
                raise refusal(f"refused with {self.storage_options}")
            return await super()._pipe_file(path, data, **kwargs)

    fsspec.register_implementation("vantrel-echoing-s3", EchoingS3, clobber=True)
    options = {"endpoint_url": s3.endpoint_url,
               "client_kwargs": {"region_name": "us-east-1", "aws_access_key_id": s3.key,
                                 "aws_secret_access_key": s3.secret}}
    root = f"vantrel-echoing-s3://{s3.bucket}/echoing-{os.urandom(4).hex()}"
    with pytest.raises(vantrel.OrvalisError, match=r"/stock_history_trade/symbol=AAPL/.*: the write failed: ") as ended:
        store.backfill(root, "stock_history_trade", "AAPL", DAYS[:1], config=config(trusted_peers),
                       credentials=credentials(), storage_options=options)
    shown, error = [], ended.value
    while error is not None:  # what a traceback shows, the causes included
        shown += [str(error), repr(error)]
        error = error.__cause__ if error.__cause__ is not None else \
            None if error.__suppress_context__ else error.__context__
    assert "refused with" in shown[0] and "***" in shown[0]
    record = fsspec.core.url_to_fs(root, **options)[0].cat_file(f"{root}/_vantrel/stock_history_trade.json").decode()
    assert "the write failed" in record
    for seen in (*shown, record, caplog.text):
        assert s3.secret not in seen


def test_a_run_aborts_the_uploads_a_killed_run_left_unfinished_in_its_dataset_only(trusted_peers, s3):
    # A file over s3fs's two parts is a multipart upload, which a run killed
    # in the middle leaves unfinished: unseen, and billed.
    s3fs = pytest.importorskip("s3fs")
    fs = s3fs.S3FileSystem(**s3.storage_options)
    prefix = f"uploads-{os.urandom(4).hex()}"

    def begun(key):
        upload = fs.call_s3("create_multipart_upload", Bucket=s3.bucket, Key=key)
        fs.call_s3("upload_part", Bucket=s3.bucket, Key=key, PartNumber=1, UploadId=upload["UploadId"],
                   Body=b"\0" * 1024)
        return upload["UploadId"]

    def unfinished():
        return {u["UploadId"] for u in fs.call_s3("list_multipart_uploads", Bucket=s3.bucket).get("Uploads", [])}

    left = begun(f"{prefix}/stock_history_trade/symbol=AAPL/date=20240102/part-0.parquet")
    # Another dataset's, one whose name begins as this one's, and another root's.
    others = {begun(f"{prefix}/stock_history_trade_quote/symbol=AAPL/date=20240102/part-0.parquet"),
              begun(f"{prefix}-other/stock_history_trade/symbol=AAPL/date=20240102/part-0.parquet")}
    # A dry run takes no lock, and aborts nothing.
    store.backfill(s3.url(prefix), "stock_history_trade", "AAPL", DAYS[:1], dry_run=True,
                   storage_options=s3.storage_options)
    assert {left, *others} <= unfinished()
    report = store.backfill(s3.url(prefix), "stock_history_trade", "AAPL", DAYS[:1], config=config(trusted_peers),
                            credentials=credentials(), storage_options=s3.storage_options)
    assert keys(report.fetched) == [("AAPL", DAYS[0])]
    assert left not in unfinished() and others <= unfinished()


def _store_tasks(dask_worker):
    """The store's tasks a worker still has, cancelled ones that run."""
    return [key for key in dask_worker.state.tasks if isinstance(key, tuple) and key[0].startswith("vantrel-store-")]


@contextlib.contextmanager
def a_dask_run_stopped_while_its_worker_fetches(peers, monkeypatch, run, meanwhile):
    """Runs `run(engine="dask")`, a backfill of one partition, on a cluster
    whose worker runs in this process (it trusts the stand-ins as this
    process does, and has the key in its environment), and stops it as a
    Ctrl-C does once its call is held at the stand-in, `meanwhile()` called
    first: the run lets its lock go, its worker goes on. The block runs
    then; at its end the call goes on, and the worker writes the partition."""
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    gate = f"stopped-{os.urandom(4).hex()}"
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": gate})
    main = threading.main_thread().ident

    def interrupt():
        limit = time.monotonic() + WAIT
        while not peers.open_calls("GetStockHistoryTrade"):
            if time.monotonic() > limit:
                peers.release(gate)  # the run ends, and the test fails
                return
            time.sleep(0.02)
        meanwhile()
        signal.pthread_kill(main, signal.SIGINT)

    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0") as made:
        with distributed.Client(made) as client:
            interrupter = threading.Thread(target=interrupt)
            interrupter.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    run(engine="dask")
            finally:
                interrupter.join(WAIT)
            try:
                yield
            finally:
                peers.release(gate)
                limit = time.monotonic() + WAIT
                while any(client.run(_store_tasks).values()):
                    assert time.monotonic() < limit, "the worker still runs the store's task"
                    time.sleep(0.05)


class _S3Upload:
    """A multipart upload of a partition of the store on the stand-in S3:
    how a Dask worker puts a large one."""

    def __init__(self, s3, tmp_path):
        s3fs = pytest.importorskip("s3fs")
        self.s3, self.fs = s3, s3fs.S3FileSystem(**s3.storage_options)
        self.prefix = f"released-{os.urandom(4).hex()}"
        self.root, self.options = s3.url(self.prefix), s3.storage_options
        self.upload = None

    def begin(self):
        key = f"{self.prefix}/stock_history_trade/symbol=MSFT/date=20240102/part-0.parquet"
        self.upload = self.fs.call_s3("create_multipart_upload", Bucket=self.s3.bucket, Key=key)["UploadId"]
        self.fs.call_s3("upload_part", Bucket=self.s3.bucket, Key=key, PartNumber=1, UploadId=self.upload,
                        Body=b"\0" * 1024)

    def left(self):
        return self.upload in {u["UploadId"] for u in self.fs.call_s3(
            "list_multipart_uploads", Bucket=self.s3.bucket, Prefix=f"{self.prefix}/").get("Uploads", [])}

    def age_release(self):
        self.s3.age(f"{self.prefix}/_vantrel/.stock_history_trade.released", 3600)


class _Temporary:
    """A partition written under its temporary name on a disk the workers
    share, which its worker then renames into place."""

    def __init__(self, s3, tmp_path):
        self.root, self.options = tmp_path, None
        self.temporary = tmp_path / "_vantrel" / "tmp" / "stock_history_trade" / \
            f".part-0.parquet.{os.urandom(8).hex()}.tmp"

    def begin(self):
        self.temporary.parent.mkdir(parents=True, exist_ok=True)
        self.temporary.write_bytes(b"PAR1")

    def left(self):
        return self.temporary.exists()

    def age_release(self):
        released = self.root / "_vantrel" / ".stock_history_trade.released"
        an_hour_before = released.stat().st_mtime - 3600
        os.utime(released, (an_hour_before, an_hour_before))


@pytest.mark.parametrize("writing, left", [(_S3Upload, False), (_Temporary, True)], ids=["s3-upload", "temporary"])
def test_a_run_right_after_a_dask_run_was_stopped_leaves_what_its_workers_may_still_write(trusted_peers, s3,
                                                                                           tmp_path, monkeypatch,
                                                                                           writing, left):
    # A Dask run stopped short lets its lock go while its workers still put
    # the partitions whose requests went out: a run that starts right after
    # leaves a temporary of theirs to them (renamed only after a check of
    # the lock), and one that starts once that release is long past, by the
    # store's clock, clears what is left. Their workers all answered the
    # stop, and put only while the lock is theirs: an upload of theirs can
    # no longer complete, and goes at once.
    writing = writing(s3, tmp_path)

    def run(**engine):
        return store.backfill(writing.root, "stock_history_trade", "AAPL", DAYS[:1], config=config(trusted_peers),
                              storage_options=writing.options, **engine)

    with a_dask_run_stopped_while_its_worker_fetches(trusted_peers, monkeypatch, run, writing.begin):
        assert keys(run(credentials=credentials()).fetched) == [("AAPL", DAYS[0])]
        assert writing.left() is left
    writing.age_release()
    assert keys(run(credentials=credentials()).skipped) == [("AAPL", DAYS[0])]
    assert not writing.left()


def test_a_dask_run_stopped_after_another_run_took_its_lock_over_leaves_no_mark_of_a_release(trusted_peers, tmp_path,
                                                                                             monkeypatch):
    # The mark tells a run that starts right after to leave the stopped
    # run's writes alone: written into a dataset another run holds, it would
    # tell that run's successor so of writes that are not that run's.
    lock = tmp_path / "_vantrel" / "stock_history_trade.lock"
    theirs = json.dumps({"run_id": "0" * 31 + "3", "pid": 4321, "host": "elsewhere.invalid", "boot_id": None,
                         "pid_namespace": None, "pid_start": None, "started": "2024-01-05T10:00:00.000+00:00",
                         "refreshed": "2024-01-05T10:00:00.000+00:00", "refresh_every": 60.0}).encode()

    def take_over():
        temporary = lock.with_name(f".{lock.name}.{os.urandom(8).hex()}.tmp")
        temporary.write_bytes(theirs)
        os.replace(temporary, lock)

    def run(**engine):
        return store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS[:1], config=config(trusted_peers),
                              **engine)

    with a_dask_run_stopped_while_its_worker_fetches(trusted_peers, monkeypatch, run, take_over):
        assert lock.read_bytes() == theirs
        assert sorted(p.name for p in (tmp_path / "_vantrel").iterdir() if p.is_file()) == [
            "stock_history_trade.json", "stock_history_trade.lock"]


def test_a_callable_follows_the_partitions(trusted_peers, tmp_path):
    seen = []
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(trusted_peers),
                   credentials=credentials(), progress=lambda *figures: seen.append(figures))
    total = len(SYMBOLS) * len(DAYS)
    assert seen[-1] == (total, total, "partitions")
    assert [done for done, _, _ in seen] == sorted(done for done, _, _ in seen)
    assert {unit for _, _, unit in seen} == {"partitions"} and {t for _, t, _ in seen} == {total}


def test_the_status_counts_every_partition_the_record_asks_for(trusted_peers, tmp_path):
    from vantrel._store import status as _store_status

    peers = trusted_peers
    peers.script("GetStockHistoryTrade",
                 {"status": 5, "message": "no data in window", "when": {"symbol": "MSFT", "date": "20240102"}},
                 *[{"status": 7, "message": "not in this plan", "when": {"symbol": "MSFT", "date": "20240103"}}] * 4)
    today = dt.datetime.now(dt.timezone.utc).date() + dt.timedelta(days=1)
    store.backfill(tmp_path, "stock_history_trade", ["AAPL", "MSFT"], [*DAYS, today], config=config(peers),
                   credentials=credentials())
    part(tmp_path, "AAPL", "20240103").unlink()
    assert _store_status.statuses(tmp_path) == [_store_status.DatasetStatus(
        "stock_history_trade", done=1, empty=1, missing=1, failed=1, first=dt.date(2024, 1, 2),
        last=dt.date(2024, 1, 3), missing_partitions=(("AAPL", dt.date(2024, 1, 3)),))]
    assert _store_status.statuses(tmp_path / "nothing-here") == []


def test_flat_files_fill_a_dataset_of_a_file_per_day_and_a_refused_day_fails(ff, trusted_peers, tmp_path):
    # The service's refusal of a day without a file reads as any other
    # refusal: taken for an empty day, a refused account would read as one.
    cfg = config(trusted_peers, flatfiles_max_attempts=1)
    path, _ = ff.blob("stock")
    ff.serve(path, check_login=False)
    with vantrel.Client(api_key=KEY, config=cfg) as client:
        one = client.flat_files.request("STOCK", "TRADE_QUOTE", DAYS[0]).to_arrow()
    refused = [{"op": "login", "check": False}, {"op": "metadata", "text": "bundle"}, {"op": "session_token"},
               {"op": "expect", "code": 217, "timeout": WAIT}, {"op": "rejected", "text": "no file for that day"}]
    # One in flight at a time (one Client's limit of one), so the scripts
    # meet the days in order.
    cfg.max_concurrent_requests = 1
    ff.script(ff.serving(path, check_login=False), refused)
    report = store.backfill_flat_files(tmp_path, "stock", "trade_quote", DAYS, config=cfg, credentials=credentials())
    assert keys(report.fetched) == [(None, DAYS[0])] and keys(report.failed) == [(None, DAYS[1])]
    assert "no file for that day" in report.failed[0].error
    file = tmp_path / "flatfile-stock-trade_quote" / f"date={DAYS[0]}" / "part-0.parquet"
    dataset = store.dataset(tmp_path, "flatfile-stock-trade_quote")
    assert pq.read_table(file, partitioning=None).schema == file_schema(dataset.schema, folders=("date",))
    assert dataset.partitioning.schema == pa.schema([("date", pa.int32())])
    table = dataset.to_table()
    for name in ("symbol", "ms_of_day", "bid", "ask", "date"):
        assert table.column(name).to_pylist() == one.column(name).to_pylist(), name
    # A file whose rows are of another day than asked is refused, not
    # filed under the asked day's folder, which its readers' date is.
    ff.reset()
    ff.serve(path, check_login=False)
    wrong = store.backfill_flat_files(tmp_path, "STOCK", "TRADE_QUOTE", DAYS, config=cfg, credentials=credentials())
    assert keys(wrong.failed) == [(None, DAYS[1])] and wrong.fetched == ()
    assert wrong.failed[0].error == (f"SchemaMismatchError: flat file STOCK TRADE_QUOTE {DAYS[1]}: a row of {DAYS[0]} "
                                     f"among the rows of {DAYS[1]}; a partition holds its day's rows only")
    assert not file.parent.with_name(f"date={DAYS[1]}").exists()
    ff.reset()
    blob, _ = flatfile_blob.trading_day(["AAPL", "MSFT"], date=int(DAYS[1]), trades_per_symbol=5)
    ff.serve(ff.write_blob(blob), check_login=False)
    again = store.backfill_flat_files(tmp_path, "STOCK", "TRADE_QUOTE", DAYS, config=cfg, credentials=credentials())
    assert keys(again.fetched) == [(None, DAYS[1])] and keys(again.skipped) == [(None, DAYS[0])]
    assert len(ff.requests()) == 1
    day = store.dataset(tmp_path, "flatfile-stock-trade_quote").to_table(filter=pa.dataset.field("date") == int(DAYS[1]))
    assert day.num_rows == 10 and set(day.column("symbol").to_pylist()) == {"AAPL", "MSFT"}


def left_behind(*folders):
    """The files of a flat-file day's download or output left in `folders`
    (and below)."""
    return sorted(str(p) for folder in folders for p in Path(folder).rglob("*")
                  if p.is_file() and (p.name.endswith(".raw") or p.name.endswith(".tmp")))


def one_day(date, rows):
    """A flat-file day of AAPL's `rows` quotes on `date` (YYYYMMDD), too
    large for a Parquet file of 8 KiB."""
    quotes = [[34_200_000 + i, 8, (i * 7919) % 100_003, i % 13, int(date)] for i in range(rows)]
    return flatfile_blob.build("STOCK", [1, 4, 103, 101, 0], [flatfile_blob.Entry("AAPL", quotes)])[0]


def stop_between_row_groups(monkeypatch):
    """Ctrl-C to this process's run once a flat-file day's first row group
    is written, the next one given only once the run has seen its stop."""
    from vantrel._store import day as _store_day

    put, batches = _store_day.Pulled.put, _store_day.batches
    main = threading.main_thread().ident

    def put_stopped(self, *args, stopped=None, **kwargs):
        def stopping(day):
            for i, table in enumerate(batches(day)):
                if i == 1:
                    signal.pthread_kill(main, signal.SIGINT)
                    until_true(stopped)
                yield table

        monkeypatch.setattr(_store_day, "batches", stopping)
        return put(self, *args, stopped=stopped, **kwargs)

    monkeypatch.setattr(_store_day.Pulled, "put", put_stopped)


def until_true(check):
    limit = time.monotonic() + WAIT
    while not check():
        assert time.monotonic() < limit, "the run never saw its stop"
        time.sleep(0.01)


@pytest.mark.parametrize("where, stopped", [("local", False), ("memory", False), ("s3", False), ("local", True)],
                         ids=["local", "memory", "s3", "stopped"])
def test_a_flat_file_day_is_written_a_row_group_at_a_time_with_the_rows_as_they_came(ff, trusted_peers, tmp_path,
                                                                                   monkeypatch, request, where,
                                                                                   stopped):
    # A day of option quotes is many times a machine's memory as rows: the
    # run holds a row group of it at a time, never the day, and the day's
    # download and output go once it is written. A stop between its row
    # groups ends the write there: nothing put, and the next run fetches it.
    import tempfile

    import fsspec
    from vantrel._backfill.schema import lay_out
    from vantrel._store import day as _store_day

    cfg = config(trusted_peers, flatfiles_max_attempts=1)
    path = ff.write_blob(flatfile_blob.trading_day(["AAPL", "MSFT", "QQQ"], date=int(DAYS[0]),
                                                   trades_per_symbol=5)[0])
    ff.serve(path, check_login=False)
    with vantrel.Client(api_key=KEY, config=cfg) as client:
        whole = client.flat_files.request("STOCK", "TRADE_QUOTE", DAYS[0]).to_arrow()
    monkeypatch.setattr(_store_day, "ROW_GROUP", 4)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.setenv("TMPDIR", str(scratch))
    options = {}
    if where == "local":
        root = str(tmp_path / "data")
    elif where == "memory":
        root = f"memory://{tmp_path.name}"
    else:
        pytest.importorskip("s3fs")
        s3 = request.getfixturevalue("s3")
        root, options = s3.url(f"flat-{tmp_path.name.lower()}"), s3.storage_options
    if stopped:
        with monkeypatch.context() as stopping:
            stop_between_row_groups(stopping)
            ff.serve(path, check_login=False)
            with pytest.raises(KeyboardInterrupt):
                store.backfill_flat_files(root, "stock", "trade_quote", [DAYS[0]], config=cfg,
                                          credentials=credentials())
        assert not (Path(root) / "flatfile-stock-trade_quote" / f"date={DAYS[0]}" / "part-0.parquet").exists()
    asked = len(ff.requests())
    ff.serve(path, check_login=False)
    report = store.backfill_flat_files(root, "stock", "trade_quote", [DAYS[0]], config=cfg, credentials=credentials(),
                                       storage_options=options)
    assert keys(report.fetched) == [(None, DAYS[0])] and report.fetched[0].rows == whole.num_rows > 8
    assert len(ff.requests()) == asked + 1
    with fsspec.open(f"{root}/flatfile-stock-trade_quote/date={DAYS[0]}/part-0.parquet", "rb", **options) as file:
        written = pq.ParquetFile(file)
        sizes = [written.metadata.row_group(i).num_rows for i in range(written.metadata.num_row_groups)]
        table = written.read()
    assert sizes == [4] * (whole.num_rows // 4) + ([whole.num_rows % 4] if whole.num_rows % 4 else []), sizes
    laid_out = file_schema(store.dataset(root, "flatfile-stock-trade_quote", storage_options=options).schema,
                           folders=("date",))
    assert table.equals(lay_out(whole, laid_out, None, "the day")), (table.schema, laid_out)
    assert left_behind(scratch, *([root] if where == "local" else [])) == []


@pytest.mark.parametrize("where", ["local", "s3"])
@pytest.mark.parametrize("when", ["downloaded", "written"])
def test_a_full_disk_while_a_flat_file_day_is_on_its_way_ends_the_run_naming_its_partition(ff, trusted_peers, tmp_path,
                                                                                         monkeypatch, request, when,
                                                                                         where):
    import errno
    import resource
    import tempfile

    import fsspec
    from vantrel._store import day as _store_day

    cfg = config(trusted_peers, flatfiles_max_attempts=1, max_concurrent_requests=1)
    options = {}
    if where == "local":
        root = str(tmp_path / "data")
    else:
        pytest.importorskip("s3fs")
        s3 = request.getfixturevalue("s3")
        root, options = s3.url(f"full-{tmp_path.name.lower()}"), s3.storage_options
    ff.serve(ff.write_blob(one_day(DAYS[0], 100)), check_login=False)
    store.backfill_flat_files(root, "stock", "trade_quote", [DAYS[0]], config=cfg, credentials=credentials(),
                              storage_options=options)
    fs, path = fsspec.core.url_to_fs(root, **options)
    kept = f"{path}/flatfile-stock-trade_quote/date={DAYS[0]}/part-0.parquet"
    before = fs.cat_file(kept)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    # The full disk's stand-in: a file size limit of this process (a write
    # past it fails with EFBIG, SIGXFSZ ignored) while the day is downloaded
    # beside the dataset (on S3, into TMPDIR), or while its Parquet file is
    # written, on a worker thread. Neither is retried: no later partition
    # would fare better.
    owner, name = (vantrel.Client, "_flatfile_day") if when == "downloaded" else (_store_day, "write")
    going = getattr(owner, name)
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)

    def on_a_full_disk(*args, **kwargs):
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, limit[1]))
        try:
            return going(*args, **kwargs)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, limit)

    monkeypatch.setattr(owner, name, on_a_full_disk)
    ff.serve(ff.write_blob(one_day(DAYS[1], 30_000)), check_login=False)
    asked = len(ff.requests())
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        with pytest.raises(vantrel.OrvalisError) as ended:
            store.backfill_flat_files(root, "stock", "trade_quote", DAYS, config=cfg, credentials=credentials(),
                                      storage_options=options)
    finally:
        signal.signal(signal.SIGXFSZ, handler)
    partition = f"{root}/flatfile-stock-trade_quote/date={DAYS[1]}/part-0.parquet"
    # A failure of this machine's disk, naming the file that failed there:
    # the partition, or on S3 the day's file in TMPDIR beside it.
    error = ended.value
    assert isinstance(error, vantrel.LocalFileError) and error.errno == errno.EFBIG, repr(error)
    if where == "local":
        assert error.filename == partition
        assert str(error) == f"{partition}: the write failed: File too large"
    else:
        assert Path(error.filename).is_relative_to(scratch), error.filename
        assert str(error) == f"{partition}: the write failed: {error.filename}: File too large"
    assert fs.cat_file(kept) == before and not fs.exists(partition)
    assert left_behind(scratch, *([root] if where == "local" else [])) == []
    assert len(ff.requests()) == asked + 1


def test_a_partition_file_a_crash_of_the_machine_tore_is_fetched_again(trusted_peers, tmp_path):
    # Files are renamed into place whole but not flushed one by one: after a
    # power cut one may be empty, or cut short of its footer.
    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    torn = part(tmp_path, "MSFT", DAYS[0])
    torn.write_bytes(torn.read_bytes()[: torn.stat().st_size // 2])
    part(tmp_path, "QQQ", DAYS[1]).write_bytes(b"")
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(peers),
                            credentials=credentials())
    assert sorted(calls(peers)) == [("MSFT", DAYS[0]), ("QQQ", DAYS[1])]
    assert sorted(keys(report.fetched)) == [("MSFT", DAYS[0]), ("QQQ", DAYS[1])]
    assert pq.read_table(torn, partitioning=None).num_rows == report.fetched[0].rows > 0


def test_a_fifo_at_a_partition_s_name_is_no_partition_and_the_listing_does_not_wait_on_it(trusted_peers, tmp_path):
    # A local ROOT a group shares: another member may put a FIFO where a
    # partition is, whose open would wait for a writer. The listing looks
    # at it without waiting, takes it for no partition, and the day is
    # fetched again, its file renamed over the FIFO.
    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    fifo = part(tmp_path, "MSFT", DAYS[0])
    fifo.unlink()
    os.mkfifo(fifo)
    peers.reset()
    reports = []
    run = threading.Thread(target=lambda: reports.append(store.backfill(
        tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(peers), credentials=credentials())))
    run.start()
    run.join(WAIT)
    try:
        assert not run.is_alive(), f"the run did not end within {WAIT} s"
    finally:
        if run.is_alive():
            # Its open of the FIFO ends once a writer comes.
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            run.join(WAIT)
    assert calls(peers) == [("MSFT", DAYS[0])]
    assert keys(reports[0].fetched) == [("MSFT", DAYS[0])]
    assert pq.read_table(fifo, partitioning=None).num_rows == reports[0].fetched[0].rows > 0


# A FIFO another member of a group sharing a local ROOT put under a fixed
# name of its `_vantrel` folder: what reads it, and the error that names it.
# None said: the run goes on, the name read as holding nothing.
FIFOS = {
    "the-lock-a-run": ("stock_history_trade.lock", "backfill", "could not take the lock"),
    "the-record-a-run": ("stock_history_trade.json", "backfill", "the read failed"),
    "the-record-status": ("stock_history_trade.json", "status", "the read failed"),
    # A stopped Dask run's mark of its release, as new as the lock: its
    # content is read.
    "the-release-s-mark-a-run": (".stock_history_trade.released", "backfill", None),
}


@pytest.mark.parametrize("row", FIFOS)
def test_a_fifo_at_a_fixed_name_of_the_store_s_folder_is_unreadable_and_nothing_waits_on_it(trusted_peers, tmp_path,
                                                                                          row):
    # Its open would wait for a writer, for good: it is opened without
    # waiting, taken for no file to read, and kept.
    peers = trusted_peers
    name, reader, said = FIFOS[row]
    store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    fifo = tmp_path / "_vantrel" / name
    with contextlib.suppress(FileNotFoundError):
        fifo.unlink()
    os.mkfifo(fifo)
    peers.reset()
    ended = []

    def read():
        try:
            if reader == "status":
                from vantrel._store import status as _store_status

                ended.append(_store_status.statuses(tmp_path))
            else:
                ended.append(store.backfill(tmp_path, "stock_history_trade", SYMBOLS, DAYS, config=config(peers),
                                            credentials=credentials()))
        except Exception as e:
            ended.append(e)

    run = threading.Thread(target=read)
    run.start()
    run.join(WAIT / 2)
    try:
        assert not run.is_alive(), f"the {reader} did not end within {WAIT / 2} s"
    finally:
        if run.is_alive():
            # Its open of the FIFO ends once a writer comes.
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            run.join(WAIT)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert calls(peers) == []
    (got,) = ended
    if reader == "status":
        (dataset,) = got
        assert dataset.error is not None and str(fifo) in dataset.error and said in dataset.error, dataset
        assert "not a regular file" in dataset.error, dataset
    elif said is None:
        assert isinstance(got, store.BackfillReport) and got.fetched == got.failed == (), repr(got)
    else:
        assert isinstance(got, vantrel.LocalFileError), repr(got)
        assert str(fifo) in str(got) and said in str(got) and "not a regular file" in str(got), str(got)


@pytest.mark.parametrize("put", ["a-partition", "the-record"])
def test_a_put_never_writes_through_a_link_found_at_its_temporary_s_name(tmp_path, monkeypatch, put):
    import fsspec
    import pyarrow as pa
    from vantrel._store import layout as _store_layout, write as _store_write

    victim = tmp_path / "victim"
    victim.write_bytes(b"kept")
    temporaries = tmp_path / "temporaries"
    temporaries.mkdir()
    monkeypatch.setattr(_store_layout, "temporary_name", lambda final: ".planted.tmp")
    (temporaries / ".planted.tmp").symlink_to(victim)
    final = tmp_path / "part-0.parquet"
    fs = fsspec.filesystem("file")
    with pytest.raises(vantrel.OrvalisError, match=re.escape(str(final))):
        if put == "a-partition":
            _store_write.put_table(fs, str(final), pa.table({"price": [1.5]}), str(temporaries))
        else:
            _store_write.put_bytes(fs, str(final), b"{}", str(temporaries))
    assert victim.read_bytes() == b"kept"
    assert not final.exists() and not final.is_symlink()
    # What the write found there is not its own to remove.
    assert (temporaries / ".planted.tmp").is_symlink()


_DAY, _OTHER = int(DAYS[0]), int(DAYS[1])


@pytest.mark.parametrize("dates, refused", [
    (pa.chunked_array([[_DAY] * 3], pa.int32()), False),
    (pa.chunked_array([[_DAY, 0, _DAY]], pa.int32()), False),  # a row without a date takes its folder's
    (pa.chunked_array([[_DAY] * 2, [_DAY, _OTHER]], pa.int32()), True),
    (pa.chunked_array([[_DAY] * 2, []], pa.int32()), False),
    # Only the rows a slice shows are its own.
    (pa.chunked_array([pa.array([_OTHER, _DAY, _DAY, _OTHER], pa.int32()).slice(1, 2)]), False),
    (pa.chunked_array([pa.array([_DAY, _DAY, _OTHER, _DAY], pa.int32()).slice(1, 2)]), True),
    (pa.chunked_array([[_DAY, None, _OTHER]], pa.int32()), True),
    (pa.chunked_array([[_DAY, _OTHER]], pa.int64()), True),
    (pa.chunked_array([[_DAY, _DAY]], pa.int64()), False),
    # More rows than a compare of bytes takes: a day's flat file.
    (pa.chunked_array([[_DAY] * 99_999 + [_OTHER]], pa.int32()), True),
    (pa.chunked_array([[_DAY] * 100_000], pa.int32()), False),
], ids=["the-day's", "a-row-without-a-date", "another-day-in-a-later-chunk", "an-empty-chunk", "a-slice-of-the-day",
        "a-slice-with-another-day", "a-null-beside-another-day", "int64-another-day", "int64-the-day's",
        "a-large-partition-with-another-day", "a-large-partition-of-the-day"])
def test_a_partition_holds_rows_of_its_own_day_only(dates, refused):
    from vantrel._store import layout as _store_layout

    table = pa.table({"price": pa.array(range(len(dates)), pa.float64()), "date": dates})
    if refused:
        with pytest.raises(vantrel.SchemaMismatchError, match=f"AAPL {DAYS[0]}: a row of {_OTHER} among the rows "):
            _store_layout.check_day(table, DAYS[0], f"AAPL {DAYS[0]}")
    else:
        _store_layout.check_day(table, DAYS[0], f"AAPL {DAYS[0]}")


def test_temporary_names_differ_between_processes_that_seed_python_s_random_alike():
    # A program that seeds Python's generator for its own results, before
    # its workers fork, gives them the same numbers from it: the names of
    # their temporaries must not be the same.
    import random

    from vantrel._store import layout as _store_layout

    names = []
    for _ in range(2):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                random.seed(1)
                os.write(write, _store_layout.temporary_name("root/part-0.parquet").encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as child:
            names.append(child.read().decode())
        assert os.waitpid(pid, 0)[1] == 0
    names.append(_store_layout.temporary_name("root/part-0.parquet"))
    assert len(set(names)) == 3 and all(re.fullmatch(r"\.part-0\.parquet\.[0-9a-f]{16}\.tmp", n) for n in names), names


# How long a held run is given to overstep a bound before the test looks:
# a run that keeps to it never fails for this.
OVERSTEP_SECONDS = 0.5

WEEKDAYS = [f"{day:%Y%m%d}" for day in (dt.date(2024, 1, 2) + dt.timedelta(days=i) for i in range(12))
            if day.weekday() < 5][:8]


def test_a_run_holds_no_more_flat_file_days_than_it_has_in_flight(ff, trusted_peers, tmp_path):
    # A day's flat file is held whole from its request to the end of its
    # write (a day of option quotes is many GB): with every write held by a
    # slow store, the run asks for no further day.
    cfg = config(trusted_peers, flatfiles_max_attempts=1)
    files = {day: ff.write_blob(flatfile_blob.trading_day(["AAPL"], date=int(day), trades_per_symbol=5)[0])
             for day in WEEKDAYS}
    for _ in WEEKDAYS:
        ff.serve_days(files, check_login=False)
    held = tmp_path / "held"
    held.mkdir()
    HeldStore.folder = str(held)
    outcome = {}
    run = threading.Thread(target=lambda: outcome.setdefault("report", store.backfill_flat_files(
        f"{HeldStore.protocol[0]}://{tmp_path.name}", "stock", "trade_quote", WEEKDAYS, config=cfg,
        credentials=credentials())))
    run.start()
    try:
        wait_entered(held, LIMIT, WAIT)
        time.sleep(OVERSTEP_SECONDS)
        assert (len(ff.requests()), entered(held)) == (LIMIT, LIMIT)
    finally:
        release(held)
        run.join(WAIT)
        HeldStore.folder = None
    assert not run.is_alive()
    assert keys(outcome["report"].fetched) == [(None, day) for day in WEEKDAYS]


# A backfill in a process of one core, into the held store.
ONE_CORE_CHILD = """
    import os
    sys.path.insert(0, settings["peers_dir"])
    import held_store
    import vantrel.store as store

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    held_store.HeldStore.folder = settings["held"]
    report = store.backfill(settings["root"], "stock_history_trade", settings["symbols"], settings["days"],
                            config=vantrel_config(settings["config"], **settings["tuning"]),
                            credentials=vantrel.Credentials.from_api_key(settings["key"]))
    say("done", len(report.fetched))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="a process confined to one core")
def test_writes_to_a_store_that_is_not_local_run_on_a_thread_per_request_in_flight(trusted_peers, tmp_path):
    # An object store's write mostly waits for the store: the run writes as
    # many partitions at once as it has requests in flight, whatever cores
    # it may run on.
    held = tmp_path / "held"
    held.mkdir()
    with ClientChild(trusted_peers, ONE_CORE_CHILD, root=f"{HeldStore.protocol[0]}://{tmp_path.name}",
                     symbols=SYMBOLS, days=DAYS, key=KEY, held=str(held), peers_dir=str(ROOT / "tests" / "peers"),
                     tuning={**FAST_RETRY, "max_concurrent_requests": LIMIT}) as child:
        try:
            wait_entered(held, LIMIT, WAIT)
        finally:
            release(held)
        assert child.expect("done") == str(len(SYMBOLS) * len(DAYS))
        child.finish()


@pytest.mark.parametrize("runs, asks", [
    ([(["AAPL"], ["20240102"]), (["MSFT"], ["20240103"])],
     [{"symbols": ["AAPL"], "dates": ["20240102"]}, {"symbols": ["MSFT"], "dates": ["20240103"]}]),
    # A daily job that adds SPY from one day on.
    ([(["AAPL", "MSFT"], ["20240102"]), (["AAPL", "MSFT"], ["20240103"]), (["AAPL", "MSFT", "SPY"], ["20240104"]),
      (["AAPL", "MSFT", "SPY"], ["20240105"])],
     [{"symbols": ["AAPL", "MSFT"], "dates": ["20240102", "20240103"]},
      {"symbols": ["AAPL", "MSFT", "SPY"], "dates": ["20240104", "20240105"]}]),
    # The same days: the symbols united; a run inside what was asked adds
    # nothing.
    ([(["AAPL"], DAYS), (["MSFT"], DAYS), (["MSFT"], DAYS[:1])], [{"symbols": ["AAPL", "MSFT"], "dates": DAYS}]),
    # Days shared by some but not all: neither the symbols nor the days
    # are the same.
    ([(["AAPL"], ["20240102", "20240103"]), (["MSFT"], ["20240103", "20240104"])],
     [{"symbols": ["AAPL"], "dates": ["20240102", "20240103"]},
      {"symbols": ["MSFT"], "dates": ["20240103", "20240104"]}]),
    # A daily job's yesterday:today at 18:30 in New York, SPY dropped from
    # its symbols on the third day: the day not over when asked is asked
    # for by the next run, and SPY's last one by none.
    ([(["AAPL", "SPY"], ["20240102", "20240103"], at_utc(2024, 1, 3, 23, 30)),
      (["AAPL", "SPY"], ["20240103", "20240104"], at_utc(2024, 1, 4, 23, 30)),
      (["AAPL"], ["20240104", "20240105"], at_utc(2024, 1, 5, 23, 30))],
     [{"symbols": ["AAPL", "SPY"], "dates": ["20240102", "20240103"]}, {"symbols": ["AAPL"], "dates": ["20240104"]}]),
], ids=["another-symbol-on-another-day", "a-symbol-added-from-one-day-on", "the-same-days", "days-that-overlap",
        "a-daily-job-that-drops-a-symbol-after-a-day-not-over"])
def test_the_status_counts_only_the_partitions_the_runs_asked_for(trusted_peers, tmp_path, monkeypatch, runs, asks):
    from vantrel._store import status as _store_status

    asked = set()
    for symbols, days, *now in runs:
        if now:
            monkeypatch.setattr(_store_eastern, "_utc_now", now[0])
        store.backfill(tmp_path, "stock_history_trade", symbols, days, config=config(trusted_peers),
                       credentials=credentials())
        today = f"{store._eastern_today():%Y%m%d}"
        asked |= {(s, d) for s in symbols for d in days if d < today}
    # The next morning, with no run between.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 6, 14, 0))
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.empty, status.missing, status.failed) == (len(asked), 0, 0, 0)
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert (record["format"], record["asks"]) == (2, asks)


def test_a_record_of_the_first_format_reads_as_one_run_s_symbols_on_its_days(trusted_peers, tmp_path):
    from vantrel._store import status as _store_status

    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", ["AAPL", "MSFT"], DAYS, config=config(peers),
                   credentials=credentials())
    path = tmp_path / "_vantrel" / "stock_history_trade.json"
    record = json.loads(path.read_text())
    old = {**{k: v for k, v in record.items() if k != "asks"}, "format": 1, "symbols": ["AAPL", "MSFT"],
           "dates": DAYS}
    path.write_text(json.dumps(old))
    part(tmp_path, "MSFT", DAYS[1]).unlink()
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.missing) == (3, 1)
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", ["AAPL", "MSFT"], DAYS, config=config(peers),
                            credentials=credentials())
    assert calls(peers) == [("MSFT", DAYS[1])] and len(report.skipped) == 3
    assert json.loads(path.read_text()) == {**record, "asks": [{"symbols": ["AAPL", "MSFT"], "dates": DAYS}]}


def test_the_first_format_s_fields_beside_a_record_s_asks_read_as_one_more_ask(trusted_peers, tmp_path):
    # An earlier vantrel, which reads no format, runs on this version's
    # record: it adds its symbols and days as the fields of the first
    # format, beside the asks, and writes it back as it found it otherwise.
    from vantrel._store import status as _store_status

    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=config(peers), credentials=credentials())
    path = tmp_path / "_vantrel" / "stock_history_trade.json"
    record = json.loads(path.read_text())
    path.write_text(json.dumps({**record, "version": "0.4.0", "symbols": ["MSFT", "QQQ"],
                                "dates": ["20240103", "20240104"]}))
    # Written the evening of Jan 3 (18:30 in New York), the last day of
    # each ask not over then.
    os.utime(path, (at_utc(2024, 1, 3, 23, 30)().timestamp(),) * 2)
    # The last day of each ask of an earlier release's, which it may have
    # asked for before it was over, counts once a run fetches it.
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.missing, status.last) == (2, 2, dt.date(2024, 1, 3))
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", "MSFT", ["20240103"], config=config(peers),
                            credentials=credentials())
    assert calls(peers) == [("MSFT", "20240103")] and keys(report.fetched) == [("MSFT", "20240103")]
    # Written back in this format, the two fields as the ask they were.
    assert json.loads(path.read_text()) == {**record, "asks": [
        {"symbols": ["AAPL"], "dates": DAYS, "asked_early": DAYS[1:]},
        {"symbols": ["MSFT", "QQQ"], "dates": ["20240103", "20240104"], "asked_early": ["20240104"]}]}
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.missing) == (3, 1)


def test_a_day_an_earlier_release_asked_for_before_it_was_over_is_not_asked_until_a_run_fetches_it(
        trusted_peers, tmp_path, monkeypatch, capsys):
    # A staged upgrade: a host still on 0.5.0 runs the daily job
    # (yesterday:today at 18:30 in New York) on this release's dataset.
    from vantrel import _cli
    from vantrel._store import status as _store_status

    peers = trusted_peers
    path = tmp_path / "_vantrel" / "stock_history_trade.json"
    both = ["AAPL", "MSFT"]
    store.backfill(tmp_path, "stock_history_trade", both, DAYS, config=config(peers), credentials=credentials())
    record = json.loads(path.read_text())
    # Thursday's job on 0.5.0 fetched Jan 3 and asked for Jan 4, not over.
    path.write_text(json.dumps({**record, "version": "0.5.0",
                                "asks": [{"symbols": both, "dates": [*DAYS, "20240104"]}]}))
    os.utime(path, (at_utc(2024, 1, 4, 23, 30)().timestamp(),) * 2)
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 5, 14, 0))
    assert _cli.main(["status", str(tmp_path)]) == 0, capsys.readouterr()
    # Friday's job, on this release, without MSFT: Jan 4 is AAPL's only.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 5, 23, 30))
    report = store.backfill(tmp_path, "stock_history_trade", "AAPL", ["20240104", "20240105"], config=config(peers),
                            credentials=credentials())
    assert keys(report.fetched) == [("AAPL", "20240104")], report
    assert json.loads(path.read_text())["asks"] == [
        {"symbols": both, "dates": [*DAYS, "20240104"], "asked_early": ["20240104"]}]
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 8, 14, 0))
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.missing, status.failed, status.last) == (5, 0, 0, dt.date(2024, 1, 4))
    assert _cli.main(["status", str(tmp_path)]) == 0, capsys.readouterr()
    # Only that day: another of the ask is missing as before.
    part(tmp_path, "MSFT", DAYS[1]).unlink()
    (status,) = _store_status.statuses(tmp_path)
    assert status.missing_partitions == (("MSFT", dt.date(2024, 1, 3)),)
    # A run that fetches it has it counted as any other.
    store.backfill(tmp_path, "stock_history_trade", "MSFT", ["20240104"], config=config(peers),
                   credentials=credentials())
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.missing) == (5, 1)


# Records an earlier release wrote last, each with the instant it was written
# at (its time on the store's disk) and what that release fetched; then a run
# of this release (or none), the files lost after it, and what status names
# missing on the Monday after.
EARLIER_RECORDS = {
    # A backfill of a past range, stopped before its last day: that day was
    # long over when it was asked for, and is missing.
    "an-old-range-stopped-before-its-last-day": (
        at_utc(2024, 1, 8, 14, 0), [("AAPL", "20240102")], [{"symbols": ["AAPL"], "dates": DAYS}], None, [],
        [("AAPL", "20240103")]),
    # The evening job's today (18:30 in New York, 23:30 UTC): not over then.
    "the-evening-job-s-today": (
        at_utc(2024, 1, 4, 23, 30), [("AAPL", "20240103")], [{"symbols": ["AAPL"], "dates": ["20240103", "20240104"]}],
        None, [], []),
    # Written at 04:30 UTC of Jan 5, still Jan 4 in New York.
    "written-before-midnight-in-new-york": (
        at_utc(2024, 1, 5, 4, 30), [("AAPL", "20240103")], [{"symbols": ["AAPL"], "dates": ["20240103", "20240104"]}],
        None, [], []),
    # Written the morning after: the day was over when it was asked for.
    "written-the-morning-after": (
        at_utc(2024, 1, 5, 14, 0), [("AAPL", "20240103")], [{"symbols": ["AAPL"], "dates": ["20240103", "20240104"]}],
        None, [], [("AAPL", "20240104")]),
    # The evening's day asked again by this release, which fetched it: no
    # longer excused, its file lost after is missing.
    "the-evening-s-day-asked-again-by-this-release": (
        at_utc(2024, 1, 4, 23, 30), [(s, d) for s in ("AAPL", "MSFT") for d in DAYS],
        [{"symbols": ["AAPL", "MSFT"], "dates": [*DAYS, "20240104"]}], (["AAPL", "MSFT"], ["20240104"]),
        [("MSFT", "20240104")], [("MSFT", "20240104")]),
    # This release asks another symbol on the same days: the asks merge, and
    # the evening's day stays excused for the symbol the job dropped.
    "an-ask-of-the-same-days-merged-with-it": (
        at_utc(2024, 1, 4, 23, 30), [("AAPL", "20240103")], [{"symbols": ["AAPL"], "dates": ["20240103", "20240104"]}],
        (["MSFT"], ["20240103", "20240104"]), [], []),
    # Written at 00:30 EDT (04:30 UTC) of Jul 7, Jul 6 over by then, on a
    # machine without a time zone database: the record's day is taken on
    # the late side, UTC-4, and Jul 6 is missing; a run of this release
    # stores no excuse for it either.
    "written-after-midnight-in-summer-without-zone-data": (
        at_utc(2023, 7, 7, 4, 30), [("AAPL", "20230705")], [{"symbols": ["AAPL"], "dates": ["20230705", "20230706"]}],
        (["MSFT"], ["20230705", "20230706"]), [("MSFT", "20230706")], [("AAPL", "20230706"), ("MSFT", "20230706")]),
}
# The rows run on a machine without a time zone database.
WITHOUT_ZONE_DATA = {"written-after-midnight-in-summer-without-zone-data"}


def _without_zone_data(monkeypatch, tmp_path):
    """zoneinfo finds no zone from here on, as on a machine without a time
    zone database: neither the system's nor the tzdata package's."""
    import zoneinfo

    empty = tmp_path / "no-zones"
    empty.mkdir()
    kept = zoneinfo.TZPATH
    monkeypatch.setitem(sys.modules, "tzdata", None)
    zoneinfo.reset_tzpath(to=[str(empty)])
    zoneinfo.ZoneInfo.clear_cache()
    with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
        zoneinfo.ZoneInfo("America/New_York")

    def restored():
        zoneinfo.reset_tzpath(to=kept)
        zoneinfo.ZoneInfo.clear_cache()

    return restored


@pytest.mark.parametrize("where", ["local", "s3"])
@pytest.mark.parametrize("case", sorted(EARLIER_RECORDS))
def test_status_excuses_a_day_an_earlier_release_asked_for_only_where_it_was_not_over_when_written(
        trusted_peers, tmp_path, request, monkeypatch, capsys, case, where):
    import uuid

    import fsspec
    from vantrel import _cli

    written, fetched, asks, run, lost, missing = EARLIER_RECORDS[case]
    peers = trusted_peers
    if case in WITHOUT_ZONE_DATA:
        request.addfinalizer(_without_zone_data(monkeypatch, tmp_path))
    if where == "local":
        root, options = str(tmp_path / "data"), {}
    else:
        pytest.importorskip("s3fs")
        s3 = request.getfixturevalue("s3")
        root, options = s3.url(f"earlier-{uuid.uuid4().hex}"), dict(s3.storage_options)
    fs, base = fsspec.core.url_to_fs(root, **options)
    path = f"{base}/_vantrel/stock_history_trade.json"

    def backfill(symbols, days):
        store.backfill(root, "stock_history_trade", symbols, days, config=config(peers), credentials=credentials(),
                       storage_options=options)

    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 8, 14, 0))
    for symbol, day in fetched:
        backfill(symbol, [day])
    record = json.loads(fs.cat_file(path))
    fs.pipe_file(path, json.dumps({**record, "version": "0.5.0", "asks": asks}).encode())
    # Its time on the store's clock, the one status reads, made the instant
    # that release wrote it at.
    if where == "local":
        os.utime(path, (written().timestamp(),) * 2)
    else:
        fs.invalidate_cache(path)
        s3.age(path.split("/", 1)[1], (fs.modified(path) - written()).total_seconds())
    if run is not None:
        backfill(*run)
    for symbol, day in lost:
        fs.rm(f"{base}/stock_history_trade/symbol={symbol}/date={day}/part-0.parquet")
    capsys.readouterr()
    given = [f"--storage-option={name}={json.dumps(value)}" for name, value in options.items()]
    assert _cli.main(["status", root, "--missing", *given]) == (1 if missing else 0)
    out, err = capsys.readouterr()
    said = [line.removeprefix("    missing: ") for line in out.splitlines() if line.startswith("    missing: ")]
    assert said == [f"{symbol} {day[:4]}-{day[4:6]}-{day[6:]}" for symbol, day in missing], (out, err)
    assert f"missing {len(missing)} " in out, out


def test_a_run_names_a_symbol_that_had_no_rows_on_any_day_it_asked_for(trusted_peers, tmp_path):
    peers = trusted_peers
    days = ["20240102", "20240103", "20240104"]
    peers.script("GetStockHistoryTrade", *[{"status": 5, "message": "no data in window", "when": {"symbol": "APPL"}}]
                 * 3, {"status": 5, "message": "no data in window", "when": {"symbol": "MSFT", "date": "20240103"}})
    report = store.backfill(tmp_path, "stock_history_trade", ["AAPL", "APPL", "MSFT"], days, config=config(peers),
                            credentials=credentials())
    assert len(report.empty) == 4
    assert report.no_data == {"APPL": 3}
    # A symbol of whose days one was there already is not named.
    (tmp_path / "stock_history_trade" / "symbol=APPL" / "date=20240102" / "part-0.parquet").unlink()
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window", "when": {"symbol": "APPL"}})
    again = store.backfill(tmp_path, "stock_history_trade", ["APPL"], days, config=config(peers),
                           credentials=credentials())
    assert keys(again.empty) == [("APPL", "20240102")] and again.no_data == {}


@pytest.fixture(scope="module")
def two_datasets(trusted_peers, tmp_path_factory):
    """A store of two datasets, complete: trades and quotes of AAPL."""
    root = tmp_path_factory.mktemp("two-datasets")
    for method in ("stock_history_trade", "stock_history_quote"):
        store.backfill(root, method, "AAPL", DAYS, config=config(trusted_peers), credentials=credentials())
    return root


def first_format(record):
    return {**{k: v for k, v in record.items() if k != "asks"}, "format": 1, "symbols": ["AAPL"], "dates": DAYS}


@pytest.mark.parametrize("damage, message", [
    (lambda r: {**r, "failed": ["AAPL 20240102"]}, r"failed\[0\]: expected an object .* got a text"),
    (lambda r: {**r, "failed": [{"symbol": "AAPL", "date": "2024-01-02", "error": "x"}]}, r"failed\[0\]"),
    (lambda r: {**first_format(r), "dates": None}, r"dates: expected a list of days \(YYYYMMDD texts\), got null"),
    (lambda r: {**first_format(r), "symbols": "AAPL"}, r"symbols: expected a list of texts, got a text"),
    (lambda r: {**r, "symbols": "AAPL", "dates": DAYS}, r"symbols: expected a list of texts, got a text"),
    (lambda r: {**r, "symbols": ["AAPL"], "dates": "20240102"}, r"dates: expected a list of days"),
    (lambda r: {**r, "asks": [{"symbols": [], "dates": DAYS}]}, r"asks\[0\]\.symbols: expected a list of symbols"),
    (lambda r: {**r, "asks": [{"symbols": ["AAPL"], "dates": [20240102]}]}, r"asks\[0\]\.dates: expected a list"),
    (lambda r: {k: v for k, v in r.items() if k != "asks"}, r"asks: expected a list, got nothing"),
    (lambda r: {**r, "params": None}, r"params: expected an object, got null"),
    (lambda r: {**r, "schema": "trades"}, r"schema: expected a list of objects of name and type"),
    (lambda r: {**r, "dataset": "stock_history_quote"}, r"dataset: 'stock_history_quote' is not the dataset"),
    (lambda r: [r], r"expected an object, got a list"),
    (lambda r: {"notes": "mine"}, r"format: expected a whole number from 1, got nothing"),
], ids=["failed-text", "failed-day", "dates-null", "symbols-text", "symbols-text-beside-asks",
        "dates-text-beside-asks", "ask-no-symbol", "ask-day-number", "no-asks",
        "params-null", "schema-text", "another-dataset", "a-list", "no-record"])
def test_a_damaged_record_is_refused_naming_its_field_before_anything_is_sent(trusted_peers, two_datasets, tmp_path,
                                                                             damage, message, capsys):
    _a_bad_record_is_refused(trusted_peers, two_datasets, tmp_path, damage,
                             rf"not a dataset record: {message}", capsys)


def test_a_record_of_a_newer_format_is_refused(trusted_peers, two_datasets, tmp_path, capsys):
    _a_bad_record_is_refused(trusted_peers, two_datasets, tmp_path, lambda r: {**r, "format": 3, "asks": "?"},
                             r"written by a newer vantrel \(record format 3; this version reads up to 2\)", capsys)


def _a_bad_record_is_refused(peers, two_datasets, root, damage, message, capsys):
    """The run, its dry run and status each meet the refusal, the record's
    path named; nothing is sent, the lock is let go, the record is left as
    it was, and status counts the other dataset still."""
    import shutil

    from vantrel import _cli

    shutil.copytree(two_datasets, root, dirs_exist_ok=True)
    path = root / "_vantrel" / "stock_history_trade.json"
    path.write_text(json.dumps(damage(json.loads(path.read_text()))))
    damaged = path.read_bytes()
    peers.reset()
    for dry_run in (False, True):
        with pytest.raises(vantrel.OrvalisError, match=rf"^{path}: {message}") as refused:
            store.backfill(root, "stock_history_trade", "AAPL", [*DAYS, "20240104"], config=config(peers),
                           credentials=credentials(), dry_run=dry_run)
        assert type(refused.value) is vantrel.OrvalisError
    assert peers.requests() == [] and peers.login_requests() == []
    assert not (root / "_vantrel" / "stock_history_trade.lock").exists() and path.read_bytes() == damaged
    assert _cli.main(["status", str(root)]) == 1
    out, err = capsys.readouterr()
    assert re.fullmatch(rf"vantrel status: {path}: {message}.*\n", err), err
    assert out == "stock_history_quote  done 2  empty 0  missing 0  failed 0  2024-01-02..2024-01-03\n"


def test_a_run_of_other_symbols_keeps_what_the_first_asked_for_and_its_failure(trusted_peers, tmp_path):
    from vantrel._store import status as _store_status

    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"status": 7, "message": "not in this plan",
                                            "when": {"symbol": "MSFT", "date": "20240103"}}] * 4)
    store.backfill(tmp_path, "stock_history_trade", ["AAPL", "MSFT"], DAYS, config=config(peers),
                   credentials=credentials())
    store.backfill(tmp_path, "stock_history_trade", ["QQQ"], ["20240104"], config=config(peers),
                   credentials=credentials())
    record = json.loads((tmp_path / "_vantrel" / "stock_history_trade.json").read_text())
    assert record["asks"] == [{"symbols": ["AAPL", "MSFT"], "dates": DAYS}, {"symbols": ["QQQ"], "dates": ["20240104"]}]
    assert [(f["symbol"], f["date"]) for f in record["failed"]] == [("MSFT", "20240103")]
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.empty, status.missing, status.failed) == (4, 0, 0, 1)
    plan = store.backfill(tmp_path, "stock_history_trade", ["AAPL", "MSFT"], DAYS, dry_run=True)
    assert keys(plan.failed_last_time) == [("MSFT", "20240103")]


def test_a_record_of_another_schema_refuses_the_run_before_anything_is_sent(trusted_peers, tmp_path):
    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS[:1], config=config(peers), credentials=credentials())
    path = tmp_path / "_vantrel" / "stock_history_trade.json"
    record = json.loads(path.read_text())
    record["schema"][-1]["type"] = "large_string"
    path.write_text(json.dumps(record))
    peers.reset()
    with pytest.raises(vantrel.InvalidParameterError, match=r"^schema: the dataset stock_history_trade was written "
                                                            r"by vantrel .* with another schema"):
        store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=config(peers), credentials=credentials())
    assert peers.requests() == [] and peers.login_requests() == []
    assert json.loads(path.read_text()) == record


def test_today_in_new_york_is_not_over_and_yesterday_is_fetched(trusted_peers, tmp_path, monkeypatch):
    # 22:00 in New York on Jan 3 is already Jan 4 in UTC.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 4, 3, 0))
    report = store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=config(trusted_peers),
                            credentials=credentials())
    assert keys(report.fetched) == [("AAPL", DAYS[0])] and keys(report.not_over) == [("AAPL", DAYS[1])]
    assert calls(trusted_peers) == [("AAPL", DAYS[0])]
    # The day not over is not asked for yet: the next run asks for it.
    path = tmp_path / "_vantrel" / "stock_history_trade.json"
    record = json.loads(path.read_text())
    assert record["asks"] == [{"symbols": ["AAPL"], "dates": DAYS[:1]}]
    # A record whose ask holds it (one an earlier vantrel wrote) counts it
    # not before it is over.
    path.write_text(json.dumps({**record, "asks": [{"symbols": ["AAPL"], "dates": DAYS}]}))
    from vantrel._store import status as _store_status

    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.empty, status.missing, status.failed, status.last) == (1, 0, 0, 0, dt.date(2024, 1, 2))


@pytest.mark.parametrize("now, zone, today", [
    (at_utc(2024, 1, 10, 4, 30), True, dt.date(2024, 1, 9)),  # 23:30 EST
    (at_utc(2024, 7, 10, 3, 30), True, dt.date(2024, 7, 9)),  # 23:30 EDT
    # Without a time zone database, UTC-5: a winter evening is still its
    # day, and a summer one ends an hour late, never early.
    (at_utc(2024, 1, 10, 4, 30), False, dt.date(2024, 1, 9)),
    (at_utc(2024, 7, 10, 4, 30), False, dt.date(2024, 7, 9)),
], ids=["winter", "summer", "winter-without-zones", "summer-without-zones"])
def test_today_is_new_york_s(monkeypatch, now, zone, today):
    import zoneinfo

    def unavailable(key):
        raise zoneinfo.ZoneInfoNotFoundError(f"No time zone found with key {key}")

    monkeypatch.setattr(_store_eastern, "_utc_now", now)
    if not zone:
        monkeypatch.setattr(zoneinfo, "ZoneInfo", unavailable)
    assert store._eastern_today() == today


def test_a_record_another_host_rewrote_on_s3_reads_as_it_is_now(trusted_peers, s3):
    import uuid

    import fsspec
    s3fs = pytest.importorskip("s3fs")
    from vantrel._store import record as _store_record, status as _store_status

    root, options = s3.url(f"record-{uuid.uuid4().hex}"), dict(s3.storage_options)
    store.backfill(root, "stock_history_trade", "AAPL", DAYS, config=config(trusted_peers), credentials=credentials(),
                   storage_options=options)
    # This process's file system, as the store's runs and status use it,
    # has listed the record's folder.
    (status,) = _store_status.statuses(root, storage_options=options)
    assert (status.done, status.missing) == (2, 0)
    fs, path = fsspec.core.url_to_fs(f"{root}/_vantrel/stock_history_trade.json", **options)
    other = s3fs.S3FileSystem(skip_instance_cache=True, **options)
    record = json.loads(other.cat_file(path))
    record["failed"].append({"symbol": "AAPL", "date": "20240104", "error": "another host's"})
    other.pipe_file(path, json.dumps(record).encode())
    assert _store_record.read(fs, path) == record
    (status,) = _store_status.statuses(root, storage_options=options)
    assert (status.done, status.missing) == (2, 0)


def test_the_status_reads_a_footer_only_where_a_file_is_small_enough_to_hold_no_rows(trusted_peers, tmp_path):
    from vantrel._store import status as _store_status, write as _store_write

    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window",
                                          "when": {"symbol": "MSFT", "date": "20240103"}})
    store.backfill(tmp_path, "stock_history_trade", ["AAPL", "MSFT"], DAYS, config=config(peers),
                   credentials=credentials())
    # A file of a few rows counts as done, read or not; one larger than an
    # empty file could be is not read at all (here it would not parse).
    few = pq.read_table(part(tmp_path, "MSFT", DAYS[0]), partitioning=None).slice(0, 20)
    pq.write_table(few, part(tmp_path, "MSFT", DAYS[0]), **_store_write.parquet_options(few.schema))
    big = part(tmp_path, "AAPL", DAYS[0])
    big.write_bytes(b"\0" * (big.stat().st_size - 4) + b"PAR1")
    # An empty file a little larger than the widest this version writes
    # (its folders' columns in it, as files written before held them, and
    # another writer's metadata) is read, and counts as empty.
    import io

    empty = part(tmp_path, "MSFT", DAYS[1])
    rowless = store.dataset(tmp_path, "stock_history_trade").to_table(
        filter=(pa.dataset.field("symbol") == "MSFT") & (pa.dataset.field("date") == int(DAYS[1])))
    widest = io.BytesIO()
    pq.write_table(rowless, widest, **_store_write.parquet_options(rowless.schema))
    rowless = rowless.replace_schema_metadata({b"written by": b"another tool"})
    pq.write_table(rowless, empty, **_store_write.parquet_options(rowless.schema))
    assert rowless.num_rows == 0 and len(widest.getvalue()) + 50 <= empty.stat().st_size
    (status,) = _store_status.statuses(tmp_path)
    assert (status.done, status.empty, status.missing, status.failed) == (3, 1, 0, 0)
    # The bound lets the file of a few rows through unread.
    assert part(tmp_path, "MSFT", DAYS[1]).stat().st_size <= \
        _store_status._empty_at_most({"kind": "history", "method": "stock_history_trade"}) < \
        part(tmp_path, "MSFT", DAYS[0]).stat().st_size


class MasksSeen(MemoryFileSystem):
    """The tests' own file system (`vantrel-masks://`, in memory): each
    write and read keeps the signal mask of the thread that made it."""

    protocol = ("vantrel-masks",)
    store = {}
    pseudo_dirs = [""]
    seen = {}  # thread id -> (name, the signals it blocks)

    @classmethod
    def _see(cls):
        cls.seen[threading.get_ident()] = (threading.current_thread().name,
                                           signal.pthread_sigmask(signal.SIG_BLOCK, []))

    def pipe_file(self, path, value, **kwargs):
        self._see()
        return super().pipe_file(path, value, **kwargs)

    def put_file(self, lpath, rpath, *args, **kwargs):
        self._see()
        return super().put_file(lpath, rpath, *args, **kwargs)

    def _open(self, path, mode="rb", **kwargs):
        self._see()
        return super()._open(path, mode, **kwargs)

    def cat_file(self, path, start=None, end=None, **kwargs):
        self._see()
        return super().cat_file(path, start, end, **kwargs)


def test_the_store_s_threads_leave_the_program_s_signals_to_its_own_threads(trusted_peers, tmp_path):
    # A signal sent to the process comes to a thread that does not block
    # it; Python wakes only the main thread for it, and only where it came
    # to that one. The local engine's workers write the partitions; the
    # status's pool reads the footers.
    from vantrel._store import status as _store_status

    fsspec.register_implementation("vantrel-masks", MasksSeen, clobber=True)
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", *[{"status": 5, "message": "no data in window"}] * 6)
    root = f"vantrel-masks://{tmp_path.name}"
    MasksSeen.seen.clear()
    store.backfill(root, "stock_history_trade", SYMBOLS, DAYS, config=config(peers), credentials=credentials())
    (status,) = _store_status.statuses(root)
    assert status.empty == len(SYMBOLS) * len(DAYS)
    others = {name: blocked for thread, (name, blocked) in MasksSeen.seen.items()
              if thread != threading.main_thread().ident}
    assert others, MasksSeen.seen
    assert {name: sorted(signal.Signals(n).name for n in {signal.SIGINT, signal.SIGTERM} - blocked)
            for name, blocked in others.items()} == {name: [] for name in others}


def test_a_resume_with_another_timeout_fetches_only_the_new_day(trusted_peers, tmp_path):
    peers = trusted_peers
    store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS[:1], config=config(peers), credentials=credentials(),
                   venue="nqb", timeout_ms=30000)
    path = tmp_path / "_vantrel" / "stock_history_trade.json"
    assert json.loads(path.read_text())["params"] == {"venue": "nqb"}
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", "AAPL", DAYS, config=config(peers),
                            credentials=credentials(), venue="nqb", timeout_ms=120000)
    assert calls(peers) == [("AAPL", DAYS[1])] and keys(report.fetched) == [("AAPL", DAYS[1])]
    # A record that holds a timeout, as one written before did, resumes
    # with another or none.
    record = json.loads(path.read_text())
    path.write_text(json.dumps({**record, "params": {"timeout_ms": 30000, "venue": "nqb"}}))
    peers.reset()
    report = store.backfill(tmp_path, "stock_history_trade", "AAPL", [*DAYS, "20240104"], config=config(peers),
                            credentials=credentials(), venue="nqb")
    assert calls(peers) == [("AAPL", "20240104")] and len(report.skipped) == 2
