"""Builder of flat files (the raw blobs the flat-file service sends) for the
fake flat-file service and the tests.

Layout (all integers big-endian):
  fmt_count (u32), fmt_count column codes (u32 each), index_byte_len (i64),
  data_byte_len (i64), the INDEX section, the DATA section, then anything
  (ignored by readers).
INDEX entries: n (u16), body, 4 reserved bytes, block_start (i64),
block_end (i64), offsets into DATA. Bodies:
  OPTION: root length (u8), root, expiration (i32), right (b"C"/b"P"),
          strike in thousandths (i32), trading date (i32)   n = L + 14
  STOCK / INDEX: root length (u8), root, trading date (i32) n = L + 5
DATA: one block of FIT rows per entry (fit_encoder.py): the first row of a
block absolute, later rows the wrapping differences to the row before
(trailing zero differences left out: the reader repeats those columns),
with skip rows anywhere (they change nothing).

Run as a program:
  flatfile_blob.py --preset NAME --out FILE
writes the file and prints one JSON line: {"sec": "STOCK"|"OPTION",
"codes": [...], "price_type_col": k | null, "rows": [{"symbol",
"expiration", "strike" (thousandths), "right", "raw": [one value per
column]}...]}: what a decoder must return, in INDEX order.
Presets: stock, option, plain (no price_type column), big (many rows over
several entries, for transfers cut into many frames). trading_day() builds a
realistic file of its own: a stock trade-quote day of the seeded market of
datasets.py, for the demo.
"""

import argparse
import json
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import datasets  # noqa: E402
import fit_encoder  # noqa: E402

RESERVED = 0xDEADBEEF


def header(codes, index_len, data_len):
    out = struct.pack(">I", len(codes))
    for c in codes:
        out += struct.pack(">I", c & 0xFFFFFFFF)
    return out + struct.pack(">qq", index_len, data_len)


def entry_tail(start, end):
    return struct.pack(">Iqq", RESERVED, start, end)


def stock_entry(root, date, start, end):
    r = root.encode("utf-8")
    body = bytes([len(r)]) + r + struct.pack(">i", date)
    return struct.pack(">H", len(body)) + body + entry_tail(start, end)


def option_entry(root, expiration, right, strike, date, start, end):
    r = root.encode("utf-8")
    body = bytes([len(r)]) + r + struct.pack(">i", expiration) + right.encode("ascii") + struct.pack(">ii", strike, date)
    return struct.pack(">H", len(body)) + body + entry_tail(start, end)


def encode_block(rows, skip_every=0, zero_fill_first=False):
    """The FIT block of `rows` (lists of absolute values, one per column),
    with a skip row after every `skip_every` rows when set."""
    out = b""
    previous = None
    for i, row in enumerate(rows):
        if previous is None:
            out += fit_encoder.encode_row(row, zero_fill=zero_fill_first)
        else:
            deltas = fit_encoder.delta_values(previous, row, trim=True)
            # A row without values is passed over by readers: a repeated
            # row still carries its first (zero) difference.
            out += fit_encoder.encode_row(deltas or [0])
        previous = [fit_encoder.wrap32(v) for v in row]
        if skip_every and (i + 1) % skip_every == 0:
            out += fit_encoder.encode_skip_row([7, 7, 7])
    return out


class Entry:
    def __init__(self, root, rows, date=20240102, expiration=None, right=None, strike=None, **block):
        self.root = root
        self.rows = rows
        self.date = date
        self.expiration = expiration
        self.right = right
        self.strike = strike
        self.block = block


def build(sec, codes, entries, reverse_blocks=True, trailing=b""):
    """The file's bytes and the rows a decoder must return."""
    blocks = [encode_block(e.rows, **e.block) for e in entries]
    # Blocks need not lie in INDEX order: lay them out backwards.
    order = list(reversed(range(len(entries)))) if reverse_blocks else list(range(len(entries)))
    data = b""
    spans = [None] * len(entries)
    for i in order:
        spans[i] = (len(data), len(data) + len(blocks[i]))
        data += blocks[i]
    index = b""
    for e, (start, end) in zip(entries, spans):
        if sec == "OPTION":
            index += option_entry(e.root, e.expiration, e.right, e.strike, e.date, start, end)
        else:
            index += stock_entry(e.root, e.date, start, end)
    blob = header(codes, len(index), len(data)) + index + data + trailing
    expected = []
    for e in entries:
        for row in e.rows:
            expected.append(
                {
                    "symbol": e.root,
                    "expiration": e.expiration,
                    "strike": e.strike,
                    "right": e.right,
                    "raw": [fit_encoder.wrap32(v) for v in row],
                }
            )
    price_type_col = codes.index(4) if 4 in codes else None
    return blob, {"sec": sec, "codes": codes, "price_type_col": price_type_col, "rows": expected}


# The columns of a stock trade-quote file: (code, the datasets.TradeQuote
# field feeding it; None for the price type, which datasets fixes).
TRADE_QUOTE_COLUMNS = ((1, "ms_of_day"), (131, "sequence"), (133, "condition"), (132, "size"), (135, "exchange"),
                       (134, "price"), (4, None), (101, "bid_size"), (102, "bid_exchange"), (103, "bid"),
                       (105, "ask_size"), (106, "ask_exchange"), (107, "ask"), (0, "date"))


def trading_day(symbols, date=20240102, trades_per_symbol=200, seed=datasets.DEFAULT_SEED):
    """A stock trade-quote file of the seeded trading day: the first
    `trades_per_symbol` trades of each symbol, each with the quote in force.
    The file's bytes and the rows a decoder must return (as build gives)."""
    day = datasets.TradingDay(seed=seed)
    entries = []
    for symbol in symbols:
        rows = [[datasets.PRICE_TYPE if field is None else getattr(t, field) for _, field in TRADE_QUOTE_COLUMNS]
                for t in day.trade_quotes(symbol, date)[:trades_per_symbol]]
        entries.append(Entry(symbol, rows, date=date))
    return build("STOCK", [code for code, _ in TRADE_QUOTE_COLUMNS], entries)


def quote_rows(start_ms, n, bid, seed):
    rng = random.Random(seed)
    rows = []
    ms, b, a, bs, asz = start_ms, bid, bid + 5, 10, 12
    for _ in range(n):
        rows.append([ms, 8, b, a, bs, asz, 20240102])
        ms += rng.randint(0, 900)
        b += rng.randint(-3, 3)
        a = b + rng.randint(1, 6)
        bs = rng.randint(1, 500)
        asz = asz if rng.random() < 0.5 else rng.randint(1, 500)
    return rows


def preset(name):
    if name == "stock":
        codes = [1, 4, 103, 107, 101, 105, 0]
        rows = quote_rows(34200000, 6, 15025, 1)
        rows.append(list(rows[-1]))  # a repeated row: one zero difference
        entries = [
            Entry("AAPL", rows, skip_every=2),
            Entry("MSFT", []),  # an empty block
            Entry("SPY", [[34200001, 0, 0, 0, 0, 0, 20240102], [34200002, 9, 4711, 4712, 3, 4, 20240102]],
                  zero_fill_first=True),
            Entry("", [[1, 10, -5, 2147483647, 1, 1, 20240102], [2, 10, 5, -2147483648, 1, 1, 20240102]]),
        ]
        return build("STOCK", codes, entries, trailing=b"\x00\x01trailing")
    if name == "option":
        codes = [1, 4, 134, 132, 135, 0, 999]
        entries = [
            Entry("SPXW", [[34200000 + i * 250, 10, 512575 + i * 25, 1 + i, 65, 20240102, -i] for i in range(5)],
                  expiration=20240119, right="C", strike=4800000, skip_every=3),
            Entry("SPXW", [[34200100, 10, 1000, 1, 5, 20240102, 0]], expiration=20240119, right="P", strike=4750000),
            Entry("AAPL", [[34300000, 8, 1234, 2, 4, 20240102, 3], [34300000, 8, 1234, 2, 4, 20240102, 3]],
                  expiration=20240216, right="P", strike=190500),
        ]
        return build("OPTION", codes, entries)
    if name == "plain":
        codes = [0, 1, 103, 107, 3]  # no price_type: bid and ask stay integers
        entries = [Entry("QQQ", [[20240102, 34200000 + i, 40000 + i, 40010 - i, i * i] for i in range(4)])]
        return build("STOCK", codes, entries)
    if name == "big":
        codes = [1, 4, 103, 107, 101, 105, 0]
        entries = [Entry(f"SYM{k}", quote_rows(34200000 + k, 4000, 10000 + 100 * k, k), skip_every=97)
                   for k in range(6)]
        return build("STOCK", codes, entries)
    raise ValueError(f"unknown preset {name}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--preset", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    blob, expected = preset(args.preset)
    with open(args.out, "wb") as f:
        f.write(blob)
    json.dump(expected, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
