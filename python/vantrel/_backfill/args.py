"""What the arguments of a backfill mean, for vantrel.dask's frames and
vantrel.store's datasets alike: the symbols, the days, a history method and
its fixed parameters, a flat file's pair, and the refusal of an argument
(config: where each process's Client gets its configuration and
credentials).

Nothing here is public; vantrel.dask documents the behaviour.
"""
from __future__ import annotations

import datetime
import difflib
import re
from collections.abc import Iterable
from typing import Union

import vantrel
from vantrel import _endpoints

Day = Union[str, datetime.date]
# A (start, end) tuple is a range; any other iterable lists the days.
Dates = Union[Day, Iterable[Day]]

# The parameters a partition fills in itself.
PARTITION_PARAMETERS = ("symbol", "date", "start_date", "end_date")
SEC_TYPES = ("STOCK", "OPTION", "INDEX")
# The tick type whose columns a flat file of each request type is laid out as.
FLAT_FILE_TICKS = {
    "EOD": "EodTickList",
    "QUOTE": "QuoteTickList",
    "OPEN_INTEREST": "OpenInterestTickList",
    "OHLC": "OhlcTickList",
    "TRADE": "TradeTickList",
    "TRADE_QUOTE": "TradeQuoteTickList",
}


def refuse(message):
    """The error of an argument refused, `message` naming it."""
    return vantrel.InvalidParameterError(message)

def history_method(method, params, refused=None, see=None, option=None):
    """The endpoint table's row of a history method of one symbol and a day,
    once `params` are known to be its own, none a partition sets, and every
    one it requires given (None: the row only, for what names the method
    without calling it). `refused`: parameter names refused, each with its
    reason; `see`: what lists the methods there are, named when a method is
    refused; `option`: what sets a parameter where it is not a keyword
    ("--param"), named when a required one is missing."""
    row = _endpoints.history_method(method)
    if row is None:
        raise _method_refused(f"method: {method!r} is not a market-data method that returns ticks", method, see)
    if not _by_day(row):
        raise _method_refused(f"method: {method} does not take one symbol and a day", method, see)
    if params is None:
        return row
    for name in params:
        if name in PARTITION_PARAMETERS:
            raise refuse(f"{name}: set by each partition; give it through symbols and dates")
        if refused and name in refused:
            raise refuse(f"{name}: {refused[name]}")
        if name not in row.params:
            # A method's progress is never one: each caller has its own.
            own = [p for p, kind in zip(row.params, row.kinds)
                   if p not in PARTITION_PARAMETERS and kind != "progress" and not (refused and p in refused)]
            raise refuse(f"{name}: not a parameter of {method}; "
                                      + (f"its parameters: {', '.join(own)}" if own else "it takes none"))
    # Before any lock or record: a run that went on without one would fail
    # at its first call, its record holding the dataset to its absence.
    kinds = dict(zip(row.params, row.kinds))
    missing = [name for name in row.required if name not in PARTITION_PARAMETERS and params.get(name) is None]
    if missing:
        given = [f"{option + ' ' if option else ''}{name}={kinds[name].upper()}" for name in missing]
        raise refuse(f"{', '.join(missing)}: required by {method}: give {(' ' if option else ', ').join(given)}"
                     + (f" (see {see} {method})" if see else ""))
    return row


def _by_day(row):
    # A partition hands the method its symbol first, then its day.
    return row.params[:1] == ("symbol",) and bool(row.day_params)


def _method_refused(message, method, see):
    # A mistyped name is the likeliest mistake: the nearest names fix it.
    nearest = difflib.get_close_matches(str(method), [r.name for r in _endpoints.history_methods() if _by_day(r)], 3)
    return refuse(message + (f"; nearest: {', '.join(nearest)}" if nearest else "")
                               + (f" (see {see})" if see else ""))


def flat_file_pair(sec_type, req_type):
    """(sec_type, req_type) upper case, once the service serves the pair,
    and the tick list its rows are laid out as."""
    sec = choice(sec_type, "sec_type", SEC_TYPES)
    req = choice(req_type, "req_type", tuple(FLAT_FILE_TICKS))
    if (sec, req) not in served_flat_files():
        raise refuse(f"sec_type, req_type: {sec} {req} is not served; served: {served_flat_files_shown()}")
    return sec, req, FLAT_FILE_TICKS[req]


def served_flat_files():
    """The (sec_type, req_type) pairs the service serves, upper case, in the
    order of the table they and the namespace's shortcuts come from."""
    return vantrel.FlatFilesNamespace._served


def served_flat_files_shown():
    """The served pairs as the command takes them: "STOCK EOD, ..."."""
    return ", ".join(f"{sec} {req}" for sec, req in served_flat_files())


def symbols(symbols):
    listed = [symbols] if isinstance(symbols, str) else list(symbols)
    if not listed:
        raise refuse("symbols: empty")
    for symbol in listed:
        if not isinstance(symbol, str) or not symbol:
            raise refuse(f"symbols: {symbol!r} is not a symbol")
    # No symbol holds a space: "AAPL MSFT" is two run together, which the
    # service would answer as one unknown symbol, a dataset's folder of it
    # with no rows. A control character (shown escaped) is no symbol's
    # either, and would reach a terminal and a folder's name as it is.
    unlike = list(dict.fromkeys(s for s in listed if any(c.isspace() or not c.isprintable() for c in s)))
    if unlike:
        raise refuse(f"symbols: {', '.join(map(repr, unlike))} hold{'s' if len(unlike) == 1 else ''} "
                                  "whitespace or a control character")
    return listed


def day(value):
    """A day as a datetime.date, from "YYYYMMDD", "YYYY-MM-DD" or a date."""
    if isinstance(value, datetime.datetime):
        value = value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, str) and re.fullmatch(r"\d{8}|\d{4}-\d{2}-\d{2}", value):
        digits = value.replace("-", "")
        try:
            return datetime.date(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
        except ValueError:
            pass
    raise refuse(f"dates: {value!r} is not a day (YYYYMMDD, YYYY-MM-DD or a datetime.date)")


def days(dates, empty_range_ok=False):
    """The days of `dates` as "YYYYMMDD", in their order: a (start, end)
    tuple is every weekday from start to end, both included. A range
    without a weekday (a weekend) is refused, unless `empty_range_ok`:
    none for a caller to which it is a run with nothing to do."""
    if isinstance(dates, tuple):
        if len(dates) != 2:
            raise refuse(f"dates: a range is (start, end), got {len(dates)} items")
        start, end = day(dates[0]), day(dates[1])
        if end < start:
            raise refuse(f"dates: the range ends ({end:%Y%m%d}) before it starts ({start:%Y%m%d})")
        listed = [start + datetime.timedelta(n) for n in range((end - start).days + 1)]
        listed = [d for d in listed if d.weekday() < 5]
        if not listed and empty_range_ok:
            return []
    elif isinstance(dates, (str, datetime.date)):
        listed = [day(dates)]
    else:
        listed = [day(d) for d in dates]
    if not listed:
        raise refuse("dates: no trading day")
    return [d.strftime("%Y%m%d") for d in listed]


def choice(value, name, allowed):
    text = value.upper() if isinstance(value, str) else None
    if text not in allowed:
        raise refuse(f"{name}: {value!r} is not one of {', '.join(allowed)}")
    return text
