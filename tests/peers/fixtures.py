"""Response fixtures written by the protobuf library from the generated
schema: DataTable / ResponseData messages built from headers and rows of
typed cells, optionally zstd-compressed by the zstandard package.

Library use:
    pb = load_schema("<build>/generated/proto/beta_endpoints.proto")
    table = data_table(pb, ["ms_of_day", "price"], [[Number(1), Price(15025, 8)]])
    chunk = response_data(pb, table.SerializeToString(), compress=True)

Command line (used by the C++ round-trip test):
    fixtures.py --proto PATH --case NAME --out FILE
writes the case's ResponseData messages to FILE, each prefixed by its
length as a 4-byte little-endian integer.
"""
import argparse
import dataclasses
import importlib
import os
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
    """Compiles the .proto with grpc_tools into a scratch folder and imports
    the generated message module."""
    from grpc_tools import protoc

    folder, name = os.path.split(os.path.abspath(proto_path))
    with tempfile.TemporaryDirectory(prefix="vantrel-fixtures-") as out:
        rc = protoc.main(["protoc", f"-I{folder}", f"--python_out={out}", name])
        if rc != 0:
            raise RuntimeError(f"protoc failed on {proto_path}")
        sys.path.insert(0, out)
        try:
            # Fully loaded on import; the folder may go afterwards.
            return importlib.import_module(os.path.splitext(name)[0] + "_pb2")
        finally:
            sys.path.remove(out)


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
