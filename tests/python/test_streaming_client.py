"""The standalone StreamingClient against the fake streaming service: its
argument checks, the idle handle, delivery on its own dispatcher thread,
stops that drain the ring (from another thread and from inside the
callback), the refusals of a handle in the wrong state, reconnect with its
restored subscriptions, counters that survive a restart, the bounded exit
of `with` / `async with` (a callback blocked far longer than the bound), no
thread left behind, the StreamingSession over it, and a live session at
interpreter exit (in a child process)."""
import asyncio
import gc
import json
import logging
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from collections import Counter
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import (ALREADY, DRAIN_TIMED_OUT, FAST_RECONNECT, NO_CALLBACK, Recorder,  # noqa: E402
                             contract_step, numbered_trades, push_trades, thread_names, wait_until)

WAIT = 60  # seconds; a watchdog against a hung peer or thread, never a measurement
SETTLE = 0.3  # long enough for a late delivery to show
NOT_STARTED = "streaming not started -- call start_streaming(callback) first"
NOT_A_SUBSCRIPTION = ("expected a Subscription value (use Contract.quote() / .trade() / .open_interest() or "
                      "SecType.OPTION.full_trades())")
# Threads of a streaming session, as the kernel keeps their names.
SESSION_THREADS = {"vantrel-py-stra", "vantrel-py-join", "strave-io", "strave-ping", "strave-shutdown"}
SPY_TRADE = vantrel.Contract.stock("SPY").trade()


def held_at_first_trade(got, gate):
    """A callback recording into `got` that holds the dispatcher at trade 1
    until `gate` opens."""

    def callback(event):
        got(event)
        if event.kind == "trade" and event.sequence == 1:
            assert gate.wait(WAIT)

    return callback


def streams_trades(client, strave, count):
    """Starts streaming on `client` and sees `count` pushed trades arrive."""
    got = Recorder()
    client.start_streaming(got)
    push_trades(strave, 1, count)
    got.wait_trades(count)


def host_count(config):
    return int(re.search(r"streaming_hosts=(\d+)", repr(config)).group(1))


def creds():
    return vantrel.Credentials.from_api_key("k")


def session_threads():
    return {n: c for n, c in thread_names().items() if n in SESSION_THREADS}


@pytest.fixture
def client(strave_config):
    c = vantrel.StreamingClient(creds(), strave_config)
    yield c
    c.stop_streaming()
    assert c.await_drain(WAIT * 1000)


# ---------------------------------------------------------------- construction


def test_arguments_of_the_wrong_type_are_refused_before_anything_is_read(strave_config, tmp_path):
    cases = [
        (lambda: vantrel.StreamingClient(None, strave_config), "'creds' must be Credentials, not None"),
        (lambda: vantrel.StreamingClient(creds(), {"ring": 1}), "'config' must be Config, not dict"),
        (lambda: vantrel.StreamingClient(strave_config, creds()), "'creds' must be Credentials, not vantrel.Config"),
        (lambda: vantrel.StreamingClient.from_file(tmp_path / "c.txt"), "'path' must be str"),
        (lambda: vantrel.StreamingClient.from_file(str(tmp_path / "missing"), config="x"),
         "'config' must be Config or None, not str"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError, match=text):
            call()


@pytest.mark.parametrize("name, value, field", [
    ("streaming_ring_size", 100, "streaming.ring_size"),
    ("streaming_timeout_ms", 5, "streaming.timeout_ms"),
])
def test_an_invalid_configuration_is_refused_at_construction(strave_config, name, value, field):
    setattr(strave_config, name, value)
    with pytest.raises(vantrel.InvalidParameterError, match=re.escape(field)):
        vantrel.StreamingClient(creds(), strave_config)


def test_from_file_reads_the_two_line_file_and_a_missing_file_is_a_credentials_error(strave_config, tmp_path):
    path = tmp_path / "creds.txt"
    path.write_text("someone@example.com\nsecret\n")
    c = vantrel.StreamingClient.from_file(str(path), strave_config)
    assert repr(c) == f"StreamingClient(streaming=none, hosts={host_count(strave_config)})"
    with pytest.raises(vantrel.OrvalisError):
        vantrel.StreamingClient.from_file(str(tmp_path / "missing"), strave_config)


def test_a_fresh_handle_is_idle_and_harmless(strave_config):
    c = vantrel.StreamingClient(creds(), strave_config)
    reads = {
        "is_streaming": False, "is_authenticated": False, "ring_capacity": 0, "ring_occupancy": 0,
        "millis_since_last_event": None, "last_event_received_at_unix_nanos": 0, "last_connected_addr": None,
        "active_subscriptions": [], "active_full_subscriptions": [], "panic_count": 0, "dropped_event_count": 0,
    }
    assert {name: getattr(c, name)() for name in reads} == reads
    assert c.await_drain(0) is True
    assert repr(c) == f"StreamingClient(streaming=none, hosts={host_count(strave_config)})"
    # Stops on an idle handle do nothing, any number of times.
    assert c.stop_streaming() is None and c.shutdown() is None and c.stop_streaming() is None
    assert c.subscribe_many([]) is None and c.unsubscribe_many(iter(())) is None


def test_refusals_of_a_handle_that_is_not_streaming(strave_config):
    c = vantrel.StreamingClient(creds(), strave_config)
    cases = [
        (lambda: c.subscribe(SPY_TRADE), RuntimeError, NOT_STARTED),
        (lambda: c.unsubscribe(SPY_TRADE), RuntimeError, NOT_STARTED),
        (lambda: c.subscribe_many([SPY_TRADE]), RuntimeError, NOT_STARTED),
        (lambda: c.unsubscribe_many([SPY_TRADE]), RuntimeError, NOT_STARTED),
        (lambda: c.reconnect(), RuntimeError, NO_CALLBACK),
        (lambda: c.start_streaming(42), vantrel.InvalidParameterError, "start_streaming callback must be callable"),
        (lambda: c.subscribe("SPY"), TypeError, NOT_A_SUBSCRIPTION),
        (lambda: c.subscribe_many([SPY_TRADE, 3]), TypeError, NOT_A_SUBSCRIPTION),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text
    assert c.is_streaming() is False


def test_settings_are_copied_at_construction(strave, strave_config):
    ring = strave_config.streaming_ring_size
    c = vantrel.StreamingClient(creds(), strave_config)
    strave_config.streaming_ring_size = ring * 2
    c.start_streaming(Recorder())
    try:
        assert c.ring_capacity() == ring
    finally:
        c.stop_streaming()


# ---------------------------------------------------------------- delivery


def test_events_reach_the_callback_in_order_on_the_dispatcher_thread(strave, client):
    got = Recorder()
    client.start_streaming(got)
    assert client.is_streaming() and client.is_authenticated()
    assert repr(client).startswith("StreamingClient(streaming=connected, hosts=")
    assert client.last_connected_addr() == f"127.0.0.1:{strave.ports['good']}"
    push_trades(strave, 1, 50)
    got.wait_trades(50)
    assert got.trades() == list(range(1, 51))
    assert got.threads == {"vantrel-py-stra"}
    assert client.last_event_received_at_unix_nanos() > 0
    assert isinstance(client.millis_since_last_event(), int)
    assert client.panic_count() == 0 and client.dropped_event_count() == 0


def test_stop_from_another_thread_delivers_the_whole_ring_first_and_nothing_after(strave, client):
    gate = threading.Event()
    got = Recorder()
    callback = held_at_first_trade(got, gate)
    client.start_streaming(callback)
    push_trades(strave, 1, 40)
    got.wait_trades(1)
    # The other 39 trades wait in the ring behind the blocked callback.
    wait_until(lambda: client.ring_occupancy() >= 39, "the ring to fill")
    threading.Timer(0.1, gate.set).start()
    client.stop_streaming()
    assert got.trades() == list(range(1, 41))
    assert client.await_drain(0) is True
    assert not client.is_streaming() and client.ring_capacity() == 0
    time.sleep(SETTLE)
    assert len(got.trades()) == 40


def test_stop_inside_the_callback_keeps_delivering_the_old_ring_then_drains(strave, client):
    got = Recorder()

    def callback(event):
        got(event)
        if event.kind == "trade" and event.sequence == 1:
            client.stop_streaming()
            # Not joined from here: the rest of the ring still comes.
            assert client.is_streaming() is False

    client.start_streaming(callback)
    push_trades(strave, 1, 20)
    got.wait_trades(1)
    assert client.await_drain(WAIT * 1000) is True
    assert got.trades()[0] == 1 and got.trades() == sorted(got.trades())
    with pytest.raises(RuntimeError, match=re.escape(NO_CALLBACK)):
        client.reconnect()


def test_a_second_start_is_refused_and_leaves_the_first_session_running(strave, client):
    got = Recorder()
    client.start_streaming(got)
    with pytest.raises(RuntimeError) as info:
        client.start_streaming(Recorder())
    assert str(info.value) == ALREADY
    push_trades(strave, 1, 3)
    got.wait_trades(3)
    assert client.is_streaming() and len(strave.logged_in()) == 1


def test_a_failed_connect_raises_and_leaves_the_handle_free_for_a_new_start(strave, client):
    # The first connection ends right after its handshake: no login. The
    # other hosts of the list cannot be reached either.
    strave.script([{"op": "abort"}])
    with pytest.raises(vantrel.NetworkError):
        client.start_streaming(Recorder())
    assert client.is_streaming() is False
    streams_trades(client, strave, 2)


# A server's ERROR text holding a line break and a C1 control (NEL): both
# would break a log line or an error message, so both are escaped; printable
# text, ASCII or not, stays as it is.
SERVER_TEXT = "down\nfor\u0085maint \u2013 caf\u00e9"
SERVER_TEXT_SHOWN = "down\\nfor\\u{85}maint \u2013 caf\u00e9"


def test_a_login_error_reaches_the_exception_and_the_log_escaped(strave, client, caplog):
    caplog.set_level(logging.WARNING, logger="vantrel")
    strave.script([{"op": "expect", "code": 0}, {"op": "error", "text": SERVER_TEXT}])
    with pytest.raises(vantrel.NetworkError) as info:
        client.start_streaming(Recorder())
    assert str(info.value) == f"stream error (ConnectionRefused): server error during login: {SERVER_TEXT_SHOWN}"
    warned = [r.getMessage() for r in caplog.records if r.name == "vantrel.strave.io_loop.login"]
    assert warned == [f'server error during login server_message="{SERVER_TEXT_SHOWN}"']
    assert client.is_streaming() is False


def test_a_server_error_after_login_is_logged_escaped_in_a_field_of_its_own(strave, client, caplog):
    caplog.set_level(logging.WARNING, logger="vantrel")
    got = Recorder()
    client.start_streaming(got)
    strave.push([{"op": "error", "text": SERVER_TEXT}])
    wait_until(lambda: any(e.kind == "server_error" for e in list(got.events)), "the ServerError event")
    # The event carries the text as the server sent it.
    assert [e.message for e in got.events if e.kind == "server_error"] == [SERVER_TEXT]
    warned = [r.getMessage() for r in caplog.records if r.name == "vantrel.strave.decode"]
    assert warned == [f'server error server_message="{SERVER_TEXT_SHOWN}"']


def test_a_stop_during_the_connect_supersedes_the_start(strave, client):
    # The login verdict comes late, so the stop lands while the start connects.
    strave.script([{"op": "expect", "code": 0}, {"op": "sleep", "seconds": 0.5},
                   {"op": "answer_subscribes", "result": 0, "contracts": True}, {"op": "metadata", "text": "late"}])
    outcome = []

    def start():
        try:
            client.start_streaming(Recorder())
            outcome.append("started")
        except RuntimeError as e:
            outcome.append(str(e))

    starter = threading.Thread(target=start)
    starter.start()
    strave.wait_logged_in(1)
    client.stop_streaming()
    starter.join(WAIT)
    assert outcome == ["streaming start superseded by a concurrent stop/start"]
    assert client.is_streaming() is False
    streams_trades(client, strave, 1)


def test_a_bad_item_in_subscribe_many_sends_nothing(strave, client):
    client.start_streaming(Recorder())
    with pytest.raises(TypeError) as info:
        client.subscribe_many([SPY_TRADE, vantrel.Contract.stock("QQQ").trade(), "SPY"])
    assert str(info.value) == NOT_A_SUBSCRIPTION
    client.subscribe(vantrel.Contract.stock("IWM").quote())
    # The one frame sent is the later single subscribe.
    strave.wait_frames(1, code=21)
    assert strave.frames(code=22) == [] and client.active_subscriptions() != []


def test_callback_exceptions_are_reported_counted_and_survive_a_restart(strave, client, monkeypatch, caplog):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    caplog.set_level(logging.DEBUG, logger="vantrel")
    got = Recorder()

    def raising(event):
        got(event)
        if event.kind == "trade":
            raise ValueError(f"boom {event.sequence}")

    client.start_streaming(raising)
    push_trades(strave, 1, 3)
    got.wait_trades(3)
    wait_until(lambda: client.panic_count() == 3, "three counted faults")
    client.stop_streaming()
    assert client.panic_count() == 3
    assert [str(e) for e in unraisable if isinstance(e, ValueError)] == ["boom 1", "boom 2", "boom 3"]

    # A new session: the total carries over and grows from there.
    client.start_streaming(raising)
    push_trades(strave, 10, 2)
    got.wait_trades(5)
    wait_until(lambda: client.panic_count() == 5, "five counted faults")
    assert got.trades() == [1, 2, 3, 10, 11]
    assert not [r for r in caplog.records if "handler panicked" in r.getMessage()]


def test_drops_on_a_full_ring_are_counted_and_survive_a_restart(strave, strave_config):
    strave_config.streaming_ring_size = 64
    c = vantrel.StreamingClient(creds(), strave_config)
    gate = threading.Event()
    got = Recorder()
    blocked_once = held_at_first_trade(got, gate)
    try:
        c.start_streaming(blocked_once)
        assert c.ring_capacity() == 64
        push_trades(strave, 1, 300)
        wait_until(lambda: c.dropped_event_count() > 0, "a drop on the full ring")
        gate.set()
        c.stop_streaming()
        dropped = c.dropped_event_count()
        assert dropped > 0
        c.start_streaming(got)
        push_trades(strave, 1, 3)
        wait_until(lambda: got.trades()[-3:] == [1, 2, 3], "the new session's trades")
        assert c.dropped_event_count() == dropped
    finally:
        gate.set()
        c.stop_streaming()


def test_reconnect_opens_a_new_session_with_the_subscriptions_restored(strave, client):
    got = Recorder()
    client.start_streaming(got)
    full = vantrel.SecType.OPTION.full_trades()
    client.subscribe_many([SPY_TRADE, vantrel.Contract.stock("SPY").quote(), full])
    per_contract = [repr(s) for s in client.active_subscriptions()]
    assert len(per_contract) == 2
    # Quote and market-value kinds never show as full-stream subscriptions.
    assert [s.kind for s in client.active_full_subscriptions()] == ["full_trades"]
    client.reconnect()
    second = strave.wait_logged_in(2)[1]["id"]
    frames = strave.wait_frames(4, connection=second)
    assert Counter(f["code"] for f in frames) == {0: 1, 21: 1, 22: 2}
    assert [repr(s) for s in client.active_subscriptions()] == per_contract
    assert [repr(s) for s in client.active_full_subscriptions()] == [repr(full)]
    # The same callback receives the new session's events.
    push_trades(strave, 1, 2)
    got.wait_trades(2)


# ---------------------------------------------------------------- exit paths


@pytest.mark.parametrize("as_error", [False, True], ids=["warns", "warnings-as-errors"])
def test_exit_with_a_blocked_callback_returns_at_its_bound_and_warns_once(strave, strave_config, as_error):
    gate = threading.Event()
    entered = threading.Event()

    def blocked(event):
        if event.kind == "trade":
            entered.set()
            gate.wait(10)

    c = vantrel.StreamingClient(creds(), strave_config)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("error" if as_error else "always", RuntimeWarning)
            try:
                with c:
                    c.start_streaming(blocked)
                    push_trades(strave, 1, 1)
                    assert entered.wait(WAIT)
                raised = None
            except RuntimeWarning as e:
                raised = e
        assert c.is_streaming() is False
        if as_error:
            assert str(raised) == DRAIN_TIMED_OUT
        else:
            assert raised is None
            assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, DRAIN_TIMED_OUT)]
    finally:
        gate.set()
    assert c.await_drain(WAIT * 1000) is True


def test_with_returns_false_so_the_body_exception_propagates_after_the_stop(strave, strave_config):
    c = vantrel.StreamingClient(creds(), strave_config)
    assert c.__exit__(None, None, None) is False
    with pytest.raises(KeyError, match="body"):
        with c as entered:
            assert entered is c
            c.start_streaming(Recorder())
            raise KeyError("body")
    assert c.is_streaming() is False and c.await_drain(0) is True


def test_async_with_stops_on_the_blocking_pool(strave, strave_config):
    c = vantrel.StreamingClient(creds(), strave_config)
    got = Recorder()

    async def main():
        async with c as entered:
            assert entered is c
            c.start_streaming(got)
            push_trades(strave, 1, 2)
            while len(got.trades()) < 2:
                await asyncio.sleep(0.01)
        return await c.__aexit__(None, None, None)

    assert asyncio.run(asyncio.wait_for(main(), WAIT)) is False
    assert c.is_streaming() is False and c.await_drain(WAIT * 1000)


@pytest.mark.parametrize("how", ["stop_streaming", "exit", "destroy"])
def test_no_session_thread_is_left_behind(strave, strave_config, how):
    before = session_threads()
    c = vantrel.StreamingClient(creds(), strave_config)
    streams_trades(c, strave, 5)
    assert session_threads() != before
    if how == "stop_streaming":
        c.stop_streaming()
        assert c.await_drain(0) is True
    elif how == "exit":
        c.__exit__(None, None, None)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            del c
            gc.collect()
    # Joiner threads end right after the drain they waited for.
    wait_until(lambda: all(n <= before.get(name, 0) for name, n in session_threads().items()),
               "the session's threads to end")


def test_streaming_session_over_the_standalone_client(strave, client):
    got = Recorder()
    with client.streaming(got) as s:
        assert s is not client
        s.subscribe(SPY_TRADE)
        assert client.is_streaming()
        strave.wait_frames(1, code=22)
        push_trades(strave, 1, 2)
        got.wait_trades(2)
        with pytest.raises(AttributeError):
            s.market_data  # noqa: B018  only the StreamingClient's names are forwarded
    assert client.is_streaming() is False
    assert client.await_drain(0) is True


def test_streaming_session_exit_is_bounded_too(strave, client):
    gate = threading.Event()
    entered = threading.Event()

    def blocked(event):
        if event.kind == "trade":
            entered.set()
            gate.wait(10)

    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            with client.streaming(blocked):
                push_trades(strave, 1, 1)
                assert entered.wait(WAIT)
        assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, DRAIN_TIMED_OUT)]
        assert client.is_streaming() is False
    finally:
        gate.set()


# ---------------------------------------------------------------- interpreter exit

CHILD = textwrap.dedent("""
    import atexit, json, logging, os, sys, threading, time
    settings = json.loads(sys.argv[1])
    # The test seam's warning about the trust policy it installs is not the
    # program's output.
    logging.getLogger("vantrel.util.trust").addHandler(logging.NullHandler())
    state = {"exiting": False, "late": 0, "seen": 0}
    # Registered before the module's own hook, so it runs after it.
    atexit.register(lambda: print("LATE", state["late"], flush=True))
    atexit.register(lambda: state.update(exiting=True))
    import vantrel
    vantrel._testing.report_leaks_at_exit(True)  # the suites' own leak check, in the child too
    vantrel._testing.trust_streaming_pin(["127.0.0.1"], settings["pin"])
    os.environ.update(settings["env"])
    config = vantrel.Config.production()
    for name, value in settings["config"].items():
        setattr(config, name, value)

    def callback(event):
        if state["exiting"]:
            state["late"] += 1
        state["seen"] += 1

    client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
    client.start_streaming(callback)
    print("STARTED", flush=True)
    while state["seen"] < 50:
        time.sleep(0.01)
    print("EXITING", flush=True)
""")


def test_a_live_session_at_interpreter_exit_ends_quietly(strave, strave_config):
    # A steady flow of trades while the child exits with its session live.
    settings = {"pin": strave.pin, "env": strave.env(), "config": FAST_RECONNECT}
    proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(settings)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "STARTED"
        steps = [contract_step(7, "SPY")]
        for n, trade in enumerate(numbered_trades(7, 1, 4000)):
            steps += [trade] + ([{"op": "sleep", "seconds": 0.005}] if n % 20 == 19 else [])
        strave.push(steps)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out.split("\n")[:2] == ["EXITING", "LATE 0"], (out, err)
    assert err == "", err  # nothing of ours at exit: no traceback, no fatal error, no leak report
