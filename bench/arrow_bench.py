#!/usr/bin/env python3
"""Arrow export of 1,000,000 TradeTick rows against building the same
table or frame from Python objects, in one run:
  (a) `TradeTickList.to_arrow()`: the projected batch built natively and
      handed to pyarrow through the Arrow C stream interface
  (b) `pyarrow.Table.from_pylist` of the same rows as dicts (one dict per
      row, the table's columns, built beforehand and not timed)
  (c) `TradeTickList.to_pandas()`: (a) followed by `pyarrow.Table.to_pandas()`
  (d) `pandas.DataFrame` of those dicts
  (e) a plain copy of the bytes of (a)'s columns (every buffer of a table
      made beforehand, copied into fresh memory): the floor of any export
with rows/s, the time ratios b/a (goal: at least 50), d/c and a/e (goal: at
most 2), the memory
each result holds, and the peak memory each step adds to the process (VmHWM
after a reset, above the resident size at its start). Median of 5 runs after one warm-up of each;
a ratio is taken within each round of the five steps and the median of the
rounds' ratios is printed, as the host's speed drifts between rounds.
Printed only: nothing here asserts on a time.

The rows: a realistic capture of one stock_history_trade response, the
columns a server sends (the 15 trade columns and "root", one symbol for the
whole response) in zstd-compressed chunks of at most 4 MiB of DataTable,
first chunk with the headers. The trades come from the seeded trading-day
generator of tests/peers/datasets.py; the chunks are made once and cached
under BUILD/bench/arrow_data as a file of length-prefixed messages. They
become the list through `vantrel.decode_response_bytes("stock_history_trade",
chunks)`, or, with a module that lacks it (or --source peer), through a live
call to the TLS market-data stand-in of tests/peers replaying the same
messages (as bench/module_rows_bench.py does).

How to run (from the repository root, the module first on PYTHONPATH):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/arrow_bench.py \\
        [--build build/cpp] [--rows 1000000] [--runs 5] [--source auto|decode|peer]

Generating the million rows the first time takes a minute or two.
"""
import argparse
import gc
import os
import resource
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import datasets  # noqa: E402
from peak_memory import peak_kib, reset_peak, resident_kib  # noqa: E402

MAX_TABLE = 4 * 1024 * 1024
ENDPOINT = "stock_history_trade"
METHOD = "GetStockHistoryTrade"
HEADERS = list(datasets.TRADE_COLUMNS) + ["root"]


# ---------------------------------------------------------------- the capture

def response_data(table, compressor):
    """One ResponseData message: the table zstd-compressed (algo 1, level 3)
    with its original size."""
    body = compressor.compress(table)
    description = b"\x08\x01\x10\x03"
    return (b"\x0a" + datasets._varint(len(body)) + body + b"\x12" + datasets._varint(len(description))
            + description
            + b"\x18" + datasets._varint(len(table)))


def make_capture(path, rows, symbol, date):
    import zstandard

    t0 = time.perf_counter()
    day = datasets.TradingDay(seed=datasets.DEFAULT_SEED, trades_per_day=rows)
    trades = day.trades(symbol, date)
    sym = datasets.text_cell(symbol)
    compressor = zstandard.ZstdCompressor(level=3)
    headers = datasets.encode_table(HEADERS, [])
    chunks, batch, size = [], [], len(headers)
    for t in trades:
        blob = datasets.encode_row([datasets.cell_of(c, v) for c, v in zip(t._fields, t)] + [sym])
        if batch and size + len(blob) > MAX_TABLE:
            chunks.append(response_data((headers if not chunks else b"") + b"".join(batch), compressor))
            batch, size = [], 0
        batch.append(blob)
        size += len(blob)
    if batch or not chunks:
        chunks.append(response_data((headers if not chunks else b"") + b"".join(batch), compressor))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for c in chunks:
            f.write(len(c).to_bytes(4, "little"))
            f.write(c)
    os.replace(tmp, path)
    print(f"prepared {len(trades):,} trades in {len(chunks)} chunks in {time.perf_counter() - t0:.1f} s")


def read_capture(path):
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 0
    while at < len(data):
        n = int.from_bytes(data[at:at + 4], "little")
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


def capture_file(build, rows, symbol, date):
    work = os.path.join(build, "bench", "arrow_data")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, f"trades_{rows}_{symbol}_{date}.bin")
    if not os.path.exists(path):
        make_capture(path, rows, symbol, date)
    return path


# -------------------------------------------------------------------- the list

def decoded_list(path):
    import vantrel

    return vantrel.decode_response_bytes(ENDPOINT, read_capture(path))


def live_list(path, symbol, date):
    import stand_ins
    import vantrel

    with stand_ins.running_peers("vantrel-arrow-bench-") as peers:
        vantrel._testing.trust_extra_roots(peers.trust_pem)  # logs one WARN: expected
        config = stand_ins.vantrel_config(peers.config(), bulk_fetch="off", request_timeout_secs=600,
                                          warn_on_buffered_threshold_bytes=1 << 62)
        with vantrel.Client(api_key="bench-api-key", config=config) as client:
            peers.script(METHOD, {"messages_file": path})
            return client.market_data.stock_history_trade(symbol, date=str(date))


# --------------------------------------------------------------------- timing

def size_of(result):
    """Bytes held by a table's buffers or a frame's columns."""
    if hasattr(result, "nbytes"):
        return result.nbytes
    if isinstance(result, list):
        return sum(a.nbytes for a in result)
    if hasattr(result, "memory_usage"):
        return int(result.memory_usage(deep=True).sum())
    return result.estimated_size()


def measure(step):
    """(seconds, peak KiB above the start, bytes of the result) of one call;
    its result is dropped before returning. The peak counts only what the
    process had to map beyond its resident size at the start: memory freed
    by an earlier step and kept by the allocator is reused for free."""
    gc.collect()
    exact = reset_peak()
    start_kib = resident_kib()
    t0 = time.perf_counter()
    result = step()
    seconds = time.perf_counter() - t0
    grown = peak_kib() - (start_kib if exact else 0)
    size = size_of(result)
    del result
    gc.collect()
    return seconds, grown, size


def column_bytes_copy(table):
    """A fresh copy of every buffer the table's columns hold: what an export
    that did nothing but move the column bytes would cost."""
    import numpy

    out = []
    for column in table.columns:
        for chunk in column.chunks:
            for buf in chunk.buffers():
                if buf is not None:
                    out.append(numpy.frombuffer(buf, dtype=numpy.uint8).copy())
    return out


def row_dicts(ticks, columns):
    """The rows as dicts of the table's columns, as a caller without the
    Arrow terminals would build them."""
    symbol = ticks.to_arrow().column("symbol")[0].as_py() if "symbol" in columns else None
    names = [c for c in columns if c != "symbol"]
    out = []
    for t in ticks:
        d = {"symbol": symbol} if symbol is not None else {}
        for c in names:
            d[c] = getattr(t, c)
        out.append(d)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"),
                    help="where the capture is cached (BUILD/bench/arrow_data)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--symbol", default="AAPL")
    ap.add_argument("--date", type=int, default=20240105)
    ap.add_argument("--source", choices=("auto", "decode", "peer"), default="auto")
    args = ap.parse_args()

    import pandas
    import pyarrow

    import vantrel

    path = capture_file(os.path.abspath(args.build), args.rows, args.symbol, args.date)
    source = args.source
    if source == "auto":
        source = "decode" if hasattr(vantrel, "decode_response_bytes") else "peer"
    ticks = decoded_list(path) if source == "decode" else live_list(path, args.symbol, args.date)
    rows = len(ticks)
    columns = ticks.to_arrow().column_names
    dicts = row_dicts(ticks, columns)
    exported = ticks.to_arrow()

    steps = {
        "a": lambda: ticks.to_arrow(),
        "b": lambda: pyarrow.Table.from_pylist(dicts),
        "c": lambda: ticks.to_pandas(),
        "d": lambda: pandas.DataFrame(dicts),
        "e": lambda: column_bytes_copy(exported),
    }
    # The two tables must hold the same rows for the comparison to mean anything.
    ours, theirs = steps["a"](), steps["b"]()
    if ours.to_pylist()[:1000] != theirs.to_pylist()[:1000] or ours.num_rows != theirs.num_rows:
        raise SystemExit("to_arrow() and from_pylist disagree on the rows")
    del ours, theirs

    times = {k: [] for k in steps}
    peaks = {k: [] for k in steps}
    sizes = {}
    for k, step in steps.items():  # warm-up
        measure(step)
    for _ in range(args.runs):
        for k, step in steps.items():
            seconds, grown, sizes[k] = measure(step)
            times[k].append(seconds)
            peaks[k].append(grown)

    med = {k: statistics.median(v) for k, v in times.items()}
    labels = {
        "a": "(a) TradeTickList.to_arrow()",
        "b": "(b) pyarrow.Table.from_pylist(dicts)",
        "c": "(c) TradeTickList.to_pandas()",
        "d": "(d) pandas.DataFrame(dicts)",
        "e": "(e) a copy of (a)'s column bytes",
    }
    print(f"{rows:,} TradeTick rows ({len(columns)} columns: {', '.join(columns[:3])}, ...), "
          f"list from {'decode_response_bytes' if source == 'decode' else 'a live call to the stand-in'}; "
          f"median of {args.runs} runs (vantrel from {vantrel.__file__}, pyarrow {pyarrow.__version__}, "
          f"pandas {pandas.__version__})")
    for k in steps:
        runs = ", ".join(f"{v * 1e3:.1f}" for v in times[k])
        print(f"  {labels[k]:<40}{rows / med[k] / 1e6:9.2f} M rows/s {med[k] * 1e3:10.1f} ms"
              f"   result {sizes[k] / 2**20:7.1f} MiB, peak RSS +{max(peaks[k]) / 1024:7.1f} MiB"
              f"   (runs, ms: {runs})")
    def ratio(num, den):
        return statistics.median(n / d for n, d in zip(times[num], times[den]))

    print(f"  b/a = {ratio('b', 'a'):.1f} (goal >= 50)   d/c = {ratio('d', 'c'):.1f}   "
          f"a/e = {ratio('a', 'e'):.2f} (goal <= 2)   (time ratios, the median of the rounds')")
    print("  a/e by round: " + ", ".join(f"{a / e:.2f}" for a, e in zip(times["a"], times["e"])))
    print(f"  process peak resident size: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB "
          f"(the {rows:,} dicts included)")


if __name__ == "__main__":
    main()
