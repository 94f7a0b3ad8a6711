"""The gRPC C++ peer (tests/peers/grpc_cpp_server) as the benches start it:
one server process that replays the messages of a file to every call."""
import json
import os
import subprocess
import threading


def start_server(exe, args, cpus=None):
    """Starts the peer `exe` with `args`; (process, port) once it has reported
    ready. What it prints later is read and dropped, so that it never blocks
    on a full pipe. With `cpus` (a set of core numbers) the server and every
    thread it starts run on those cores only; without, where its parent may."""
    pin = None if not cpus else (lambda: os.sched_setaffinity(0, cpus))
    proc = subprocess.Popen([exe, *args], stdout=subprocess.PIPE, text=True, preexec_fn=pin)
    line = proc.stdout.readline()
    event = json.loads(line) if line else {}
    if event.get("event") != "ready":
        proc.kill()
        proc.wait()
        raise SystemExit("the gRPC C++ server did not start")
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, event["port"]
