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
"cancelled" (method), "barrier" (calls: how many had arrived when it
opened), "session" (session: the new current id, once a switch from stdin is
in force).

Stdin, one JSON object per line: {"session": "<id>"} makes that id the only
accepted one from then on ({"session": null} accepts every id again). Calls
whose "request" event came before the "session" event were judged by the
old id.
"""
import importlib
import json
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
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

    def handler(request: bytes, context, method: str):
        session = session_of(request)
        with state_lock:
            emit(event="request", method=method, body=request.hex(), at=time.monotonic(),
                 metadata={k: v for k, v in context.invocation_metadata() if isinstance(v, str)},
                 session=session, **decoded(request, method))
            rejected = state["session"] is not None and session != state["session"]
            script = None if rejected else script_for(method)
        context.add_callback(lambda: emit(event="cancelled", method=method) if not context.is_active() else None)
        if not barrier.arrive(context):
            return
        if rejected:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid session")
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
            while context.is_active():
                time.sleep(0.02)
            return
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
