"""A TCP proxy on loopback that delays each chunk it carries, either way,
by a fixed number of seconds, as a distant link does: a driver on a laptop
in front of a cloud cluster's scheduler. What it carries keeps its order,
and nothing is held back longer than the delay (a chunk's latency, not a
limit on bandwidth).

    with SlowLink(("127.0.0.1", 8786), delay=0.35) as link:
        distributed.Client(link.address)   # "tcp://127.0.0.1:<its port>"
"""
import heapq
import socket
import threading
import time


class SlowLink:
    """Listens on an ephemeral loopback port and forwards each connection
    to `target` (host, port), every chunk `delay` seconds late."""

    def __init__(self, target, delay):
        self.target, self.delay = target, delay
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._closed = threading.Event()
        self._sockets = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, name="slow-link", daemon=True)
        self._thread.start()

    @property
    def address(self):
        return f"tcp://127.0.0.1:{self.port}"

    def _accept(self):
        while not self._closed.is_set():
            try:
                near, _ = self._listener.accept()
            except OSError:
                return
            try:
                far = socket.create_connection(self.target)
            except OSError:
                near.close()
                continue
            with self._lock:
                self._sockets += [near, far]
            for source, sink in ((near, far), (far, near)):
                _Direction(source, sink, self.delay, self._closed).start()

    def close(self):
        self._closed.set()
        self._listener.close()
        with self._lock:
            for sock in self._sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _Direction:
    """One way of a connection: a reader that stamps each chunk with when
    it is due, and a writer that sends it then; the end of the source is
    passed on, as late, once what came before it has gone."""

    def __init__(self, source, sink, delay, closed):
        self.source, self.sink, self.delay, self.closed = source, sink, delay, closed
        self._due = []  # (when, order, chunk or None for the end)
        self._order = 0
        self._ready = threading.Condition()

    def start(self):
        threading.Thread(target=self._read, name="slow-link-read", daemon=True).start()
        threading.Thread(target=self._write, name="slow-link-write", daemon=True).start()

    def _put(self, chunk):
        with self._ready:
            heapq.heappush(self._due, (time.monotonic() + self.delay, self._order, chunk))
            self._order += 1
            self._ready.notify()

    def _read(self):
        while True:
            try:
                chunk = self.source.recv(65536)
            except OSError:
                chunk = b""
            self._put(chunk or None)
            if not chunk:
                return

    def _write(self):
        while not self.closed.is_set():
            with self._ready:
                while not self._due:
                    self._ready.wait()
                when, _, chunk = self._due[0]
                wait = when - time.monotonic()
                if wait > 0:
                    self._ready.wait(wait)
                    continue
                heapq.heappop(self._due)
            try:
                if chunk is None:
                    self.sink.shutdown(socket.SHUT_WR)
                    return
                self.sink.sendall(chunk)
            except OSError:
                return
