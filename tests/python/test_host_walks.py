"""A connect that walks a service's hosts and fails at every one of them
says what happened at each host, in the order tried: the first host (the one
a user sets, through ORVALIS_STREAMING_HOST for streaming) first, and the
error is of that first failure's kind. A refused or silent host is not
reported as the failed lookup of the last placeholder after it.

One row per walk (streaming, flat files) and per first host: a closed port
of 127.0.0.1 (refused), and a host whose packets are dropped (the connect
times out). The rest of each walk are names under .invalid, which never
resolve. The dropped rows run in a child process inside a network namespace
of the test's own, where an address is routed to a device nobody reads;
where no such namespace can be made they are skipped."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import urllib.parse
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from flatfiles_stand_in import PASSWORD, USER  # noqa: E402
from stand_ins import FAST_RETRY, closed_port, vantrel_config  # noqa: E402

WATCHDOG = 60  # seconds; only against hangs
# The smallest connect limits the settings take: 1000 ms for streaming,
# 1 s for a flat-file host.
STREAM_CONNECT_MS = 1000
# Inside the namespace: the device's own address and the one routed to it
# that nothing answers (a documentation address, never reached outside).
DROP_DEVICE = "192.0.2.1/24"
DROPPED = "192.0.2.2"
NAMESPACE_SETUP = (f"ip link set lo up && ip tuntap add mode tun name drop0 && "
                   f"ip addr add {DROP_DEVICE} dev drop0 && ip link set drop0 up")
FLATFILE_REST = ["flatfiles-b.vantrel.invalid:12000", "flatfiles-b.vantrel.invalid:12001"]


def refusal(host):
    return re.escape(f"IO error: connect to {host} failed: Connection refused (os error 111)")


# What the placeholder hosts after the first give: their failed lookups,
# named by each host, whatever the resolver's own words.
STREAM_REST = r"(; then [^;]+\.invalid:\d+: could not resolve to any address){3}$"
FLATFILE_REST_TEXT = "".join(f"; then {re.escape(h)}: could not resolve to any address" for h in FLATFILE_REST) + "$"


@pytest.fixture(scope="module")
def placeholder_build():
    """Skips a build whose defaults name the service's own hosts: the
    streaming walk would then reach out past the host a test sets."""
    saved = {k: os.environ.pop(k) for k in list(os.environ) if k.startswith("ORVALIS_")}
    try:
        defaults = vantrel.Config.production()
    finally:
        os.environ.update(saved)
    login_host = urllib.parse.urlsplit(defaults.pellam_url).hostname
    if not (login_host.endswith(".invalid") and defaults.market_data_host.endswith(".invalid")):
        pytest.skip("this build names the service's own hosts")


@pytest.fixture(scope="module")
def own_namespace():
    """The command prefix that runs a program in a network namespace of its
    own, with DROPPED routed to a device nobody reads; skips where the
    machine cannot make one."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("no unshare or ip here")
    probe = subprocess.run(["unshare", "-rn", "sh", "-c", NAMESPACE_SETUP], capture_output=True, text=True,
                           timeout=WATCHDOG)
    if probe.returncode != 0:
        pytest.skip(f"no network namespace of our own here: {probe.stderr.strip()}")
    return ["unshare", "-rn", "sh", "-c", NAMESPACE_SETUP + ' && exec "$@"', "sh"]


def streaming_failure(first_host, first_port):
    """The exception of a standalone StreamingClient's start whose first
    streaming host is set by ORVALIS_STREAMING_HOST/PORT, as (class name,
    text). Runs in this process or in a child."""
    import os
    import vantrel

    os.environ["ORVALIS_STREAMING_HOST"] = first_host
    os.environ["ORVALIS_STREAMING_PORT"] = str(first_port)
    config = vantrel.Config.production()
    config.streaming_connect_timeout_ms = 1000
    client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
    try:
        client.start_streaming(lambda event: None)
    except vantrel.OrvalisError as e:
        return type(e).__name__, str(e)
    finally:
        client.stop_streaming()
    return None, "the start succeeded"


def flatfile_failure(client, endpoints):
    """The exception of a flat-file pull on `client` walking `endpoints`, as
    (class name, text)."""
    import vantrel

    # Any well-formed pin: the walk never reaches a TLS handshake.
    vantrel._testing.trust_flatfile_pin(endpoints, "ab" * 32)
    try:
        client.flat_files.stock_eod("20240102")
    except vantrel.OrvalisError as e:
        return type(e).__name__, str(e)
    finally:
        vantrel._testing.forget_flatfile_trust()
    return None, "the pull succeeded"


def in_namespace(prefix, program, *args):
    """Runs `program` (source text; its last line prints one JSON value) in
    a child interpreter inside the namespace; that value."""
    done = subprocess.run([*prefix, sys.executable, "-c", program, *args], capture_output=True, text=True,
                          timeout=WATCHDOG, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def source_of(*functions):
    import inspect

    return "\n".join(textwrap.dedent(inspect.getsource(f)) for f in functions)


# ---------------------------------------------------------------- streaming


def test_a_streaming_start_names_the_refusal_of_the_host_the_user_set(placeholder_build, monkeypatch):
    port = closed_port()
    for name in [k for k in os.environ if k.startswith("ORVALIS_")]:
        monkeypatch.delenv(name)
    # Set again by streaming_failure; restored after the test.
    monkeypatch.setenv("ORVALIS_STREAMING_HOST", "127.0.0.1")
    monkeypatch.setenv("ORVALIS_STREAMING_PORT", str(port))
    cls, text = streaming_failure("127.0.0.1", port)
    assert cls == "NetworkError"
    assert re.match(refusal(f"127.0.0.1:{port}") + STREAM_REST, text), text


def test_a_streaming_start_says_a_host_that_does_not_resolve_reached_no_host(placeholder_build, monkeypatch):
    # A failed lookup is no refusal: no host was reached.
    for name in [k for k in os.environ if k.startswith("ORVALIS_")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("ORVALIS_STREAMING_HOST", "stream.vantrel.invalid")
    monkeypatch.setenv("ORVALIS_STREAMING_PORT", "20000")
    cls, text = streaming_failure("stream.vantrel.invalid", 20000)
    assert cls == "NetworkError"
    assert re.match(re.escape("IO error: stream.vantrel.invalid:20000: could not resolve to any address (the host "
                              "came from ORVALIS_STREAMING_HOST, read from the environment)") +
                    STREAM_REST, text), text


def test_a_streaming_start_says_the_connect_to_a_dropped_host_timed_out(placeholder_build, own_namespace):
    program = source_of(streaming_failure) + textwrap.dedent(f"""
        import json, os
        for name in [k for k in os.environ if k.startswith("ORVALIS_")]:
            del os.environ[name]
        print(json.dumps(streaming_failure({DROPPED!r}, 20000)))
    """)
    cls, text = in_namespace(own_namespace, program)
    assert cls == "NetworkError"
    timed_out = re.escape(f"IO error: connect to {DROPPED}:20000 timed out after {STREAM_CONNECT_MS} ms")
    assert re.match(timed_out + STREAM_REST, text), text


# --------------------------------------------------------------- flat files


@pytest.fixture
def flatfile_client(trusted_peers):
    config = vantrel_config(trusted_peers.config(), **FAST_RETRY)
    config.flatfiles_max_attempts = 1
    config.flatfiles_connect_timeout_secs = 1
    with vantrel.Client(email=USER, password=PASSWORD, config=config) as c:
        yield c


def test_a_flat_file_pull_names_the_refusal_of_the_first_host(flatfile_client):
    port = closed_port()
    cls, text = flatfile_failure(flatfile_client, [f"127.0.0.1:{port}", *FLATFILE_REST])
    assert cls == "NetworkError"
    assert re.match(refusal(f"127.0.0.1:{port}") + FLATFILE_REST_TEXT, text), text


def test_a_flat_file_pull_says_the_connect_to_a_dropped_host_timed_out(own_namespace):
    # The client logs in at peers of its own, inside the namespace.
    program = source_of(vantrel_config, flatfile_failure) + textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {str(ROOT / "tests" / "peers")!r})
        import vantrel
        from stand_ins import running_peers
        with running_peers("vantrel-host-walk-peers-") as peers:
            vantrel._testing.trust_extra_roots(peers.trust_pem)
            config = vantrel_config(peers.config(), **{FAST_RETRY!r})
            config.flatfiles_max_attempts = 1
            config.flatfiles_connect_timeout_secs = 1
            with vantrel.Client(email={USER!r}, password={PASSWORD!r}, config=config) as client:
                got = flatfile_failure(client, [{f"{DROPPED}:12000"!r}, *{FLATFILE_REST!r}])
        print(json.dumps(got))
    """)
    cls, text = in_namespace(own_namespace, program)
    assert cls == "NetworkError"
    timed_out = re.escape(f"IO error: connect and login to {DROPPED}:12000 timed out after 1000 ms")
    assert re.match(timed_out + FLATFILE_REST_TEXT, text), text
