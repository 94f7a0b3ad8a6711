"""The 23 tick classes, parametrised over codegen/tick_table.py: their shape,
keyword-only constructors with the interpreter's own argument errors, reprs,
derived epoch timestamps (checked against the system's US Eastern zone
rules), identity equality and immutability."""

import datetime
import decimal
import inspect
import os
import sys
import types
import weakref
import zoneinfo

import pytest

import vantrel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "codegen"))
import tick_table  # noqa: E402

TICKS = tick_table.TICKS
BY_NAME = {t["name"]: t for t in TICKS}
NAMES = [t["name"] for t in TICKS]
CONTRACT_TAIL = set(tick_table.CONTRACT_TAIL)

DEFAULTS = {"int32": 0, "int64": 0, "float64": 0.0, "int32_or_none": None,
            "float64_or_none": None, "text_or_none": None, "text": ""}


def columns(name):
    """(attribute, kind, required) of a class, in attribute order."""
    return [(a, k, d is None) for a, _, k, d in tick_table.py_columns(BY_NAME[name])]


def required_kwargs(name):
    return {a: "open" for a, _, req in columns(name) if req}


def sample_kwargs(name, row=0):
    """A distinct value for every attribute (different per row), of its kind;
    texts are ones every list accepts."""
    out = {}
    for i, (attr, kind, _) in enumerate(columns(name)):
        base = 100 * row + i + 1
        if attr == "date":
            out[attr] = 20240102 + row
        elif attr == "expiration":
            out[attr] = 20240119 + row
        elif attr == "right":
            out[attr] = "CP"[row % 2]
        elif attr == "status":
            out[attr] = ["open", "early_close", "full_close", "weekend"][row % 4]
        elif attr == "symbol":
            out[attr] = f"SPY{row}"
        elif kind == "int64":
            out[attr] = 2**40 + base
        elif kind in ("int32", "int32_or_none"):
            out[attr] = base
        else:
            out[attr] = base + 0.25
    return out


def fmt_float(x):
    """The repr form of a float: shortest round trip, no exponent, no
    fractional part when whole."""
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    text = format(decimal.Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def expected_repr(name, obj):
    template, _ = tick_table.PY_CLASSES[name]
    kinds = {a: k for a, k, _ in columns(name)}
    parts = []
    for attr in tick_table.py_repr_attributes(BY_NAME[name]):
        value = getattr(obj, attr)
        if value is None:
            parts.append("None")
        elif kinds[attr].startswith("float"):
            parts.append(fmt_float(value))
        elif kinds[attr].startswith("text"):
            parts.append('"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"')
        else:
            parts.append(str(value))
    return template.format(*parts)


# ---- Class shape -----------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_class_shape_signature_and_attribute_order(name):
    cls = getattr(vantrel, name)
    assert cls.__module__ == "vantrel" and cls.__name__ == name
    assert cls.__bases__ == (object,)
    signature = tick_table.py_text_signature(BY_NAME[name])
    assert cls.__text_signature__ == signature[len(name):]
    assert cls.__doc__ == tick_table.PY_CLASSES[name][1]
    params = inspect.signature(cls).parameters
    assert [p.name for p in params.values()] == [a for a, _, _ in columns(name)]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    # Attributes in column order, then the derived ones.
    descriptors = [k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]
    derived = [a for a, _ in tick_table.py_timestamps(BY_NAME[name])]
    if name in tick_table.PY_CANCEL_CONDITIONS:
        derived.append("is_cancelled")
    assert descriptors == [a for a, _, _ in columns(name)] + derived
    for attr in derived:
        assert vars(cls)[attr].__doc__
    for attr, _, _ in columns(name):
        assert vars(cls)[attr].__doc__ is None


@pytest.mark.parametrize("name", NAMES)
def test_classes_are_final_immutable_and_compare_by_identity(name):
    cls = getattr(vantrel, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    a, b = cls(**required_kwargs(name)), cls(**required_kwargs(name))
    first = columns(name)[0][0]
    with pytest.raises(AttributeError):
        setattr(a, first, getattr(a, first))
    with pytest.raises(AttributeError):
        a.not_an_attribute = 1
    with pytest.raises(AttributeError):
        delattr(a, first)
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert a == a and a != b and hash(a) == hash(a)
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert str(a) == repr(a)


# ---- Construction ----------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_defaults(name):
    obj = getattr(vantrel, name)(**required_kwargs(name))
    for attr, kind, required in columns(name):
        value = getattr(obj, attr)
        if required:
            assert value == "open"
        else:
            assert value == DEFAULTS[kind] and type(value) is type(DEFAULTS[kind]), attr
    assert repr(obj) == expected_repr(name, obj)


@pytest.mark.parametrize("name", NAMES)
def test_keywords_are_stored_and_shown(name):
    kwargs = sample_kwargs(name)
    obj = getattr(vantrel, name)(**kwargs)
    for attr, kind, _ in columns(name):
        value = getattr(obj, attr)
        assert value == kwargs[attr], attr
        assert type(value) is (float if kind.startswith("float") else type(kwargs[attr])), attr
    # Each attribute read makes its value afresh; the object keeps nothing else.
    assert repr(obj) == expected_repr(name, obj)


def test_quote_tick_repr_with_defaults():
    assert repr(vantrel.QuoteTick()) == (
        "QuoteTick(ms_of_day=0, bid_size=0, bid_exchange=None, bid=0, bid_condition=None, ask_size=0)")
    assert repr(vantrel.GreeksAllTick()) == (
        "GreeksAllTick(ms_of_day=0, bid=0, ask=0, implied_volatility=0, delta=0, gamma=0)")
    assert repr(vantrel.CalendarDay(status="open")) == (
        'CalendarDay(date=0, open_time=0, close_time=0, status="open")')
    assert repr(vantrel.TradeGreeksImpliedVolatilityTick(ext_condition1=12)) == (
        "TradeGreeksImpliedVolatilityTick(ms_of_day=0, sequence=0, ext_condition1=12, "
        "ext_condition2=None, ext_condition3=None, ext_condition4=None)")


@pytest.mark.parametrize("value, shown", [
    (0.0, "0"), (450.0, "450"), (1.5, "1.5"), (0.0001, "0.0001"), (1e21, "1" + "0" * 21),
    (-0.0, "-0"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    (1e-7, "0.0000001"), (0.1 + 0.2, "0.30000000000000004"), (-2.5, "-2.5"),
])
def test_repr_float_forms(value, shown):
    assert repr(vantrel.PriceTick(price=value)) == f"PriceTick(ms_of_day=0, price={shown}, date=0)"


@pytest.mark.parametrize("symbol, shown", [
    ("", '""'), ("SPY", '"SPY"'), ('a"b', '"a\\"b"'), ("a\\b", '"a\\\\b"'),
    ("l1\nl2\r\t", '"l1\\nl2\\r\\t"'), ("nul\x00", '"nul\\0"'), ("bell\x07", '"bell\\u{7}"'),
    ("\x7f", '"\\u{7f}"'), ("é€", '"é€"'), ("nel\x85csi\x9b", '"nel\\u{85}csi\\u{9b}"'),
    ("nb\u00a0sp \u2013 \U0001F600", '"nb\u00a0sp \u2013 \U0001F600"'),
    ("soft\u00adzw\u200bls\u2028rlo\u202ewj\u2060bom\ufeff",
     '"soft\\u{ad}zw\\u{200b}ls\\u{2028}rlo\\u{202e}wj\\u{2060}bom\\u{feff}"'),
])
def test_repr_text_escapes(symbol, shown):
    c = vantrel.OptionContract(symbol=symbol)
    assert repr(c) == f'OptionContract(symbol={shown}, expiration=0, strike=0, right="")'


TEXT_FIELDS = [(n, a) for n in NAMES for a, k, _ in columns(n) if k in ("text", "text_or_none")]


@pytest.mark.parametrize("name, attr", TEXT_FIELDS)
@pytest.mark.parametrize("text", [
    "", "C", "x" * 15, "y" * 16, "é" * 7 + "z", "é" * 8, "long " * 40 + "\U0001F600",
    # Past what one byte counts: 255, 256 and 300 bytes.
    "a" * 255, "é" * 128, "long " * 59 + "\U0001F600!",
])
def test_texts_of_every_length_are_kept_exactly(name, attr, text):
    # Short texts sit inside the object and longer ones apart from it: both
    # read back, show and outlive their object's neighbours the same.
    kwargs = dict(required_kwargs(name), **{attr: text})
    objects = [getattr(vantrel, name)(**kwargs) for _ in range(3)]
    del objects[1]
    for o in objects:
        assert getattr(o, attr) == text
        assert f"{attr}=" not in repr(o) or f'{attr}="{text}"' in repr(o)


def test_option_contract_repr():
    c = vantrel.OptionContract(symbol="SPY", expiration=20240119, strike=450.0, right="C")
    assert repr(c) == 'OptionContract(symbol="SPY", expiration=20240119, strike=450, right="C")'


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("args, message", [
    ((1,), "{}.__new__() takes 0 positional arguments but 1 was given"),
    ((1, 2), "{}.__new__() takes 0 positional arguments but 2 were given"),
])
def test_positional_arguments_refused(name, args, message):
    with pytest.raises(TypeError) as e:
        getattr(vantrel, name)(*args, **required_kwargs(name))
    assert str(e.value) == message.format(name)


@pytest.mark.parametrize("name", NAMES)
def test_unknown_keyword_refused(name):
    with pytest.raises(TypeError) as e:
        getattr(vantrel, name)(**required_kwargs(name), nope=1)
    assert str(e.value) == f"{name}.__new__() got an unexpected keyword argument 'nope'"


@pytest.mark.parametrize("name", [n for n in NAMES if "lambda" in BY_NAME[n]["columns"]])
def test_lambda_is_spelled_lambda_(name):
    cls = getattr(vantrel, name)
    assert cls(lambda_=0.5).lambda_ == 0.5
    with pytest.raises(TypeError, match="unexpected keyword argument 'lambda'"):
        cls(**{"lambda": 0.5})


def test_missing_required_keyword():
    with pytest.raises(TypeError) as e:
        vantrel.CalendarDay(date=20240102)
    assert str(e.value) == "CalendarDay.__new__() missing 1 required keyword argument: 'status'"


def test_unknown_keyword_is_reported_before_conversion_errors():
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        vantrel.QuoteTick(bid="x", nope=1)


class Indexable:
    def __index__(self):
        return 7


class Floatable:
    def __float__(self):
        return 2.5


OVER = "number too large to fit in target type"
UNDER = "number too small to fit in target type"

# (class, keyword, value, exception, message or None for the interpreter's own)
CONVERSION_ERRORS = [
    ("QuoteTick", "bid_size", 2**31, OverflowError, OVER),
    ("QuoteTick", "bid_size", -2**31 - 1, OverflowError, UNDER),
    ("QuoteTick", "bid_exchange", 2**31, OverflowError, OVER),
    ("QuoteTick", "bid_size", 2**64, OverflowError, None),
    ("QuoteTick", "bid_size", None, TypeError, None),
    ("QuoteTick", "bid_size", 1.0, TypeError, None),
    ("QuoteTick", "bid_size", "1", TypeError, None),
    ("QuoteTick", "bid", "1.5", TypeError, None),
    ("QuoteTick", "bid", None, TypeError, None),
    ("QuoteTick", "right", 1, TypeError, "'int' object is not an instance of 'str'"),
    ("GreeksEodTick", "volume", 2**63, OverflowError, None),
    ("GreeksEodTick", "bid_size", 2**31, OverflowError, OVER),
    ("OptionContract", "symbol", None, TypeError, "'None' is not an instance of 'str'"),
    ("OptionContract", "right", b"C", TypeError, "'bytes' object is not an instance of 'str'"),
    ("OptionContract", "symbol", "\ud800", UnicodeEncodeError, None),
    ("CalendarDay", "status", 3, TypeError, "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, keyword, value, exc, message", CONVERSION_ERRORS)
def test_conversion_errors_carry_a_note(name, keyword, value, exc, message):
    kwargs = {**required_kwargs(name), keyword: value}
    with pytest.raises(exc) as e:
        getattr(vantrel, name)(**kwargs)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{keyword}'"]


def test_first_failing_keyword_in_attribute_order_wins():
    with pytest.raises(TypeError) as e:
        vantrel.QuoteTick(ask="x", bid="y")
    assert e.value.__notes__ == ["while processing 'bid'"]


# (class, keyword, value, stored)
ACCEPTED = [
    ("QuoteTick", "bid_size", True, 1),
    ("QuoteTick", "bid_size", Indexable(), 7),
    ("QuoteTick", "bid_size", 2**31 - 1, 2**31 - 1),
    ("QuoteTick", "bid_size", -2**31, -2**31),
    ("QuoteTick", "bid", 1, 1.0),
    ("QuoteTick", "bid", Floatable(), 2.5),
    ("QuoteTick", "bid", Indexable(), 7.0),
    ("QuoteTick", "bid_exchange", None, None),
    ("QuoteTick", "bid_exchange", 0, 0),
    ("QuoteTick", "right", "X", "X"),
    ("QuoteTick", "right", "call", "call"),
    ("QuoteTick", "expiration", 0, 0),
    ("GreeksEodTick", "volume", 2**31, 2**31),
    ("GreeksEodTick", "count", -2**63, -2**63),
    ("CalendarDay", "status", "anything", "anything"),
    ("OptionContract", "symbol", "é", "é"),
]


@pytest.mark.parametrize("name, keyword, value, stored", ACCEPTED)
def test_accepted_values(name, keyword, value, stored):
    obj = getattr(vantrel, name)(**{**required_kwargs(name), keyword: value})
    got = getattr(obj, keyword)
    assert got == stored and type(got) is type(stored)


def test_nan_and_infinities_are_stored():
    t = vantrel.QuoteTick(bid=float("nan"), ask=float("inf"))
    assert t.bid != t.bid and t.ask == float("inf")


# ---- Derived attributes ----------------------------------------------------

EASTERN = zoneinfo.ZoneInfo("America/New_York")
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def eastern_ms(date, ms_of_day):
    """The instant at which Eastern wall time shows this date and time; a
    wall time in the spring gap or the repeated autumn hour takes its
    standard-time reading."""
    d = datetime.datetime(date // 10000, date // 100 % 100, date % 100) + datetime.timedelta(
        milliseconds=ms_of_day)
    readings = [d.replace(tzinfo=EASTERN, fold=f) for f in (0, 1)]
    standard = [r for r in readings if r.utcoffset() == datetime.timedelta(hours=-5)]
    chosen = standard[0] if standard else readings[0]
    return (chosen - EPOCH) // datetime.timedelta(milliseconds=1)


def utc_ms(y, m, d, hh, mm):
    return (datetime.datetime(y, m, d, hh, mm, tzinfo=datetime.timezone.utc) - EPOCH) // datetime.timedelta(
        milliseconds=1)


H = 3_600_000
STAMP_CASES = [
    (20240102, 9 * H + 30 * 60_000, utc_ms(2024, 1, 2, 14, 30)),
    (20240702, 9 * H + 30 * 60_000, utc_ms(2024, 7, 2, 13, 30)),
    (20240310, 2 * H + 30 * 60_000, utc_ms(2024, 3, 10, 7, 30)),   # in the spring gap
    (20240310, 3 * H, utc_ms(2024, 3, 10, 7, 0)),
    (20241103, 1 * H + 30 * 60_000, utc_ms(2024, 11, 3, 6, 30)),   # the repeated hour
    (21001231, 86_399_999, utc_ms(2101, 1, 1, 4, 59) + 59_999),
    (0, 9 * H, None),
    (-20240102, 9 * H, None),
    (20240230, 9 * H, None),
    (20241301, 9 * H, None),
    (18991231, 9 * H, None),
    (21010101, 9 * H, None),
    (20240102, -1, None),
    (20240102, 86_400_000, None),
]


@pytest.mark.parametrize("date, ms, expected", STAMP_CASES)
def test_timestamp_edge_cases(date, ms, expected):
    assert vantrel.QuoteTick(date=date, ms_of_day=ms).timestamp_ms == expected


# Dates across every daylight-saving rule era the zone database and the
# library share (1967 on), at times around the changes.
ORACLE_DATES = [19670430, 19740106, 19750223, 19761031, 19870405, 19991031, 20060402,
                20070311, 20071104, 20240310, 20241103, 20380314, 20991101, 20240615, 19800101]
ORACLE_TIMES = [0, 1 * H + 59 * 60_000 + 999, 2 * H, 2 * H + 30 * 60_000, 3 * H, 12 * H + 1, 86_399_999]


@pytest.mark.parametrize("date", ORACLE_DATES)
def test_timestamp_matches_the_eastern_zone(date):
    for ms in ORACLE_TIMES:
        assert vantrel.TradeTick(date=date, ms_of_day=ms).timestamp_ms == eastern_ms(date, ms), ms


@pytest.mark.parametrize("name", [n for n in NAMES if tick_table.py_timestamps(BY_NAME[n])])
def test_every_derived_timestamp_reads_its_own_time_column(name):
    cls = getattr(vantrel, name)
    for attr, time_col in tick_table.py_timestamps(BY_NAME[name]):
        others = {c: 5 * H for _, c in tick_table.py_timestamps(BY_NAME[name]) if c != time_col}
        obj = cls(date=20240102, **{**others, time_col: 9 * H + 30 * 60_000})
        assert getattr(obj, attr) == utc_ms(2024, 1, 2, 14, 30), attr
        assert getattr(cls(**{time_col: 9 * H}), attr) is None, attr


@pytest.mark.parametrize("name", [n for n in NAMES if not tick_table.py_timestamps(BY_NAME[n])])
def test_classes_without_a_time_have_no_timestamp(name):
    obj = getattr(vantrel, name)(**required_kwargs(name))
    assert not [a for a in dir(obj) if a.endswith("timestamp_ms")]


@pytest.mark.parametrize("condition, cancelled", [
    (None, False), (39, False), (45, False), (-40, False), (40, True), (42, True), (44, True),
])
def test_is_cancelled(condition, cancelled):
    assert vantrel.TradeTick(condition=condition).is_cancelled is cancelled
