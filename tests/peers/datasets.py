"""One seeded generator of market data, shared by the fake market-data peer,
the Python tests, the demo and the benchmarks: a plausible US equities
trading day per (symbol, date).

Everything is a pure function of (seed, symbol, date, density): the same
inputs give the same rows in every process and on every machine (the random
streams are seeded with text, which Python hashes the same way everywhere).
A day is made whole and then cut, so any window of it shows the same rows
however the window was split.

What a day looks like:
  - quotes from 09:30:00.000 to 15:59:59.999 Eastern (ms_of_day 34_200_000
    to 57_599_999), denser near the open and the close; the midpoint walks
    with about 1.5 % daily volatility; spreads of one to four cents; sizes in
    round lots; venue codes from a fixed list; quote condition mostly 0
  - trades at the bid, the ask or inside, against the quote in force; sizes
    mostly round lots, some odd lots, some blocks; sale conditions mostly
    regular (0); a sequence number that only grows
  - minute (or any interval) bars built from those trades, so the three
    views agree with one another

Prices are integers in cents (PRICE_TYPE 8: two decimals); price_value()
turns one into a float.

Library use:
    day = TradingDay(seed=7, trades_per_day=2000)
    trades = day.trades("AAPL", 20240102)        # list of Trade
    quotes = day.quotes("AAPL", 20240102)        # list of Quote
    minute = day.sampled_quotes("AAPL", 20240102, 60_000)
    pairs = day.trade_quotes("AAPL", 20240102)   # list of TradeQuote
    bars = day.bars("AAPL", 20240102, 60_000)    # list of Bar

The wire encoder at the bottom writes DataTable messages by hand (no
protobuf objects), fast enough for responses of a million rows.
"""
import bisect
import collections
import functools
import math
import random

DEFAULT_SEED = 20240102
OPEN_MS = 34_200_000   # 09:30:00.000
CLOSE_MS = 57_600_000  # 16:00:00.000, exclusive
PRICE_TYPE = 8         # two decimals
VWAP_PRICE_TYPE = 6    # four decimals

# Reference prices in cents; other symbols get one from their name.
SYMBOLS = {"AAPL": 18_564, "MSFT": 37_058, "SPY": 47_265, "NVDA": 48_168, "AMD": 13_832, "TSLA": 24_842}

# Venue codes quotes and trades are spread over, the first ones busiest.
EXCHANGES = (57, 1, 4, 7, 11, 3, 2, 5, 9, 12, 19, 20, 22, 29)
EXCHANGE_WEIGHTS = (30, 14, 10, 9, 8, 6, 5, 4, 3, 3, 2, 2, 2, 2)
# Sale conditions: regular first, then odd lot, intermarket sweep, and a few
# rarer ones.
TRADE_CONDITIONS = (0, 115, 95, 18, 32, 37, 125)
TRADE_CONDITION_WEIGHTS = (70, 15, 8, 2, 2, 2, 1)
QUOTE_CONDITIONS = (0, 1, 11)
QUOTE_CONDITION_WEIGHTS = (94, 4, 2)

TRADE_COLUMNS = ("ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                 "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
                 "price_flags", "volume_type", "records_back", "date")
QUOTE_COLUMNS = ("ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
                 "ask_exchange", "ask", "ask_condition", "date")
TRADE_QUOTE_COLUMNS = TRADE_COLUMNS[:-1] + ("quote_ms_of_day",) + QUOTE_COLUMNS[1:]
BAR_COLUMNS = ("ms_of_day", "open", "high", "low", "close", "volume", "count", "vwap", "date")

Trade = collections.namedtuple("Trade", TRADE_COLUMNS)
Quote = collections.namedtuple("Quote", QUOTE_COLUMNS)
TradeQuote = collections.namedtuple("TradeQuote", TRADE_QUOTE_COLUMNS)
Bar = collections.namedtuple("Bar", BAR_COLUMNS)

# Columns that hold prices (in cents, PRICE_TYPE), and the bar's vwap
# (VWAP_PRICE_TYPE).
PRICE_COLUMNS = frozenset(("price", "bid", "ask", "open", "high", "low", "close"))


def _expand(values, weights):
    """A pick table: each value repeated by its weight, so one uniform draw
    picks by weight (much cheaper than random.choices per row)."""
    return tuple(v for v, w in zip(values, weights) for _ in range(w))


_EXCHANGE_PICK = _expand(EXCHANGES, EXCHANGE_WEIGHTS)
_TRADE_CONDITION_PICK = _expand(TRADE_CONDITIONS, TRADE_CONDITION_WEIGHTS)
_QUOTE_CONDITION_PICK = _expand(QUOTE_CONDITIONS, QUOTE_CONDITION_WEIGHTS)


def price_value(value, price_type=PRICE_TYPE):
    """A wire price as a float (types 1 to 9 divide by 10^(10 - type))."""
    return value / 10 ** (10 - price_type)


def reference_price(symbol):
    """The symbol's price level in cents."""
    if symbol in SYMBOLS:
        return SYMBOLS[symbol]
    rng = random.Random(f"reference|{symbol}")
    return rng.randrange(1_000, 60_000)


def _session_times(rng, count):
    """`count` sorted milliseconds of the session, busier near the open and
    the close (a U-shaped intensity)."""
    span = CLOSE_MS - OPEN_MS
    out = []
    for _ in range(count):
        u = rng.random()
        # Mix a uniform part with mass pulled towards both ends.
        if rng.random() < 0.6:
            x = u
        else:
            x = 0.5 + math.copysign(abs(u - 0.5) ** 0.35 * 0.5 ** 0.65, u - 0.5)
        out.append(OPEN_MS + min(int(x * span), span - 1))
    out.sort()
    return out


class TradingDay:
    """The generator. `trades_per_day` sets the density; quotes are twice as
    many unless `quotes_per_day` says otherwise."""

    def __init__(self, seed=DEFAULT_SEED, trades_per_day=2000, quotes_per_day=None):
        self.seed = int(seed)
        self.trades_per_day = max(int(trades_per_day), 0)
        self.quotes_per_day = max(int(quotes_per_day if quotes_per_day is not None else 2 * self.trades_per_day), 1)
        # Per-instance caches: a day is built once and cut many times.
        self.quotes = functools.lru_cache(maxsize=64)(self._quotes)
        self.trades = functools.lru_cache(maxsize=64)(self._trades)

    def _rng(self, symbol, date, part):
        return random.Random(f"{self.seed}|{symbol}|{int(date)}|{part}")

    def opening_price(self, symbol, date):
        """The day's first midpoint in cents: the reference level moved by a
        daily gap."""
        rng = self._rng(symbol, date, "open")
        return max(int(reference_price(symbol) * (1 + rng.gauss(0, 0.02))), 100)

    def _quotes(self, symbol, date):
        date = int(date)
        rng = self._rng(symbol, date, "quotes")
        draw, gauss = rng.random, rng.gauss
        n = self.quotes_per_day
        times = _session_times(rng, n - 1)
        times.insert(0, OPEN_MS)  # a quote is in force from the open on
        mid = float(self.opening_price(symbol, date))
        step = mid * 0.015 / math.sqrt(n)
        ex, qc = _EXCHANGE_PICK, _QUOTE_CONDITION_PICK
        out = []
        for ms in times:
            mid = max(mid + gauss(0, step), 5.0)
            spread = 1 + min(int(rng.expovariate(1.3)), 3)
            bid = max(int(mid - spread / 2), 1)
            out.append(Quote(ms, 100 * (1 + int(draw() * 25)), ex[int(draw() * len(ex))], bid,
                             qc[int(draw() * len(qc))], 100 * (1 + int(draw() * 25)), ex[int(draw() * len(ex))],
                             bid + spread, qc[int(draw() * len(qc))], date))
        return out

    def _trades(self, symbol, date):
        date = int(date)
        quotes = self.quotes(symbol, date)
        quote_times = [q.ms_of_day for q in quotes]
        rng = self._rng(symbol, date, "trades")
        draw = rng.random
        ex, tc = _EXCHANGE_PICK, _TRADE_CONDITION_PICK
        sequence = rng.randrange(1_000, 50_000)
        out = []
        for ms in _session_times(rng, self.trades_per_day):
            q = quotes[bisect.bisect_right(quote_times, ms) - 1]
            side = draw()
            if side < 0.45:
                price = q.bid
            elif side < 0.9:
                price = q.ask
            else:
                price = q.bid + int(draw() * (q.ask - q.bid + 1))
            kind = draw()
            if kind < 0.6:
                size = 100 * (1 + int(draw() * 5))
            elif kind < 0.9:
                size = 1 + int(draw() * 99)
            else:
                size = 100 * (6 + int(draw() * 95))
            condition = 115 if size < 100 else tc[int(draw() * len(tc))]
            sequence += 1 + int(draw() * 40)
            out.append(Trade(ms, sequence, condition, 0, 0, 0, condition, size, ex[int(draw() * len(ex))], price,
                             0, 1 if condition in (0, 95) else 0, 0, 0, date))
        return out

    def trade_quotes(self, symbol, date):
        """Every trade with the quote in force when it printed."""
        quotes = self.quotes(symbol, date)
        quote_times = [q.ms_of_day for q in quotes]
        out = []
        for t in self.trades(symbol, date):
            q = quotes[bisect.bisect_right(quote_times, t.ms_of_day) - 1]
            out.append(TradeQuote(*t[:-1], q.ms_of_day, *q[1:]))
        return out

    def sampled_quotes(self, symbol, date, interval_ms):
        """The quote in force at each `interval_ms` step of the session,
        stamped with the step's time."""
        quotes = self.quotes(symbol, date)
        quote_times = [q.ms_of_day for q in quotes]
        return [quotes[bisect.bisect_right(quote_times, ms) - 1]._replace(ms_of_day=ms)
                for ms in range(OPEN_MS, CLOSE_MS, max(int(interval_ms), 1))]

    def bars(self, symbol, date, interval_ms=60_000):
        """Bars of `interval_ms` over the session, built from the trades; a
        bar without trades repeats the last close with no volume."""
        interval_ms = max(int(interval_ms), 1)
        trades = self.trades(symbol, date)
        last_close = trades[0].price if trades else self.opening_price(symbol, date)
        out = []
        i = 0
        start = OPEN_MS
        while start < CLOSE_MS:
            end = min(start + interval_ms, CLOSE_MS)
            j = i
            while j < len(trades) and trades[j].ms_of_day < end:
                j += 1
            chunk = trades[i:j]
            if chunk:
                volume = sum(t.size for t in chunk)
                notional = sum(t.size * t.price for t in chunk)
                prices = [t.price for t in chunk]
                vwap = round(notional * 100 / volume)  # cents to four decimals
                out.append(Bar(start, prices[0], max(prices), min(prices), prices[-1], volume, len(chunk), vwap,
                               int(date)))
                last_close = prices[-1]
            else:
                out.append(Bar(start, last_close, last_close, last_close, last_close, 0, 0, last_close * 100,
                               int(date)))
            i = j
            start = end
        return out


def in_window(rows, start_ms, end_ms):
    """The rows whose ms_of_day lies in [start_ms, end_ms]."""
    times = [r.ms_of_day for r in rows]
    return rows[bisect.bisect_left(times, start_ms):bisect.bisect_right(times, end_ms)]


# --- wire encoding -----------------------------------------------------------
#
# DataTable { repeated string headers = 1; repeated DataValueList data_table = 2; }
# DataValueList { repeated DataValue values = 1; }
# DataValue { oneof { string Text = 1; int64 Number = 2; Price Price = 3; ... } }
# Price { int32 value = 1; int32 type = 2; }


def _varint(v):
    if v < 0:
        v += 1 << 64
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _ld(number, body):
    return _varint(number << 3 | 2) + _varint(len(body)) + body


_NUMBER_CELLS = {}


def number_cell(v):
    cell = _NUMBER_CELLS.get(v)
    if cell is None:
        cell = _ld(1, b"\x10" + _varint(int(v)))
        if len(_NUMBER_CELLS) < 1 << 20:  # small codes and sizes repeat a lot
            _NUMBER_CELLS[v] = cell
    return cell


def text_cell(s):
    return _ld(1, _ld(1, s.encode("utf-8")))


def price_cell(value, price_type=PRICE_TYPE):
    body = (b"\x08" + _varint(value) if value else b"") + (b"\x10" + _varint(price_type) if price_type else b"")
    return _ld(1, _ld(3, body))


def cell_of(column, value):
    """One DataValue (as a DataValueList entry) for a generated column."""
    if isinstance(value, str):
        return text_cell(value)
    if column == "vwap":
        return price_cell(value, VWAP_PRICE_TYPE)
    if column in PRICE_COLUMNS:
        return price_cell(value)
    return number_cell(value)


def encode_row(cells):
    """A DataValueList entry of a DataTable from already encoded cells."""
    return _ld(2, b"".join(cells))


def encode_table(headers, encoded_rows):
    """DataTable bytes from header names and rows made by encode_row."""
    return b"".join(_ld(1, h.encode("utf-8")) for h in headers) + b"".join(encoded_rows)
