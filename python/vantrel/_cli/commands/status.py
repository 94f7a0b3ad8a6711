"""vantrel status: each dataset of a store counted, a line each, and why a
ROOT holds none."""
from __future__ import annotations

import os

from vantrel._cli import output, parser, process, values

NAME = "status"


def add_parser(sub):
    """This command's parser among the subparsers `sub`."""
    p = parser.command(sub, NAME, "ROOT [--missing] [--storage-option KEY=VALUE ...]",
                       "count a store's partitions, dataset by dataset",
                       "One line per dataset of the store ROOT: its partitions done (with rows), empty (a day without "
                       "data), missing and failed, over every partition its runs asked for (each run's symbols on "
                       "those of its days that were over), and its first and last day. Exits 1 when a partition is "
                       "missing or failed, or a record cannot be read (named on stderr).",
                       "vantrel status ticks/")
    p.add_argument("root", metavar="ROOT", help="the store: a local path or an fsspec URL (file://, s3://)")
    p.add_argument("--missing", action="store_true",
                   help="list under each dataset's line the partitions it counts missing, a line each")
    parser.storage_option(p)
    return p


def run(args):
    """Runs the command of `args`; its exit status."""
    from vantrel._store import status as _store_status

    storage_options = values.storage_options(args.storage_option)
    found = _store_status.statuses(args.root, storage_options=storage_options)
    if not found:
        output.error("vantrel status", _why_no_dataset(args.root, storage_options))
        return process.FAILED
    bad = [s for s in found if s.error is not None]
    for s in bad:
        output.error("vantrel status", s.error)
    counted = [s for s in found if s.error is None]
    width = max((len(s.dataset) for s in counted), default=0)
    for s in counted:
        span = f"{s.first.isoformat()}..{s.last.isoformat()}" if s.first is not None else "no days"
        output.say(f"{s.dataset:<{width}}  done {s.done}  empty {s.empty}  missing {s.missing}  failed {s.failed}  "
                   f"{span}")
        if args.missing:
            for symbol, day in s.missing_partitions:
                output.say(f"    missing: {output.shown(symbol, day)}")
    return process.FAILED if bad or any(s.missing or s.failed for s in counted) else process.OK


def _why_no_dataset(root, storage_options):
    """What status says of a ROOT without a dataset: that ROOT does not
    exist, where a path was mistyped, else that it holds no dataset."""
    from vantrel._store import filesystem as _store_filesystem

    fs, path = _store_filesystem.file_system(root, storage_options)
    try:
        there = fs.exists(path)
    except Exception:
        there = True  # a ROOT this user may not look at is not said to be missing
    if there:
        return "no dataset in ROOT"
    shown = os.fspath(root) if _store_filesystem.is_local(fs) else _store_filesystem.shown(fs, path)
    return f"ROOT {shown} does not exist"
