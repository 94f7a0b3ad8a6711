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

Laid out as the command's reader meets it: the process (its signals, exit
statuses and notices: process), what it writes (output), the parser and
its shared options (parser), what the arguments mean (values), and one
module a command, with their table (commands/). Each layer imports only
those below it: the table, above the commands, is handed to the process
here, as the commands read the process's exit statuses.

Nothing here is public but `main`.
"""
from __future__ import annotations

from vantrel._cli import commands as _commands, process as _process
# The command's own reading of its settings and parameters, which the tests
# take to build a client as the command does.
from vantrel._cli.values import credentials as _credentials, settings as _settings, typed as _typed

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    """Runs the command line `argv` (sys.argv[1:] when None: the program's
    own, whose process ends with the command); its exit status."""
    return _process.main(_commands.parsers, argv)
