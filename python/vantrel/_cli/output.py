"""What the command writes: its lines on stdout, which a reader that goes
away (`| head`) fails nothing of, its errors a line each on stderr, the
progress bar only where stderr is a terminal, and a partition as its
lines name it."""
from __future__ import annotations

import contextlib
import os
import sys


def error(prog, message):
    print(f"{prog}: {' '.join(message.split())}", file=sys.stderr, flush=True)


def say(text):
    """`text` as a line on stdout. A reader that went away (`| head`) had
    what it wanted: the rest is dropped, and the run goes on to its end and
    its own exit status, as `ls | head` does."""
    try:
        print(text, flush=True)
    except BrokenPipeError:
        drop_stdout()


def drop_stdout():
    """Points stdout at the null device: what its buffer holds, and what
    comes, is written there, and the interpreter's flush at exit does not
    fail on the closed pipe again."""
    with contextlib.suppress(OSError, ValueError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)


def bar_shown(args):
    """Whether a progress bar is shown: where stderr is a terminal only, as
    elsewhere (cron's mail, a log file) each of its rewrites would be a
    line of its own."""
    return not args.quiet and sys.stderr is not None and sys.stderr.isatty()


def partition(part):
    return shown(part.symbol, part.date)


def shown(symbol, date):
    """A partition as the output names it: "AAPL 2024-01-02", or the day
    alone for a flat file's."""
    return date.isoformat() if symbol is None else f"{symbol} {date.isoformat()}"
