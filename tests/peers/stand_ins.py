"""The fake login and market-data services as child processes on ephemeral
loopback ports, both over TLS with throw-away certificate authorities: the
stand-ins the Python tests (tests/python/conftest.py) and the demo
(examples/demo.py) run against. See Peers for what a handle offers;
running_peers starts them for a program, ClientChild runs a Python child
process holding a `vantrel.Client` of them.
"""
import contextlib
import inspect
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PEERS_DIR = ROOT / "tests" / "peers"
WAIT = 20  # seconds; a safety limit against hangs, never a measurement
HOST = "127.0.0.1"
LOGIN_PATH = "/identity/terminal/auth_user"

# Retry settings that keep a scripted failure from waiting out the
# production back-off; client_config applies them.
FAST_RETRY = {"retry_initial_delay_ms": 10, "retry_max_delay_ms": 50, "retry_jitter": False}

# The trading day the market-data peer serves: its seed and density, shared
# with tests that compute the rows they expect (tests/peers/datasets.py).
DATASET = {"seed": 20240102, "trades_per_day": 2000}

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


def generated_schema(directory):
    """The market-data schema, generated from the endpoint table the client
    is built from, written to `directory`; its path."""
    sys.path.insert(0, str(ROOT / "codegen"))
    try:
        import gen_endpoints
    finally:
        sys.path.remove(str(ROOT / "codegen"))
    path = Path(directory) / "beta_endpoints.proto"
    path.write_text(gen_endpoints.gen_proto(), encoding="utf-8")
    return path


def http_json(url, body=None, context=None):
    """A peer's control API: GET `url` (POST `body` as JSON when given),
    past any proxy, and its JSON answer; an HTTP error fails the test."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    opener = _NO_PROXY
    if context is not None:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
    try:
        with opener.open(req, timeout=WAIT) as res:
            return json.loads(res.read())
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{url}: {e.code} {e.read().decode(errors='replace')}") from None


class PeerProcess:
    """A peer script as a child process; its stdout JSON lines go to a queue
    (the first one is its ready line), JSON control lines to its stdin.
    `name` says which peer in a failed wait."""

    def __init__(self, *args, name=None):
        self.name = name or f"the peer {Path(args[0]).name}"
        self._kept = []
        env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARIABLES}
        self.proc = subprocess.Popen([sys.executable, "-u", *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.ready = self.events.get(timeout=60)
        except queue.Empty:
            self.stop()
            raise RuntimeError(f"peer {args[0]} did not start") from None
        if self.ready is None:
            raise RuntimeError(f"peer {args[0]} exited with {self.proc.wait()} before it was ready")

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def next_event(self, name, timeout=WAIT):
        """The next stdout event with this name ("request", "cancelled",
        ...); others are kept for a later call."""
        for i, ev in enumerate(self._kept):
            if ev.get("event") == name:
                return self._kept.pop(i)
        limit = time.monotonic() + timeout
        while True:
            try:
                ev = self.events.get(timeout=max(limit - time.monotonic(), 0.001))
            except queue.Empty:
                raise AssertionError(f"no {name!r} event from {self.name}") from None
            if ev is None:
                raise AssertionError(f"{self.name} exited")
            if ev.get("event") == name:
                return ev
            self._kept.append(ev)

    def forget_events(self):
        """Drops every event read so far, kept or queued."""
        self._kept.clear()
        while True:
            try:
                if self.events.get_nowait() is None:
                    raise AssertionError(f"{self.name} exited")
            except queue.Empty:
                break

    def send(self, command):
        """Writes one JSON control line to the peer's stdin."""
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Peers:
    """Handles on the two running peers. Attributes:

    host                 "127.0.0.1"
    market_port          the market-data gRPC port (TLS)
    market_control_url   "http://127.0.0.1:<port>" of its control endpoint
    login_port           the login port (TLS)
    login_url            "https://127.0.0.1:<port>/identity/terminal/auth_user"
    login_control_url    "https://127.0.0.1:<port>" (the login control API)
    market_ca, login_ca  paths of the two authorities' PEM files
    ca_pems              [market CA PEM text, login CA PEM text]
    trust_pem            both PEM texts in one string (for
                         vantrel._testing.trust_extra_roots)
    ca_bundle            path of a file holding trust_pem
    schema_path          the generated .proto the market-data peer decodes with
    default_session      the session id a plain login answers with
    dataset              the trading-day settings (DATASET)
    """

    def __init__(self, tmp):
        import ssl

        self.host = HOST
        self._tmp = Path(tmp)
        self.schema_path = generated_schema(self._tmp)
        session_file = self._tmp / "session"
        self._login = PeerProcess(PEERS_DIR / "fake_login.py", "--tls", "--session-file", session_file)
        self._processes = [self._login]
        try:
            self.login_port = self._login.ready["port"]
            self.login_ca = self._login.ready["ca_pem"]
            self.login_control_url = f"https://{HOST}:{self.login_port}"
            self.login_url = self.login_control_url + LOGIN_PATH
            self._login_tls = ssl.create_default_context(cafile=self.login_ca)
            self.default_session = self._login_default_session()
            scenario = {"session_file": str(session_file), "dataset": {"trading_day": dict(DATASET)}}
            self._market = PeerProcess(PEERS_DIR / "fake_market_data.py", json.dumps(scenario), self.schema_path,
                                       "--tls", name="the market-data peer")
            self._processes.append(self._market)
            ready = self._market.ready
            assert ready.get("event") == "ready", ready
            self.market_port = ready["port"]
            self.market_pid = self._market.proc.pid  # benches read its CPU time
            self.market_ca = ready["ca_pem"]
            self.market_control_url = f"http://{HOST}:{ready['control_port']}"
            self.ca_pems = [Path(p).read_text(encoding="ascii") for p in (self.market_ca, self.login_ca)]
            self.trust_pem = "".join(self.ca_pems)
            self.ca_bundle = str(self._tmp / "ca-bundle.pem")
            Path(self.ca_bundle).write_text(self.trust_pem, encoding="ascii")
            self.dataset = dict(DATASET)
        except BaseException:
            self.close()
            raise

    # --- plumbing --------------------------------------------------------

    def _http(self, url, body=None, context=None):
        return http_json(url, body, context)

    def _market_control(self, path, body=None):
        return self._http(self.market_control_url + path, body)

    def _login_control(self, path, body=None):
        return self._http(self.login_control_url + path, body, self._login_tls)

    def _login_default_session(self):
        # The login peer's built-in answer, read from the module itself so
        # that one id is written in one place.
        sys.path.insert(0, str(PEERS_DIR))
        try:
            import fake_login
        finally:
            sys.path.remove(str(PEERS_DIR))
        return fake_login.DEFAULT_SESSION

    def close(self):
        for p in reversed(self._processes):
            p.stop()

    # --- market data -----------------------------------------------------

    def script(self, method, *scripts):
        """Queues scripts for the next calls without a restart:
        script("GetStockHistoryTrade", s1, s2) for that method (bare name or
        full path), script("*", s) for any method, script({"<method>": [..],
        "*": [..]}) for several. A script holds the keys fake_market_data.py
        documents: messages, messages_file, response_data, delay_ms, interval_ms, hold,
        status, message, retry_seconds, retry_nanos, metadata (trailers),
        initial_metadata, dataset (a rule for the trading-day rows), gate
        (held until release(gate)), when ({param: value}: only a call whose
        decoded params match takes the script)."""
        body = method if isinstance(method, dict) else {method: list(scripts)}
        if isinstance(method, dict) and scripts:
            raise TypeError("script(mapping) takes no further scripts")
        return self._market_control("/__script", body)

    def release(self, gate):
        """Lets the calls held at this gate (a script's "gate") go on; later
        calls scripted with it pass at once, until the next reset."""
        return self._market_control("/__release", {"gate": gate})

    def requests(self, method=None):
        """Every market-data call since the last reset, in arrival order:
        dicts with "call", "method" (full path), "metadata", "session",
        "rejected", "query" ({"query_info": {...}, "params": {...}} decoded
        with the generated schema), "body" (hex), "at", and for a trading-day
        call "window" and "attempt". `method`: keep only that bare name."""
        return _only(self._market_control("/__requests"), method)

    def cancellations(self, method=None):
        """The calls the client cancelled: dicts with "call" and "method"
        (and "window", "attempt" for a trading-day call)."""
        return _only(self._market_control("/__cancellations"), method)

    def wait_requests(self, count, method=None, timeout=WAIT):
        """Waits until at least `count` calls (of `method`) have arrived;
        returns them. Fails the test after `timeout` seconds (a hang guard)."""
        return self._wait(lambda: self.requests(method), count, timeout, "requests")

    def wait_cancellations(self, count, method=None, timeout=WAIT):
        return self._wait(lambda: self.cancellations(method), count, timeout, "cancellations")

    def open_calls(self, method=None):
        """The calls since the last reset that have not ended yet (no status
        sent, not cancelled): the streams still open at the peer, as
        requests() lists them."""
        return _only(self._market_control("/__open"), method)

    def wait_calls_closed(self, method=None, timeout=WAIT):
        """Waits until no call (of `method`) is open at the peer. Fails the
        test after `timeout` seconds, listing the open ones (a hang guard:
        a stream the client leaked stays open for ever)."""
        limit = time.monotonic() + timeout
        while True:
            still = self.open_calls(method)
            if not still:
                return
            if time.monotonic() > limit:
                raise AssertionError(f"{len(still)} calls still open at the peer: {still}")
            time.sleep(0.02)

    def _wait(self, read, count, timeout, what):
        limit = time.monotonic() + timeout
        while True:
            got = read()
            if len(got) >= count:
                return got
            if time.monotonic() > limit:
                raise AssertionError(f"waited for {count} {what}, saw {len(got)}: {got}")
            time.sleep(0.02)

    def next_event(self, name, timeout=WAIT):
        """The next stdout event of the market-data peer with this name
        ("request", "cancelled", "session", ...); others are kept."""
        return self._market.next_event(name, timeout)

    def session(self):
        """The session id the market-data peer accepts now (None: any)."""
        return self._market_control("/__session")["session"]

    # --- login -----------------------------------------------------------

    def login_script(self, *steps):
        """Queues answers for the next logins (fake_login.py's steps, e.g.
        {"session": id}, {"status": 401, "body": "..."}, {"action": "hang"}).
        A successful answer's session becomes the accepted one."""
        return self._login_control("/__script", list(steps))

    def login_requests(self):
        """Every login since the last reset: method, path, headers ([name,
        value] pairs), body (parsed JSON or None) and raw_body."""
        return self._login_control("/__requests")

    def refuse_login_keys(self, *keys):
        """Logins with any of these API keys are answered 401 from now on,
        until the next reset, as a service answers a revoked key."""
        self._login_control("/__refuse_keys", {"keys": list(keys)})

    def set_session(self, session):
        """Makes `session` what the login peer answers from now on and the
        only id the market-data peer accepts, at once (a rotated session:
        clients holding the old id are refused)."""
        self._login_control("/__default", {"session": session})

    # --- both ------------------------------------------------------------

    def reset(self):
        self._login_control("/__default", {"session": self.default_session})
        self._login_control("/__reset", {})
        self._market_control("/__reset", {})
        self._market.forget_events()

    def config(self):
        """The `vantrel.Config` properties that point a client at the peers
        (the channel keeps its default TLS on)."""
        return {"market_data_host": HOST, "market_data_port": self.market_port, "pellam_url": self.login_url}

    def env(self):
        """The same as the environment `Config.production()` reads."""
        return {"ORVALIS_MARKET_DATA_HOST": HOST, "ORVALIS_MARKET_DATA_PORT": str(self.market_port),
                "ORVALIS_PELLAM_URL": self.login_url}

    def child_settings(self, **extra):
        """What a ClientChild reads from its argv[1]: the authorities to
        trust, the config() items, and `extra`."""
        return {"trust": self.trust_pem, "config": self.config(), **extra}


def pseudo_terminal(columns):
    """A pseudo-terminal of `columns` columns, without output processing,
    so that what it shows is what its writer wrote: (master, terminal)."""
    import fcntl
    import struct
    import termios

    master, terminal = os.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    attrs = termios.tcgetattr(terminal)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(terminal, termios.TCSANOW, attrs)
    return master, terminal


def copy_terminal(master, write):
    """Hands `write` what the pseudo-terminal of `master` shows until no
    process holds its terminal's side any more."""
    while True:
        try:
            got = os.read(master, 65536)
        except OSError:  # EIO: no process holds the terminal any more
            return
        if not got:
            return
        write(got)


def _only(items, method):
    if method is None:
        return items
    return [r for r in items if r["method"].rsplit("/", 1)[-1] == method]


@contextlib.contextmanager
def running_peers(prefix):
    """Peers in a fresh temporary directory named with `prefix`, for as long
    as the block runs. Loopback traffic must not go through a proxy: the
    proxy variables are out of the environment meanwhile."""
    saved = {k: os.environ.pop(k) for k in _PROXY_VARIABLES if k in os.environ}
    try:
        with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
            peers = Peers(tmp)
            try:
                yield peers
            finally:
                peers.close()
    finally:
        os.environ.update(saved)


def closed_port(_bound=[]):  # noqa: B006: the sockets stay bound with the function
    """A loopback port nothing listens on: a connect to it is refused. It
    stays bound, never listening, for as long as this process runs: a port
    let go could be bound at once by another test process's peer, which a
    connect would then reach. (Self-contained: child programs copy its
    source.)"""
    s = socket.socket()
    s.bind((HOST, 0))
    _bound.append(s)
    return s.getsockname()[1]


def vantrel_config(items, **more):
    """A fresh `vantrel.Config.production()` with the properties in `items`
    (e.g. Peers.config()) and then those in `more` set."""
    import vantrel

    config = vantrel.Config.production()
    for name, value in {**items, **more}.items():
        setattr(config, name, value)
    return config


# How a ClientChild's program starts. `settings` holds Peers.child_settings();
# config() is a fresh `vantrel.Config` reaching the peers, connect() a Client
# of them, say() one stdout line for the parent. vantrel_config comes as its
# source: the child imports nothing but what a program would (some tests
# depend on a module, e.g. inspect, not being imported yet).
CHILD_CLIENT_PRELUDE = textwrap.dedent("""
    import json, signal, sys, threading, time, vantrel
    settings = json.loads(sys.argv[1])
    vantrel._testing.trust_extra_roots(settings["trust"])

""") + inspect.getsource(vantrel_config) + textwrap.dedent("""

    def config():
        # One stream per request: the peer scripts exactly the call a test makes.
        return vantrel_config(settings["config"], bulk_fetch="off")

    def connect():
        return vantrel.Client(api_key="k", config=config())

    def say(*words):
        print(*words, flush=True)
""")


class ClientChild:
    """A Python child running CHILD_CLIENT_PRELUDE and then the parts of
    `code` (each dedented) against `peers`, its settings
    Peers.child_settings(**settings). It is driven line by line: stdout and
    stderr are read on threads, so a hung child fails the caller with its
    stderr instead of hanging it. `env`: variables set in its environment
    beside the caller's (an LD_PRELOAD shim's). Leaving a `with` block kills
    it if it still runs."""

    WAIT = 60  # seconds; a guard against a hung child, never a measurement

    def __init__(self, peers, *code, env=None, **settings):
        program = CHILD_CLIENT_PRELUDE + "".join(textwrap.dedent(part) for part in code)
        self.proc = subprocess.Popen([sys.executable, "-c", program, json.dumps(peers.child_settings(**settings))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=None if env is None else {**os.environ, **env})
        self.lines = queue.Queue()
        self.err_lines = queue.Queue()
        self._stderr = []
        self._readers = [threading.Thread(target=self._read, args=args, daemon=True) for args in
                         ((self.proc.stdout, self.lines, None), (self.proc.stderr, self.err_lines, self._stderr))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(stream, lines, keep):
        for line in stream:
            if keep is not None:
                keep.append(line)
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def stderr(self):
        """All the child wrote on stderr; waits for its end (kill first to
        stop a child that may hang)."""
        for reader in self._readers:
            reader.join(self.WAIT)
        return "".join(self._stderr)

    def fail(self, what):
        self.kill()
        raise AssertionError(f"{what}; stderr:\n{self.stderr()}")

    def expect(self, first_word):
        """The rest of the next stdout line, whose first word must be `first_word`."""
        try:
            line = self.lines.get(timeout=self.WAIT)
        except queue.Empty:
            line = None
        if line is None or line.split(" ", 1)[0] != first_word:
            self.fail(f"expected {first_word!r}, got {line!r}")
        return line.partition(" ")[2]

    def expect_stderr(self, text):
        """Waits for a stderr line containing `text`."""
        limit = time.monotonic() + self.WAIT
        while True:
            try:
                line = self.err_lines.get(timeout=max(limit - time.monotonic(), 0.001))
            except queue.Empty:
                line = None
            if line is None:
                self.fail(f"{text!r} never reached stderr")
            if text in line:
                return

    def send(self, line):
        """One line to the child's stdin."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self):
        """Waits for the child to end, which must be with exit status 0;
        its stderr."""
        with contextlib.suppress(BrokenPipeError):
            self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=self.WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the child did not exit")
        stderr = self.stderr()
        assert code == 0, f"exit {code}; stderr:\n{stderr}"
        return stderr

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def close(self):
        self.kill()
        for reader in self._readers:
            reader.join(self.WAIT)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            with contextlib.suppress(BrokenPipeError):
                stream.close()
