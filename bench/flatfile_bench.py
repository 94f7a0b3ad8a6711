#!/usr/bin/env python3
"""Flat-file decoding against pyarrow's CSV writer, and flat-file rows into
Arrow, over 1,000,000 rows in one run:
  (a) `Client.flatfile_to_path(..., format="csv")`: download from the fake
      flat-file service over TLS on loopback, decode and write the CSV
  (b) `pyarrow.csv.write_csv` of a pyarrow table holding the same rows
      (built before timing, from the same pull)
  (c) `FlatFilesNamespace.stock_trade_quote`: download and decode into rows
  (d) `FlatFileRowList.to_arrow()` of those rows
with rows/s, output sizes, the throughput ratio a/b (goal: at least 1),
and the peak memory each of (c) and (d) adds to the process (VmHWM after a
reset, above the resident size at its start). With --parquet, only the day
to Parquet, before (e: rows, one table, write_table) and now (f: a row
group at a time), in time and peak memory. With --store, only the day into vantrel.store,
by the module first on PYTHONPATH (an earlier build's for the before), in
time and peak memory. Median of --runs runs after
one warm-up of each. Printed only: nothing here asserts on a time.

The file: a stock trade-quote-like day built with tests/peers/flatfile_blob.py:
about 1,000 symbols, a price-type column and 15 others (time, sequence,
trade size, condition, price, exchange, the bid and ask with sizes,
exchanges and conditions, date), prices moving by a few ticks per row,
times by up to a second. Made once and cached under
BUILD/bench/flatfile_data (generating it the first time takes a minute).

How to run (from the repository root, the module first on PYTHONPATH):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/flatfile_bench.py \\
        [--build build/cpp] [--rows 1000000] [--symbols 1000] [--runs 3]
"""
import argparse
import contextlib
import gc
import os
import random
import resource
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import flatfile_blob  # noqa: E402
from peak_memory import peak_kib, release_free_heap, reset_peak, resident_kib  # noqa: E402

DATE = 20240102
# ms_of_day, price_type, sequence, size, condition, price, exchange,
# bid_size, bid_exchange, bid, bid_condition, ask_size, ask_exchange, ask,
# ask_condition, date.
CODES = [1, 4, 131, 132, 133, 134, 135, 101, 102, 103, 104, 105, 106, 107, 108, 0]
CHUNK = 256 * 1024  # bytes per FLAT_FILE frame the fake sends


# ------------------------------------------------------------------ the file

def symbol_rows(rng, n, k):
    """`n` rows of one symbol in CODES order: a random walk of quotes with
    trades between them, in hundredths (price type 8)."""
    ms = 34_200_000 + rng.randint(0, 5_000)
    bid = rng.randint(1_000, 50_000)
    seq = k * 10_000_000
    rows = []
    for _ in range(n):
        spread = rng.randint(1, 6)
        trade = bid + rng.randint(0, spread)
        rows.append([ms, 8, seq, rng.choice((1, 5, 10, 100, rng.randint(1, 900))), rng.choice((0, 0, 0, 12, 37)),
                     trade, rng.choice((1, 4, 57, 65)), rng.randint(1, 500), rng.choice((1, 4, 65)), bid,
                     0, rng.randint(1, 500), rng.choice((1, 4, 65)), bid + spread, 0, DATE])
        ms += rng.randint(0, 1_000)
        seq += rng.randint(1, 3)
        bid = max(1, bid + rng.randint(-3, 3))
    return rows


def make_file(path, rows, symbols):
    """Writes the file; flatfile_blob's building blocks, one symbol at a
    time, so the million rows never sit in memory as Python lists."""
    t0 = time.perf_counter()
    rng = random.Random(DATE)
    per = [rows // symbols + (1 if k < rows % symbols else 0) for k in range(symbols)]
    data_path = path + ".data"
    spans, at = [], 0
    with open(data_path, "wb") as data:
        for k, n in enumerate(per):
            block = flatfile_blob.encode_block(symbol_rows(rng, n, k), skip_every=0)
            data.write(block)
            spans.append((at, at + len(block)))
            at += len(block)
    index = b"".join(flatfile_blob.stock_entry(f"S{k:04d}", DATE, s, e) for k, (s, e) in enumerate(spans))
    with open(path + ".tmp", "wb") as out, open(data_path, "rb") as data:
        out.write(flatfile_blob.header(CODES, len(index), at))
        out.write(index)
        shutil.copyfileobj(data, out)
    os.remove(data_path)
    os.replace(path + ".tmp", path)
    print(f"generated {rows:,} rows over {symbols:,} symbols ({os.path.getsize(path) / 2**20:.1f} MiB) "
          f"in {time.perf_counter() - t0:.1f} s")


def file_for(build, rows, symbols):
    work = os.path.join(build, "bench", "flatfile_data")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, f"stock_tq_{rows}_{symbols}.bin")
    if not os.path.exists(path):
        make_file(path, rows, symbols)
    return path


# -------------------------------------------------------------------- memory

def measure(step):
    """(seconds, result, peak KiB added or None) of one call."""
    gc.collect()
    release_free_heap()
    base = resident_kib()
    can_peak = reset_peak()
    t0 = time.perf_counter()
    result = step()
    dt = time.perf_counter() - t0
    return dt, result, (peak_kib() - base) if can_peak else None


# ---------------------------------------------------------------- the peers

@contextlib.contextmanager
def serving_client():
    """(a client, the fake flat-file service it pulls from), the stand-ins
    trusted (each trust logs one WARN: expected), for as long as the block
    runs."""
    import stand_ins
    import vantrel
    from flatfiles_stand_in import PASSWORD, USER, running_flatfiles

    with stand_ins.running_peers("vantrel-flatfile-bench-") as peers, running_flatfiles() as ff:
        vantrel._testing.trust_extra_roots(peers.trust_pem)
        vantrel._testing.trust_flatfile_pin(ff.endpoints("a"), ff.pin)
        config = stand_ins.vantrel_config(peers.config(), bulk_fetch="off", flatfiles_max_attempts=1,
                                          flatfiles_read_timeout_secs=600)
        with vantrel.Client(email=USER, password=PASSWORD, config=config) as client:
            yield client, ff


# ------------------------------------------------------------------ Parquet

def parquet_main(args):
    """The day to Parquet as the command line wrote it before (e: the rows,
    one Arrow table, pyarrow.parquet.write_table) and as it writes it now
    (f: vantrel._store.day's route, a row group at a time as the core decodes):
    time and the peak memory each adds, and that both files hold the same
    table."""
    import pyarrow.parquet as pq
    from vantrel._store import day as store_day, write as store_write

    blob = file_for(args.build, args.rows, args.symbols)
    out_dir = tempfile.mkdtemp(prefix="vantrel-flatfile-bench-")
    try:
        with serving_client() as (client, ff):

            def whole(i):
                ff.serve(blob, chunk=CHUNK)
                path = os.path.join(out_dir, f"whole-{i}.parquet")
                table = client.flat_files.request("STOCK", "TRADE_QUOTE", str(DATE)).to_arrow()
                pq.write_table(table, path, **store_write.parquet_options(table.schema))
                return path

            def by_row_group(i):
                ff.serve(blob, chunk=CHUNK)
                path = os.path.join(out_dir, f"groups-{i}.parquet")
                with client._flatfile_day("STOCK", "TRADE_QUOTE", str(DATE), path) as day:
                    return store_day.write(day, store_day.batches(day))

            times = {"e": [], "f": []}
            peaks = {"e": [], "f": []}
            sizes = {}
            for i in range(args.runs + 1):
                for k, step in (("e", lambda: whole(i)), ("f", lambda: by_row_group(i))):
                    dt, path, peak = measure(step)
                    sizes[k] = os.path.getsize(path)
                    if i:
                        times[k].append(dt)
                        peaks[k].append(peak)
                same = pq.read_table(os.path.join(out_dir, f"whole-{i}.parquet")).equals(
                    pq.read_table(os.path.join(out_dir, f"groups-{i}.parquet")), check_metadata=True)
                for k in "ef":
                    os.remove(os.path.join(out_dir, f"{'whole' if k == 'e' else 'groups'}-{i}.parquet"))
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    labels = {"e": "(e) rows, to_arrow, write_table (before)", "f": "(f) a row group at a time (now)"}
    print(f"{args.rows:,} rows, file {os.path.getsize(blob) / 2**20:.1f} MiB; median of {args.runs}; "
          f"row group {store_day.ROW_GROUP:,} rows")
    for k in "ef":
        med = statistics.median(times[k])
        line = f"  {labels[k]:<44}{med:8.2f} s   output {sizes[k] / 2**20:6.1f} MiB"
        if peaks[k][0] is not None:
            line += f"   peak +{statistics.median(peaks[k]) / 1024:7.1f} MiB"
        print(line)
    print(f"  the same table in both files: {same}")


# -------------------------------------------------------------------- store

def store_main(args):
    """The day into vantrel.store (backfill_flat_files, a dataset on the
    local disk), by whatever module is first on PYTHONPATH: an earlier
    build's for the before (its rows, one table, write_table), this one's
    for the after (a row group at a time, vantrel._store.day): time and the
    peak memory the run adds, and the rows of the partition it wrote."""
    import pyarrow.parquet as pq
    import stand_ins
    import vantrel
    import vantrel.store as store
    from flatfiles_stand_in import running_flatfiles

    blob = file_for(args.build, args.rows, args.symbols)
    out_dir = tempfile.mkdtemp(prefix="vantrel-flatfile-bench-")
    times, peaks = [], []
    try:
        with stand_ins.running_peers("vantrel-flatfile-bench-") as peers, running_flatfiles() as ff:
            vantrel._testing.trust_extra_roots(peers.trust_pem)
            vantrel._testing.trust_flatfile_pin(ff.endpoints("a"), ff.pin)
            config = stand_ins.vantrel_config(peers.config(), flatfiles_max_attempts=1,
                                              flatfiles_read_timeout_secs=600)
            credentials = vantrel.Credentials.from_api_key("vantrel-flatfile-bench-key")
            for i in range(args.runs + 1):
                ff.serve(blob, chunk=CHUNK, check_login=False)
                root = os.path.join(out_dir, f"store-{i}")
                dt, report, peak = measure(lambda: store.backfill_flat_files(
                    root, "stock", "trade_quote", [str(DATE)], config=config, credentials=credentials))
                assert len(report.fetched) == 1, report
                part = os.path.join(root, "flatfile-stock-trade_quote", f"date={DATE}", "part-0.parquet")
                rows, groups = pq.read_metadata(part).num_rows, pq.read_metadata(part).num_row_groups
                if i:
                    times.append(dt)
                    peaks.append(peak)
                shutil.rmtree(root)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    print(f"{args.rows:,} rows, file {os.path.getsize(blob) / 2**20:.1f} MiB; median of {args.runs}; "
          f"module {os.path.dirname(vantrel.__file__)}")
    line = f"  backfill_flat_files of the day{statistics.median(times):8.2f} s   partition {rows:,} rows in {groups} " \
           f"row groups"
    if peaks[0] is not None:
        line += f"   peak +{statistics.median(peaks) / 1024:7.1f} MiB"
    print(line)


# ---------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--symbols", type=int, default=1_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--parquet", action="store_true",
                    help="only the day to Parquet: the rows and one table (e) against a row group at a time (f)")
    ap.add_argument("--store", action="store_true",
                    help="only the day into vantrel.store, by the module first on PYTHONPATH")
    args = ap.parse_args()
    if args.parquet:
        return parquet_main(args)
    if args.store:
        return store_main(args)

    import pyarrow.csv

    blob = file_for(args.build, args.rows, args.symbols)
    out_dir = tempfile.mkdtemp(prefix="vantrel-flatfile-bench-")
    try:
        with serving_client() as (client, ff):
            ns = client.flat_files

            def ours(i):
                ff.serve(blob, chunk=CHUNK)
                return client.flatfile_to_path("STOCK", "TRADE_QUOTE", str(DATE),
                                               os.path.join(out_dir, f"ours-{i}"), "csv")

            def theirs(i):
                path = os.path.join(out_dir, f"pyarrow-{i}.csv")
                pyarrow.csv.write_csv(table, path)
                return path

            def pull():
                ff.serve(blob, chunk=CHUNK)
                return ns.stock_trade_quote(str(DATE))

            rows = pull()
            n = len(rows)
            table = rows.to_arrow()  # (b)'s input, not timed
            del rows
            times = {k: [] for k in "abcd"}
            peaks = {"c": [], "d": []}
            sizes = {}
            for i in range(args.runs + 1):
                for k, step in (("a", lambda: ours(i)), ("b", lambda: theirs(i))):
                    dt, path, _ = measure(step)
                    sizes[k] = os.path.getsize(path)
                    os.remove(path)
                    if i:
                        times[k].append(dt)
                dt, rows, peak = measure(pull)
                if i:
                    times["c"].append(dt)
                    peaks["c"].append(peak)
                dt, arrow_table, peak = measure(rows.to_arrow)
                held = arrow_table.nbytes
                if i:
                    times["d"].append(dt)
                    peaks["d"].append(peak)
                del rows, arrow_table
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in times.items()}
    labels = {
        "a": "(a) flatfile_to_path csv (pull+decode+write)",
        "b": "(b) pyarrow.csv.write_csv (write only)",
        "c": "(c) stock_trade_quote (pull+decode rows)",
        "d": "(d) FlatFileRowList.to_arrow()",
    }
    print(f"{n:,} rows, {len(CODES)} columns ({len(CODES) - 1} emitted), {args.symbols:,} symbols, "
          f"file {os.path.getsize(blob) / 2**20:.1f} MiB; median of {args.runs}")
    for k in "abcd":
        line = f"  {labels[k]:<48}{n / med[k] / 1e6:8.2f} M rows/s {med[k] * 1e3:9.1f} ms"
        if k in sizes:
            line += f"   output {sizes[k] / 2**20:7.1f} MiB"
        if k in peaks and peaks[k][0] is not None:
            line += f"   peak +{statistics.median(peaks[k]) / 1024:7.1f} MiB"
        print(line)
    print(f"  the Arrow table holds {held / 2**20:.1f} MiB of buffers")
    print(f"  a/b throughput = {med['b'] / med['a']:.2f} (goal >= 1)   c+d end to end "
          f"{n / (med['c'] + med['d']) / 1e6:.2f} M rows/s")
    print(f"  process peak resident size: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
