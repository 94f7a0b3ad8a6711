"""vantrel methods: the history methods a backfill takes, with the
parameters --param sets."""
from __future__ import annotations

import shutil
import textwrap

import vantrel
from vantrel._cli import output, parser, process, values

NAME = "methods"


def add_parser(sub):
    """This command's parser among the subparsers `sub`."""
    p = parser.command(sub, NAME, "[METHOD]", "list the history methods a backfill takes",
                       "The history methods a backfill takes, the ticks each returns, and the parameters --param sets "
                       "(the symbol and the days come from --symbols and --dates).",
                       "vantrel methods stock_history_trade")
    p.add_argument("method", metavar="METHOD", nargs="?", help="show only this method")
    return p


def run(args):
    """Runs the command of `args`; its exit status."""
    from vantrel import _endpoints
    from vantrel._backfill import args as _backfill_args

    if args.method is not None:
        rows = [_backfill_args.history_method(args.method, None, see="vantrel methods")]
    else:
        rows = []
        for row in _endpoints.history_methods():
            try:
                rows.append(_backfill_args.history_method(row.name, None))
            except vantrel.InvalidParameterError:
                continue  # not one symbol and a day
    # A method and its ticks on a line, its parameters wrapped under it: in
    # columns, the longest names would push every line past 80 characters.
    indent = " " * 4
    width = shutil.get_terminal_size().columns - 2  # argparse's, as --help
    output.say("METHOD  TICKS")
    output.say(f"{indent}--param NAME=KIND ...")
    for row in rows:
        settable = [f"{name}={kind}" for name, kind in zip(row.params, row.kinds)
                    if name not in _backfill_args.PARTITION_PARAMETERS and name not in values.REFUSED_PARAMETERS]
        output.say(f"{row.name}  {row.list_class.removesuffix('List')}")
        for line in textwrap.wrap(" ".join(settable), width, initial_indent=indent, subsequent_indent=indent,
                                  break_long_words=False, break_on_hyphens=False):
            output.say(line)
    return process.OK
