#!/usr/bin/env python3
"""Emits the generated sources from the data tables of this folder.

Every module gen_*.py here contributes files through generate(), a mapping
of output path (relative to the output directory) to text. Run by CMake:
  generate.py --list          the output paths, one a line (at configure time)
  generate.py --out <dir>     writes them (at build time)
Each output is rewritten only when its text changes, so an unchanged table
triggers no rebuild.
"""
import argparse
import glob
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def outputs():
    files = {}
    for path in sorted(glob.glob(os.path.join(HERE, "gen_*.py"))):
        module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
        for rel, text in module.generate().items():
            if rel in files:
                raise SystemExit(f"{rel} generated twice")
            files[rel] = text
    return files


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    files = outputs()
    if args.list:
        print("\n".join(sorted(files)))
        return
    if not args.out:
        ap.error("--out or --list is required")
    for rel, text in files.items():
        write(os.path.join(args.out, rel), text)


if __name__ == "__main__":
    main()
