"""vantrel.util: code lookups, the Eastern date/time-of-day to epoch
conversion and the trade-sequence conversions."""
import calendar
import datetime as dt
import random
import sys
from zoneinfo import ZoneInfo

import pytest

import vantrel
from vantrel import util

FUNCTIONS = [
    "condition_name", "condition_description", "is_cancel", "updates_volume", "quote_condition_name",
    "quote_condition_description", "is_firm", "is_halted", "exchange_name", "exchange_symbol",
    "calendar_status_name", "timestamp_ms", "sequence_signed_to_unsigned", "sequence_unsigned_to_signed",
]
LOOKUPS = FUNCTIONS[:11]
PREDICATES = {"is_cancel", "updates_volume", "is_firm", "is_halted"}
SIGNATURES = {name: f"{name}(code: int) -> {'bool' if name in PREDICATES else 'str'}" for name in LOOKUPS}
SIGNATURES.update({
    "timestamp_ms": "timestamp_ms(date: int, ms_of_day: int) -> int | None",
    "sequence_signed_to_unsigned": "sequence_signed_to_unsigned(signed_value: int) -> int",
    "sequence_unsigned_to_signed": "sequence_unsigned_to_signed(unsigned_value: int) -> int",
})
NEW_YORK = ZoneInfo("America/New_York")


def test_submodule_registration():
    assert util.__all__ == FUNCTIONS
    assert util.__name__ == "util"
    assert sys.modules["vantrel.util"] is util
    assert vantrel.util is util
    assert vantrel.__all__.count("util") == 1
    from vantrel.util import timestamp_ms  # noqa: F401  importable by its dotted name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_starts_with_the_text_signature(name):
    doc = getattr(util, name).__doc__
    if name in LOOKUPS[:10]:
        assert doc == SIGNATURES[name]
    else:
        assert doc.startswith(SIGNATURES[name] + "\n\n") and len(doc) > len(SIGNATURES[name]) + 40


@pytest.mark.parametrize("func,code,expected", [
    ("condition_name", 0, "REGULAR"),
    ("condition_name", 148, "EXTENDEDHOURSTRADE"),
    ("condition_name", 149, "UNKNOWN"),
    ("condition_name", -1, "UNKNOWN"),
    ("condition_description", 0, "Regular Trade"),
    ("condition_description", 32, "RegularSettle"),
    ("condition_description", 42, "Cancel the opening trade report."),
    ("condition_description", 64, "Settlement Price"),
    ("condition_description", 115, "This indicates any trade with size between 1-99."),
    ("condition_description", 90, ""),
    ("condition_description", 149, ""),
    ("updates_volume", 40, False),
    ("updates_volume", 0, True),
    ("updates_volume", 19, False),
    ("updates_volume", 148, True),
    ("updates_volume", 149, False),
    ("quote_condition_name", 38, "NON_COMLIANCE"),
    ("quote_condition_name", 75, "UNKNOWN"),
    ("quote_condition_description", 0, "Regular two-sided quote"),
    ("quote_condition_description", 17, "Trading halted"),
    ("quote_condition_description", 21, "Quote is non-firm (indicative only)"),
    ("quote_condition_description", 35, "Quote has been deleted"),
    ("quote_condition_description", 66, "Market-wide circuit breaker halt -- Level 1"),
    ("quote_condition_description", 74, "Retail interest on both sides"),
    ("quote_condition_description", 75, ""),
    ("is_firm", 21, False),
    ("is_halted", 21, False),
    ("is_halted", 17, True),
    ("is_firm", -5, False),
    ("is_firm", 0, True),
    ("exchange_name", 0, "Composite"),
    ("exchange_name", 20, "ChicageMercantileExchange"),
    ("exchange_name", 56, "FCME"),
    ("exchange_symbol", 56, "CMEFloor"),
    ("exchange_symbol", 41, "fcec"),
    ("exchange_name", 77, "24XNationalExchange"),
    ("exchange_symbol", 77, "24X"),
    ("exchange_name", 78, "UNKNOWN"),
    ("exchange_symbol", 78, "UNKNOWN"),
    ("exchange_symbol", -1, "UNKNOWN"),
    ("calendar_status_name", 0, "open"),
    ("calendar_status_name", 1, "early_close"),
    ("calendar_status_name", 2, "full_close"),
    ("calendar_status_name", 3, "weekend"),
    ("calendar_status_name", 4, "UNKNOWN"),
    ("calendar_status_name", -2**31, "UNKNOWN"),
    ("condition_name", 2**31 - 1, "UNKNOWN"),
])
def test_lookup(func, code, expected):
    result = getattr(util, func)(code)
    assert type(result) is type(expected) and result == expected
    assert getattr(util, func)(code=code) == expected


CODES = range(-3, 200)


def _codes_where(func):
    return [c for c in CODES if getattr(util, func)(c)]


def _ranges(*spans):
    out = []
    for s in spans:
        lo, hi = (s, s) if isinstance(s, int) else s
        out += range(lo, hi + 1)
    return sorted(out)


def test_trade_condition_flags():
    assert _codes_where("is_cancel") == list(range(40, 45))
    assert _codes_where("updates_volume") == _ranges(
        (0, 18), (20, 25), (28, 39), (45, 47), (52, 55), (58, 60), 62, 63, 65, 67, 71, (75, 83), (86, 89),
        (95, 102), 105, 106, 109, 115, (124, 148))
    assert [c for c in range(149) if not util.condition_description(c)] == _ranges(
        (90, 94), (100, 102), 104, 107, (110, 114), 116, (119, 123))
    for code in range(149):
        name = util.condition_name(code)
        assert name != "UNKNOWN" and name.replace("_", "").isalnum() and name.upper() == name


def test_quote_condition_flags():
    firm, halted = _codes_where("is_firm"), _codes_where("is_halted")
    assert firm == _ranges(0, 1, (3, 5), 7, 8, (12, 16), 42, (48, 54), 56)
    assert halted == _ranges((17, 20), 22, (24, 27), (29, 40), (66, 68))
    assert not set(firm) & set(halted)
    assert all(util.quote_condition_description(c) for c in range(75))
    assert [c for c in CODES if util.quote_condition_name(c) != "UNKNOWN"] == list(range(75))


def test_exchange_table_shape():
    names = [util.exchange_name(c) for c in range(78)]
    symbols = [util.exchange_symbol(c) for c in range(78)]
    assert "UNKNOWN" not in names and "UNKNOWN" not in symbols
    assert all(" " not in n for n in names)
    assert (names[33], symbols[33], names[70], symbols[70]) == ("LondonStockExchange", "FTSE",
                                                               "LondonStockExchange", "LSE")
    assert names[74] == names[76] == "EMPTY" and symbols[74] == symbols[76] == "EMPT"
    assert sorted(n for n in set(names) if names.count(n) > 1) == ["EMPTY", "LondonStockExchange"]


@pytest.mark.parametrize("func", LOOKUPS)
@pytest.mark.parametrize("bad,exc", [
    (2**40, OverflowError), (-2**31 - 1, OverflowError), (2**31, OverflowError), (2**70, OverflowError),
    ("1", TypeError), (1.0, TypeError), (None, TypeError),
])
def test_lookup_argument_errors(func, bad, exc):
    with pytest.raises(exc, match="'code'"):
        getattr(util, func)(bad)


def test_lookups_take_any_integer_like():
    class Code:
        def __index__(self):
            return 41

    assert util.exchange_symbol(Code()) == "fcec"
    assert util.condition_name(True) == util.condition_name(1)


def _naive_utc_ms(date, ms_of_day):
    y, m, d = date // 10000, date // 100 % 100, date % 100
    return calendar.timegm((y, m, d, 0, 0, 0)) * 1000 + ms_of_day


@pytest.mark.parametrize("date,ms_of_day,hours", [
    (20240115, 34_200_000, 5),   # winter: EST
    (20240701, 34_200_000, 4),   # summer: EDT
    (20231231, 86_399_999, 5),
    (20000101, 0, 5),
    (19900704, 57_600_123, 4),
    (21001231, 86_399_999, 5),
    (19000101, 0, 5),
])
def test_timestamp_ms_adds_the_eastern_offset(date, ms_of_day, hours):
    assert util.timestamp_ms(date, ms_of_day) == _naive_utc_ms(date, ms_of_day) + hours * 3_600_000
    assert util.timestamp_ms(date=date, ms_of_day=ms_of_day) == util.timestamp_ms(date, ms_of_day)


def _zoneinfo_ms(date, ms_of_day):
    y, m, d = date // 10000, date // 100 % 100, date % 100
    local = dt.datetime(y, m, d) + dt.timedelta(milliseconds=ms_of_day)
    # A wall-clock time the spring change skips lands one hour later, and one
    # the autumn change repeats is its second (standard-time) occurrence:
    # in both cases the later of the two readings.
    return max(round(local.replace(tzinfo=NEW_YORK, fold=f).timestamp() * 1000) for f in (0, 1))


def _samples():
    rng = random.Random(20240310)
    out = []
    for _ in range(1500):
        day = dt.date(1987, 1, 1) + dt.timedelta(days=rng.randrange((dt.date(2100, 12, 31) - dt.date(1987, 1, 1)).days))
        out.append((day.year * 10000 + day.month * 100 + day.day, rng.randrange(86_400_000)))
    # Around the changes of 2024 (10 March, 3 November) and 2006 (2 April, 29 October).
    for date in (20240310, 20241103, 20060402, 20061029):
        for minute in range(0, 24 * 60, 15):
            out.append((date, minute * 60_000))
    return out


def test_timestamp_ms_agrees_with_the_tz_database():
    mismatches = [(d, ms) for d, ms in _samples() if util.timestamp_ms(d, ms) != _zoneinfo_ms(d, ms)]
    assert mismatches == []


@pytest.mark.parametrize("date,ms_of_day", [
    (0, 0), (20240115, 86_400_000), (20240115, -1), (-20240115, 0), (18991231, 0), (21010101, 0),
    (20230229, 0), (20240230, 0), (20241301, 0), (20240100, 0), (20240001, 0), (2024011, 0),
])
def test_timestamp_ms_outside_its_domain_is_none(date, ms_of_day):
    assert util.timestamp_ms(date, ms_of_day) is None


def test_timestamp_ms_accepts_a_leap_day():
    assert util.timestamp_ms(20240229, 0) == _naive_utc_ms(20240229, 0) + 5 * 3_600_000
    assert util.timestamp_ms(20000229, 0) is not None
    assert util.timestamp_ms(19000229, 0) is None  # 1900 is not a leap year


@pytest.mark.parametrize("args,exc,needle", [
    ((2**31, 0), OverflowError, "'date'"),
    ((20240101, 2**40), OverflowError, "'ms_of_day'"),
    (("20240101", 0), TypeError, "'date'"),
    ((20240101, None), TypeError, "'ms_of_day'"),
])
def test_timestamp_ms_argument_errors(args, exc, needle):
    with pytest.raises(exc, match=needle):
        util.timestamp_ms(*args)


@pytest.mark.parametrize("signed,unsigned", [
    (0, 0), (1, 1), (-1, 4294967295), (2147483647, 2147483647), (-2147483648, 2147483648), (-2, 4294967294),
])
def test_sequence_conversions(signed, unsigned):
    assert util.sequence_signed_to_unsigned(signed) == unsigned
    assert util.sequence_unsigned_to_signed(unsigned) == signed
    assert util.sequence_signed_to_unsigned(signed_value=signed) == unsigned
    assert util.sequence_unsigned_to_signed(unsigned_value=unsigned) == signed


def test_sequence_conversions_are_inverse_on_their_ranges():
    rng = random.Random(7)
    for value in [rng.randrange(-2**31, 2**31) for _ in range(2000)]:
        unsigned = util.sequence_signed_to_unsigned(value)
        assert 0 <= unsigned < 2**32 and unsigned % 2**32 == value % 2**32
        assert util.sequence_unsigned_to_signed(unsigned) == value
    for value in [rng.randrange(0, 2**32) for _ in range(2000)]:
        assert util.sequence_signed_to_unsigned(util.sequence_unsigned_to_signed(value)) == value


@pytest.mark.parametrize("value", [2147483648, -2147483649, 2**63 - 1, -2**63])
def test_sequence_signed_to_unsigned_outside_the_wire_range(value):
    with pytest.raises(ValueError) as info:
        util.sequence_signed_to_unsigned(value)
    assert str(info.value) == (f"sequence_signed_to_unsigned: {value} is outside the i32 wire range "
                               "(-2_147_483_648 ..= 2_147_483_647)")


@pytest.mark.parametrize("value", [4294967296, 2**64 - 1])
def test_sequence_unsigned_to_signed_above_the_wire_range(value):
    with pytest.raises(ValueError) as info:
        util.sequence_unsigned_to_signed(value)
    assert str(info.value) == (f"sequence_unsigned_to_signed: {value} is above the unsigned wire range "
                               "(0 ..= 2^32 - 1)")


@pytest.mark.parametrize("func,value,exc", [
    ("sequence_signed_to_unsigned", 2**63, OverflowError),
    ("sequence_signed_to_unsigned", -2**63 - 1, OverflowError),
    ("sequence_unsigned_to_signed", -1, OverflowError),
    ("sequence_unsigned_to_signed", 2**64, OverflowError),
    ("sequence_signed_to_unsigned", "1", TypeError),
    ("sequence_unsigned_to_signed", 1.0, TypeError),
])
def test_sequence_argument_errors(func, value, exc):
    with pytest.raises(exc):
        getattr(util, func)(value)
