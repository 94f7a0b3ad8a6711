"""The argument converters every method uses: free text and enum values,
dates, times of day, symbol lists and strikes, with their failures."""

import collections.abc
import datetime as dt
import decimal
import enum
import re

import pytest

import vantrel

coerce = vantrel._testing.coerce_argument

UTC = dt.timezone.utc
TIME_WITH_ZONE = (
    "a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern wall-clock time or an "
    "aware datetime"
)


class NoOffset(dt.tzinfo):
    """A time zone that does not know its offset: the value counts as naive."""

    def utcoffset(self, _):
        return None

    def dst(self, _):
        return None

    def tzname(self, _):
        return None


class BrokenZone(dt.tzinfo):
    def utcoffset(self, _):
        raise RuntimeError("zone database unavailable")


class Strftime:
    """An object formatted only by its own strftime."""

    def __init__(self, result):
        self.result = result
        self.formats = []

    def strftime(self, fmt):
        self.formats.append(fmt)
        return self.result


# --- dates -----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("20240102", "20240102"),
        ("2024-01-02", "2024-01-02"),
        ("not a date", "not a date"),
        (dt.date(2024, 1, 2), "20240102"),
        (dt.datetime(2024, 1, 2, 23, 59), "20240102"),
        # Aware values give the Eastern calendar date of the instant.
        (dt.datetime(2024, 7, 1, 2, 30, tzinfo=UTC), "20240630"),
        (dt.datetime(2024, 1, 15, 14, 30, tzinfo=UTC), "20240115"),
        (dt.datetime(2024, 1, 16, 4, 59, 59, 999999, tzinfo=UTC), "20240115"),
        (dt.datetime(2024, 1, 16, 5, 0, tzinfo=UTC), "20240116"),
        (dt.datetime(2024, 1, 16, 9, 0, tzinfo=dt.timezone(dt.timedelta(hours=9))), "20240115"),
        (dt.datetime(1970, 1, 1, tzinfo=UTC), "19691231"),
        (dt.datetime(2100, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), "21001231"),
        (dt.datetime(2024, 1, 16, 1, 0, tzinfo=NoOffset()), "20240116"),
        (dt.time(9, 30), "19000101"),
    ],
)
def test_date(value, expected):
    assert coerce("date", value) == expected


def test_date_uses_the_objects_own_strftime():
    obj = Strftime("whatever it says")
    assert coerce("date", obj) == "whatever it says"
    assert obj.formats == ["%Y%m%d"]


# --- times of day ----------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("09:30:00", "09:30:00"),
        ("9:30", "9:30"),
        (dt.datetime(2024, 7, 1, 2, 30, tzinfo=UTC), "22:30:00.000"),
        (dt.datetime(2024, 1, 15, 14, 30, tzinfo=UTC), "09:30:00.000"),
        (dt.datetime(2024, 1, 15, 14, 30, 1, 234999, tzinfo=UTC), "09:30:01.234"),
        (dt.time(9, 30, 0, 123456), "09:30:00.123"),
        (dt.time(9, 30, 0, 999999), "09:30:00.999"),
        (dt.time(9, 30), "09:30:00.000"),
        (dt.time(23, 59, 59, 999), "23:59:59.000"),
        (dt.datetime(2024, 1, 2, 16, 0, 0, 500), "16:00:00.000"),
        (dt.date(2024, 1, 2), "00:00:00.000"),
        (dt.datetime(1970, 1, 1, tzinfo=UTC), "19:00:00.000"),
        (dt.datetime(2100, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), "18:59:59.999"),
        # Daylight-saving edges of 2024: 10 March 07:00 UTC and 3 November 06:00 UTC.
        (dt.datetime(2024, 3, 10, 6, 59, 59, 999000, tzinfo=UTC), "01:59:59.999"),
        (dt.datetime(2024, 3, 10, 7, 0, tzinfo=UTC), "03:00:00.000"),
        (dt.datetime(2024, 11, 3, 5, 59, tzinfo=UTC), "01:59:00.000"),
        (dt.datetime(2024, 11, 3, 6, 0, tzinfo=UTC), "01:00:00.000"),
        (dt.datetime(2024, 1, 15, 9, 30, 0, 123456, tzinfo=NoOffset()), "09:30:00.123"),
    ],
)
def test_time(value, expected):
    assert coerce("time", value) == expected


@pytest.mark.parametrize(
    "formatted, expected",
    [
        ("12:00:00.123456", "12:00:00.123"),
        ("12:00:00.123", "12:00:00.123"),
        ("12:00:00.12", "12:00:00.12"),
        ("12:00:00.12x456", "12:00:00.12x456"),
        ("12:00:00", "12:00:00"),
        ("a.b.123456", "a.b.123456"),
        ("x.9999", "x.999"),
    ],
)
def test_time_cut_to_milliseconds(formatted, expected):
    obj = Strftime(formatted)
    assert coerce("time", obj) == expected
    assert obj.formats == ["%H:%M:%S.%f"]


# --- failures of dates and times -------------------------------------------


@pytest.mark.parametrize("converter", ["date", "time"])
@pytest.mark.parametrize(
    "value, error, message",
    [
        (dt.time(9, 30, tzinfo=UTC), ValueError, re.escape(TIME_WITH_ZONE)),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), ValueError, None),
        (dt.datetime(2101, 1, 1, tzinfo=UTC), ValueError, None),
        (dt.datetime(1, 1, 1, tzinfo=UTC), ValueError, None),
        (20240102, AttributeError, "strftime"),
        (None, AttributeError, "strftime"),
        (Strftime(20240102), TypeError, None),
        (dt.datetime(2024, 1, 2, tzinfo=BrokenZone()), RuntimeError, "zone database unavailable"),
    ],
)
def test_date_and_time_failures(converter, value, error, message):
    with pytest.raises(error, match=message) as info:
        coerce(converter, value, "start_time")
    assert type(info.value) is error
    assert info.value.__notes__ == ["while processing 'start_time'"]
    if error is ValueError and message is None:
        assert str(info.value) == repr(value) + " is outside the supported date range"


# --- free text and enum values ---------------------------------------------


class Color(enum.Enum):
    RED = "red"
    NUMBER = 5


class TextSubclass(str):
    pass


class ValueRaises:
    @property
    def value(self):
        raise RuntimeError("no")


class HasValue:
    def __init__(self, value):
        self.value = value


@pytest.mark.parametrize(
    "value, expected",
    [
        ("call", "call"),
        ("", ""),
        ("  MiXeD  ", "  MiXeD  "),
        ("ünïcode", "ünïcode"),
        (TextSubclass("sub"), "sub"),
        (vantrel.Interval.M_1, "1m"),
        (vantrel.Interval.M_5, "5m"),
        (vantrel.Version.V1, "1"),
        (vantrel.Right.PUT, "put"),
        (Color.RED, "red"),
        (HasValue("plain"), "plain"),
    ],
)
def test_string(value, expected):
    assert coerce("string", value) == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "expected str or enum value"),
        (None, "expected str or enum value"),
        (ValueRaises(), "expected str or enum value"),
        (HasValue(5), None),
        (Color.NUMBER, None),
    ],
)
def test_string_failures(value, message):
    with pytest.raises(TypeError) as info:
        coerce("string", value, "interval")
    assert type(info.value) is TypeError
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value) != "expected str or enum value"
    assert info.value.__notes__ == ["while processing 'interval'"]


# --- symbol lists ----------------------------------------------------------


class Symbols(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("AAPL,MSFT", ["AAPL,MSFT"]),
        ("", [""]),
        (("AAPL", "MSFT"), ["AAPL", "MSFT"]),
        (["MSFT", "AAPL", "MSFT"], ["MSFT", "AAPL", "MSFT"]),
        ([], []),
        (Symbols(["SPY", "QQQ"]), ["SPY", "QQQ"]),
    ],
)
def test_symbols(value, expected):
    assert coerce("symbols", value) == expected


@pytest.mark.parametrize(
    "value",
    [
        {"AAPL", "MSFT"},
        {"AAPL": 1},
        (s for s in ["AAPL"]),
        5,
        None,
        ["AAPL", 5],
        ("AAPL", b"MSFT"),
        b"AAPL",
    ],
)
def test_symbols_failures(value):
    with pytest.raises(TypeError) as info:
        coerce("symbols", value, "symbols")
    assert type(info.value) is TypeError
    assert info.value.__notes__ == ["while processing 'symbols'"]


# --- strikes ---------------------------------------------------------------


class Indexable:
    def __index__(self):
        return 42


@pytest.mark.parametrize(
    "value, variant, text",
    [
        (550, "Int", "550"),
        (-5, "Int", "-5"),
        (True, "Int", "1"),
        (False, "Int", "0"),
        (2**63 - 1, "Int", "9223372036854775807"),
        (-(2**63), "Int", "-9223372036854775808"),
        (Indexable(), "Int", "42"),
        (550.0, "Float", "550"),
        (550.5, "Float", "550.5"),
        (0.0000001, "Float", "0.0000001"),
        (1e20, "Float", "100000000000000000000"),
        (2**70, "Float", "1180591620717411303424"),
        (-(2**64), "Float", "-18446744073709551616"),
        (float("nan"), "Float", "NaN"),
        (float("inf"), "Float", "inf"),
        (float("-inf"), "Float", "-inf"),
        (decimal.Decimal("2.5"), "Float", "2.5"),
        ("550", "Text", "550"),
        ("five fifty", "Text", "five fifty"),
    ],
)
def test_strike(value, variant, text):
    assert coerce("strike", value) == (variant, text)


def test_float_strike_text_reads_back_as_the_same_double():
    for value in (0.1, 1 / 3, 123.456, 5e-324, 1.7976931348623157e308):
        variant, text = coerce("strike", value)
        assert variant == "Float" and "e" not in text and float(text) == value


@pytest.mark.parametrize("value", [None, [550], object(), 10**400])
def test_strike_failures(value):
    with pytest.raises(TypeError) as info:
        coerce("strike", value, "strike")
    lines = str(info.value).split("\n")
    assert lines[0] == "failed to extract enum StrikeArg ('Int | Float | Text')"
    assert len(lines) == 4
    for line, name in zip(lines[1:], ["Int", "Float", "Text"]):
        prefix = "- variant %s (%s): TypeError: failed to extract field StrikeArg::%s.0, caused by " % (name, name, name)
        assert line.startswith(prefix)
        assert re.fullmatch(r"[A-Za-z]+Error: .+", line[len(prefix) :])
    assert info.value.__notes__ == ["while processing 'strike'"]


def test_strike_failure_causes_name_the_underlying_conversion():
    with pytest.raises(TypeError) as info:
        coerce("strike", 10**400)
    lines = str(info.value).split("\n")
    assert "caused by OverflowError: " in lines[1]
    assert "caused by OverflowError: " in lines[2]
    assert lines[3].endswith("caused by TypeError: 'int' object cannot be converted to 'str'")
