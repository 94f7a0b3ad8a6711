"""vantrel flatfile: one day's flat file written to FILE in the format its
extension names, Parquet a row group at a time as the store writes a
day."""
from __future__ import annotations

import os

import vantrel
from vantrel._cli import output, parser, process, values

# -o FILE's extension: the format flatfile_to_path writes, or None for
# Parquet, which the command writes itself.
_FLAT_FILE_FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".json": "json", ".html": "html", ".parquet": None}

NAME = "flatfile"


def add_parser(sub):
    """This command's parser among the subparsers `sub`."""
    from vantrel._backfill import args as _backfill_args

    p = parser.command(sub, NAME, "SEC_TYPE REQ_TYPE DATE -o FILE [--env-file PATH] [--quiet]",
                       "write one day's flat file",
                       "Writes the flat file of SEC_TYPE and REQ_TYPE for DATE to FILE, in the format its extension "
                       "names: .csv, .jsonl, .json, .html or .parquet, with a progress bar where stderr is a terminal, "
                       "then prints FILE. The file appears only once complete. The pairs served: "
                       f"{_backfill_args.served_flat_files_shown()}.",
                       "vantrel flatfile STOCK TRADE_QUOTE 2024-01-02 -o trade_quotes.parquet")
    p.add_argument("sec_type", metavar="SEC_TYPE", help="the security type of a pair served, e.g. STOCK")
    p.add_argument("req_type", metavar="REQ_TYPE", help="the request type of a pair served, e.g. TRADE_QUOTE")
    p.add_argument("date", metavar="DATE", help="the day, YYYY-MM-DD or YYYYMMDD")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="where to write: FILE.csv, .jsonl, .json, .html or .parquet")
    parser.env_file_option(p, "")
    parser.quiet_option(p, "FILE not printed: only errors are shown")
    return p


def run(args):
    """Runs the command of `args`; its exit status."""
    from vantrel._backfill import args as _backfill_args

    extension = os.path.splitext(args.output)[1].lower()
    if extension not in _FLAT_FILE_FORMATS:
        raise parser.UsageError(f"-o: FILE ends in none of {', '.join(_FLAT_FILE_FORMATS)}")
    parquet = _FLAT_FILE_FORMATS[extension] is None
    if parquet:
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            from vantrel import _extras

            raise _extras.missing("writing .parquet needs pyarrow", "pandas") from None
        from vantrel._store import day as _store_day
    # Everything is checked before the client logs in.
    sec_type, req_type, _ = _backfill_args.flat_file_pair(args.sec_type, args.req_type)
    try:
        day = _backfill_args.day(args.date).strftime("%Y%m%d")
    except vantrel.InvalidParameterError:
        raise parser.UsageError("DATE: not a day (YYYY-MM-DD or YYYYMMDD)") from None
    config, dotenv = values.settings(args.env_file)
    with vantrel.Client(credentials=values.credentials(dotenv), config=config) as client:
        if parquet:
            with client._flatfile_day(sec_type, req_type, day, args.output, progress=output.bar_shown(args)) as pulled:
                written = _store_day.write(pulled, _store_day.batches(pulled))
        else:
            written = client.flatfile_to_path(sec_type, req_type, day, args.output, _FLAT_FILE_FORMATS[extension],
                                              progress=output.bar_shown(args))
    if not args.quiet:
        output.say(written)
    return process.OK
