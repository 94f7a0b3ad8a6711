"""What the command's arguments mean: NAME=VALUE lists, storage options,
a method's parameters as their kinds take them, symbols (a list or
@FILE), days and ranges in New York's days, and the settings and
credentials of --env-file or the environment. A refusal is a usage error
that never shows a value, which may be a secret typed in the wrong
place."""
from __future__ import annotations

import datetime
import json
import os

import vantrel
from vantrel._cli.parser import UsageError

# The method's parameters --param cannot set, and why.
REFUSED_PARAMETERS = {"progress": "the command shows its own progress bar"}
# What --dates and --symbols take, said with each refusal of theirs.
_DATE_FORMS = ("a day is YYYY-MM-DD, YYYYMMDD, today or yesterday (New York's), several comma-separated, or a range "
               "START:END (to today without END)")
_SYMBOL_FORMS = "--symbols takes them comma-separated (AAPL,MSFT) or from @FILE"
# The words --dates takes for a day, each with its days before today.
_DAY_WORDS = {"today": 0, "yesterday": 1}
_FLAGS = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}


def assignments(items, option, form="NAME=VALUE"):
    """{NAME: VALUE text} of repeated NAME=VALUE arguments. A malformed item
    is refused without its text, which may hold a secret."""
    out = {}
    for item in items:
        name, equals, text = item.partition("=")
        if not equals or not name.strip():
            raise UsageError(f"{option}: expected {form} (the argument is not shown)")
        name = name.strip()
        if name in out:
            raise UsageError(f"{option} {name}: given twice")
        out[name] = text
    return out


def storage_options(items):
    """The fsspec options of repeated --storage-option KEY=VALUE arguments
    (None without any), each value read as JSON when it parses as JSON, else
    kept as text."""
    out = {}
    for name, text in assignments(items, "--storage-option", "KEY=VALUE").items():
        try:
            out[name] = json.loads(text)
        except ValueError:
            out[name] = text
    return out or None


def typed(row, values):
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
                out[name] = comma_list(text)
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
            raise UsageError(f"--param {name}: expected {what} ({also}the value is not shown)") from None
    return out


def comma_list(text):
    return [item.strip() for item in text.split(",")]


def symbols(text):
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
            raise UsageError(f"--symbols: cannot read {path}: {e.strerror or e}") from None
        except UnicodeDecodeError:
            raise UsageError(f"--symbols: {path} is not UTF-8 text") from None
        listed = [symbol for symbol in listed if symbol]
        if not listed:
            raise UsageError(f"--symbols: {path} holds no symbol")
    else:
        listed = comma_list(text)
    try:
        return _backfill_args.symbols(listed)
    except vantrel.InvalidParameterError as e:
        raise UsageError(f"{e}; {_SYMBOL_FORMS}") from None


def dates(text, today):
    """(START:END as the store's (start, end) range, END left out up to
    today, else the listed days: datetime.dates, today and yesterday those
    of `today()`, the store's own New York day; {word: day} of the words
    left out of the list for falling on a weekend)."""
    if ".." in text:
        raise UsageError("dates: a range is START:END, not START..END")
    if ":" in text:
        start, _, end = (part.strip() for part in text.partition(":"))
        if not start:
            raise UsageError(f"dates: a range START:END needs its START; {_DATE_FORMS}")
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
        raise UsageError(f"dates: {text!r} is not a day; {_DATE_FORMS}") from None


def settings(env_file):
    """(the Config, the .env file's absolute path or None): the service's
    settings from the file when one is named, else from the environment."""
    if env_file is None:
        return vantrel.Config.production(), None
    path = os.path.abspath(env_file)
    return vantrel.Config.from_dotenv(path), path


def credentials(dotenv):
    """The credentials of this process: from the .env file, else
    ORVALIS_API_KEY of the environment. A file without any is a usage error,
    as an unset variable is."""
    try:
        return vantrel.Credentials.from_dotenv(dotenv) if dotenv else vantrel.Credentials.from_env()
    except vantrel.InvalidCredentialsError as e:
        raise UsageError(f"--env-file: {e}") from None
