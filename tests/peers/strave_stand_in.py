"""The fake streaming service (fake_strave.py) as a child process, for the
Python streaming tests (tests/python/conftest.py) and benches: a handle on its
control API and helpers that build the steps of its scripts.

    with running_strave() as strave:
        strave.push([contract_step(7, "SPY"), trade_step(7, sequence=1)])
        ...
        assert strave.frames(code=21)      # the subscribes the client sent

A client reaches it through the ordinary streaming configuration: the
ORVALIS_STREAMING_HOST / ORVALIS_STREAMING_PORT variables of `env()` (read by
`vantrel.Config.production()`), with the leaf key's pin trusted for
"127.0.0.1" through `vantrel._testing.trust_streaming_pin`.
"""
import collections
import contextlib
import logging
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

PEERS_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(PEERS_DIR))
import fit_encoder  # noqa: E402
from stand_ins import HOST, WAIT, PeerProcess, http_json  # noqa: E402

sys.path.remove(str(PEERS_DIR))

# Message codes of the frames a test scripts or looks for.
CREDENTIALS = 0
QUOTE = 21
TRADE = 22
OPEN_INTEREST = 23
OHLCVC = 24
SUBSCRIBE_CODES = {21, 22, 23, 24, 25}
UNSUBSCRIBE_CODES = {51, 52, 53, 54}

# A trade row after the contract id: ms_of_day, sequence, size, condition,
# price, exchange, price type, date.
TRADE_FIELDS = (34200001, 1, 300, 12, 15025, 4, 8, 20261218)


def contract_record(root):
    """The wire record of a stock contract: its length, the root's length,
    the root, the security type (0, stock)."""
    body = bytes([len(root)]) + root.encode("ascii") + b"\x00"
    return bytes([len(body) + 1]) + body


def option_contract_record(root, expiration, is_call, strike_thousandths):
    """The wire record of an option contract: its length, the root's length,
    the root, the security type (1, option), the expiration (YYYYMMDD), the
    right (1 call, 0 put) and the strike in thousandths (both big-endian)."""
    body = (bytes([len(root)]) + root.encode("ascii") + b"\x01" + expiration.to_bytes(4, "big")
            + bytes([1 if is_call else 0]) + strike_thousandths.to_bytes(4, "big"))
    return bytes([len(body) + 1]) + body


def contract_step(contract_id, root):
    """A CONTRACT frame assigning `contract_id` to the stock `root`."""
    return {"op": "contract", "id": contract_id, "record": contract_record(root).hex()}


def trade_step(contract_id, fields=TRADE_FIELDS, previous=None):
    """One TRADE frame: a contract's first row (every field) or, given the
    previous row's fields, the delta row that leads from them to `fields`."""
    if previous is None:
        row = fit_encoder.first_row(contract_id, list(fields))
    else:
        row = fit_encoder.delta_row(contract_id, list(previous), list(fields))
    return {"op": "frame", "code": TRADE, "hex": row.hex()}


def numbered_trades(contract_id, first, count, fields=TRADE_FIELDS):
    """`count` TRADE frames of one contract whose sequence field runs from
    `first`: a first row, then delta rows (the decoder's baseline is per
    connection, so a new connection starts again with a first row)."""
    steps, previous = [], None
    for n in range(first, first + count):
        current = list(fields)
        current[1] = n
        steps.append(trade_step(contract_id, current, previous))
        previous = current
    return steps


def push_trades(strave, first, count, contract_id=7, root="SPY", assign=True):
    """Pushes `count` trades of one stock contract, numbered from `first`,
    to the latest connection; with `assign`, its CONTRACT frame first."""
    steps = [contract_step(contract_id, root)] if assign else []
    strave.push(steps + numbered_trades(contract_id, first, count))


# --- the client side ----------------------------------------------------------

# Seconds a test waits for the peer or a streaming thread: a watchdog against
# a hang, never a measurement.
WATCHDOG = 60


def wait_until(predicate, what, timeout=WATCHDOG):
    limit = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > limit:
            raise AssertionError(f"waited {timeout}s for {what}")
        time.sleep(0.005)


def thread_names():
    """How many threads of this process carry each name (as the kernel keeps
    it: 15 characters)."""
    names = collections.Counter()
    for task in Path("/proc/self/task").iterdir():
        try:
            names[(task / "comm").read_text().strip()] += 1
        except OSError:
            pass  # the thread ended meanwhile
    return names


# The library's texts that the tests of every streaming surface expect.
ALREADY = "streaming already started -- call stop_streaming() before start_streaming() again"
NO_CALLBACK = "no callback registered -- call start_streaming(callback) before reconnect()"
NOT_CALLABLE = "start_streaming callback must be callable"
CLOSED = "client is closed; construct a new client to make further calls"
DRAIN_TIMED_OUT = "streaming drain timed out after 5000ms; consumer callback may still be firing."


# What a server sends once a session streams to hold its reader inside a
# frame: one header byte and then nothing, or a 200-byte frame a byte every
# 250 ms (50 s from its first byte to its last). A test that stops the
# session meanwhile gives it a stall window longer than that.
FRAMES_BEGUN = {
    "a frame begun": [{"op": "raw", "hex": "05"}],
    "a trickled frame": [{"op": "trickle", "hex": (bytes([200, 3]) + b"p" * 200).hex(), "every": 0.25}],
}
STALL_WINDOW_MS = 60000


def begin_a_frame(strave, frame_begun):
    """Pushes `frame_begun` (a FRAMES_BEGUN value) to the latest connection,
    which must be logged in, and returns its record's id once the first byte
    is sent and the client has had time to read it. That time matters only
    to a reader without a look inside the frame: one stopped before it reads
    the byte ends at once."""
    def record(ident):
        return next(c for c in strave.connections() if c["id"] == ident)

    before = strave.connections()[-1]
    ident = strave.push(frame_begun, connection=before["id"])
    wait_until(lambda: record(ident)["sent_bytes"] > before["sent_bytes"], "the frame's first byte")
    time.sleep(0.5)
    return ident


def connection_closed(strave, ident):
    """Whether the peer has seen connection `ident` closed."""
    return next(c for c in strave.connections() if c["id"] == ident)["closed"]


# The names (as the kernel keeps them, 15 characters) of the library's
# threads that live no longer than a streaming session or its close: I/O,
# ping, decision, both dispatchers, detach and join threads.
STREAMING_THREADS = ("vantrel-strave-", "strave-", "vantrel-client-", "vantrel-reconne", "vantrel-py-stra",
                     "vantrel-joiner", "vantrel-py-join")


def streaming_threads():
    """{tid: name} of this process's threads that belong to streaming."""
    out = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue  # ended meanwhile
        if name.startswith(STREAMING_THREADS):
            out[task.name] = name
    return out


class Recorder:
    """A streaming callback that keeps every event it is given and the names
    of the threads they arrived on."""

    def __init__(self):
        self.events, self.threads = [], set()
        self.lock = threading.Lock()

    def __call__(self, event):
        name = Path(f"/proc/self/task/{threading.get_native_id()}/comm").read_text().strip()
        with self.lock:
            self.events.append(event)
            self.threads.add(name)

    def trades(self):
        """The sequence numbers of the trades so far, in arrival order."""
        with self.lock:
            return [e.sequence for e in self.events if e.kind == "trade"]

    def wait_trades(self, count):
        wait_until(lambda: len(self.trades()) >= count, f"{count} trades")
        return self.trades()


# The text of the PartialReconnect of a restore one subscription of which
# failed.
PARTIAL_RECONNECT = "partial reconnect: 1 subscription(s) failed to restore"

# The logger of the record a subscribe writes once it is sent.
SUBSCRIBE_LOGGER = "vantrel.strave"


class HoldTheRestore(logging.Filter):
    """Holds the restore at its first subscribe, on the thread that
    reconnects, until `until()` returns; what it raised is kept. A filter of
    the record's own logger, not a handler: a handler holds its lock while
    it runs, and the session's I/O thread, whose records pass the same
    handlers, would wait on it."""

    def __init__(self, until):
        super().__init__()
        self.until, self.thread = until, threading.get_ident()
        self.held, self.failed = False, []

    def filter(self, record):
        if not self.held and threading.get_ident() == self.thread and record.getMessage().startswith(
                "sent subscription"):
            self.held = True
            try:
                self.until()
            except Exception as e:
                self.failed.append(e)
        return True


def reconnect_restoring_in_part(strave, client):
    """Subscribes `client` (a stream view or a StreamingClient, streaming on
    its first session) to two quotes, then reconnects it so that its restore
    fails in part: the new session's server takes it down as the restore's
    first subscribe arrives (DISCONNECTED, server restarting), and leaves
    the session's own reconnect waiting for its login answer; the restore
    goes on only once that reconnect has logged in, so its second subscribe
    finds the session down. The streaming logger must be at DEBUG, and the
    session's own reconnect must wait for its login answer longer than the
    caller takes to send one (streaming_timeout_ms). Returns what the
    reconnect raised, as "<type>: <text>" (None when it returned), and the
    hold; the exception itself, whose frames hold the client, is not kept."""
    import vantrel

    client.subscribe_many([vantrel.Contract.stock("AAPL").quote(), vantrel.Contract.stock("MSFT").quote()])
    first = strave.wait_logged_in(1)[0]["id"]
    strave.wait_frames(2, code=QUOTE, connection=first)
    strave.script([{"op": "expect", "code": 0}, {"op": "metadata"}, {"op": "expect", "code": QUOTE},
                   {"op": "disconnected", "reason": 15}],
                  [{"op": "expect", "code": 0}])
    hold = HoldTheRestore(lambda: strave.wait_logged_in(3))
    logging.getLogger(SUBSCRIBE_LOGGER).addFilter(hold)
    raised = None
    try:
        client.reconnect()
    except Exception as e:
        raised = f"{type(e).__name__}: {e}"
    finally:
        logging.getLogger(SUBSCRIBE_LOGGER).removeFilter(hold)
    return raised, hold


class StravePeer:
    """A running fake_strave.py. Attributes: `ports` ({listener name: port}),
    `pin` (hex SHA-256 of the good key's SPKI), `foreign_pin`, `ca_pem`."""

    def __init__(self, listeners=None):
        args = [PEERS_DIR / "fake_strave.py"]
        if listeners:
            args += ["--listeners", ",".join(listeners)]
        self._process = PeerProcess(*args, name="the streaming peer")
        ready = self._process.ready
        self.ports = dict(ready["listeners"])
        self.pin = ready["pin"]
        self.foreign_pin = ready["foreign_pin"]
        self.ca_pem = ready["ca_pem"]
        self.control_url = f"http://{HOST}:{ready['control']}"

    def _http(self, path, body=None):
        return http_json(self.control_url + path, body)

    # --- scripts --------------------------------------------------------

    def script(self, *scripts):
        """Queues scripts: each new connection takes the next one (a list of
        steps, or {"listener": name, "steps": [...]})."""
        self._http("/__script", list(scripts))

    def default(self, steps):
        """Replaces the script of connections with none queued."""
        self._http("/__default", list(steps))

    def push(self, steps, connection=-1):
        """Appends steps to a live connection's script (-1: the latest);
        returns the connection's id."""
        return self._http("/__push", {"connection": connection, "steps": list(steps)})["connection"]

    def silence(self, count=1):
        """The next `count` connections to a TLS listener get no answer to
        their handshake, as on the silent listener."""
        self._http("/__silence", {"count": count})

    def close_all(self, how="close"):
        """Ends every open connection: "close", "abort" or "reset"."""
        self._http("/__close_all", {"how": how})

    def reset(self):
        """Forgets connections and queued scripts; the default script is the
        initial one (METADATA "default permissions", every subscription
        answered Subscribed)."""
        self._http("/__reset", {})

    # --- records --------------------------------------------------------

    def connections(self):
        """Every connection so far, as fake_strave.py records it."""
        return self._http("/__connections")

    def logged_in(self):
        """The connections that completed their handshake and sent
        CREDENTIALS."""
        return [c for c in self.connections()
                if c["handshake"] == "ok" and any(f["code"] == CREDENTIALS for f in c["frames"])]

    def wait_logged_in(self, count, timeout=WAIT):
        """The logged-in connections once there are at least `count`."""
        limit = time.monotonic() + timeout
        while True:
            found = self.logged_in()
            if len(found) >= count:
                return found
            if time.monotonic() > limit:
                raise AssertionError(f"{len(found)} logged-in streaming connections, waited for {count}")
            time.sleep(0.01)

    def frames(self, code=None, connection=None):
        """The frames clients sent ({"code", "payload" hex}), in order, of
        one connection (its id) or of all; only `code` when given."""
        out = []
        for c in self.connections():
            if connection is not None and c["id"] != connection:
                continue
            out.extend(f for f in c["frames"] if code is None or f["code"] == code)
        return out

    def wait_frames(self, count, code=None, connection=None, timeout=WAIT):
        limit = time.monotonic() + timeout
        while True:
            found = self.frames(code, connection)
            if len(found) >= count:
                return found
            if time.monotonic() > limit:
                raise AssertionError(f"{len(found)} frames with code {code}, waited for {count}")
            time.sleep(0.01)

    # --- reaching it ----------------------------------------------------

    def env(self, listener="good"):
        """The variables that point `vantrel.Config.production()` at one
        listener."""
        return {"ORVALIS_STREAMING_HOST": HOST, "ORVALIS_STREAMING_PORT": str(self.ports[listener])}

    def stop(self):
        self._process.stop()


@contextlib.contextmanager
def running_strave(listeners=None):
    peer = StravePeer(listeners)
    try:
        yield peer
    finally:
        peer.stop()


# Reconnect settings that keep a forced disconnect from waiting out the
# production delays; strave_config applies them.
FAST_RECONNECT = {"reconnect_wait_ms": 10, "reconnect_wait_max_ms": 50, "reconnect_wait_server_restart_ms": 50,
                  "reconnect_jitter": "none"}


# The middle of a child interpreter's program run by run_client_child: trusts
# the peers' roots and the streaming pin and leaves the program's own
# arguments in `args` and a `config` pointed at the peers.
CLIENT_CHILD_PRELUDE = """
import sys
import vantrel
_pem, _pin, _count = sys.argv[1], sys.argv[2], int(sys.argv[3])
args = sys.argv[4:4 + _count]
vantrel._testing.trust_extra_roots(open(_pem).read())
vantrel._testing.trust_streaming_pin(["127.0.0.1"], _pin)
config = vantrel.Config.production()
for _item in sys.argv[4 + _count:]:
    _name, _, _value = _item.partition("=")
    setattr(config, _name, int(_value) if _value.isdigit() else _value)
"""


# A head for run_client_child, before the prelude: the trust policy's WARN
# is the test's own doing, not the module's output, so it goes nowhere.
QUIET_TRUST = """
import logging
_trust = logging.getLogger("vantrel.util.trust")
_trust.addHandler(logging.NullHandler())
_trust.propagate = False
"""


def run_client_child(head, body, strave, peers, tmp_path, *args, timeout=WATCHDOG, env=None):
    """Runs head + CLIENT_CHILD_PRELUDE + body in a new interpreter against
    `strave` and the market-data `peers` (the trusted_peers fixture); `args`
    are the body's, `env` variables added to the test's environment. Returns
    the finished process (text output captured)."""
    pem = Path(tmp_path) / "roots.pem"
    pem.write_text(peers.trust_pem)
    settings = [f"{k}={v}" for k, v in peers.config().items()]
    code = head + CLIENT_CHILD_PRELUDE + body
    return subprocess.run([sys.executable, "-c", code, str(pem), strave.pin, str(len(args)), *args, *settings],
                          capture_output=True, text=True, timeout=timeout, env={**os.environ, **(env or {})})
