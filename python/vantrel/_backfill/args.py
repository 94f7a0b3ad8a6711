"""What the arguments of a backfill mean, for vantrel.dask's frames and
vantrel.store's datasets alike: the symbols, the days, a history method and
its fixed parameters, a flat file's pair, and the refusal of an argument
(config: where each process's Client gets its configuration and
credentials).

Nothing here is public; vantrel.dask documents the behaviour.
"""
from __future__ import annotations

import datetime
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


def history_method(method, params, refused=None):
    """The endpoint table's row of a history method of one symbol and a day,
    once `params` are known to be its own and none a partition sets.
    `refused`: parameter names refused, each with its reason."""
    row = _endpoints.history_method(method)
    if row is None:
        raise refuse(f"method: {method!r} is not a market-data method that returns ticks")
    # A partition hands the method its symbol first, then its day.
    if row.params[:1] != ("symbol",) or not row.day_params:
        raise refuse(f"method: {method} does not take one symbol and a day")
    for name in params:
        if name in PARTITION_PARAMETERS:
            raise refuse(f"{name}: set by each partition; give it through symbols and dates")
        if refused and name in refused:
            raise refuse(f"{name}: {refused[name]}")
        if name not in row.params:
            raise refuse(f"{name}: not a parameter of {method}")
    return row


def flat_file_pair(sec_type, req_type):
    """(sec_type, req_type) upper case, once the service serves the pair,
    and the tick list its rows are laid out as."""
    sec = choice(sec_type, "sec_type", SEC_TYPES)
    req = choice(req_type, "req_type", tuple(FLAT_FILE_TICKS))
    # The served pairs are those the namespace has a shortcut of.
    if not hasattr(vantrel.FlatFilesNamespace, f"{sec}_{req}".lower()):
        served = sorted(name for name in dir(vantrel.FlatFilesNamespace)
                        if name.startswith(tuple(f"{s.lower()}_" for s in SEC_TYPES)) and not name.endswith("_async"))
        raise refuse(f"sec_type, req_type: {sec} {req} is not served; served: {', '.join(served)}")
    return sec, req, FLAT_FILE_TICKS[req]


def symbols(symbols):
    listed = [symbols] if isinstance(symbols, str) else list(symbols)
    if not listed:
        raise refuse("symbols: empty")
    for symbol in listed:
        if not isinstance(symbol, str) or not symbol:
            raise refuse(f"symbols: {symbol!r} is not a symbol")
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


def days(dates):
    """The days of `dates` as "YYYYMMDD", in their order: a (start, end)
    tuple is every weekday from start to end, both included."""
    if isinstance(dates, tuple):
        if len(dates) != 2:
            raise refuse(f"dates: a range is (start, end), got {len(dates)} items")
        start, end = day(dates[0]), day(dates[1])
        if end < start:
            raise refuse(f"dates: the range ends ({end:%Y%m%d}) before it starts ({start:%Y%m%d})")
        listed = [start + datetime.timedelta(n) for n in range((end - start).days + 1)]
        listed = [d for d in listed if d.weekday() < 5]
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
