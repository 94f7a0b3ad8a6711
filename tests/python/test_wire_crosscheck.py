"""Cross-check of the request codec against an independent implementation.

The C++ test ProtoEndpoints.EveryRequestEncodesToItsLength fills the request
of every method three ways (distinctive values everywhere, zero values
everywhere, optional fields unset) and, with VANTREL_WIRE_DUMP set, writes one
JSON line per request: the field values it set and the bytes it encoded. Here
the Python protobuf library, with classes compiled from the generated schema
by grpcio-tools, parses those bytes; every field must come back with the value
and presence the C++ side set, and re-serialising must give the same bytes.

The C++ build is found through VANTREL_CPP_BUILD (the Makefile sets it); when
the variable is set, a missing build fails the test instead of skipping it.
"""
import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "codegen"))
import endpoint_table  # noqa: E402

CASES = ("full", "zero", "unset")


def _build_dir():
    value = os.environ.get("VANTREL_CPP_BUILD")
    if not value:
        pytest.skip("VANTREL_CPP_BUILD is not set (the Makefile's py-test sets it)")
    build = Path(value)
    if not build.is_absolute():
        build = ROOT / build
    return build


@pytest.fixture(scope="module")
def wire(tmp_path_factory):
    build = _build_dir()
    tests = build / "core" / "vantrel_core_tests"
    schema = build / "generated" / "proto" / "beta_endpoints.proto"
    assert tests.is_file(), f"C++ test binary missing: {tests} (build {build} first)"
    assert schema.is_file(), f"generated schema missing: {schema}"

    tmp = tmp_path_factory.mktemp("wire")
    dump = tmp / "dump.jsonl"
    run = subprocess.run(
        [str(tests), "--gtest_filter=ProtoEndpoints.EveryRequestEncodesToItsLength"],
        env={**os.environ, "VANTREL_WIRE_DUMP": str(dump)},
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]

    out = tmp / "py"
    out.mkdir()
    protoc = subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{schema.parent}", f"--python_out={out}",
         str(schema)],
        capture_output=True, text=True, timeout=120)
    assert protoc.returncode == 0, protoc.stderr
    sys.path.insert(0, str(out))
    try:
        pb2 = importlib.import_module("beta_endpoints_pb2")
    finally:
        sys.path.remove(str(out))

    lines = [json.loads(line) for line in dump.read_text(encoding="utf-8").splitlines()]
    yield pb2, lines
    sys.modules.pop("beta_endpoints_pb2", None)


def _check_message(msg, expected, where):
    fields = msg.DESCRIPTOR.fields_by_name
    # Every declared field is accounted for: the ones the client fills are in
    # the dump; the unnamed ones must never be on the wire.
    unnamed = {n for n in fields if n.startswith("unnamed_")}
    assert set(expected) == set(fields) - unnamed, where
    for name in unnamed:
        assert getattr(msg, name) == "", f"{where}.{name}"
    for name, entry in expected.items():
        fd = fields[name]
        at = f"{where}.{name}"
        value = getattr(msg, name)
        if fd.message_type is not None and fd.message_type.GetOptions().map_entry:
            assert dict(value) == entry["value"], at
        elif fd.is_repeated:
            assert list(value) == entry["value"], at
        elif fd.message_type is not None:
            assert msg.HasField(name), at
            _check_message(value, entry["value"], at)
        elif fd.has_presence:
            assert msg.HasField(name) == entry["present"], at
            if entry["present"]:
                assert value == entry["value"], at
        else:
            assert value == entry["value"], at


@pytest.mark.parametrize("endpoint", [r["name"] for r in endpoint_table.ENDPOINTS])
def test_request_decodes_in_python_protobuf(wire, endpoint):
    pb2, lines = wire
    row = next(r for r in endpoint_table.ENDPOINTS if r["name"] == endpoint)
    mine = [line for line in lines if line["endpoint"] == endpoint]
    assert [line["case"] for line in mine] == list(CASES)

    service = pb2.DESCRIPTOR.services_by_name[endpoint_table.SERVICE_NAME]
    methods = list(service.methods)
    method = service.methods_by_name[row["method"]]
    assert methods.index(method) == endpoint_table.ENDPOINTS.index(row)
    assert method.input_type.name == row["request"]
    assert method.output_type.name == "ResponseData"
    assert method.server_streaming and not method.client_streaming
    assert method.input_type.fields_by_name["params"].message_type.name == row["query"]

    for line in mine:
        assert (line["method"], line["path"], line["request"]) == (
            row["method"], f"/{service.full_name}/{method.name}", row["request"])
        data = bytes.fromhex(line["hex"])
        msg = getattr(pb2, row["request"]).FromString(data)
        where = f"{row['request']}[{line['case']}]"
        _check_message(msg, {k: v for k, v in line["message"].items()}, where)
        assert msg.SerializeToString() == data, where


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _response_for(method):
    # A ResponseData whose payload names the method, so each call's answer is
    # told apart from every other's.
    payload = method.encode()
    return b"\x0a" + _varint(len(payload)) + payload + b"\x18" + _varint(len(payload))


def test_every_stub_calls_its_method(tmp_path):
    grpc = pytest.importorskip("grpc")
    from concurrent.futures import ThreadPoolExecutor

    build = _build_dir()
    tests = build / "core" / "vantrel_core_tests"
    assert tests.is_file(), f"C++ test binary missing: {tests} (build {build} first)"

    calls = []

    def handler(method):
        def handle(request, context):
            calls.append((method, request, context.time_remaining()))
            yield _response_for(method)
        # No (de)serialisers: the handler sees the request's bytes as sent.
        return grpc.unary_stream_rpc_method_handler(handle)

    server = grpc.server(ThreadPoolExecutor(max_workers=2), handlers=[
        grpc.method_handlers_generic_handler(
            endpoint_table.SERVICE_FULL_NAME, {r["method"]: handler(r["method"]) for r in endpoint_table.ENDPOINTS})])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        dump = tmp_path / "stubs.jsonl"
        run = subprocess.run(
            [str(tests), "--gtest_filter=ProtoStubs.EveryStubSendsItsRequestOnItsPath"],
            env={**os.environ, "VANTREL_STUB_SERVER_PORT": str(port), "VANTREL_WIRE_DUMP": str(dump)},
            capture_output=True, text=True, timeout=120)
    finally:
        server.stop(None)
    assert run.returncode == 0 and "[  PASSED  ] 1 test" in run.stdout, run.stdout[-4000:] + run.stderr[-4000:]

    lines = [json.loads(line) for line in dump.read_text(encoding="utf-8").splitlines()]
    rows = endpoint_table.ENDPOINTS
    assert [line["endpoint"] for line in lines] == [r["name"] for r in rows]
    assert [c[0] for c in calls] == [r["method"] for r in rows]
    for row, line, (method, request, remaining) in zip(rows, lines, calls):
        assert line["path"] == row["path"], row["name"]
        assert request.hex() == line["hex"], row["name"]
        # grpcio reports a call without "grpc-timeout" as one with no end.
        assert remaining is None or remaining > 1e12, f"{row['name']}: the call carried a deadline"
        assert line["responses"] == [_response_for(method).hex()], row["name"]
