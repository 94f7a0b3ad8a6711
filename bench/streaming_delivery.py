#!/usr/bin/env python3
"""How fast streaming events reach a Python callback, through the module's
delivery benchmarks (no network: each call floods a private event ring with
synthetic trades from the calling thread and one consumer thread delivers
them), in one run:

  (a) per event, `__bench_flood_events(n, cb)`: one interpreter-lock
      acquisition, one event object and one call per event;
  (b) `__bench_flood_events_batched_calls(n, size, cb)`: one lock per batch,
      still one object and one call per event;
  (c) `__bench_flood_events_batched_list(n, size, cb)`: one lock and one
      call per batch with a list of event objects;
  (d) `__bench_flood_events_arrow(n, size, cb)`: one lock and one call per
      batch with a pyarrow.Table of trade rows.

(a) to (c) print events/s beside the baseline of a Python loop calling the
same callback n times with an event object made beforehand (goal: at least
2M events/s); (d) prints events/s beside pyarrow building the same tables
from ready Python columns (goal: at least 50M events/s). Each with the ratio
to its baseline. Batch sizes 1 to 4096; median of --runs runs after one
warm-up of each. Every run checks delivered == n (and, for the tables, that
they hold n rows in all) and counts the reports that reach
sys.unraisablehook: a figure with a failed run is not printed. Printed only:
nothing here asserts on a time.

How to run (from the repository root, the module first on PYTHONPATH):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/streaming_delivery.py \\
        [--events 1000000] [--runs 5] [--sizes 1,4,16,64,256,1024,4096]

Each run keeps two cores busy (the producer and the consumer spin).
"""
import argparse
import gc
import statistics
import sys
import time

GOAL_EVENTS = 2_000_000  # events/s of the per-event callback paths, at least
GOAL_ARROW = 50_000_000  # events/s delivered as Arrow tables, at least
SIZES = (1, 4, 16, 64, 256, 1024, 4096)


class Unraisable:
    """Counts what reaches sys.unraisablehook while installed."""

    def __init__(self):
        self.count, self.first = 0, None

    def __call__(self, report):
        self.count += 1
        if self.first is None:
            self.first = f"{type(report.exc_value).__name__}: {report.exc_value}"

    def __enter__(self):
        self._old, sys.unraisablehook = sys.unraisablehook, self
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self._old


class Series:
    """The rates of one variant over the runs, and why a run failed."""

    def __init__(self):
        self.rates, self.failures = [], []

    def add(self, n, delivered, seconds, unraisable, extra_failure=None):
        why = []
        if delivered != n:
            why.append(f"delivered {delivered:,} of {n:,}")
        if unraisable.count:
            why.append(f"{unraisable.count} unraisable report(s), first {unraisable.first}")
        if extra_failure:
            why.append(extra_failure)
        if why:
            self.failures.append("; ".join(why))
        else:
            self.rates.append(n / seconds)

    def median(self):
        return None if self.failures or not self.rates else statistics.median(self.rates)

    def text(self):
        if self.failures:
            return f"FAILED ({self.failures[0]})"
        return f"{self.median() / 1e6:8.2f} M events/s"


def none(_):
    pass


def run_flood(series, fn, n, *args):
    """One call of a benchmark function with `none` as the callback."""
    gc.collect()
    with Unraisable() as u:
        delivered, elapsed_ns = fn(n, *args, none)
    series.add(n, delivered, elapsed_ns / 1e9, u)


def run_arrow(series, fn, n, size):
    rows = 0

    def count(table):
        nonlocal rows
        rows += table.num_rows

    gc.collect()
    with Unraisable() as u:
        delivered, elapsed_ns = fn(n, size, count)
    series.add(n, delivered, elapsed_ns / 1e9, u, None if rows == n else f"tables held {rows:,} rows")


def python_loop(series, n, event):
    """The baseline of (a) to (c): the callback called n times from Python."""
    gc.collect()
    start = time.perf_counter_ns()
    for _ in range(n):
        none(event)
    series.add(n, n, (time.perf_counter_ns() - start) / 1e9, Unraisable())


def pyarrow_tables(series, n, size, columns, schema, pa):
    """The baseline of (d): the same tables built by pyarrow from ready
    Python columns (each batch's slices taken in the loop)."""
    gc.collect()
    start = time.perf_counter_ns()
    rows = 0
    for i in range(0, n, size):
        rows += pa.Table.from_pydict({name: values[i:i + size] for name, values in columns.items()},
                                     schema=schema).num_rows
    series.add(n, rows, (time.perf_counter_ns() - start) / 1e9, Unraisable())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)), help="batch sizes, comma-separated")
    args = ap.parse_args()
    n = args.events
    sizes = [int(s) for s in args.sizes.split(",")]

    import pyarrow as pa

    import vantrel

    per_event = getattr(vantrel, "__bench_flood_events")
    batched_calls = getattr(vantrel, "__bench_flood_events_batched_calls")
    batched_list = getattr(vantrel, "__bench_flood_events_batched_list")
    arrow = getattr(vantrel, "__bench_flood_events_arrow")

    # A ready event object and the ready columns of the same n rows, made
    # with the benchmarks themselves (not timed).
    events, tables = [], []
    per_event(1, events.append)
    arrow(n, 65536, tables.append)
    sample = pa.concat_tables(tables)
    schema, columns = sample.schema, sample.to_pydict()
    del tables, sample

    work = {"loop": (lambda s: python_loop(s, n, events[0])), "a": (lambda s: run_flood(s, per_event, n))}
    for size in sizes:
        work[("b", size)] = lambda s, size=size: run_flood(s, batched_calls, n, size)
        work[("c", size)] = lambda s, size=size: run_flood(s, batched_list, n, size)
        work[("d", size)] = lambda s, size=size: run_arrow(s, arrow, n, size)
        work[("pa", size)] = lambda s, size=size: pyarrow_tables(s, n, size, columns, schema, pa)

    for step in work.values():  # warm-up
        step(Series())
    results = {key: Series() for key in work}
    for _ in range(args.runs):
        for key, step in work.items():
            step(results[key])

    def ratio(ours, base):
        a, b = results[ours].median(), results[base].median()
        return "  -" if a is None or b is None else f"{a / b:6.2f}x"

    print(f"{n:,} synthetic trade events per run, median of {args.runs} runs (vantrel from {vantrel.__file__}, "
          f"pyarrow {pa.__version__}, Python {sys.version.split()[0]})")
    print(f"  baseline: Python loop calling the callback      {results['loop'].text()}")
    print(f"  (a) per event                                   {results['a'].text()}   "
          f"{ratio('a', 'loop')} of baseline   (goal >= {GOAL_EVENTS / 1e6:.0f} M events/s)")
    for label, key in (("(b) batched calls", "b"), ("(c) batched list", "c")):
        for size in sizes:
            print(f"  {label:<18} batch {size:>5}                {results[(key, size)].text()}   "
                  f"{ratio((key, size), 'loop')} of baseline")
    for size in sizes:
        print(f"  (d) Arrow tables   batch {size:>5}                {results[('d', size)].text()}   "
              f"{ratio(('d', size), ('pa', size))} of pyarrow from columns "
              f"({results[('pa', size)].text().strip()})")
    print(f"  goals: per-event paths >= {GOAL_EVENTS / 1e6:.0f} M events/s; Arrow >= {GOAL_ARROW / 1e6:.0f} M events/s")


if __name__ == "__main__":
    main()
