#!/usr/bin/env python3
"""Throughput of one large server stream over loopback: our C++ gRPC client
(bench_grpc_throughput) against the grpcio Python client as the baseline,
both reading the same stream from the gRPC C++ peer in one run.

How to run (from the repository root):

    make bench            # configures build/cpp with -DVANTREL_BUILD_BENCH=ON and
                          # -DVANTREL_BUILD_GRPC_PEER=ON and builds it; or build only these:
                          # cmake --build build/cpp --target bench_grpc_throughput grpc_cpp_server
    .venv/bin/python bench/grpc_throughput.py [--build build/cpp]
        [--total-mib 256] [--message-mib 1] [--runs 5]

The server (tests/peers/grpc_cpp_server, gRPC C++) answers every call with
total/message messages of message-size bytes each, all sent from one buffer
in memory without a copy, so that the server is not what limits the faster
client. Both clients read them as raw message bytes, without protobuf
decoding, so the figures are those of the transport. Runs alternate between
the two clients after one warm-up run of each; the median of each side is
printed in MB/s (10^6 bytes per second), with the ratio ours / grpcio.
Never part of the test run.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from grpc_cpp_peer import start_server  # noqa: E402
PATH = "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade"
MIB = 1024 * 1024


def message_file(size, scratch):
    """The peer's input file: one message of `size` bytes."""
    path = os.path.join(scratch, "message.bin")
    with open(path, "wb") as f:
        f.write(size.to_bytes(4, "little"))
        f.write(bytes([0x61]) * size)
    return path


def run_ours(exe, port, messages, size):
    out = subprocess.run([exe, "--port", str(port), "--messages", str(messages), "--message-size", str(size)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"{exe} failed: {out.stderr.strip()}")
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return r["bytes"], r["seconds"]


def run_grpcio(port, messages, size):
    identity = lambda b: b  # noqa: E731
    channel = grpc.insecure_channel(f"127.0.0.1:{port}",
                                    options=[("grpc.max_receive_message_length", size + 1024)])
    try:
        grpc.channel_ready_future(channel).result(timeout=10)
        call = channel.unary_stream(PATH, request_serializer=identity, response_deserializer=identity)
        # Like ours: the clock covers the call, not the connect.
        start = time.perf_counter()
        total = count = 0
        for message in call(b""):
            if len(message) != size:
                raise SystemExit(f"grpcio: a message of {len(message)} bytes")
            total += len(message)
            count += 1
        seconds = time.perf_counter() - start
    finally:
        channel.close()
    if count != messages:
        raise SystemExit(f"grpcio: got {count} messages")
    return total, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "cpp"))
    ap.add_argument("--total-mib", type=int, default=256)
    ap.add_argument("--message-mib", type=float, default=1.0)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    exe = os.path.join(args.build, "bench", "bench_grpc_throughput")
    if not os.access(exe, os.X_OK):
        raise SystemExit(f"{exe} not found: build with -DVANTREL_BUILD_BENCH=ON (make bench)")
    server = os.path.join(args.build, "tests", "peers", "grpc_cpp_server", "grpc_cpp_server")
    if not os.access(server, os.X_OK):
        raise SystemExit(f"{server} not found: build with -DVANTREL_BUILD_GRPC_PEER=ON (make bench)")
    size = int(args.message_mib * MIB)
    messages = max(1, args.total_mib * MIB // size)

    scratch = tempfile.TemporaryDirectory(prefix="vantrel-throughput-")
    # The one message, sent `messages` times over.
    proc, port = start_server(server, ["--messages", message_file(size, scratch.name), "--repeat", str(messages)])
    try:
        run_ours(exe, port, messages, size)  # warm-up of both sides
        run_grpcio(port, messages, size)
        ours, theirs = [], []
        for _ in range(args.runs):
            b, s = run_ours(exe, port, messages, size)
            ours.append(b / s / 1e6)
            b, s = run_grpcio(port, messages, size)
            theirs.append(b / s / 1e6)
    finally:
        proc.kill()
        proc.wait()
        scratch.cleanup()

    ours_mbs, theirs_mbs = statistics.median(ours), statistics.median(theirs)
    print(f"stream: {messages} messages x {size} bytes = {messages * size / MIB:.0f} MiB, "
          f"median of {args.runs} runs each")
    print(f"  vantrel C++ client : {ours_mbs:9.1f} MB/s   (runs: {', '.join(f'{x:.0f}' for x in ours)})")
    print(f"  grpcio Python      : {theirs_mbs:9.1f} MB/s   (runs: {', '.join(f'{x:.0f}' for x in theirs)})")
    print(f"  ratio ours/grpcio  : {ours_mbs / theirs_mbs:9.2f}")


if __name__ == "__main__":
    main()
