"""Response fixtures written by the protobuf library from the generated
schema: DataTable / ResponseData messages built from headers and rows of
typed cells, optionally zstd-compressed by the zstandard package.

Library use:
    pb = load_schema("<build>/generated/proto/beta_endpoints.proto")
    table = data_table(pb, ["ms_of_day", "price"], [[Number(1), Price(15025, 8)]])
    chunk = response_data(pb, table.SerializeToString(), compress=True)

Recorded responses (decode_response_bytes, the Arrow tests):
    chunks = recorded_chunks(pb, headers, rows, chunk_rows=100)
    chunks = sample_response(pb, "QuoteTick", rows=6, symbols="per_row")

Dataset rows (the fake market-data service's dataset mode):
    headers = tick_headers("GreeksAllTick")          # columns, contract, "root"
    row = tick_cells("GreeksAllTick", headers, "SPY", 20240102, 34_200_000,
                     contract=(20240119, 100.0, "C"))

Command line (used by the C++ round-trip test):
    fixtures.py --proto PATH --case NAME --out FILE
writes the case's ResponseData messages to FILE, each prefixed by its
length as a 4-byte little-endian integer.
"""
import argparse
import dataclasses
import hashlib
import importlib
import os
import shutil
import struct
import sys
import tempfile

import zstandard


@dataclasses.dataclass(frozen=True)
class Text:
    value: str


@dataclasses.dataclass(frozen=True)
class Number:
    value: int


@dataclasses.dataclass(frozen=True)
class Price:
    value: int
    type: int


@dataclasses.dataclass(frozen=True)
class Timestamp:
    epoch_ms: int
    zone: int = 0


@dataclasses.dataclass(frozen=True)
class Null:
    pass


@dataclasses.dataclass(frozen=True)
class Unset:
    pass


def load_schema(proto_path):
    """The generated message module of the .proto, compiled by grpc_tools.

    A peer starts for every test, and compiling took a third of its start:
    the module is compiled once per content of the .proto, into a folder
    beside it that later imports reuse. Where that folder cannot be written,
    each call compiles into a scratch folder of its own."""
    folder, name = os.path.split(os.path.abspath(proto_path))
    with open(proto_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    cached = os.path.join(folder, f".python-{digest}")
    if os.path.isdir(cached):
        return _import_from(cached, name)
    try:
        scratch = tempfile.mkdtemp(prefix=".python-", dir=folder)
    except OSError:
        with tempfile.TemporaryDirectory(prefix="vantrel-fixtures-") as out:
            _compile(folder, name, out)
            # Fully loaded on import; the folder may go afterwards.
            return _import_from(out, name)
    try:
        _compile(folder, name, scratch)
        try:
            # Whole or not at all: peers starting together race to this.
            os.rename(scratch, cached)
        except OSError:
            if not os.path.isdir(cached):
                raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return _import_from(cached, name)


def _compile(folder, name, out):
    from grpc_tools import protoc

    if protoc.main(["protoc", f"-I{folder}", f"--python_out={out}", name]) != 0:
        raise RuntimeError(f"protoc failed on {os.path.join(folder, name)}")


def _import_from(folder, name):
    sys.path.insert(0, folder)
    try:
        return importlib.import_module(os.path.splitext(name)[0] + "_pb2")
    finally:
        sys.path.remove(folder)


def _set_cell(dv, cell):
    if isinstance(cell, Text):
        dv.Text = cell.value
    elif isinstance(cell, Number):
        dv.Number = cell.value
    elif isinstance(cell, Price):
        dv.Price.value = cell.value
        dv.Price.type = cell.type
    elif isinstance(cell, Timestamp):
        dv.Timestamp.epoch_ms = cell.epoch_ms
        dv.Timestamp.zone = cell.zone
    elif isinstance(cell, Null):
        dv.Null = 0
    elif isinstance(cell, Unset):
        pass
    else:
        raise TypeError(f"not a cell: {cell!r}")


set_cell = _set_cell


def data_table(pb, headers, rows):
    table = pb.DataTable()
    table.headers.extend(headers)
    for row in rows:
        values = table.data_table.add()
        for cell in row:
            _set_cell(values.values.add(), cell)
    return table


def response_data(pb, payload, compress=True, level=3, original_size=None):
    """One serialized chunk; a compressed payload is one zstd frame."""
    msg = pb.ResponseData()
    if compress:
        msg.compressed_data = zstandard.ZstdCompressor(level=level).compress(payload)
        msg.compression_description.algo = 1
        msg.compression_description.level = level
    else:
        msg.compressed_data = payload
    msg.original_size = len(payload) if original_size is None else original_size
    return msg.SerializeToString()


# 2024-01-02 14:30 UTC, 09:30 US Eastern.
WINTER_MS = 1_704_205_800_000

TRADE_HEADERS = ["ms_of_day", "sequence", "exchange", "price", "date", "symbol", "extra",
                 "expiration", "strike", "right"]


def trade_row(i):
    """Row i of the round-trip trade case; every cell kind occurs. The C++
    test states the typed record each row must decode to."""
    ms = [Number(34_200_000 + i), Timestamp(WINTER_MS + i), Null()][i % 3]
    date = [Text("2024-01-05"), Number(20240105), Timestamp(WINTER_MS)][i % 3]
    return [
        ms,
        Number(i - 300),
        Number(i % 50) if i % 2 == 0 else Null(),
        Price(10_000 + i, 8) if i % 2 == 0 else Number(i),
        date,
        Text("AAPL"),
        Unset(),
        Text("2024-01-19"),
        Price(150_000, 7),
        Text("C") if i % 2 else Number(80),
    ]


def case_roundtrip_trades(pb):
    rows = [trade_row(i) for i in range(600)]
    first = data_table(pb, TRADE_HEADERS, rows[:400]).SerializeToString()
    second = data_table(pb, TRADE_HEADERS, rows[400:]).SerializeToString()
    return [response_data(pb, first, compress=True), response_data(pb, second, compress=False)]


# ---- Recorded responses ------------------------------------------------------
# The chunks of a response as the server sends them, for decoding recorded
# bytes offline (vantrel.decode_response_bytes) and for scripting the same
# bytes on the fake market-data service ("messages": [chunk.hex(), ...]).

def table_bytes(pb, headers, rows):
    """One serialized DataTable."""
    return data_table(pb, headers, rows).SerializeToString()


def recorded_chunks(pb, headers, rows, chunk_rows=None, compress=(True, False), header_chunks="first"):
    """A response cut into ResponseData chunks: `chunk_rows` rows each (all
    rows in one chunk when None; a response without rows is one chunk).
    `compress` cycles over the chunks: True a zstd frame, False the plain
    table. `header_chunks` says which chunks carry a header list: "first"
    (as the server sends), "every", "none", or one entry per chunk, each
    True (the headers), False (none) or a list of names of its own (a drift
    or another order)."""
    size = len(rows) if chunk_rows is None else chunk_rows
    parts = [rows[i:i + size] for i in range(0, len(rows), size)] if rows and size else [rows]
    if header_chunks == "first":
        carried = [True] + [False] * (len(parts) - 1)
    elif header_chunks == "every":
        carried = [True] * len(parts)
    elif header_chunks == "none":
        carried = [False] * len(parts)
    else:
        carried = list(header_chunks)
        if len(carried) != len(parts):
            raise ValueError(f"{len(carried)} header entries for {len(parts)} chunks")
    out = []
    for k, (part, names) in enumerate(zip(parts, carried)):
        names = headers if names is True else ([] if names is False else names)
        out.append(response_data(pb, table_bytes(pb, names, part), compress=compress[k % len(compress)]))
    return out


def _tick_table():
    codegen = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "codegen")
    if codegen not in sys.path:
        sys.path.insert(0, codegen)
    import tick_table

    return tick_table


# The wire header of each CalendarDay column (its parser's own names).
CALENDAR_HEADERS = {"date": "date", "open_time": "open", "close_time": "close", "status": "type"}
CALENDAR_STATUSES = ("open", "early_close", "full_close", "weekend")
SYMBOLS = ("AAPL", "MSFT", "SPY")


def _cell(tick, column, reader, i, k):
    """Row i's cell of the k-th column: every kind a reader accepts comes up
    over the rows (Number, Price, Timestamp, Text, Null)."""
    v = 7 * i + k + 1
    if tick["name"] == "CalendarDay":
        if column == "date":
            return [Number(20240102 + i), Text(f"2024-02-{10 + i % 9:02d}"), Timestamp(WINTER_MS), Null()][i % 4]
        if column == "status":
            return Text(CALENDAR_STATUSES[i % 4])
        if column == "open_time":
            return [Number(34_200_000 + i), Text("09:30:00"), Null()][i % 3]
        return [Text("16:00:00"), Number(46_800_000 + i), Null()][i % 3]
    if reader == "contract_expiration":
        return [Number(20240119), Text("2024-02-16"), Null()][i % 3]
    if reader == "contract_right":
        return [Text("C"), Number(80), Null(), Text("PUT")][i % 4]
    if column == "strike":
        return [Price(150_000 + 5_000 * i, 7), Number(95 + i)][i % 2]
    if column == "symbol":
        return Text(SYMBOLS[i % len(SYMBOLS)])
    if reader == "date":
        return [Number(20240105 + i % 3), Text("2024-01-08"), Timestamp(WINTER_MS + 86_400_000 * i)][i % 3]
    if reader == "eod_date":
        return [Number(20240105 + i % 3), Price(20240108, 8), Timestamp(WINTER_MS + 86_400_000 * i)][i % 3]
    if reader in ("number", "eod_number"):
        if column.endswith("ms_of_day"):
            return [Number(34_200_000 + 1000 * i), Timestamp(WINTER_MS + 1000 * i)][i % 2]
        if tick_kind(column) == "opt_i32":
            return [Number(v % 60), Null()][i % 2]
        if reader == "eod_number":
            return [Number(v), Price(v, 10)][i % 2]
        return Number(v)
    if reader in ("number_i64", "eod_number_i64"):
        return [Number(1_000_000_000_000 + v), Price(v, 10)][i % 2]
    # price_f64: fixed point at two decimals, a whole number, or nothing.
    return [Price(10_000 + v, 8), Number(v), Price(-v, 9), Null()][i % 4]


def tick_kind(column):
    return _tick_table().COLUMNS[column]


def sample_columns(tick):
    """(wire header, column, reader) of every column of a record type, in
    column order; the option contract reads its symbol from "root"."""
    tt = _tick_table()
    if tick["name"] == "CalendarDay":
        return [(CALENDAR_HEADERS[c], c, None) for c in tick["columns"]]
    if tick["name"] == "OptionContract":
        readers = {"symbol": None, "expiration": "contract_expiration", "strike": "price_f64",
                   "right": "contract_right"}
        return [(tick["headers"].get(c, c), c, readers[c]) for c in tick["columns"]]
    return [(header, column, reader) for header, column, reader, _ in tt.parser_columns(tick)]


def sample_table(tick_name, rows=6, symbols=None, columns=None, symbol_column="root", extra=True):
    """(headers, rows) of a response of one record type, cells of every
    kind its readers accept. `columns`: the record columns to send (all by
    default; fewer make a partial header list, which must keep the
    required ones). `symbols`: None (no symbol column), "shared" (every row
    AAPL) or "per_row" (AAPL, MSFT, SPY in turn, and no text on every
    fourth row), in `symbol_column`. `extra` adds a column no record reads,
    whose cells are unset."""
    tt = _tick_table()
    tick = next(t for t in tt.TICKS if t["name"] == tick_name)
    chosen = [c for c in sample_columns(tick) if columns is None or c[1] in columns]
    headers = [h for h, _, _ in chosen]
    table = []
    for i in range(rows):
        table.append([_cell(tick, column, reader, i, k) for k, (_, column, reader) in enumerate(chosen)])
    if symbols is not None and tick_name != "OptionContract":
        headers.append(symbol_column)
        for i, row in enumerate(table):
            if symbols == "shared":
                row.append(Text("AAPL"))
            else:
                row.append(Null() if i % 4 == 3 else Text(SYMBOLS[i % len(SYMBOLS)]))
    if extra:
        headers.append("extra")
        for row in table:
            row.append(Unset())
    return headers, table


def sample_response(pb, tick_name, rows=6, chunk_rows=2, symbols=None, columns=None, compress=(True, False),
                    header_chunks="first"):
    """sample_table cut into chunks by recorded_chunks."""
    headers, table = sample_table(tick_name, rows, symbols=symbols, columns=columns)
    return recorded_chunks(pb, headers, table, chunk_rows=chunk_rows, compress=compress,
                           header_chunks=header_chunks)


# The texts a list endpoint answers, by its column: dates as numbers on the
# wire, everything else as text cells.
TEXT_LIST_ROWS = {"date": ["20240102", "20240105"], "expiration": ["20240119", "20240216"],
                  "symbol": ["AAPL", "MSFT"], "strike": ["100.000", "105.500"]}


def text_list_response(pb, column, texts=None, chunk_rows=1):
    """A list endpoint's answer: the one `column` of `texts` (its
    TEXT_LIST_ROWS by default) cut into chunks, headers in the first; returns
    (chunks, texts)."""
    texts = TEXT_LIST_ROWS[column] if texts is None else texts
    cells = [[Number(int(t))] if column in ("date", "expiration") else [Text(t)] for t in texts]
    return recorded_chunks(pb, [column], cells, chunk_rows=chunk_rows, compress=(True,)), texts


# ---- Rows of a dataset ---------------------------------------------------------
# One row per (symbol, contract, day, millisecond) of any record type, the
# same whatever request asks for it, so a window cut into bands yields the
# rows of the whole window. The fake market-data service's dataset mode
# answers the option methods with these.

def _endpoint_table():
    _tick_table()  # puts codegen on the path
    import endpoint_table

    return endpoint_table


def endpoint_ticks():
    """{method: (endpoint name, record type, query field names)} of every
    builder row of the endpoint table that returns records."""
    et = _endpoint_table()
    out = {}
    for row in et.builder_rows():
        tick = et.BUILDERS[row["name"]]["tick"]
        if tick is not None:
            out[row["method"]] = (row["name"], tick, [f["name"] for f in et.named_fields(row)])
    return out


def tick_headers(tick_name, contract=True, symbol_column="root"):
    """The wire headers of a response of one record type: its columns in
    order (without the contract tail unless `contract`), then
    `symbol_column` (none for OptionContract, whose "root" is a column of
    its own, or when `symbol_column` is None)."""
    tt = _tick_table()
    tick = next(t for t in tt.TICKS if t["name"] == tick_name)
    headers = [h for h, c, _ in sample_columns(tick)
               if contract or not (tick["contract_tail"] and c in tt.CONTRACT_TAIL)]
    if symbol_column and tick_name != "OptionContract":
        headers.append(symbol_column)
    return headers


def tick_cells(tick_name, headers, symbol, day, ms, contract=None, symbol_column="root"):
    """The cells of one row under `headers` (names of tick_headers, in any
    order or a subset). `contract` is (expiration, strike, right): an
    expiration of 0 and a right other than "C" or "P" go out as null cells,
    the strike as a price of three decimals. Other cells are made up from a
    checksum of (symbol, contract, day, ms, column): a fixed-point price of
    two decimals for a float column, a small integer otherwise, and for an
    optional integer column now and then a null."""
    import zlib

    tt = _tick_table()
    tick = next(t for t in tt.TICKS if t["name"] == tick_name)
    if tick["name"] == "CalendarDay":
        raise ValueError("calendar days have no dataset rows")
    by_header = {h: c for h, c, _ in sample_columns(tick)}
    expiration, strike, right = contract if contract is not None else (0, 0.0, "")
    out = []
    for h in headers:
        c = by_header.get(h)
        if c == "symbol" or (c is None and h == symbol_column):
            out.append(Text(symbol))
            continue
        if c is None:
            raise ValueError(f"{tick_name} has no column {h!r}")
        v = zlib.crc32(f"{symbol}|{contract}|{day}|{ms}|{c}".encode())
        kind = tt.COLUMNS[c]
        if c == "expiration":
            out.append(Number(expiration) if expiration else Null())
        elif c == "strike":
            out.append(Price(round(strike * 1000), 7))
        elif c == "right":
            out.append(Text(right) if right in ("C", "P") else Null())
        elif c == "date":
            out.append(Number(day))
        elif c in ("ms_of_day", "created_ms_of_day"):
            out.append(Number(ms))
        elif c.endswith("ms_of_day"):
            out.append(Number(max(ms - v % 1000, 0)))
        elif kind == "opt_i32":
            out.append(Null() if v % 7 == 0 else Number(v % 30))
        elif kind == "f64":
            out.append(Price(10_000 + v % 5_000, 8))
        elif kind == "i64":
            out.append(Number(1 + v % 100_000))
        else:
            out.append(Number(1 + v % 500))
    return out


CASES = {"roundtrip_trades": case_roundtrip_trades}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    pb = load_schema(args.proto)
    with open(args.out, "wb") as f:
        for chunk in CASES[args.case](pb):
            f.write(struct.pack("<I", len(chunk)))
            f.write(chunk)


if __name__ == "__main__":
    main()
