"""The Python surface of MarketDataView and of the builder classes, per
endpoint of endpoint_table.ENDPOINTS: the parameters of every form, what each
form returns, the builder class, and the documentation texts.

Data only, read by the generator of the view methods and builder classes;
nothing here is rendered twice: the family texts (the awaitable paragraph,
the `_builder` method text, the setter, list and stream texts) stand once and
take the endpoint's name.

PY_SURFACE[name]:
  params        the endpoint's parameters in signature order (required ones
                first), without `timeout_ms`, which every form has last: a
                keyword of the view and `_async` methods defaulting to None,
                and a setter of every builder class. Each a Param:
                  name, kind (one of KINDS), required,
                  default        the default the blocking method shows ("None",
                                 "True", "False"); None for a required one
                  async_default  the default the `_async` method shows
                  surfaces       where it exists: "view" (a parameter of the
                                 blocking and `_async` methods, and a required
                                 one also of `_builder`), "setter" (a setter
                                 of the builder class)
  view          what the blocking method returns (the awaitable of the
                `_async` method yields the same): {"kind": "typed" |
                "plain" | "strings", "class": the Python class
                ("TradeTickList", "list", "StringList"), "item": the class of
                one row, "column": the StringList's column or None}
  builder_class the builder class's name
  builder_list  what the builder's list() returns (and list_async() yields):
                {"class", "item", "column"}, always the typed wrapper
  stream        None when the builder class has no stream/stream_async, else
                the form of their docstrings: "long" (with the bulk-fetch
                sentence, the rows the planner may cut into bands) or "short"

VIEW_DOCS[name]: the documentation body of the blocking method (the text
after its signature), which is also the builder class's docstring:
  summary   one line
  body      lines, in order ("" is an empty line)
  defaults  ((parameter, value), ...): the "Defaults (upstream):" list, text
            values as str, flags as bool; () for none

A piece whose wording is ours to choose is an Open: the fixed text around it
and what it must say; the renderers take the chosen texts as `fill`, keyed by
Open.key, and refuse to render without them (see open_pieces()).
"""
import collections

import endpoint_table


class Open:
    """Text still to be worded: `starts` + fill[key] + `ends`, saying `says`."""

    __slots__ = ("key", "says", "starts", "ends")

    def __init__(self, key, says, starts="", ends=""):
        self.key, self.says, self.starts, self.ends = key, says, starts, ends

    def __repr__(self):
        return f"Open({self.key!r})"


# ------------------------------------------------------------- parameters
# How a Python argument is read, by parameter name: the endpoint table's one
# kind per name (int is a signed 32-bit count, float a double; `timeout_ms`,
# an unsigned 64-bit count of milliseconds, is not listed).
KINDS = tuple(endpoint_table.PY_KIND_TYPES)
PARAM_KINDS = endpoint_table.PY_PARAM_KINDS

Param = collections.namedtuple("Param", "name kind required default async_default surfaces")
P = Param
SURFACES = ("view", "setter")
BOTH = SURFACES
# The date list's view methods send strike and right; its builder class has
# no setter for them, so its requests always carry the service's defaults.
VIEW_ONLY = ("view",)


def typed(item):
    return {"kind": "typed", "class": item + "List", "item": item, "column": None}


def plain(item):
    return {"kind": "plain", "class": "list", "item": item, "column": None}


def strings(column):
    return {"kind": "strings", "class": "StringList", "item": "str", "column": column}


def _s(params, view, builder_list, stream):
    cls = builder_list
    return {
        "params": params,
        "view": view,
        "builder_list": {"class": cls, "item": "str" if cls == "StringList" else cls[:-len("List")],
                         "column": view["column"]},
        "stream": stream,
    }


PY_SURFACE = {
    "stock_list_symbols": _s(
        (),
        strings("symbol"),
        builder_list="StringList", stream=None),
    "stock_list_dates": _s(
        (
            P("request_type", "text", True, None, None, BOTH),
            P("symbol", "text", True, None, None, BOTH),
        ),
        strings("date"),
        builder_list="StringList", stream=None),
    "stock_snapshot_ohlc": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("OhlcTick"),
        builder_list="OhlcTickList", stream=None),
    "stock_snapshot_trade": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("TradeTick"),
        builder_list="TradeTickList", stream=None),
    "stock_snapshot_quote": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("QuoteTick"),
        builder_list="QuoteTickList", stream=None),
    "stock_snapshot_market_value": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("MarketValueTick"),
        builder_list="MarketValueTickList", stream=None),
    "stock_history_eod": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
        ),
        typed("EodTick"),
        builder_list="EodTickList", stream='short'),
    "stock_history_ohlc": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("OhlcTick"),
        builder_list="OhlcTickList", stream='long'),
    "stock_history_trade": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeTick"),
        builder_list="TradeTickList", stream='long'),
    "stock_history_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("QuoteTick"),
        builder_list="QuoteTickList", stream='long'),
    "stock_history_trade_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("exclusive", "flag", False, "True", "None", BOTH),
            P("venue", "text", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeQuoteTick"),
        builder_list="TradeQuoteTickList", stream='long'),
    "stock_at_time_trade": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("time_of_day", "time", True, None, None, BOTH),
            P("venue", "text", False, "None", "None", BOTH),
        ),
        typed("TradeTick"),
        builder_list="TradeTickList", stream='long'),
    "stock_at_time_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("time_of_day", "time", True, None, None, BOTH),
            P("venue", "text", False, "None", "None", BOTH),
        ),
        typed("QuoteTick"),
        builder_list="QuoteTickList", stream='long'),
    "option_list_symbols": _s(
        (),
        strings("symbol"),
        builder_list="StringList", stream=None),
    "option_list_dates": _s(
        (
            P("request_type", "text", True, None, None, BOTH),
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", VIEW_ONLY),
            P("right", "text", False, "None", "None", VIEW_ONLY),
        ),
        strings("date"),
        builder_list="StringList", stream=None),
    "option_list_expirations": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
        ),
        strings("expiration"),
        builder_list="StringList", stream=None),
    "option_list_strikes": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
        ),
        strings("strike"),
        builder_list="StringList", stream=None),
    "option_list_contracts": _s(
        (
            P("request_type", "text", True, None, None, BOTH),
            P("date", "date", True, None, None, BOTH),
            P("symbol", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
        ),
        typed("OptionContract"),
        builder_list="OptionContractList", stream='short'),
    "option_snapshot_ohlc": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        plain("OhlcTick"),
        builder_list="OhlcTickList", stream=None),
    "option_snapshot_trade": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        plain("TradeTick"),
        builder_list="TradeTickList", stream=None),
    "option_snapshot_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        plain("QuoteTick"),
        builder_list="QuoteTickList", stream=None),
    "option_snapshot_open_interest": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        plain("OpenInterestTick"),
        builder_list="OpenInterestTickList", stream=None),
    "option_snapshot_market_value": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        plain("MarketValueTick"),
        builder_list="MarketValueTickList", stream=None),
    "option_snapshot_greeks_implied_volatility": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("stock_price", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
            P("use_market_value", "flag", False, "False", "None", BOTH),
        ),
        plain("IvTick"),
        builder_list="IvTickList", stream=None),
    "option_snapshot_greeks_all": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("stock_price", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
            P("use_market_value", "flag", False, "False", "None", BOTH),
        ),
        plain("GreeksAllTick"),
        builder_list="GreeksAllTickList", stream=None),
    "option_snapshot_greeks_first_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("stock_price", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
            P("use_market_value", "flag", False, "False", "None", BOTH),
        ),
        plain("GreeksFirstOrderTick"),
        builder_list="GreeksFirstOrderTickList", stream=None),
    "option_snapshot_greeks_second_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("stock_price", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
            P("use_market_value", "flag", False, "False", "None", BOTH),
        ),
        plain("GreeksSecondOrderTick"),
        builder_list="GreeksSecondOrderTickList", stream=None),
    "option_snapshot_greeks_third_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("stock_price", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
            P("use_market_value", "flag", False, "False", "None", BOTH),
        ),
        plain("GreeksThirdOrderTick"),
        builder_list="GreeksThirdOrderTickList", stream=None),
    "option_history_eod": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
        ),
        typed("EodTick"),
        builder_list="EodTickList", stream='short'),
    "option_history_ohlc": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("OhlcTick"),
        builder_list="OhlcTickList", stream='long'),
    "option_history_trade": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeTick"),
        builder_list="TradeTickList", stream='long'),
    "option_history_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("QuoteTick"),
        builder_list="QuoteTickList", stream='long'),
    "option_history_trade_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("exclusive", "flag", False, "True", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeQuoteTick"),
        builder_list="TradeQuoteTickList", stream='long'),
    "option_history_open_interest": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("OpenInterestTick"),
        builder_list="OpenInterestTickList", stream='short'),
    "option_history_greeks_eod": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("underlyer_use_nbbo", "flag", False, "False", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
        ),
        typed("GreeksEodTick"),
        builder_list="GreeksEodTickList", stream='short'),
    "option_history_greeks_all": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("GreeksAllTick"),
        builder_list="GreeksAllTickList", stream='long'),
    "option_history_trade_greeks_all": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeGreeksAllTick"),
        builder_list="TradeGreeksAllTickList", stream='long'),
    "option_history_greeks_first_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("GreeksFirstOrderTick"),
        builder_list="GreeksFirstOrderTickList", stream='long'),
    "option_history_trade_greeks_first_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeGreeksFirstOrderTick"),
        builder_list="TradeGreeksFirstOrderTickList", stream='long'),
    "option_history_greeks_second_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("GreeksSecondOrderTick"),
        builder_list="GreeksSecondOrderTickList", stream='long'),
    "option_history_trade_greeks_second_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeGreeksSecondOrderTick"),
        builder_list="TradeGreeksSecondOrderTickList", stream='long'),
    "option_history_greeks_third_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("GreeksThirdOrderTick"),
        builder_list="GreeksThirdOrderTickList", stream='long'),
    "option_history_trade_greeks_third_order": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeGreeksThirdOrderTick"),
        builder_list="TradeGreeksThirdOrderTickList", stream='long'),
    "option_history_greeks_implied_volatility": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("IvTick"),
        builder_list="IvTickList", stream='long'),
    "option_history_trade_greeks_implied_volatility": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("annual_dividend", "float", False, "None", "None", BOTH),
            P("rate_type", "text", False, "None", "None", BOTH),
            P("rate_value", "float", False, "None", "None", BOTH),
            P("version", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("TradeGreeksImpliedVolatilityTick"),
        builder_list="TradeGreeksImpliedVolatilityTickList", stream='long'),
    "option_at_time_trade": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("time_of_day", "time", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
        ),
        typed("TradeTick"),
        builder_list="TradeTickList", stream='long'),
    "option_at_time_quote": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("expiration", "date", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("time_of_day", "time", True, None, None, BOTH),
            P("strike", "text", False, "None", "None", BOTH),
            P("right", "text", False, "None", "None", BOTH),
            P("max_dte", "int", False, "None", "None", BOTH),
            P("strike_range", "int", False, "None", "None", BOTH),
        ),
        typed("QuoteTick"),
        builder_list="QuoteTickList", stream='long'),
    "index_list_symbols": _s(
        (),
        strings("symbol"),
        builder_list="StringList", stream=None),
    "index_list_dates": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
        ),
        strings("date"),
        builder_list="StringList", stream=None),
    "index_snapshot_ohlc": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("OhlcTick"),
        builder_list="OhlcTickList", stream=None),
    "index_snapshot_price": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("PriceTick"),
        builder_list="PriceTickList", stream=None),
    "index_snapshot_market_value": _s(
        (
            P("symbols", "symbols", True, None, None, BOTH),
            P("min_time", "time", False, "None", "None", BOTH),
        ),
        typed("MarketValueTick"),
        builder_list="MarketValueTickList", stream=None),
    "index_history_eod": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
        ),
        typed("EodTick"),
        builder_list="EodTickList", stream='short'),
    "index_history_ohlc": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
        ),
        typed("OhlcTick"),
        builder_list="OhlcTickList", stream='long'),
    "index_history_price": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("date", "date", False, "None", "None", BOTH),
            P("interval", "text", False, "None", "None", BOTH),
            P("start_time", "time", False, "None", "None", BOTH),
            P("end_time", "time", False, "None", "None", BOTH),
            P("start_date", "date", False, "None", "None", BOTH),
            P("end_date", "date", False, "None", "None", BOTH),
        ),
        typed("PriceTick"),
        builder_list="PriceTickList", stream='long'),
    "index_at_time_price": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
            P("time_of_day", "time", True, None, None, BOTH),
        ),
        typed("IndexPriceAtTimeTick"),
        builder_list="IndexPriceAtTimeTickList", stream='long'),
    "calendar_open_today": _s(
        (),
        plain("CalendarDay"),
        builder_list="CalendarDayList", stream=None),
    "calendar_on_date": _s(
        (
            P("date", "date", True, None, None, BOTH),
        ),
        plain("CalendarDay"),
        builder_list="CalendarDayList", stream=None),
    "calendar_year": _s(
        (
            P("year", "text", True, None, None, BOTH),
        ),
        plain("CalendarDay"),
        builder_list="CalendarDayList", stream=None),
    "interest_rate_history_eod": _s(
        (
            P("symbol", "text", True, None, None, BOTH),
            P("start_date", "date", True, None, None, BOTH),
            P("end_date", "date", True, None, None, BOTH),
        ),
        typed("InterestRateTick"),
        builder_list="InterestRateTickList", stream='short'),
}
for _name, _surface in PY_SURFACE.items():
    _surface["builder_class"] = endpoint_table.camel(_name) + "Builder"


# ------------------------------------------------------------ documentation
# What the stock, index, rate, calendar and list methods fetch, in a few
# words: the meaning their summary line must carry (its wording is ours).
FETCHES = {
    "stock_list_symbols": "every traded stock symbol",
    "stock_list_dates": "the dates with data of one stock for a request type",
    "stock_snapshot_ohlc": "current-day OHLC of one or more stocks",
    "stock_snapshot_trade": "last trade of one or more stocks",
    "stock_snapshot_quote": "last quote of one or more stocks",
    "stock_snapshot_market_value": "last market value of one or more stocks",
    "stock_history_eod": "one end-of-day report per trading day in a date range",
    "stock_history_ohlc": "intraday OHLC bars",
    "stock_history_trade": "every trade",
    "stock_history_quote": "quotes, every one or one per interval",
    "stock_history_trade_quote": "every trade paired with the quote in force at the trade",
    "stock_at_time_trade": "the trade at one time of day on each day of a range",
    "stock_at_time_quote": "the quote at one time of day on each day of a range",
    "index_list_symbols": "every index symbol",
    "index_list_dates": "the dates with data of one index",
    "index_snapshot_ohlc": "current-day OHLC of one or more indices",
    "index_snapshot_price": "last price of one or more indices",
    "index_snapshot_market_value": "last market value of one or more indices",
    "index_history_eod": "end-of-day reports of an index over a date range",
    "index_history_ohlc": "intraday OHLC bars of an index",
    "index_history_price": "intraday price reports of an index",
    "index_at_time_price": "the index price at one time of day on each day of a range",
    "calendar_open_today": "today's market schedule",
    "calendar_on_date": "the market schedule of one date",
    "calendar_year": "the holidays and early-close days of one year",
    "interest_rate_history_eod": "end-of-day values of one interest rate over a date range",
}

# The notes on the data that follow the summary of those methods are ours to
# write as well (they may be empty).


def _open_doc(name):
    summary = Open(f"{name}.summary", f"one line: what the method fetches ({FETCHES[name]})")
    notes = Open(f"{name}.notes", "the notes on the data, as lines; may be empty")
    return summary, (notes,)


# One sentence after the underlying-price line of the greeks texts (and after
# the implied-volatility snapshot's third line), on the same line and one
# blank after it: where the service documents how its greeks are calculated.
# One wording serves every place.
GREEKS_SENTENCE = "greeks_sentence"
_GREEKS_SAYS = "one sentence pointing the reader to the service's documentation of how greeks are calculated"


def _greeks_line(starts):
    return Open(GREEKS_SENTENCE, _GREEKS_SAYS, starts=starts)


_ALL = (("strike", "*"), ("right", "both"))
_TIMES = (("start_time", "09:30:00"), ("end_time", "16:00:00"))
_INTERVAL = (("interval", "1s"),) + _TIMES
_GREEKS = (("rate_type", "sofr"), ("version", "latest"))
_VENUE = (("venue", "nqb"),)
# The stock and index defaults in one order for every method: interval, start
# and end time, venue, exclusive (the order their builders declare them in).


def _d(summary, body, defaults=()):
    return {"summary": summary, "body": tuple(body), "defaults": tuple(defaults)}


VIEW_DOCS = {
    "stock_list_symbols": _d(*_open_doc("stock_list_symbols")),
    "stock_list_dates": _d(*_open_doc("stock_list_dates")),
    "stock_snapshot_ohlc": _d(*_open_doc("stock_snapshot_ohlc"), _VENUE),
    "stock_snapshot_trade": _d(*_open_doc("stock_snapshot_trade"), _VENUE),
    "stock_snapshot_quote": _d(*_open_doc("stock_snapshot_quote"), _VENUE),
    "stock_snapshot_market_value": _d(*_open_doc("stock_snapshot_market_value"), _VENUE),
    # The one summary of these methods whose wording is fixed; its notes are ours.
    "stock_history_eod": _d(
        "Fetch end-of-day stock data for a date range. Returns OHLCV + bid/ask per trading day.",
        _open_doc("stock_history_eod")[1]),
    "stock_history_ohlc": _d(*_open_doc("stock_history_ohlc"), _INTERVAL + _VENUE),
    "stock_history_trade": _d(*_open_doc("stock_history_trade"), _TIMES + _VENUE),
    "stock_history_quote": _d(*_open_doc("stock_history_quote"), _INTERVAL + _VENUE),
    "stock_history_trade_quote": _d(*_open_doc("stock_history_trade_quote"), _TIMES + _VENUE + (("exclusive", True),)),
    "stock_at_time_trade": _d(*_open_doc("stock_at_time_trade"), _VENUE),
    "stock_at_time_quote": _d(*_open_doc("stock_at_time_quote"), _VENUE),
    "option_list_symbols": _d(
        "List all available option underlying symbols.",
        (
            "A symbol can be defined as a unique identifier for a stock / underlying asset. Common terms also "
            "include: root, ticker, and underlying. This endpoint returns all traded symbols for options. "
            "This endpoint is updated overnight.",
        ),
        ()),
    "option_list_dates": _d(
        "List available dates for an option contract by request type.",
        (
            "Lists all dates of data that are available for an option with a given symbol, request type, and "
            "expiration.",
            "This endpoint is updated overnight.",
        ),
        _ALL),
    "option_list_expirations": _d(
        "List available expiration dates for an option underlying.",
        (
            "Lists all dates of expirations that are available for an option with a given symbol.",
            "This endpoint is updated overnight.",
        ),
        ()),
    "option_list_strikes": _d(
        "List available strike prices for an option at a given expiration.",
        (
            "Lists all strikes that are available for an option with a given symbol and expiration date.",
            "This endpoint is updated overnight.",
        ),
        ()),
    "option_list_contracts": _d(
        "List all option contracts traded or quoted on a given date, optionally filtered to a symbol.",
        (
            "Lists all contracts that were traded or quoted on a particular date.",
            "",
            "If the ``symbol`` parameter is specified, the returned contracts will be filtered to match the "
            "symbol.",
            "When ``symbol`` is omitted the full universe of contracts for that date is returned.",
            "This endpoint is updated real-time.",
        ),
        ()),
    "option_snapshot_ohlc": _d(
        "Get the latest OHLC snapshot for an option contract.",
        (
            "- Retrieve a real-time last ohlc of an option contract for the trading day.",
        ),
        _ALL),
    "option_snapshot_trade": _d(
        "Get the latest trade snapshot for an option contract.",
        (
            "- Retrieve the real-time last trade of an option contract.",
            "- This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL),
    "option_snapshot_quote": _d(
        "Get the latest NBBO quote snapshot for an option contract.",
        (
            "- Retrieve a real-time last NBBO quote of an option contract.",
            "- This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL),
    "option_snapshot_open_interest": _d(
        "Get the latest open interest snapshot for an option contract.",
        (
            "- Retrieve the last open interest message of an option contract.",
            "- Open interest is reported around 06:30 ET every morning by OPRA and reflects the open interest "
            "at the end of the previous trading day.",
            "- This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL),
    "option_snapshot_market_value": _d(
        "Get the latest market value snapshot for an option contract.",
        (
            "* Returns a real-time market value derived from the last NBBO quote of an option contract.",
        ),
        _ALL),
    # Three lines without the leading dash of the other greeks texts, cut mid-sentence.
    "option_snapshot_greeks_implied_volatility": _d(
        "Get implied volatility snapshot for an option contract (from Orvalis server).",
        (
            "Returns implied volatilies calculated using the national best bid, mid, and ask price",
            "of the option respectively. The underlying price represents whatever the last underlying price "
            "was at the",
            _greeks_line("``underlying_timestamp`` field. "),
        ),
        _ALL + _GREEKS + (("use_market_value", False),)),
    "option_snapshot_greeks_all": _d(
        "Get all Greeks snapshot for an option contract (from Orvalis server).",
        (
            "- Retrieve a real-time last greeks calculation for all option contracts that lie on a provided "
            "expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL + _GREEKS + (("use_market_value", False),)),
    "option_snapshot_greeks_first_order": _d(
        "Get first-order Greeks snapshot (delta, theta, rho) for an option contract.",
        (
            "- Retrieve a real-time last greeks calculation for all option contracts that lie on a provided "
            "expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL + _GREEKS + (("use_market_value", False),)),
    "option_snapshot_greeks_second_order": _d(
        "Get second-order Greeks snapshot (gamma, vanna, charm) for an option contract.",
        (
            "- Retrieve a real-time last second order greeks calculation for all option contracts that lie on "
            "a provided expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL + _GREEKS + (("use_market_value", False),)),
    "option_snapshot_greeks_third_order": _d(
        "Get third-order Greeks snapshot (speed, color, ultima) for an option contract.",
        (
            "- Retrieve a real-time last third order greeks calculation for all option contracts that lie on "
            "a provided expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        ),
        _ALL + _GREEKS + (("use_market_value", False),)),
    "option_history_eod": _d(
        "Fetch end-of-day option data for a contract over a date range.",
        (
            "- Since OPRA does not provide a national EOD report for options, Orvalis generates a national "
            "EOD report at 17:15 ET each day.",
            "- ``created`` represents the datetime the report was generated and ``last_trade`` represents the "
            "datetime of the last trade. ",
            "- The quote in the response represents the last NBBO reported by OPRA at the time of report "
            "generation. ",
            "- You can read more about EOD & OHLC data here.",
        ),
        _ALL),
    "option_history_ohlc": _d(
        "Fetch intraday OHLC bars for an option contract.",
        (
            "- Aggregated OHLC bars that use SIP rules for each bar. ",
            "- Time timestamp of the bar represents the opening time of the bar. For a trade to be part of "
            "the bar:  ``bar timestamp`` <= ``trade time`` < ``bar timestamp + interval``.",
            "- Multi-day requests are limited to 1 month of data.",
        ),
        _ALL + _INTERVAL),
    "option_history_trade": _d(
        "Fetch all trades for an option contract on a given date.",
        (
            "- Returns every trade reported by OPRA. ",
            "- Trade condition mappings can be found here.",
            "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.",
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES),
    "option_history_quote": _d(
        "Fetch NBBO quotes for an option contract on a given date.",
        (
            "- Returns every NBBO quote reported by OPRA. ",
            "- If the ``interval`` parameter is specified, the quote for each interval represents the last "
            "quote at the interval's timestamp.",
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _INTERVAL),
    "option_history_trade_quote": _d(
        "Fetch combined trade + quote ticks for an option contract.",
        (
            "- Returns every trade reported by OPRA paired with the last NBBO quote reported by OPRA at the "
            "time of trade.",
            "- A quote is matched with a trade if its timestamp ``<=`` the trade timestamp. ",
            "- To match trades with quotes timestamps that are ``<`` the trade timestamp, specify the "
            "``exclusive``parameter to ``true``. After thorough testing, we have determined that using "
            "``exclusive=true`` might yield better results for various applications.",
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES + (("exclusive", True),)),
    "option_history_open_interest": _d(
        "Fetch open interest history for an option contract.",
        (
            "- Open Interest is normally reported once per day by OPRA at approximately 06:30 ET.",
            "- A new open interest message might not be sent by OPRA if there is no open interest for the "
            "option contract.",
            "- The reported open interest represents the open interest at the end of the previous trading day.",
        ),
        _ALL),
    "option_history_greeks_eod": _d(
        "Fetch end-of-day Greeks history for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Uses Orvalis's EOD reports that get generated at 17:15 ET each day. The closing option price "
            "and closing underlying price are used for the greeks calculation.",
            "- **Any ``expiration=*`` request must be made day by day.**",
        ),
        _ALL + _GREEKS + (("underlyer_use_nbbo", False),)),
    "option_history_greeks_all": _d(
        "Fetch all Greeks history for an option contract (intraday, sampled by interval).",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration. ",
            "- Calculated using the option and underlying midpoint price. If an interval size is specified "
            "(*highly recommended*), the option quote used in the calculation follows the same rules as the "
            "quote endpoint. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data.",
        ),
        _ALL + _INTERVAL + _GREEKS),
    "option_history_trade_greeks_all": _d(
        "Fetch all Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration. ",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES + _GREEKS),
    "option_history_greeks_first_order": _d(
        "Fetch first-order Greeks history (intraday, sampled by interval).",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration. ",
            "- Calculated using the option and underlying midpoint price. If an interval size is specified "
            "(*highly recommended*), the option quote used in the calculation follows the same rules as the "
            "quote endpoint. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data.",
        ),
        _ALL + _INTERVAL + _GREEKS),
    "option_history_trade_greeks_first_order": _d(
        "Fetch first-order Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES + _GREEKS),
    "option_history_greeks_second_order": _d(
        "Fetch second-order Greeks history (intraday, sampled by interval).",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration. ",
            "- Calculated using the option and underlying midpoint price. If an interval size is specified "
            "(*highly recommended*), the option quote used in the calculation follows the same rules as the "
            "quote endpoint. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data.",
        ),
        _ALL + _INTERVAL + _GREEKS),
    "option_history_trade_greeks_second_order": _d(
        "Fetch second-order Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES + _GREEKS),
    "option_history_greeks_third_order": _d(
        "Fetch third-order Greeks history (intraday, sampled by interval).",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration. ",
            "- Calculated using the option and underlying midpoint price. If an interval size is specified "
            "(*highly recommended*), the option quote used in the calculation follows the same rules as the "
            "quote endpoint. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data.",
        ),
        _ALL + _INTERVAL + _GREEKS),
    "option_history_trade_greeks_third_order": _d(
        "Fetch third-order Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES + _GREEKS),
    "option_history_greeks_implied_volatility": _d(
        "Fetch implied volatility history (intraday, sampled by interval).",
        (
            "- Returns implied volatilies calculated using the national best bid, mid, and ask price of the "
            "option respectively. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data.",
        ),
        _ALL + _INTERVAL + _GREEKS),
    "option_history_trade_greeks_implied_volatility": _d(
        "Fetch implied volatility on each trade for an option contract.",
        (
            "- Returns implied volatilies calculated using the trade reported by OPRA. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        ),
        _ALL + _TIMES + _GREEKS),
    "option_at_time_trade": _d(
        "Fetch the trade at a specific time of day across a date range for an option.",
        (
            "- Returns the last trade reported by OPRA at a specified millisecond of the day.",
            "- Trade condition mappings can be found here.",
            "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.",
            "- The ``time_of_day``parameter represents the 00:00:00.000 ET that the trade should be provided "
            "for.",
        ),
        _ALL),
    "option_at_time_quote": _d(
        "Fetch the quote at a specific time of day across a date range for an option.",
        (
            "- Returns the last NBBO quote reported by OPRA at a specified millisecond of the day.",
            "- The ``time_of_day``parameter represents the 00:00:00.000 ET that the quote should be provided "
            "for.",
        ),
        _ALL),
    "index_list_symbols": _d(*_open_doc("index_list_symbols")),
    "index_list_dates": _d(*_open_doc("index_list_dates")),
    "index_snapshot_ohlc": _d(*_open_doc("index_snapshot_ohlc")),
    "index_snapshot_price": _d(*_open_doc("index_snapshot_price")),
    "index_snapshot_market_value": _d(*_open_doc("index_snapshot_market_value")),
    "index_history_eod": _d(*_open_doc("index_history_eod")),
    "index_history_ohlc": _d(*_open_doc("index_history_ohlc"), _INTERVAL),
    "index_history_price": _d(*_open_doc("index_history_price"), _INTERVAL),
    "index_at_time_price": _d(*_open_doc("index_at_time_price")),
    "calendar_open_today": _d(*_open_doc("calendar_open_today")),
    "calendar_on_date": _d(*_open_doc("calendar_on_date")),
    "calendar_year": _d(*_open_doc("calendar_year")),
    "interest_rate_history_eod": _d(*_open_doc("interest_rate_history_eod")),
}


# ------------------------------------------------------ the family's texts
# The `_async` method: the blocking body, two empty lines, then this
# paragraph; its second line is ours and must end so that it reads on into
# the third.
ASYNC_PARAGRAPH = (
    "Async companion — returns an awaitable (`asyncio.Future`).",
    Open("async_runtime_line", "that the awaitable shares the one runtime of the sync variant", ends="; no"),
    "second runtime is created per call.",
)

# The `_builder` method of every endpoint, plain lists and string lists alike.
BUILDER_METHOD_DOC = (
    "Create a fluent-builder for `{name}`. Chain setters then call `.list()`\n"
    "(or `.list_async()`) to execute the request; the returned typed list\n"
    "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
    "/ `.to_pandas()` / `.to_polars()`.\n"
    "\n"
    "See `{name}()` for the sync signature; `{name}_async()` for the awaitable companion."
)

# Setters: one per parameter with the "setter" surface (optional ones in
# parameter order, then the required ones), then timeout_ms. The symbols
# setter's text names `symbol`.
SETTER_DOCS = {
    "required": "Replace the required `{name}` on the pending request.",
    "optional": "Set `{name}` on the pending request.",
}
TIMEOUT_SETTER_DOC = "Apply a per-request deadline in milliseconds."

_CHAIN = ("\n\nChain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
          "on the result to convert to the downstream representation.")
LIST_DOCS = {
    "typed": "Execute the request and return a typed list wrapper." + _CHAIN,
    "strings": "Execute the request and return a typed `StringList` wrapper." + _CHAIN,
}
LIST_ASYNC_DOCS = {
    "typed": "Async companion to `list()` — awaitable yields the typed list wrapper.",
    "strings": "Async companion to `list()` — awaitable yields the `StringList` wrapper.",
}

# stream and stream_async: one line, the sentences joined by single blanks;
# the long form has BULK_SENTENCE after the second.
BULK_SENTENCE = ('Under `bulk_fetch = "auto"` a large history pull may fan out across concurrent sub-requests: '
                 'every chunk is still delivered exactly once, but chunks from different sub-requests interleave '
                 'in arrival order rather than the single-stream order (`bulk_fetch = "off"` restores it).')
STREAM_SENTENCES = (
    "Stream chunks of `{name}` rows into `handler` without materialising the full response in memory.",
    "`handler(chunk: list[Tick]) -> None` is called once per gRPC chunk; the chunk is freed before the "
    "stream's next chunk is fetched.",
    "An exception raised by `handler` stops the stream, so no further chunk is fetched, and is raised from "
    "this call.",
)
STREAM_ASYNC_SENTENCES = (
    "Async companion to `stream()` — awaitable yields `None` when the streamed response of `{name}` rows "
    "finishes.",
    "`handler(chunk: list[Tick]) -> None` runs once per gRPC chunk, one call at a time, on a worker thread; "
    "a stream's next chunk is not fetched until its handler call returns.",
    "Cancelling the awaitable drops the in-flight gRPC stream (RST_STREAM on the underlying h2 stream) and "
    "fetches no further chunks.",
    "A handler already running when cancellation lands runs to completion — Python is not interruptible "
    "mid-call — so one final `handler` call may finish after the awaitable is cancelled or its deadline "
    "expires.",
)


# ---------------------------------------------------------------- renderers
def _render(piece, fill):
    if isinstance(piece, Open):
        if piece.key not in fill:
            raise KeyError(f"no text for {piece.key!r} ({piece.says})")
        return piece.starts + fill[piece.key] + piece.ends
    return piece


def default_line(name, value):
    shown = ("true" if value else "false") if isinstance(value, bool) else f'"{value}"'
    return f"- `{name}`: `{shown}`"


def blocking_doc(name, fill=None):
    """The body of the blocking method's docstring (and the class docstring
    of its builder)."""
    fill = fill or {}
    doc = VIEW_DOCS[name]
    body = "\n".join(_render(line, fill) for line in doc["body"])
    parts = [_render(doc["summary"], fill)]
    if body:
        parts.append(body)
    if doc["defaults"]:
        parts.append("\n".join(["Defaults (upstream):"] + [default_line(*d) for d in doc["defaults"]]))
    return "\n\n".join(parts)


def async_paragraph(fill=None):
    fill = fill or {}
    return "\n".join(_render(line, fill) for line in ASYNC_PARAGRAPH)


def async_doc(name, fill=None):
    return blocking_doc(name, fill) + "\n\n\n" + async_paragraph(fill)


def builder_method_doc(name):
    return BUILDER_METHOD_DOC.format(name=name)


def class_doc(name, fill=None):
    return blocking_doc(name, fill)


def setter_doc(param):
    if param.name == "timeout_ms":
        return TIMEOUT_SETTER_DOC
    shown = "symbol" if param.name == "symbols" else param.name
    return SETTER_DOCS["required" if param.required else "optional"].format(name=shown)


def _list_kind(name):
    return "strings" if PY_SURFACE[name]["builder_list"]["class"] == "StringList" else "typed"


def list_doc(name):
    return LIST_DOCS[_list_kind(name)]


def list_async_doc(name):
    return LIST_ASYNC_DOCS[_list_kind(name)]


def stream_template(sentences, form):
    """The sentences of a stream docstring, `{name}` left open."""
    out = list(sentences)
    if form == "long":
        out.insert(2, BULK_SENTENCE)
    return " ".join(out)


def _sentences(name, sentences):
    form = PY_SURFACE[name]["stream"]
    if form is None:
        return None
    return stream_template(sentences, form).format(name=name)


def stream_doc(name):
    return _sentences(name, STREAM_SENTENCES)


def stream_async_doc(name):
    return _sentences(name, STREAM_ASYNC_SENTENCES)


def setters(name):
    """The builder class's setters in its method order: the optional ones in
    parameter order, then the required ones."""
    params = [p for p in PY_SURFACE[name]["params"] if "setter" in p.surfaces]
    return [p for p in params if not p.required] + [p for p in params if p.required]


def builder_members(name):
    """Every method of the builder class, in its method order."""
    out = [p.name for p in setters(name)] + ["timeout_ms", "list", "list_async"]
    if PY_SURFACE[name]["stream"]:
        out += ["stream", "stream_async"]
    return out


def open_pieces():
    """{key: (what it must say, the endpoints whose texts use it)}."""
    found = {}

    def visit(piece, where):
        if isinstance(piece, Open):
            found.setdefault(piece.key, (piece.says, []))[1].append(where)

    for name, doc in VIEW_DOCS.items():
        visit(doc["summary"], name)
        for line in doc["body"]:
            visit(line, name)
    for line in ASYNC_PARAGRAPH:
        visit(line, "*")
    return found


# ------------------------------------------------------------------- checks
def check():
    names = [r["name"] for r in endpoint_table.ENDPOINTS]
    assert list(PY_SURFACE) == names and list(VIEW_DOCS) == names, "one entry per endpoint, in table order"
    assert len(names) == 60
    assert len(set(s["builder_class"] for s in PY_SURFACE.values())) == 60
    for name, s in PY_SURFACE.items():
        params = s["params"]
        seen_optional = False
        for p in params:
            assert p.kind in KINDS and PARAM_KINDS[p.name] == p.kind, (name, p.name)
            assert p.async_default in (None, "None"), (name, p.name)
            if p.required:
                assert not seen_optional and p.default is None and p.async_default is None, (name, p.name)
                assert p.surfaces == BOTH, (name, p.name)
            else:
                seen_optional = True
                assert p.surfaces in (BOTH, VIEW_ONLY), (name, p.name)
                assert p.default == "None" or (p.kind == "flag" and p.default in ("True", "False")), (name, p.name)
        assert len({p.name for p in params}) == len(params), name
        row = next(r for r in endpoint_table.ENDPOINTS if r["name"] == name)
        required = [p.name for p in params if p.required]
        if row["kind"] == "list":
            assert required == [a for a, _ in endpoint_table.LISTS[name]["args"]], name
            assert s["view"]["kind"] == "strings" and s["stream"] is None, name
            continue
        b = endpoint_table.BUILDERS[name]
        # The same parameters as the endpoint's builder, the same defaults as
        # its presets, the same rows; streaming where the builder streams.
        assert required == list(b["required"]), name
        assert {p.name for p in params} == {f["name"] for f in endpoint_table.builder_fields(row)}, name
        assert VIEW_DOCS[name]["defaults"] == tuple(b["presets"].items()), name
        flags = {p.name: p.default for p in params if p.kind == "flag"}
        assert flags == {k: str(b["presets"].get(k, False)) for k in flags}, name
        assert (s["stream"] is not None) == endpoint_table.py_streamable(name), name
        assert s["stream"] is None or (s["stream"] == "long") == b["shardable"], name
        if b["tick"] is None:
            assert s["view"]["kind"] == "strings" and s["view"]["column"] == b["column"], name
        else:
            assert s["view"]["item"] == b["tick"] and s["builder_list"]["class"] == b["tick"] + "List", name
    kinds = collections.Counter(s["view"]["kind"] for s in PY_SURFACE.values())
    assert kinds == {"typed": 39, "plain": 13, "strings": 8}, kinds
    assert sum(s["stream"] is not None for s in PY_SURFACE.values()) == 32


check()


# ------------------------------------------------------------ our wording
# The texts of the Open pieces above; the summaries say what FETCHES gives.
_SNAPSHOT_NOTE = ("Returns no data if the market was closed for the day; the snapshot cache is reset at "
                  "midnight ET.")
_RANGE_NOTE = "Give either `date` or both `start_date` and `end_date`."
FILL = {
    "stock_list_symbols.summary": "List every traded stock symbol.",
    "stock_list_symbols.notes": "Updated overnight.",
    "stock_list_dates.summary": "List the dates with data for one stock and request type.",
    "stock_list_dates.notes": "Updated overnight.",
    "stock_snapshot_ohlc.summary": "Get the current trading day's OHLC of one or more stocks.",
    "stock_snapshot_ohlc.notes": _SNAPSHOT_NOTE,
    "stock_snapshot_trade.summary": "Get the last trade of one or more stocks.",
    "stock_snapshot_trade.notes": _SNAPSHOT_NOTE,
    "stock_snapshot_quote.summary": "Get the last NBBO quote of one or more stocks.",
    "stock_snapshot_quote.notes": _SNAPSHOT_NOTE,
    "stock_snapshot_market_value.summary": "Get the last market value of one or more stocks.",
    "stock_snapshot_market_value.notes": _SNAPSHOT_NOTE,
    "stock_history_eod.notes": "One row per trading day; the quote fields are the last NBBO of the day.",
    "stock_history_ohlc.summary": "Fetch intraday OHLC bars of one stock, one bar per interval.",
    "stock_history_ohlc.notes": _RANGE_NOTE,
    "stock_history_trade.summary": "Every trade of one stock over a day or a date range, in time order.",
    "stock_history_trade.notes": _RANGE_NOTE,
    "stock_history_quote.summary": "Quotes of one stock, every one or one per interval, over a day or a date range.",
    "stock_history_quote.notes": _RANGE_NOTE,
    "stock_history_trade_quote.summary": "Every trade of one stock paired with the quote in force at the trade.",
    "stock_history_trade_quote.notes": "With `exclusive` a quote is matched only if it is strictly older than "
                                       "the trade.",
    "stock_at_time_trade.summary": "Fetch the last trade of one stock at a time of day on each day of a range.",
    "stock_at_time_trade.notes": "",
    "stock_at_time_quote.summary": "Fetch the last quote of one stock at a time of day on each day of a range.",
    "stock_at_time_quote.notes": "",
    "index_list_symbols.summary": "List every index symbol.",
    "index_list_symbols.notes": "Updated overnight.",
    "index_list_dates.summary": "List the dates with data for one index.",
    "index_list_dates.notes": "Updated overnight.",
    "index_snapshot_ohlc.summary": "Get the current trading day's OHLC of one or more indices.",
    "index_snapshot_ohlc.notes": _SNAPSHOT_NOTE,
    "index_snapshot_price.summary": "Get the last price of one or more indices.",
    "index_snapshot_price.notes": _SNAPSHOT_NOTE,
    "index_snapshot_market_value.summary": "Get the last market value of one or more indices.",
    "index_snapshot_market_value.notes": _SNAPSHOT_NOTE,
    "index_history_eod.summary": "Fetch end-of-day reports of one index over a date range.",
    "index_history_eod.notes": "One row per trading day.",
    "index_history_ohlc.summary": "Fetch intraday OHLC bars of one index, one bar per interval.",
    "index_history_ohlc.notes": _RANGE_NOTE,
    "index_history_price.summary": "Fetch intraday price reports of one index, one per interval.",
    "index_history_price.notes": _RANGE_NOTE,
    "index_at_time_price.summary": "Fetch the price of one index at a time of day on each day of a range.",
    "index_at_time_price.notes": "",
    "calendar_open_today.summary": "Get today's market schedule.",
    "calendar_open_today.notes": "",
    "calendar_on_date.summary": "Get the market schedule of one date.",
    "calendar_on_date.notes": "",
    "calendar_year.summary": "List the holidays and early-close days of one year.",
    "calendar_year.notes": "Regular full trading days are not listed.",
    "interest_rate_history_eod.summary": "Fetch end-of-day values of one interest rate over a date range.",
    "interest_rate_history_eod.notes": "One row per day the rate was published.",
    GREEKS_SENTENCE: "The service's documentation describes how its greeks are calculated.",
    "async_runtime_line": "The awaitable runs on the one shared runtime of the sync variant",
}
assert set(FILL) == set(open_pieces()), set(FILL) ^ set(open_pieces())
