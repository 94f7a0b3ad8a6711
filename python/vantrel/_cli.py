"""The `vantrel` command line (also `python -m vantrel`):

    vantrel backfill ROOT METHOD --symbols AAPL,MSFT --dates 2024-01-02:2024-03-29
                     [--param NAME=VALUE ...] [--env-file PATH] [--storage-option KEY=VALUE ...]
                     [--dask ADDRESS] [--dry-run] [--refresh]
    vantrel flatfile SEC_TYPE REQ_TYPE DATE -o FILE [--env-file PATH]
    vantrel status ROOT [--storage-option KEY=VALUE ...]
    vantrel methods [METHOD]

backfill runs vantrel.store.backfill with a progress bar and ends with a
summary (naming each symbol that had no rows on any day it asked for, a
mistyped one most often); flatfile writes one day's flat file, its format named by the
file's extension; status counts each dataset's partitions; methods lists the
history methods a backfill takes, with the parameters --param sets.

The service's settings and the credentials come from the environment
(ORVALIS_*, ORVALIS_API_KEY) or from the .env file --env-file names, never
from an argument, and nothing prints them. With --dask the workers read
their credentials themselves: from their own environment, or from the
--env-file path.

Errors are one line on stderr. Exit status: 0 when every partition is done;
1 when a run did not complete (its failed partitions listed, or the error
that ended it), or, for status, a dataset has partitions missing or failed
or a record cannot be read (named on stderr; the others are counted still);
2 on a usage error (arguments, an unknown method or parameter, bad dates, an
unreadable --env-file, fixed parameters that differ from the dataset's
record); 130 on Ctrl-C.

Nothing here is public but `main`.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import secrets
import sys

import vantrel
from vantrel._store import write as _store_write

__all__ = ["main"]

OK, FAILED, USAGE, INTERRUPTED = 0, 1, 2, 130

# The method's parameters --param cannot set, and why.
_REFUSED_PARAMETERS = {"progress": "the command shows its own progress bar"}
# -o FILE's extension: the format flatfile_to_path writes, or None for
# Parquet, which the command writes itself.
_FLAT_FILE_FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".json": "json", ".html": "html", ".parquet": None}


class _UsageError(Exception):
    """A command line the commands cannot run: exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose errors are raised instead of printed with
    the usage: main writes them as one line. Every message it makes names
    options and argument names only: the command's own checks below deal
    with the values, which may be a secret typed in the wrong place."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, allow_abbrev=False, **kwargs)

    def error(self, message):
        raise _UsageError(f"{message} (see {self.prog} --help)")


def main(argv: list[str] | None = None) -> int:
    """Runs the command line `argv` (sys.argv[1:] when None); its exit status."""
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
            raise _UsageError(f"{_unrecognized(unknown)} (see {prog} --help)")
        return run(args)
    except SystemExit as e:  # --help
        return e.code if isinstance(e.code, int) else OK
    except KeyboardInterrupt:
        _error(prog, "interrupted")
        return INTERRUPTED
    except _UsageError as e:
        _error(prog, str(e))
        return USAGE
    except (vantrel.InvalidParameterError, vantrel.ConfigError) as e:
        _error(prog, str(e))
        return USAGE
    except BrokenPipeError:
        # The reader of stdout went away (`| head`): nothing more is shown.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return FAILED
    except Exception as e:
        # The library's errors, a store's OSError, a missing extra: one line.
        text = str(e)
        if not isinstance(e, (vantrel.OrvalisError, OSError, ImportError)) or not text:
            text = f"{type(e).__name__}: {text}" if text else type(e).__name__
        _error(prog, text)
        return FAILED


def _error(prog, message):
    print(f"{prog}: {' '.join(message.split())}", file=sys.stderr, flush=True)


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


# --- the parsers -----------------------------------------------------------

def _parsers():
    top = _Parser(prog="vantrel", description="Backfills into a tick store on Parquet, flat files, and what the "
                  "history methods take. Credentials come from ORVALIS_API_KEY in the environment or from the "
                  ".env file --env-file names, never from an argument.",
                  epilog="Exit status: 0 every partition done; 1 a run did not complete; 2 a usage error; "
                         "130 Ctrl-C.")
    top.add_argument("--version", action="version", version=f"vantrel {vantrel.__version__}")
    sub = top.add_subparsers(title="commands", metavar="COMMAND")
    commands = {}

    def command(name, run, usage, help_text, description):
        parser = sub.add_parser(name, usage=f"%(prog)s {usage}", help=help_text, description=description)
        commands[name] = (parser, run)
        return parser

    p = command("backfill", _backfill, "ROOT METHOD --symbols SYMBOLS --dates DATES [--param NAME=VALUE ...] "
                "[--env-file PATH] [--storage-option KEY=VALUE ...] [--dask ADDRESS] [--dry-run] [--refresh]",
                "fetch a history method's symbol-days into a store",
                "Fetches every (symbol, day) of a history method that the store ROOT does not hold yet into "
                "ROOT/METHOD/symbol=S/date=YYYYMMDD/part-0.parquet, then prints a summary. A partition that fails "
                "is listed and left for the next run.")
    p.add_argument("root", metavar="ROOT", help="the store: a local path or an fsspec URL (file://, s3://)")
    p.add_argument("method", metavar="METHOD", help="a history method, e.g. stock_history_trade (see vantrel methods)")
    p.add_argument("--symbols", required=True, metavar="SYMBOLS", help="comma-separated, e.g. AAPL,MSFT")
    p.add_argument("--dates", required=True, metavar="DATES",
                   help="START:END, every weekday from START to END, both included; or a comma-separated list of "
                        "days; a day is YYYY-MM-DD or YYYYMMDD")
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

    p = command("flatfile", _flatfile, "SEC_TYPE REQ_TYPE DATE -o FILE [--env-file PATH]", "write one day's flat file",
                "Writes the flat file of SEC_TYPE and REQ_TYPE for DATE to FILE, in the format its extension "
                "names: .csv, .jsonl, .json, .html or .parquet. The file appears only once complete.")
    p.add_argument("sec_type", metavar="SEC_TYPE", help="STOCK, OPTION or INDEX")
    p.add_argument("req_type", metavar="REQ_TYPE", help="e.g. EOD, QUOTE, TRADE, TRADE_QUOTE, OPEN_INTEREST, OHLC")
    p.add_argument("date", metavar="DATE", help="the day, YYYY-MM-DD or YYYYMMDD")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="where to write: FILE.csv, .jsonl, .json, .html or .parquet")
    _env_file_option(p, "")

    p = command("status", _status, "ROOT [--storage-option KEY=VALUE ...]",
                "count a store's partitions, dataset by dataset",
                "One line per dataset of the store ROOT: its partitions done (with rows), empty (a day without "
                "data), missing and failed, over every partition its runs asked for (each run's symbols on its "
                "days; days not over yet left out), and its first and last day. Exits 1 when a partition is "
                "missing or failed, or a record cannot be read (named on stderr).")
    p.add_argument("root", metavar="ROOT", help="the store: a local path or an fsspec URL (file://, s3://)")
    _storage_option(p)

    p = command("methods", _methods, "[METHOD]", "list the history methods a backfill takes",
                "The history methods a backfill takes, the ticks each returns, and the parameters --param sets "
                "(the symbol and the days come from --symbols and --dates).")
    p.add_argument("method", metavar="METHOD", nargs="?", help="show only this method")
    return top, commands


def _env_file_option(parser, workers):
    parser.add_argument("--env-file", metavar="PATH",
                        help="a .env file holding the ORVALIS_* settings and the credentials (ORVALIS_API_KEY, or "
                             "ORVALIS_EMAIL and ORVALIS_PASSWORD), read in place of the environment" + workers)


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
    strike of "150", an expiration of 20240119). A value that is not of its
    kind is refused without being shown."""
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
            else:
                out[name] = text
        except (ValueError, KeyError):
            what = {"int": "an integer", "float": "a number", "flag": "true or false"}[kind]
            raise _UsageError(f"--param {name}: expected {what} (the value is not shown)") from None
    return out


def _listed(text):
    return [item.strip() for item in text.split(",")]


def _dates(text):
    """START:END as the store's (start, end) range, else the listed days."""
    if ":" in text:
        start, _, end = text.partition(":")
        return start.strip(), end.strip()
    return _listed(text)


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
    day = part.date.isoformat()
    return day if part.symbol is None else f"{part.symbol} {day}"


# --- the commands ----------------------------------------------------------

def _backfill(args):
    from vantrel import store
    from vantrel._backfill import args as _backfill_args

    params = _assignments(args.param, "--param")
    storage_options = _storage_options(args.storage_option)
    # The method's own parameters only: another name would reach
    # backfill's own keywords (dry_run=, engine=).
    params = _typed(_backfill_args.history_method(args.method, params, _REFUSED_PARAMETERS), params)
    symbols, dates = _listed(args.symbols), _dates(args.dates)
    config, dotenv = _settings(args.env_file)
    options = dict(config=config, refresh=args.refresh, dry_run=args.dry_run, progress=not args.dry_run,
                   storage_options=storage_options, **params)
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
            result = store.backfill(args.root, args.method, symbols, dates, credentials=dotenv, engine="dask",
                                    **options)
    if args.dry_run:
        print(f"{args.method}  to fetch {len(result.to_fetch)}  done {len(result.done)}  "
              f"failed last time {len(result.failed_last_time)}  not over {len(result.not_over)}", flush=True)
        for part in result.failed_last_time:
            print(f"failed last time: {_partition(part)}: {part.error}", flush=True)
        return OK
    print(f"{args.method}  fetched {len(result.fetched)}  skipped {len(result.skipped)}  empty {len(result.empty)}  "
          f"failed {len(result.failed)}  not over {len(result.not_over)}  rows {result.rows}  bytes {result.bytes}  "
          f"{result.seconds:.1f} s", flush=True)
    for symbol, days in result.no_data.items():
        print(f"{symbol}: no data on any of {days} day{'s' if days > 1 else ''}", flush=True)
    for part in result.failed:
        _error("vantrel backfill", f"failed: {_partition(part)}: {part.error}")
    return FAILED if result.failed else OK


def _flatfile(args):
    from vantrel._backfill import args as _backfill_args

    extension = os.path.splitext(args.output)[1].lower()
    if extension not in _FLAT_FILE_FORMATS:
        raise _UsageError(f"-o: FILE ends in none of {', '.join(_FLAT_FILE_FORMATS)}")
    parquet = None
    if _FLAT_FILE_FORMATS[extension] is None:
        try:
            import pyarrow.parquet as parquet
        except ImportError:
            raise ImportError("writing .parquet needs pyarrow: pip install vantrel-py[pandas]") from None
    # Everything is checked before the client logs in.
    sec_type, req_type, _ = _backfill_args.flat_file_pair(args.sec_type, args.req_type)
    try:
        day = _backfill_args.day(args.date).strftime("%Y%m%d")
    except vantrel.InvalidParameterError:
        raise _UsageError("DATE: not a day (YYYY-MM-DD or YYYYMMDD)") from None
    config, dotenv = _settings(args.env_file)
    with vantrel.Client(credentials=_credentials(dotenv), config=config) as client:
        if parquet is not None:
            rows = client.flat_files.request(sec_type, req_type, day, progress=True)
            written = _write_parquet(parquet, rows.to_arrow(), args.output)
        else:
            written = client.flatfile_to_path(sec_type, req_type, day, args.output, _FLAT_FILE_FORMATS[extension],
                                              progress=True)
    print(written, flush=True)
    return OK


def _write_parquet(parquet, table, path):
    """`table` as a Parquet file at `path`, which appears only once complete:
    written beside it under a hidden temporary name, then renamed."""
    folder, name = os.path.split(os.path.abspath(path))
    temp = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
    # O_EXCL: never another's file; the umask sets the mode, as for any file.
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as out:
            parquet.write_table(table, out, **_store_write.parquet_options(table.schema))
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    return path


def _status(args):
    from vantrel._store import status as _store_status

    storage_options = _storage_options(args.storage_option)
    found = _store_status.statuses(args.root, storage_options=storage_options)
    if not found:
        _error("vantrel status", "no dataset in ROOT")
        return FAILED
    bad = [s for s in found if s.error is not None]
    for s in bad:
        _error("vantrel status", s.error)
    counted = [s for s in found if s.error is None]
    width = max((len(s.dataset) for s in counted), default=0)
    for s in counted:
        span = f"{s.first.isoformat()}..{s.last.isoformat()}" if s.first is not None else "no days"
        print(f"{s.dataset:<{width}}  done {s.done}  empty {s.empty}  missing {s.missing}  failed {s.failed}  {span}",
              flush=True)
    return FAILED if bad or any(s.missing or s.failed for s in counted) else OK


def _methods(args):
    from vantrel import _endpoints
    from vantrel._backfill import args as _backfill_args

    if args.method is not None:
        rows = [_backfill_args.history_method(args.method, {})]
    else:
        rows = []
        for row in _endpoints.history_methods():
            try:
                rows.append(_backfill_args.history_method(row.name, {}))
            except vantrel.InvalidParameterError:
                continue  # not one symbol and a day
    lines = [("METHOD", "TICKS", "--param NAME=KIND")]
    for row in rows:
        settable = [f"{name}={kind}" for name, kind in zip(row.params, row.kinds)
                    if name not in _backfill_args.PARTITION_PARAMETERS and name not in _REFUSED_PARAMETERS]
        lines.append((row.name, row.list_class.removesuffix("List"), " ".join(settable)))
    widths = [max(len(line[i]) for line in lines) for i in range(2)]
    for name, ticks, settable in lines:
        print(f"{name:<{widths[0]}}  {ticks:<{widths[1]}}  {settable}".rstrip())
    return OK
