"""The `vantrel` command line (also `python -m vantrel`):

    vantrel backfill ROOT METHOD --symbols AAPL,MSFT --dates 2024-01-02:2024-03-29
                     [--param NAME=VALUE ...] [--env-file PATH] [--storage-option KEY=VALUE ...]
                     [--dask ADDRESS] [--dry-run] [--refresh] [--quiet]
    vantrel flatfile SEC_TYPE REQ_TYPE DATE -o FILE [--env-file PATH] [--quiet]
    vantrel status ROOT [--missing] [--storage-option KEY=VALUE ...]
    vantrel methods [METHOD]

backfill runs vantrel.store.backfill and ends with a one-line summary (then
naming each day on which none of several symbols had rows while one had
rows on another day, a holiday, and each symbol that had no rows on any
other day it asked for, a mistyped one most often), or with "nothing to
fetch" for a range without a weekday or a day word on a weekend.
--symbols takes them comma-separated or, as @FILE,
from a file (one a line, or comma-separated; lines starting with "#" left
out); --dates a range START:END (END left out: up to today) or days
comma-separated, a day YYYY-MM-DD, YYYYMMDD, today or yesterday (New York's
days, the store's rule of days not over; a word on a Saturday or a Sunday
asks for nothing, a day written out is asked for as given).

flatfile writes one day's flat file, its format named by the file's
extension, and prints its path; status counts each dataset's partitions
(with --missing, listing those it counts missing); methods lists the
history methods a backfill takes, with the parameters --param sets.

A progress bar is shown only where stderr is a terminal: elsewhere (cron,
a log file) each of its rewrites would be one more line. --quiet leaves out
the bar, the closing line (the summary, the path written) and the
library's notices (a retry that healed); what needs attention is still
said: the errors and failed partitions on stderr, and a symbol or a day
without data. A reader of stdout that goes away (`| head`)
fails nothing: the rest of the output is dropped, and the exit status is
the run's.

The service's settings and the credentials come from the environment
(ORVALIS_*, ORVALIS_API_KEY) or from the .env file --env-file names, never
from an argument, and nothing prints them. With --dask the workers read
their credentials themselves: from their own environment, or from the
--env-file path.

Errors are one line on stderr. Exit status: 0 when every partition is done
(or there is none to do: a range of a weekend); 1 when a run did not
complete (its failed partitions listed, or the error that ended it), or,
for status, a dataset has partitions missing or failed or a record cannot
be read (named on stderr; the others are counted still);
2 on a usage error (arguments, an unknown method or parameter, a required
parameter not given, bad dates, an unreadable --env-file, fixed parameters
that differ from the dataset's record, a ROOT in a dataset's folder;
not what a --dask worker meets in its own environment, which ends the run
with 1); 130 on Ctrl-C; 143 on SIGTERM, which ends a run as Ctrl-C
does (its lock let go, nothing half-written left); a second Ctrl-C or
SIGTERM while the run ends changes neither.

Nothing here is public but `main`.
"""
from __future__ import annotations

import argparse
import collections
import contextlib
import datetime
import json
import logging
import os
import re
import shutil
import signal
import sys
import textwrap
import threading

import vantrel

__all__ = ["main"]

OK, FAILED, USAGE, INTERRUPTED, TERMINATED = 0, 1, 2, 130, 128 + signal.SIGTERM

# The method's parameters --param cannot set, and why.
_REFUSED_PARAMETERS = {"progress": "the command shows its own progress bar"}
# -o FILE's extension: the format flatfile_to_path writes, or None for
# Parquet, which the command writes itself.
_FLAT_FILE_FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".json": "json", ".html": "html", ".parquet": None}
# What --dates and --symbols take, said with each refusal of theirs.
_DATE_FORMS = ("a day is YYYY-MM-DD, YYYYMMDD, today or yesterday (New York's), several comma-separated, or a range "
               "START:END (to today without END)")
_SYMBOL_FORMS = "--symbols takes them comma-separated (AAPL,MSFT) or from @FILE"
# The words --dates takes for a day, each with its days before today.
_DAY_WORDS = {"today": 0, "yesterday": 1}
_WEEKEND = ("Saturday", "Sunday")
# The options whose one argument lists items, and how: an argument too
# many just after it is most often the list cut at a space.
_LISTS = {"--symbols": "its symbols comma-separated (AAPL,MSFT)",
          "--dates": "its days comma-separated or a range START:END"}


class _UsageError(Exception):
    """A command line the commands cannot run: exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose errors are raised instead of printed with
    the usage: main writes them as one line. Every message it makes names
    options and argument names only: the command's own checks below deal
    with the values, which may be a secret typed in the wrong place."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, allow_abbrev=False, formatter_class=_Formatter, **kwargs)

    def error(self, message):
        raise _UsageError(f"{message} (see {self.prog} --help)")


class _Formatter(argparse.HelpFormatter):
    """argparse's help, with a usage written by hand wrapped as argparse
    wraps its own: to the terminal's width, an option and its value or a
    bracketed option never cut, the lines after the first under the
    command's first argument."""

    def _format_usage(self, usage, actions, groups, prefix):
        if usage is None:
            return super()._format_usage(usage, actions, groups, prefix)
        prefix = "usage: " if prefix is None else prefix
        head = f"{prefix}{self._prog}"
        usage = (usage % {"prog": self._prog}).removeprefix(self._prog)
        parts = re.findall(r"\[[^\]]*\]|-\S+ [A-Z][^\s\[]*|\S+", usage)
        indent = " " * (len(head) + 1 if len(head) + 1 <= 0.75 * self._width else len(prefix))
        lines, line = [], head
        for i, part in enumerate(parts):
            if i and len(line) + 1 + len(part) > self._width:
                lines.append(line)
                line = indent + part
            else:
                line = f"{line} {part}"
        lines.append(line)
        return "\n".join(lines) + "\n\n"


def main(argv: list[str] | None = None) -> int:
    """Runs the command line `argv` (sys.argv[1:] when None: the program's
    own, whose process ends with the command); its exit status."""
    terminated = []
    with _sigterm_ends_the_run(terminated):
        try:
            status = _main(argv, terminated)
        except KeyboardInterrupt:
            # A second Ctrl-C or SIGTERM while the first's end was said.
            status = TERMINATED if terminated else INTERRUPTED
    # What is left for stdout goes now, while a closed pipe can still be
    # met as any other write's: at the interpreter's exit it would be an
    # error printed and exit status 120.
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        _drop_stdout()
    return status


@contextlib.contextmanager
def _sigterm_ends_the_run(terminated):
    """SIGTERM raises KeyboardInterrupt, noted in `terminated`, so that a
    run ends through the steps a Ctrl-C ends it through; the ones after it
    find the run ending already. Left alone where the program handles
    SIGTERM itself, or off the main thread, where no handler can be set."""
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        yield
        return

    def on_sigterm(signum, frame):
        if not terminated:
            terminated.append(signum)
            raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_sigterm)
    try:
        yield
    finally:
        if signal.getsignal(signal.SIGTERM) is on_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _stops_ignored():
    """Ctrl-C and SIGTERM ignored from now on, by a program whose process
    ends with the command, once a stop ends it: a second one, while the
    run's end is said or in the interpreter's exit (which puts the default
    handlers back), would end the process by that signal rather than with
    the command's exit status."""
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_IGN)


def _main(argv, terminated):
    own = argv is None
    argv = list(sys.argv[1:] if argv is None else argv)
    prog = "vantrel"
    try:
        top, commands = _parsers()
        if not argv:
            raise _UsageError(f"a command is required: {', '.join(commands)} (see vantrel --help)")
        first = argv[0]
        if first in ("-h", "--help", "--version"):
            top.parse_args(argv[:1])  # prints, then exits 0
        if first not in commands:
            what = "an option before the command" if first.startswith("-") else "not a command"
            raise _UsageError(f"{what} (the argument is not shown); commands: {', '.join(commands)} "
                              "(see vantrel --help)")
        parser, run = commands[first]
        prog = parser.prog
        args, unknown = parser.parse_known_args(argv[1:])
        if unknown:
            raise _UsageError(f"{_unrecognized(unknown)}{_cut_list(argv[1:], unknown)} (see {prog} --help)")
        with _notices_hidden(getattr(args, "quiet", False)):
            return run(args)
    except SystemExit as e:  # --help
        return e.code if isinstance(e.code, int) else OK
    except KeyboardInterrupt:
        if own:
            _stops_ignored()
        if terminated:
            _error(prog, "terminated")
            return TERMINATED
        _error(prog, "interrupted")
        return INTERRUPTED
    except _UsageError as e:
        _error(prog, str(e))
        return USAGE
    except (vantrel.InvalidParameterError, vantrel.ConfigError) as e:
        _error(prog, str(e))
        return USAGE
    except BrokenPipeError:
        # A write to stdout outside _say's: the reader had what it wanted.
        _drop_stdout()
        return OK
    except Exception as e:
        # The library's errors, a store's OSError, a missing extra: one line.
        text = str(e)
        if not isinstance(e, (vantrel.OrvalisError, OSError, ImportError)) or not text:
            text = f"{type(e).__name__}: {text}" if text else type(e).__name__
        _error(prog, text)
        return FAILED


@contextlib.contextmanager
def _notices_hidden(hidden):
    """Under --quiet, the library's records below ERROR (a retry that then
    healed, a fallback taken) are not printed by the handler of last resort,
    which prints them where the program configured no logging: a run that
    ends well prints nothing, and one that fails its one error line. A
    handler the program set up itself still gets them all."""
    handler = logging.lastResort
    if not hidden or handler is None:
        yield
        return

    def needs_attention(record):
        return record.levelno >= logging.ERROR

    handler.addFilter(needs_attention)
    try:
        yield
    finally:
        handler.removeFilter(needs_attention)


def _error(prog, message):
    print(f"{prog}: {' '.join(message.split())}", file=sys.stderr, flush=True)


def _say(text):
    """`text` as a line on stdout. A reader that went away (`| head`) had
    what it wanted: the rest is dropped, and the run goes on to its end and
    its own exit status, as `ls | head` does."""
    try:
        print(text, flush=True)
    except BrokenPipeError:
        _drop_stdout()


def _drop_stdout():
    """Points stdout at the null device: what its buffer holds, and what
    comes, is written there, and the interpreter's flush at exit does not
    fail on the closed pipe again."""
    with contextlib.suppress(OSError, ValueError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)


def _unrecognized(unknown):
    """What argparse left over, without a value: an option's name only (cut
    at its "="), and how many other arguments there were."""
    names = []
    for item in unknown:
        if item.startswith("--"):
            names.append(item.partition("=")[0])
        elif item.startswith("-") and len(item) > 1:
            names.append(item[:2])
    others = len(unknown) - len(names)
    parts = [f"unrecognized option{'s' if len(names) > 1 else ''}: {' '.join(names)}"] if names else []
    if others:
        parts.append(f"{others} argument{'s' if others > 1 else ''} too many (not shown)")
    return "; ".join(parts)


def _cut_list(args, unknown):
    """The hint "; --OPTION takes one argument, ..." where an argument too
    many comes just after the argument of one of _LISTS's options, else
    ""; the argument itself is not shown."""
    for i, item in enumerate(args):
        name, equals, _ = item.partition("=")
        after = i + (1 if equals else 2)
        if name in _LISTS and after < len(args) and not args[after].startswith("-") and args[after] in unknown:
            return f"; {name} takes one argument, {_LISTS[name]}"
    return ""


# --- the parsers -----------------------------------------------------------

def _parsers():
    from vantrel._backfill import args as _backfill_args

    top = _Parser(prog="vantrel", description="Backfills into a tick store on Parquet, flat files, and what the "
                  "history methods take. Credentials come from ORVALIS_API_KEY in the environment or from the "
                  ".env file --env-file names, never from an argument.",
                  epilog="Exit status: 0 every partition done; 1 a run did not complete; 2 a usage error; "
                         "130 Ctrl-C; 143 SIGTERM.")
    top.add_argument("--version", action="version", version=f"vantrel {vantrel.__version__}")
    sub = top.add_subparsers(title="commands", metavar="COMMAND")
    commands = {}

    def command(name, run, usage, help_text, description):
        parser = sub.add_parser(name, usage=f"%(prog)s {usage}", help=help_text, description=description)
        commands[name] = (parser, run)
        return parser

    p = command("backfill", _backfill, "ROOT METHOD --symbols SYMBOLS --dates DATES [--param NAME=VALUE ...] "
                "[--env-file PATH] [--storage-option KEY=VALUE ...] [--dask ADDRESS] [--dry-run] [--refresh] "
                "[--quiet]",
                "fetch a history method's symbol-days into a store",
                "Fetches every (symbol, day) of a history method that the store ROOT does not hold yet into "
                "ROOT/METHOD/symbol=S/date=YYYYMMDD/part-0.parquet, with a progress bar where stderr is a terminal, "
                "then prints a one-line summary. A partition that fails is listed on stderr and left for the next "
                "run.")
    p.epilog = "Example: vantrel backfill ticks/ stock_history_trade --symbols AAPL,MSFT --dates 2024-01-02:2024-01-05"
    p.add_argument("root", metavar="ROOT", help="the store: a local path or an fsspec URL (file://, s3://)")
    p.add_argument("method", metavar="METHOD", help="a history method, e.g. stock_history_trade (see vantrel methods)")
    p.add_argument("--symbols", required=True, metavar="SYMBOLS",
                   help="comma-separated, e.g. AAPL,MSFT; or @FILE, the symbols of FILE, one a line or "
                        "comma-separated, lines starting with # left out")
    p.add_argument("--dates", required=True, metavar="DATES",
                   help="START:END, every weekday from START to END, both included (END left out: up to today); or "
                        "a comma-separated list of days; a day is YYYY-MM-DD, YYYYMMDD, today or yesterday (days in "
                        "New York; none on a weekend)")
    p.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter of the method, the same for every partition, VALUE read as the parameter's "
                        "kind (`vantrel methods` lists them: a number, a flag, else the text); repeatable")
    _env_file_option(p, " (with --dask, each worker reads the file at this path)")
    _storage_option(p)
    p.add_argument("--dask", metavar="ADDRESS",
                   help="run the partitions on the Dask cluster of this scheduler address, each worker writing "
                        "to ROOT; the workers' credentials come from their environment or from --env-file")
    p.add_argument("--dry-run", action="store_true", help="show what a run would fetch, and fetch nothing")
    p.add_argument("--refresh", action="store_true", help="fetch again the partitions the store holds")
    _quiet_option(p, "no summary: only the failed partitions, the errors and the symbols and days without data are "
                     "shown (and a --dry-run's plan)")

    p = command("flatfile", _flatfile, "SEC_TYPE REQ_TYPE DATE -o FILE [--env-file PATH] [--quiet]",
                "write one day's flat file",
                "Writes the flat file of SEC_TYPE and REQ_TYPE for DATE to FILE, in the format its extension "
                "names: .csv, .jsonl, .json, .html or .parquet, with a progress bar where stderr is a terminal, "
                "then prints FILE. The file appears only once complete. The pairs served: "
                f"{_backfill_args.served_flat_files_shown()}.")
    p.epilog = "Example: vantrel flatfile STOCK TRADE_QUOTE 2024-01-02 -o trade_quotes.parquet"
    p.add_argument("sec_type", metavar="SEC_TYPE", help="the security type of a pair served, e.g. STOCK")
    p.add_argument("req_type", metavar="REQ_TYPE", help="the request type of a pair served, e.g. TRADE_QUOTE")
    p.add_argument("date", metavar="DATE", help="the day, YYYY-MM-DD or YYYYMMDD")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="where to write: FILE.csv, .jsonl, .json, .html or .parquet")
    _env_file_option(p, "")
    _quiet_option(p, "FILE not printed: only errors are shown")

    p = command("status", _status, "ROOT [--missing] [--storage-option KEY=VALUE ...]",
                "count a store's partitions, dataset by dataset",
                "One line per dataset of the store ROOT: its partitions done (with rows), empty (a day without "
                "data), missing and failed, over every partition its runs asked for (each run's symbols on those "
                "of its days that were over), and its first and last day. Exits 1 when a partition is missing or "
                "failed, or a record cannot be read (named on stderr).")
    p.epilog = "Example: vantrel status ticks/"
    p.add_argument("root", metavar="ROOT", help="the store: a local path or an fsspec URL (file://, s3://)")
    p.add_argument("--missing", action="store_true",
                   help="list under each dataset's line the partitions it counts missing, a line each")
    _storage_option(p)

    p = command("methods", _methods, "[METHOD]", "list the history methods a backfill takes",
                "The history methods a backfill takes, the ticks each returns, and the parameters --param sets "
                "(the symbol and the days come from --symbols and --dates).")
    p.epilog = "Example: vantrel methods stock_history_trade"
    p.add_argument("method", metavar="METHOD", nargs="?", help="show only this method")
    return top, commands


def _env_file_option(parser, workers):
    parser.add_argument("--env-file", metavar="PATH",
                        help="a .env file holding the ORVALIS_* settings and the credentials (ORVALIS_API_KEY, or "
                             "ORVALIS_EMAIL and ORVALIS_PASSWORD), read in place of the environment" + workers)


def _quiet_option(parser, rest):
    parser.add_argument("-q", "--quiet", action="store_true",
                        help=f"no progress bar (one is shown only where stderr is a terminal anyway), {rest}")


def _storage_option(parser):
    parser.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                        help="an fsspec storage option for ROOT, e.g. key=... for s3:// (VALUE is read as JSON when "
                             "it parses as JSON, else as text; never shown); repeatable")


# --- what the arguments mean -----------------------------------------------

def _assignments(items, option, form="NAME=VALUE"):
    """{NAME: VALUE text} of repeated NAME=VALUE arguments. A malformed item
    is refused without its text, which may hold a secret."""
    out = {}
    for item in items:
        name, equals, text = item.partition("=")
        if not equals or not name.strip():
            raise _UsageError(f"{option}: expected {form} (the argument is not shown)")
        name = name.strip()
        if name in out:
            raise _UsageError(f"{option} {name}: given twice")
        out[name] = text
    return out


def _storage_options(items):
    """The fsspec options of repeated --storage-option KEY=VALUE arguments
    (None without any), each value read as JSON when it parses as JSON, else
    kept as text."""
    out = {}
    for name, text in _assignments(items, "--storage-option", "KEY=VALUE").items():
        try:
            out[name] = json.loads(text)
        except ValueError:
            out[name] = text
    return out or None


_FLAGS = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}


def _typed(row, values):
    """Each --param value as the method's parameter of that kind takes it
    (the endpoint table's kinds): a number for a number, a flag for a flag,
    a comma list for symbols, the text as it stands for every other (a
    strike of "150", an expiration of 20240119, once it is a day). A value
    that is not of its kind is refused without being shown."""
    from vantrel._backfill import args as _backfill_args

    kinds = dict(zip(row.params, row.kinds))
    out = {}
    for name, text in values.items():
        kind = kinds.get(name)
        try:
            if kind == "int":
                out[name] = int(text)
            elif kind == "float":
                out[name] = float(text)
            elif kind == "flag":
                out[name] = _FLAGS[text.strip().lower()]
            elif kind == "symbols":
                out[name] = _listed(text)
            elif kind == "date":
                # Checked here, as the others: each partition would fail on it.
                _backfill_args.day(text)
                out[name] = text
            else:
                out[name] = text
        except (ValueError, KeyError):
            what = {"int": "an integer", "float": "a number", "flag": "true or false",
                    "date": "a day, YYYY-MM-DD or YYYYMMDD"}[kind]
            also = "yes or no, 1 or 0; " if kind == "flag" else ""
            raise _UsageError(f"--param {name}: expected {what} ({also}the value is not shown)") from None
    return out


def _listed(text):
    return [item.strip() for item in text.split(",")]


def _symbols(text):
    """--symbols' symbols: its comma-separated ones, or with @FILE those of
    FILE (one a line, or comma-separated; blank ones and lines starting
    with "#" left out), once the store's check takes them."""
    from vantrel._backfill import args as _backfill_args

    if text.startswith("@"):
        path = text[1:]
        try:
            with open(path, encoding="utf-8-sig") as file:
                # "#" starts a line left out, as in any configuration file:
                # a symbol disabled, or a note.
                listed = [item.strip() for line in file if not line.lstrip().startswith("#")
                          for item in line.split(",")]
        except OSError as e:
            raise _UsageError(f"--symbols: cannot read {path}: {e.strerror or e}") from None
        except UnicodeDecodeError:
            raise _UsageError(f"--symbols: {path} is not UTF-8 text") from None
        listed = [symbol for symbol in listed if symbol]
        if not listed:
            raise _UsageError(f"--symbols: {path} holds no symbol")
    else:
        listed = _listed(text)
    try:
        return _backfill_args.symbols(listed)
    except vantrel.InvalidParameterError as e:
        raise _UsageError(f"{e}; {_SYMBOL_FORMS}") from None


def _dates(text, today):
    """(START:END as the store's (start, end) range, END left out up to
    today, else the listed days: datetime.dates, today and yesterday those
    of `today()`, the store's own New York day; {word: day} of the words
    left out of the list for falling on a weekend)."""
    if ".." in text:
        raise _UsageError("dates: a range is START:END, not START..END")
    if ":" in text:
        start, _, end = (part.strip() for part in text.partition(":"))
        if not start:
            raise _UsageError(f"dates: a range START:END needs its START; {_DATE_FORMS}")
        return (_day(start, today), _day(end, today) if end else today()), {}
    listed, weekend = [], {}
    for item in (item.strip() for item in text.split(",")):
        day = _day(item, today)
        # A word is a daily job's day: on a Saturday or a Sunday it would
        # ask for a day without trading, whose empty partitions would name
        # every symbol as without data (a range leaves such days out too).
        # A day written out is asked for as given.
        if item.lower() in _DAY_WORDS and day.weekday() >= 5:
            weekend.setdefault(item.lower(), day)
        else:
            listed.append(day)
    if weekend and not listed:
        # The range of those days holds no weekday: the store's run with
        # nothing to do, by the steps a weekend's range takes.
        return (min(weekend.values()), max(weekend.values())), weekend
    return listed, weekend


def _day(text, today):
    from vantrel._backfill import args as _backfill_args

    word = text.lower()
    if word in _DAY_WORDS:
        return today() - datetime.timedelta(days=_DAY_WORDS[word])
    try:
        return _backfill_args.day(text)
    except vantrel.InvalidParameterError:
        raise _UsageError(f"dates: {text!r} is not a day; {_DATE_FORMS}") from None


def _settings(env_file):
    """(the Config, the .env file's absolute path or None): the service's
    settings from the file when one is named, else from the environment."""
    if env_file is None:
        return vantrel.Config.production(), None
    path = os.path.abspath(env_file)
    return vantrel.Config.from_dotenv(path), path


def _credentials(dotenv):
    """The credentials of this process: from the .env file, else
    ORVALIS_API_KEY of the environment. A file without any is a usage error,
    as an unset variable is."""
    try:
        return vantrel.Credentials.from_dotenv(dotenv) if dotenv else vantrel.Credentials.from_env()
    except vantrel.InvalidCredentialsError as e:
        raise _UsageError(f"--env-file: {e}") from None


def _partition(part):
    return _shown(part.symbol, part.date)


def _shown(symbol, date):
    """A partition as the output names it: "AAPL 2024-01-02", or the day
    alone for a flat file's."""
    return date.isoformat() if symbol is None else f"{symbol} {date.isoformat()}"


# --- the commands ----------------------------------------------------------

def _backfill(args):
    from vantrel import store
    from vantrel._backfill import args as _backfill_args

    params = _assignments(args.param, "--param")
    storage_options = _storage_options(args.storage_option)
    # The method's own parameters only: another name would reach
    # backfill's own keywords (dry_run=, engine=).
    params = _typed(_backfill_args.history_method(args.method, params, _REFUSED_PARAMETERS, see="vantrel methods",
                                                  option="--param"), params)
    symbols, (dates, weekend) = _symbols(args.symbols), _dates(args.dates, store._eastern_today)
    # A range of a weekend, or a day word on one, is a run with nothing to
    # do: a daily job's Sunday or Monday, which is no error.
    nothing = isinstance(dates, tuple) and not _backfill_args.days(dates, empty_range_ok=True)
    config, dotenv = _settings(args.env_file)
    options = dict(config=config, refresh=args.refresh, dry_run=args.dry_run,
                   progress=not (args.dry_run or nothing) and _bar_shown(args), storage_options=storage_options,
                   **params)
    if args.dask is None:
        # A dry run sends nothing, and needs no credentials.
        credentials = None if args.dry_run else _credentials(dotenv)
        result = store.backfill(args.root, args.method, symbols, dates, credentials=credentials, engine="local",
                                **options)
    else:
        try:
            import distributed
        except ImportError:
            raise ImportError("--dask needs distributed: pip install vantrel-py[dask]") from None
        with distributed.Client(args.dask):
            try:
                result = store.backfill(args.root, args.method, symbols, dates, credentials=dotenv, engine="dask",
                                        **options)
            except vantrel.ConfigError as e:
                # The command's own settings were read above: a ConfigError
                # now is what a worker met in its own environment (the
                # store as it opens it, its credentials), a run that did
                # not complete rather than a command line to fix.
                raise vantrel.OrvalisError(str(e)) from None
    if nothing:
        if not args.quiet:
            _say(f"nothing to fetch: {_why_nothing(dates, weekend)}")
        return OK
    if args.dry_run:
        _say(f"{args.method}  to fetch {len(result.to_fetch)}  done {len(result.done)}  "
             f"failed last time {len(result.failed_last_time)}  not over {len(result.not_over)}")
        for part in result.failed_last_time:
            _say(f"failed last time: {_partition(part)}: {part.error}")
        return OK
    if not args.quiet:
        _say(_summary(result))
    holidays, no_data = _without_data(result, lambda days: _rows_in_store(args.root, storage_options, args.method,
                                                                           symbols, days))
    for day in holidays:
        _say(f"{day:%Y-%m-%d}: no data for any symbol")
    for symbol, days in no_data.items():
        _say(f"{symbol}: no data on any of {days} day{'s' if days > 1 else ''}")
    for line in _failures(result):
        _error("vantrel backfill", f"failed: {line}")
    return FAILED if result.failed else OK


def _failures(result):
    """What follows "failed: " for the run's failed partitions: each with
    its error; or, where every partition the run took failed of one error
    (a value the service refuses), that error once, with the count."""
    errors = {part.error for part in result.failed}
    if len(result.failed) > 1 and len(errors) == 1 and not result.fetched and not result.empty:
        return [f"every partition ({len(result.failed)}): {errors.pop()}"]
    return [f"{_partition(part)}: {part.error}" for part in result.failed]


def _why_nothing(dates, weekend):
    """Why a run of `dates` (a range) asks for nothing: its words that fell
    on a weekend (`weekend`), else the range's lack of a weekday."""
    if weekend:
        return ", ".join(f"{word} is a {_WEEKEND[day.weekday() - 5]} ({day:%Y-%m-%d})" for word, day in weekend.items())
    return f"no weekday from {dates[0]:%Y-%m-%d} to {dates[1]:%Y-%m-%d}"


def _without_data(result, rows_on_other_days):
    """(the days on which no symbol of a run of several had rows, each of
    the day's partitions fetched by the run and empty, while a symbol of
    the run had rows on another day: a market holiday, not the symbols';
    the report's symbols without data (no_data), each with its days but
    those). Where no symbol had rows on another day, in the run or, asked
    only then, in the store (`rows_on_other_days(days)`), the symbols are
    named: mistyped ones, most often. A run of one symbol cannot tell its
    day from its symbol: the symbol is named."""
    symbols_on = collections.defaultdict(set)
    for part in result.empty:
        symbols_on[part.date].add(part.symbol)
    with_more = {part.date for part in result.fetched + result.failed + result.skipped}
    holidays = sorted(day for day, symbols in symbols_on.items() if len(symbols) > 1 and day not in with_more)
    # The fetched partitions had rows, on days other than these.
    if holidays and not result.fetched and not rows_on_other_days(holidays):
        holidays = []
    no_data, left = result.no_data, set(holidays)
    days = collections.Counter(part.symbol for part in result.empty if part.symbol in no_data and part.date not in left)
    return holidays, {symbol: days[symbol] for symbol in no_data if days[symbol]}


def _rows_in_store(root, storage_options, method, symbols, days):
    """Whether the store's dataset of `method` holds a partition with rows
    of one of `symbols` on a day not among `days` (dates): from a listing
    of each symbol's folder until one is found, a file larger than the
    dataset's empty one counted as rows (no file is read). A store that
    cannot be listed holds none, as far as the run's holidays go."""
    from vantrel._store import filesystem as _store_filesystem, layout as _store_layout, status as _store_status

    at_most = _store_status._empty_at_most({"kind": "history", "method": method})
    left_out = {f"{day:%Y%m%d}" for day in days}
    try:
        fs, path = _store_filesystem.file_system(root, storage_options)
        dataset = _store_layout.paths(path, method).dataset
        for symbol in dict.fromkeys(symbols):
            sizes = _store_layout.list_dataset(fs, _store_layout.symbol_folder(dataset, symbol), False)
            if any(day not in left_out and (at_most is None or size > at_most) for (_, day), size in sizes.items()):
                return True
    except (vantrel.OrvalisError, OSError):
        pass
    return False


def _bar_shown(args):
    """Whether a progress bar is shown: where stderr is a terminal only, as
    elsewhere (cron's mail, a log file) each of its rewrites would be a
    line of its own."""
    return not args.quiet and sys.stderr is not None and sys.stderr.isatty()


def _summary(result):
    """A backfill's line: its counts that are not 0 (fetched always), then
    the rows and bytes written as its bar shows them, and its seconds."""
    from vantrel import _progress

    counts = [("fetched", result.fetched), ("skipped", result.skipped), ("empty", result.empty),
              ("failed", result.failed), ("not over", result.not_over)]
    shown = ", ".join(f"{name} {len(parts)}" for name, parts in counts if parts or name == "fetched")
    return f"{shown}; {_progress.written(result.rows, result.bytes)} in {result.seconds:.1f} s"


def _flatfile(args):
    from vantrel._backfill import args as _backfill_args

    extension = os.path.splitext(args.output)[1].lower()
    if extension not in _FLAT_FILE_FORMATS:
        raise _UsageError(f"-o: FILE ends in none of {', '.join(_FLAT_FILE_FORMATS)}")
    parquet = _FLAT_FILE_FORMATS[extension] is None
    if parquet:
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            raise ImportError("writing .parquet needs pyarrow: pip install vantrel-py[pandas]") from None
        from vantrel._store import day as _store_day
    # Everything is checked before the client logs in.
    sec_type, req_type, _ = _backfill_args.flat_file_pair(args.sec_type, args.req_type)
    try:
        day = _backfill_args.day(args.date).strftime("%Y%m%d")
    except vantrel.InvalidParameterError:
        raise _UsageError("DATE: not a day (YYYY-MM-DD or YYYYMMDD)") from None
    config, dotenv = _settings(args.env_file)
    with vantrel.Client(credentials=_credentials(dotenv), config=config) as client:
        if parquet:
            with client._flatfile_day(sec_type, req_type, day, args.output, progress=_bar_shown(args)) as pulled:
                written = _store_day.write(pulled, _store_day.batches(pulled))
        else:
            written = client.flatfile_to_path(sec_type, req_type, day, args.output, _FLAT_FILE_FORMATS[extension],
                                              progress=_bar_shown(args))
    if not args.quiet:
        _say(written)
    return OK


def _status(args):
    from vantrel._store import status as _store_status

    storage_options = _storage_options(args.storage_option)
    found = _store_status.statuses(args.root, storage_options=storage_options)
    if not found:
        _error("vantrel status", _why_no_dataset(args.root, storage_options))
        return FAILED
    bad = [s for s in found if s.error is not None]
    for s in bad:
        _error("vantrel status", s.error)
    counted = [s for s in found if s.error is None]
    width = max((len(s.dataset) for s in counted), default=0)
    for s in counted:
        span = f"{s.first.isoformat()}..{s.last.isoformat()}" if s.first is not None else "no days"
        _say(f"{s.dataset:<{width}}  done {s.done}  empty {s.empty}  missing {s.missing}  failed {s.failed}  {span}")
        if args.missing:
            for symbol, day in s.missing_partitions:
                _say(f"    missing: {_shown(symbol, day)}")
    return FAILED if bad or any(s.missing or s.failed for s in counted) else OK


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


def _methods(args):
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
    _say("METHOD  TICKS")
    _say(f"{indent}--param NAME=KIND ...")
    for row in rows:
        settable = [f"{name}={kind}" for name, kind in zip(row.params, row.kinds)
                    if name not in _backfill_args.PARTITION_PARAMETERS and name not in _REFUSED_PARAMETERS]
        _say(f"{row.name}  {row.list_class.removesuffix('List')}")
        for line in textwrap.wrap(" ".join(settable), width, initial_indent=indent, subsequent_indent=indent,
                                  break_long_words=False, break_on_hyphens=False):
            _say(line)
    return OK
