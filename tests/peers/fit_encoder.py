"""Encoder of FIT rows, the nibble-coded integer rows that streaming tick
frames and flat-file blocks carry; used by the fake peers and the tests to
build payloads.

A row is a list of signed 32-bit integers written as decimal digit nibbles
(two per byte, high nibble first) with control nibbles between them:

  0-9  a digit of the current value (at most 10 per value)
  0xB  end of value
  0xC  end of value, then every value up to index 4 is zero (not written)
  0xD  end of row
  0xE  the current value is negative
  0xA, 0xF  nothing (used here to pad the last byte)

A row whose first byte is 0xCE is a skip row: a reader passes over it up to
and including the first byte holding 0xD in either half.

Tick rows start with the contract id; a contract's first row carries every
field, later rows carry the difference to the previous values (32-bit
wrapping), and may stop early: fields left out repeat their last value.

Run as a program with --vectors to print a JSON list of test vectors: each
has "name", "hex" (the encoded bytes) and "rows", what a reader must return
for each successive row: "count", "values", "valid", "skipped", "pos" (the
reader's position after the row).
"""

import argparse
import json
import sys

END_FIELD = 0xB
END_FIELD_ZERO_FILL = 0xC
END_ROW = 0xD
NEGATIVE = 0xE
PAD = 0xF
SKIP_MARKER = 0xCE
MAX_DIGITS = 10
ZERO_FILL_LAST = 4  # a zero fill covers the values up to this index


def wrap32(v):
    """`v` as a signed 32-bit value (two's complement wrap)."""
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def value_nibbles(v, empty_zero=False):
    """The nibbles of one signed 32-bit value: a sign, then its digits. With
    `empty_zero`, 0 is written as no digits at all (a reader reads 0)."""
    v = wrap32(v)
    if v == 0 and empty_zero:
        return []
    out = [NEGATIVE] if v < 0 else []
    out.extend(int(d) for d in str(abs(v)))
    return out


def pack(nibbles):
    """Two nibbles per byte, high first; an odd count is padded with 0xF."""
    if len(nibbles) % 2:
        nibbles = nibbles + [PAD]
    return bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))


def encode_row(values, terminate=True, zero_fill=False, empty_zero=False):
    """One row. With `zero_fill`, a run of zeros that reaches index 4 right
    after a value at index 0 to 3 is written as that value's 0xC ending and
    left out. Without `terminate` the row has no end-of-row code (a reader
    reports it incomplete)."""
    values = [wrap32(v) for v in values]
    if not values:
        raise ValueError("a row has at least one value")
    nibbles = []
    i = 0
    while i < len(values):
        nibbles.extend(value_nibbles(values[i], empty_zero))
        last = i == len(values) - 1
        if last:
            if terminate:
                nibbles.append(END_ROW)
            break
        if (
            zero_fill
            and i < ZERO_FILL_LAST
            and len(values) > ZERO_FILL_LAST + 1
            and all(v == 0 for v in values[i + 1 : ZERO_FILL_LAST + 1])
        ):
            nibbles.append(END_FIELD_ZERO_FILL)
            i = ZERO_FILL_LAST + 1
            continue
        nibbles.append(END_FIELD)
        i += 1
    return pack(nibbles)


def encode_skip_row(values=(0,), terminate=True):
    """A skip row: the marker, then a row the reader passes over."""
    body = encode_row(list(values), terminate=terminate) if values else b""
    return bytes([SKIP_MARKER]) + body


def first_row(contract_id, fields, **kw):
    """A contract's first tick row: the id and every field."""
    return encode_row([contract_id, *fields], **kw)


def delta_values(previous, current, trim=True):
    """The differences of `current` to `previous` (32-bit wrapping); with
    `trim`, trailing zero differences are left out (the reader repeats those
    fields)."""
    if len(previous) != len(current):
        raise ValueError("previous and current rows differ in length")
    deltas = [wrap32(c - p) for p, c in zip(previous, current)]
    if trim:
        while deltas and deltas[-1] == 0:
            deltas.pop()
    return deltas


def delta_row(contract_id, previous, current, trim=True, **kw):
    """A later tick row of a contract: the id and the differences."""
    return encode_row([contract_id, *delta_values(previous, current, trim)], **kw)


def apply_delta(baseline, received, expected):
    """What a delta decoder makes of a row: received values added to the
    baseline, fields past the received ones repeated."""
    out = list(baseline[:expected])
    for i, v in enumerate(received[:expected]):
        out[i] = wrap32(out[i] + v)
    return out


# --- vectors -----------------------------------------------------------------


def _row(count, values, valid=True, skipped=False):
    return {"count": count, "values": values, "valid": valid, "skipped": skipped}


def vectors():
    """Rows encoded here with what a reader must return for them."""
    out = []

    def add(name, chunks, rows):
        data = b"".join(chunks)
        pos = 0
        for chunk, row in zip(chunks, rows):
            pos += len(chunk)
            row["pos"] = pos
        out.append({"name": name, "hex": data.hex(), "rows": rows})

    edge = [0, 1, -1, 9, 10, -10, 2147483647, -2147483648, 1000000000, -999999999]
    for v in edge:
        add(f"single value {v}", [encode_row([v])], [_row(1, [v])])
    add("every edge value in one row", [encode_row(edge)], [_row(len(edge), edge)])
    add("zeros as empty values", [encode_row([0, 5, 0], empty_zero=True)], [_row(3, [0, 5, 0])])
    zero_run = [7, 0, 0, 0, 0, 42, -3]
    add("zero fill after index 0", [encode_row(zero_run, zero_fill=True)], [_row(7, zero_run)])
    late_run = [7, 8, 9, 0, 0, 42]
    add("zero fill after index 2", [encode_row(late_run, zero_fill=True)], [_row(6, late_run)])

    # A quote-like contract: first row with 11 fields, then deltas.
    cid = 1234
    t0 = [34200000, 1, 100, 5, 15025, 57, 200, 7, 15030, 8, 20240102]
    t1 = [34200150, 1, 100, 5, 15020, 57, 200, 7, 15030, 8, 20240102]
    t2 = [34200150, 3, 90, 5, 15020, 57, 200, 7, 15030, 8, 20240102]
    d1 = delta_values(t0, t1)
    d2 = delta_values(t1, t2)
    add(
        "first row, delta rows, skip row, unterminated row",
        [
            first_row(cid, t0),
            delta_row(cid, t0, t1),
            delta_row(cid, t1, t2),
            encode_skip_row([cid, 1, 2, 3]),
            delta_row(cid, t2, t2, trim=True),
            encode_row([cid, 5, 6], terminate=False),
        ],
        [
            _row(12, [cid, *t0]),
            _row(1 + len(d1), [cid, *d1]),
            _row(1 + len(d2), [cid, *d2]),
            _row(0, [], valid=True, skipped=True),
            _row(1, [cid]),
            _row(3, [cid, 5, 6], valid=False),
        ],
    )
    wrap_prev = [2147483647, -2147483648]
    wrap_next = [-2147483648, 2147483647]
    add(
        "deltas that wrap",
        [first_row(9, wrap_prev), delta_row(9, wrap_prev, wrap_next)],
        [_row(3, [9, *wrap_prev]), _row(3, [9, *delta_values(wrap_prev, wrap_next)])],
    )
    add("skip row without its end", [encode_skip_row([1, 2], terminate=False)], [_row(0, [], valid=False, skipped=True)])
    # The skip row ends at the first end-of-row code, whichever row it
    # belongs to: the row after a bare marker is swallowed.
    add("bare skip marker swallows the next row", [bytes([SKIP_MARKER]) + encode_row([3]), encode_row([4])],
        [_row(0, [], valid=True, skipped=True), _row(1, [4])])
    add("skip marker at the end", [bytes([SKIP_MARKER])], [_row(0, [], valid=False, skipped=True)])
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vectors", action="store_true", help="print the test vectors as JSON")
    args = parser.parse_args()
    if not args.vectors:
        parser.error("nothing to do: pass --vectors")
    json.dump(vectors(), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
