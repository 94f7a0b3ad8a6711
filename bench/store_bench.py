#!/usr/bin/env python3
"""vantrel.store's overhead: a backfill of stock_history_trade into an
empty local store, against the same rows fetched by one process's Client
and written with pyarrow.parquet.write_table in a loop, at the same number
of requests in flight, in two shapes: 200 symbol-days of 20,000 trades,
and 400 of 1,000 (where what the store costs a partition weighs most).

  store: vantrel.store.backfill(root, "stock_history_trade", symbols, days),
         engine "local": its own Client, the requests side by side under the
         client's limit, each partition laid out in the store's schema and
         put in place whole (a temporary file, renamed);
         the dataset's lock and record.
  loop:  a Client and a thread pool of --limit threads over it, each thread
         fetching a symbol-day (`client.market_data.stock_history_trade(
         symbol, date=day).to_arrow()`) and writing it with
         `pq.write_table(table, ROOT/symbol=S/date=D/part-0.parquet,
         compression="zstd")`, as a hand-written backfill would.
  loop, store's files: the same loop, each table laid out first as the
         store's files hold it (every column of the tick type's schema but
         those the folders name, each nullable) and written with the
         store's Parquet options (dictionary pages for text columns only,
         statistics of the columns readers prune by): what the store's
         format costs or saves apart from its machinery (the lock, the
         record, the whole-or-nothing put, the engine).

Both make their Client inside the timed run (its login and connection
included) with the same max_concurrent_requests (--limit) and bulk fetch
"off" (one request per symbol-day), write to a fresh folder each run, and
run on the same cores. The server is the gRPC C++ peer (bench/store_peer.py).
After a warm-up of each, which also checks that the two wrote the same rows
in the same order in every partition, the runs alternate; the table prints
every run's seconds, the medians and the ratio store / loop (the goal: at
most 1.1), and how it splits between the format and the rest. What the
store costs per partition (the lay-out, the temporary's rename, the
bookkeeping) weighs less beside larger partitions (--day-rows: one shape
of that many trades, of --symbols symbols, 50 by default).
Never part of the tests, and never asserts on a time.

How to run (from the repository root):

    make bench            # builds the gRPC C++ peer and runs this
    .venv/bin/python bench/store_bench.py [--build build/cpp] [--symbols 50] [--days 4]
        [--day-rows 20000] [--limit 8] [--runs 5] [--client-cpus 2-4] [--server-cpus 5]
"""
import argparse
import hashlib
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_peer  # noqa: E402

METHOD = "stock_history_trade"
GOAL = 1.1  # store / loop, at most
LAID_OUT = "loop, store's files"
# (trades a symbol-day, symbols) of the shapes run without --day-rows.
SHAPES = ((20_000, 50), (1_000, 100))


def loop(config, root, parts, limit, store_files=False):
    """The hand-written backfill: fetch and write_table, `limit` threads;
    with `store_files`, each table laid out first as the store lays it out
    and written with the store's options (vantrel's own functions, so that
    the two cost the same)."""
    import pyarrow.parquet as pq
    import vantrel
    from vantrel._backfill.schema import lay_out, schema_of
    from vantrel._store.layout import file_schema, file_table
    from vantrel._store.write import parquet_options

    schema = schema_of("TradeTickList")
    in_file = file_schema(schema, True)
    with vantrel.Client(api_key=store_peer.API_KEY, config=config) as client:
        def one(part):
            symbol, day = part
            table = client.market_data.stock_history_trade(symbol, date=day).to_arrow()
            options = {"compression": "zstd"}
            if store_files:
                table = lay_out(file_table(table, symbol, day, f"{symbol} {day}"), in_file, None, f"{symbol} {day}")
                options = parquet_options(table.schema)
            folder = os.path.join(root, f"symbol={symbol}", f"date={day}")
            os.makedirs(folder, exist_ok=True)
            pq.write_table(table, os.path.join(folder, "part-0.parquet"), **options)
            return table.num_rows

        with ThreadPoolExecutor(limit) as pool:
            return sum(pool.map(one, parts))


def backfill(config, root, symbols, days):
    import vantrel
    import vantrel.store

    report = vantrel.store.backfill(root, METHOD, symbols, days, config=config,
                                    credentials=vantrel.Credentials.from_api_key(store_peer.API_KEY))
    if report.failed or len(report.fetched) + len(report.empty) != len(symbols) * len(days):
        raise SystemExit(f"the backfill did not complete: {report.failed[:3]}")
    return report.rows


def digests(folder, parts):
    """{(symbol, day): (rows, digest of the sequence column)} of the
    partitions' files under `folder`."""
    import pyarrow.parquet as pq

    out = {}
    for symbol, day in parts:
        column = pq.read_table(os.path.join(folder, f"symbol={symbol}", f"date={day}", "part-0.parquet"),
                               columns=["sequence"]).column("sequence")
        out[symbol, day] = (len(column), hashlib.sha256(column.to_numpy().astype("int64").tobytes()).hexdigest())
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    store_peer.add_arguments(ap, day_rows=None)
    ap.add_argument("--symbols", type=int, default=None)
    ap.add_argument("--days", type=int, default=4, help="weekdays from 2024-01-02")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=None, help="where the datasets are written (default: a temporary folder)")
    args = ap.parse_args()
    store_peer.place(args)
    shapes = SHAPES if args.day_rows is None else ((args.day_rows, 50),)
    for day_rows, symbols in shapes:
        shape(args, day_rows, args.symbols or symbols)


def shape(args, day_rows, symbol_count):
    """Times the ways on partitions of `day_rows` trades of `symbol_count`
    symbols, and prints the table."""
    symbols = [f"S{i:03d}" for i in range(symbol_count)]

    def ways_of(config, days, parts):
        return {
            "store": lambda root: backfill(config, root, symbols, days),
            "loop": lambda root: loop(config, root, parts, args.limit),
            LAID_OUT: lambda root: loop(config, root, parts, args.limit, store_files=True),
        }

    parts, rows, results = timed(args, day_rows, symbols, ways_of, "vantrel-store-bench-")

    print(f"{METHOD}: {len(parts)} symbol-days ({symbol_count} symbols x {args.days} days) of {day_rows:,} "
          f"trades, {rows['store']:,} rows; {args.limit} requests in flight; client on "
          f"{store_peer.cores(args.client_cpus)}, server on {store_peer.cores(args.server_cpus)}; {args.runs} runs")
    medians = store_peer.print_runs(results)
    ratio = medians["store"] / medians["loop"]
    print(f"store / loop: {ratio:.3f} (overhead {100 * (ratio - 1):+.1f} %; goal at most {GOAL})")
    print(f"  of which the store's files, {LAID_OUT} / loop: {medians[LAID_OUT] / medians['loop']:.3f}; "
          f"the rest, store / {LAID_OUT}: {medians['store'] / medians[LAID_OUT]:.3f}")
    print()


def timed(args, day_rows, symbols, ways_of, prefix):
    """Runs the ways that `ways_of(config, days, parts)` makes ({name: a
    callable of a fresh root returning the rows it wrote}) against a server
    of `day_rows` trades a symbol-day for `symbols`: once to warm up,
    checking that every way wrote the loop's rows, then --runs times, as
    store_peer.timed_runs does; (parts, rows of each way, the runs)."""
    with store_peer.running(args.build, day_rows, args.days, args.server_cpus, prefix) as setting, \
            tempfile.TemporaryDirectory(prefix=prefix, dir=args.work) as work:
        days = setting.server.days[:args.days]
        parts = [(s, d) for s in symbols for d in days]
        folders = store_peer.Folders(work)
        ways = ways_of(setting.config(args.limit), days, parts)
        rows = {name: way(folders.fresh(name)) for name, way in ways.items()}  # warm-up
        written = {name: digests(os.path.join(folders.last[name], METHOD) if name == "store" else folders.last[name],
                                 parts)
                   for name in ways}
        if len(set(rows.values())) != 1 or any(w != written["loop"] for w in written.values()):
            raise SystemExit(f"the ways wrote different rows: {rows}")
        return parts, rows, store_peer.timed_runs(ways, args.runs, setting.server, folders)


if __name__ == "__main__":
    main()
