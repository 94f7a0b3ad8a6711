"""The streaming events: one row per event class, and the columns of the
streamed record batch. Data only: gen_events.py emits the descriptors the
core's batch builder is instantiated from, gen_py_events.py those of the
Python event classes.

EVENTS, in the core's variant order (the six data kinds of StreamData, then
the sixteen control variants of StreamControl), then the Python-only
UnknownControl. Each Event:
  name        the Python class and the core variant ("Quote")
  kind        what `kind` returns ("quote")
  core        "data" | "control" | None (no core variant)
  fields      stored attributes in declaration order: (name, type), type one
              of TYPES; the core field of the same name feeds each
  contract    the event carries a contract (a `contract` getter)
  reason_name the event has the computed `reason_name`
  repr_shown  how many leading stored attributes the repr shows
  doc         the class docstring

CONTRACT_REF_*: the contract class of the events with a contract (its
attributes, docstring); CONTRACT_DOC and REASON_NAME_DOC: the docstrings of
the computed getters `contract` and `reason_name`.

BATCH_COLUMNS: the 32 columns of the streamed record batch, in order:
  (name, arrow type, nullable, source). source "header" columns come from
  the event kind and its contract; "event" columns from the data event
  field of that name, null for the kinds without one (which kinds fill a
  column is read off EVENTS, never written twice).
"""
import collections

TYPES = ("i32", "i64", "u64", "u8", "f64", "str", "bytes")

Event = collections.namedtuple("Event", "name kind core fields contract reason_name repr_shown doc")


def _data(name, kind, fields, doc):
    return Event(name, kind, "data", tuple(fields) + (("date", "i32"), ("received_at_ns", "u64")), True, False,
                 None, doc)


def _control(name, kind, fields=(), doc="", contract=False, reason_name=False, core="control"):
    return Event(name, kind, core, tuple(fields), contract, reason_name, None, doc)


_F64 = "f64"
_I32 = "i32"

EVENTS = [
    _data("Quote", "quote",
          [("ms_of_day", _I32), ("bid_size", _I32), ("bid_exchange", _I32), ("bid", _F64), ("bid_condition", _I32),
           ("ask_size", _I32), ("ask_exchange", _I32), ("ask", _F64), ("ask_condition", _I32)],
          "Streaming Quote tick."),
    _data("Trade", "trade",
          [("ms_of_day", _I32), ("sequence", _I32), ("condition", _I32), ("size", _I32), ("exchange", _I32),
           ("price", _F64)],
          "Streaming Trade tick."),
    _data("OpenInterest", "open_interest", [("ms_of_day", _I32), ("open_interest", _I32)],
          "Streaming OpenInterest tick."),
    _data("Ohlcvc", "ohlcvc",
          [("ms_of_day", _I32), ("open", _F64), ("high", _F64), ("low", _F64), ("close", _F64), ("volume", "i64"),
           ("count", "i64")],
          "Streaming OHLCVC bar."),
    _data("MarketValue", "market_value",
          [("ms_of_day", _I32), ("market_bid", _F64), ("market_ask", _F64), ("market_price", _F64)],
          "Streaming MarketValue tick (wire code 25). A calculated theoretical market value derived from the "
          "real-time bid/ask \u2014 `market_bid` / `market_ask` are the quote bid/ask after a size-imbalance + "
          "spread-aware nudge, `market_price` is their integer midpoint. Per-contract only (no full-stream "
          "variant)."),
    _data("IndexMarketValue", "index_market_value", [("ms_of_day", _I32), ("market_price", _F64)],
          "Streaming index MarketValue tick (wire code 25, index contracts): `ms_of_day`, `date` and "
          "`market_price` as the feed sent them; an index has no bid/ask. Per-contract only (no full-stream "
          "variant)."),
    _control("LoginSuccess", "login_success", [("permissions", "str")],
             "Streaming login succeeded. `permissions` is the server's opaque bundle string \u2014 diagnostic "
             "metadata only; for feature gating use the Pellam REST subscription tiers."),
    _control("ContractAssigned", "contract_assigned", [("id", _I32)],
             "Streaming server assigned a contract id. The `contract` payload carries the full resolved contract "
             "(root, sec_type, expiration / strike / right for options).", contract=True),
    _control("ReqResponse", "req_response", [("req_id", _I32), ("result", _I32)],
             "Streaming subscription response (wire code 40). `result` is an integer status code (0=Subscribed, "
             "1=Error, 2=MaxStreamsReached, 3=InvalidPerms)."),
    _control("MarketOpen", "market_open", doc="Streaming market-open signal (wire code 30). Carries no payload."),
    _control("MarketClose", "market_close",
             doc="Streaming market-close signal (wire code 32). Carries no payload."),
    _control("ServerError", "server_error", [("message", "str")],
             "Streaming server-error message (wire code 11)."),
    _control("Disconnected", "disconnected", [("reason", _I32)],
             "Streaming server disconnected the client (wire code 12). `reason` is the integer disconnect code; "
             "read the resolved reason-name field for the symbolic name.", reason_name=True),
    _control("Reconnecting", "reconnecting", [("reason", _I32), ("attempt", _I32), ("delay_ms", "u64")],
             "Streaming auto-reconnect is about to attempt reconnection. Emitted before sleeping for `delay_ms` "
             "milliseconds. `attempt` is 1-based and saturates at the maximum 32-bit signed value if the reconnect "
             "loop exceeds 2^31 attempts.", reason_name=True),
    _control("Reconnected", "reconnected",
             doc="Streaming auto-reconnect succeeded \u2014 connection is live again. Carries no payload."),
    _control("ReconnectsExhausted", "reconnects_exhausted", [("reason", _I32), ("attempts", _I32)],
             "Streaming auto-reconnect stopped without a user-initiated shutdown; the session is over. Emitted "
             "when the reconnect budget (attempt count or wall-clock envelope) is exhausted, when a permanent "
             "disconnect reason short-circuits recovery, when a manual policy declines to reconnect, or when a "
             "custom policy returns no delay. `reason` is the integer disconnect code of the final drop (read "
             "`reason_name` for the symbolic name); `attempts` is the number of consecutive reconnect attempts "
             "consumed before giving up, 0 when none was attempted.", reason_name=True),
    _control("ParseError", "parse_error", [("message", "str")],
             "Streaming protocol-level parse error. Named `ParseError` on every binding so it never collides with "
             "the language's own error types (Python's exception classes, the JS global `Error`)."),
    _control("UnknownFrame", "unknown_frame", [("code", "u8"), ("payload", "bytes")],
             "Streaming server sent a frame with an unrecognised wire code. Raw bytes preserved for diagnostics / "
             "upstream bug reports."),
    _control("Connected", "connected", doc="Streaming server connection ack (wire code 4). Carries no payload."),
    _control("Ping", "ping", [("payload", "bytes")],
             "Streaming server heartbeat (wire code 10). The server emits PING frames (observed 1-byte payload "
             "`[0]`) the client heartbeat logic does not have to answer; payload preserved for diagnostics."),
    _control("ReconnectedServer", "reconnected_server",
             doc="Streaming server-side reconnect ack (wire code 13). Distinct from `Reconnected`, which the client "
                 "emits from its auto-reconnect state machine once the new TLS session is authenticated."),
    _control("Restart", "restart",
             doc="Streaming server stream restart (wire code 31). The server restarts the stream without dropping "
                 "the TCP connection; delta decode state should be cleared on receipt."),
    _control("UnknownControl", "unknown_control", core=None,
             doc="Streaming control variant the SDK does not yet recognise. Surfaced when a newer protocol revision "
                 "adds a control event this build predates \u2014 keep dispatch logic forward-compatible by handling "
                 "this variant. Carries no payload."),
]
# A data event's repr shows at most its six leading stored attributes and
# never the receive stamp (its last one); a control event's shows every
# attribute but its byte payload.
EVENTS = [e._replace(repr_shown=min(6, len(e.fields) - 1) if e.core == "data" else
                     sum(1 for _, t in e.fields if t != "bytes")) for e in EVENTS]

# The Python annotation of each field type (the stubs).
PY_TYPES = {"i32": "int", "i64": "int", "u64": "int", "u8": "int", "f64": "float", "str": "str", "bytes": "bytes"}

# Docstrings of the computed getters (`kind`, held in each object, has none).
CONTRACT_DOC = ("Streaming contract identity (`symbol`, `sec_type`, `expiration`, `right`, `strike`), built on "
                "access from the event's inline contract.")
REASON_NAME_DOC = ("Resolved disconnect-reason name (for example \"TooManyRequests\", \"InvalidCredentials\", or "
                   "\"Unspecified\" for unknown codes), derived from the wire-level `reason` integer.")

# The contract payload of the events with a contract: a class of its own,
# built on every read of `contract`. Its attributes in declaration order,
# each with its Python annotation.
CONTRACT_REF_NAME = "ContractRef"
CONTRACT_REF_ATTRIBUTES = [
    ("symbol", "str"),
    ("sec_type", "str"),
    ("expiration", "int | None"),
    ("right", "str | None"),
    ("strike", "float | None"),
    ("strike_thousandths", "int | None"),
]
# What each field's attribute holds, a line each, for the stubs (the
# reference reads them); the attributes themselves carry no docstring. Codes
# and sizes are the wire's integers unchanged, prices already converted.
PY_FIELD_DOCS = {
    "ms_of_day": "Time of the event: milliseconds since midnight, US Eastern.",
    "date": "Date of the event, YYYYMMDD.",
    "received_at_ns": "When the client decoded the frame: nanoseconds since the Unix epoch, by the wall "
                      "clock; 0 when the clock reads before the epoch.",
    "bid_size": "Size of the bid, in shares or contracts.",
    "ask_size": "Size of the ask, in shares or contracts.",
    "bid_exchange": "Exchange code of the bid (vantrel.util.exchange_name names it).",
    "ask_exchange": "Exchange code of the ask (vantrel.util.exchange_name names it).",
    "bid": "Bid price.",
    "ask": "Ask price.",
    "bid_condition": "Quote condition code of the bid (vantrel.util.quote_condition_name names it).",
    "ask_condition": "Quote condition code of the ask (vantrel.util.quote_condition_name names it).",
    "sequence": "Trade sequence number, in its signed 32-bit wire form.",
    "condition": "Trade condition code (vantrel.util.condition_name names it).",
    "size": "Trade size, in shares or contracts.",
    "exchange": "Exchange code of the trade (vantrel.util.exchange_name names it).",
    "price": "Trade price.",
    "open_interest": "Open interest: the number of contracts open.",
    "open": "Opening price of the bar.",
    "high": "Highest price of the bar.",
    "low": "Lowest price of the bar.",
    "close": "Closing price of the bar.",
    "volume": "Traded volume of the bar, in shares or contracts.",
    "count": "Number of trades in the bar.",
    "market_bid": "Market value of the bid.",
    "market_ask": "Market value of the ask.",
    "market_price": "Market value price.",
    "permissions": "The server's opaque permission bundle, for diagnostics only.",
    "id": "The contract id the server assigned, which its data events refer to.",
    "req_id": "Id of the subscription request answered.",
    "result": "Status of the request: 0 subscribed, 1 error, 2 maximum streams reached, 3 invalid "
              "permissions.",
    "message": "The text the server or the parser gave.",
    "reason": "Integer disconnect code (reason_name gives its name).",
    "attempt": "Number of this reconnect attempt, from 1.",
    "delay_ms": "Milliseconds the client waits before this attempt.",
    "attempts": "Number of consecutive reconnect attempts made before giving up; 0 when none was.",
    "code": "The frame's wire code.",
    "payload": "The frame's payload bytes, as received.",
}
# What ContractRef's attributes hold.
CONTRACT_REF_ATTRIBUTE_DOCS = {
    "symbol": "Root symbol of the contract.",
    "sec_type": "Security type: \"STOCK\", \"OPTION\", \"INDEX\" or \"RATE\".",
    "expiration": "Option expiration, YYYYMMDD; None on a contract that is not an option.",
    "right": "Option right, \"C\" (call) or \"P\" (put); None on a contract that is not an option.",
    "strike": "Option strike, in dollars; None on a contract that is not an option.",
    "strike_thousandths": "Option strike in thousandths of a dollar, as the wire carries it; None on a "
                          "contract that is not an option.",
}
CONTRACT_REF_DOC = (
    "Streaming contract identifier surfaced on every decoded streaming data event as `event.contract`. "
    "Read `symbol`, `sec_type` (a symbolic string such as \"STOCK\" or \"OPTION\"), `expiration` (YYYYMMDD), "
    "`right` (\"C\", \"P\" or None) and `strike` (the option strike in dollars) directly. `strike` carries "
    "dollars on every surface, so user code reads the same notation it writes when it calls "
    "`Contract.option(...)` with a strike text such as \"5400\", and the values join directly against "
    "historical-row `strike` columns. Distinct from the fluent `Contract` builder: this type is the read-only "
    "event payload, the builder is what users instantiate through `Contract.stock(...)` or "
    "`Contract.option(...)`.")


def registration_order():
    """The class names in the order they join the module: the contract
    class, then the event classes alphabetically."""
    return [CONTRACT_REF_NAME] + sorted(e.name for e in EVENTS)

BATCH_COLUMNS = [
    ("event_type", "utf8", False, "header"),
    ("symbol", "utf8", False, "header"),
    ("sec_type", "i32", False, "header"),
    ("expiration", "i32", True, "header"),
    ("strike", "f64", True, "header"),
    ("right", "utf8", True, "header"),
    ("ms_of_day", "i32", False, "header"),
    ("date", "i32", False, "header"),
    ("received_at_ns", "u64", False, "header"),
    ("bid", "f64", True, "event"),
    ("bid_size", "i32", True, "event"),
    ("bid_exchange", "i32", True, "event"),
    ("bid_condition", "i32", True, "event"),
    ("ask", "f64", True, "event"),
    ("ask_size", "i32", True, "event"),
    ("ask_exchange", "i32", True, "event"),
    ("ask_condition", "i32", True, "event"),
    ("price", "f64", True, "event"),
    ("size", "i32", True, "event"),
    ("exchange", "i32", True, "event"),
    ("sequence", "i32", True, "event"),
    ("condition", "i32", True, "event"),
    ("open_interest", "i32", True, "event"),
    ("open", "f64", True, "event"),
    ("high", "f64", True, "event"),
    ("low", "f64", True, "event"),
    ("close", "f64", True, "event"),
    ("volume", "i64", True, "event"),
    ("count", "i64", True, "event"),
    ("market_bid", "f64", True, "event"),
    ("market_ask", "f64", True, "event"),
    ("market_price", "f64", True, "event"),
]


def data_events():
    return [e for e in EVENTS if e.core == "data"]


def column_sources(column):
    """The data events filling an event column: (event, its field type)."""
    return [(e, t) for e in data_events() for n, t in e.fields if n == column]


def check():
    names = [e.name for e in EVENTS]
    assert len(set(names)) == len(names) == 23, names
    for e in EVENTS:
        assert all(t in TYPES for _, t in e.fields), e.name
    for e in EVENTS:
        shown = e.fields[:e.repr_shown]
        assert all(t != "bytes" and n != "received_at_ns" for n, t in shown), e.name
    assert len(BATCH_COLUMNS) == 32
    header_fields = {"ms_of_day", "date", "received_at_ns"}
    for name, arrow, _nullable, source in BATCH_COLUMNS:
        if source != "event":
            continue
        sources = column_sources(name)
        assert sources, f"batch column {name} has no data event field"
        assert all(t == arrow for _, t in sources), f"batch column {name} is {arrow}, the events {sources}"
    # Every field of a data event lands in a column.
    columns = {c[0] for c in BATCH_COLUMNS}
    for e in data_events():
        for n, _ in e.fields:
            assert n in columns or n in header_fields, f"{e.name}.{n} has no batch column"


check()
