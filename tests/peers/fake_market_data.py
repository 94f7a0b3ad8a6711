"""A fake market-data gRPC service (grpcio) for the transport tests.

Usage: fake_market_data.py '<scenario JSON>' [path of beta_endpoints.proto]

When the schema path is given it is compiled with grpc_tools.protoc into a
temporary directory at start-up, and call scripts may give ResponseData
messages as dictionaries ("response_data"); raw message bytes ("messages")
work with or without it. Every method of BetaEndpoints.BetaOrvalisTerminal
is served, as server-streaming, by one generic handler.

Scenario: {"calls": [script, ...]}; the n-th call uses calls[n] (the last
repeats). A script may hold:
  messages: [hex text or {"size": n, "fill": byte}]   raw message bodies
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
there. At most 64 calls run at once (the server's thread count).

Control channel: stdout, one JSON line per event: "ready" (port), "request"
(method, body hex, metadata, session: the request's session id or null, at:
the peer's monotonic clock in seconds when the call arrived),
"cancelled" (method; for a dataset call also its window and attempt:
the client cancelled the call before its status went out), "barrier" (calls: how many had arrived when it
opened), "session" (session: the new current id, once a switch from stdin is
in force).

Stdin, one JSON object per line: {"session": "<id>"} makes that id the only
accepted one from then on ({"session": null} accepts every id again). Calls
whose "request" event came before the "session" event were judged by the
old id.

Dataset (needs the schema): "dataset": {...} answers GetStockHistoryTrade,
GetStockHistoryQuote, GetStockHistoryOhlc and GetOptionHistoryTrade (unless
"methods" lists them) from rows made up deterministically from (symbol, day,
millisecond of the day, contract), so two requests over the same window get
the same rows whatever way the window was cut. Keys, all optional:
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
  expirations, strikes: the chain an option request with expiration or
    strike "*" spans (default [20240119, 20240216] and [100.0, 105.0]);
    right "both" (or none) spans C and P
  rules: [rule, ...], the first that matches a call decides it:
    method: bare name or full path; window: a dict every key of which must
    equal the call's window; attempt: the attempt number of that window.
    Effects: delay_ms before the first chunk; headers: [names], the column
    order of every chunk (names of the method's columns, fewer or reordered:
    a drift); after_chunks: n chunks are sent before the status or the hold;
    status, message, retry_seconds, retry_nanos: end with that status
    instead of OK; hold: true stops sending and waits for the cancel.
Rows go in order of contract (expiration, strike, C before P), then day,
then millisecond; stock rows carry no contract. Days run from "date", or
"start_date" to "end_date", both inclusive (YYYYMMDD or YYYY-MM-DD; one of
the two alone is a one-day window); milliseconds from "start_time" to
"end_time", both inclusive ("HH:MM", "HH:MM:SS", "HH:MM:SS.mmm" or raw
milliseconds; absent: the whole day). A window without any row ends with
NOT_FOUND (5), "no data in window", and no chunk; a window that does not
read ends with INVALID_ARGUMENT (3).

For a dataset call the "request" event also carries "window" ({"symbol",
"start_date", "end_date", "start_ms", "end_ms"}, plus "right" for an option
request, or null when it does not read) and "attempt": how many calls of the
same method and window (this one included) have arrived.
"""
import datetime
import importlib
import json
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from concurrent import futures

import grpc
from google.protobuf import json_format

SERVICE = "BetaEndpoints.BetaOrvalisTerminal"
LOCK = threading.Lock()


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
    if not path:
        return None
    out = tempfile.mkdtemp(prefix="vantrel-proto-")
    proto = pathlib.Path(path)
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{proto.parent}", f"--python_out={out}", proto.name],
        check=True,
    )
    sys.path.insert(0, out)
    return importlib.import_module(proto.stem + "_pb2")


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

    def serves(self, method):
        return method.rsplit("/", 1)[-1] in self.columns

    def window(self, method, params):
        """The call's window, or None when it does not read."""
        option = method.rsplit("/", 1)[-1].startswith("GetOption")
        contract = params.get("contract_spec", {}) if option else params
        if params.get("date"):
            first = last = parse_day(params["date"])
        else:
            first_text = params.get("start_date") or params.get("end_date")
            last_text = params.get("end_date") or params.get("start_date")
            if not first_text:
                return None
            first, last = parse_day(first_text), parse_day(last_text)
        start = parse_ms(params["start_time"]) if params.get("start_time") else 0
        end = parse_ms(params["end_time"]) if params.get("end_time") else 86_399_999
        if first is None or last is None or start is None or end is None:
            return None
        out = {"symbol": contract.get("symbol", ""), "start_date": first.strftime("%Y%m%d"),
               "end_date": last.strftime("%Y%m%d"), "start_ms": start, "end_ms": end}
        if option:
            out["right"] = contract.get("right", "")
        return out

    def rule(self, method, window, attempt):
        name = method.rsplit("/", 1)[-1]
        for rule in self.rules:
            if rule.get("method") not in (None, name, method):
                continue
            if "attempt" in rule and rule["attempt"] != attempt:
                continue
            if any(window is None or window.get(k) != v for k, v in rule.get("window", {}).items()):
                continue
            return rule
        return {}

    def contracts(self, params):
        contract = params.get("contract_spec", {})
        expiration = contract.get("expiration", "*")
        expirations = self.expirations if expiration == "*" else [int(expiration.replace("-", ""))]
        strike = contract.get("strike", "*")
        strikes = self.strikes if strike in ("*", "") else [float(strike)]
        right = (contract.get("right") or "both").lower()
        rights = {"call": ["C"], "c": ["C"], "put": ["P"], "p": ["P"]}.get(right, ["C", "P"])
        return [(e, k, r) for e in sorted(expirations) for k in sorted(strikes) for r in rights]

    def millis(self, method, params, window):
        step = self.step_ms
        if method.rsplit("/", 1)[-1] in ("GetStockHistoryQuote", "GetStockHistoryOhlc"):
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
        millis = self.millis(method, params, window)
        rows = []
        for contract in contracts:
            for day in self.days(window):
                ymd = int(day.strftime("%Y%m%d"))
                for ms in millis:
                    rows.append([self.cell(c, window["symbol"], ymd, ms, contract) for c in columns])
        return columns, rows

    def cell(self, column, symbol, day, ms, contract):
        if column == "ms_of_day":
            return {"Number": ms}
        if column == "date":
            return {"Number": day}
        if column == self.symbol_column:
            return {"Text": symbol}
        if column == "expiration":
            return {"Number": contract[0]}
        if column == "strike":
            return {"Price": {"value": round(contract[1] * 1000), "type": 7}}
        if column == "right":
            return {"Text": contract[2]}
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
                json_format.ParseDict(cell, values.add())
        raw = table.SerializeToString()
        message = schema.ResponseData(original_size=len(raw))
        if self.zstd:
            import zstandard

            message.compressed_data = zstandard.ZstdCompressor(level=3).compress(raw)
            message.compression_description.algo = 1
            message.compression_description.level = 3
        else:
            message.compressed_data = raw
        return message.SerializeToString()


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


def main():
    scenario = (json.loads(sys.argv[1]) if len(sys.argv) > 1 else None) or {}
    schema = load_schema(sys.argv[2] if len(sys.argv) > 2 else None)
    calls = scenario.get("calls") or [{}]
    counter = [0]
    by_method = scenario.get("methods") or {}
    method_counters = {}
    # The accepted session id (None: any). state_lock guards it together with
    # the writing of the "request" and "session" events and the choice of a
    # call's script, so the order of those lines on stdout is the order in
    # which calls were judged and given their scripts.
    state = {"session": scenario.get("session")}
    state_lock = threading.Lock()
    barrier = Barrier(scenario.get("barrier") or 0)
    dataset = Dataset(scenario["dataset"]) if scenario.get("dataset") is not None else None
    window_attempts = {}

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
                with state_lock:
                    state["session"] = command["session"]
                    emit(event="session", session=command["session"])

    threading.Thread(target=control, daemon=True).start()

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

    def answer_from_dataset(context, method, params, window, rule):
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if window is None:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "window does not read")
        columns, rows = dataset.table(method, params, window)
        headers = rule.get("headers") or columns
        picks = [columns.index(h) for h in headers]
        ends_early = "status" in rule or rule.get("hold")
        if not rows and not ends_early:
            context.abort(grpc.StatusCode.NOT_FOUND, "no data in window")
        limit = rule.get("after_chunks", 0) if ends_early else None
        sent = 0
        for first in range(0, len(rows), dataset.chunk_rows):
            if (limit is not None and sent >= limit) or not context.is_active():
                break
            part = [[row[i] for i in picks] for row in rows[first:first + dataset.chunk_rows]]
            yield dataset.chunk(schema, headers if first == 0 else [], part)
            sent += 1
        if rule.get("hold"):
            hold(context)
            return
        ending(context, rule)

    def handler(request: bytes, context, method: str):
        session = session_of(request)
        details = decoded(request, method)
        served = from_dataset(method)
        extra = {}
        with state_lock:
            if served:
                window = dataset.window(method, details.get("params", {}))
                key = (method.rsplit("/", 1)[-1], json.dumps(window, sort_keys=True))
                window_attempts[key] = window_attempts.get(key, 0) + 1
                extra = {"window": window, "attempt": window_attempts[key]}
            emit(event="request", method=method, body=request.hex(), at=time.monotonic(),
                 metadata={k: v for k, v in context.invocation_metadata() if isinstance(v, str)},
                 session=session, **details, **extra)
            rejected = state["session"] is not None and session != state["session"]
            script = None if rejected or served else script_for(method)
        context.add_callback(lambda: emit(event="cancelled", method=method, **extra) if cancelled(context) else None)
        if not barrier.arrive(context):
            return
        if rejected:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid session")
        if served:
            rule = dataset.rule(method, extra["window"], extra["attempt"])
            yield from answer_from_dataset(context, method, details.get("params", {}), extra["window"], rule)
            return
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        for m in script.get("messages", []):
            if isinstance(m, str):
                yield bytes.fromhex(m)
            else:
                yield bytes([m.get("fill", 0x61)]) * m["size"]
        for d in script.get("response_data", []):
            msg = schema.ResponseData()
            from google.protobuf import json_format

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

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64), handlers=[AnyMethod(), generic],
                         options=[("grpc.max_send_message_length", 64 * 1024 * 1024)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    emit(event="ready", port=port)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
