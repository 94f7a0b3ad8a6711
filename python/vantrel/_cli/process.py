"""The command's process: its exit statuses, SIGTERM ending a run as Ctrl-C
does, a second stop ignored, the library's notices hidden under --quiet,
and each failure turned into its one line on stderr and its status."""
from __future__ import annotations

import contextlib
import logging
import signal
import sys
import threading

import vantrel
from vantrel._cli import output, parser

OK, FAILED, USAGE, INTERRUPTED, TERMINATED = 0, 1, 2, 130, 128 + signal.SIGTERM


def main(parsers, argv: list[str] | None = None) -> int:
    """Runs the command line `argv` (sys.argv[1:] when None: the program's
    own, whose process ends with the command) of the commands `parsers()`
    gives (_cli.commands.parsers: the top parser, and each command's
    parser and run, which run above this module); its exit status."""
    terminated = []
    with _sigterm_ends_the_run(terminated):
        try:
            status = _main(parsers, argv, terminated)
        except KeyboardInterrupt:
            # A second Ctrl-C or SIGTERM while the first's end was said.
            status = TERMINATED if terminated else INTERRUPTED
    # What is left for stdout goes now, while a closed pipe can still be
    # met as any other write's: at the interpreter's exit it would be an
    # error printed and exit status 120.
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        output.drop_stdout()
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


def _main(parsers, argv, terminated):
    own = argv is None
    argv = list(sys.argv[1:] if argv is None else argv)
    prog = "vantrel"
    try:
        top, commands = parsers()
        if not argv:
            raise parser.UsageError(f"a command is required: {', '.join(commands)} (see vantrel --help)")
        first = argv[0]
        if first in ("-h", "--help", "--version"):
            top.parse_args(argv[:1])  # prints, then exits 0
        if first not in commands:
            what = "an option before the command" if first.startswith("-") else "not a command"
            raise parser.UsageError(f"{what} (the argument is not shown); commands: {', '.join(commands)} "
                                    "(see vantrel --help)")
        command, run = commands[first]
        prog = command.prog
        args, unknown = command.parse_known_args(argv[1:])
        if unknown:
            raise parser.UsageError(f"{parser.unrecognized(unknown)}{parser.cut_list(argv[1:], unknown)} "
                                    f"(see {prog} --help)")
        with _notices_hidden(getattr(args, "quiet", False)):
            return run(args)
    except SystemExit as e:  # --help
        return e.code if isinstance(e.code, int) else OK
    except KeyboardInterrupt:
        if own:
            _stops_ignored()
        if terminated:
            output.error(prog, "terminated")
            return TERMINATED
        output.error(prog, "interrupted")
        return INTERRUPTED
    except parser.UsageError as e:
        output.error(prog, str(e))
        return USAGE
    except (vantrel.InvalidParameterError, vantrel.ConfigError) as e:
        output.error(prog, str(e))
        return USAGE
    except BrokenPipeError:
        # A write to stdout outside output.say: the reader had what it wanted.
        output.drop_stdout()
        return OK
    except Exception as e:
        # The library's errors, a store's OSError, a missing extra: one line.
        text = str(e)
        if not isinstance(e, (vantrel.OrvalisError, OSError, ImportError)) or not text:
            text = f"{type(e).__name__}: {text}" if text else type(e).__name__
        output.error(prog, text)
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
