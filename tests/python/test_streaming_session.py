"""`streaming(callback)` sessions, of the unified Client and of the
standalone StreamingClient, against the fake streaming peer: enter starts,
exit stops and waits for the delivery to drain (warning when it cannot), a
session enters once, and other names are looked up on what it wraps."""
import asyncio
import re
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import ALREADY, CLOSED, DRAIN_TIMED_OUT, NOT_CALLABLE, QUOTE, Recorder, push_trades  # noqa: E402

WAIT = 30  # seconds; a guard against a hung peer or dispatcher, never a measurement

CONSUMED = "StreamingSession callback already consumed -- one session enters at most once"


def exactly(text):
    return f"^{re.escape(text)}$"


class Blocker:
    """A callback that stays in its first trade until released (at most
    `hold` seconds)."""

    def __init__(self, hold=10):
        self.entered, self.release = threading.Event(), threading.Event()
        self.hold = hold

    def __call__(self, event):
        if type(event).__name__ == "Trade":
            self.entered.set()
            self.release.wait(self.hold)


@pytest.fixture
def standalone(strave_config):
    client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), strave_config)
    try:
        yield client
    finally:
        client.stop_streaming()


def runtime_warnings(caught):
    return [w for w in caught if issubclass(w.category, RuntimeWarning)]


# --------------------------------------------------------- unified client


def test_the_with_block_streams_and_forwards_to_the_view_then_the_client(strave, stream_client):
    got = Recorder()
    session = stream_client.streaming(got)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with session as entered:
            assert entered is session
            assert session.is_streaming()
            session.subscribe(vantrel.Contract.stock("AAPL").quote())  # the view's method
            strave.wait_frames(1, code=QUOTE)
            assert type(session.market_data).__name__ == "MarketDataView"  # the client's property
            strave.wait_logged_in(1)
            push_trades(strave, 1, 3)
            assert got.wait_trades(3) == [1, 2, 3]
    assert runtime_warnings(caught) == []
    view = stream_client.stream
    assert not view.is_streaming()
    assert view.await_drain(0) is True  # exit waited for the drain
    with pytest.raises(AttributeError):
        session.no_such_name


def test_a_raising_body_still_stops_and_its_exception_propagates(strave, stream_client):
    with pytest.raises(KeyError, match="body"):
        with stream_client.streaming(Recorder()):
            raise KeyError("body")
    assert not stream_client.stream.is_streaming()
    stream_client.stream.start_streaming(Recorder())  # the exit emptied the slot


def test_a_session_enters_once(strave, stream_client):
    session = stream_client.streaming(Recorder())
    with session:
        pass
    with pytest.raises(RuntimeError, match=exactly(CONSUMED)):
        session.__enter__()
    assert not stream_client.stream.is_streaming()
    # A consumed session's exit still stops whatever streams on the client.
    stream_client.stream.start_streaming(Recorder())
    assert session.__exit__(None, None, None) is False
    assert not stream_client.stream.is_streaming()


def test_a_non_callable_is_refused_on_every_enter(stream_client):
    session = stream_client.streaming(42)  # not examined here
    for _ in range(2):
        with pytest.raises(vantrel.InvalidParameterError, match=exactly(NOT_CALLABLE)):
            session.__enter__()
    assert not stream_client.stream.is_streaming()


def test_enter_while_streaming_raises_the_start_error(strave, stream_client):
    stream_client.stream.start_streaming(Recorder())
    session = stream_client.streaming(Recorder())
    with pytest.raises(RuntimeError, match=exactly(ALREADY)):
        session.__enter__()
    assert stream_client.stream.is_streaming()  # the running session is untouched


def test_closing_the_client_inside_the_block(strave, stream_client):
    session = stream_client.streaming(Recorder())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with session:
            stream_client.close()
    assert runtime_warnings(caught) == []
    # Every forwarded name now needs the closed client's stream view.
    for name in ["subscribe", "session_uuid", "market_data"]:
        with pytest.raises(RuntimeError, match=exactly(CLOSED)):
            getattr(session, name)
    with pytest.raises(RuntimeError, match=exactly(CLOSED)):
        stream_client.streaming(Recorder()).__enter__()


def stream_until_blocked(client, strave, blocker):
    """A `with` block over a session whose callback is stuck on exit."""
    with client.streaming(blocker):
        strave.wait_logged_in(1)
        push_trades(strave, 1, 1)
        assert blocker.entered.wait(WAIT)


def test_a_drain_past_the_limit_warns_once_and_the_block_ends(strave, stream_client):
    blocker = Blocker()
    view = stream_client.stream
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = sys._getframe().f_lineno + 1
            stream_until_blocked(stream_client, strave, blocker)
        found = runtime_warnings(caught)
        assert [str(w.message) for w in found] == [DRAIN_TIMED_OUT]
        # Stack level 2: one frame above the one holding the `with` statement.
        assert (found[0].filename, found[0].lineno) == (__file__, line)
    finally:
        blocker.release.set()
    assert view.await_drain(WAIT * 1000) is True
    assert not view.is_streaming()


def test_with_warnings_as_errors_a_drain_timeout_raises(strave, stream_client):
    blocker = Blocker()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            with pytest.raises(RuntimeWarning, match=exactly(DRAIN_TIMED_OUT)):
                stream_until_blocked(stream_client, strave, blocker)
    finally:
        blocker.release.set()
    assert stream_client.stream.await_drain(WAIT * 1000) is True
    stream_client.stream.start_streaming(Recorder())  # the exit released the callback anyway


def test_sessions_are_made_by_streaming_only():
    with pytest.raises(TypeError):
        vantrel.StreamingSession()


# ------------------------------------------------------------ standalone


def test_a_standalone_session_streams_and_forwards_only_to_its_client(strave, standalone):
    got = Recorder()
    session = standalone.streaming(got)
    with session:
        assert session.is_streaming()
        strave.wait_logged_in(1)
        push_trades(strave, 1, 2)
        assert got.wait_trades(2) == [1, 2]
        with pytest.raises(AttributeError):
            session.market_data  # a name only the unified client has
    assert not standalone.is_streaming()
    with pytest.raises(RuntimeError, match=exactly(CONSUMED)):
        session.__enter__()


def test_a_standalone_session_refuses_a_non_callable_on_enter(standalone):
    session = standalone.streaming(None)
    with pytest.raises(vantrel.InvalidParameterError, match=exactly(NOT_CALLABLE)):
        session.__enter__()


def test_a_standalone_drain_past_the_limit_warns_once(strave, standalone):
    blocker = Blocker()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            stream_until_blocked(standalone, strave, blocker)
        assert [str(w.message) for w in runtime_warnings(caught)] == [DRAIN_TIMED_OUT]
    finally:
        blocker.release.set()
    assert standalone.await_drain(WAIT * 1000) is True
    assert not standalone.is_streaming()


# ------------------------------------- a close after an exit that gave up

# The bound of an exit's and of a close's drain wait, the product's own: a
# close that waited for the dispatcher again would take all of it.
DRAIN_LIMIT = 5.0  # seconds


def close_client(client):
    client.close()


def close_client_on_another_thread(client):
    closer = threading.Thread(target=client.close, name="test-closer")
    closer.start()
    closer.join(WAIT)
    assert not closer.is_alive()


def leave_client(client):
    client.__exit__(None, None, None)


def close_async_client(client):
    async def close():
        await client.close()

    asyncio.run(close())


def start_a_second_session_and_leave_it(client):
    """The next session's exit, on a client whose last one was given up on:
    a callback that returns at once, so only the old dispatcher could make
    it wait."""
    with client.streaming(Recorder()):
        pass


OWNERS = {
    "client-close": ("unified", close_client),
    "client-close-from-another-thread": ("unified", close_client_on_another_thread),
    "async-client-close": ("async", close_async_client),
    "unified-next-session-exit": ("unified", start_a_second_session_and_leave_it),
    "standalone-with-exit": ("standalone", leave_client),
    "standalone-next-session-exit": ("standalone", start_a_second_session_and_leave_it),
}


@pytest.mark.parametrize("kind, then", OWNERS.values(), ids=OWNERS.keys())
def test_what_follows_an_exit_that_gave_up_on_the_dispatcher_does_not_wait_for_it_again(
        strave, strave_config, kind, then):
    if kind == "unified":
        client = vantrel.Client(api_key="k", config=strave_config)
    elif kind == "async":
        client = vantrel.AsyncClient(vantrel.Credentials.from_api_key("k"), strave_config)
    else:
        client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), strave_config)
    # Held past both drain waits: a close that waited again would still
    # find the dispatcher in the callback when its wait ran out.
    gate = Blocker(hold=WAIT)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            stream_until_blocked(client, strave, gate)
            exit_warnings = [str(w.message) for w in runtime_warnings(caught)]
            started = time.monotonic()
            then(client)
            took = time.monotonic() - started
            # Still in the callback: what came next could not have found the
            # dispatcher drained.
            assert not gate.release.is_set()
        assert exit_warnings == [DRAIN_TIMED_OUT]
        assert [str(w.message) for w in runtime_warnings(caught)] == [DRAIN_TIMED_OUT]
        assert took < DRAIN_LIMIT, f"waited {took:.2f} s for a dispatcher already given up on"
    finally:
        gate.release.set()
        if kind == "unified":
            client.close()
        elif kind == "async":
            close_async_client(client)
        else:
            client.stop_streaming()
