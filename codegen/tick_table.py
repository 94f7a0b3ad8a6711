"""The tick table: the 23 tick record types, their columns in wire order and
how each column is found in a response's headers.

This is data only; generate.py turns it into C++ records and descriptors, and
the tests parametrise over it. Never hand-copy a record: change this table.
"""

# Column kinds. The C++ type of each kind is fixed by the generator.
#   i32       int32_t
#   opt_i32   OptionalI32 (absent reads as 0, presence recorded)
#   i64       int64_t
#   f64       double
#   char      char32_t ('C', 'P', or NUL when the row carries no contract)
#   calendar_status  CalendarStatus
#   string    std::string
COLUMNS = {
    "ms_of_day": "i32",
    "date": "i32",
    "sequence": "i32",
    "ext_condition1": "opt_i32",
    "ext_condition2": "opt_i32",
    "ext_condition3": "opt_i32",
    "ext_condition4": "opt_i32",
    "condition": "opt_i32",
    "size": "i32",
    "exchange": "opt_i32",
    "price": "f64",
    "condition_flags": "i32",
    "price_flags": "i32",
    "volume_type": "i32",
    "records_back": "i32",
    "quote_ms_of_day": "i32",
    "bid_size": "i32",
    "ask_size": "i32",
    "bid_exchange": "opt_i32",
    "ask_exchange": "opt_i32",
    "bid": "f64",
    "ask": "f64",
    "bid_condition": "opt_i32",
    "ask_condition": "opt_i32",
    "open": "f64",
    "high": "f64",
    "low": "f64",
    "close": "f64",
    "volume": "i64",
    "count": "i64",
    "vwap": "f64",
    "created_ms_of_day": "i32",
    "last_trade_ms_of_day": "i32",
    "open_interest": "i32",
    "market_bid": "f64",
    "market_ask": "f64",
    "market_price": "f64",
    "rate": "f64",
    "implied_volatility": "f64",
    "bid_implied_volatility": "f64",
    "ask_implied_volatility": "f64",
    "iv_error": "f64",
    "midpoint": "f64",
    **{g: "f64" for g in (
        "delta gamma theta vega rho epsilon lambda vanna charm vomma veta vera "
        "speed zomma color ultima d1 d2 dual_delta dual_gamma").split()},
    "underlying_ms_of_day": "i32",
    "underlying_price": "f64",
    "expiration": "i32",
    "strike": "f64",
    "right": "char",
    "open_time": "i32",
    "close_time": "i32",
    "status": "calendar_status",
    "symbol": "string",
}

CONTRACT_TAIL = ("expiration", "strike", "right")

_TRADE = ("ms_of_day sequence ext_condition1 ext_condition2 ext_condition3 "
          "ext_condition4 condition size exchange price")
_TAIL = "date expiration strike right"
_MS = ("ms_of_day",)
_MS_PRICE = ("ms_of_day", "price")


def _tick(name, fields, contract_tail=True, headers=None, aligned=True,
          header_map=True, required=None, readers=None):
    return {
        "name": name,
        "columns": fields.split(),
        # The option-contract tail is filled only on option rows; its columns
        # are found by exact header name, never through an alias.
        "contract_tail": contract_tail,
        # Wire header name of a column where it differs from the column name.
        "headers": headers or {},
        # Every record but OptionContract starts each row on a cache line.
        "aligned": aligned,
        # CalendarDay resolves its columns by a rule of its own.
        "header_map": header_map,
        # Parser: the wire headers a table with rows must carry (looked up in
        # this order), and the reader of a column where it differs from the
        # one its kind implies (PARSER_READERS). None: the record has a
        # hand-written parser of its own (CalendarDay, OptionContract).
        "required": tuple(required) if required is not None else None,
        "readers": readers or {},
    }


TICKS = [
    _tick("TradeTick", f"{_TRADE} condition_flags price_flags volume_type records_back {_TAIL}",
          required=_MS_PRICE),
    _tick("QuoteTick", "ms_of_day bid_size bid_exchange bid bid_condition ask_size "
          f"ask_exchange ask ask_condition {_TAIL}", required=("ms_of_day", "bid", "ask")),
    _tick("TradeQuoteTick", f"{_TRADE} condition_flags price_flags volume_type records_back "
          "quote_ms_of_day bid_size bid_exchange bid bid_condition ask_size ask_exchange ask "
          f"ask_condition {_TAIL}", required=_MS_PRICE),
    _tick("OhlcTick", f"ms_of_day open high low close volume count vwap {_TAIL}",
          required=("ms_of_day", "open")),
    _tick("EodTick", "created_ms_of_day last_trade_ms_of_day open high low close volume count "
          "bid_size bid_exchange bid bid_condition ask_size ask_exchange ask ask_condition "
          f"{_TAIL}",
          headers={"created_ms_of_day": "created", "last_trade_ms_of_day": "last_trade"},
          required=("created",),
          # End-of-day reports carry integers in price cells: these readers
          # take a price cell's raw value.
          readers={**{c: "eod_number" for c in (
              "created_ms_of_day last_trade_ms_of_day bid_size bid_exchange bid_condition "
              "ask_size ask_exchange ask_condition").split()},
              "volume": "eod_number_i64", "count": "eod_number_i64", "date": "eod_date"}),
    _tick("OpenInterestTick", f"ms_of_day open_interest {_TAIL}", required=_MS),
    _tick("MarketValueTick", f"ms_of_day market_bid market_ask market_price {_TAIL}",
          required=_MS),
    _tick("PriceTick", "ms_of_day price date", contract_tail=False, required=_MS_PRICE),
    _tick("IndexPriceAtTimeTick", f"{_TRADE} date", contract_tail=False, required=_MS_PRICE),
    _tick("InterestRateTick", "date rate", contract_tail=False, headers={"date": "created"},
          required=("created",)),
    _tick("CalendarDay", "date open_time close_time status", contract_tail=False,
          header_map=False),
    # The contract columns of OptionContract are ordinary columns of its map.
    _tick("OptionContract", "symbol expiration strike right", contract_tail=False,
          headers={"symbol": "root"}, aligned=False),
    _tick("GreeksAllTick", "ms_of_day bid ask implied_volatility delta gamma theta vega rho "
          "iv_error vanna charm vomma veta speed zomma color ultima d1 d2 dual_delta "
          "dual_gamma epsilon lambda vera underlying_ms_of_day underlying_price "
          f"{_TAIL}", required=_MS),
    _tick("GreeksEodTick", "ms_of_day open high low close volume count bid_size bid_exchange "
          "bid bid_condition ask_size ask_exchange ask ask_condition delta theta vega rho "
          "epsilon lambda gamma vanna charm vomma veta vera speed zomma color ultima d1 d2 "
          "dual_delta dual_gamma implied_volatility iv_error underlying_ms_of_day "
          f"underlying_price {_TAIL}", required=_MS),
    _tick("GreeksFirstOrderTick", "ms_of_day bid ask delta theta vega rho epsilon lambda "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}", required=_MS),
    _tick("GreeksSecondOrderTick", "ms_of_day bid ask gamma vanna charm vomma veta "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}", required=_MS),
    _tick("GreeksThirdOrderTick", "ms_of_day bid ask speed zomma color ultima "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}", required=_MS),
    _tick("IvTick", "ms_of_day bid bid_implied_volatility midpoint implied_volatility ask "
          f"ask_implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}", required=_MS),
    _tick("TradeGreeksAllTick", f"{_TRADE} delta theta vega rho epsilon lambda gamma vanna "
          "charm vomma veta vera speed zomma color ultima d1 d2 dual_delta dual_gamma "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}",
          required=_MS_PRICE),
    _tick("TradeGreeksFirstOrderTick", f"{_TRADE} delta theta vega rho epsilon lambda "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}",
          required=_MS_PRICE),
    _tick("TradeGreeksSecondOrderTick", f"{_TRADE} gamma vanna charm vomma veta "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}",
          required=_MS_PRICE),
    _tick("TradeGreeksThirdOrderTick", f"{_TRADE} speed zomma color ultima "
          f"implied_volatility iv_error underlying_ms_of_day underlying_price {_TAIL}",
          required=_MS_PRICE),
    _tick("TradeGreeksImpliedVolatilityTick", f"{_TRADE} implied_volatility iv_error "
          f"underlying_ms_of_day underlying_price {_TAIL}",
          required=_MS_PRICE),
]

# How a wanted column is found when the response names it otherwise:
# (wanted name, alias), searched in order; aliases work one way only.
HEADER_ALIASES = [
    ("ms_of_day", "timestamp"),
    ("ms_of_day", "trade_timestamp"),
    ("quote_ms_of_day", "quote_timestamp"),
    ("created", "timestamp"),
    ("last_trade", "timestamp2"),
    ("date", "timestamp"),
    ("date", "created"),
    ("date", "trade_timestamp"),
    ("root", "symbol"),
    ("implied_volatility", "implied_vol"),
    ("bid_implied_volatility", "bid_implied_vol"),
    ("ask_implied_volatility", "ask_implied_vol"),
    ("underlying_ms_of_day", "underlying_timestamp"),
]


# Parser readers: by column name first, then by column kind.
PARSER_READERS_BY_COLUMN = {
    "date": "date",
    "expiration": "contract_expiration",
    "right": "contract_right",
}
PARSER_READERS_BY_KIND = {
    "i32": "number",
    "opt_i32": "number",  # through the nullable extractor
    "i64": "number_i64",
    "f64": "price_f64",
}
# Every reader a parser may name.
PARSER_READERS = ("price_f64", "number", "number_i64", "date", "contract_expiration",
                  "contract_right", "eod_number", "eod_number_i64", "eod_date")


def parser_columns(tick):
    """(wire header, column, reader, class) in field order, class being
    "required", "optional" or "tail"; None for a record without a generated
    parser."""
    if tick["required"] is None:
        return None
    out = []
    for c in tick["columns"]:
        header = tick["headers"].get(c, c)
        reader = (tick["readers"].get(c) or PARSER_READERS_BY_COLUMN.get(c)
                  or PARSER_READERS_BY_KIND[COLUMNS[c]])
        if tick["contract_tail"] and c in CONTRACT_TAIL:
            cls = "tail"
        elif header in tick["required"]:
            cls = "required"
        else:
            cls = "optional"
        out.append((header, c, reader, cls))
    return out


def header_map(tick):
    """(wire header, column) pairs in column order, without the contract tail."""
    cols = tick["columns"]
    if tick["contract_tail"]:
        cols = [c for c in cols if c not in CONTRACT_TAIL]
    return [(tick["headers"].get(c, c), c) for c in cols]


# ---------------------------------------------------------------------------
# The Python side: every record is an immutable class of the module with one
# read-only attribute per column (same order), a keyword-only constructor, a
# typed list `<Name>List` and the list's iterator `<Name>ListIter`.

# Python kind of a column and the default of its constructor keyword as the
# text signature writes it (None: no default, the keyword is required).
PY_KINDS = {
    "i32": ("int32", "0"),
    "opt_i32": ("int32_or_none", "None"),
    "i64": ("int64", "0"),
    "f64": ("float64", "0.0"),
    # OptionContract.right: a plain text, empty when the row has no right.
    "char": ("text", "..."),
    "calendar_status": ("text", None),
    "string": ("text", "..."),
}
# The contract tail reads as None on rows without a contract (expiration 0)
# and `right` as None on rows without a right.
PY_TAIL_KINDS = {
    "expiration": ("int32_or_none", "None"),
    "strike": ("float64_or_none", "None"),
    "right": ("text_or_none", "None"),
}
# Python attribute names that differ from the column name.
PY_ATTRIBUTES = {"lambda": "lambda_"}

# The description after each class's text signature, and its repr template
# (each {} shows the attribute named just before it; at most six).
PY_CLASSES = {
    "TradeTick": (
        "TradeTick(ms_of_day={}, sequence={}, ext_condition1={}, ext_condition2={}, "
        "ext_condition3={}, ext_condition4={})",
        "Trade tick. Core unit of trade data."),
    "QuoteTick": (
        "QuoteTick(ms_of_day={}, bid_size={}, bid_exchange={}, bid={}, bid_condition={}, "
        "ask_size={})",
        "Quote tick. NBBO quote data."),
    "TradeQuoteTick": (
        "TradeQuoteTick(ms_of_day={}, sequence={}, ext_condition1={}, ext_condition2={}, "
        "ext_condition3={}, ext_condition4={})",
        "Combined trade + quote tick."),
    "OhlcTick": (
        "OhlcTick(ms_of_day={}, open={}, high={}, low={}, close={}, volume={})",
        "OHLC tick. Aggregated bar data including SIP-rule VWAP."),
    "EodTick": (
        "EodTick(created_ms_of_day={}, last_trade_ms_of_day={}, open={}, high={}, low={}, "
        "close={})",
        "End-of-day tick. Full EOD snapshot with OHLC + quote."),
    "OpenInterestTick": (
        "OpenInterestTick(ms_of_day={}, open_interest={}, date={})",
        "Open interest tick."),
    "MarketValueTick": (
        "MarketValueTick(ms_of_day={}, market_bid={}, market_ask={}, market_price={}, date={})",
        "Market value tick -- quoted bid/ask/price for a symbol."),
    "PriceTick": (
        "PriceTick(ms_of_day={}, price={}, date={})",
        "Price tick. Generic price data point."),
    "IndexPriceAtTimeTick": (
        "IndexPriceAtTimeTick(ms_of_day={}, sequence={}, ext_condition1={}, ext_condition2={}, "
        "ext_condition3={}, ext_condition4={})",
        "Index price-at-time tick: the trade-shaped row of the index at-time price\n"
        "endpoint, with its sequence, condition, size and exchange columns."),
    "InterestRateTick": (
        "InterestRateTick(date={}, rate={})",
        "Interest rate tick. End-of-day interest rate (percent)."),
    "CalendarDay": (
        "CalendarDay(date={}, open_time={}, close_time={}, status={})",
        "Calendar day. Market open/close schedule."),
    "OptionContract": (
        "OptionContract(symbol={}, expiration={}, strike={}, right={})",
        "Option contract. Contract specification."),
    "GreeksAllTick": (
        "GreeksAllTick(ms_of_day={}, bid={}, ask={}, implied_volatility={}, delta={}, gamma={})",
        "Greeks tick: the full set of greeks sampled per interval, with the quote\n"
        "pair, the implied-volatility pair and the underlying snapshot. The first,\n"
        "second and third-order classes carry subsets of its columns."),
    "GreeksEodTick": (
        "GreeksEodTick(ms_of_day={}, open={}, high={}, low={}, close={}, volume={})",
        "End-of-day greeks tick, with the end-of-day context columns that identify\n"
        "the daily bar and the closing quote the greeks were computed against."),
    "GreeksFirstOrderTick": (
        "GreeksFirstOrderTick(ms_of_day={}, bid={}, ask={}, delta={}, theta={}, vega={})",
        "First-order greeks tick, with the quote pair, the implied-volatility pair\n"
        "and the underlying snapshot used to derive them."),
    "GreeksSecondOrderTick": (
        "GreeksSecondOrderTick(ms_of_day={}, bid={}, ask={}, gamma={}, vanna={}, charm={})",
        "Second-order greeks tick, with the quote pair, the implied-volatility pair\n"
        "and the underlying snapshot used to derive them."),
    "GreeksThirdOrderTick": (
        "GreeksThirdOrderTick(ms_of_day={}, bid={}, ask={}, speed={}, zomma={}, color={})",
        "Third-order greeks tick, with the quote pair, the implied-volatility pair\n"
        "and the underlying snapshot used to derive them. The service publishes\n"
        "no `vera` for this order."),
    "IvTick": (
        "IvTick(ms_of_day={}, bid={}, bid_implied_volatility={}, midpoint={}, "
        "implied_volatility={}, ask={})",
        "Implied volatility tick.\n\n"
        "Snapshot responses carry only `ms_of_day`, `implied_volatility`, `iv_error`\n"
        "and `date`; the other numeric attributes are 0 there."),
    "TradeGreeksAllTick": (
        "TradeGreeksAllTick(ms_of_day={}, sequence={}, ext_condition1={}, ext_condition2={}, "
        "ext_condition3={}, ext_condition4={})",
        "All greeks computed per trade, with the trade-side execution columns that\n"
        "identify the print each greek was computed against."),
    "TradeGreeksFirstOrderTick": (
        "TradeGreeksFirstOrderTick(ms_of_day={}, sequence={}, ext_condition1={}, "
        "ext_condition2={}, ext_condition3={}, ext_condition4={})",
        "First-order greeks computed per trade, with the trade-side execution columns."),
    "TradeGreeksSecondOrderTick": (
        "TradeGreeksSecondOrderTick(ms_of_day={}, sequence={}, ext_condition1={}, "
        "ext_condition2={}, ext_condition3={}, ext_condition4={})",
        "Second-order greeks computed per trade, with the trade-side execution columns."),
    "TradeGreeksThirdOrderTick": (
        "TradeGreeksThirdOrderTick(ms_of_day={}, sequence={}, ext_condition1={}, "
        "ext_condition2={}, ext_condition3={}, ext_condition4={})",
        "Third-order greeks computed per trade, with the trade-side execution columns\n"
        "(no `vera`)."),
    "TradeGreeksImpliedVolatilityTick": (
        "TradeGreeksImpliedVolatilityTick(ms_of_day={}, sequence={}, ext_condition1={}, "
        "ext_condition2={}, ext_condition3={}, ext_condition4={})",
        "One implied volatility and its error per trade (not the bid, mid and ask\n"
        "triple of `IvTick`), with the trade-side execution columns."),
}

# Derived epoch timestamps: every `<prefix>ms_of_day` column of a record with
# a `date` gives the read-only attribute `<prefix>timestamp_ms`.
PY_TIMESTAMP_DOC = (
    "Unix epoch milliseconds (UTC, daylight-saving aware) combining `date` with\n"
    "`{time}` (Eastern milliseconds of day); None when `date` is absent (0) or\n"
    "the date or time is invalid. The raw integer attributes stay primary.")
# TradeTick.is_cancelled: the condition codes of a cancelled trade.
PY_CANCEL_CONDITIONS = {"TradeTick": ("condition", 40, 44)}
PY_CANCEL_DOC = "True when the trade carries a cancelled-trade condition (codes 40-44)."

# What each column's attribute holds, a line each, for the stubs (the
# reference reads them); the attributes themselves carry no docstring.
# Dates are YYYYMMDD integers, times of day milliseconds since midnight US
# Eastern, prices in the instrument's price units.
_GREEKS = {
    "delta": "first derivative of the option price by the underlying price",
    "gamma": "second derivative of the option price by the underlying price (rate of change of delta)",
    "theta": "derivative of the option price by time (decay per day)",
    "vega": "derivative of the option price by implied volatility",
    "rho": "derivative of the option price by the interest rate",
    "epsilon": "derivative of the option price by the underlying's dividend yield",
    "lambda": "elasticity: percent change of the option price per percent change of the underlying",
    "vanna": "derivative of delta by implied volatility",
    "charm": "derivative of delta by time (delta decay)",
    "vomma": "second derivative of the option price by implied volatility",
    "veta": "derivative of vega by time",
    "vera": "derivative of rho by implied volatility",
    "speed": "derivative of gamma by the underlying price",
    "zomma": "derivative of gamma by implied volatility",
    "color": "derivative of gamma by time",
    "ultima": "derivative of vomma by implied volatility",
    "d1": "the d1 term of the Black-Scholes formula",
    "d2": "the d2 term of the Black-Scholes formula",
    "dual_delta": "derivative of the option price by the strike",
    "dual_gamma": "second derivative of the option price by the strike",
}
PY_COLUMN_DOCS = {
    "ms_of_day": "Time of the event or sample: milliseconds since midnight, US Eastern.",
    "date": "Trading date, YYYYMMDD; 0 when the response had no date column.",
    "sequence": "Trade sequence number, in its signed 32-bit wire form "
                "(vantrel.util.sequence_signed_to_unsigned gives the unsigned one).",
    **{f"ext_condition{i}": f"Extended trade condition code {i}; None when absent." for i in range(1, 5)},
    "condition": "Trade condition code (vantrel.util.condition_name names it); None when absent.",
    "size": "Trade size, in shares or contracts.",
    "exchange": "Exchange code of the trade (vantrel.util.exchange_name names it); None when absent.",
    "price": "Trade price (the index price on an index row).",
    "condition_flags": "Condition flags of the trade, as the service sends them; 0 when absent.",
    "price_flags": "Price flags of the trade, as the service sends them; 0 when absent.",
    "volume_type": "Volume type of the trade, as the service sends it; 0 when absent.",
    "records_back": "Records back of the trade, as the service sends it; 0 when absent.",
    "quote_ms_of_day": "Time of the quote paired with the trade: milliseconds since midnight, US Eastern.",
    "bid_size": "Size of the bid, in shares or contracts.",
    "ask_size": "Size of the ask, in shares or contracts.",
    "bid_exchange": "Exchange code of the bid (vantrel.util.exchange_name names it); None when absent.",
    "ask_exchange": "Exchange code of the ask (vantrel.util.exchange_name names it); None when absent.",
    "bid": "Bid price.",
    "ask": "Ask price.",
    "bid_condition": "Quote condition code of the bid (vantrel.util.quote_condition_name names it); "
                     "None when absent.",
    "ask_condition": "Quote condition code of the ask (vantrel.util.quote_condition_name names it); "
                     "None when absent.",
    "open": "Opening price of the bar or day; 0.0 on an end-of-day report of a day without trades.",
    "high": "Highest price of the bar or day; 0.0 on an end-of-day report of a day without trades.",
    "low": "Lowest price of the bar or day; 0.0 on an end-of-day report of a day without trades.",
    "close": "Closing price of the bar or day; 0.0 on an end-of-day report of a day without trades.",
    "volume": "Traded volume of the bar or day, in shares or contracts.",
    "count": "Number of trades in the bar or day.",
    "vwap": "Volume-weighted average price of the bar; 0.0 when the response omits it.",
    "created_ms_of_day": "Time the end-of-day report was generated (not a trade time): milliseconds since "
                         "midnight, US Eastern.",
    "last_trade_ms_of_day": "Time of the day's last trade: milliseconds since midnight, US Eastern; 0 on a "
                            "day without trades.",
    "open_interest": "Open interest: the number of contracts open.",
    "market_bid": "Market value of the bid.",
    "market_ask": "Market value of the ask.",
    "market_price": "Market value price.",
    "rate": "Interest rate, in percent.",
    "implied_volatility": "Implied volatility (of the midpoint, on a quote-based row), as a fraction "
                          "(0.25 is 25 %).",
    "bid_implied_volatility": "Implied volatility of the bid, as a fraction.",
    "ask_implied_volatility": "Implied volatility of the ask, as a fraction.",
    "iv_error": "Error of the implied-volatility fit.",
    "midpoint": "Midpoint of the bid and the ask.",
    **{g: f"Option greek {g}: {text}." for g, text in _GREEKS.items()},
    "underlying_ms_of_day": "Time of the underlying price the greeks were computed from: milliseconds "
                            "since midnight, US Eastern.",
    "underlying_price": "Underlying price the greeks were computed from.",
    "expiration": "Option expiration, YYYYMMDD; None on a row without a contract.",
    "strike": "Option strike, in price units; None on a row without a contract.",
    "right": "Option right, 'C' (call) or 'P' (put); None on a row without a contract.",
    "open_time": "Market open of the day: milliseconds since midnight, US Eastern.",
    "close_time": "Market close of the day: milliseconds since midnight, US Eastern.",
    "status": "Kind of calendar day: 'open', 'early_close', 'full_close' or 'weekend'.",
    "symbol": "Root symbol of the option contract.",
}
# A contract's own columns (OptionContract) are always there.
PY_CONTRACT_DOCS = {
    "expiration": "Option expiration, YYYYMMDD.",
    "strike": "Option strike, in price units.",
    "right": "Option right, 'C' (call) or 'P' (put).",
}


def py_column_doc(tick, column):
    """The line the stubs give a column's attribute."""
    if column in CONTRACT_TAIL and not tick["contract_tail"]:
        return PY_CONTRACT_DOCS[column]
    return PY_COLUMN_DOCS[column]


def py_columns(tick):
    """(attribute, column, Python kind, signature default) in column order."""
    out = []
    for c in tick["columns"]:
        if tick["contract_tail"] and c in CONTRACT_TAIL:
            kind, default = PY_TAIL_KINDS[c]
        else:
            kind, default = PY_KINDS[COLUMNS[c]]
        out.append((PY_ATTRIBUTES.get(c, c), c, kind, default))
    return out


def py_text_signature(tick):
    params = [a if d is None else f"{a}={d}" for a, _, _, d in py_columns(tick)]
    return f"{tick['name']}(*, " + ", ".join(params) + ")"


def py_repr_attributes(tick):
    """The attributes the repr template shows, in order."""
    import re
    template = PY_CLASSES[tick["name"]][0]
    return re.findall(r"(\w+)=\{\}", template)


def py_timestamps(tick):
    """(attribute, time column) of the derived timestamps, in column order."""
    if "date" not in tick["columns"]:
        return []
    return [(c[:-len("ms_of_day")] + "timestamp_ms", c)
            for c in tick["columns"] if c.endswith("ms_of_day")]


def py_list_check(tick):
    """The field a list constructor checks when it turns objects into rows:
    "right" (None, "", "C" or "P"), "status" (the four day kinds) or None."""
    kinds = {COLUMNS[c] for c in tick["columns"]}
    if "char" in kinds:
        return "right"
    if "calendar_status" in kinds:
        return "status"
    return None


# ---------------------------------------------------------------------------
# The Arrow side: every column's Arrow type, nullable flag and value rule,
# derived from its kind and the record's contract-tail flag (never listed per
# record). A record that holds its own symbol (OptionContract) has no leading
# list-symbol column, and its contract columns are plain values.

# Arrow type and nullable flag of each value rule.
ARROW_RULES = {
    "I32": ("Int32", False),
    "OptI32": ("Int32", True),
    "I64": ("Int64", False),
    "F64": ("Float64", False),
    # The option-contract tail: null where the row has no contract.
    "TailExpiration": ("Int32", True),
    "TailStrike": ("Float64", True),
    "TailRight": ("Utf8", True),
    # The contract columns of a record that is itself a contract: as held.
    "RawExpiration": ("Int32", False),
    "RawStrike": ("Float64", False),
    "RightText": ("Utf8", False),
    "Text": ("Utf8", False),
    "CalendarStatus": ("Utf8", False),
}
ARROW_RULE_BY_KIND = {
    "i32": "I32",
    "opt_i32": "OptI32",
    "i64": "I64",
    "f64": "F64",
    "char": "RightText",
    "calendar_status": "CalendarStatus",
    "string": "Text",
}
ARROW_TAIL_RULES = {"expiration": "TailExpiration", "strike": "TailStrike", "right": "TailRight"}
ARROW_RAW_CONTRACT_RULES = {"expiration": "RawExpiration", "strike": "RawStrike", "right": "RightText"}


def arrow_own_symbol(tick):
    """True when the record holds its symbol: no list-symbol column."""
    return "symbol" in tick["columns"]


def arrow_columns(tick):
    """(column, Arrow type, nullable, rule) in column order."""
    out = []
    for c in tick["columns"]:
        if tick["contract_tail"] and c in CONTRACT_TAIL:
            rule = ARROW_TAIL_RULES[c]
        elif c in CONTRACT_TAIL:
            rule = ARROW_RAW_CONTRACT_RULES[c]
        else:
            rule = ARROW_RULE_BY_KIND[COLUMNS[c]]
        arrow_type, nullable = ARROW_RULES[rule]
        out.append((c, arrow_type, nullable, rule))
    return out


def check():
    names = [t["name"] for t in TICKS]
    assert len(names) == len(set(names)) == 23, names
    for t in TICKS:
        for c in t["columns"]:
            assert c in COLUMNS, (t["name"], c)
        assert len(t["columns"]) == len(set(t["columns"])), t["name"]
        if t["contract_tail"]:
            assert tuple(t["columns"][-3:]) == CONTRACT_TAIL, t["name"]
    for t in TICKS:
        cols = parser_columns(t)
        if cols is None:
            continue
        headers = [h for h, _, _, _ in cols]
        for r in t["required"]:
            assert r in headers, (t["name"], r)
        for _, c, reader, _ in cols:
            assert reader in PARSER_READERS, (t["name"], c, reader)
    assert [t["name"] for t in TICKS if t["required"] is None] == ["CalendarDay", "OptionContract"]
    for t in TICKS:
        template, _ = PY_CLASSES[t["name"]]
        attrs = [a for a, _, _, _ in py_columns(t)]
        shown = py_repr_attributes(t)
        assert template == t["name"] + "(" + ", ".join(f"{a}={{}}" for a in shown) + ")", t["name"]
        assert 0 < len(shown) <= 6 and all(a in attrs for a in shown), t["name"]
        assert not (t["contract_tail"] and set(shown) & set(CONTRACT_TAIL)), t["name"]
    assert set(PY_CLASSES) == {t["name"] for t in TICKS}
    for t in TICKS:
        cols = arrow_columns(t)
        # One Arrow type per column name across the records, and a value is
        # nullable exactly where the Python constructor defaults it to None.
        for (c, arrow_type, nullable, rule), (_, _, _, default) in zip(cols, py_columns(t)):
            assert nullable == (default == "None"), (t["name"], c)
            kind_rule = ARROW_RULE_BY_KIND[COLUMNS[c]]
            assert ARROW_RULES[kind_rule][0] == arrow_type, (t["name"], c)
        assert [r for _, _, _, r in cols].count("Text") == (1 if arrow_own_symbol(t) else 0), t["name"]
    assert [t["name"] for t in TICKS if arrow_own_symbol(t)] == ["OptionContract"]
    counts = [len(t["columns"]) for t in TICKS]
    assert counts == [18, 13, 27, 12, 20, 6, 8, 3, 11, 2, 4, 4, 31, 43, 17, 16, 15, 14, 38,
                      24, 23, 22, 18], counts


check()
