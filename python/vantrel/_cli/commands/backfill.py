"""vantrel backfill: a history method's symbol-days fetched into a store
(vantrel.store.backfill), then the run's one-line summary, the days on
which no symbol had rows (a holiday), the symbols without data and the
failed partitions."""
from __future__ import annotations

import collections

import vantrel
from vantrel._cli import output, parser, process, values

_WEEKEND = ("Saturday", "Sunday")

NAME = "backfill"


def add_parser(sub):
    """This command's parser among the subparsers `sub`."""
    p = parser.command(sub, NAME, "ROOT METHOD --symbols SYMBOLS --dates DATES [--param NAME=VALUE ...] "
                       "[--env-file PATH] [--storage-option KEY=VALUE ...] [--dask ADDRESS] [--dry-run] [--refresh] "
                       "[--quiet]",
                       "fetch a history method's symbol-days into a store",
                       "Fetches every (symbol, day) of a history method that the store ROOT does not hold yet into "
                       "ROOT/METHOD/symbol=S/date=YYYYMMDD/part-0.parquet, with a progress bar where stderr is a "
                       "terminal, then prints a one-line summary. A partition that fails is listed on stderr and left "
                       "for the next run.",
                       "vantrel backfill ticks/ stock_history_trade --symbols AAPL,MSFT --dates 2024-01-02:2024-01-05")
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
    parser.env_file_option(p, " (with --dask, each worker reads the file at this path)")
    parser.storage_option(p)
    p.add_argument("--dask", metavar="ADDRESS",
                   help="run the partitions on the Dask cluster of this scheduler address, each worker writing "
                        "to ROOT; the workers' credentials come from their environment or from --env-file")
    p.add_argument("--dry-run", action="store_true", help="show what a run would fetch, and fetch nothing")
    p.add_argument("--refresh", action="store_true", help="fetch again the partitions the store holds")
    parser.quiet_option(p, "no summary: only the failed partitions, the errors and the symbols and days without data "
                           "are shown (and a --dry-run's plan)")
    return p


def run(args):
    """Runs the command of `args`; its exit status."""
    from vantrel import store
    from vantrel._backfill import args as _backfill_args

    params = values.assignments(args.param, "--param")
    storage_options = values.storage_options(args.storage_option)
    # The method's own parameters only: another name would reach
    # backfill's own keywords (dry_run=, engine=).
    row = _backfill_args.history_method(args.method, params, values.REFUSED_PARAMETERS, see="vantrel methods",
                                        option="--param")
    params = values.typed(row, params)
    symbols, (dates, weekend) = values.symbols(args.symbols), values.dates(args.dates, store._eastern_today)
    # A range of a weekend, or a day word on one, is a run with nothing to
    # do: a daily job's Sunday or Monday, which is no error.
    nothing = isinstance(dates, tuple) and not _backfill_args.days(dates, empty_range_ok=True)
    config, dotenv = values.settings(args.env_file)
    options = dict(config=config, refresh=args.refresh, dry_run=args.dry_run,
                   progress=not (args.dry_run or nothing) and output.bar_shown(args), storage_options=storage_options,
                   **params)
    if args.dask is None:
        # A dry run sends nothing, and needs no credentials.
        credentials = None if args.dry_run else values.credentials(dotenv)
        result = store.backfill(args.root, args.method, symbols, dates, credentials=credentials, engine="local",
                                **options)
    else:
        try:
            import distributed
        except ImportError:
            from vantrel import _extras

            raise _extras.missing("--dask needs distributed", "dask") from None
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
            output.say(f"nothing to fetch: {_why_nothing(dates, weekend)}")
        return process.OK
    if args.dry_run:
        output.say(f"{args.method}  to fetch {len(result.to_fetch)}  done {len(result.done)}  "
             f"failed last time {len(result.failed_last_time)}  not over {len(result.not_over)}")
        for part in result.failed_last_time:
            output.say(f"failed last time: {output.partition(part)}: {part.error}")
        return process.OK
    if not args.quiet:
        output.say(_summary(result))
    holidays, no_data = _without_data(result, lambda days: _rows_in_store(args.root, storage_options, args.method,
                                                                           symbols, days))
    for day in holidays:
        output.say(f"{day:%Y-%m-%d}: no data for any symbol")
    for symbol, days in no_data.items():
        output.say(f"{symbol}: no data on any of {days} day{'s' if days > 1 else ''}")
    for line in _failures(result):
        output.error("vantrel backfill", f"failed: {line}")
    return process.FAILED if result.failed else process.OK


def _failures(result):
    """What follows "failed: " for the run's failed partitions: each with
    its error; or, where every partition the run took failed of one error
    (a value the service refuses), that error once, with the count."""
    errors = {part.error for part in result.failed}
    if len(result.failed) > 1 and len(errors) == 1 and not result.fetched and not result.empty:
        return [f"every partition ({len(result.failed)}): {errors.pop()}"]
    return [f"{output.partition(part)}: {part.error}" for part in result.failed]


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


def _summary(result):
    """A backfill's line: its counts that are not 0 (fetched always), then
    the rows and bytes written as its bar shows them, and its seconds."""
    from vantrel import _progress

    counts = [("fetched", result.fetched), ("skipped", result.skipped), ("empty", result.empty),
              ("failed", result.failed), ("not over", result.not_over)]
    shown = ", ".join(f"{name} {len(parts)}" for name, parts in counts if parts or name == "fetched")
    return f"{shown}; {_progress.written(result.rows, result.bytes)} in {result.seconds:.1f} s"
