"""The string enums Right, Venue, Interval, RateType, RequestType, Version."""
import os
import subprocess
import sys

import pytest

import vantrel

CLASS_NAMES = ["Right", "Venue", "Interval", "RateType", "RequestType", "Version"]

CONSTANTS = {
    "Right": [("CALL", "call"), ("PUT", "put"), ("BOTH", "both")],
    "Venue": [("NQB", "nqb"), ("UTP_CTA", "utp_cta")],
    "Interval": [("TICK", "tick"), ("MS_10", "10ms"), ("MS_100", "100ms"), ("MS_500", "500ms"), ("S_1", "1s"),
                 ("S_5", "5s"), ("S_10", "10s"), ("S_15", "15s"), ("S_30", "30s"), ("M_1", "1m"), ("M_5", "5m"),
                 ("M_10", "10m"), ("M_15", "15m"), ("M_30", "30m"), ("H_1", "1h")],
    "RateType": [("SOFR", "sofr")] + [(f"TREASURY_{t.upper()}", f"treasury_{t}") for t in
                                      ["m1", "m3", "m6", "y1", "y2", "y3", "y5", "y7", "y10", "y20", "y30"]],
    "RequestType": [("TRADE", "trade"), ("QUOTE", "quote"), ("EOD", "eod"), ("OHLC", "ohlc")],
    "Version": [("LATEST", "latest"), ("V1", "1")],
}
ALL = [(cls, attr, value) for cls, rows in CONSTANTS.items() for attr, value in rows]


# --- SipHash-1-3, keys 0, written from the published algorithm --------------

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def _sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = _rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = _rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash13(data: bytes, k0=0, k1=0) -> int:
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        v = _sipround(v)
        v[0] ^= m
    b = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail:], "little")
    v[3] ^= b
    v = _sipround(v)
    v[0] ^= b
    v[2] ^= 0xFF
    for _ in range(3):
        v = _sipround(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def expected_hash(value: str) -> int:
    h = siphash13(value.encode() + b"\xff")
    h = h - (1 << 64) if h >= (1 << 63) else h
    return -2 if h == -1 else h


def test_reference_siphash_agrees_with_the_interpreters():
    # With PYTHONHASHSEED=0 the interpreter hashes bytes with SipHash-1-3 under
    # the zero key, which checks the reference above against an outside one.
    if sys.hash_info.algorithm != "siphash13":
        pytest.skip("the interpreter does not hash with SipHash-1-3")
    samples = [b"", b"a", b"call\xff", b"treasury_y10\xff", bytes(range(7)), bytes(range(8)), bytes(range(64))]
    code = f"import sys; print([hash(b) for b in {samples!r}])"
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    def signed(h):
        h = h - (1 << 64) if h >= (1 << 63) else h
        return -2 if h == -1 else h
    # The interpreter hashes the empty bytes as 0 without SipHash.
    assert eval(out)[1:] == [signed(siphash13(b)) for b in samples[1:]]


# ----------------------------------------------------------------------------

@pytest.mark.parametrize("cls,attr,value", ALL, ids=[f"{c}.{a}" for c, a, _ in ALL])
def test_constant(cls, attr, value):
    klass = getattr(vantrel, cls)
    c = getattr(klass, attr)
    assert type(c) is klass
    assert getattr(klass, attr) is c  # the same object on every access
    assert type(c.value) is str and c.value == value
    assert str(c) == value
    assert repr(c) == f"{cls}.{value}"
    assert hash(c) == expected_hash(value)
    assert c == c and not (c != c)


def test_hashes_are_the_same_in_every_process():
    # Different interpreter hash seeds must not change a constant's hash.
    code = "import vantrel; print(hash(vantrel.Right.CALL), hash(vantrel.Interval.M_1))"
    outputs = set()
    for seed in ("1", "2", "random"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        outputs.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                   check=True).stdout)
    assert outputs == {f"{expected_hash('call')} {expected_hash('1m')}\n"}


def test_hash_is_not_the_plain_texts():
    assert hash(vantrel.Right.CALL) != hash("call")
    assert hash(vantrel.Right.CALL) == hash(vantrel.Right.CALL)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_shape(name):
    klass = getattr(vantrel, name)
    assert klass.__name__ == name
    assert klass.__module__ == "vantrel"
    assert klass.__doc__ is None
    with pytest.raises(TypeError):
        klass()
    with pytest.raises(TypeError):
        iter(klass)
    first = getattr(klass, CONSTANTS[name][0][0])
    with pytest.raises(AttributeError):
        first.value = "x"


def test_classes_are_added_in_order():
    names = list(vantrel.__all__)
    start = names.index("Right")
    assert names[start:start + len(CLASS_NAMES)] == CLASS_NAMES


def test_equality_within_a_class():
    R = vantrel.Right
    assert R.CALL == R.CALL
    assert not (R.CALL == R.PUT)
    assert R.CALL != R.PUT
    assert not (R.CALL != R.CALL)


@pytest.mark.parametrize("other", ["call", None, 1, vantrel.Interval.M_1, vantrel.Version.V1])
def test_other_objects_are_never_equal(other):
    assert not (vantrel.Right.CALL == other)
    assert vantrel.Right.CALL != other


def test_constants_of_different_classes_with_the_same_text_differ():
    # Two classes whose constants share a value text: equality is per class.
    shared = [(a, b) for a in ALL for b in ALL if a[0] != b[0] and a[2] == b[2]]
    for (ca, aa, _), (cb, ab, _) in shared:
        assert getattr(getattr(vantrel, ca), aa) != getattr(getattr(vantrel, cb), ab)
    assert vantrel.RequestType.TRADE != vantrel.Right.CALL


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_is_not_defined(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": vantrel.Right.CALL, "b": vantrel.Right.PUT})
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": vantrel.Right.CALL, "b": "call"})


def test_dictionary_keys():
    by_constant = {vantrel.Right.CALL: 1}
    assert by_constant[vantrel.Right.CALL] == 1
    assert vantrel.Right.PUT not in by_constant
    assert vantrel.Right.CALL not in {"call": 1}
