"""The Python surface of MarketDataView and of the builder classes that the
endpoint table cannot give: the documentation texts, and the two places where
the view's parameters differ from the table's (see "What the view alone
knows" below). Everything else (the parameters, their kinds, required flags
and defaults, what each form returns, the builder class and its stream form)
endpoint_table derives from its rows (py_view_row).

Data only, read by the generator of the view methods and builder classes;
nothing here is rendered twice: the family texts (the awaitable paragraph,
the `_builder` method text, the setter, list and stream texts) stand once and
take the endpoint's name.

VIEW_DOCS[name]: the documentation body of the blocking method (the text
after its signature), which is also the builder class's docstring:
  summary   one line
  body      lines, in order ("" is an empty line)
The "Defaults (upstream):" list that ends it is the builder's presets.

A piece whose wording is ours to choose is an Open: the fixed text around it
and what it must say; the renderers take the chosen texts as `fill`, keyed by
Open.key, and refuse to render without them (see open_pieces()).
"""
import endpoint_table


class Open:
    """Text still to be worded: `starts` + fill[key] + `ends`, saying `says`."""

    __slots__ = ("key", "says", "starts", "ends")

    def __init__(self, key, says, starts="", ends=""):
        self.key, self.says, self.starts, self.ends = key, says, starts, ends

    def __repr__(self):
        return f"Open({self.key!r})"


# ------------------------------------------------- what the view alone knows
# The view methods take the table's parameters in its order (the required
# ones, then the query's fields by field number) but for two things:
# - `interval` stands just before the times, also where the query numbers it
#   after them (the interval-sampled option quote and greeks histories, and
#   index_history_price);
# - the date list's view methods send strike and right, but its builder
#   class has no setter for them, so its requests always carry the service's
#   defaults.
VIEW_ONLY = {"option_list_dates": ("strike", "right")}


def signature_order(names):
    """The view's parameter names in signature order, from the table's."""
    names = list(names)
    if "interval" in names and "start_time" in names:
        names.remove("interval")
        names.insert(names.index("start_time"), "interval")
    return names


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


def _d(summary, body):
    return {"summary": summary, "body": tuple(body)}


VIEW_DOCS = {
    "stock_list_symbols": _d(*_open_doc("stock_list_symbols")),
    "stock_list_dates": _d(*_open_doc("stock_list_dates")),
    "stock_snapshot_ohlc": _d(*_open_doc("stock_snapshot_ohlc")),
    "stock_snapshot_trade": _d(*_open_doc("stock_snapshot_trade")),
    "stock_snapshot_quote": _d(*_open_doc("stock_snapshot_quote")),
    "stock_snapshot_market_value": _d(*_open_doc("stock_snapshot_market_value")),
    # The one summary of these methods whose wording is fixed; its notes are ours.
    "stock_history_eod": _d(
        "Fetch end-of-day stock data for a date range. Returns OHLCV + bid/ask per trading day.",
        _open_doc("stock_history_eod")[1]),
    "stock_history_ohlc": _d(*_open_doc("stock_history_ohlc")),
    "stock_history_trade": _d(*_open_doc("stock_history_trade")),
    "stock_history_quote": _d(*_open_doc("stock_history_quote")),
    "stock_history_trade_quote": _d(*_open_doc("stock_history_trade_quote")),
    "stock_at_time_trade": _d(*_open_doc("stock_at_time_trade")),
    "stock_at_time_quote": _d(*_open_doc("stock_at_time_quote")),
    "option_list_symbols": _d(
        "List all available option underlying symbols.",
        (
            "A symbol can be defined as a unique identifier for a stock / underlying asset. Common terms also "
            "include: root, ticker, and underlying. This endpoint returns all traded symbols for options. "
            "This endpoint is updated overnight.",
        )),
    "option_list_dates": _d(
        "List available dates for an option contract by request type.",
        (
            "Lists all dates of data that are available for an option with a given symbol, request type, and "
            "expiration.",
            "This endpoint is updated overnight.",
        )),
    "option_list_expirations": _d(
        "List available expiration dates for an option underlying.",
        (
            "Lists all dates of expirations that are available for an option with a given symbol.",
            "This endpoint is updated overnight.",
        )),
    "option_list_strikes": _d(
        "List available strike prices for an option at a given expiration.",
        (
            "Lists all strikes that are available for an option with a given symbol and expiration date.",
            "This endpoint is updated overnight.",
        )),
    "option_list_contracts": _d(
        "List all option contracts traded or quoted on a given date, optionally filtered to a symbol.",
        (
            "Lists all contracts that were traded or quoted on a particular date.",
            "",
            "If the ``symbol`` parameter is specified, the returned contracts will be filtered to match the "
            "symbol.",
            "When ``symbol`` is omitted the full universe of contracts for that date is returned.",
            "This endpoint is updated real-time.",
        )),
    "option_snapshot_ohlc": _d(
        "Get the latest OHLC snapshot for an option contract.",
        (
            "- Retrieve a real-time last ohlc of an option contract for the trading day.",
        )),
    "option_snapshot_trade": _d(
        "Get the latest trade snapshot for an option contract.",
        (
            "- Retrieve the real-time last trade of an option contract.",
            "- This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
    "option_snapshot_quote": _d(
        "Get the latest NBBO quote snapshot for an option contract.",
        (
            "- Retrieve a real-time last NBBO quote of an option contract.",
            "- This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
    "option_snapshot_open_interest": _d(
        "Get the latest open interest snapshot for an option contract.",
        (
            "- Retrieve the last open interest message of an option contract.",
            "- Open interest is reported around 06:30 ET every morning by OPRA and reflects the open interest "
            "at the end of the previous trading day.",
            "- This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
    "option_snapshot_market_value": _d(
        "Get the latest market value snapshot for an option contract.",
        (
            "* Returns a real-time market value derived from the last NBBO quote of an option contract.",
        )),
    # Three lines without the leading dash of the other greeks texts, cut mid-sentence.
    "option_snapshot_greeks_implied_volatility": _d(
        "Get implied volatility snapshot for an option contract (from Orvalis server).",
        (
            "Returns implied volatilies calculated using the national best bid, mid, and ask price",
            "of the option respectively. The underlying price represents whatever the last underlying price "
            "was at the",
            _greeks_line("``underlying_timestamp`` field. "),
        )),
    "option_snapshot_greeks_all": _d(
        "Get all Greeks snapshot for an option contract (from Orvalis server).",
        (
            "- Retrieve a real-time last greeks calculation for all option contracts that lie on a provided "
            "expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
    "option_snapshot_greeks_first_order": _d(
        "Get first-order Greeks snapshot (delta, theta, rho) for an option contract.",
        (
            "- Retrieve a real-time last greeks calculation for all option contracts that lie on a provided "
            "expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
    "option_snapshot_greeks_second_order": _d(
        "Get second-order Greeks snapshot (gamma, vanna, charm) for an option contract.",
        (
            "- Retrieve a real-time last second order greeks calculation for all option contracts that lie on "
            "a provided expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
    "option_snapshot_greeks_third_order": _d(
        "Get third-order Greeks snapshot (speed, color, ultima) for an option contract.",
        (
            "- Retrieve a real-time last third order greeks calculation for all option contracts that lie on "
            "a provided expiration.",
            "> This endpoint will return no data if the market was closed for the day. Orvalis resets the "
            "snapshot cache at midnight ET every night.",
        )),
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
        )),
    "option_history_ohlc": _d(
        "Fetch intraday OHLC bars for an option contract.",
        (
            "- Aggregated OHLC bars that use SIP rules for each bar. ",
            "- Time timestamp of the bar represents the opening time of the bar. For a trade to be part of "
            "the bar:  ``bar timestamp`` <= ``trade time`` < ``bar timestamp + interval``.",
            "- Multi-day requests are limited to 1 month of data.",
        )),
    "option_history_trade": _d(
        "Fetch all trades for an option contract on a given date.",
        (
            "- Returns every trade reported by OPRA. ",
            "- Trade condition mappings can be found here.",
            "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.",
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
    "option_history_quote": _d(
        "Fetch NBBO quotes for an option contract on a given date.",
        (
            "- Returns every NBBO quote reported by OPRA. ",
            "- If the ``interval`` parameter is specified, the quote for each interval represents the last "
            "quote at the interval's timestamp.",
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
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
        )),
    "option_history_open_interest": _d(
        "Fetch open interest history for an option contract.",
        (
            "- Open Interest is normally reported once per day by OPRA at approximately 06:30 ET.",
            "- A new open interest message might not be sent by OPRA if there is no open interest for the "
            "option contract.",
            "- The reported open interest represents the open interest at the end of the previous trading day.",
        )),
    "option_history_greeks_eod": _d(
        "Fetch end-of-day Greeks history for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Uses Orvalis's EOD reports that get generated at 17:15 ET each day. The closing option price "
            "and closing underlying price are used for the greeks calculation.",
            "- **Any ``expiration=*`` request must be made day by day.**",
        )),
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
        )),
    "option_history_trade_greeks_all": _d(
        "Fetch all Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration. ",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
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
        )),
    "option_history_trade_greeks_first_order": _d(
        "Fetch first-order Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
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
        )),
    "option_history_trade_greeks_second_order": _d(
        "Fetch second-order Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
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
        )),
    "option_history_trade_greeks_third_order": _d(
        "Fetch third-order Greeks on each trade for an option contract.",
        (
            "- Returns the data for all contracts that share the same provided symbol and expiration.",
            "- Calculates greeks for every trade reported by OPRA.",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
    "option_history_greeks_implied_volatility": _d(
        "Fetch implied volatility history (intraday, sampled by interval).",
        (
            "- Returns implied volatilies calculated using the national best bid, mid, and ask price of the "
            "option respectively. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data.",
        )),
    "option_history_trade_greeks_implied_volatility": _d(
        "Fetch implied volatility on each trade for an option contract.",
        (
            "- Returns implied volatilies calculated using the trade reported by OPRA. ",
            _greeks_line("- The underlying price represents whatever the last underlying price was at the "
                          "``timestamp`` field. "),
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.",
        )),
    "option_at_time_trade": _d(
        "Fetch the trade at a specific time of day across a date range for an option.",
        (
            "- Returns the last trade reported by OPRA at a specified millisecond of the day.",
            "- Trade condition mappings can be found here.",
            "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.",
            "- The ``time_of_day``parameter represents the 00:00:00.000 ET that the trade should be provided "
            "for.",
        )),
    "option_at_time_quote": _d(
        "Fetch the quote at a specific time of day across a date range for an option.",
        (
            "- Returns the last NBBO quote reported by OPRA at a specified millisecond of the day.",
            "- The ``time_of_day``parameter represents the 00:00:00.000 ET that the quote should be provided "
            "for.",
        )),
    "index_list_symbols": _d(*_open_doc("index_list_symbols")),
    "index_list_dates": _d(*_open_doc("index_list_dates")),
    "index_snapshot_ohlc": _d(*_open_doc("index_snapshot_ohlc")),
    "index_snapshot_price": _d(*_open_doc("index_snapshot_price")),
    "index_snapshot_market_value": _d(*_open_doc("index_snapshot_market_value")),
    "index_history_eod": _d(*_open_doc("index_history_eod")),
    "index_history_ohlc": _d(*_open_doc("index_history_ohlc")),
    "index_history_price": _d(*_open_doc("index_history_price")),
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


def defaults(name):
    """The "Defaults (upstream):" list: the builder's presets, in its order (a
    list method has none)."""
    builder = endpoint_table.BUILDERS.get(name)
    return tuple(builder["presets"].items()) if builder else ()


def blocking_doc(name, fill=None):
    """The body of the blocking method's docstring (and the class docstring
    of its builder)."""
    fill = fill or {}
    doc = VIEW_DOCS[name]
    body = "\n".join(_render(line, fill) for line in doc["body"])
    parts = [_render(doc["summary"], fill)]
    if body:
        parts.append(body)
    if defaults(name):
        parts.append("\n".join(["Defaults (upstream):"] + [default_line(*d) for d in defaults(name)]))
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


def _list_kind(list_type):
    return "strings" if list_type == "StringList" else "typed"


def list_doc(list_type):
    """The list() text of a builder whose list() returns `list_type`."""
    return LIST_DOCS[_list_kind(list_type)]


def list_async_doc(list_type):
    return LIST_ASYNC_DOCS[_list_kind(list_type)]


def stream_template(sentences, form):
    """The sentences of a stream docstring, `{name}` left open."""
    out = list(sentences)
    if form == "long":
        out.insert(2, BULK_SENTENCE)
    return " ".join(out)


def stream_doc(name, form):
    """The stream() text of `name`'s builder, of its stream form ("long" or
    "short")."""
    return stream_template(STREAM_SENTENCES, form).format(name=name)


def stream_async_doc(name, form):
    return stream_template(STREAM_ASYNC_SENTENCES, form).format(name=name)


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


assert list(VIEW_DOCS) == [r["name"] for r in endpoint_table.ENDPOINTS], "one entry per endpoint, in table order"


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
