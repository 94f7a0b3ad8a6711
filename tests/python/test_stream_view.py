"""The unified client's stream view (`client.stream`) against the fake
streaming peer: delivery to the registered callable, the callback slot that
every view of one client shares, subscriptions, the statistics, reconnect,
the bounded close, every stop while the server holds a frame begun, and a
live session (of the view or of a StreamingClient) at interpreter exit: no
Python call once the exit hooks ran, and nothing printed beyond the
program's own traceback."""
import gc
import re
import signal
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import (ALREADY, CLOSED, FRAMES_BEGUN, NO_CALLBACK, NOT_CALLABLE, PARTIAL_RECONNECT,  # noqa: E402
                             QUOTE, STALL_WINDOW_MS, SUBSCRIBE_CODES, TRADE, Recorder, begin_a_frame,
                             connection_closed, contract_step, numbered_trades, push_trades,
                             reconnect_restoring_in_part, run_client_child, streaming_threads, wait_until)

WAIT = 30  # seconds; a guard against a hung peer or dispatcher, never a measurement

NOT_STARTED = "streaming not started -- call start_streaming() first"
CLOSE_TIMED_OUT = ("client close drain timed out after 5000ms; the streaming consumer callback may still be "
                   "firing.")


def subscribe_frames(strave):
    return [f for f in strave.frames() if f["code"] in SUBSCRIBE_CODES]


# ------------------------------------------------------------ delivery


def test_events_reach_the_callback_in_order_and_the_statistics_follow_the_session(strave, stream_client):
    before = streaming_threads()
    view, got = stream_client.stream, Recorder()
    assert view.start_streaming(got) is None
    strave.wait_logged_in(1)
    push_trades(strave, 1, 5)
    assert got.wait_trades(5) == [1, 2, 3, 4, 5]
    assert type(got.events[0]).__name__ == "LoginSuccess"
    assert view.is_streaming() and view.is_authenticated()
    capacity = view.ring_capacity()
    assert capacity > 0 and capacity & (capacity - 1) == 0
    assert 0 <= view.ring_occupancy() <= capacity
    assert view.last_connected_addr() == f"127.0.0.1:{strave.ports['good']}"
    assert view.last_event_received_at_unix_nanos() > 0
    assert isinstance(view.millis_since_last_event(), int)
    assert (view.dropped_event_count(), view.panic_count()) == (0, 0)

    assert view.stop_streaming() is None
    assert not view.is_streaming() and not view.is_authenticated()
    assert (view.ring_capacity(), view.ring_occupancy()) == (0, 0)
    assert view.last_connected_addr() is None
    assert view.millis_since_last_event() is None
    assert view.last_event_received_at_unix_nanos() == 0
    assert view.await_drain(WAIT * 1000) is True
    assert view.await_drain(0) is True
    # Every thread the session started is gone once the drain is done.
    wait_until(lambda: streaming_threads().keys() <= before.keys(), "the streaming threads to end")


def test_events_behind_a_blocked_callback_count_as_occupancy_and_a_stop_delivers_them_all(strave, stream_client):
    gate, got = threading.Event(), Recorder()

    def callback(event):
        got(event)
        if event.kind == "trade" and event.sequence == 1:
            assert gate.wait(WAIT)

    view = stream_client.stream
    view.start_streaming(callback)
    strave.wait_logged_in(1)
    push_trades(strave, 1, 40)
    got.wait_trades(1)
    # The other 39 trades are published and not yet delivered.
    wait_until(lambda: view.ring_occupancy() >= 39, "the ring to fill")
    assert view.ring_occupancy() <= view.ring_capacity()
    threading.Timer(0.1, gate.set).start()
    view.stop_streaming()
    assert view.await_drain(WAIT * 1000)
    assert got.trades() == list(range(1, 41))
    assert view.ring_occupancy() == 0


@pytest.mark.parametrize("callback", [42, None, "print"])
def test_a_non_callable_is_refused_and_leaves_the_slot_empty(stream_client, callback):
    view = stream_client.stream
    with pytest.raises(vantrel.InvalidParameterError, match=f"^{re.escape(NOT_CALLABLE)}$") as info:
        view.start_streaming(callback)
    assert isinstance(info.value, ValueError)
    assert not view.is_streaming()
    view.start_streaming(Recorder())  # the slot was left empty
    assert view.is_streaming()


def test_a_second_start_is_refused_and_the_first_callback_keeps_receiving(strave, stream_client):
    first, second = Recorder(), Recorder()
    stream_client.stream.start_streaming(first)
    with pytest.raises(RuntimeError) as info:
        stream_client.stream.start_streaming(second)
    assert str(info.value) == ALREADY
    strave.wait_logged_in(1)
    push_trades(strave, 1, 3)
    assert first.wait_trades(3) == [1, 2, 3]
    assert second.events == []
    assert len(strave.logged_in()) == 1  # the refused start never connected


def test_views_of_one_client_share_the_callback_slot(strave, stream_client):
    a, b, c = stream_client.stream, stream_client.stream, stream_client.stream
    a.start_streaming(Recorder())
    b.stop_streaming()
    assert not a.is_streaming()
    with pytest.raises(RuntimeError) as info:
        c.reconnect()
    assert str(info.value) == NO_CALLBACK
    a.start_streaming(Recorder())  # b emptied the slot a filled
    assert c.is_streaming()


@pytest.mark.parametrize("stop", ["stop_streaming", "shutdown"])
def test_stop_without_a_session_returns_none_and_reconnect_needs_a_callback(stream_client, stop):
    view = stream_client.stream
    assert getattr(view, stop)() is None
    with pytest.raises(RuntimeError) as info:
        view.reconnect()
    assert str(info.value) == NO_CALLBACK


def test_reconnect_after_a_stop_needs_a_new_start(strave, stream_client):
    view, got = stream_client.stream, Recorder()
    view.start_streaming(got)
    view.stop_streaming()
    with pytest.raises(RuntimeError) as info:
        view.reconnect()
    assert str(info.value) == NO_CALLBACK
    assert len(strave.logged_in()) == 1


def test_reconnect_replaces_the_session_and_restores_its_subscriptions(strave, stream_client):
    view, got = stream_client.stream, Recorder()
    view.start_streaming(got)
    view.subscribe(vantrel.Contract.stock("AAPL").quote())
    first = strave.wait_logged_in(1)[0]["id"]
    strave.wait_frames(1, code=QUOTE, connection=first)
    assert view.reconnect() is None
    second = [c["id"] for c in strave.wait_logged_in(2) if c["id"] != first][0]
    strave.wait_frames(1, code=QUOTE, connection=second)  # replayed on the new session
    assert [repr(s) for s in view.active_subscriptions()] == ["Subscription(Quote, AAPL STOCK)"]
    push_trades(strave, 1, 2)
    assert got.wait_trades(2) == [1, 2]  # the same callable, on the new session
    with pytest.raises(RuntimeError, match="^streaming already started"):
        view.start_streaming(Recorder())  # the slot holds the new registration
    view.stop_streaming()
    view.start_streaming(Recorder())  # and the stop removed it


def a_streaming_client(request):
    client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), request.getfixturevalue("strave_config"))
    request.addfinalizer(lambda: (client.stop_streaming(), client.await_drain(WAIT * 1000)))
    return client


# The two surfaces whose reconnect restores the old session's subscriptions
# on the new one.
RECONNECTING = {
    "Client.stream": lambda request: request.getfixturevalue("stream_client").stream,
    "StreamingClient": a_streaming_client,
}


@pytest.mark.usefixtures("streaming_logged_at_debug")
@pytest.mark.parametrize("surface", RECONNECTING.values(), ids=RECONNECTING.keys())
def test_a_reconnect_whose_restore_fails_in_part_raises_and_the_new_session_still_delivers(strave, request,
                                                                                          surface):
    """The restore fails in part (reconnect_restoring_in_part): the
    reconnect raises, and the session it started, left up, delivers what
    comes once its login is answered."""
    # The session's own reconnect waits this long for its login answer, which
    # comes once the reconnect has raised: the longest wait, so that no
    # retry meets a machine slow to get there.
    request.getfixturevalue("strave_config").streaming_timeout_ms = 60000
    client, got = surface(request), Recorder()
    client.start_streaming(got)
    raised, hold = reconnect_restoring_in_part(strave, client)
    assert raised == f"StreamError: {PARTIAL_RECONNECT}"
    assert hold.held and hold.failed == []
    logins = strave.wait_logged_in(3)
    assert len(logins) == 3
    restored, resumed = logins[1]["id"], logins[2]["id"]
    assert len(strave.frames(QUOTE, connection=restored)) == 1  # the second was never sent
    strave.push([{"op": "metadata"}, contract_step(7, "SPY"), *numbered_trades(7, 1, 3)], connection=resumed)
    assert got.wait_trades(3) == [1, 2, 3]
    assert client.is_streaming()


SUPERSEDED = "streaming start superseded by a concurrent stop/start"


@pytest.mark.parametrize("start", ["start_streaming", "batches", "reconnect"])
def test_a_start_superseded_by_a_stop_raises_runtime_error_as_streaming_client_does(strave, stream_client, start):
    """The start's login is answered only after a stop on another thread has
    returned: the start shuts its session down and raises the RuntimeError
    that StreamingClient raises for the same race."""
    view = stream_client.stream
    if start == "reconnect":
        view.start_streaming(Recorder())
    held = len(strave.wait_logged_in(1)) if start == "reconnect" else 0
    strave.script([{"op": "expect", "code": 0}])
    outcome = []

    def starting():
        try:
            getattr(view, start)(*([Recorder()] if start == "start_streaming" else []))
            outcome.append("started")
        except Exception as e:
            outcome.append((type(e), str(e)))

    starter = threading.Thread(target=starting)
    starter.start()
    waiting = strave.wait_logged_in(held + 1)[held]
    view.stop_streaming()
    strave.push([{"op": "metadata"}], connection=waiting["id"])
    starter.join(WAIT)
    assert outcome == [(RuntimeError, SUPERSEDED)]
    assert not view.is_streaming()


# ------------------------------------------------------- subscriptions


@pytest.mark.parametrize("call", [
    lambda v: v.subscribe(vantrel.Contract.stock("AAPL").quote()),
    lambda v: v.unsubscribe(vantrel.Contract.stock("AAPL").quote()),
    lambda v: v.subscribe_many([vantrel.Contract.stock("AAPL").trade()]),
    lambda v: v.unsubscribe_many([vantrel.Contract.stock("AAPL").trade()]),
    lambda v: v.active_subscriptions(),
    lambda v: v.active_full_subscriptions(),
], ids=["subscribe", "unsubscribe", "subscribe_many", "unsubscribe_many", "active", "active_full"])
def test_without_a_session_subscription_calls_raise_network_error(stream_client, call):
    with pytest.raises(vantrel.NetworkError, match=re.escape(NOT_STARTED)):
        call(stream_client.stream)


def test_empty_lists_need_no_session(stream_client):
    view = stream_client.stream
    assert view.subscribe_many([]) is None
    assert view.unsubscribe_many(iter(())) is None


@pytest.mark.parametrize("call", [
    lambda v: v.subscribe(5),
    lambda v: v.unsubscribe("AAPL"),
    lambda v: v.subscribe_many([vantrel.Contract.stock("AAPL").quote(), 5]),
    lambda v: v.unsubscribe_many([vantrel.Contract.stock("AAPL").quote(), None]),
    lambda v: v.subscribe_many(5),
], ids=["subscribe", "unsubscribe", "many-bad-item", "unsub-many-bad-item", "not-iterable"])
def test_a_wrong_subscription_raises_type_error_and_sends_nothing(strave, stream_client, call):
    view = stream_client.stream
    view.start_streaming(Recorder())
    with pytest.raises(TypeError):
        call(view)
    # A subscription sent after the refused call is the first the peer sees.
    view.subscribe(vantrel.Contract.stock("MSFT").trade())
    strave.wait_frames(1, code=TRADE)
    assert len(subscribe_frames(strave)) == 1
    assert [repr(s) for s in view.active_subscriptions()] == ["Subscription(Trade, MSFT STOCK)"]


def test_subscribe_many_stops_at_the_first_refusal_without_rollback(strave, stream_client):
    view = stream_client.stream
    view.start_streaming(Recorder())
    a = vantrel.Contract.stock("AAPL").quote()
    b = vantrel.Contract.index("SPX").quote()  # the feed has no index quotes: refused before sending
    c = vantrel.Contract.stock("MSFT").trade()
    with pytest.raises(vantrel.OrvalisError) as refused:
        view.subscribe_many([a, b, c])
    with pytest.raises(type(refused.value)) as alone:
        view.subscribe(b)
    assert str(alone.value) == str(refused.value)  # B's own error
    strave.wait_frames(1, code=QUOTE)
    assert [repr(s) for s in view.active_subscriptions()] == [repr(a)]
    assert [f["code"] for f in subscribe_frames(strave)] == [QUOTE]  # C never sent


def test_full_stream_subscriptions_come_back_as_their_fluent_values(strave, stream_client):
    view = stream_client.stream
    view.start_streaming(Recorder())
    subs = [vantrel.SecType.OPTION.full_trades(), vantrel.SecType.OPTION.full_open_interest()]
    view.subscribe_many(subs)
    assert [repr(s) for s in view.active_full_subscriptions()] == [repr(s) for s in subs]
    assert view.active_subscriptions() == []
    view.unsubscribe(subs[0])
    assert [repr(s) for s in view.active_full_subscriptions()] == [repr(subs[1])]


# ------------------------------------------------------------- failures


def test_a_raising_callback_is_reported_counted_and_delivery_goes_on(strave, stream_client, unraisable):
    reported, calls = unraisable, []

    def callback(event):
        calls.append(event)
        time.sleep(0.002)  # slow enough that a stop finds events still queued
        raise ValueError(f"boom {len(calls)}")

    view = stream_client.stream
    view.start_streaming(callback)
    strave.wait_logged_in(1)
    push_trades(strave, 1, 4)
    wait_until(lambda: sum(type(e).__name__ == "Trade" for e in calls) == 4, "every trade despite the raises")
    wait_until(lambda: view.panic_count() == len(calls), "the count to catch up")
    assert [str(r.exc_value) for r in reported] == [f"boom {n}" for n in range(1, len(calls) + 1)]
    assert all(r.object is None for r in reported)
    # Raises during the stop's final drain count too, and the totals keep
    # them once the session is gone.
    push_trades(strave, 5, 40, assign=False)
    wait_until(lambda: len(calls) > 6, "the next batch to start")
    view.stop_streaming()
    assert view.await_drain(WAIT * 1000)
    assert view.panic_count() == len(calls) == len(reported)
    assert view.dropped_event_count() == 0


@pytest.mark.parametrize("value", [-1, 1.5, "10", None, 2**64])
def test_await_drain_takes_an_unsigned_64_bit_int(stream_client, value):
    with pytest.raises(TypeError, match="timeout_ms"):
        stream_client.stream.await_drain(value)


def test_await_drain_takes_the_largest_timeout(stream_client):
    assert stream_client.stream.await_drain(timeout_ms=2**64 - 1) is True


def test_start_while_a_batch_reader_is_open_fails_and_leaves_the_slot_empty(strave, stream_client):
    view = stream_client.stream
    reader = view.batches(batch_size=10)
    try:
        with pytest.raises(vantrel.NetworkError, match="streaming already started"):
            view.start_streaming(Recorder())
        with pytest.raises(RuntimeError, match=f"^{re.escape(NO_CALLBACK)}$"):
            view.reconnect()  # the failed start took its registration back
    finally:
        reader.close()
    view.stop_streaming()
    view.start_streaming(Recorder())
    assert view.is_streaming()


def test_stream_views_are_made_by_the_client_only(stream_client):
    with pytest.raises(TypeError):
        vantrel.StreamView()
    assert stream_client.stream is not stream_client.stream


# -------------------------------------------------------------- close


def test_close_stops_streaming_and_later_reads_of_stream_refuse(strave, stream_client):
    before = streaming_threads()
    view, got = stream_client.stream, Recorder()
    view.start_streaming(got)
    strave.wait_logged_in(1)
    push_trades(strave, 1, 2)
    got.wait_trades(2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stream_client.close()
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]
    with pytest.raises(RuntimeError, match=f"^{re.escape(CLOSED)}$"):
        stream_client.stream
    # A view taken before the close still reaches the core client.
    assert not view.is_streaming()
    assert view.await_drain(WAIT * 1000) is True
    wait_until(lambda: streaming_threads().keys() <= before.keys(), "the streaming threads to end")
    view.start_streaming(got)  # the close emptied the slot
    view.stop_streaming()


def test_a_reconnect_in_flight_on_another_thread_does_not_outlive_close(strave, stream_client):
    """The callback blocks on its first event, so the reconnect's own stop
    waits for the dispatcher; the close lands there, between that stop and
    the reconnect's start (its drain wait times out on the blocked callback).
    The reconnect then fails as a closed client does, and after close()
    returns no callback runs, the old view is not streaming and no streaming
    thread is left."""
    before = streaming_threads()
    release, entered, closed = threading.Event(), threading.Event(), threading.Event()
    after_close = []

    def blocked(event):
        if closed.is_set():
            after_close.append(event.kind)
        if not entered.is_set():
            entered.set()
            release.wait(WAIT)

    view = stream_client.stream
    view.start_streaming(blocked)
    assert entered.wait(WAIT)
    outcome = []

    def reconnect():
        try:
            view.reconnect()
            outcome.append("returned")
        except Exception as e:
            outcome.append((type(e), str(e)))

    reconnecting = threading.Thread(target=reconnect)
    reconnecting.start()
    try:
        wait_until(lambda: not view.is_streaming(), "the reconnect's stop")
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            stream_client.close()
        closed.set()
    finally:
        release.set()
        reconnecting.join(WAIT)
    assert outcome == [(RuntimeError, CLOSED)]
    assert not view.is_streaming()
    wait_until(lambda: streaming_threads().keys() <= before.keys(), "the streaming threads to end")
    assert after_close == []


def test_close_with_a_blocked_callback_returns_and_warns_once(strave, stream_client):
    before = streaming_threads()
    release, entered = threading.Event(), threading.Event()

    def blocked(event):
        if type(event).__name__ == "Trade":
            entered.set()
            release.wait(10)

    view = stream_client.stream
    view.start_streaming(blocked)
    strave.wait_logged_in(1)
    push_trades(strave, 1, 1)
    assert entered.wait(WAIT)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert stream_client.close() is None
        messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        assert messages == [CLOSE_TIMED_OUT]
        with pytest.raises(RuntimeError, match=f"^{re.escape(CLOSED)}$"):
            stream_client.stream
        assert view.await_drain(0) is False  # still inside the callback
    finally:
        release.set()
    assert view.await_drain(WAIT * 1000) is True
    wait_until(lambda: streaming_threads().keys() <= before.keys(), "the streaming threads to end")


def test_close_from_inside_the_callback_neither_waits_nor_warns(strave, stream_client):
    done, outcome = threading.Event(), []

    def closing(event):
        if type(event).__name__ == "Trade" and not done.is_set():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                outcome.append(stream_client.close())
            outcome.append([str(w.message) for w in caught])
            done.set()

    view = stream_client.stream
    view.start_streaming(closing)
    strave.wait_logged_in(1)
    push_trades(strave, 1, 1)
    assert done.wait(WAIT)
    assert outcome == [None, []]
    assert view.await_drain(WAIT * 1000) is True
    assert not view.is_streaming()


# ------------------------------------------- stops inside a frame begun

# The longest a stop may take while the server holds a frame begun: generous
# for a loaded machine, far below the stall window and the trickle (50 s)
# that a reader without a look inside the frame waits out; and the longest
# the threads and the connection may outlive it.
STOP_LIMIT = 10.0
ENDED_WITHIN = 10


# Each stop, given what the test holds: "client" (a Client whose stream
# started, or whose batches() reader is "reader"), "standalone" (a started
# StreamingClient). Dropping the client lets go of the only references.
def stop_the_view(held):
    held["client"].stream.stop_streaming()


def stop_the_standalone(held):
    held["standalone"].stop_streaming()


def reconnect_the_view(held):
    held["client"].stream.reconnect()


def close_the_client(held):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        held["client"].close()
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []


def close_the_reader(held):
    held["reader"].close()


def drop_the_client(held):
    del held["client"]
    gc.collect()


STOPS = {"Client.stream.stop_streaming": stop_the_view, "StreamingClient.stop_streaming": stop_the_standalone,
         "Client.stream.reconnect": reconnect_the_view, "Client.close": close_the_client,
         "RecordBatchStream.close": close_the_reader, "dropping the Client": drop_the_client}


@pytest.mark.parametrize("frame_begun", FRAMES_BEGUN.values(), ids=FRAMES_BEGUN.keys())
@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_stop_while_the_server_holds_a_frame_begun_returns_at_once_and_leaves_nothing(strave, strave_config,
                                                                                         stop, frame_begun):
    """The session streams and the server has begun a frame it does not
    finish (one header byte) or sends a byte at a time; the stall window is
    60 s. Each stop returns within a few seconds, ends the connection (a
    frame cut off cannot be resumed) and leaves no streaming thread; a
    reconnect's new session streams, and its own stop leaves nothing."""
    strave_config.streaming_timeout_ms = STALL_WINDOW_MS
    before = streaming_threads()
    held = {"client": vantrel.Client(api_key="k", config=strave_config),
            "standalone": vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), strave_config)}
    try:
        if stop is stop_the_standalone:
            held["standalone"].start_streaming(Recorder())
        elif stop is close_the_reader:
            held["reader"] = held["client"].stream.batches()
        else:
            held["client"].stream.start_streaming(Recorder())
        strave.wait_logged_in(1)
        ident = begin_a_frame(strave, frame_begun)
        began = time.monotonic()
        stop(held)
        assert time.monotonic() - began < STOP_LIMIT
        wait_until(lambda: connection_closed(strave, ident), "the connection to close", ENDED_WITHIN)
        if stop is reconnect_the_view:
            strave.wait_logged_in(2)
            assert held["client"].stream.is_streaming()
            held["client"].stream.stop_streaming()
        wait_until(lambda: streaming_threads().keys() <= before.keys(), "the streaming threads to end", ENDED_WITHIN)
        assert not held["standalone"].is_streaming()
        if stop not in (close_the_client, drop_the_client):
            assert not held["client"].stream.is_streaming()
    finally:
        held["standalone"].stop_streaming()
        if "client" in held:
            held["client"].close()


# ----------------------------------------------------- interpreter exit

CHILD_HEAD = textwrap.dedent("""
    import atexit, logging, threading, time
    # The test seam's warning about the trust policy it installs is not the
    # program's output.
    logging.getLogger("vantrel.util.trust").addHandler(logging.NullHandler())
    # Registered before the module's own exit hook, so it runs after it:
    # from then on no callback may run.
    hooks_done = threading.Event()
    def after_module_hook():
        hooks_done.set()
        print("HOOKS-DONE", flush=True)
    atexit.register(after_module_hook)
""")
CHILD = textwrap.dedent("""
    import os, signal
    vantrel._testing.report_leaks_at_exit(True)  # the suites' own leak check, in the child too
    surface, ending = args
    if surface == "Client.stream":
        client = vantrel.Client(api_key="k", config=config)
        start_streaming = client.stream.start_streaming
    else:
        client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
        start_streaming = client.start_streaming
    seen = []
    def callback(event):
        if hooks_done.is_set():
            print("LATE", flush=True)
        seen.append(event)
        time.sleep(0.001)  # keep the delivery going past the end of the program
    start_streaming(callback)
    limit = time.monotonic() + 30
    while len(seen) < 50 and time.monotonic() < limit:
        time.sleep(0.01)
    print("EXITING", len(seen), flush=True)
    if ending == "exception":
        raise RuntimeError("the program ends here")
    if ending == "interrupt":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)  # ended by the KeyboardInterrupt
""")
# How the program ends: its exit status and the last line of the traceback
# Python prints for it (None: no traceback).
ENDINGS = {
    "normal": (0, None),
    "exception": (1, "RuntimeError: the program ends here"),
    "interrupt": (-signal.SIGINT, "KeyboardInterrupt"),
}


def only_the_programs_traceback(stderr, last_line):
    """True when stderr holds nothing but Python's report of the uncaught
    exception ending in `last_line` (nothing at all when None)."""
    if last_line is None:
        return stderr == ""
    lines = stderr.splitlines()
    return (len(lines) >= 3 and lines[0] == "Traceback (most recent call last):" and lines[-1] == last_line
            and all(line.startswith("  ") for line in lines[1:-1]) and stderr.endswith("\n"))


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("surface", ["Client.stream", "StreamingClient"])
def test_a_live_session_at_interpreter_exit_calls_no_callback_and_prints_nothing(strave, strave_config,
                                                                                 trusted_peers, tmp_path,
                                                                                 surface, ending):
    strave.script([{"op": "expect", "code": 0}, {"op": "metadata", "text": "permissions"},
                   contract_step(7, "SPY"), {"op": "trades", "contract": 7, "from": 1, "count": 5000}])
    done = run_client_child(CHILD_HEAD, CHILD, strave, trusted_peers, tmp_path, surface, ending)
    status, last_line = ENDINGS[ending]
    assert done.returncode == status, done.stderr
    lines = done.stdout.split()
    assert "EXITING" in lines and "HOOKS-DONE" in lines, done.stdout + done.stderr
    assert int(lines[lines.index("EXITING") + 1]) >= 50
    assert "LATE" not in lines
    assert only_the_programs_traceback(done.stderr, last_line), done.stderr
