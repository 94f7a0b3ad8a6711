"""`pydoc` shows the real call signatures: for the client, a tick class, a tick
list and the stock-history view methods, the text pydoc renders carries each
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
    members."""
    page = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    return [re.sub(r"^[ |]*", "", line) for line in page.splitlines()]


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
    "end_date=None, timeout_ms=None)",
    "stock_history_quote($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, venue=None, "
    "start_date=None, end_date=None, timeout_ms=None)",
    "stock_history_trade_quote($self, symbol, *, date=None, start_time=None, end_time=None, exclusive=True, "
    "venue=None, start_date=None, end_date=None, timeout_ms=None)",
    "stock_history_trade_async($self, symbol, *, date=None, start_time=None, end_time=None, venue=None, "
    "start_date=None, end_date=None, timeout_ms=None)",
    "stock_history_quote_async($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, "
    "venue=None, start_date=None, end_date=None, timeout_ms=None)",
    "stock_history_trade_quote_async($self, symbol, *, date=None, start_time=None, end_time=None, "
    "exclusive=None, venue=None, start_date=None, end_date=None, timeout_ms=None)",
    "stock_history_trade_builder($self, symbol)",
    "stock_history_quote_builder($self, symbol)",
    "stock_history_trade_quote_builder($self, symbol)",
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
