"""Session fixtures: the fake login service and the fake market-data service,
started once per test session on ephemeral loopback ports, both over TLS
with throw-away certificate authorities.

    def test_something(peers, peer_config):
        peers.script("GetStockHistoryTrade", {"status": 5, "message": "nope"})
        ...                       # a client built from peer_config
        assert peers.requests("GetStockHistoryTrade")[0]["query"]["params"]["symbol"] == "AAPL"

The market-data peer follows the login peer's current session (the id of the
last login answer, or the default's): a client that logged in at the login
peer is accepted, any other id gets UNAUTHENTICATED "invalid session". It
answers the stock-history methods from the seeded trading day of
tests/peers/datasets.py (DATASET below); everything else, until scripted, ends
OK with no message.

A test asking for `peers` gets them reset first (queued scripts, recorded
requests and cancellations, the login queue and default, the session), so
no test sees another's state. Tests that never ask for them start nothing.

Loopback traffic must not go through a proxy: the session drops the proxy
variables from the environment while the peers run.

`s3` is a real S3 API server (moto's, tests/peers/s3_stand_in.py) with a
bucket, started once per test process that asks for it.

The streaming tests add the fake streaming service (`strave`, see
tests/peers/strave_stand_in.py), its pin trusted for "127.0.0.1" for the rest
of the session; `strave_config` points a Config at it through the ordinary
streaming variables, `stream_client` is a Client of it.
"""
import faulthandler
import logging
import os
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "peers"))
from stand_ins import DATASET, FAST_RETRY, Peers, running_peers, vantrel_config  # noqa: E402,F401
from flatfiles_stand_in import running_flatfiles  # noqa: E402
from strave_stand_in import FAST_RECONNECT, running_strave, wait_until  # noqa: E402
from s3_stand_in import running_s3  # noqa: E402


# A process started in the background of a non-interactive shell inherits
# SIGINT ignored, and Python then installs no handler of its own; the Ctrl-C
# tests need the one an interactive program has.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The module keeps the binding layer's report of its objects still alive at
# the interpreter's end off: a program's daemon thread waiting in the module
# would always trigger it. The suites turn it on; `make py-test` fails on a
# report, which tells of a reference that the module or a test lost.
import vantrel  # noqa: E402

vantrel._testing.report_leaks_at_exit(True)


# --- The hang watchdog ------------------------------------------------------
# pytest-timeout ends a test from a signal handler, which runs only once the
# main thread is back in Python: a deadlock with the interpreter lock held,
# or a C call that holds it and never returns, is never ended, and the
# process (each xdist worker is one) then hangs until CI's time limit.
# faulthandler's watchdog is a C thread that needs no interpreter lock: past
# its bound it writes every thread's stack to the run's stderr and ends the
# process, which xdist reports as a crash of the test it ran (`make
# py-test` has xdist replace no process so ended: the run ends there rather
# than hang again on the same file). It is armed afresh as each phase of
# each test begins (setup, call, teardown), so it measures one test, never
# the run; its bound is twice the test's timeout and a minute more, so
# that pytest-timeout, whose report says more, acts first wherever it can.
# `--hang-watchdog SECONDS` sets the bound (0: none).
# A debugging session (--pdb, --trace) is never ended. This is the process's
# one faulthandler timer: pytest's own faulthandler_timeout stays unset.
HANG_WATCHDOG_FD = pytest.StashKey[int]()
# The bound of a test that has no timeout.
HANG_WATCHDOG_WITHOUT_TIMEOUT = 600.0


def pytest_addoption(parser):
    parser.addoption("--hang-watchdog", type=float, default=None, metavar="SECONDS",
                     help="end the process, writing every thread's stack, when a test's phase runs this long "
                          "(0: never; default: twice the test's timeout and a minute more)")


def pytest_configure(config):
    if config.getoption("usepdb", False) or config.getoption("trace", False):
        return
    # Here, between pytest's start and the first test, its capture is
    # suspended: descriptor 2 is the run's own stderr.
    config.stash[HANG_WATCHDOG_FD] = os.dup(2)


def pytest_unconfigure(config):
    fd = config.stash.get(HANG_WATCHDOG_FD, None)
    if fd is not None:
        faulthandler.cancel_dump_traceback_later()
        os.close(fd)
        del config.stash[HANG_WATCHDOG_FD]


def hang_watchdog_bound(item):
    """The watchdog's bound for one test, in seconds (0: none)."""
    chosen = item.config.getoption("hang_watchdog", None)
    if chosen is not None:
        return chosen
    # pytest-timeout's order: the test's mark, the command line, the ini file.
    marker = item.get_closest_marker("timeout")
    timeout = None
    if marker is not None:
        timeout = marker.kwargs.get("timeout", marker.args[0] if marker.args else None)
    if timeout is None:
        timeout = item.config.getoption("timeout", None)
    if timeout is None:
        timeout = item.config.getini("timeout") or None
    return 2 * float(timeout) + 60 if timeout and float(timeout) > 0 else HANG_WATCHDOG_WITHOUT_TIMEOUT


def arm_hang_watchdog(item):
    fd = item.config.stash.get(HANG_WATCHDOG_FD, None)
    bound = hang_watchdog_bound(item)
    if fd is not None and bound > 0:
        faulthandler.dump_traceback_later(bound, file=fd, exit=True)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    arm_hang_watchdog(item)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_call(item):
    arm_hang_watchdog(item)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_teardown(item):
    arm_hang_watchdog(item)


def pytest_runtest_logfinish():
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def peers():
    with running_peers("vantrel-test-peers-") as handle:
        yield handle


@pytest.fixture(scope="session")
def strave():
    """The fake streaming service, its pin trusted for "127.0.0.1"."""
    import vantrel

    with running_strave() as peer:
        vantrel._testing.trust_streaming_pin(["127.0.0.1"], peer.pin)
        try:
            yield peer
        finally:
            vantrel._testing.restore_production_trust()


@pytest.fixture(scope="session")
def s3():
    """The S3 stand-in: its storage_options, its bucket, its request log."""
    with running_s3() as server:
        yield server


@pytest.fixture(autouse=True)
def _reset_peers(request):
    # Only for tests that use the peers: the others start nothing.
    if "peers" in request.fixturenames:
        request.getfixturevalue("peers").reset()
    if "strave" in request.fixturenames:
        request.getfixturevalue("strave").reset()
    yield


@pytest.fixture(scope="module")
def ff(trusted_peers):
    """The fake flat-file service, one per test module, its pin trusted for
    its "a" endpoints (reset before each test that asks for it)."""
    with running_flatfiles() as peer:
        vantrel._testing.trust_flatfile_pin(peer.endpoints("a"), peer.pin)
        try:
            yield peer
        finally:
            vantrel._testing.forget_flatfile_trust()


@pytest.fixture(autouse=True)
def _reset_ff(request):
    if "ff" in request.fixturenames:
        request.getfixturevalue("ff").reset()
    yield


@pytest.fixture
def peer_config(peers):
    """{property name: value} of `vantrel.Config` reaching the peers:
    market_data_host, market_data_port and pellam_url."""
    return peers.config()


@pytest.fixture
def peer_env(peers):
    """The ORVALIS_* variables reaching the peers, for a child process or
    `Config.production()`."""
    return peers.env()


@pytest.fixture(scope="session")
def trusted_peers(peers):
    """The peers, with both their authorities trusted by the module's TLS
    clients (vantrel._testing; logs one WARN) for the rest of the session."""
    import vantrel

    testing = vantrel._testing
    testing.trust_extra_roots(peers.trust_pem)
    try:
        yield peers
    finally:
        testing.restore_production_trust()


@pytest.fixture
def client_config(trusted_peers):
    """A fresh `vantrel.Config` pointed at the peers, with FAST_RETRY."""
    return vantrel_config(trusted_peers.config(), **FAST_RETRY)


@pytest.fixture
def raises_on_third_chunk():
    """A chunk handler that notes each chunk's length in its `calls` and
    raises its `boom`, ValueError("third"), on the third chunk."""
    boom = ValueError("third")
    calls = []

    def handler(chunk):
        calls.append(len(chunk))
        if len(calls) == 3:
            raise boom

    handler.calls, handler.boom = calls, boom
    return handler


@pytest.fixture
def unraisable(monkeypatch):
    """The list sys.unraisablehook appends each report to during the test,
    emptied after it. The interpreter does not track a report (a struct
    sequence) for its cycle collector, and the frames of a report's traceback
    reach this list: a report still in it at the end would keep those frames,
    and with them pytest's whole session, until the process exits."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    yield reports
    reports.clear()


@pytest.fixture
def strave_config(strave, trusted_peers, monkeypatch):
    """A fresh `vantrel.Config` whose streaming host is the streaming peer's
    "good" listener (through ORVALIS_STREAMING_HOST/PORT), market data and
    login the other peers, with FAST_RETRY and reconnect delays shrunk."""
    for name, value in strave.env().items():
        monkeypatch.setenv(name, value)
    return vantrel_config(trusted_peers.config(), **FAST_RETRY, **FAST_RECONNECT)


@pytest.fixture
def streaming_logged_at_debug(caplog):
    """The streaming logger at DEBUG, and the bridge's level cache knowing it:
    every streaming event from here on is a call into Python."""
    caplog.set_level(logging.DEBUG, logger="vantrel")

    def seen():
        vantrel._testing.emit_log("DEBUG", "vantrel::strave", "level primed")
        return any(r.getMessage() == "level primed" for r in caplog.records)

    wait_until(seen, "the bridge to see the DEBUG level")


@pytest.fixture
def stream_client(strave_config):
    """A connected `vantrel.Client` of `strave_config`, closed after the test."""
    import vantrel

    client = vantrel.Client(api_key="k", config=strave_config)
    try:
        yield client
    finally:
        client.close()


@pytest.fixture
def sweeping():
    """Starts another process sweeping folders as a later run does
    (tests/peers/sweeper.py): `with sweeping([folder, ...]) as swept:` the
    work beside it; after the block, `swept.removed` lists what it removed.
    Any still sweeping at the test's end is stopped."""
    from sweeper import Sweeper

    made = []

    def start(folders, **kwargs):
        made.append(Sweeper(folders, **kwargs))
        return made[-1]

    yield start
    for sweeper in made:
        if sweeper.proc.poll() is None:
            sweeper.proc.kill()
            sweeper.proc.wait()


@pytest.fixture(scope="session")
def site(tmp_path_factory):
    """The documentation site as `make docs` builds it (strict: a warning
    fails the build), once, into a folder of the suite's own."""
    import subprocess

    out = tmp_path_factory.mktemp("site")
    root = Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--quiet", "-f",
                           str(root / "mkdocs.yml"), "-d", str(out)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "NO_MKDOCS_2_WARNING": "1"})
    assert done.returncode == 0, done.stderr[-3000:]
    return out
