"""The cycle collector and the module's objects that hold Python objects: a
streaming callback that refers back to its client (or to a view, an async
client or a StreamingSession over it), or a reconnect callback of the
client's configuration that does, makes a cycle that only the collector can
end. Once the program lets go of it, a collection frees the cycle and stops
its session as a dropped client's is stopped: no streaming thread is left
and the peer sees its connection closed, also when the collection runs while
events flow to the callback. A callback whose finaliser keeps its client
alive leaves a client that lives on with its session stopped."""
import asyncio
import gc
import sys
import time
import weakref
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import (PARTIAL_RECONNECT, contract_step, numbered_trades, push_trades,  # noqa: E402
                             reconnect_restoring_in_part, streaming_threads, wait_until)

WAIT = 30  # seconds; a watchdog against a cycle never collected, never a measurement


def creds():
    return vantrel.Credentials.from_api_key("k")


# Each maker builds an owner that streams to `callback` from the streaming
# peer and returns the object the callback should refer to, which closes the
# cycle.
def streaming_client(strave, config, callback):
    c = vantrel.StreamingClient(creds(), config)
    c.start_streaming(callback)
    return c


def client(strave, config, callback):
    c = vantrel.Client(api_key="k", config=config)
    c.stream.start_streaming(callback)
    return c


def stream_view(strave, config, callback):
    view = vantrel.Client(api_key="k", config=config).stream
    view.start_streaming(callback)
    return view


def async_client(strave, config, callback):
    c = vantrel.AsyncClient(creds(), config)
    c.start_streaming(callback)
    return c


def session_over_client(strave, config, callback):
    s = vantrel.Client(api_key="k", config=config).streaming(callback)
    s.__enter__()
    return s


def session_over_streaming_client(strave, config, callback):
    s = vantrel.StreamingClient(creds(), config).streaming(callback)
    s.__enter__()
    return s


# The natural application: one object whose methods are both callbacks.
# The program's Config lets go of the reconnect callback once the client is
# built, so the client's own copy of it is all that still refers to it.
def streaming_client_reconnecting_to_its_callback(strave, config, callback):
    config.reconnect_callback = callback.on_reconnect
    c = vantrel.StreamingClient(creds(), config)
    config.reconnect_callback = None
    c.start_streaming(callback)
    return c


def client_reconnecting_to_its_callback(strave, config, callback):
    config.reconnect_callback = callback.on_reconnect
    c = vantrel.Client(api_key="k", config=config)
    config.reconnect_callback = None
    c.stream.start_streaming(callback)
    return c


RECONNECTING = [streaming_client_reconnecting_to_its_callback, client_reconnecting_to_its_callback]


# A client whose reconnect raised PartialReconnect (its restore failed in
# part) and left its new session up: the cycle runs through that session's
# delivery of the callback. Once the reconnect raised, the session's own
# reconnect logs in, and the session delivers again.
def client_restored_in_part(strave, config, callback):
    config.streaming_timeout_ms = 60000  # the session's own reconnect waits for its login answer
    c = vantrel.Client(api_key="k", config=config)
    c.stream.start_streaming(callback)
    raised, hold = reconnect_restoring_in_part(strave, c.stream)
    assert raised == f"StreamError: {PARTIAL_RECONNECT}" and hold.held and hold.failed == [], (raised, hold.failed)
    strave.push([{"op": "metadata"}], connection=strave.wait_logged_in(3)[2]["id"])
    return c


# The rows whose streaming logger must be at DEBUG.
AT_DEBUG = [client_restored_in_part]


# The clients the finaliser of a collected callback kept alive, as the
# callback left them.
KEPT = []


class KeepsItsClient:
    """A streaming callback that hands each event to `forward` and, when it
    is finalised, puts its client in KEPT: the collection that finds the
    cycle garbage finds the client alive again."""

    def __init__(self, forward):
        self.forward = forward
        self.client = None

    def __call__(self, event):
        self.forward(event)

    def __del__(self):
        KEPT.append(self.client)


def streaming_client_kept_by_its_callback(strave, config, callback):
    keeper = KeepsItsClient(callback)
    keeper.client = streaming_client(strave, config, keeper)
    return keeper


def client_kept_by_its_callback(strave, config, callback):
    keeper = KeepsItsClient(callback)
    keeper.client = client(strave, config, keeper)
    return keeper


KEEPERS = [streaming_client_kept_by_its_callback, client_kept_by_its_callback]

CYCLES = [streaming_client, client, stream_view, async_client, session_over_client,
          session_over_streaming_client] + RECONNECTING + AT_DEBUG + KEEPERS


def streaming_of(owner):
    """The object whose is_streaming() tells of the client's session."""
    return owner.stream if isinstance(owner, vantrel.Client) else owner


class Callback:
    """A callback that keeps what it is given in its own attribute: the
    cycle runs through its instance dictionary."""

    def __init__(self):
        self.seen = 0
        self.owner = None
        self.reconnects = []

    def __call__(self, event):
        if event.kind == "trade":
            self.seen += 1

    def on_reconnect(self, reason, attempt):
        self.reconnects.append((reason, attempt))
        return 1


def drop_and_collect(strave, make, config, flowing):
    """Builds the cycle, sees a trade delivered, lets go of it and collects
    until its callback is freed; then waits for the session's end."""
    before = set(streaming_threads())
    callback = Callback()
    callback.owner = make(strave, config, callback)
    push_trades(strave, 1, 1)
    wait_until(lambda: callback.seen >= 1, "the first trade")
    if flowing:
        # Trades keep arriving while the collections run.
        steps = [contract_step(7, "SPY")] + list(numbered_trades(7, 2, 4000))
        strave.push(steps)
        wait_until(lambda: callback.seen >= 50, "the flow of trades")
    gone = weakref.ref(callback)
    del callback
    wait_until(lambda: gc.collect() is not None and gone() is None, "the cycle's collection", timeout=WAIT)
    wait_until(lambda: set(streaming_threads()) <= before, "the session's threads to end", timeout=WAIT)
    wait_until(lambda: all(c["closed"] for c in strave.connections()), "the peer to see the connection closed",
               timeout=WAIT)


@pytest.mark.parametrize("flowing", [False, True], ids=["idle", "while events flow"])
@pytest.mark.parametrize("make", CYCLES, ids=[m.__name__ for m in CYCLES])
def test_a_dropped_cycle_through_a_streaming_callback_is_collected_and_its_session_stopped(
        strave, strave_config, unraisable, request, make, flowing):
    if make in AT_DEBUG:
        request.getfixturevalue("streaming_logged_at_debug")
    try:
        drop_and_collect(strave, make, strave_config, flowing)
        assert len(KEPT) == (make in KEEPERS), "a client kept by its callback's finaliser"
        for kept in KEPT:
            assert not streaming_of(kept).is_streaming()
    finally:
        KEPT.clear()
    assert unraisable == []


# (maker, whether a client made the same way from the same Config was
# collected before it).
OWN_COPY_ROWS = [(make, False) for make in RECONNECTING] + [(make, True) for make in (streaming_client, client, async_client)]


@pytest.mark.parametrize("make,after_a_collected_one", OWN_COPY_ROWS,
                         ids=[m.__name__ + ("_after_a_collected_one" if after else "") for m, after in OWN_COPY_ROWS])
def test_the_reconnect_callback_of_a_clients_own_copy_decides_its_reconnect(strave, strave_config, unraisable, make,
                                                                            after_a_collected_one):
    """The program's Config let go of the callback once the client was
    built: the client's copy still asks it after a disconnect, and follows
    its answer. Or the Config keeps the callback, and a client made from it
    before was collected in a cycle with its streaming callback: that one
    let go of its own copy's callback only, and the next still asks it."""
    callback = Callback()
    if after_a_collected_one:
        strave_config.reconnect_callback = callback.on_reconnect
        drop_and_collect(strave, make, strave_config, flowing=False)
    owner = make(strave, strave_config, callback)
    try:
        push_trades(strave, 1, 1)
        wait_until(lambda: callback.seen >= 1, "the first trade")
        logged_in = len(strave.logged_in())
        strave.push([{"op": "disconnected", "reason": 4}])
        strave.wait_logged_in(logged_in + 1, timeout=WAIT)
        assert callback.reconnects[:1] == [(4, 1)]
    finally:
        if isinstance(owner, vantrel.Client):
            owner.close()
        else:
            owner.stop_streaming()
    assert unraisable == []


# A Config whose reconnect callback refers back to it, each row's callback
# made of the Config and a witness that the cycle holds. The witness shows
# the cycle freed: a collection clears the weak references into a cycle it
# finds garbage even when the cycle's clears leave it alive, but only a
# freed cycle lets go of the witness.
def method_of_its_holder(config, witness):
    holder = Callback()
    holder.owner = (config, witness)
    return holder.on_reconnect


def closure_over_it(config, witness):
    def on_reconnect(reason, attempt):
        return config.reconnect_wait_ms * attempt if witness else None
    return on_reconnect


# Neither a tuple nor a built-in method has a clear of its own: only the
# Config's can end this cycle.
def method_of_a_tuple_holding_it(config, witness):
    return (config, witness).count


CONFIG_CYCLES = [method_of_its_holder, closure_over_it, method_of_a_tuple_holding_it]


@pytest.mark.parametrize("make", CONFIG_CYCLES, ids=[m.__name__ for m in CONFIG_CYCLES])
def test_a_dropped_config_whose_reconnect_callback_refers_to_it_is_collected(make):
    witness = Callback()
    held = sys.getrefcount(witness)
    config = vantrel.Config.production()
    config.reconnect_callback = make(config, witness)
    assert sys.getrefcount(witness) > held
    del config
    gc.collect()
    assert sys.getrefcount(witness) == held, "the Config and its reconnect callback were kept"


# A pending asynchronous pull of a record-batch reader: the task awaiting it
# is held by the pull's future (through the future's callbacks), the future
# by the pull and by the core side that will complete it. Each maker starts
# a task that refers to itself and awaits a pull, and drops everything but
# the task; a pull's future stands for its reader's session, so the task is
# garbage once the program holds neither it nor its reader.
async def holding_its_reader(reader):
    me = asyncio.current_task()  # noqa: F841 - the task's reference to itself
    return await reader.__anext__()


async def holding_only_its_pull(reader):
    me = asyncio.current_task()  # noqa: F841 - the task's reference to itself
    pull = reader.__anext__()
    reader = None  # the pull is now the last holder of the reader
    return await pull


# (coroutine, whether the program keeps the reader, so the task lives on)
PULL_CYCLES = [(holding_its_reader, False), (holding_only_its_pull, False), (holding_its_reader, True)]


@pytest.mark.parametrize("body,kept", PULL_CYCLES, ids=["holding its reader", "holding only its pull",
                                                        "its reader kept by the program"])
def test_a_dropped_task_awaiting_a_batch_pull_is_collected_and_the_session_stopped(
        strave, strave_config, unraisable, body, kept):
    client = vantrel.Client(api_key="k", config=strave_config)
    try:
        before = set(streaming_threads())
        reader = client.stream.batches(batch_size=1, linger_ms=60_000)
        kept_reader = reader if kept else None

        async def main():
            nonlocal reader
            task = asyncio.get_running_loop().create_task(body(reader))
            reader = None
            await asyncio.sleep(0)  # its first step: the pull is pending now
            assert not task.done()
            gone = weakref.ref(task)
            del task
            if kept:
                # A reader the program keeps keeps its pending pulls' tasks:
                # the task lives on and gets the next batch.
                gc.collect()
                task = gone()
                assert task is not None, "a task awaiting a kept reader was collected"
                push_trades(strave, 1, 1)
                assert (await asyncio.wait_for(task, WAIT)).num_rows == 1
                return
            limit = time.monotonic() + WAIT
            while gone() is not None and time.monotonic() < limit:
                gc.collect()
                await asyncio.sleep(0.005)  # the loop runs what the collection handed it
            assert gone() is None, "the task was never collected"

        asyncio.run(main())
        if kept:
            kept_reader.close()
        del kept_reader
        wait_until(lambda: not client.stream.is_streaming(), "the session's stop", timeout=WAIT)
        wait_until(lambda: set(streaming_threads()) <= before, "the session's threads to end", timeout=WAIT)
        wait_until(lambda: all(c["closed"] for c in strave.connections()), "the peer to see the connection closed",
                   timeout=WAIT)
    finally:
        client.close()
    assert unraisable == []
