"""`pydoc` shows the real call signatures: for the client, a tick class, a tick
list and view methods of every shape, the text pydoc renders carries each
signature with its parameter names in order, their defaults and the `*` that
makes the rest keyword-only. The expected signatures are the published ones,
written out here; the rendered text is parsed, not compared as a string, so
a return annotation may follow."""
import ast
import pydoc
import re

import pytest

import vantrel


def parameters(text):
    """[(name, kind, default)] of the parameter list that opens `text` at its
    first "(", without `self`; kind is "positional" or "keyword-only",
    default the default's source text (or None when it has none)."""
    start = text.index("(") + 1
    depth, end = 1, start
    while depth:
        depth += {"(": 1, ")": -1}.get(text[end], 0)
        end += 1
    inside = text[start:end - 1].replace("$self", "self")
    args = ast.parse(f"def f({inside}): pass").body[0].args
    assert not args.posonlyargs and args.vararg is None and args.kwarg is None, text
    plain = args.args
    shown = [None] * (len(plain) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, "positional", source(d)) for a, d in zip(plain, shown)]
    out += [(a.arg, "keyword-only", source(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [p for p in out if p[0] != "self"]


def source(default):
    # pydoc renders the "..." of a text signature by its value's name.
    if default is None:
        return None
    text = ast.unparse(default)
    return "..." if text == "Ellipsis" else text


def rendered(obj):
    """pydoc's plain-text page of `obj`, without the " |  " margins of class
    members, a signature that pydoc lays out one parameter to a line (Python
    3.13 does so with a long one) joined into one line."""
    page = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    lines, joining = [], False
    for line in (re.sub(r"^[ |]*", "", line) for line in page.splitlines()):
        if joining:
            lines[-1] += line
            joining = not line.startswith(")")
        else:
            lines.append(line)
            joining = line.endswith("(")
    return lines


def signatures_on_page(lines, name):
    """Every signature of `name` on a pydoc page: lines "name(...)" with a
    real parameter list (pydoc's own "name(...)" placeholder left out)."""
    found = []
    for line in lines:
        if line.startswith(name + "(") and not line.startswith(name + "(...)"):
            found.append(parameters(line))
    return found


def assert_shown(lines, names, signature):
    """At least one of `names` has a signature on the page; every one shown
    is `signature`."""
    want = parameters(signature)
    found = [s for n in names for s in signatures_on_page(lines, n)]
    assert found, f"no signature of {names} on the page"
    assert all(s == want for s in found), (found, want)


CLIENT_MEMBERS = [
    # The constructor shows under the class's name or its __init__.
    (("Client", "__init__"), "Client(credentials=None, config=None, *, api_key=None, email=None, password=None, "
                             "market_data_type=None, streaming_type=None)"),
    (("from_env",), "from_env(config=None, *, market_data_type=None, streaming_type=None)"),
    (("from_dotenv",), "from_dotenv(path, config=None, *, market_data_type=None, streaming_type=None)"),
    (("from_file",), "from_file(path, config=None)"),
    (("session_uuid",), "session_uuid($self)"),
    (("subscription_info",), "subscription_info($self)"),
    (("close",), "close($self)"),
    (("__enter__",), "__enter__($self)"),
    (("__exit__",), "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)"),
    (("__aenter__",), "__aenter__($self)"),
    (("__aexit__",), "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)"),
]


@pytest.mark.parametrize("names, signature", CLIENT_MEMBERS, ids=[n[-1] for n, _ in CLIENT_MEMBERS])
def test_pydoc_of_client_shows_its_signatures(names, signature):
    assert_shown(rendered(vantrel.Client), names, signature)


CLASSES = [
    (vantrel.QuoteTick, "QuoteTick(*, ms_of_day=0, bid_size=0, bid_exchange=None, bid=0.0, bid_condition=None, "
                        "ask_size=0, ask_exchange=None, ask=0.0, ask_condition=None, date=0, expiration=None, "
                        "strike=None, right=None)"),
    # A parameter without a default, and text defaults shown as "...".
    (vantrel.CalendarDay, "CalendarDay(*, date=0, open_time=0, close_time=0, status)"),
    (vantrel.OptionContract, "OptionContract(*, symbol=..., expiration=0, strike=0.0, right=...)"),
    (vantrel.QuoteTickList, "QuoteTickList(ticks=...)"),
]


@pytest.mark.parametrize("cls, signature", CLASSES, ids=[c.__name__ for c, _ in CLASSES])
def test_pydoc_of_a_tick_class_shows_its_constructor(cls, signature):
    lines = rendered(cls)
    assert_shown(lines, (cls.__name__,), signature)
    # Its own line, the first of the class's text: where help() looks.
    heading = next(i for i, line in enumerate(lines) if line.startswith(f"class {cls.__name__}"))
    following = next(line for line in lines[heading + 1:] if line.strip())
    assert parameters(following) == parameters(signature), following


VIEW_METHODS = [
    "stock_history_trade($self, symbol, *, date=None, start_time=None, end_time=None, venue=None, start_date=None, "
    "end_date=None, timeout_ms=None, progress=None)",
    "stock_history_quote($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, venue=None, "
    "start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "stock_history_trade_quote($self, symbol, *, date=None, start_time=None, end_time=None, exclusive=True, "
    "venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "stock_history_trade_async($self, symbol, *, date=None, start_time=None, end_time=None, venue=None, "
    "start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "stock_history_quote_async($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, "
    "venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "stock_history_trade_quote_async($self, symbol, *, date=None, start_time=None, end_time=None, "
    "exclusive=None, venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "stock_history_trade_builder($self, symbol)",
    "stock_history_quote_builder($self, symbol)",
    "stock_history_trade_quote_builder($self, symbol)",
    # One member of every other shape: list methods, symbol lists, plain
    # lists, parameters on the view only, integers, floats and the greeks flags.
    "stock_list_symbols($self, *, timeout_ms=None)",
    "stock_list_symbols_async($self, *, timeout_ms=None)",
    "stock_list_symbols_builder($self)",
    "stock_list_dates($self, request_type, symbol, *, timeout_ms=None)",
    "stock_list_dates_builder($self, request_type, symbol)",
    "stock_snapshot_trade($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "stock_snapshot_trade_builder($self, symbols)",
    "option_list_dates($self, request_type, symbol, expiration, *, strike=None, right=None, timeout_ms=None)",
    "option_list_dates_async($self, request_type, symbol, expiration, *, strike=None, right=None, timeout_ms=None)",
    "option_list_dates_builder($self, request_type, symbol, expiration)",
    "option_snapshot_quote($self, symbol, expiration, *, strike=None, right=None, max_dte=None, strike_range=None, "
    "min_time=None, timeout_ms=None)",
    "option_snapshot_quote_async($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
    "strike_range=None, min_time=None, timeout_ms=None)",
    "option_snapshot_quote_builder($self, symbol, expiration)",
    "option_snapshot_greeks_all($self, symbol, expiration, *, strike=None, right=None, annual_dividend=None, "
    "rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, strike_range=None, "
    "min_time=None, use_market_value=False, timeout_ms=None)",
    "option_snapshot_greeks_all_async($self, symbol, expiration, *, strike=None, right=None, annual_dividend=None, "
    "rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, strike_range=None, "
    "min_time=None, use_market_value=None, timeout_ms=None)",
    "option_history_greeks_eod($self, symbol, expiration, start_date, end_date, *, strike=None, right=None, "
    "annual_dividend=None, rate_type=None, rate_value=None, version=None, underlyer_use_nbbo=False, max_dte=None, "
    "strike_range=None, timeout_ms=None)",
    "option_history_greeks_eod_async($self, symbol, expiration, start_date, end_date, *, strike=None, right=None, "
    "annual_dividend=None, rate_type=None, rate_value=None, version=None, underlyer_use_nbbo=None, max_dte=None, "
    "strike_range=None, timeout_ms=None)",
    "option_history_greeks_eod_builder($self, symbol, expiration, start_date, end_date)",
    "option_history_greeks_all($self, symbol, expiration, *, strike=None, right=None, date=None, interval=None, "
    "start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, version=None, "
    "strike_range=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "option_history_greeks_all_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
    "interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
    "version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "option_history_greeks_all_builder($self, symbol, expiration)",
    "calendar_year($self, year, *, timeout_ms=None)",
    "calendar_year_builder($self, year)",
]


def _name(entry):
    return (entry if isinstance(entry, str) else entry.values[0]).split("(")[0]


@pytest.mark.parametrize("signature", VIEW_METHODS, ids=[_name(s) for s in VIEW_METHODS])
def test_pydoc_of_a_view_method_shows_its_signature(signature):
    name = signature.split("(")[0]
    method = getattr(vantrel.MarketDataView, name)
    assert_shown(rendered(method), (name,), signature)
    # The class page shows the same.
    assert_shown(rendered(vantrel.MarketDataView), (name,), signature)


def body(doc):
    """A docstring without the signature line nanobind puts first."""
    first, _, rest = doc.partition("\n\n")
    assert "(" in first, doc
    return rest


BUILDER_METHOD_DOC = (
    "Create a fluent-builder for `{0}`. Chain setters then call `.list()`\n"
    "(or `.list_async()`) to execute the request; the returned typed list\n"
    "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
    "/ `.to_pandas()` / `.to_polars()`.\n"
    "\n"
    "See `{0}()` for the sync signature; `{0}_async()` for the awaitable companion.")
LIST_DOC = ("Execute the request and return a typed {} wrapper.\n\n"
            "Chain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
            "on the result to convert to the downstream representation.")


# One member of each result shape: (endpoint, builder class, what list() says it returns).
SHAPES = [("stock_history_trade", "StockHistoryTradeBuilder", "list"),
          ("stock_list_symbols", "StockListSymbolsBuilder", "`StringList`"),
          ("option_list_dates", "OptionListDatesBuilder", "`StringList`"),
          ("option_snapshot_quote", "OptionSnapshotQuoteBuilder", "list"),
          ("calendar_year", "CalendarYearBuilder", "list")]


@pytest.mark.parametrize("name, cls, returned", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_family_texts_around_a_members_own(name, cls, returned):
    view, builder = vantrel.MarketDataView, getattr(vantrel, cls)
    own = body(getattr(view, name).__doc__)
    assert own and body(getattr(view, name + "_builder").__doc__) == BUILDER_METHOD_DOC.format(name)
    lines = body(getattr(view, name + "_async").__doc__).split("\n")
    assert "\n".join(lines[:-5]) == own and lines[-5:-3] == ["", ""]
    assert lines[-3] == "Async companion \u2014 returns an awaitable (`asyncio.Future`)."
    assert lines[-2].endswith("; no") and lines[-1] == "second runtime is created per call."
    assert builder.__doc__ == own
    assert body(builder.list.__doc__) == LIST_DOC.format(returned)
    assert body(builder.timeout_ms.__doc__) == "Apply a per-request deadline in milliseconds."
