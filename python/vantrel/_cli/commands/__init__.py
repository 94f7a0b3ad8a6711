"""The commands, a module each: its NAME, its parser (add_parser) and its
run(args), which returns the exit status; and their table (parsers),
which the command line runs (_cli.process), above both the parser the
commands build theirs of and the commands themselves."""
from __future__ import annotations

import vantrel
from vantrel._cli import parser
from vantrel._cli.commands import backfill, flatfile, methods, status


def parsers():
    """(the top parser, {command: (its parser, its run)}), the commands in
    the order --help lists them."""
    top = parser.Parser(prog="vantrel", description="Backfills into a tick store on Parquet, flat files, and what "
                        "the history methods take. Credentials come from ORVALIS_API_KEY in the environment or from "
                        "the .env file --env-file names, never from an argument.",
                        epilog="Exit status: 0 every partition done; 1 a run did not complete; 2 a usage error; "
                               "130 Ctrl-C; 143 SIGTERM.")
    top.add_argument("--version", action="version", version=f"vantrel {vantrel.__version__}")
    sub = top.add_subparsers(title="commands", metavar="COMMAND")
    return top, {module.NAME: (module.add_parser(sub), module.run) for module in (backfill, flatfile, status, methods)}
