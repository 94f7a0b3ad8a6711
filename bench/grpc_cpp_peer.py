"""The gRPC C++ peer (tests/peers/grpc_cpp_server) as the benches start it:
one server process that replays the messages of a file to every call."""
import json
import subprocess
import threading


def start_server(exe, args, cpus=None):
    """Starts the peer `exe` with `args`; (process, port) once it has reported
    ready. What it prints later is read and dropped, so that it never blocks
    on a full pipe. With `cpus` (a set of core numbers) the server and every
    thread it starts run on those cores only; without, where its parent may.
    taskset pins itself and then becomes the server (same process id), so
    nothing runs between fork and exec in this process, whose other threads
    may hold locks."""
    pin = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
    proc = subprocess.Popen([*pin, exe, *args], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    event = json.loads(line) if line else {}
    if event.get("event") != "ready":
        proc.kill()
        proc.wait()
        raise SystemExit("the gRPC C++ server did not start")
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, event["port"]
