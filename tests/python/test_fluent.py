"""Contract, Subscription and SecType: construction, properties, texts,
equality, the process-independent hash and the subscription-list conversion."""

import os
import struct
import subprocess
import sys

import pytest

import vantrel
from vantrel import Contract, SecType, Subscription

coerce_subscription_list = vantrel._testing.coerce_subscription_list

NOT_A_SUBSCRIPTION = (
    "expected a Subscription value (use Contract.quote() / .trade() / .open_interest() or "
    "SecType.OPTION.full_trades())"
)


# --- an independent SipHash-1-3 (keys 0, 0) -------------------------------

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def _sipround(v0, v1, v2, v3):
    v0 = (v0 + v1) & MASK
    v1 = _rotl(v1, 13) ^ v0
    v0 = _rotl(v0, 32)
    v2 = (v2 + v3) & MASK
    v3 = _rotl(v3, 16) ^ v2
    v0 = (v0 + v3) & MASK
    v3 = _rotl(v3, 21) ^ v0
    v2 = (v2 + v1) & MASK
    v1 = _rotl(v1, 17) ^ v2
    v2 = _rotl(v2, 32)
    return v0, v1, v2, v3


def siphash13(data: bytes) -> int:
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573
    tail = len(data) % 8
    for off in range(0, len(data) - tail, 8):
        (m,) = struct.unpack_from("<Q", data, off)
        v3 ^= m
        v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
        v0 ^= m
    last = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail :], "little")
    v3 ^= last
    v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def python_hash(data: bytes) -> int:
    h = siphash13(data)
    if h >= 1 << 63:
        h -= 1 << 64
    return -2 if h == -1 else h


def contract_hash_bytes(symbol, code, expiration=None, is_call=None, strike_thousandths=None) -> bytes:
    out = symbol.encode() + b"\xff" + struct.pack("<i", code)
    out += struct.pack("<Q", expiration is not None) + (struct.pack("<i", expiration) if expiration is not None else b"")
    out += struct.pack("<Q", is_call is not None) + (bytes([int(is_call)]) if is_call is not None else b"")
    out += struct.pack("<Q", strike_thousandths is not None) + (
        struct.pack("<i", strike_thousandths) if strike_thousandths is not None else b""
    )
    return out


@pytest.mark.skipif(sys.hash_info.algorithm != "siphash13", reason="interpreter hashes bytes with another function")
def test_reference_siphash_matches_the_interpreters_unkeyed_bytes_hash():
    # With PYTHONHASHSEED=0 the interpreter's bytes hash is SipHash-1-3 under
    # zero keys, which checks the reference above against a second, unrelated
    # implementation (lengths across the 8-byte block boundary included; the
    # interpreter gives the empty string 0 without hashing it).
    samples = [b"call\xff", b"1234567", b"12345678", b"123456789", bytes(range(40))]
    code = "import sys; print([hash(b) for b in %r])" % (samples,)
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert eval(out.stdout) == [python_hash(b) for b in samples]


# --- Contract --------------------------------------------------------------


@pytest.mark.parametrize("strike", [550, 550.0, "550", "550.0", "5.5e2"])
@pytest.mark.parametrize("right", ["C", "call", "CALL", "c", vantrel.Right.CALL])
@pytest.mark.parametrize("expiration", ["20261218", "2026-12-18", "2026-1218"])
def test_option_forms_give_one_contract(strike, right, expiration):
    c = Contract.option("SPY", expiration=expiration, strike=strike, right=right)
    reference = Contract.option("SPY", expiration="20261218", strike="550", right="C")
    assert c == reference
    assert not (c != reference)
    assert hash(c) == hash(reference)
    assert (c.symbol, c.sec_type, c.expiration, c.strike, c.right) == ("SPY", "OPTION", 20261218, 550.0, "C")
    assert type(c.expiration) is int and type(c.strike) is float


@pytest.mark.parametrize(
    "factory, symbol, code, fields",
    [
        (lambda: Contract.stock("AAPL"), "AAPL", 0, {}),
        (lambda: Contract.index("SPX"), "SPX", 2, {}),
        (lambda: Contract.stock(""), "", 0, {}),
        (lambda: Contract.stock("BRK.B"), "BRK.B", 0, {}),
        (
            lambda: Contract.option("SPY", expiration="20261218", strike=550, right="C"),
            "SPY",
            1,
            {"expiration": 20261218, "is_call": True, "strike_thousandths": 550_000},
        ),
        (
            lambda: Contract.option("SPXW", expiration="20250103", strike="4987.125", right="put"),
            "SPXW",
            1,
            {"expiration": 20250103, "is_call": False, "strike_thousandths": 4_987_125},
        ),
        (
            lambda: Contract.option("Ä", expiration="21001231", strike=2147483.647, right="P"),
            "Ä",
            1,
            {"expiration": 21001231, "is_call": False, "strike_thousandths": 2_147_483_647},
        ),
    ],
)
def test_contract_hash_is_the_documented_siphash(factory, symbol, code, fields):
    c = factory()
    assert hash(c) == python_hash(contract_hash_bytes(symbol, code, **fields))


def test_contract_hash_is_the_same_in_another_process():
    code = (
        "import vantrel; print(hash(vantrel.Contract.option('SPY', expiration='20261218', strike=550, right='C')),"
        " hash(vantrel.Contract.stock('AAPL')))"
    )
    runs = set()
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        runs.add(out.stdout)
    assert runs == {
        "%d %d\n"
        % (
            hash(Contract.option("SPY", expiration="20261218", strike=550, right="C")),
            hash(Contract.stock("AAPL")),
        )
    }


def test_stock_and_index_properties_and_inequality():
    stock = Contract.stock("AAPL")
    index = Contract.index("AAPL")
    assert (stock.symbol, stock.sec_type, stock.expiration, stock.strike, stock.right) == (
        "AAPL",
        "STOCK",
        None,
        None,
        None,
    )
    assert index.sec_type == "INDEX"
    assert stock != index and not (stock == index)
    assert stock == Contract.stock("AAPL") and stock is not Contract.stock("AAPL")
    assert Contract.stock("AAPL") != Contract.stock("aapl")


@pytest.mark.parametrize(
    "contract, text",
    [
        (Contract.option("SPY", expiration="20261218", strike="550.5", right="P"), "SPY OPTION 20261218 P 550.5"),
        (Contract.option("SPY", expiration="2026-12-18", strike=550.0, right="call"), "SPY OPTION 20261218 C 550"),
        (Contract.option("QQQ", expiration="20250117", strike="0.001", right="C"), "QQQ OPTION 20250117 C 0.001"),
        (Contract.stock("AAPL"), "AAPL STOCK"),
        (Contract.index("SPX"), "SPX INDEX"),
    ],
)
def test_contract_str_and_repr(contract, text):
    assert str(contract) == text
    assert repr(contract) == "Contract(" + text + ")"


def test_contract_comparisons_with_other_objects():
    c = Contract.stock("AAPL")
    assert (c == "AAPL STOCK") is False
    assert (c != "AAPL STOCK") is True
    assert (c != None) is True  # noqa: E711
    with pytest.raises(TypeError):
        c < Contract.stock("MSFT")  # noqa: B015
    with pytest.raises(TypeError):
        c >= Contract.stock("MSFT")  # noqa: B015


def test_contract_is_a_dictionary_key():
    prices = {Contract.option("SPY", expiration="20261218", strike=550, right="C"): 1.25, Contract.stock("SPY"): 2}
    assert prices[Contract.option("SPY", expiration="2026-12-18", strike="550", right="call")] == 1.25
    assert prices[Contract.stock("SPY")] == 2
    assert Contract.index("SPY") not in prices


def test_contract_is_immutable_and_has_no_constructor():
    c = Contract.stock("AAPL")
    with pytest.raises(AttributeError):
        c.symbol = "MSFT"
    with pytest.raises(AttributeError):
        c.anything = 1
    for cls in (Contract, Subscription, SecType):
        with pytest.raises(TypeError):
            cls()


CORE_BOTH = (
    "configuration error (right): option right '{0}' resolves to 'both' but this endpoint requires a single side "
    "(call or put)"
)


@pytest.mark.parametrize(
    "kwargs, field, detail",
    [
        (dict(right="both"), "right", "option right 'both' resolves to 'both'"),
        (dict(right="*"), "right", "option right '*' resolves to 'both'"),
        (dict(right=vantrel.Right.BOTH), "right", "option right 'both' resolves to 'both'"),
        (dict(right="x"), "right", "'x'"),
        (dict(expiration="2026/12/18"), "contract.expiration", 'invalid expiration date "2026/12/18": invalid digit'),
        (dict(expiration="21010101"), "contract.expiration", "not a valid Gregorian date"),
        (dict(expiration="19000229"), "contract.expiration", "not a valid Gregorian date"),
        (dict(strike="-5"), "contract.strike_thousandths", "strike -5 must be positive"),
        (dict(strike=0.0004), "contract.strike_thousandths", "strike 0.0004 must be positive"),
        (dict(strike=2147483.648), "contract.strike_thousandths", "strike 2147483.648 out of i32 range"),
        (dict(strike=float("inf")), "contract.strike_thousandths", "strike inf out of i32 range"),
        (dict(strike=""), "contract.strike_thousandths", 'invalid strike price "": cannot parse float'),
        # The expiration is checked first: its error wins over a bad strike.
        (dict(expiration="2026-13-01", strike="abc"), "contract.expiration", "not a valid Gregorian date"),
    ],
)
def test_option_refused_by_the_core_raises_builtin_value_error(kwargs, field, detail):
    args = dict(expiration="20261218", strike="550", right="C")
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        Contract.option("SPY", **args)
    assert type(info.value) is ValueError
    text = str(info.value)
    assert text.startswith(f"configuration error ({field}): ")
    assert text.count(detail) == 1


def test_option_both_side_message_is_the_core_display():
    with pytest.raises(ValueError) as info:
        Contract.option("SPY", expiration="20261218", strike="550", right="*")
    assert str(info.value) == CORE_BOTH.format("*")


@pytest.mark.parametrize(
    "kwargs, param, message",
    [
        (dict(symbol=5), "symbol", None),
        (dict(expiration=20261218), "expiration", None),
        (dict(expiration=__import__("datetime").date(2026, 12, 18)), "expiration", None),
        (dict(strike=None), "strike", "failed to extract enum StrikeArg ('Int | Float | Text')"),
        (dict(strike=[550]), "strike", "failed to extract enum StrikeArg ('Int | Float | Text')"),
        (dict(right=5), "right", "expected str or enum value"),
        # Arguments are taken in order, so the first bad one is reported.
        (dict(symbol=5, expiration=5, right=5), "symbol", None),
        (dict(strike=None, right=5), "strike", "failed to extract enum StrikeArg"),
    ],
)
def test_option_argument_type_errors_carry_the_parameter_note(kwargs, param, message):
    args = dict(symbol="SPY", expiration="20261218", strike="550", right="C")
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        Contract.option(args.pop("symbol"), **args)
    assert type(info.value) is TypeError
    assert info.value.__notes__ == ["while processing '%s'" % param]
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("factory", [Contract.stock, Contract.index])
def test_stock_and_index_require_a_str(factory):
    with pytest.raises(TypeError) as info:
        factory(b"AAPL")
    assert info.value.__notes__ == ["while processing 'symbol'"]


def test_option_keywords_are_required():
    with pytest.raises(TypeError):
        Contract.option("SPY", "20261218", "550", "C")
    with pytest.raises(TypeError):
        Contract.option("SPY", expiration="20261218", strike="550")
    c = Contract.option(symbol="SPY", expiration="20261218", strike="550", right="P")
    assert c.right == "P"


# --- Subscription ----------------------------------------------------------


@pytest.mark.parametrize(
    "method, kind, word",
    [
        ("quote", "quote", "Quote"),
        ("trade", "trade", "Trade"),
        ("open_interest", "open_interest", "OpenInterest"),
        ("market_value", "market_value", "MarketValue"),
    ],
)
@pytest.mark.parametrize(
    "contract",
    [Contract.stock("AAPL"), Contract.index("SPX"), Contract.option("SPY", expiration="20261218", strike=550.5, right="P")],
)
def test_per_contract_subscriptions(method, kind, word, contract):
    sub = getattr(contract, method)()
    assert isinstance(sub, Subscription)
    assert sub.kind == kind
    assert sub.is_full is False
    assert sub.sec_type is None
    assert sub.contract == contract and sub.contract is not contract
    assert repr(sub) == "Subscription(%s, %s)" % (word, contract)
    assert str(sub) == repr(sub)


def test_subscriptions_compare_by_identity():
    stock = Contract.stock("AAPL")
    a, b = stock.quote(), stock.quote()
    assert a != b and not (a == b)
    assert a == a
    assert len({a, b}) == 2


@pytest.mark.parametrize(
    "sec_type, word",
    [(SecType.STOCK, "Stock"), (SecType.OPTION, "Option"), (SecType.INDEX, "Index"), (SecType.RATE, "Rate")],
)
@pytest.mark.parametrize(
    "method, kind, kind_word",
    [("full_trades", "full_trades", "Trades"), ("full_open_interest", "full_open_interest", "OpenInterest")],
)
def test_full_stream_subscriptions(sec_type, word, method, kind, kind_word):
    # Every combination is created here; the streaming client judges which
    # ones the feed publishes when they are sent.
    sub = getattr(sec_type, method)()
    assert sub.kind == kind
    assert sub.is_full is True
    assert sub.contract is None
    assert sub.sec_type == sec_type and sub.sec_type is not sec_type
    assert repr(sub) == "Subscription(full %s, %s)" % (kind_word, word)


def test_full_stream_repr_examples():
    assert repr(SecType.OPTION.full_trades()) == "Subscription(full Trades, Option)"
    assert repr(SecType.OPTION.full_open_interest()) == "Subscription(full OpenInterest, Option)"


# --- SecType ---------------------------------------------------------------


@pytest.mark.parametrize(
    "value, name, code",
    [(SecType.STOCK, "STOCK", 0), (SecType.OPTION, "OPTION", 1), (SecType.INDEX, "INDEX", 2), (SecType.RATE, "RATE", 3)],
)
def test_sectype_texts_and_hash(value, name, code):
    assert str(value) == name
    assert repr(value) == "SecType." + name
    assert hash(value) == code
    assert value is getattr(SecType, name)


def test_sectype_comparisons():
    assert SecType.OPTION == SecType.OPTION.full_trades().sec_type
    assert SecType.OPTION != SecType.STOCK
    assert (SecType.STOCK == 0) is False
    assert (SecType.STOCK != "STOCK") is True
    with pytest.raises(TypeError):
        SecType.STOCK < SecType.OPTION  # noqa: B015
    assert {SecType.OPTION: "o"}[SecType.OPTION.full_open_interest().sec_type] == "o"


# --- the subscription list of subscribe_many --------------------------------


def _reprs(subs):
    return [repr(s) for s in subs]


@pytest.mark.parametrize(
    "make",
    [
        lambda subs: list(subs),
        lambda subs: tuple(subs),
        lambda subs: (s for s in subs),
        lambda subs: iter(subs),
        lambda subs: {i: s for i, s in enumerate(subs)}.values(),
    ],
)
def test_subscription_list_accepts_any_iterable_in_order(make):
    subs = [Contract.stock("AAPL").quote(), SecType.OPTION.full_trades(), Contract.index("SPX").trade()]
    out = coerce_subscription_list(make(subs))
    assert _reprs(out) == _reprs(subs)
    assert out[0].contract == Contract.stock("AAPL")
    assert coerce_subscription_list(make([])) == []


@pytest.mark.parametrize(
    "items",
    [
        [Contract.stock("AAPL").quote(), SecType.OPTION.full_trades(), "AAPL"],
        [Contract.stock("AAPL")],
        [None],
        [SecType.OPTION],
    ],
)
def test_subscription_list_refuses_other_items(items):
    with pytest.raises(TypeError) as info:
        coerce_subscription_list(items)
    assert str(info.value) == NOT_A_SUBSCRIPTION


def test_subscription_list_needs_an_iterable_and_lets_iteration_errors_through():
    with pytest.raises(TypeError):
        coerce_subscription_list(5)
    with pytest.raises(TypeError):
        coerce_subscription_list(Contract.stock("AAPL").quote())

    def failing():
        yield SecType.OPTION.full_trades()
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        coerce_subscription_list(failing())


# --- module attributes and docs --------------------------------------------


def test_fluent_module_attributes():
    assert vantrel.__fluent_classes__ == ["Contract", "Subscription", "SecType"]
    assert list(vantrel.__fluent_api__.items()) == [
        ("contract", "Contract.stock(...) | Contract.option(...)"),
        ("subscription", "contract.quote() / .trade() / .open_interest()"),
        ("full_stream", "SecType.OPTION.full_trades() / .full_open_interest()"),
        ("subscribe", "client.subscribe(sub) | client.subscribe_many([sub, ...])"),
    ]
    # The help attributes are the module's, not of its public surface.
    names = ["Contract", "Subscription", "SecType"]
    start = vantrel.__all__.index("Contract")
    assert vantrel.__all__[start : start + 3] == names
    assert {"__fluent_api__", "__fluent_classes__"} & set(vantrel.__all__) == set()
    for cls in (Contract, Subscription, SecType):
        assert cls.__module__ == "vantrel"


@pytest.mark.parametrize(
    "obj, text",
    [
        (Contract, "Fluent contract identifier exposed to Python."),
        (Contract.stock, "Construct a stock contract."),
        (Contract.index, "Construct an index contract."),
        (Contract.option, "Construct an option contract."),
        (Contract.quote, "Per-contract Quote subscription."),
        (Contract.trade, "Per-contract Trade subscription."),
        (Contract.open_interest, "Per-contract OpenInterest subscription."),
        (Contract.market_value, "Per-contract market-value subscription."),
        (SecType.full_trades, "Full-stream Trade subscription for this security type."),
        (SecType.full_open_interest, "Full-stream OpenInterest subscription for this security type."),
        (Subscription, "client.subscribe(sub)"),
        (SecType, "SecType.OPTION.full_trades()"),
    ],
)
def test_docs(obj, text):
    assert text in obj.__doc__


def test_option_signature_line():
    assert Contract.option.__doc__.startswith(
        "option(symbol: str, *, expiration: str, strike: str | float, right: str | Right) -> Contract\n")
