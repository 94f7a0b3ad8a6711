"""The endpoint table: one row per method of the market-data service, in the
service's declaration order.

This is data only; gen_endpoints.py turns it into the C++ query messages,
their descriptors, the method path table, the stubs and the .proto schema,
and the tests parametrise over it. Never hand-copy a member of a family:
change this table. Rows are plain dicts so that later columns (builder
parameters, Python names, flags) can be added to the same rows.

Row keys:
  name      snake-case endpoint name (stock_history_trade)
  camel     CamelCase form (StockHistoryTrade)
  method    gRPC method name, "Get" + camel
  path      the fixed method path of the call
  request   envelope message, camel + "Request"
  query     query message, camel + "RequestQuery"
  stub      C++ stub name in proto::beta_orvalis_terminal, "get_" + name
  kind      who issues the call: "list" (a MarketDataClient list method with
            a _with_deadline twin), "builder" (an endpoint builder without a
            streamed form) or "builder_streamed" (a builder with streamed forms)
  layout    name of the query layout the row's fields come from (rows that
            share a layout remain distinct message types)
  fields    the query message's fields in field-number order, each a dict:
              number  protobuf field number
              key     the byte that opens the field on the wire
              name    field name; None for the field the client never fills
                      (a plain string that is always empty, so never written)
              kind    presence kind, one of FIELD_KINDS
"""

import collections

SERVICE_PACKAGE = "BetaEndpoints"
SERVICE_NAME = "BetaOrvalisTerminal"
SERVICE_FULL_NAME = f"{SERVICE_PACKAGE}.{SERVICE_NAME}"
PATH_PREFIX = f"/{SERVICE_FULL_NAME}/"

# Presence kinds of request fields: (proto type, wire type, proto label).
#   string         proto3 implicit presence: written only when non-empty
#   opt_string     proto3 optional: written whenever set, also when empty
#   opt_int32      optional, sign-extended varint (a negative value is 10 bytes)
#   opt_double     optional, 8 little-endian bytes
#   opt_bool       optional, one byte
#   rep_string     one field per element, empty elements included
#   contract_spec  the shared ContractSpec message; always present
FIELD_KINDS = {
    "string": ("string", 2, ""),
    "opt_string": ("string", 2, "optional "),
    "opt_int32": ("int32", 0, "optional "),
    "opt_double": ("double", 1, "optional "),
    "opt_bool": ("bool", 0, "optional "),
    "rep_string": ("string", 2, "repeated "),
    "contract_spec": ("ContractSpec", 2, ""),
}

# Query layouts: (field number, key byte, name, kind). The key byte is
# redundant with number and kind; check() holds them against each other so a
# slip in either shows at generation time.
_CS = (1, 0x0A, "contract_spec", "contract_spec")

LAYOUTS = {
    "none": [],
    # Stock, index, interest-rate, calendar and list queries.
    "stock_history_trade": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, "start_time", "opt_string"),
        (4, 0x22, "end_time", "opt_string"),
        (5, 0x2A, "venue", "opt_string"),
        (6, 0x32, "start_date", "opt_string"),
        (7, 0x3A, "end_date", "opt_string"),
    ],
    "stock_history_interval": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, "interval", "string"),
        (4, 0x22, "start_time", "opt_string"),
        (5, 0x2A, "end_time", "opt_string"),
        (6, 0x32, "venue", "opt_string"),
        (7, 0x3A, "start_date", "opt_string"),
        (8, 0x42, "end_date", "opt_string"),
    ],
    "stock_history_trade_quote": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, "start_time", "opt_string"),
        (4, 0x22, "end_time", "opt_string"),
        (5, 0x28, "exclusive", "opt_bool"),
        (6, 0x32, "venue", "opt_string"),
        (7, 0x3A, "start_date", "opt_string"),
        (8, 0x42, "end_date", "opt_string"),
    ],
    "history_eod": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "start_date", "string"),
        (3, 0x1A, "end_date", "string"),
    ],
    "stock_at_time": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "start_date", "string"),
        (3, 0x1A, "end_date", "string"),
        (4, 0x22, "time_of_day", "string"),
        (5, 0x2A, "venue", "opt_string"),
    ],
    "index_at_time": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "start_date", "string"),
        (3, 0x1A, "end_date", "string"),
        (4, 0x22, "time_of_day", "string"),
    ],
    "index_history_ohlc": [
        (1, 0x0A, "symbol", "string"),
        (2, 0x12, "start_date", "string"),
        (3, 0x1A, "end_date", "string"),
        (4, 0x22, "interval", "string"),
        (5, 0x2A, "start_time", "opt_string"),
        (6, 0x32, "end_time", "opt_string"),
    ],
    "index_history_price": [
        (1, 0x0A, "date", "opt_string"),
        (2, 0x12, "symbol", "string"),
        (3, 0x1A, "start_time", "opt_string"),
        (4, 0x22, "end_time", "opt_string"),
        (5, 0x2A, "interval", "string"),
        (6, 0x32, "start_date", "opt_string"),
        (7, 0x3A, "end_date", "opt_string"),
    ],
    "stock_snapshot": [
        (1, 0x0A, "symbols", "rep_string"),
        (2, 0x12, "venue", "opt_string"),
        (3, 0x1A, "min_time", "opt_string"),
    ],
    "index_snapshot": [
        (1, 0x0A, "symbols", "rep_string"),
        (2, 0x12, "min_time", "opt_string"),
    ],
    "stock_list_dates": [
        (1, 0x0A, "request_type", "string"),
        (2, 0x12, "symbol", "rep_string"),
    ],
    "symbol_list": [
        (1, 0x0A, "symbol", "rep_string"),
    ],
    "calendar_year": [
        (1, 0x0A, "year", "string"),
    ],
    "calendar_on_date": [
        (1, 0x0A, "date", "string"),
    ],
    # Option list, history, at-time and end-of-day queries.
    "option_list_dates": [
        (1, 0x0A, "request_type", "string"),
        (2, 0x12, "contract_spec", "contract_spec"),
        (3, 0x1A, None, "string"),
    ],
    "option_list_strikes": [
        (1, 0x0A, "symbol", "rep_string"),
        (2, 0x12, "expiration", "string"),
    ],
    "option_list_contracts": [
        (1, 0x0A, "request_type", "string"),
        (2, 0x12, "symbol", "rep_string"),
        (3, 0x1A, "date", "string"),
        (4, 0x20, "max_dte", "opt_int32"),
    ],
    "option_history_trade": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x22, "start_time", "opt_string"),
        (5, 0x2A, "end_time", "opt_string"),
        (6, 0x30, "max_dte", "opt_int32"),
        (7, 0x38, "strike_range", "opt_int32"),
        (8, 0x42, "start_date", "opt_string"),
        (9, 0x4A, "end_date", "opt_string"),
    ],
    "option_history_quote": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x22, "start_time", "opt_string"),
        (5, 0x2A, "end_time", "opt_string"),
        (6, 0x32, "interval", "string"),
        (7, 0x38, "max_dte", "opt_int32"),
        (8, 0x40, "strike_range", "opt_int32"),
        (9, 0x4A, "start_date", "opt_string"),
        (10, 0x52, "end_date", "opt_string"),
    ],
    "option_history_ohlc": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x22, "interval", "string"),
        (5, 0x2A, "start_time", "opt_string"),
        (6, 0x32, "end_time", "opt_string"),
        (7, 0x38, "strike_range", "opt_int32"),
        (8, 0x42, "start_date", "opt_string"),
        (9, 0x4A, "end_date", "opt_string"),
    ],
    "option_history_trade_quote": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x22, "start_time", "opt_string"),
        (5, 0x2A, "end_time", "opt_string"),
        (6, 0x30, "exclusive", "opt_bool"),
        (7, 0x38, "max_dte", "opt_int32"),
        (8, 0x40, "strike_range", "opt_int32"),
        (9, 0x4A, "start_date", "opt_string"),
        (10, 0x52, "end_date", "opt_string"),
    ],
    "option_history_open_interest": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x20, "max_dte", "opt_int32"),
        (5, 0x28, "strike_range", "opt_int32"),
        (6, 0x32, "start_date", "opt_string"),
        (7, 0x3A, "end_date", "opt_string"),
    ],
    "option_history_eod": [
        _CS,
        (2, 0x12, "start_date", "string"),
        (3, 0x1A, "end_date", "string"),
        (4, 0x22, None, "string"),
        (5, 0x28, "max_dte", "opt_int32"),
        (6, 0x30, "strike_range", "opt_int32"),
    ],
    "option_at_time": [
        _CS,
        (2, 0x12, "start_date", "string"),
        (3, 0x1A, "end_date", "string"),
        (4, 0x22, "time_of_day", "string"),
        (5, 0x2A, None, "string"),
        (6, 0x30, "max_dte", "opt_int32"),
        (7, 0x38, "strike_range", "opt_int32"),
    ],
    # Option greeks and snapshot queries. The interval-sampled greeks history
    # keeps start_time 4, end_time 5 and interval 6 (the settled numbering).
    "option_history_greeks": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x22, "start_time", "opt_string"),
        (5, 0x2A, "end_time", "opt_string"),
        (6, 0x32, "interval", "string"),
        (7, 0x39, "annual_dividend", "opt_double"),
        (8, 0x42, "rate_type", "opt_string"),
        (9, 0x49, "rate_value", "opt_double"),
        (10, 0x52, "version", "opt_string"),
        (11, 0x58, "strike_range", "opt_int32"),
        (12, 0x62, "start_date", "opt_string"),
        (13, 0x6A, "end_date", "opt_string"),
    ],
    "option_history_trade_greeks": [
        _CS,
        (2, 0x12, "date", "opt_string"),
        (3, 0x1A, None, "string"),
        (4, 0x22, "start_time", "opt_string"),
        (5, 0x2A, "end_time", "opt_string"),
        (6, 0x31, "annual_dividend", "opt_double"),
        (7, 0x3A, "rate_type", "opt_string"),
        (8, 0x41, "rate_value", "opt_double"),
        (9, 0x4A, "version", "opt_string"),
        (10, 0x50, "max_dte", "opt_int32"),
        (11, 0x58, "strike_range", "opt_int32"),
        (12, 0x62, "start_date", "opt_string"),
        (13, 0x6A, "end_date", "opt_string"),
    ],
    "option_history_greeks_eod": [
        _CS,
        (2, 0x12, None, "string"),
        (3, 0x1A, "start_date", "string"),
        (4, 0x22, "end_date", "string"),
        (5, 0x29, "annual_dividend", "opt_double"),
        (6, 0x32, "rate_type", "opt_string"),
        (7, 0x39, "rate_value", "opt_double"),
        (8, 0x42, "version", "opt_string"),
        (9, 0x48, "underlyer_use_nbbo", "opt_bool"),
        (10, 0x50, "max_dte", "opt_int32"),
        (11, 0x58, "strike_range", "opt_int32"),
    ],
    "option_snapshot": [
        _CS,
        (2, 0x12, None, "string"),
        (3, 0x18, "max_dte", "opt_int32"),
        (4, 0x20, "strike_range", "opt_int32"),
        (5, 0x2A, "min_time", "opt_string"),
    ],
    "option_snapshot_trade": [
        _CS,
        (2, 0x12, None, "string"),
        (3, 0x18, "strike_range", "opt_int32"),
        (4, 0x22, "min_time", "opt_string"),
    ],
    "option_snapshot_greeks": [
        _CS,
        (2, 0x12, None, "string"),
        (3, 0x19, "annual_dividend", "opt_double"),
        (4, 0x22, "rate_type", "opt_string"),
        (5, 0x29, "rate_value", "opt_double"),
        (6, 0x31, "stock_price", "opt_double"),
        (7, 0x3A, "version", "opt_string"),
        (8, 0x40, "max_dte", "opt_int32"),
        (9, 0x48, "strike_range", "opt_int32"),
        (10, 0x52, "min_time", "opt_string"),
        (11, 0x58, "use_market_value", "opt_bool"),
    ],
}

# (endpoint, kind, layout), in the service's declaration order.
_ENDPOINTS = [
    ("stock_list_symbols", "list", "none"),
    ("stock_list_dates", "list", "stock_list_dates"),
    ("stock_snapshot_ohlc", "builder", "stock_snapshot"),
    ("stock_snapshot_trade", "builder", "stock_snapshot"),
    ("stock_snapshot_quote", "builder", "stock_snapshot"),
    ("stock_snapshot_market_value", "builder", "stock_snapshot"),
    ("stock_history_eod", "builder_streamed", "history_eod"),
    ("stock_history_ohlc", "builder_streamed", "stock_history_interval"),
    ("stock_history_trade", "builder_streamed", "stock_history_trade"),
    ("stock_history_quote", "builder_streamed", "stock_history_interval"),
    ("stock_history_trade_quote", "builder_streamed", "stock_history_trade_quote"),
    ("stock_at_time_trade", "builder_streamed", "stock_at_time"),
    ("stock_at_time_quote", "builder_streamed", "stock_at_time"),
    ("option_list_symbols", "list", "none"),
    ("option_list_dates", "builder", "option_list_dates"),
    ("option_list_expirations", "list", "symbol_list"),
    ("option_list_strikes", "list", "option_list_strikes"),
    ("option_list_contracts", "builder_streamed", "option_list_contracts"),
    ("option_snapshot_ohlc", "builder", "option_snapshot"),
    ("option_snapshot_trade", "builder", "option_snapshot_trade"),
    ("option_snapshot_quote", "builder", "option_snapshot"),
    ("option_snapshot_open_interest", "builder", "option_snapshot"),
    ("option_snapshot_market_value", "builder", "option_snapshot"),
    ("option_snapshot_greeks_implied_volatility", "builder", "option_snapshot_greeks"),
    ("option_snapshot_greeks_all", "builder", "option_snapshot_greeks"),
    ("option_snapshot_greeks_first_order", "builder", "option_snapshot_greeks"),
    ("option_snapshot_greeks_second_order", "builder", "option_snapshot_greeks"),
    ("option_snapshot_greeks_third_order", "builder", "option_snapshot_greeks"),
    ("option_history_eod", "builder_streamed", "option_history_eod"),
    ("option_history_ohlc", "builder_streamed", "option_history_ohlc"),
    ("option_history_trade", "builder_streamed", "option_history_trade"),
    ("option_history_quote", "builder_streamed", "option_history_quote"),
    ("option_history_trade_quote", "builder_streamed", "option_history_trade_quote"),
    ("option_history_open_interest", "builder_streamed", "option_history_open_interest"),
    ("option_history_greeks_eod", "builder_streamed", "option_history_greeks_eod"),
    ("option_history_greeks_all", "builder_streamed", "option_history_greeks"),
    ("option_history_trade_greeks_all", "builder_streamed", "option_history_trade_greeks"),
    ("option_history_greeks_first_order", "builder_streamed", "option_history_greeks"),
    ("option_history_trade_greeks_first_order", "builder_streamed", "option_history_trade_greeks"),
    ("option_history_greeks_second_order", "builder_streamed", "option_history_greeks"),
    ("option_history_trade_greeks_second_order", "builder_streamed", "option_history_trade_greeks"),
    ("option_history_greeks_third_order", "builder_streamed", "option_history_greeks"),
    ("option_history_trade_greeks_third_order", "builder_streamed", "option_history_trade_greeks"),
    ("option_history_greeks_implied_volatility", "builder_streamed", "option_history_greeks"),
    ("option_history_trade_greeks_implied_volatility", "builder_streamed",
     "option_history_trade_greeks"),
    ("option_at_time_trade", "builder_streamed", "option_at_time"),
    ("option_at_time_quote", "builder_streamed", "option_at_time"),
    ("index_list_symbols", "list", "none"),
    ("index_list_dates", "list", "symbol_list"),
    ("index_snapshot_ohlc", "builder", "index_snapshot"),
    ("index_snapshot_price", "builder", "index_snapshot"),
    ("index_snapshot_market_value", "builder", "index_snapshot"),
    ("index_history_eod", "builder_streamed", "history_eod"),
    ("index_history_ohlc", "builder_streamed", "index_history_ohlc"),
    ("index_history_price", "builder_streamed", "index_history_price"),
    ("index_at_time_price", "builder_streamed", "index_at_time"),
    ("calendar_open_today", "builder", "none"),
    ("calendar_on_date", "builder", "calendar_on_date"),
    ("calendar_year", "builder", "calendar_year"),
    ("interest_rate_history_eod", "builder_streamed", "history_eod"),
]


# Builder columns of the rows of kind "builder" and "builder_streamed".
#   tick      the record type of the result (a name of tick_table.TICKS; its
#             parser follows from it), or None for a list of texts (the
#             text column is `column`)
#   required  the factory's required arguments, in order ("symbols" is the
#             snapshot factories' list of symbols, a SymbolInput)
#   presets   the optional fields the factory fills: {name: value}
#   stream    the name of the row's "_stream" twin factory and builder
#   validate  required date arguments are checked before the request
#   row_size  bytes per row by which the buffered-size warning multiplies the
#             row count: a fixed figure per row, not the record's size
#
# Presets shared by the rows below.
_HISTORY_TIMES = {"start_time": "09:30:00", "end_time": "16:00:00"}
_INTERVAL = {"interval": "1s", **_HISTORY_TIMES}
_ALL_CONTRACTS = {"strike": "*", "right": "both"}
_GREEKS = {"rate_type": "sofr", "version": "latest"}
_OPTION = ("symbol", "expiration")
_EOD = ("symbol", "start_date", "end_date")
_AT_TIME = ("symbol", "start_date", "end_date", "time_of_day")
_SYMBOLS = ("symbols",)
_VENUE = {"venue": "nqb"}


# The row size of each record type. The text-list builder gives no
# large-response warning (0), and the planner never hears of it.
ROW_SIZES = {
    "TradeTick": 128, "QuoteTick": 128, "OhlcTick": 128, "TradeQuoteTick": 192, "EodTick": 192,
    "MarketValueTick": 64, "PriceTick": 64, "IndexPriceAtTimeTick": 128, "InterestRateTick": 64,
    "CalendarDay": 64, "OpenInterestTick": 64, "OptionContract": 48, "GreeksAllTick": 256,
    "GreeksFirstOrderTick": 128, "GreeksSecondOrderTick": 128, "GreeksThirdOrderTick": 128, "IvTick": 128,
    "GreeksEodTick": 384, "TradeGreeksAllTick": 320, "TradeGreeksFirstOrderTick": 192,
    "TradeGreeksSecondOrderTick": 192, "TradeGreeksThirdOrderTick": 192, "TradeGreeksImpliedVolatilityTick": 128,
    None: 0,
}


def _b(tick, required, presets=None, stream=None, validate=False, column=None):
    return {"tick": tick, "required": required, "presets": presets or {}, "stream": stream,
            "validate": validate, "column": column, "row_size": ROW_SIZES[tick]}


BUILDERS = {
    "stock_snapshot_ohlc": _b("OhlcTick", _SYMBOLS, _VENUE),
    "stock_snapshot_trade": _b("TradeTick", _SYMBOLS, _VENUE),
    "stock_snapshot_quote": _b("QuoteTick", _SYMBOLS, _VENUE),
    "stock_snapshot_market_value": _b("MarketValueTick", _SYMBOLS, _VENUE),
    "stock_history_eod": _b("EodTick", _EOD, validate=True),
    "stock_history_ohlc": _b("OhlcTick", ("symbol",), {**_INTERVAL, "venue": "nqb"}),
    "stock_history_trade": _b("TradeTick", ("symbol",), {**_HISTORY_TIMES, "venue": "nqb"},
                              stream="stock_history_trade_stream"),
    "stock_history_quote": _b("QuoteTick", ("symbol",), {**_INTERVAL, "venue": "nqb"},
                              stream="stock_history_quote_stream"),
    "stock_history_trade_quote": _b("TradeQuoteTick", ("symbol",),
                                    {**_HISTORY_TIMES, "venue": "nqb", "exclusive": True}),
    "stock_at_time_trade": _b("TradeTick", _AT_TIME, {"venue": "nqb"}, validate=True),
    "stock_at_time_quote": _b("QuoteTick", _AT_TIME, {"venue": "nqb"}, validate=True),
    "option_list_dates": _b(None, ("request_type",) + _OPTION, _ALL_CONTRACTS, column="date"),
    "option_list_contracts": _b("OptionContract", ("request_type", "date"), validate=True),
    "option_snapshot_ohlc": _b("OhlcTick", _OPTION, _ALL_CONTRACTS),
    "option_snapshot_trade": _b("TradeTick", _OPTION, _ALL_CONTRACTS),
    "option_snapshot_quote": _b("QuoteTick", _OPTION, _ALL_CONTRACTS),
    "option_snapshot_open_interest": _b("OpenInterestTick", _OPTION, _ALL_CONTRACTS),
    "option_snapshot_market_value": _b("MarketValueTick", _OPTION, _ALL_CONTRACTS),
    "option_snapshot_greeks_implied_volatility": _b("IvTick", _OPTION,
                                                    {**_ALL_CONTRACTS, **_GREEKS, "use_market_value": False}),
    "option_snapshot_greeks_all": _b("GreeksAllTick", _OPTION,
                                     {**_ALL_CONTRACTS, **_GREEKS, "use_market_value": False}),
    "option_snapshot_greeks_first_order": _b("GreeksFirstOrderTick", _OPTION,
                                             {**_ALL_CONTRACTS, **_GREEKS, "use_market_value": False}),
    "option_snapshot_greeks_second_order": _b("GreeksSecondOrderTick", _OPTION,
                                              {**_ALL_CONTRACTS, **_GREEKS, "use_market_value": False}),
    "option_snapshot_greeks_third_order": _b("GreeksThirdOrderTick", _OPTION,
                                             {**_ALL_CONTRACTS, **_GREEKS, "use_market_value": False}),
    "option_history_eod": _b("EodTick", _OPTION + ("start_date", "end_date"), _ALL_CONTRACTS, validate=True),
    "option_history_ohlc": _b("OhlcTick", _OPTION, {**_ALL_CONTRACTS, **_INTERVAL}),
    "option_history_trade": _b("TradeTick", _OPTION, {**_ALL_CONTRACTS, **_HISTORY_TIMES},
                               stream="option_history_trade_stream"),
    "option_history_quote": _b("QuoteTick", _OPTION, {**_ALL_CONTRACTS, **_INTERVAL},
                               stream="option_history_quote_stream"),
    "option_history_trade_quote": _b("TradeQuoteTick", _OPTION,
                                     {**_ALL_CONTRACTS, **_HISTORY_TIMES, "exclusive": True}),
    "option_history_open_interest": _b("OpenInterestTick", _OPTION, _ALL_CONTRACTS),
    "option_history_greeks_eod": _b("GreeksEodTick", _OPTION + ("start_date", "end_date"),
                                    {**_ALL_CONTRACTS, **_GREEKS, "underlyer_use_nbbo": False}, validate=True),
    "option_history_greeks_all": _b("GreeksAllTick", _OPTION, {**_ALL_CONTRACTS, **_INTERVAL, **_GREEKS}),
    "option_history_trade_greeks_all": _b("TradeGreeksAllTick", _OPTION,
                                          {**_ALL_CONTRACTS, **_HISTORY_TIMES, **_GREEKS}),
    "option_history_greeks_first_order": _b("GreeksFirstOrderTick", _OPTION,
                                            {**_ALL_CONTRACTS, **_INTERVAL, **_GREEKS}),
    "option_history_trade_greeks_first_order": _b("TradeGreeksFirstOrderTick", _OPTION,
                                                  {**_ALL_CONTRACTS, **_HISTORY_TIMES, **_GREEKS}),
    "option_history_greeks_second_order": _b("GreeksSecondOrderTick", _OPTION,
                                             {**_ALL_CONTRACTS, **_INTERVAL, **_GREEKS}),
    "option_history_trade_greeks_second_order": _b("TradeGreeksSecondOrderTick", _OPTION,
                                                   {**_ALL_CONTRACTS, **_HISTORY_TIMES, **_GREEKS}),
    "option_history_greeks_third_order": _b("GreeksThirdOrderTick", _OPTION,
                                            {**_ALL_CONTRACTS, **_INTERVAL, **_GREEKS}),
    "option_history_trade_greeks_third_order": _b("TradeGreeksThirdOrderTick", _OPTION,
                                                  {**_ALL_CONTRACTS, **_HISTORY_TIMES, **_GREEKS}),
    "option_history_greeks_implied_volatility": _b("IvTick", _OPTION, {**_ALL_CONTRACTS, **_INTERVAL, **_GREEKS}),
    "option_history_trade_greeks_implied_volatility": _b("TradeGreeksImpliedVolatilityTick", _OPTION,
                                                         {**_ALL_CONTRACTS, **_HISTORY_TIMES, **_GREEKS}),
    "option_at_time_trade": _b("TradeTick", _OPTION + _AT_TIME[1:], _ALL_CONTRACTS, validate=True),
    "option_at_time_quote": _b("QuoteTick", _OPTION + _AT_TIME[1:], _ALL_CONTRACTS, validate=True),
    "index_snapshot_ohlc": _b("OhlcTick", _SYMBOLS),
    "index_snapshot_price": _b("PriceTick", _SYMBOLS),
    "index_snapshot_market_value": _b("MarketValueTick", _SYMBOLS),
    "index_history_eod": _b("EodTick", _EOD, validate=True),
    "index_history_ohlc": _b("OhlcTick", _EOD, _INTERVAL, validate=True),
    "index_history_price": _b("PriceTick", ("symbol",), _INTERVAL),
    "index_at_time_price": _b("IndexPriceAtTimeTick", _AT_TIME, validate=True),
    "calendar_open_today": _b("CalendarDay", ()),
    "calendar_on_date": _b("CalendarDay", ("date",), validate=True),
    "calendar_year": _b("CalendarDay", ("year",)),
    "interest_rate_history_eod": _b("InterestRateTick", _EOD, validate=True),
}

# The rows the bulk-fetch planner may cut into bands; every other row (end of
# day, open interest, snapshots, contract lists, calendar, rates) always runs
# as one stream. Set as the "shardable" column of BUILDERS.
SHARDABLE = (
    "option_history_trade", "option_history_ohlc", "option_history_trade_quote", "option_history_quote",
    "option_history_trade_greeks_all", "option_history_trade_greeks_first_order",
    "option_history_trade_greeks_second_order", "option_history_trade_greeks_third_order",
    "option_history_trade_greeks_implied_volatility", "option_history_greeks_all",
    "option_history_greeks_first_order", "option_history_greeks_second_order", "option_history_greeks_third_order",
    "option_history_greeks_implied_volatility", "stock_history_trade", "stock_history_trade_quote",
    "stock_history_ohlc", "stock_history_quote", "index_history_price", "index_history_ohlc",
    "stock_at_time_trade", "stock_at_time_quote", "index_at_time_price", "option_at_time_trade",
    "option_at_time_quote",
)
for _name, _builder in BUILDERS.items():
    _builder["shardable"] = _name in SHARDABLE

# List columns of the rows of kind "list" (the MarketDataClient list methods).
#   args    the method's arguments in order, each (name, rule); an argument
#           fills the query field of the same name:
#             "symbols"  split_symbol_list: one or more symbols, input order
#             "symbol"   split_single_symbol: exactly one distinct symbol
#             "date"     normalize_date (never fails)
#             None       copied unchecked
#   column  the column of the answer whose texts the method returns
def _l(args, column):
    return {"args": tuple(args), "column": column}


LISTS = {
    "stock_list_symbols": _l((), "symbol"),
    "stock_list_dates": _l((("request_type", None), ("symbol", "symbols")), "date"),
    "option_list_symbols": _l((), "symbol"),
    "option_list_expirations": _l((("symbol", "symbol"),), "expiration"),
    "option_list_strikes": _l((("symbol", "symbol"), ("expiration", "date")), "strike"),
    "index_list_symbols": _l((), "symbol"),
    "index_list_dates": _l((("symbol", "symbols"),), "date"),
}
LIST_RULE_KINDS = {"symbols": "rep_string", "symbol": "rep_string", "date": "string", None: "string"}


# Wire rules of builder fields (normalised when the request runs):
#   date     YYYY-MM-DD loses its dashes; other texts go unchanged
#   time_of_day  a millisecond count or clock text becomes HH:MM:SS.mmm
#   strike   "" and "*" mean every strike
#   right    any accepted spelling becomes "call", "put" or "both"
#   (none)   copied unchanged
DATE_FIELDS = ("date", "start_date", "end_date", "expiration")


def field_rule(name):
    if name in DATE_FIELDS:
        return "date"
    if name == "time_of_day":
        return "time_of_day"
    if name in ("strike", "right"):
        return name
    return None


# Builder field kinds from the query field kinds they fill.
#   text       always holds a value (required, or preset)
#   opt_text   absent until set
#   flag       a preset boolean
#   opt_i32, opt_f64   absent until set
#   texts      a list of texts (the snapshot symbols)
def builder_fields(row):
    """The builder's fields in parameter order: required arguments, then the
    optional ones in the query's field order. Each: name, kind, rule, preset,
    and the query field (message kind and, for the contract, its member)."""
    b = BUILDERS[row["name"]]
    required = b["required"]
    query = []
    for f in named_fields(row):
        if f["kind"] == "contract_spec":
            for member in ("symbol", "expiration", "strike", "right"):
                query.append({"name": member, "kind": "opt_string" if member in ("strike", "right") else "string",
                              "contract": True})
        else:
            query.append({"name": f["name"], "kind": f["kind"], "contract": False})
    by_name = {f["name"]: f for f in query}
    out = []

    def kind_of(qf, name):
        if qf["kind"] == "rep_string":
            return "texts" if name == "symbols" else ("text" if name in required else "opt_text")
        if qf["kind"] == "string":
            return "text"
        if qf["kind"] == "opt_string":
            return "text" if (name in b["presets"] or name in required) else "opt_text"
        if qf["kind"] == "opt_bool":
            return "flag"
        return {"opt_int32": "opt_i32", "opt_double": "opt_f64"}[qf["kind"]]

    for name in required:
        qf = by_name[name]
        out.append({"name": name, "kind": kind_of(qf, name), "query": qf, "rule": field_rule(name),
                    "preset": None, "required": True})
    for qf in query:
        name = qf["name"]
        if name in required:
            continue
        out.append({"name": name, "kind": kind_of(qf, name), "query": qf, "rule": field_rule(name),
                    "preset": b["presets"].get(name), "required": False})
    return out


def builder_rows():
    return [r for r in ENDPOINTS if r["kind"] != "list"]


def list_rows():
    return [r for r in ENDPOINTS if r["kind"] == "list"]


def camel(name):
    return "".join(w.capitalize() for w in name.split("_"))


def _row(name, kind, layout):
    c = camel(name)
    return {
        "name": name,
        "camel": c,
        "method": "Get" + c,
        "path": PATH_PREFIX + "Get" + c,
        "request": c + "Request",
        "query": c + "RequestQuery",
        "stub": "get_" + name,
        "kind": kind,
        "layout": layout,
        "fields": [{"number": n, "key": k, "name": fname, "kind": fkind}
                   for n, k, fname, fkind in LAYOUTS[layout]],
    }


ENDPOINTS = [_row(*e) for e in _ENDPOINTS]


def named_fields(row):
    """The fields the client fills: every field but the unnamed ones."""
    return [f for f in row["fields"] if f["name"] is not None]


def check():
    names = [r["name"] for r in ENDPOINTS]
    assert len(names) == len(set(names)) == 60, len(names)
    kinds = [r["kind"] for r in ENDPOINTS]
    assert (kinds.count("list"), kinds.count("builder"), kinds.count("builder_streamed")) == (7, 21, 32)
    for layout, fields in LAYOUTS.items():
        numbers = [f[0] for f in fields]
        assert numbers == sorted(set(numbers)), layout
        seen = set()
        for number, key, name, kind in fields:
            assert kind in FIELD_KINDS, (layout, kind)
            assert key == number * 8 + FIELD_KINDS[kind][1], (layout, number, hex(key))
            assert name is None or name not in seen, (layout, name)
            seen.add(name)
            # The field the client never fills must be a plain string, so it
            # can never reach the wire.
            assert name is not None or kind == "string", (layout, number)
    for r in ENDPOINTS:
        assert r["camel"].lower() == r["name"].replace("_", ""), r["name"]
    assert sorted(BUILDERS) == sorted(r["name"] for r in builder_rows())
    for r in builder_rows():
        b = BUILDERS[r["name"]]
        fields = builder_fields(r)
        names = [f["name"] for f in fields]
        assert len(names) == len(set(names)), r["name"]
        for p in b["presets"]:
            assert p in names and p not in b["required"], (r["name"], p)
        for f in fields:
            # A plain query text the factory neither requires nor presets
            # would go out empty: every such field must be filled.
            assert f["kind"] != "text" or f["required"] or f["preset"] is not None, (r["name"], f["name"])
            assert f["kind"] != "texts" or f["required"], (r["name"], f["name"])
        if b["stream"]:
            assert r["kind"] == "builder_streamed" and b["stream"] == r["name"] + "_stream", r["name"]
        assert (b["tick"] is None) == (b["column"] is not None), r["name"]
        # A band is a window of dates or times: only streamed history rows
        # with a tick type have one.
        assert not b["shardable"] or (r["kind"] == "builder_streamed" and b["tick"]), r["name"]
    assert len(SHARDABLE) == len(set(SHARDABLE)) == 25 and set(SHARDABLE) <= set(BUILDERS)
    assert sorted(LISTS) == sorted(r["name"] for r in list_rows())
    for r in list_rows():
        # Every query field is filled by exactly one argument of its name,
        # through a rule that yields the field's kind.
        args = LISTS[r["name"]]["args"]
        fields = {f["name"]: f["kind"] for f in named_fields(r)}
        assert sorted(n for n, _ in args) == sorted(fields), r["name"]
        for n, rule in args:
            assert LIST_RULE_KINDS[rule] == fields[n], (r["name"], n)


check()


# ---------------------------------------------------------------- Python view
# How a Python argument is read, by parameter name (one kind per name across
# every method that has it).
PY_PARAM_KINDS = {
    "symbol": "text", "request_type": "text", "year": "text", "interval": "text", "venue": "text",
    "strike": "text", "right": "text", "rate_type": "text", "version": "text",
    "date": "date", "start_date": "date", "end_date": "date", "expiration": "date",
    "start_time": "time", "end_time": "time", "time_of_day": "time", "min_time": "time",
    "symbols": "symbols",
    "exclusive": "flag", "use_market_value": "flag", "underlyer_use_nbbo": "flag",
    "max_dte": "int", "strike_range": "int",
    "annual_dividend": "float", "rate_value": "float", "stock_price": "float",
}

# The parameters of a view method that change no row of its result: how long
# a request may take, how its progress shows. A store's dataset neither
# records nor compares them, so that a resume may give another.
PY_ROWLESS_PARAMS = frozenset({"timeout_ms", "progress"})

# The annotation of each parameter kind in signatures and stubs (what the
# converter of the kind accepts); a string enum widens its parameter's.
PY_KIND_TYPES = {
    "text": "str", "date": "str | datetime.date", "time": "str | datetime.time | datetime.datetime",
    "symbols": "str | collections.abc.Sequence[str]", "flag": "bool", "int": "int", "float": "float",
}
PY_ENUM_PARAMS = {"venue": "Venue", "interval": "Interval", "request_type": "RequestType", "right": "Right",
                  "rate_type": "RateType", "version": "Version"}

# Where a parameter exists: as a keyword of the view methods, as a setter of
# the builder class (the required ones also as arguments of `_builder`).
PY_SURFACES = ("view", "setter")

# What the blocking and awaitable view methods return:
#   typed    the typed list of the row's tick (TradeTickList ...)
#   plain    a plain Python list of tick objects (option snapshots, calendar)
#   strings  a StringList whose one column is named by the row's column
# The builder class's list() always returns the typed form (StringList for a
# text result).
PY_RESULTS = ("typed", "plain", "strings")


def py_param_type(name, kind):
    enum = PY_ENUM_PARAMS.get(name)
    return f"str | {enum}" if enum else PY_KIND_TYPES[kind]


# What the table cannot give of each MarketDataView member, from
# py_view_docs (which reads the table above):
#   doc      the blocking method's docstring after its signature, verbatim
#            (summary, the service's notes, the "Defaults (upstream):" list);
#            the awaitable adds the companion paragraph, the builder class
#            takes it as its class docstring
#   params   the parameter names in signature order
#   surfaces {param: ("view",)} for a parameter the builder class has no
#            setter for
# Every other Python column follows from the row (py_view_row).
PY_VIEW = {}  # filled by check_py()


def _py_fields(row):
    """The fields a view member's parameters fill: the builder's (list rows:
    the list method's arguments), in the table's order."""
    if row["kind"] == "list":
        return [{"name": n, "required": True, "preset": None, "kind": "text"} for n, _ in LISTS[row["name"]]["args"]]
    return builder_fields(row)


def _py_view():
    import py_view_docs as d
    out = {}
    for row in ENDPOINTS:
        name = row["name"]
        out[name] = {"doc": d.blocking_doc(name, d.FILL),
                     "params": d.signature_order(f["name"] for f in _py_fields(row)),
                     "surfaces": {p: ("view",) for p in d.VIEW_ONLY.get(name, ())}}
    return out


def py_view_result(name):
    """The view result kind the table gives a row: text results are
    StringLists, the option snapshots and the calendar plain lists."""
    row = next(r for r in ENDPOINTS if r["name"] == name)
    if row["kind"] == "list" or BUILDERS[name]["tick"] is None:
        return "strings"
    if name.startswith("option_snapshot_") or name.startswith("calendar_"):
        return "plain"
    return "typed"


def py_result_column(name):
    row = next(r for r in ENDPOINTS if r["name"] == name)
    return LISTS[name]["column"] if row["kind"] == "list" else BUILDERS[name]["column"]


def py_view_params(row):
    """The Python parameters of a view method in signature order, each with
    its Python kind, whether it is required, its annotation, the surfaces it
    exists on and, for a flag, the default its omission applies in the
    blocking form."""
    name = row["name"]
    view = PY_VIEW[name]
    by_name = {f["name"]: f for f in _py_fields(row)}
    if set(view["surfaces"]) - set(by_name):
        raise SystemExit(f"{name}: surfaces of no parameter {sorted(set(view['surfaces']) - set(by_name))}")
    out = []
    for p in view["params"]:
        f = by_name[p]
        kind = PY_PARAM_KINDS[p]
        surfaces = view["surfaces"].get(p, PY_SURFACES)
        if f["required"] and surfaces != PY_SURFACES:
            raise SystemExit(f"{name}.{p}: a required parameter is on every surface")
        out.append({"name": p, "kind": kind, "required": f["required"], "builder_kind": f["kind"],
                    "py_type": py_param_type(p, kind), "flag_default": f["preset"] if kind == "flag" else None,
                    "surfaces": surfaces})
    required = [p["required"] for p in out]
    if required != sorted(required, reverse=True):
        raise SystemExit(f"{name}: a required parameter after an optional one")
    return out


def py_view_row(row):
    """Every Python column of one view member."""
    name = row["name"]
    tick = None if row["kind"] == "list" else BUILDERS[name]["tick"]
    streamable = py_streamable(name)
    shardable = row["kind"] != "list" and BUILDERS[name]["shardable"]
    return {"name": name, "camel": row["camel"], "view_result": py_view_result(name),
            "column": py_result_column(name), "list_type": f"{tick}List" if tick else "StringList",
            "builder_class": row["camel"] + "Builder",
            "stream": ("long" if shardable else "short") if streamable else None,
            "params": py_view_params(row), "tick": tick, "streamable": streamable, "shardable": shardable,
            "list_call": row["kind"] == "list", "doc": PY_VIEW[name]["doc"]}


def py_view_rows():
    return [r for r in ENDPOINTS if r["name"] in PY_VIEW]


# The day parameters that date a view method's request: one day when it
# takes "date" (a range then only widens it), else a range of days, else none.
PY_DAY_PARAMS = (("date",), ("start_date", "end_date"))


def py_day_params(params):
    for day in PY_DAY_PARAMS:
        if set(day) <= set(params):
            return day
    return ()


def py_history_rows():
    """The view methods whose result is a tick list, as the layers above the
    view see them (vantrel._endpoints): name, list class, the blocking
    method's parameter names in signature order and the kind of each (a
    key of PY_KIND_TYPES, or "progress"), those of them a call must give
    (the required ones), those that change no row (PY_ROWLESS_PARAMS), day
    parameters, and whether the library may cut the request into time
    bands."""
    out = []
    for row in py_view_rows():
        v = py_view_row(row)
        if v["view_result"] != "typed":
            continue
        params = tuple(p["name"] for p in v["params"])
        # The keywords the binding adds after the row's own (market_data/methods.hpp).
        added = (("timeout_ms", "int"),) + ((("progress", "progress"),) if v["shardable"] else ())
        every = params + tuple(n for n, _ in added)
        out.append({"name": v["name"], "list_class": v["list_type"], "params": every,
                    "kinds": tuple(PY_PARAM_KINDS[n] for n in params) + tuple(k for _, k in added),
                    "required": tuple(p["name"] for p in v["params"] if p["required"]),
                    "rowless": tuple(n for n in every if n in PY_ROWLESS_PARAMS),
                    "day_params": py_day_params(params), "splits": v["shardable"]})
    return out


def py_streamable(name):
    """Whether the builder class has stream and stream_async: the history,
    at-time, end-of-day and interest-rate builders and the contract list."""
    return "_history_" in name or "_at_time_" in name or name == "option_list_contracts"


def check_py():
    PY_VIEW.update(_py_view())
    for r in ENDPOINTS:
        # A streamed Python builder needs the core's streamed terminals.
        assert py_streamable(r["name"]) == (r["kind"] == "builder_streamed"), r["name"]
        # Every parameter of every row has its Python kind.
        names = [f["name"] for f in _py_fields(r)]
        assert set(names) <= set(PY_PARAM_KINDS), (r["name"], set(names) - set(PY_PARAM_KINDS))
    rows = [py_view_row(r) for r in ENDPOINTS]
    results = collections.Counter(v["view_result"] for v in rows)
    assert results == {"typed": 39, "plain": 13, "strings": 8}, results
    assert sum(v["stream"] is not None for v in rows) == 32
    # Each parameter marked as changing no row is one a tick method takes.
    assert PY_ROWLESS_PARAMS <= {n for r in py_history_rows() for n in r["params"]}, PY_ROWLESS_PARAMS


check_py()
