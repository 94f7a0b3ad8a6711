"""A fake market-data gRPC service (grpcio) for the transport tests.

Usage: fake_market_data.py '<scenario JSON>' [path of beta_endpoints.proto] [--tls]

When the schema path is given its message module is loaded at start-up
(compiled once per schema by fixtures.load_schema), and call scripts may
give ResponseData messages as dictionaries ("response_data"); raw message bytes ("messages")
work with or without it. Every method of BetaEndpoints.BetaOrvalisTerminal
is served, as server-streaming, by one generic handler.

Scenario: {"calls": [script, ...]}; the n-th call uses calls[n] (the last
repeats). A script may hold:
  messages: [hex text or {"size": n, "fill": byte}]   raw message bodies
  messages_file: path            raw message bodies from a file of 4-byte
                                 little-endian lengths, each followed by its
                                 body; read once, then replayed from memory
  response_data: [dict]          ResponseData messages (needs the schema)
  delay_ms: before the first message
  hold: true                     never finish (until the client cancels)
  status, message                the final status (default OK)
  retry_seconds, retry_nanos     a google.rpc.RetryInfo in the status details
  metadata: {key: value}         trailing metadata

Scripts per method: "methods": {"GetStockHistoryTrade": [script, ...], ...}
(the bare method name, or the full "/BetaEndpoints.BetaOrvalisTerminal/..."
path); the n-th call of a listed method uses its n-th script (the last
repeats). Calls of methods not listed use "calls", counted over those calls
only, so a listed method never shifts another method's scripts. Calls are
numbered in the order of their "request" events, also under a barrier.

Session check: "session": "<id>" accepts only calls whose request carries
that session id (request field 1 QueryInfo, its field 1 AuthToken, its
field 1 the id); every other call (no id, or another one) ends with
UNAUTHENTICATED (16), message "invalid session", no messages and no script
used up. A call is judged by the id current when it arrives, i.e. when its
"request" event is written. Without the key every session is accepted.

Barrier: "barrier": k holds every call, before its first message or status
(a rejection included), until k calls in all have arrived; then all go on,
and later calls are not held. A held call that the client cancels ends
there. At most 128 calls run at once (the server's thread count): all the
calls of the widest client (64 permits), with room for calls still winding
down after a cancel.

Control channel: stdout, one JSON line per event: "ready" (port), "request"
(method, body hex, metadata, session: the request's session id or null, at:
the peer's monotonic clock in seconds when the call arrived, peer: the
client's address and port as grpc names them, "ipv4:127.0.0.1:41234", which
tells the connection the call came on),
"cancelled" (method; for a dataset call also its window and attempt:
the client cancelled the call before its status went out), "barrier" (calls: how many had arrived when it
opened), "session" (session: the new current id, once a switch from stdin is
in force).

Stdin, one JSON object per line: {"session": "<id>"} makes that id the only
accepted one from then on ({"session": null} accepts every id again). Calls
whose "request" event came before the "session" event were judged by the
old id.

Dataset (needs the schema): "dataset": {...} answers GetStockHistoryTrade,
GetStockHistoryQuote, GetStockHistoryOhlc and every option method of the
endpoint table that returns records (unless "methods" lists them) from rows
made up deterministically from (symbol, day, millisecond of the day,
contract), so two requests over the same window get the same rows whatever
way the window was cut. GetOptionHistoryTrade keeps its short trade columns
(ms_of_day, sequence, size, condition, exchange, price, date, the contract
and the symbol column); every other option method sends all the columns of
its record type (codegen/tick_table.py, wire header names, contract tail,
then the symbol column) with rows from fixtures.tick_cells, laid out by the
method's query:
  history with start_time/end_time (trade, quote, ohlc, trade_quote, greeks,
    trade greeks): a row per millisecond of the step grid (the interval's
    step when the query has an interval that parses)
  at time (time_of_day): one row per contract and day at the time of day
  open interest, end of day, greeks end of day: one row per contract and
    day at daily_ms
  snapshots: one row per contract at snapshot_date and snapshot_ms
  option_list_contracts: one OptionContract per symbol of the request and
    contract of the chain (its "date" picks the window's day, nothing else)
Keys, all optional:
  chunk_rows: rows per response chunk (default 100); the first chunk carries
    the headers, later ones none
  zstd: true compresses every chunk's table (algo 1, level 3)
  step_ms: a row at every millisecond m of the window with m % step_ms == 0
    (default 60000); the bar methods use their interval instead when it
    parses ("500", "100ms", "1s", "2m", "1h")
  extra_ms: [ms, ...] more milliseconds of the day that carry a row
  skip_weekends: true leaves Saturdays and Sundays without rows
  empty_days: ["YYYYMMDD", ...] days without rows
  symbol_column: the name of the symbol column (default "root")
  expirations, strikes, rights: the chain an option request with
    expiration or strike "*" (or empty) and right "both" (or none) spans
    (default [20240119, 20240216], [100.0, 105.0] and ["C", "P"]); right
    "call" or "put" keeps "C" or "P". An expiration 0 goes out as a null
    expiration cell, a right other than "C" and "P" as a null right cell
    (the row of a contract without them)
  contract_order: "sorted" (default): contracts as the service lists a
    chain: dated expirations ascending, then expiration 0; non-zero strikes
    ascending, then -0.0, then 0.0; C, P, then other rights. "listed": in
    the order of the expirations, strikes and rights keys (so a test can
    send contracts out of order)
  snapshot_date, snapshot_ms: the day and time of a snapshot's rows
    (default "20240102" and 57600000); daily_ms: the time of the daily rows
    (default 62100000)
  rules: [rule, ...], the first that matches a call decides it:
    method: bare name or full path; window: a dict every key of which must
    equal the call's window; attempt: the attempt number of that window;
    when: decoded params to match, as "when" of a queued script.
    Effects: delay_ms before the first chunk; headers: [names], the column
    order of every chunk (names of the method's columns, fewer or reordered:
    a drift); after_chunks: n chunks are sent before the status or the hold;
    status, message, retry_seconds, retry_nanos: end with that status
    instead of OK; hold: true stops sending and waits for the cancel;
    first_rows: n, only the window's first n rows are sent (another copy
    of the same window, which tells two runs' writes of it apart).
Rows go in order of contract (contract_order), then day, then millisecond;
stock rows carry no contract. Days run from "date", or
"start_date" to "end_date", both inclusive (YYYYMMDD or YYYY-MM-DD; one of
the two alone is a one-day window); milliseconds from "start_time" to
"end_time", both inclusive ("HH:MM", "HH:MM:SS", "HH:MM:SS.mmm" or raw
milliseconds; absent: the whole day). A window without any row ends with
NOT_FOUND (5), "no data in window", and no chunk; a window that does not
read ends with INVALID_ARGUMENT (3).

The index history and at-time methods (GetIndexHistoryPrice,
GetIndexHistoryOhlc, GetIndexHistoryEod, GetIndexAtTimePrice) are answered
from the dataset only by a queued script that asks for it ("dataset": true
or a rule); unasked they go on as before. Their rows are those of their
record type (fixtures.tick_cells, no contract), laid out as the option
methods' shapes say.

For a dataset call the "request" event also carries "window" ({"symbol",
"start_date", "end_date", "start_ms", "end_ms"}, plus "right" for an option
request, or null when it does not read; an at-time window starts and ends at
its time of day, a snapshot's at snapshot_date and snapshot_ms; the contract
list's symbol is its symbols joined with ",") and "attempt": how many calls of the
same method and window (this one included) have arrived.

Trading day: "dataset": {"trading_day": {"seed": n, "trades_per_day": n,
"quotes_per_day": n}} (all optional) takes the stock rows from the seeded
generator of datasets.py instead: GetStockHistoryTrade, GetStockHistoryQuote
and GetStockHistoryTradeQuote answer that day's trades, quotes and trades
with their quotes whose ms_of_day lies in the window (step_ms and extra_ms do
not apply; a quote request with an interval gets the quote in force at each
step of the session instead), GetStockHistoryOhlc the bars built from those
trades (interval as above, default one minute). The columns are the tick columns of each kind
(bars add "vwap") and the symbol column; option rows stay as above. The
other keys (chunk_rows, zstd, days, rules) work as before.

Server options: "server_options": {"grpc.http2.max_ping_strikes": 2, ...}
are handed to grpc.server as they are (say the keep-alive enforcement:
grpc.http2.min_ping_interval_without_data_ms, grpc.http2.max_ping_strikes);
without them the server keeps grpc-core's defaults.

TLS: "--tls" (or "tls": true in the scenario) serves over TLS with a
certificate for 127.0.0.1 and localhost issued by a throw-away authority;
the "ready" event then carries "ca_pem", the path of its PEM (removed when
the peer stops on SIGTERM).

Session from the login peer: "session_file": path (fake_login.py
--session-file writes its current session id there) makes the id in that
file, read as each call arrives, the only accepted one, unless a "session"
is set (scenario, stdin or the control endpoint), which wins until reset.

Control endpoint: a plain HTTP server on another loopback port, given as
"control_port" in the "ready" event, scripts the next calls without a
restart and reports what arrived:
  POST /__script    {"<method>" or "*": [script, ...], ...} (a bare list
                    means "*"): queued; an accepted call takes the first
                    script queued for its method (full path, then bare
                    name), else the first of "*", else is answered as
                    without the queue. A rejected call takes none. Queued
                    scripts know the keys above, plus
                      initial_metadata: {key: value}  sent before any message
                      interval_ms: pause between two messages
                      dataset: {rule keys} or true    answer from the
                                                      dataset under that rule;
                                                      with true, the script's
                                                      own effect keys are the
                                                      rule (delay_ms, status,
                                                      ...); an effect beside a
                                                      {rule} is refused
                      gate: "<name>"   hold the call, before its first
                                       message or status, until POST
                                       /__release opens that gate (or the
                                       client cancels); then go on
                      when: {param: value}  taken only by a call whose
                                       decoded params hold all of these
                                       (say {"symbol": "MSFT"}); a call
                                       skips the scripts it does not match.
                                       A dict value matches a nested
                                       message by its own keys
                                       ({"contract_spec": {"right":
                                       "put"}}), as does a dotted key
                                       ("contract_spec.right"); a list
                                       value matches any of its items
                                       (unless the param is a list); null
                                       matches an absent param. Dates
                                       (date, start_date, end_date,
                                       expiration) match as days
                                       ("2024-01-02" matches "20240102"),
                                       times (start_time, end_time,
                                       time_of_day, min_time) as
                                       milliseconds ("09:30" matches
                                       "09:30:00.000"); anything else
                                       must be equal
  GET  /__requests  every call so far, in arrival order: {"call" (its
                    number from 0), "method", "metadata", "session",
                    "rejected", "query" ({"query_info", "params"} decoded
                    with the schema, {} without one), "body" (hex), "at",
                    "peer" (as the "request" event),
                    and "window" and "attempt" for a dataset call}
  GET  /__cancellations  the calls the client cancelled: {"call", "method",
                    and "window" and "attempt" for a dataset call}
  GET  /__open      the calls since the last reset that have not ended yet
                    (no status sent, not cancelled), as /__requests lists
                    them: the streams still open at the server
  GET  /__stats     {"max_open": the most calls open at once since the last
                    reset (those open at the reset count), "open": the
                    calls open now, "calls": the calls since the reset}. A
                    call is open from its arrival until its handler ends,
                    which is before its status goes out (a cancelled call:
                    until the peer notices the cancel), so for calls that
                    end with a status it never exceeds what the client
                    held open
  POST /__session   {"session": id or null} as the stdin line;
                    {"follow_login": true} back to the session file
  GET  /__session   {"session": the accepted id or null, "source":
                    "fixed" or "login"}
  POST /__release   {"gate": name}: the calls held at that gate go on, and
                    later calls pass it at once (until reset)
  POST /__reset     forgets the queue, the requests, cancellations and open
                    calls, the script and attempt counters, the opened gates
                    and any session set since the start
The scenario's own scripts stay as they were; the stdout events go on.
"""
import bisect
import datetime
import functools
import json
import math
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import threading
import time
import zlib
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import grpc
from google.protobuf import json_format

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasets  # noqa: E402
import fixtures  # noqa: E402

SERVICE = "BetaEndpoints.BetaOrvalisTerminal"
# Server threads: the widest client (64 permits) with room for calls that are
# still winding down after a cancel.
WORKERS = 128
LOCK = threading.Lock()
# The keys of a queued script that choose and hold its call; the others are
# effects on the answer, a dataset answer's rule with "dataset": true.
_SCRIPT_ONLY_KEYS = frozenset({"dataset", "when", "gate"})


def emit(**event):
    with LOCK:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def field(number, body):
    return varint(number << 3 | 2) + varint(len(body)) + body


def read_varint(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def length_delimited(data, number):
    """Every length-delimited occurrence of field `number`, joined: protobuf
    merges repeated occurrences of a message field, and for a string the
    last one wins (the caller takes care of that)."""
    parts = []
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        wire = key & 7
        if wire == 0:
            _, pos = read_varint(data, pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            size, pos = read_varint(data, pos)
            if pos + size > len(data):
                raise ValueError("truncated field")
            if key >> 3 == number:
                parts.append(data[pos:pos + size])
            pos += size
        else:
            raise ValueError("unsupported wire type")
        if pos > len(data):
            raise ValueError("truncated field")
    return parts


def session_of(request: bytes):
    """The session id a request carries (envelope field 1 QueryInfo, its
    field 1 AuthToken, its field 1 the id), or None when it carries none or
    cannot be read."""
    try:
        query_info = b"".join(length_delimited(request, 1))
        auth_token = b"".join(length_delimited(query_info, 1))
        ids = length_delimited(auth_token, 1)
        return ids[-1].decode("utf-8") if ids else None
    except (ValueError, UnicodeDecodeError):
        return None


def status_details(code, message, seconds, nanos):
    duration = varint(1 << 3) + varint(seconds & (2**64 - 1)) + varint(2 << 3) + varint(nanos & (2**64 - 1))
    retry = field(1, duration)
    any_ = field(1, b"type.googleapis.com/google.rpc.RetryInfo") + field(2, retry)
    return varint(1 << 3) + varint(code) + field(2, message.encode()) + field(3, any_)


def load_schema(path):
    return fixtures.load_schema(path) if path else None


def parse_day(text):
    """A day as a datetime.date from YYYYMMDD or YYYY-MM-DD, else None."""
    digits = text.replace("-", "") if len(text) == 10 and text[4] == "-" and text[7] == "-" else text
    if len(digits) != 8 or not digits.isdigit():
        return None
    try:
        return datetime.date(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
    except ValueError:
        return None


def parse_ms(text):
    """Milliseconds of the day from raw digits or HH:MM[:SS[.f]] (f one to
    three digits), else None."""
    if text.isdigit():
        value = int(text)
        return value if value < 86_400_000 else None
    parts = text.split(":")
    if len(parts) not in (2, 3):
        return None
    seconds, fraction = (parts[2].split(".", 1) + [None])[:2] if len(parts) == 3 else ("0", None)
    fields = [parts[0], parts[1], seconds]
    if not all(f.isdigit() for f in fields) or (fraction is not None and not (fraction.isdigit() and 1 <= len(fraction) <= 3)):
        return None
    h, m, sec = (int(f) for f in fields)
    if h > 23 or m > 59 or sec > 59:
        return None
    millis = int(fraction.ljust(3, "0")) if fraction else 0
    return ((h * 60 + m) * 60 + sec) * 1000 + millis


def parse_interval(text):
    """A bar interval in milliseconds ("500", "100ms", "1s", "2m", "1h"), or
    None for ticks and anything else."""
    text = (text or "").strip()
    for suffix, unit in (("ms", 1), ("h", 3_600_000), ("s", 1000), ("m", 60_000), ("", 1)):
        if text.endswith(suffix) and text[:len(text) - len(suffix)].isdigit():
            value = int(text[:len(text) - len(suffix)]) * unit
            return value or None
    return None


DATE_PARAMS = ("date", "start_date", "end_date", "expiration")
TIME_PARAMS = ("start_time", "end_time", "time_of_day", "min_time")


def params_match(params, when):
    """Whether decoded params hold everything `when` asks (see "when" in the
    module docstring)."""
    for key, wanted in when.items():
        value = params
        for part in key.split("."):
            value = value.get(part) if isinstance(value, dict) else None
        if not value_matches(key.rsplit(".", 1)[-1], value, wanted):
            return False
    return True


def value_matches(name, value, wanted):
    if isinstance(wanted, dict):
        return isinstance(value, dict) and params_match(value, wanted)
    if isinstance(wanted, list) and not isinstance(value, list):
        return any(value_matches(name, value, w) for w in wanted)
    if isinstance(value, str) and isinstance(wanted, str) and value != wanted:
        if name in DATE_PARAMS:
            a, b = parse_day(value), parse_day(wanted)
            return a is not None and a == b
        if name in TIME_PARAMS:
            a, b = parse_ms(value), parse_ms(wanted)
            return a is not None and a == b
    return value == wanted


class Dataset:
    """The rows of the dataset mode (see the module docstring)."""

    PRICE_TYPE = 8  # two decimals

    def __init__(self, settings):
        self.chunk_rows = max(int(settings.get("chunk_rows", 100)), 1)
        self.zstd = bool(settings.get("zstd"))
        self.step_ms = max(int(settings.get("step_ms", 60_000)), 1)
        self.extra_ms = sorted({int(m) for m in settings.get("extra_ms", [])})
        self.skip_weekends = bool(settings.get("skip_weekends"))
        self.empty_days = {d for d in settings.get("empty_days", [])}
        self.symbol_column = settings.get("symbol_column", "root")
        self.expirations = [int(e) for e in settings.get("expirations", [20240119, 20240216])]
        self.strikes = [float(k) for k in settings.get("strikes", [100.0, 105.0])]
        self.rights = [str(r) for r in settings.get("rights", ["C", "P"])]
        self.contract_order = settings.get("contract_order", "sorted")
        if self.contract_order not in ("sorted", "listed"):
            raise ValueError(f"contract_order is 'sorted' or 'listed', not {self.contract_order!r}")
        self.snapshot_date = str(settings.get("snapshot_date", "20240102"))
        self.snapshot_ms = int(settings.get("snapshot_ms", 57_600_000))
        self.daily_ms = int(settings.get("daily_ms", 62_100_000))
        self.rules = settings.get("rules", [])
        sym = self.symbol_column
        trade = ["ms_of_day", "sequence", "size", "condition", "exchange", "price", "date"]
        self.columns = {
            "GetStockHistoryTrade": trade + [sym],
            "GetStockHistoryQuote": ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
                                     "ask_exchange", "ask", "ask_condition", "date", sym],
            "GetStockHistoryOhlc": ["ms_of_day", "open", "high", "low", "close", "volume", "count", "date", sym],
            "GetOptionHistoryTrade": trade + ["expiration", "strike", "right", sym],
        }
        # Every other option method of the endpoint table: its record type's
        # columns (tick table), rows made by fixtures.tick_cells, laid out by
        # the shape of the method: "ticks" on the millisecond grid (the
        # interval's when the query has one), "at_time" at the time of day,
        # "daily" one row a day, "snapshot" one row per contract, "contracts"
        # one OptionContract per symbol and contract.
        self.shapes = {}
        # Served only when a queued script asks for the dataset.
        self.asked_only = set()
        for method, (name, tick, fields) in fixtures.endpoint_ticks().items():
            if name.startswith(("index_history_", "index_at_time_")):
                self.asked_only.add(method)
            elif not name.startswith("option_") or method in self.columns:
                continue
            if tick == "OptionContract":
                shape = "contracts"
            elif name.startswith("option_snapshot_"):
                shape = "snapshot"
            elif "time_of_day" in fields:
                shape = "at_time"
            elif "start_time" not in fields:
                shape = "daily"
            else:
                shape = "ticks"
            self.shapes[method] = (tick, shape, "interval" in fields)
            self.columns[method] = fixtures.tick_headers(tick, symbol_column=sym)
        day = settings.get("trading_day")
        self.day = None
        if day is not None:
            day = day if isinstance(day, dict) else {}
            self.day = datasets.TradingDay(seed=day.get("seed", datasets.DEFAULT_SEED),
                                           trades_per_day=day.get("trades_per_day", 2000),
                                           quotes_per_day=day.get("quotes_per_day"))
            self.columns.update({
                "GetStockHistoryTrade": list(datasets.TRADE_COLUMNS) + [sym],
                "GetStockHistoryQuote": list(datasets.QUOTE_COLUMNS) + [sym],
                "GetStockHistoryTradeQuote": list(datasets.TRADE_QUOTE_COLUMNS) + [sym],
                "GetStockHistoryOhlc": list(datasets.BAR_COLUMNS) + [sym],
            })
            self.encoded_day = functools.lru_cache(maxsize=8)(self._encoded_day)

    def generated(self, method):
        """Whether the trading-day generator makes this method's rows."""
        return self.day is not None and method.rsplit("/", 1)[-1].startswith("GetStock")

    def _encoded_day(self, name, symbol, ymd, interval):
        """One day of generated rows for a stock method: their milliseconds,
        the rows and each row encoded whole (kept: a large day is cut many
        times)."""
        if name == "GetStockHistoryTrade":
            rows = self.day.trades(symbol, ymd)
        elif name == "GetStockHistoryQuote":
            rows = self.day.sampled_quotes(symbol, ymd, interval) if interval else self.day.quotes(symbol, ymd)
        elif name == "GetStockHistoryTradeQuote":
            rows = self.day.trade_quotes(symbol, ymd)
        else:
            rows = self.day.bars(symbol, ymd, interval)
        sym = datasets.text_cell(symbol)
        blobs = [datasets.encode_row([datasets.cell_of(c, v) for c, v in zip(r._fields, r)] + [sym]) for r in rows]
        return [r.ms_of_day for r in rows], rows, blobs

    def generated_table(self, method, params, window, headers):
        """The encoded rows of a generated window, in the given column
        order (the method's own columns, or a drift of them)."""
        name = method.rsplit("/", 1)[-1]
        columns = self.columns[name]
        interval = parse_interval(params.get("interval")) or 0
        if name == "GetStockHistoryOhlc":
            interval = interval or 60_000
        elif name != "GetStockHistoryQuote":
            interval = 0
        out = []
        for day in self.days(window):
            times, rows, blobs = self.encoded_day(name, window["symbol"], int(day.strftime("%Y%m%d")), interval)
            lo = bisect.bisect_left(times, window["start_ms"])
            hi = bisect.bisect_right(times, window["end_ms"])
            if list(headers) == columns:
                out.extend(blobs[lo:hi])
                continue
            for r in rows[lo:hi]:
                values = dict(zip(r._fields, r), **{self.symbol_column: window["symbol"]})
                out.append(datasets.encode_row([datasets.cell_of(h, values[h]) for h in headers]))
        return out

    def encoded_chunk(self, schema, headers, blobs):
        raw = datasets.encode_table(headers, blobs)
        return self.wrap(schema, raw)

    def serves(self, method, asked=False):
        name = method.rsplit("/", 1)[-1]
        return name in self.columns and (asked or name not in self.asked_only)

    def window(self, method, params):
        """The call's window, or None when it does not read."""
        name = method.rsplit("/", 1)[-1]
        shape = self.shapes.get(name, (None, "ticks", False))[1]
        option = name.startswith("GetOption")
        contract = params.get("contract_spec", {}) if option else params
        symbol = contract.get("symbol", "")
        if shape == "contracts":
            symbol = ",".join(params.get("symbol") or [])
        if shape == "snapshot":
            first = last = parse_day(self.snapshot_date)
        elif params.get("date"):
            first = last = parse_day(params["date"])
        else:
            first_text = params.get("start_date") or params.get("end_date")
            last_text = params.get("end_date") or params.get("start_date")
            if not first_text:
                return None
            first, last = parse_day(first_text), parse_day(last_text)
        start = parse_ms(params["start_time"]) if params.get("start_time") else 0
        end = parse_ms(params["end_time"]) if params.get("end_time") else 86_399_999
        if shape == "snapshot":
            start = end = self.snapshot_ms
        elif shape == "at_time":
            start = end = parse_ms(params.get("time_of_day") or "")
        if first is None or last is None or start is None or end is None:
            return None
        out = {"symbol": symbol, "start_date": first.strftime("%Y%m%d"),
               "end_date": last.strftime("%Y%m%d"), "start_ms": start, "end_ms": end}
        if option:
            out["right"] = contract.get("right", "")
        return out

    def rule(self, method, window, attempt, params=None):
        name = method.rsplit("/", 1)[-1]
        for rule in self.rules:
            if rule.get("method") not in (None, name, method):
                continue
            if "attempt" in rule and rule["attempt"] != attempt:
                continue
            if any(window is None or window.get(k) != v for k, v in rule.get("window", {}).items()):
                continue
            if not params_match(params or {}, rule.get("when") or {}):
                continue
            return rule
        return {}

    def contracts(self, params):
        """(expiration, strike, right) of every contract the request's
        filter spans, in listing order."""
        contract = params.get("contract_spec", {})
        expiration = contract.get("expiration") or "*"
        expirations = self.expirations if expiration == "*" else [int(expiration.replace("-", ""))]
        strike = contract.get("strike") or "*"
        strikes = self.strikes if strike == "*" else [float(strike)]
        right = (contract.get("right") or "both").lower()
        side = {"call": "C", "c": "C", "put": "P", "p": "P"}.get(right)
        rights = [r for r in self.rights if side is None or r == side]
        chain = [(e, k, r) for e in expirations for k in strikes for r in rights]
        if self.contract_order == "listed":
            return chain
        # A chain as the service lists it: dated expirations first, ascending,
        # then the undated; non-zero strikes ascending, then -0.0 and 0.0;
        # calls, puts, then any other right.
        return sorted(chain, key=lambda c: (c[0] == 0, c[0], c[1] == 0, c[1], math.copysign(1.0, c[1]),
                                            {"C": 0, "P": 1}.get(c[2], 2)))

    def millis(self, method, params, window):
        name = method.rsplit("/", 1)[-1]
        shape = self.shapes.get(name, (None, "ticks", False))
        if shape[1] in ("at_time", "snapshot"):
            return [window["start_ms"]]
        if shape[1] == "daily":
            return [self.daily_ms]
        step = self.step_ms
        if name in ("GetStockHistoryQuote", "GetStockHistoryOhlc") or shape[2]:
            step = parse_interval(params.get("interval")) or step
        first = -(-window["start_ms"] // step) * step
        grid = range(first, window["end_ms"] + 1, step)
        extra = [m for m in self.extra_ms if window["start_ms"] <= m <= window["end_ms"]]
        return sorted(set(grid).union(extra))

    def days(self, window):
        day = parse_day(window["start_date"])
        last = parse_day(window["end_date"])
        while day <= last:
            if not (self.skip_weekends and day.weekday() >= 5) and day.strftime("%Y%m%d") not in self.empty_days:
                yield day
            day += datetime.timedelta(days=1)

    def table(self, method, params, window):
        """The column names and the rows (lists of DataValue kwargs) of a window."""
        name = method.rsplit("/", 1)[-1]
        columns = self.columns[name]
        contracts = self.contracts(params) if name.startswith("GetOption") else [None]
        if name in self.shapes:
            return columns, self.tick_rows(name, params, window, contracts)
        millis = self.millis(method, params, window)
        rows = []
        for contract in contracts:
            for day in self.days(window):
                ymd = int(day.strftime("%Y%m%d"))
                for ms in millis:
                    rows.append([self.cell(c, window["symbol"], ymd, ms, contract) for c in columns])
        return columns, rows

    def tick_rows(self, name, params, window, contracts):
        """The rows (fixtures cells) of a method answered from the tick
        table, in the method's full column order."""
        tick, shape, _ = self.shapes[name]
        columns = self.columns[name]
        if shape == "contracts":
            return [fixtures.tick_cells(tick, columns, symbol, 0, 0, contract, self.symbol_column)
                    for symbol in window["symbol"].split(",") if symbol for contract in contracts]
        millis = self.millis(name, params, window)
        rows = []
        for contract in contracts:
            for day in self.days(window):
                ymd = int(day.strftime("%Y%m%d"))
                for ms in millis:
                    rows.append(fixtures.tick_cells(tick, columns, window["symbol"], ymd, ms, contract,
                                                    self.symbol_column))
        return rows

    def cell(self, column, symbol, day, ms, contract):
        if column == "ms_of_day":
            return {"Number": ms}
        if column == "date":
            return {"Number": day}
        if column == self.symbol_column:
            return {"Text": symbol}
        if column == "expiration":
            return {"Number": contract[0]} if contract[0] else {"Null": 0}
        if column == "strike":
            return {"Price": {"value": round(contract[1] * 1000), "type": 7}}
        if column == "right":
            return {"Text": contract[2]} if contract[2] in ("C", "P") else {"Null": 0}
        v = zlib.crc32(f"{symbol}|{contract}|{day}|{ms}|{column}".encode())
        if column in ("price", "bid", "ask", "open", "high", "low", "close"):
            return {"Price": {"value": 10_000 + v % 5_000, "type": self.PRICE_TYPE}}
        if column in ("size", "bid_size", "ask_size", "volume", "count"):
            return {"Number": 1 + v % 500}
        return {"Number": v % 30}

    def chunk(self, schema, headers, rows):
        table = schema.DataTable(headers=headers)
        for row in rows:
            values = table.data_table.add().values
            for cell in row:
                if isinstance(cell, dict):
                    json_format.ParseDict(cell, values.add())
                else:
                    fixtures.set_cell(values.add(), cell)
        return self.wrap(schema, table.SerializeToString())

    def wrap(self, schema, raw):
        message = schema.ResponseData(original_size=len(raw))
        if self.zstd:
            import zstandard

            message.compressed_data = zstandard.ZstdCompressor(level=3).compress(raw)
            message.compression_description.algo = 1
            message.compression_description.level = 3
        else:
            message.compressed_data = raw
        return message.SerializeToString()


@functools.lru_cache(maxsize=4)
def recorded_messages(path):
    """The bodies of a length-prefixed message file, kept: a large response
    is replayed as bytes, so serving it costs the server next to nothing."""
    data = pathlib.Path(path).read_bytes()
    out, at = [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "little")
        if at + 4 + size > len(data):
            raise ValueError(f"{path}: truncated message at byte {at}")
        out.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return tuple(out)


def cancelled(context):
    """Whether the client cancelled the call before its status went out. A
    call that ended with a status is inactive too, so is_active() alone
    cannot tell; grpcio marks a cancel in the call's private state."""
    state = getattr(context, "_state", None)
    if state is None or not hasattr(state, "client"):
        return not context.is_active()
    with state.condition:
        return state.client == "cancelled"


class Barrier:
    """Holds calls until `size` of them have arrived; a size of 0 holds none."""

    def __init__(self, size):
        self.size = size
        self.arrived = 0
        self.open = size <= 0
        self.cond = threading.Condition()

    def arrive(self, context):
        """Waits for the barrier to open; False when the client cancelled
        the call meanwhile."""
        with self.cond:
            self.arrived += 1
            if not self.open and self.arrived >= self.size:
                self.open = True
                emit(event="barrier", calls=self.arrived)
                self.cond.notify_all()
            while not self.open:
                if not context.is_active():
                    return False
                self.cond.wait(0.02)
        return True


def make_tls(directory):
    """A throw-away authority and a server certificate for 127.0.0.1 and
    localhost: the gRPC server credentials and the path of the CA's PEM."""
    import trustme

    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    ca_path = os.path.join(directory, "ca.pem")
    ca.cert_pem.write_to_path(ca_path)
    chain = b"".join(blob.bytes() for blob in cert.cert_chain_pems)
    return grpc.ssl_server_credentials([(cert.private_key_pem.bytes(), chain)]), ca_path


def serve_control(routes):
    """The control endpoint: a loopback HTTP server whose routes map
    (verb, path) to a function of the parsed JSON body returning a JSON
    value. Returns the port."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet
            pass

        def answer(self, verb):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            route = routes.get((verb, self.path))
            if route is None:
                status, out = 404, {"error": f"no route {verb} {self.path}"}
            else:
                try:
                    status, out = 200, route(json.loads(raw) if raw.strip() else None)
                except (ValueError, TypeError, KeyError) as e:
                    status, out = 400, {"error": f"{type(e).__name__}: {e}"}
            data = json.dumps(out).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.answer("GET")

        def do_POST(self):
            self.answer("POST")

    class Server(ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server.server_address[1]


def main():
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    positional = [a for a in sys.argv[1:] if not a.startswith("--")]
    unknown = flags - {"--tls"}
    if unknown:
        sys.exit(f"unknown option: {sorted(unknown)[0]}")
    scenario = (json.loads(positional[0]) if positional else None) or {}
    schema = load_schema(positional[1] if len(positional) > 1 else None)
    calls = scenario.get("calls") or [{}]
    counter = [0]
    by_method = scenario.get("methods") or {}
    method_counters = {}
    # The accepted session id: "fixed" holds it (None: any) unless "follow"
    # names the login peer's session file and nothing fixed one since.
    # state_lock guards it together with the writing of the "request" and
    # "session" events, the records and the choice of a call's script, so
    # the order of those lines on stdout is the order in which calls were
    # judged and given their scripts.
    session_file = scenario.get("session_file")
    initial = {"fixed": scenario.get("session"), "follow": session_file is not None and "session" not in scenario}
    state = dict(initial)
    state_lock = threading.Lock()
    barrier = Barrier(scenario.get("barrier") or 0)
    dataset = Dataset(scenario["dataset"]) if scenario.get("dataset") is not None else None
    window_attempts = {}
    queued = {}  # method key or "*" -> [script, ...]
    gates = {}  # gate name -> threading.Event, set by POST /__release
    records = []
    cancellations = []
    live = {}  # id(record) -> record of each call that has not ended
    # The calls whose handler runs (serial numbers), and the most of them at
    # once since the last reset: a call leaves as its handler ends, before
    # its status goes out, so the peer never counts a call the client no
    # longer holds (a cancelled call leaves when the peer notices the cancel).
    running = set()
    peak = [0]
    serials = iter(range(1 << 62))

    def accepted_session():
        """The one accepted id, or None for any (under state_lock)."""
        if not state["follow"]:
            return state["fixed"]
        try:
            with open(session_file, encoding="utf-8") as f:
                return f.read().strip() or None
        except OSError:
            return None

    def set_session(session):
        with state_lock:
            state["fixed"] = session
            state["follow"] = False
            emit(event="session", session=session)

    def script_for(method):
        name = method.rsplit("/", 1)[-1]
        key = method if method in by_method else name if name in by_method else None
        with LOCK:
            if key is None:
                n = counter[0]
                counter[0] += 1
                return calls[min(n, len(calls) - 1)]
            scripts = by_method[key] or [{}]
            n = method_counters.get(key, 0)
            method_counters[key] = n + 1
            return scripts[min(n, len(scripts) - 1)]

    def take_queued(method, params):
        """The next script queued for this call (under state_lock), or None."""
        for key in (method, method.rsplit("/", 1)[-1], "*"):
            for i, script in enumerate(queued.get(key) or ()):
                if params_match(params, script.get("when") or {}):
                    return queued[key].pop(i)
        return None

    def control():
        # Stdin is the harness's control pipe; a peer started without one
        # reads an empty or closed stdin and simply never switches.
        if sys.stdin is None:
            return
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                command = json.loads(line)
            except ValueError:
                emit(event="note", text="unreadable control line")
                continue
            if isinstance(command, dict) and "session" in command:
                set_session(command["session"])

    threading.Thread(target=control, daemon=True).start()

    def dataset_rule(script):
        """The rule a dataset script answers under: the "dataset" object,
        or with "dataset": true the script's own effect keys."""
        if isinstance(script["dataset"], dict):
            return script["dataset"]
        return {k: v for k, v in script.items() if k not in _SCRIPT_ONLY_KEYS}

    def post_script(body):
        if isinstance(body, list):
            body = {"*": body}
        if not isinstance(body, dict) or not all(isinstance(v, list) and all(isinstance(x, dict) for x in v)
                                                 for v in body.values()):
            raise ValueError('a script body is {"<method>" or "*": [script objects]}')
        for script in (x for v in body.values() for x in v):
            if isinstance(script.get("dataset"), dict):
                # An effect both beside and inside the rule would be read once and
                # dropped once: refused, so that no test waits on a key never read.
                beside = sorted(set(script) - _SCRIPT_ONLY_KEYS)
                if beside:
                    raise ValueError(f"{', '.join(beside)}: give a dataset answer's effects inside its "
                                     '"dataset" object, or beside "dataset": true')
        with state_lock:
            for key, scripts in body.items():
                queued.setdefault(key, []).extend(scripts)
            return {"queued": {k: len(v) for k, v in queued.items() if v}}

    def post_session(body):
        if not isinstance(body, dict):
            raise ValueError('a session body is {"session": id or null} or {"follow_login": true}')
        if body.get("follow_login"):
            if session_file is None:
                raise ValueError("no session_file in the scenario: there is no login peer to follow")
            with state_lock:
                state["follow"] = True
                emit(event="session", session=accepted_session())
        elif "session" in body:
            set_session(body["session"])
        else:
            raise KeyError("session")
        return get_session(None)

    def get_session(_):
        with state_lock:
            return {"session": accepted_session(), "source": "login" if state["follow"] else "fixed"}

    def reset(_):
        with state_lock, LOCK:
            queued.clear()
            records.clear()
            cancellations.clear()
            live.clear()
            window_attempts.clear()
            method_counters.clear()
            gates.clear()
            counter[0] = 0
            peak[0] = len(running)
            state.update(initial)
        return {}

    def gate(name):
        with state_lock:
            return gates.setdefault(name, threading.Event())

    def release(body):
        if not isinstance(body, dict) or not isinstance(body.get("gate"), str):
            raise ValueError('a release body is {"gate": name}')
        gate(body["gate"]).set()
        return {}

    def pass_gate(name, context):
        """Waits until the gate is open; False when the client cancelled
        the call meanwhile."""
        opened = gate(name)
        while not opened.wait(0.02):
            if not context.is_active():
                return False
        return True

    def open_calls(_):
        with state_lock:
            return sorted(live.values(), key=lambda r: r["call"])

    def stats(_):
        with state_lock:
            return {"max_open": peak[0], "open": len(running), "calls": len(records)}

    def listing(items):
        def get(_):
            with state_lock:
                return list(items)
        return get

    control_port = serve_control({
        ("POST", "/__script"): post_script,
        ("GET", "/__requests"): listing(records),
        ("GET", "/__cancellations"): listing(cancellations),
        ("GET", "/__open"): open_calls,
        ("GET", "/__stats"): stats,
        ("POST", "/__session"): post_session,
        ("GET", "/__session"): get_session,
        ("POST", "/__reset"): reset,
        ("POST", "/__release"): release,
    })

    def decoded(request: bytes, method: str):
        # With the schema, QueryInfo as an independent protobuf decoder reads
        # it: {"1": auth token, "2": map, "3": client type, "4": ..., "5": ...}.
        if schema is None:
            return {}
        envelope = getattr(schema, method.rsplit("/", 1)[-1][len("Get"):] + "Request", None)
        if envelope is None:
            return {}
        msg = envelope()
        msg.ParseFromString(request)
        params = json_format.MessageToDict(msg.params, preserving_proto_field_name=True)
        qi = msg.query_info
        fields = {f.number: f for f in qi.DESCRIPTOR.fields}
        out = {}
        for number, f in sorted(fields.items()):
            value = getattr(qi, f.name)
            if number == 1:
                out["1"] = {"present": qi.HasField(f.name), "session": value.session_uuid}
            elif number == 2:
                out["2"] = dict(value)
            else:
                out[str(number)] = value
        return {"query_info": out, "params": params}

    def from_dataset(method):
        name = method.rsplit("/", 1)[-1]
        return (dataset is not None and schema is not None and dataset.serves(method)
                and method not in by_method and name not in by_method)

    def ending(context, script):
        """Ends a call as the script's status, trailing metadata and retry
        hint say (OK without a status)."""
        code = script.get("status", 0)
        trailing = [(k, v) for k, v in script.get("metadata", {}).items()]
        if "retry_seconds" in script:
            trailing.append(("grpc-status-details-bin",
                             status_details(code, script.get("message", ""), script["retry_seconds"],
                                            script.get("retry_nanos", 0))))
        if trailing:
            context.set_trailing_metadata(trailing)
        if code != 0:
            context.abort(grpc.StatusCode(next(s for s in grpc.StatusCode if s.value[0] == code)),
                          script.get("message", ""))

    def hold(context):
        while context.is_active():
            time.sleep(0.02)

    def pause(script, sent):
        if sent and script.get("interval_ms"):
            time.sleep(script["interval_ms"] / 1000.0)

    def answer_from_dataset(context, method, params, window, rule):
        if rule.get("initial_metadata"):
            context.send_initial_metadata(list(rule["initial_metadata"].items()))
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if window is None:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "window does not read")
        columns = dataset.columns[method.rsplit("/", 1)[-1]]
        headers = rule.get("headers") or columns
        if dataset.generated(method):
            rows = dataset.generated_table(method, params, window, headers)
            make = lambda first, part: dataset.encoded_chunk(schema, headers if first == 0 else [], part)  # noqa: E731
        else:
            columns, full = dataset.table(method, params, window)
            picks = [columns.index(h) for h in headers]
            rows = [[row[i] for i in picks] for row in full]
            make = lambda first, part: dataset.chunk(schema, headers if first == 0 else [], part)  # noqa: E731
        if rule.get("first_rows") is not None:
            rows = rows[:rule["first_rows"]]
        ends_early = "status" in rule or rule.get("hold")
        if not rows and not ends_early:
            context.abort(grpc.StatusCode.NOT_FOUND, "no data in window")
        limit = rule.get("after_chunks", 0) if ends_early else None
        sent = 0
        for first in range(0, len(rows), dataset.chunk_rows):
            if (limit is not None and sent >= limit) or not context.is_active():
                break
            pause(rule, sent)
            yield make(first, rows[first:first + dataset.chunk_rows])
            sent += 1
        if rule.get("hold"):
            hold(context)
            return
        ending(context, rule)

    def on_done(context, method, record, extra, serial):
        # A call leaves the open list and joins the cancellations in one step:
        # a caller that waits for nothing open then reads every cancellation.
        was_cancelled = cancelled(context)
        with state_lock:
            live.pop(id(record), None)
            running.discard(serial)
            if was_cancelled:
                cancellations.append({"call": record["call"], "method": method, **extra})
        if was_cancelled:
            emit(event="cancelled", method=method, **extra)

    def handler(request: bytes, context, method: str):
        serial = next(serials)
        try:
            yield from serve(request, context, method, serial)
        finally:
            with state_lock:
                running.discard(serial)

    def serve(request: bytes, context, method: str, serial):
        session = session_of(request)
        details = decoded(request, method)
        extra = {}
        with state_lock:
            expected = accepted_session()
            rejected = expected is not None and session != expected
            script = None if rejected else take_queued(method, details.get("params", {}))
            if script is not None and script.get("dataset"):
                rule = dataset_rule(script)
                served = dataset is not None and schema is not None and dataset.serves(method, asked=True)
                if not served:
                    script = {"status": 13, "message": "no dataset serves this method"}
            else:
                rule = None
                served = script is None and from_dataset(method)
            if served:
                window = dataset.window(method, details.get("params", {}))
                key = (method.rsplit("/", 1)[-1], json.dumps(window, sort_keys=True))
                window_attempts[key] = window_attempts.get(key, 0) + 1
                extra = {"window": window, "attempt": window_attempts[key]}
            at = time.monotonic()
            metadata = {k: v for k, v in context.invocation_metadata() if isinstance(v, str)}
            peer = context.peer()
            emit(event="request", method=method, body=request.hex(), at=at, metadata=metadata,
                 session=session, peer=peer, **details, **extra)
            record = {"call": len(records), "method": method, "metadata": metadata, "session": session,
                      "rejected": rejected, "query": details, "body": request.hex(), "at": at, "peer": peer,
                      **extra}
            records.append(record)
            live[id(record)] = record
            running.add(serial)
            peak[0] = max(peak[0], len(running))
            if not rejected and not served and script is None:
                script = script_for(method)
        # A call the client already gave up takes no callback: it is over now.
        if not context.add_callback(lambda: on_done(context, method, record, extra, serial)):
            on_done(context, method, record, extra, serial)
        if not barrier.arrive(context):
            return
        if isinstance(script, dict) and script.get("gate") is not None and not pass_gate(script["gate"], context):
            return
        if rejected:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid session")
        if served:
            if rule is None:
                rule = dataset.rule(method, extra["window"], extra["attempt"], details.get("params", {}))
            yield from answer_from_dataset(context, method, details.get("params", {}), extra["window"], rule)
            return
        if script.get("initial_metadata"):
            context.send_initial_metadata(list(script["initial_metadata"].items()))
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        sent = 0
        for m in script.get("messages", []):
            pause(script, sent)
            sent += 1
            if isinstance(m, str):
                yield bytes.fromhex(m)
            else:
                yield bytes([m.get("fill", 0x61)]) * m["size"]
        for m in recorded_messages(script["messages_file"]) if script.get("messages_file") else ():
            if not context.is_active():
                break
            pause(script, sent)
            sent += 1
            yield m
        for d in script.get("response_data", []):
            pause(script, sent)
            sent += 1
            msg = schema.ResponseData()
            json_format.ParseDict(d, msg)
            yield msg.SerializeToString()
        if script.get("hold"):
            hold(context)
            return
        ending(context, script)

    identity = lambda b: b  # noqa: E731
    generic = grpc.method_handlers_generic_handler(SERVICE, {})

    class AnyMethod(grpc.GenericRpcHandler):
        def service(self, details):
            if not details.method.startswith(f"/{SERVICE}/"):
                return None
            method = details.method
            return grpc.unary_stream_rpc_method_handler(lambda req, ctx: handler(req, ctx, method),
                                                        request_deserializer=identity,
                                                        response_serializer=identity)

    options = {"grpc.max_send_message_length": 64 * 1024 * 1024, **(scenario.get("server_options") or {})}
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=WORKERS), handlers=[AnyMethod(), generic],
                         options=list(options.items()))
    directory = None
    ready = {}
    if "--tls" in flags or scenario.get("tls"):
        directory = tempfile.mkdtemp(prefix="fake-market-data-")
        credentials, ready["ca_pem"] = make_tls(directory)
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")

    # Stopped with SIGTERM: the server stops and the CA directory goes. A
    # harness that dies without stopping us must not leave us behind.
    stopping = threading.Event()

    def stop(*_):
        stopping.set()
        server.stop(0)

    signal.signal(signal.SIGTERM, stop)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            if stopping.wait(0.5):
                return
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.start()
    emit(event="ready", port=port, control_port=control_port, **ready)
    try:
        server.wait_for_termination()
    finally:
        if directory:
            shutil.rmtree(directory, ignore_errors=True)
        # A handler may still sit in a delay or a blocked write; the
        # executor would join it at exit. Nothing is left to flush.
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
