"""The command's parser: argparse's, whose errors are a usage error's one
line and whose usage lines wrap as argparse wraps its own; a command's
parser and the options several commands share; and what a refusal says
of the arguments it did not take, without their text. The commands build
their parsers of it, and their table (commands) the top one."""
from __future__ import annotations

import argparse
import re

# The options whose one argument lists items, and how: an argument too
# many just after it is most often the list cut at a space.
_LISTS = {"--symbols": "its symbols comma-separated (AAPL,MSFT)",
          "--dates": "its days comma-separated or a range START:END"}


class UsageError(Exception):
    """A command line the commands cannot run: exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse's parser, whose errors are raised instead of printed with
    the usage: main writes them as one line. Every message it makes names
    options and argument names only: the commands' reading of the values
    (values) deals with them, which may be a secret typed in the wrong place."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, allow_abbrev=False, formatter_class=_Formatter, **kwargs)

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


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


def command(sub, name, usage, help_text, description, example):
    """The parser of the command `name` among `sub`'s, its usage written by
    hand (after the command's name) and an example after its options."""
    found = sub.add_parser(name, usage=f"%(prog)s {usage}", help=help_text, description=description)
    found.epilog = f"Example: {example}"
    return found


def env_file_option(parser, workers):
    parser.add_argument("--env-file", metavar="PATH",
                        help="a .env file holding the ORVALIS_* settings and the credentials (ORVALIS_API_KEY, or "
                             "ORVALIS_EMAIL and ORVALIS_PASSWORD), read in place of the environment" + workers)


def quiet_option(parser, rest):
    parser.add_argument("-q", "--quiet", action="store_true",
                        help=f"no progress bar (one is shown only where stderr is a terminal anyway), {rest}")


def storage_option(parser):
    parser.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                        help="an fsspec storage option for ROOT, e.g. key=... for s3:// (VALUE is read as JSON when "
                             "it parses as JSON, else as text; never shown); repeatable")


def unrecognized(unknown):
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


def cut_list(args, unknown):
    """The hint "; --OPTION takes one argument, ..." where an argument too
    many comes just after the argument of one of _LISTS's options, else
    ""; the argument itself is not shown."""
    for i, item in enumerate(args):
        name, equals, _ = item.partition("=")
        after = i + (1 if equals else 2)
        if name in _LISTS and after < len(args) and not args[after].startswith("-") and args[after] in unknown:
            return f"; {name} takes one argument, {_LISTS[name]}"
    return ""
