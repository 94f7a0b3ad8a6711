#!/usr/bin/env python3
"""What `import vantrel` costs a program: the import statement timed inside
fresh interpreters, beside `import json` and `import ssl` (two standard
modules a client program pays for anyway), the median of 20 processes each.
Runs alternate between the three modules so a busy moment of the machine
falls on all of them alike. (The wall time of whole processes is not a
usable figure here: interpreter start-up varies by more than a module costs.)

The goal for vantrel is at most 50 ms; it is printed beside the figure and
never asserted. Never part of the tests.

How to run (from the repository root; the module first on PYTHONPATH, or
installed into .venv by scripts/setup):

    PYTHONPATH=build/cpp/python .venv/bin/python bench/import_bench.py [--runs 20]
"""
import argparse
import statistics
import subprocess
import sys

MODULES = ("vantrel", "json", "ssl")
GOAL_MS = 50.0

# The child times the import statement alone with the clock every process
# shares, and says where the module came from.
CHILD = """
import sys, time
t0 = time.perf_counter()
import {name}
t1 = time.perf_counter()
print(t1 - t0, getattr(sys.modules[{name!r}], "__file__", None) or "built-in")
"""


def import_once(name):
    """(seconds of the import statement, the module's file)."""
    out = subprocess.run([sys.executable, "-c", CHILD.format(name=name)], capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        raise SystemExit(f"import {name} failed:\n{out.stderr.strip()}")
    seconds, path = out.stdout.split(maxsplit=1)
    return float(seconds), path.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()

    import_once("vantrel")  # warm-up: the page cache holds the module afterwards
    times = {m: [] for m in MODULES}
    files = {}
    for _ in range(args.runs):
        for name in MODULES:
            seconds, files[name] = import_once(name)
            times[name].append(seconds)

    med = {m: statistics.median(v) * 1e3 for m, v in times.items()}
    print(f"import in a fresh process, median of {args.runs} processes each ({sys.executable}, "
          f"Python {sys.version.split()[0]})")
    print(f"  vantrel from {files['vantrel']}")
    for name in MODULES:
        spread = f"min {min(times[name]) * 1e3:6.2f}  max {max(times[name]) * 1e3:6.2f}"
        print(f"  import {name:<8}{med[name]:8.2f} ms   ({spread})")
    verdict = "within" if med["vantrel"] <= GOAL_MS else "over"
    print(f"  vantrel / json = {med['vantrel'] / med['json']:.1f}   vantrel / ssl = {med['vantrel'] / med['ssl']:.2f}"
          f"   goal <= {GOAL_MS:.0f} ms: {verdict} ({med['vantrel']:.2f} ms)")


if __name__ == "__main__":
    main()
