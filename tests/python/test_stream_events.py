"""The streaming event classes and ContractRef, driven by codegen/event_table.py:
core events built through vantrel._testing and converted by the one
conversion every delivery path uses. Class shape, attribute values and
types, `kind`, reprs (float and text forms), reason names, the attempt
clamp, contracts (inline identity, root text shared, a new ContractRef per
read), immutability, registration order and the typed stubs."""

import ast
import math
import os
import subprocess
import sys
import sysconfig
import types
import weakref
from pathlib import Path

import pytest

import vantrel
from vantrel import _testing
from built_module import stub_root

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "codegen"))
import event_table  # noqa: E402

EVENTS = event_table.EVENTS
BY_NAME = {e.name: e for e in EVENTS}
NAMES = [e.name for e in EVENTS]
CORE = [e.name for e in EVENTS if e.core is not None]
WITH_CONTRACT = [e.name for e in EVENTS if e.contract]
WITH_REASON = [e.name for e in EVENTS if e.reason_name]
PY_TYPE = {"i32": int, "i64": int, "u64": int, "u8": int, "f64": float, "str": str, "bytes": bytes}

# The published registration order.
ORDER = ["ContractRef", "Connected", "ContractAssigned", "Disconnected", "IndexMarketValue", "LoginSuccess",
         "MarketClose", "MarketOpen", "MarketValue", "Ohlcvc", "OpenInterest", "ParseError", "Ping", "Quote",
         "Reconnected", "ReconnectedServer", "Reconnecting", "ReconnectsExhausted", "ReqResponse", "Restart",
         "ServerError", "Trade", "UnknownControl", "UnknownFrame"]

# The published repr templates.
REPR = {
    "Quote": "Quote(ms_of_day={}, bid_size={}, bid_exchange={}, bid={}, bid_condition={}, ask_size={})",
    "Trade": "Trade(ms_of_day={}, sequence={}, condition={}, size={}, exchange={}, price={})",
    "Ohlcvc": "Ohlcvc(ms_of_day={}, open={}, high={}, low={}, close={}, volume={})",
    "OpenInterest": "OpenInterest(ms_of_day={}, open_interest={}, date={})",
    "MarketValue": "MarketValue(ms_of_day={}, market_bid={}, market_ask={}, market_price={}, date={})",
    "IndexMarketValue": "IndexMarketValue(ms_of_day={}, market_price={}, date={})",
    "LoginSuccess": "LoginSuccess(permissions={:?})",
    "ContractAssigned": "ContractAssigned(id={})",
    "ReqResponse": "ReqResponse(req_id={}, result={})",
    "MarketOpen": "MarketOpen()",
    "MarketClose": "MarketClose()",
    "ServerError": "ServerError(message={:?})",
    "Disconnected": "Disconnected(reason={})",
    "Reconnecting": "Reconnecting(reason={}, attempt={}, delay_ms={})",
    "Reconnected": "Reconnected()",
    "ReconnectsExhausted": "ReconnectsExhausted(reason={}, attempts={})",
    "ParseError": "ParseError(message={:?})",
    "UnknownFrame": "UnknownFrame(code={})",
    "Connected": "Connected()",
    "Ping": "Ping()",
    "ReconnectedServer": "ReconnectedServer()",
    "Restart": "Restart()",
    "UnknownControl": "UnknownControl()",
}

# Docstrings published word for word.
QUOTED_DOCS = {
    "Quote": "Streaming Quote tick.",
    "Ohlcvc": "Streaming OHLCVC bar.",
    "MarketValue": "Streaming MarketValue tick (wire code 25). A calculated theoretical market value derived from "
                   "the real-time bid/ask \u2014 `market_bid` / `market_ask` are the quote bid/ask after a "
                   "size-imbalance + spread-aware nudge, `market_price` is their integer midpoint. Per-contract "
                   "only (no full-stream variant).",
    "LoginSuccess": "Streaming login succeeded. `permissions` is the server's opaque bundle string \u2014 "
                    "diagnostic metadata only; for feature gating use the Pellam REST subscription tiers.",
    "Reconnected": "Streaming auto-reconnect succeeded \u2014 connection is live again. Carries no payload.",
    "Ping": "Streaming server heartbeat (wire code 10). The server emits PING frames (observed 1-byte payload "
            "`[0]`) the client heartbeat logic does not have to answer; payload preserved for diagnostics.",
    "UnknownControl": "Streaming control variant the SDK does not yet recognise. Surfaced when a newer protocol "
                      "revision adds a control event this build predates \u2014 keep dispatch logic "
                      "forward-compatible by handling this variant. Carries no payload.",
}

REASON_NAMES = {0: "InvalidCredentials", 1: "InvalidLoginValues", 2: "InvalidLoginSize",
                3: "GeneralValidationError", 4: "TimedOut", 5: "ClientForcedDisconnect",
                6: "AccountAlreadyConnected", 7: "SessionTokenExpired", 8: "InvalidSessionToken", 9: "FreeAccount",
                12: "TooManyRequests", 13: "NoStartDate", 14: "LoginTimedOut", 15: "ServerRestarting",
                16: "SessionTokenNotFound", 17: "ServerUserDoesNotExist", 18: "InvalidCredentialsNullUser"}

SPY_CALL = dict(symbol="SPY", sec_type=1, expiration=20240315, is_call=True, strike_thousandths=450000)
AAPL = dict(symbol="AAPL", sec_type=0)

# Values a core field can hold that no other field of the event shares, in
# the core's own types (reason int16, attempt uint32, result and code uint8).
SPECIAL = {"reason": 12, "attempt": 7, "attempts": 9, "result": 3, "code": 99, "delay_ms": 2**40 + 5,
           "received_at_ns": 2**63 + 11, "volume": 2**32 - 1, "count": 2**32 - 2, "date": 20240315,
           "permissions": "perm\u00e9s", "message": "went wrong", "payload": b"\x00\x01\xff"}


def sample(name):
    """A distinct value for every stored attribute of the class."""
    out = {}
    for i, (field, ty) in enumerate(BY_NAME[name].fields):
        if field in SPECIAL:
            out[field] = SPECIAL[field]
        elif ty == "f64":
            out[field] = 100 + i + 0.25
        else:
            out[field] = 1000 + i
    if BY_NAME[name].contract:
        out["contract"] = SPY_CALL
    return out


def fmt_float(x):
    """{} of a float: shortest round trip, no exponent, integral without a point."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    from decimal import Decimal
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def fmt_debug_text(s):
    """{:?} of a text."""
    out = []
    for ch in s:
        special = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"}
        if ch in special:
            out.append(special[ch])
        elif ord(ch) < 0x20 or 0x7F <= ord(ch) < 0xA0:
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def expected_repr(name, values):
    template = REPR[name]
    shown = [f for f, _ in BY_NAME[name].fields if f != "payload"]
    parts = []
    for field in shown[:template.count("{")]:
        v = values[field]
        parts.append(fmt_float(v) if isinstance(v, float) else fmt_debug_text(v) if isinstance(v, str) else str(v))
    return template.replace("{:?}", "{}").format(*parts)


def make(name, **fields):
    return _testing.stream_event(name, **fields)


# ---- Registration and class shape -----------------------------------------

def test_the_table_and_the_module_register_in_the_published_order():
    assert event_table.registration_order() == ORDER
    names = [n for n in vantrel.__all__ if n in set(ORDER)]
    assert names == ORDER
    start = vantrel.__all__.index("ContractRef")
    # One block, after the fluent contract API and before the tick classes.
    assert vantrel.__all__[start:start + len(ORDER)] == ORDER
    assert vantrel.__all__.index("SecType") < start
    assert vantrel.__all__.index("CalendarDay") == start + len(ORDER)
    assert list(vars(vantrel)).index("ContractRef") < list(vars(vantrel)).index("UnknownFrame")


@pytest.mark.parametrize("name", ORDER)
def test_class_is_final_not_constructible_and_of_module_vantrel(name):
    cls = getattr(vantrel, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "vantrel" and cls.__qualname__ == name and cls.__name__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # __repr__ is the only special method of its own.
    assert {k for k in vars(cls) if k.startswith("__")} <= {"__doc__", "__module__", "__repr__"}
    assert "__repr__" in vars(cls)


@pytest.mark.parametrize("name", NAMES)
def test_event_attributes_in_declaration_order_with_their_docstrings(name):
    e = BY_NAME[name]
    cls = getattr(vantrel, name)
    getters = [k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]
    expected = [f for f, _ in e.fields]
    expected += ["contract"] if e.contract else []
    expected += ["reason_name"] if e.reason_name else []
    assert getters == expected
    # The kind is held in the object (a member the interpreter reads inline),
    # the class's only member.
    members = [k for k, v in vars(cls).items() if isinstance(v, types.MemberDescriptorType)]
    assert members == ["kind"]
    for field, _ in e.fields:
        assert vars(cls)[field].__doc__ is None
    assert vars(cls)["kind"].__doc__ is None
    assert cls.__doc__ == e.doc
    if e.contract:
        doc = vars(cls)["contract"].__doc__
        assert doc == event_table.CONTRACT_DOC
        assert "`symbol`, `sec_type`, `expiration`, `right`, `strike`" in doc and "on access" in doc
    if e.reason_name:
        doc = vars(cls)["reason_name"].__doc__
        assert doc == event_table.REASON_NAME_DOC
        assert all(f'"{n}"' in doc for n in ("TooManyRequests", "InvalidCredentials", "Unspecified"))


@pytest.mark.parametrize("name", sorted(QUOTED_DOCS))
def test_published_docstrings_word_for_word(name):
    assert getattr(vantrel, name).__doc__ == QUOTED_DOCS[name]


def test_docstrings_given_in_substance():
    exhausted = vantrel.ReconnectsExhausted.__doc__
    for phrase in ("without a user-initiated shutdown", "attempt count or wall-clock envelope",
                   "permanent disconnect reason", "manual policy", "custom policy returns no delay",
                   "`reason_name`", "`attempts`", "0 when none was attempted"):
        assert phrase in exhausted, phrase
    ref = vantrel.ContractRef.__doc__
    for phrase in ("`event.contract`", "`symbol`", "`sec_type`", "\"STOCK\"", "\"OPTION\"", "YYYYMMDD",
                   "\"C\", \"P\" or None", "dollars", "`Contract.option(...)`", "\"5400\"", "`strike` columns",
                   "`Contract.stock(...)`", "read-only event payload"):
        assert phrase in ref, phrase


def test_contract_ref_attributes_in_declaration_order():
    descriptors = [k for k, v in vars(vantrel.ContractRef).items() if isinstance(v, types.GetSetDescriptorType)]
    assert descriptors == ["symbol", "sec_type", "expiration", "right", "strike", "strike_thousandths"]
    assert not hasattr(vantrel.ContractRef, "kind")


# ---- Values, types and reprs ----------------------------------------------

@pytest.mark.parametrize("name", CORE)
def test_stored_attributes_kind_and_repr(name):
    e = BY_NAME[name]
    values = sample(name)
    obj = make(name, **values)
    assert type(obj) is getattr(vantrel, name)
    for field, ty in e.fields:
        got = getattr(obj, field)
        assert got == values[field] and type(got) is PY_TYPE[ty], field
    assert obj.kind == e.kind and type(obj.kind) is str
    assert repr(obj) == str(obj) == expected_repr(name, values)


@pytest.mark.parametrize("name", CORE)
def test_defaults_of_the_core_read_as_zero_and_empty(name):
    # A core reason defaults to Unspecified, -1 on the wire.
    obj = make(name, **({"contract": AAPL} if BY_NAME[name].contract else {}))
    for field, ty in BY_NAME[name].fields:
        assert getattr(obj, field) == (-1 if field == "reason" else PY_TYPE[ty]()), field


def test_kinds_are_the_published_ones():
    kinds = {n: make(n, **({"contract": AAPL} if BY_NAME[n].contract else {})).kind for n in CORE}
    assert kinds == {
        "Quote": "quote", "Trade": "trade", "OpenInterest": "open_interest", "Ohlcvc": "ohlcvc",
        "MarketValue": "market_value", "IndexMarketValue": "index_market_value", "LoginSuccess": "login_success",
        "ContractAssigned": "contract_assigned", "ReqResponse": "req_response", "MarketOpen": "market_open",
        "MarketClose": "market_close", "ServerError": "server_error", "Disconnected": "disconnected",
        "Reconnecting": "reconnecting", "Reconnected": "reconnected",
        "ReconnectsExhausted": "reconnects_exhausted", "ParseError": "parse_error",
        "UnknownFrame": "unknown_frame", "Connected": "connected", "Ping": "ping",
        "ReconnectedServer": "reconnected_server", "Restart": "restart"}


@pytest.mark.parametrize("name", CORE)
def test_attributes_are_read_only_and_objects_compare_by_identity(name):
    e = BY_NAME[name]
    fields = sample(name)
    a, b = make(name, **fields), make(name, **fields)
    for attr in [f for f, _ in e.fields] + ["kind"] + (["contract"] if e.contract else []) + \
            (["reason_name"] if e.reason_name else []):
        with pytest.raises(AttributeError):
            setattr(a, attr, getattr(a, attr))
        with pytest.raises(AttributeError):
            delattr(a, attr)
    with pytest.raises(AttributeError):
        a.not_an_attribute = 1
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert a is not b and a != b and a == a and hash(a) == hash(a)


def test_quote_and_trade_reprs():
    q = make("Quote", ms_of_day=34200000, bid_size=10, bid_exchange=1, bid=150.0, bid_condition=0, ask_size=12,
             ask_exchange=2, ask=150.5, ask_condition=3, date=20240315, received_at_ns=5, contract=AAPL)
    assert repr(q) == ("Quote(ms_of_day=34200000, bid_size=10, bid_exchange=1, bid=150, bid_condition=0, "
                       "ask_size=12)")
    t = make("Trade", ms_of_day=1, sequence=2, condition=3, size=4, exchange=5, price=150.0, contract=AAPL)
    assert repr(t) == "Trade(ms_of_day=1, sequence=2, condition=3, size=4, exchange=5, price=150)"
    o = make("Ohlcvc", open=1.5, volume=4294967295, count=3, contract=AAPL)
    assert repr(o) == "Ohlcvc(ms_of_day=0, open=1.5, high=0, low=0, close=0, volume=4294967295)"


@pytest.mark.parametrize("value, shown", [
    (150.0, "150"), (150.25, "150.25"), (0.1 + 0.2, "0.30000000000000004"), (1e21, "1" + "0" * 21),
    (1e-7, "0.0000001"), (-2.5, "-2.5"), (-0.0, "-0"), (0.0, "0"),
    (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
])
def test_repr_float_forms(value, shown):
    t = make("Trade", price=value, contract=AAPL)
    assert repr(t) == f"Trade(ms_of_day=0, sequence=0, condition=0, size=0, exchange=0, price={shown})"
    assert t.price == value or (math.isnan(value) and math.isnan(t.price))
    assert math.copysign(1, t.price) == math.copysign(1, value)


@pytest.mark.parametrize("text, shown", [
    ("", '""'), ("plain", '"plain"'), ('say "hi"', '"say \\"hi\\""'), ("back\\slash", '"back\\\\slash"'),
    ("tab\there", '"tab\\there"'), ("l1\nl2\r", '"l1\\nl2\\r"'), ("nul\0", '"nul\\0"'),
    ("del\x7f", '"del\\u{7f}"'), ("bell\x07", '"bell\\u{7}"'), ("esc\x1b", '"esc\\u{1b}"'),
    ("it's", '"it\'s"'), ("caf\u00e9 \u20ac \U0001F600", '"caf\u00e9 \u20ac \U0001F600"'),
    ("nel\x85csi\x9b", '"nel\\u{85}csi\\u{9b}"'), ("nb\u00a0sp", '"nb\u00a0sp"'),
    ("soft\u00adzw\u200bls\u2028rlo\u202ewj\u2060bom\ufeff",
     '"soft\\u{ad}zw\\u{200b}ls\\u{2028}rlo\\u{202e}wj\\u{2060}bom\\u{feff}"'),
])
@pytest.mark.parametrize("name, field", [("LoginSuccess", "permissions"), ("ServerError", "message"),
                                         ("ParseError", "message")])
def test_repr_text_escapes(name, field, text, shown):
    obj = make(name, **{field: text})
    assert getattr(obj, field) == text
    assert repr(obj) == f"{name}({field}={shown})"


@pytest.mark.parametrize("name", ["UnknownFrame", "Ping"])
@pytest.mark.parametrize("payload", [b"", b"\x00", bytes(range(256))])
def test_payloads_are_copied_to_new_bytes_and_never_shown(name, payload):
    obj = make(name, payload=payload)
    first, second = obj.payload, obj.payload
    assert first == payload and type(first) is bytes
    if len(payload) > 1:  # the interpreter keeps one object per empty and one-byte value
        assert first is not second
    assert repr(obj) == ("UnknownFrame(code=0)" if name == "UnknownFrame" else "Ping()")


@pytest.mark.parametrize("code", [0, 1, 254, 255])
def test_req_response_result_and_unknown_frame_code_are_the_unsigned_byte(code):
    r = make("ReqResponse", req_id=-5, result=code)
    assert r.result == code and r.req_id == -5
    assert repr(r) == f"ReqResponse(req_id=-5, result={code})"
    assert make("UnknownFrame", code=code).code == code


# ---- Reasons and attempts --------------------------------------------------

REASON_CASES = [(c, REASON_NAMES.get(c, "Unspecified")) for c in range(-1, 20)] + [
    (32767, "Unspecified"), (-32768, "Unspecified"), (-2, "Unspecified")]


@pytest.mark.parametrize("name", WITH_REASON)
@pytest.mark.parametrize("code, reason_name", REASON_CASES)
def test_reason_is_sign_extended_and_named(name, code, reason_name):
    obj = make(name, reason=code)
    assert obj.reason == code and type(obj.reason) is int
    assert obj.reason_name == reason_name and type(obj.reason_name) is str
    assert repr(obj).startswith(f"{name}(reason={code}")


def test_reason_edge_cases_as_published():
    d = make("Disconnected", reason=-1)
    assert (d.reason, repr(d), d.reason_name) == (-1, "Disconnected(reason=-1)", "Unspecified")
    assert make("Disconnected", reason=12).reason_name == "TooManyRequests"
    assert [make("Disconnected", reason=c).reason_name for c in (10, 11, 19)] == ["Unspecified"] * 3


@pytest.mark.parametrize("name, field", [("Reconnecting", "attempt"), ("ReconnectsExhausted", "attempts")])
@pytest.mark.parametrize("count, seen", [(0, 0), (1, 1), (2**31 - 1, 2**31 - 1), (2**31, 2**31 - 1),
                                         (2**31 + 5, 2**31 - 1), (2**32 - 1, 2**31 - 1)])
def test_attempt_counts_saturate_at_the_largest_int32(name, field, count, seen):
    obj = make(name, reason=4, **{field: count})
    assert getattr(obj, field) == seen
    assert f"{field}={seen}" in repr(obj)


def test_reconnecting_delay_keeps_its_full_64_bits():
    r = make("Reconnecting", reason=-1, attempt=2**32 - 1, delay_ms=2**64 - 1)
    assert (r.attempt, r.delay_ms) == (2147483647, 2**64 - 1)
    assert repr(r) == f"Reconnecting(reason=-1, attempt=2147483647, delay_ms={2**64 - 1})"


# ---- Contracts -------------------------------------------------------------

CONTRACTS = [
    # (core contract, attributes, repr)
    (SPY_CALL,
     dict(symbol="SPY", sec_type="OPTION", expiration=20240315, right="C", strike=450.0,
          strike_thousandths=450000),
     'ContractRef(symbol="SPY", sec_type="OPTION", expiration=Some(20240315), right=Some("C"), '
     'strike=Some(450.0), strike_thousandths=Some(450000))'),
    (AAPL,
     dict(symbol="AAPL", sec_type="STOCK", expiration=None, right=None, strike=None, strike_thousandths=None),
     'ContractRef(symbol="AAPL", sec_type="STOCK", expiration=None, right=None, strike=None, '
     'strike_thousandths=None)'),
    (dict(symbol="SPY", sec_type=1, expiration=20260116, is_call=False, strike_thousandths=452500),
     dict(symbol="SPY", sec_type="OPTION", expiration=20260116, right="P", strike=452.5,
          strike_thousandths=452500),
     'ContractRef(symbol="SPY", sec_type="OPTION", expiration=Some(20260116), right=Some("P"), '
     'strike=Some(452.5), strike_thousandths=Some(452500))'),
    (dict(symbol="X", sec_type=1, expiration=20250101, is_call=True, strike_thousandths=1),
     dict(symbol="X", sec_type="OPTION", expiration=20250101, right="C", strike=0.001, strike_thousandths=1),
     'ContractRef(symbol="X", sec_type="OPTION", expiration=Some(20250101), right=Some("C"), '
     'strike=Some(0.001), strike_thousandths=Some(1))'),
    (dict(symbol="SPX", sec_type=2),
     dict(symbol="SPX", sec_type="INDEX", expiration=None, right=None, strike=None, strike_thousandths=None),
     'ContractRef(symbol="SPX", sec_type="INDEX", expiration=None, right=None, strike=None, '
     'strike_thousandths=None)'),
    (dict(symbol="SOFR", sec_type=3),
     dict(symbol="SOFR", sec_type="RATE", expiration=None, right=None, strike=None, strike_thousandths=None),
     'ContractRef(symbol="SOFR", sec_type="RATE", expiration=None, right=None, strike=None, '
     'strike_thousandths=None)'),
    (dict(symbol='Q"\u00e9', sec_type=-1),
     dict(symbol='Q"\u00e9', sec_type="UNKNOWN", expiration=None, right=None, strike=None,
          strike_thousandths=None),
     'ContractRef(symbol="Q\\"\u00e9", sec_type="UNKNOWN", expiration=None, right=None, strike=None, '
     'strike_thousandths=None)'),
]

REF_TYPES = {"symbol": str, "sec_type": str, "expiration": int, "right": str, "strike": float,
             "strike_thousandths": int}


@pytest.mark.parametrize("name", WITH_CONTRACT)
@pytest.mark.parametrize("core, attributes, shown", CONTRACTS)
def test_contract_reads_as_a_new_contract_ref(name, core, attributes, shown):
    obj = make(name, contract=core)
    ref = obj.contract
    assert type(ref) is vantrel.ContractRef
    for attr, value in attributes.items():
        got = getattr(ref, attr)
        assert got == value, attr
        assert got is None or type(got) is REF_TYPES[attr], attr
    assert repr(ref) == shown
    again = obj.contract
    assert again is not ref
    assert all(getattr(again, a) == getattr(ref, a) for a in attributes)
    with pytest.raises(AttributeError):
        ref.symbol = "other"


def test_the_root_text_is_shared_between_the_objects_of_one_event_not_copied():
    objs = _testing.stream_event_copies(3, "Quote", bid=1.5, contract=SPY_CALL)
    assert len({id(o) for o in objs}) == 3
    assert all(repr(o) == repr(objs[0]) for o in objs)
    # The core event is gone: its three objects are the text's only owners.
    assert [_testing.event_symbol_owners(o) for o in objs] == [3, 3, 3]
    refs = [o.contract for o in objs]
    assert _testing.event_symbol_owners(objs[0]) == 3  # a ContractRef holds its own copy
    del objs[1:]
    assert _testing.event_symbol_owners(objs[0]) == 1
    assert refs[2].symbol == "SPY"
    assigned = _testing.stream_event_copies(2, "ContractAssigned", id=7, contract=AAPL)
    assert [_testing.event_symbol_owners(o) for o in assigned] == [2, 2]


def test_contract_assigned():
    c = make("ContractAssigned", id=42, contract=SPY_CALL)
    assert (c.id, c.kind, repr(c)) == (42, "contract_assigned", "ContractAssigned(id=42)")
    assert c.contract.strike == 450.0


def test_index_and_equity_market_values_stay_apart():
    index = make("IndexMarketValue", ms_of_day=1, market_price=5000.25, date=20240315,
                 contract=dict(symbol="SPX", sec_type=2))
    equity = make("MarketValue", ms_of_day=1, market_bid=1.0, market_ask=2.0, market_price=1.5, date=20240315,
                  contract=AAPL)
    assert (type(index), index.kind) == (vantrel.IndexMarketValue, "index_market_value")
    assert (type(equity), equity.kind) == (vantrel.MarketValue, "market_value")
    assert not any(hasattr(index, a) for a in ("market_bid", "market_ask", "bid", "ask"))
    assert repr(index) == "IndexMarketValue(ms_of_day=1, market_price=5000.25, date=20240315)"
    assert repr(equity) == "MarketValue(ms_of_day=1, market_bid=1, market_ask=2, market_price=1.5, date=20240315)"


def test_unknown_control_is_registered_but_no_core_event_becomes_one():
    assert vantrel.UnknownControl.__name__ == "UnknownControl"
    with pytest.raises(ValueError):
        make("UnknownControl")
    produced = {type(make(n, **({"contract": AAPL} if BY_NAME[n].contract else {}))) for n in CORE}
    assert vantrel.UnknownControl not in produced
    assert produced == {getattr(vantrel, n) for n in CORE}


# ---- Stubs -----------------------------------------------------------------

def stub_file():
    return stub_root() / "vantrel" / "__init__.pyi"


def stub_properties():
    """{class: {property: annotation}} of the stub package."""
    tree = ast.parse(stub_file().read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = {f.name: ast.unparse(f.returns) for f in node.body
                              if isinstance(f, ast.FunctionDef) and f.returns is not None
                              and any(ast.unparse(d) == "property" for d in f.decorator_list)}
    return out


def test_stubs_type_every_attribute():
    props = stub_properties()
    py = {"int": "int", "float": "float", "str": "str", "bytes": "bytes"}
    for e in EVENTS:
        expected = {f: py[event_table.PY_TYPES[t]] for f, t in e.fields}
        expected["kind"] = "str"
        if e.contract:
            expected["contract"] = "ContractRef"
        if e.reason_name:
            expected["reason_name"] = "str"
        assert props[e.name] == expected, e.name
    assert props["ContractRef"] == {"symbol": "str", "sec_type": "str", "expiration": "int | None",
                                    "right": "str | None", "strike": "float | None",
                                    "strike_thousandths": "int | None"}


def test_a_callback_using_the_events_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    code = (
        "import vantrel\n\n"
        "def on_event(event: vantrel.Quote | vantrel.Disconnected | vantrel.Ping) -> str:\n"
        "    if isinstance(event, vantrel.Quote):\n"
        "        ref: vantrel.ContractRef = event.contract\n"
        "        strike: float | None = ref.strike\n"
        "        right: str | None = ref.right\n"
        "        total: float = event.bid + event.ask_size + event.received_at_ns\n"
        "        return f'{ref.symbol} {strike} {right} {total}'\n"
        "    if isinstance(event, vantrel.Disconnected):\n"
        "        return event.reason_name + str(event.reason)\n"
        "    payload: bytes = event.payload\n"
        "    return event.kind + payload.hex()\n"
        "\n"
        "def bad(event: vantrel.Trade) -> str:\n"
        "    return event.price  # the one error expected\n"
    )
    (tmp_path / "user.py").write_text(code)
    env = dict(os.environ)
    # An installed module's stubs are found on their own; mypy refuses its
    # own site-packages on MYPYPATH.
    root = stub_file().parents[1]
    if root.resolve() != Path(sysconfig.get_paths()["platlib"]).resolve():
        env["MYPYPATH"] = str(root)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                           str(tmp_path / "cache"), str(tmp_path / "user.py")],
                          env=env, capture_output=True, text=True, timeout=300)
    errors = [line for line in done.stdout.splitlines() if "user.py" in line and ": error:" in line]
    assert len(errors) == 1 and ":16:" in errors[0] and "float" in errors[0], done.stdout + done.stderr
