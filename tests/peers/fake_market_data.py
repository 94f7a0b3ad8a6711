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

Control channel: stdout, one JSON line per event: "ready" (port), "request"
(method, body hex, metadata), "cancelled" (method).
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


def main():
    scenario = (json.loads(sys.argv[1]) if len(sys.argv) > 1 else None) or {}
    schema = load_schema(sys.argv[2] if len(sys.argv) > 2 else None)
    calls = scenario.get("calls") or [{}]
    counter = [0]

    def handler(request: bytes, context, method: str):
        emit(event="request", method=method, body=request.hex(),
             metadata={k: v for k, v in context.invocation_metadata() if isinstance(v, str)})
        with LOCK:
            n = counter[0]
            counter[0] += 1
        script = calls[min(n, len(calls) - 1)]
        context.add_callback(lambda: emit(event="cancelled", method=method) if not context.is_active() else None)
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

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=[AnyMethod(), generic],
                         options=[("grpc.max_send_message_length", 64 * 1024 * 1024)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    emit(event="ready", port=port)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
