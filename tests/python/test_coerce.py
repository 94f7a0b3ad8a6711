"""The argument converters every method uses, through the public surface:
free text and enum values, dates, times of day, symbol lists, 32-bit
integers, floats and flags as the market-data peer receives them from a view
method that has the parameter (keyword and builder-setter forms), and
strikes as `Contract.option` takes them; with their failures, which raise
before anything is sent. None leaves a view keyword unset and is refused by
every setter."""

import collections.abc
import datetime as dt
import decimal
import enum
import math
import re
import sys
import threading
from pathlib import Path

import pytest

import vantrel

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "peers"))
from stand_ins import FAST_RETRY  # noqa: E402

UTC = dt.timezone.utc
TIME_WITH_ZONE = (
    "a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern wall-clock time or an "
    "aware datetime"
)


@pytest.fixture(scope="module")
def view(trusted_peers):
    # One client for the module. It logs in to the peers' default session,
    # which their per-test reset restores, so it stays accepted; resetting
    # first keeps an earlier module's rotated session or queued login
    # answers away from it.
    trusted_peers.reset()
    config = vantrel.Config.production()
    for name, value in {**trusted_peers.config(), **FAST_RETRY, "bulk_fetch": "off"}.items():
        setattr(config, name, value)
    with vantrel.Client(api_key="key-1", config=config) as client:
        yield client.market_data


# The method each parameter is tried on: (endpoint, its required arguments).
# A required parameter takes the value in its place, an optional one as a
# keyword.
HOSTS = {
    "stock_history_trade": ("AAPL",),
    "stock_history_trade_quote": ("AAPL",),
    "stock_snapshot_trade": (["AAPL"],),
    "option_snapshot_quote": ("SPY", "20240119"),
    "option_snapshot_greeks_all": ("SPY", "20240119"),
    "option_history_greeks_eod": ("SPY", "20240119", "20240102", "20240103"),
}
PARAM_HOST = {
    "symbol": "stock_history_trade", "venue": "stock_history_trade", "date": "stock_history_trade",
    "start_time": "stock_history_trade", "end_time": "stock_history_trade",
    "exclusive": "stock_history_trade_quote", "symbols": "stock_snapshot_trade",
    "max_dte": "option_snapshot_quote", "strike_range": "option_snapshot_quote", "strike": "option_snapshot_quote",
    "right": "option_snapshot_quote", "expiration": "option_snapshot_quote",
    "annual_dividend": "option_snapshot_greeks_all", "rate_value": "option_snapshot_greeks_all",
    "stock_price": "option_snapshot_greeks_all", "rate_type": "option_snapshot_greeks_all",
    "version": "option_snapshot_greeks_all", "use_market_value": "option_snapshot_greeks_all",
    "underlyer_use_nbbo": "option_history_greeks_eod", "timeout_ms": "stock_history_trade",
}
# The parameters of an option query's contract.
CONTRACT = ("symbol", "expiration", "strike", "right")


def peer_method(endpoint):
    return "Get" + "".join(w.capitalize() for w in endpoint.split("_"))


def call(view, form, param, value):
    """One request with `value` for `param`: in its place on the method that
    hosts it (a keyword, or the required argument's position), or through
    the builder's setter."""
    endpoint = PARAM_HOST[param]
    args = list(HOSTS[endpoint])
    if form == "setter":
        builder = getattr(view, endpoint + "_builder")(*args)
        assert getattr(builder, param)(value) is builder
        return builder.list()
    if param in ("symbol", "symbols"):
        return getattr(view, endpoint)(value, *args[1:])
    return getattr(view, endpoint)(*args, **{param: value})


def sent(peers, view, form, param, value):
    """The request parameters the peer received for one call."""
    # An empty answer keeps every window, even one the dataset cannot read,
    # a plain successful call.
    method = peer_method(PARAM_HOST[param])
    peers.script(method, {})
    assert len(call(view, form, param, value)) == 0
    (request,) = peers.requests(method)
    return request["query"]["params"]


def wire(params, param):
    """The value of `param` in a decoded query (None when absent)."""
    if "contract_spec" in params and param in CONTRACT:
        return params["contract_spec"].get(param)
    return params.get(param)


def refused(peers, view, form, param, value, error):
    """The exception a call raised before sending anything; its note names
    the method's parameter, or a setter's `value`."""
    with pytest.raises(error) as info:
        call(view, form, param, value)
    assert type(info.value) is error
    assert info.value.__notes__ == ["while processing '%s'" % (param if form == "keyword" else "value")]
    assert peers.requests() == []
    return info.value


FORMS = ["keyword", "setter"]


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


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "value, expected",
    [
        ("20240102", "20240102"),
        # A dashed text goes through as given and the request carries it in
        # its compact form.
        ("2024-01-02", "20240102"),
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
def test_date(trusted_peers, view, form, value, expected):
    assert sent(trusted_peers, view, form, "date", value)["date"] == expected


@pytest.mark.parametrize("form", FORMS)
def test_date_uses_the_objects_own_strftime(trusted_peers, view, form):
    obj = Strftime("whatever it says")
    assert sent(trusted_peers, view, form, "date", obj)["date"] == "whatever it says"
    assert obj.formats == ["%Y%m%d"]


# --- times of day ----------------------------------------------------------


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["start_time", "end_time"])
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
def test_time(trusted_peers, view, form, param, value, expected):
    assert sent(trusted_peers, view, form, param, value)[param] == expected


@pytest.mark.parametrize("form", FORMS)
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
def test_time_cut_to_milliseconds(trusted_peers, view, form, formatted, expected):
    obj = Strftime(formatted)
    assert sent(trusted_peers, view, form, "start_time", obj)["start_time"] == expected
    assert obj.formats == ["%H:%M:%S.%f"]


# --- failures of dates and times -------------------------------------------


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["date", "start_time", "end_time"])
@pytest.mark.parametrize(
    "value, error, message",
    [
        (dt.time(9, 30, tzinfo=UTC), ValueError, re.escape(TIME_WITH_ZONE)),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), ValueError, None),
        (dt.datetime(2101, 1, 1, tzinfo=UTC), ValueError, None),
        (dt.datetime(1, 1, 1, tzinfo=UTC), ValueError, None),
        (20240102, AttributeError, "strftime"),
        (Strftime(20240102), TypeError, None),
        (dt.datetime(2024, 1, 2, tzinfo=BrokenZone()), RuntimeError, "zone database unavailable"),
    ],
)
def test_date_and_time_failures(trusted_peers, view, form, param, value, error, message):
    raised = refused(trusted_peers, view, form, param, value, error)
    if message is not None:
        assert re.search(message, str(raised))
    if error is ValueError and message is None:
        assert str(raised) == repr(value) + " is outside the supported date range"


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


# Text parameters whose text reaches the peer as given: the required
# symbol and keywords of the stock and the greeks methods. The core reads
# strike and right, so they are tried on refusals only.
TEXT_CALLS = [(form, param) for form in FORMS for param in ("symbol", "venue", "rate_type", "version")]
TEXT_REFUSALS = TEXT_CALLS + [(form, param) for form in FORMS for param in ("strike", "right")]


@pytest.mark.parametrize("form, param", TEXT_CALLS)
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
def test_string(trusted_peers, view, form, param, value, expected):
    params = sent(trusted_peers, view, form, param, value)
    # The symbol is a plain (not optional) string field of the request: an
    # empty one is its default, which the encoding leaves out.
    got = params.get("symbol", "") if param == "symbol" else params[param]
    assert got == expected


STRING_FAILURES = [
    (5, "expected str or enum value"),
    (None, "expected str or enum value"),
    (ValueRaises(), "expected str or enum value"),
    (HasValue(5), None),
    (Color.NUMBER, None),
]


# None for a keyword leaves the method's default and no setter takes None,
# so None reaches the converter only as the required symbol.
@pytest.mark.parametrize(
    "form, param, value, message",
    [
        (form, param, value, message)
        for form, param in TEXT_REFUSALS
        for value, message in STRING_FAILURES
        if value is not None or (form, param) == ("keyword", "symbol")
    ],
)
def test_string_failures(trusted_peers, view, form, param, value, message):
    raised = refused(trusted_peers, view, form, param, value, TypeError)
    if message is not None:
        assert str(raised) == message
    else:
        assert str(raised) != "expected str or enum value"


# --- symbol lists ----------------------------------------------------------


class Symbols(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "value, expected",
    [
        # One text is one symbol, whatever it holds.
        ("AAPL,MSFT", ["AAPL,MSFT"]),
        ("", [""]),
        (("AAPL", "MSFT"), ["AAPL", "MSFT"]),
        (["MSFT", "AAPL", "MSFT"], ["MSFT", "AAPL", "MSFT"]),
        ([], []),
        (Symbols(["SPY", "QQQ"]), ["SPY", "QQQ"]),
    ],
)
def test_symbols(trusted_peers, view, form, value, expected):
    assert sent(trusted_peers, view, form, "symbols", value).get("symbols", []) == expected


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "value",
    [{"AAPL", "MSFT"}, {"AAPL": 1}, (s for s in ["AAPL"]), 5, None, ["AAPL", 5], ("AAPL", b"MSFT"), b"AAPL"],
)
def test_symbols_failures(trusted_peers, view, form, value):
    refused(trusted_peers, view, form, "symbols", value, TypeError)


# --- integers, floats and flags --------------------------------------------


class Indexable:
    def __index__(self):
        return 42


class Floating:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["max_dte", "strike_range"])
@pytest.mark.parametrize(
    "value, expected",
    [(5, 5), (-5, -5), (0, 0), (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)), (True, 1), (Indexable(), 42)],
)
def test_int32(trusted_peers, view, form, param, value, expected):
    assert sent(trusted_peers, view, form, param, value)[param] == expected


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["max_dte", "strike_range"])
@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**31, OverflowError, "number too large to fit in target type"),
        (-(2**31) - 1, OverflowError, "number too small to fit in target type"),
        (2**63 - 1, OverflowError, "number too large to fit in target type"),
        # Beyond 64 bits the interpreter's own conversion refuses it.
        (2**64, OverflowError, None),
        (1.5, TypeError, "'float' object cannot be converted to 'int'"),
        (5.0, TypeError, "'float' object cannot be converted to 'int'"),
        ("5", TypeError, "'str' object cannot be converted to 'int'"),
    ],
)
def test_int32_failures(trusted_peers, view, form, param, value, error, message):
    raised = refused(trusted_peers, view, form, param, value, error)
    if message is not None:
        assert str(raised) == message


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["annual_dividend", "rate_value", "stock_price"])
@pytest.mark.parametrize(
    "value, expected",
    [(5, 5.0), (0.25, 0.25), (-1.5, -1.5), (0, 0.0), (decimal.Decimal("2.5"), 2.5), (Floating(), 2.5),
     (Indexable(), 42.0), (float("inf"), math.inf), (float("nan"), math.nan)],
)
def test_float(trusted_peers, view, form, param, value, expected):
    # The peer's JSON shows the non-finite values as text.
    got = float(sent(trusted_peers, view, form, param, value)[param])
    assert got == expected or (math.isnan(got) and math.isnan(expected))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["annual_dividend", "rate_value", "stock_price"])
@pytest.mark.parametrize(
    "value, error, message",
    [
        ("5", TypeError, "must be real number, not str"),
        ([1.0], TypeError, "must be real number, not list"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_float_failures(trusted_peers, view, form, param, value, error, message):
    assert str(refused(trusted_peers, view, form, param, value, error)) == message


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["exclusive", "use_market_value", "underlyer_use_nbbo"])
@pytest.mark.parametrize("value", [True, False])
def test_flag(trusted_peers, view, form, param, value):
    assert sent(trusted_peers, view, form, param, value)[param] is value


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("param", ["exclusive", "use_market_value", "underlyer_use_nbbo"])
@pytest.mark.parametrize("value, shown", [(1, "int"), (0, "int"), ("true", "str"), (1.0, "float")])
def test_flag_failures(trusted_peers, view, form, param, value, shown):
    raised = refused(trusted_peers, view, form, param, value, TypeError)
    assert str(raised) == f"'{shown}' object cannot be converted to 'bool'"


# --- None: unset in a view, refused by a setter -----------------------------

NONE_PARAMS = ["venue", "strike", "right", "date", "start_time", "max_dte", "strike_range",
               "annual_dividend", "stock_price", "rate_type", "exclusive", "use_market_value", "underlyer_use_nbbo"]


@pytest.mark.parametrize("param", NONE_PARAMS)
def test_none_leaves_a_view_keyword_unset(trusted_peers, view, param):
    endpoint = PARAM_HOST[param]
    method = peer_method(endpoint)
    args = list(HOSTS[endpoint])
    trusted_peers.script(method, {}, {})
    getattr(view, endpoint)(*args)
    getattr(view, endpoint)(*args, **{param: None})
    omitted, given = [r["query"]["params"] for r in trusted_peers.requests(method)]
    assert given == omitted


# What each kind's setter raises for None.
NONE_REFUSALS = {
    "symbol": (TypeError, "expected str or enum value"), "venue": (TypeError, "expected str or enum value"),
    "strike": (TypeError, "expected str or enum value"), "right": (TypeError, "expected str or enum value"),
    "rate_type": (TypeError, "expected str or enum value"),
    "date": (AttributeError, None), "expiration": (AttributeError, None), "start_time": (AttributeError, None),
    "symbols": (TypeError, None),
    "max_dte": (TypeError, "'NoneType' object cannot be converted to 'int'"),
    "strike_range": (TypeError, "'NoneType' object cannot be converted to 'int'"),
    "annual_dividend": (TypeError, "must be real number, not NoneType"),
    "stock_price": (TypeError, "must be real number, not NoneType"),
    "exclusive": (TypeError, "'NoneType' object cannot be converted to 'bool'"),
    "use_market_value": (TypeError, "'NoneType' object cannot be converted to 'bool'"),
    "underlyer_use_nbbo": (TypeError, "'NoneType' object cannot be converted to 'bool'"),
    "timeout_ms": (TypeError, "'NoneType' object cannot be converted to 'int'"),
}


@pytest.mark.parametrize("param", sorted(NONE_REFUSALS))
def test_setters_refuse_none(trusted_peers, view, param):
    error, message = NONE_REFUSALS[param]
    raised = refused(trusted_peers, view, "setter", param, None, error)
    if message is not None:
        assert str(raised) == message


# --- option rights: read by the core when the request runs -----------------


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, expected", [("C", "call"), ("p", "put"), ("*", "both"), (vantrel.Right.CALL, "call")])
def test_right_takes_its_wire_form(trusted_peers, view, form, value, expected):
    assert sent(trusted_peers, view, form, "right", value)["contract_spec"]["right"] == expected


@pytest.mark.parametrize("form", FORMS)
def test_a_right_naming_no_side_fails_when_the_request_runs(trusted_peers, view, form):
    with pytest.raises(vantrel.InvalidParameterError, match="invalid option right: 'x'"):
        call(view, form, "right", "x")
    assert trusted_peers.requests() == []


# --- strikes ---------------------------------------------------------------


def option(strike):
    """Contract.option with this strike: the contract, or the ValueError the
    core refused it with."""
    try:
        return vantrel.Contract.option("SPY", expiration="20261218", strike=strike, right="C")
    except ValueError as e:
        return e


def outcome(result):
    if isinstance(result, vantrel.Contract):
        return repr(result), hash(result), result.strike
    return type(result), str(result), getattr(result, "__notes__", None)


@pytest.mark.parametrize(
    "value, text, shown",
    [
        (550, "550", "Contract(SPY OPTION 20261218 C 550)"),
        (-5, "-5", "strike -5 must be positive"),
        (True, "1", "Contract(SPY OPTION 20261218 C 1)"),
        (False, "0", "strike 0 must be positive"),
        # The core reads the text as a double, whose nearest value it shows.
        (2**63 - 1, "9223372036854775807", "strike 9223372036854775808 out of i32 range"),
        (-(2**63), "-9223372036854775808", "strike -9223372036854775808 out of i32 range"),
        (Indexable(), "42", "Contract(SPY OPTION 20261218 C 42)"),
        (550.0, "550", "Contract(SPY OPTION 20261218 C 550)"),
        (550.5, "550.5", "Contract(SPY OPTION 20261218 C 550.5)"),
        (0.0000001, "0.0000001", "strike 0.0000001 must be positive"),
        (1e20, "100000000000000000000", "strike 100000000000000000000 out of i32 range"),
        (2**70, "1180591620717411303424", "strike 1180591620717411303424 out of i32 range"),
        (-(2**64), "-18446744073709551616", "strike -18446744073709551616 out of i32 range"),
        (float("nan"), "NaN", "strike NaN out of i32 range"),
        (float("inf"), "inf", "strike inf out of i32 range"),
        (float("-inf"), "-inf", "strike -inf out of i32 range"),
        (decimal.Decimal("2.5"), "2.5", "Contract(SPY OPTION 20261218 C 2.5)"),
        ("550", "550", "Contract(SPY OPTION 20261218 C 550)"),
        ("five fifty", "five fifty", 'invalid strike price "five fifty"'),
    ],
)
def test_strike(value, text, shown):
    # The value converts to the text the core parses: the option it gives
    # (or the refusal) is the one the text itself gives.
    result = option(value)
    assert outcome(result) == outcome(option(text))
    if isinstance(result, vantrel.Contract):
        assert repr(result) == shown and str(result) == shown[len("Contract(") : -1]
    else:
        assert type(result) is ValueError and shown in str(result)


@pytest.mark.parametrize("value", [0.1, 1 / 3, 123.456, 5e-324, 1.7976931348623157e308])
def test_float_strike_text_reads_back_as_the_same_double(value):
    # A negative strike is refused with the number the core parsed from the
    # converted text, written out in full.
    refused_as = str(option(-value))
    # The core's message gives the field's error twice.
    (number,) = set(re.findall(r"strike (\S+) (?:must be positive|out of i32 range)", refused_as))
    assert "e" not in number and float(number) == -value
    assert outcome(option(value)) == outcome(option(number[1:]))


@pytest.mark.parametrize("value", [None, [550], object(), 10**400])
def test_strike_failures(value):
    with pytest.raises(TypeError) as info:
        option(value)
    assert type(info.value) is TypeError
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
        option(10**400)
    lines = str(info.value).split("\n")
    assert "caused by OverflowError: " in lines[1]
    assert "caused by OverflowError: " in lines[2]
    assert lines[3].endswith("caused by TypeError: 'int' object cannot be converted to 'str'")


# timeout_ms as the request's deadline: (value, the configured
# request_timeout_secs, outcome): the deadline error's text, or None for a
# call that outlives a held answer released after the configured second.
TIMEOUTS = [
    (1500, 300, "Request deadline exceeded after 1500 ms"),
    (None, 1, "Request deadline exceeded after 1000 ms"),
    (0, 1, None),
    (2**64 - 1, 1, None),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, configured, outcome", TIMEOUTS, ids=["1500", "omitted", "0", "2**64-1"])
def test_timeout_ms_is_the_requests_deadline(trusted_peers, form, value, configured, outcome):
    trusted_peers.reset()
    config = vantrel.Config.production()
    for name, v in {**trusted_peers.config(), **FAST_RETRY, "bulk_fetch": "off",
                    "request_timeout_secs": configured}.items():
        setattr(config, name, v)
    method = peer_method("stock_history_trade")
    trusted_peers.script(method, {"gate": "held"})
    with vantrel.Client(api_key="key-1", config=config) as client:
        if form == "keyword":
            keywords = {} if value is None else {"timeout_ms": value}
            run = lambda: client.market_data.stock_history_trade("AAPL", **keywords)  # noqa: E731
        else:
            builder = client.market_data.stock_history_trade_builder("AAPL")
            if value is not None:
                builder.timeout_ms(value)
            run = builder.list
        if outcome is None:
            releaser = threading.Timer(1.3, trusted_peers.release, args=("held",))
            releaser.start()
            try:
                assert len(run()) == 0
            finally:
                releaser.join()
        else:
            with pytest.raises(vantrel.DeadlineExceededError) as info:
                run()
            assert str(info.value) == outcome
            trusted_peers.wait_cancellations(1, method)
    assert len(trusted_peers.requests(method)) == 1
