"""The fake flat-file service (fake_flatfiles.py) as a child process, for the
Python tests and the flat-file bench, and the flat files it serves (built
with flatfile_blob.py).

    with running_flatfiles() as ff:
        vantrel._testing.trust_flatfile_pin(ff.endpoints("a"), ff.pin)
        ff.serve(ff.blob("stock"))          # the next connection gets it
        ...                                 # a pull with ff.user / ff.password
        assert ff.connections()[0]["requests"][0]["fields"] ...

A handle's attributes: host, control_url, listeners ({name: port}), pin,
foreign_pin, user, password, directory (a private folder for blobs).

file_size_limit stands in for a full disk under the files a pull writes.
"""
import contextlib
import resource
import signal
import sys
import tempfile
from pathlib import Path

PEERS_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(PEERS_DIR))

import flatfile_blob  # noqa: E402
from stand_ins import HOST, WAIT, PeerProcess, http_json  # noqa: E402

# The account the fake expects in the CREDENTIALS frame (its defaults).
USER = "flatfiles-test@example.com"
PASSWORD = "ff-test-password"


class FlatFiles:
    def __init__(self, directory, user=USER, password=PASSWORD):
        self.host = HOST
        self.user, self.password = user, password
        self.directory = Path(directory)
        self._peer = PeerProcess(PEERS_DIR / "fake_flatfiles.py", "--user", user, "--password", password,
                                 name="the flat-file peer")
        ready = self._peer.ready
        self.control_url = f"http://{HOST}:{ready['control']}"
        self.listeners = dict(ready["listeners"])
        self.pin = ready["pin"]
        self.foreign_pin = ready["foreign_pin"]
        self._blobs = 0

    def close(self):
        self._peer.stop()

    def _control(self, path, body=None):
        return http_json(self.control_url + path, body)

    # --- control -----------------------------------------------------------

    def endpoints(self, *names):
        """"host:port" texts of these listeners, in this order (the walk)."""
        return [f"{HOST}:{self.listeners[n]}" for n in names]

    def reset(self):
        """Forgets connections and queued scripts; the default script again."""
        self._control("/__reset", {})

    def script(self, *scripts):
        """Queues scripts (lists of steps, or {"listener", "steps"}) for the
        next connections, one each."""
        self._control("/__script", list(scripts))

    def release(self, gate):
        """Lets the steps held at this gate (a "gate" step) go on; later ones
        pass it at once, until the next reset."""
        self._control("/__release", {"gate": gate})

    def connections(self):
        """Every connection so far (see fake_flatfiles.py)."""
        return self._control("/__connections")

    def requests(self):
        """The FLAT_FILE requests of every connection, in order."""
        return [r for c in self.connections() for r in c["requests"]]

    # --- files -------------------------------------------------------------

    def write_blob(self, blob):
        """Writes raw file bytes into the private folder; their path."""
        self._blobs += 1
        path = self.directory / f"blob-{self._blobs}.bin"
        path.write_bytes(blob)
        return str(path)

    def blob(self, preset):
        """A preset of flatfile_blob.py written to disk: (path, expected)."""
        blob, expected = flatfile_blob.preset(preset)
        return self.write_blob(blob), expected

    @staticmethod
    def serving(path, check_login=True, **file_step):
        """The script that logs in, waits for the request and sends the file
        at `path` (more "file" step keys in `file_step`). Without
        `check_login` any account logs in (the demo's API key)."""
        return [{"op": "login", "check": check_login}, {"op": "metadata", "text": "bundle"}, {"op": "session_token"},
                {"op": "expect", "code": 217, "timeout": WAIT}, {"op": "file", **({} if path is None else {"path": str(path)}), **file_step}]

    @staticmethod
    def serving_held(path, gate, check_login=True):
        """As `serving`, with the file's first half sent and the rest held
        until the test releases `gate`: a download under way for as long as
        the test needs, however late its own threads run."""
        body = Path(path).read_bytes()
        half = len(body) // 2
        steps = FlatFiles.serving(None, check_login)
        steps[-1] = {"op": "file", "hex": body[:half].hex(), "end": False}
        return steps + [{"op": "gate", "name": gate}, {"op": "file", "hex": body[half:].hex()}]

    def held(self, gate):
        """Whether the first connection's script waits at `gate`."""
        connections = self.connections()
        return bool(connections) and connections[0]["held"] == gate

    def serve(self, path, check_login=True, **file_step):
        """Queues one connection that serves the file at `path`."""
        self.script(self.serving(path, check_login, **file_step))

    def serve_days(self, days, check_login=True):
        """Queues one connection that serves the file at `days[YYYYMMDD]` of
        the day it is asked for, as the service serves each day's own."""
        self.script(self.serving(None, check_login, days={day: str(path) for day, path in days.items()}))


@contextlib.contextmanager
def running_flatfiles(prefix="vantrel-flatfiles-peer-", **kwargs):
    """A running fake flat-file service for as long as the block runs."""
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        peer = FlatFiles(tmp, **kwargs)
        try:
            yield peer
        finally:
            peer.close()


@contextlib.contextmanager
def file_size_limit(limit):
    """Files this process writes stop at `limit` bytes: a write past it fails
    with EFBIG (SIGXFSZ ignored), as a write to a full disk fails."""
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, before[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)
        signal.signal(signal.SIGXFSZ, handler)
