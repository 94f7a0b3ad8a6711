"""RecordBatchStream, the pull reader of `client.stream.batches(...)`, against
the fake streaming service: batches cut at the batch size and pulled in
order, the end after a stop or a close, the back-pressure words and their
queues, the option limits, one live session per client, async iteration and
a cancelled await, pulls cancelled at random points and a failed pyarrow
import that lose no batch, Ctrl+C in a blocking pull, no thread left after
close, and a reader still open at interpreter exit (in a child process)."""
import asyncio
import gc
import os
import random
import re
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pyarrow
import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import (WATCHDOG, contract_step, numbered_trades, push_trades,  # noqa: E402
                             run_client_child, streaming_threads, wait_until)

WAIT = WATCHDOG  # seconds; a watchdog against a hung peer or pull, never a measurement
QUIET = 60_000  # linger_ms that never flushes a partial batch within a test
ALREADY = "streaming already started"


def sequences(batch):
    return batch.column("sequence").to_pylist()


def pull(reader):
    """next(reader) on a helper thread, so a pull that never returns fails
    the test instead of hanging it."""
    out = {}

    def run():
        try:
            out["value"] = next(reader)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(WAIT)
    assert not t.is_alive(), "a pull did not return"
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture
def view(strave, stream_client):
    v = stream_client.stream
    yield v
    v.stop_streaming()


# ------------------------------------------------------------ delivery and end


def test_batches_come_in_order_cut_at_the_size_and_the_stop_flushes_the_rest(strave, view):
    reader = view.batches(batch_size=4, linger_ms=QUIET)
    push_trades(strave, 1, 10)
    first, second = pull(reader), pull(reader)
    assert isinstance(first, pyarrow.RecordBatch)
    assert (sequences(first), sequences(second)) == ([1, 2, 3, 4], [5, 6, 7, 8])
    assert first.column("event_type").to_pylist() == ["trade"] * 4
    assert first.column("symbol").to_pylist() == ["SPY"] * 4
    view.stop_streaming()
    # The stop flushed the partial batch; after it the iteration ends.
    assert [sequences(b) for b in reader] == [[9, 10]]
    assert list(reader) == []
    assert first.schema == reader.schema


def test_a_quiet_stream_flushes_its_partial_batch_after_the_linger(strave, view):
    reader = view.batches(batch_size=1000, linger_ms=1)
    push_trades(strave, 1, 3)
    got = []
    while len(got) < 3:
        got += sequences(pull(reader))
    assert got == [1, 2, 3]
    reader.close()


def test_a_loop_over_a_reader_that_another_thread_closes_ends_after_the_held_batches(strave, view):
    reader = view.batches(batch_size=2, linger_ms=QUIET)
    push_trades(strave, 1, 4)
    seen, done = [], threading.Event()

    def consume():
        for batch in reader:
            seen.append(sequences(batch))
        done.set()

    t = threading.Thread(target=consume, daemon=True)
    t.start()
    wait_until(lambda: len(seen) == 2, "the two queued batches")
    reader.close()  # the loop is now waiting in a pull with nothing queued
    assert done.wait(WAIT)
    assert seen == [[1, 2], [3, 4]]
    assert not view.is_streaming()  # the close stopped the reader's session


def test_a_session_that_ends_without_a_stop_gives_the_held_batches_then_its_error_once(strave, strave_config):
    strave_config.reconnect_policy = "manual"  # a lost connection ends the session
    client = vantrel.Client(api_key="k", config=strave_config)
    try:
        reader = client.stream.batches(batch_size=2, linger_ms=QUIET)
        push_trades(strave, 1, 3)
        assert sequences(pull(reader)) == [1, 2]
        strave.close_all("abort")
        assert sequences(pull(reader)) == [3]  # the partial batch, flushed at the end
        with pytest.raises(vantrel.NetworkError, match="will not reconnect"):
            pull(reader)
        with pytest.raises(StopIteration):
            pull(reader)
        reader.close()
    finally:
        client.close()


def test_close_twice_and_the_properties_after_it(strave, view):
    reader = view.batches(backpressure="drop_oldest")
    assert reader.close() is None
    assert reader.close() is None
    assert isinstance(reader.schema, pyarrow.Schema)
    assert "sequence" in reader.schema.names and reader.schema.names[0] == "event_type"
    assert reader.dropped == 0
    assert list(reader) == []


def test_context_managers_close_and_let_the_body_exception_through(strave, view):
    with pytest.raises(KeyError):
        with view.batches() as reader:
            assert view.is_streaming()
            raise KeyError("body")
    assert not view.is_streaming()
    assert list(reader) == []

    async def main():
        async with view.batches() as inner:
            assert isinstance(inner, vantrel.RecordBatchStream)
            assert view.is_streaming()
        return inner

    inner = asyncio.run(main())
    assert not view.is_streaming()
    assert list(inner) == []


def test_the_class_cannot_be_constructed_from_python():
    with pytest.raises(TypeError):
        vantrel.RecordBatchStream()


# ------------------------------------------------------------ one session per client


def test_one_live_session_per_client(strave, view):
    reader = view.batches()
    with pytest.raises(vantrel.NetworkError, match=ALREADY):
        view.batches()
    reader.close()
    view.start_streaming(lambda event: None)
    with pytest.raises(vantrel.NetworkError, match=ALREADY):
        view.batches()
    view.stop_streaming()
    # Once the callback session is gone, a reader opens again.
    view.batches().close()


# ------------------------------------------------------------ options


@pytest.mark.parametrize("word, capacity, kept, dropped", [
    # drop-oldest in any case keeps the newest `capacity` batches (at least one, 4 by default) ...
    ("DROP_OLDEST", 0, [10], 9),
    ("Drop_Oldest", 3, [8, 9, 10], 7),
    ("drop_oldest", None, [7, 8, 9, 10], 6),
    # ... block in any case (and no word at all) ignores the capacity and loses nothing.
    ("Block", 1, list(range(1, 11)), 0),
    (None, 1, list(range(1, 11)), 0),
])
def test_backpressure_words_and_their_queues(strave, view, word, capacity, kept, dropped):
    reader = view.batches(batch_size=1, linger_ms=QUIET, backpressure=word, capacity=capacity)
    push_trades(strave, 1, 10)
    if dropped:
        wait_until(lambda: reader.dropped == dropped, f"{dropped} dropped batches")
        view.stop_streaming()
        got = [s for b in reader for s in sequences(b)]
    else:
        got = []
        while len(got) < 10:
            got += sequences(pull(reader))
        view.stop_streaming()
        assert list(reader) == []
    assert got == kept
    assert reader.dropped == dropped


@pytest.mark.parametrize("word, shown", [
    ("", '""'),
    ("Blocking", '"blocking"'),
    ('DROP "new"\n', r'"drop \"new\"\n"'),
])
def test_an_unknown_backpressure_word_is_refused_and_opens_nothing(strave, view, word, shown):
    message = f'unknown backpressure {shown}; expected "block" or "drop_oldest"'
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        view.batches(backpressure=word)
    assert not view.is_streaming()
    assert strave.logged_in() == []


def test_batch_size_zero_gives_one_row_batches_and_a_huge_size_is_accepted(strave, view):
    reader = view.batches(batch_size=0, linger_ms=QUIET)
    push_trades(strave, 1, 3)
    assert [sequences(pull(reader)) for _ in range(3)] == [[1], [2], [3]]
    reader.close()
    view.await_drain(WAIT * 1000)
    reader = view.batches(batch_size=5_000_000, linger_ms=1)
    push_trades(strave, 1, 3)
    got = []
    while len(got) < 3:
        got += sequences(pull(reader))  # partial batches, flushed by the linger
    assert got == [1, 2, 3]
    reader.close()


def test_a_wrongly_typed_option_names_its_keyword(view):
    for kwargs, name in [({"batch_size": -1}, "batch_size"), ({"linger_ms": "5"}, "linger_ms"),
                         ({"backpressure": 1}, "backpressure"), ({"capacity": 1.5}, "capacity")]:
        with pytest.raises(TypeError, match=name):
            view.batches(**kwargs)
    assert not view.is_streaming()


# ------------------------------------------------------------ asynchronous pulls


def test_async_iteration_and_a_cancelled_await_leaves_the_reader_usable(strave, view):
    reader = view.batches(batch_size=2, linger_ms=QUIET)

    async def main():
        waiting = asyncio.ensure_future(reader.__anext__())
        await asyncio.sleep(0.1)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        push_trades(strave, 1, 4)
        got = []
        async for batch in reader:
            got.append(sequences(batch))
            if len(got) == 2:
                break
        view.stop_streaming()
        rest = [b async for b in reader]
        return got, rest

    got, rest = asyncio.run(asyncio.wait_for(main(), WAIT))
    assert got == [[1, 2], [3, 4]]  # the cancelled pull took nothing
    assert rest == []


async def pull_awaited(reader, rng):
    return await reader.__anext__()


async def pull_cancelled_bare(reader, rng):
    pulling = asyncio.ensure_future(reader.__anext__())
    await give_up_after(rng)
    pulling.cancel()  # too late once it finished: then its batch counts
    return await pulling


async def pull_cancelled_in_a_task(reader, rng):
    task = asyncio.create_task(pull_awaited(reader, rng))
    await give_up_after(rng)
    task.cancel()
    return await task


async def pull_under_wait_for(reader, rng):
    return await asyncio.wait_for(reader.__anext__(), rng.uniform(0, 0.003))


async def give_up_after(rng):
    """A random point: a few turns of the loop or a short while."""
    if rng.random() < 0.5:
        for _ in range(rng.randrange(6)):
            await asyncio.sleep(0)
    else:
        await asyncio.sleep(rng.uniform(0, 0.003))


PULLS = [pull_awaited, pull_cancelled_bare, pull_cancelled_in_a_task, pull_under_wait_for]
TRICKLED = 2000


def test_pulls_cancelled_at_random_points_lose_no_batch_and_repeat_none(strave, strave_config):
    strave_config.reconnect_policy = "manual"  # the peer's close ends the session after the trades
    client = vantrel.Client(api_key="k", config=strave_config)
    rng = random.Random(20261218)
    try:
        reader = client.stream.batches(batch_size=4, linger_ms=1)
        steps = [contract_step(7, "SPY")]
        for n, trade in enumerate(numbered_trades(7, 1, TRICKLED)):
            steps += [trade] + ([{"op": "sleep", "seconds": 0.001}] if n % 3 == 2 else [])
        strave.push(steps + [{"op": "close"}])

        async def main():
            rows, given_up = [], {p.__name__: 0 for p in PULLS}
            while True:
                how = rng.choice(PULLS)
                try:
                    batch = await how(reader, rng)
                except (asyncio.CancelledError, TimeoutError):
                    given_up[how.__name__] += 1
                    continue
                except (vantrel.NetworkError, StopAsyncIteration):
                    return rows, given_up  # the session's end, after every held batch
                rows += sequences(batch)

        rows, given_up = asyncio.run(asyncio.wait_for(main(), WAIT))
        assert rows == list(range(1, TRICKLED + 1)), given_up
        assert all(given_up[p.__name__] > 0 for p in PULLS[1:]), given_up
        assert reader.dropped == 0
        reader.close()
    finally:
        client.close()


# ------------------------------------------------------------ no batch lost


class RefusingReader:
    """Stands in for pyarrow.RecordBatchReader: its import always fails."""

    @staticmethod
    def _import_from_c(address):
        assert isinstance(address, int) and address != 0
        raise RuntimeError("import refused")


def test_a_failed_import_keeps_the_batch_for_the_next_pull(strave, view, monkeypatch):
    reader = view.batches(batch_size=2, linger_ms=QUIET)
    push_trades(strave, 1, 4)
    with monkeypatch.context() as patch:
        patch.setattr(pyarrow, "RecordBatchReader", RefusingReader)
        for _ in range(2):
            with pytest.raises(RuntimeError, match="^import refused$"):
                pull(reader)
    assert sequences(pull(reader)) == [1, 2]
    with monkeypatch.context() as patch:
        patch.delattr(pyarrow, "RecordBatchReader")  # no import entry: nothing is taken
        with pytest.raises(AttributeError):
            pull(reader)
    assert sequences(pull(reader)) == [3, 4]
    reader.close()


def test_a_failed_async_import_keeps_the_batch_too(strave, view, monkeypatch):
    reader = view.batches(batch_size=2, linger_ms=QUIET)
    push_trades(strave, 1, 2)

    async def main():
        with monkeypatch.context() as patch:
            patch.setattr(pyarrow, "RecordBatchReader", RefusingReader)
            with pytest.raises(RuntimeError, match="^import refused$"):
                await reader.__anext__()
        return await reader.__anext__()

    assert sequences(asyncio.run(asyncio.wait_for(main(), WAIT))) == [1, 2]
    reader.close()


class Finalised:
    """Garbage whose finalizer runs Python code: a signal handler run inside
    it can only report its exception, never raise it."""

    def __del__(self):
        for _ in range(100):
            pass


def interrupt_only(main, wake):
    signal.pthread_kill(main, signal.SIGINT)


def interrupt_with_a_collection_due(main, wake):
    """SIGINT, then a cycle with a finalizer left unreachable and a
    collection made due (threshold 1; the two sets are fresh allocations, not
    reused ones), with no check of this thread's own before it blocks with
    the interpreter lock released: the waiting thread's next signal check
    finds the signal and the collection both pending."""
    gc.set_threshold(1)
    garbage = Finalised()
    signal.pthread_kill(main, signal.SIGINT)
    cell = [garbage, None]
    cell[1] = cell
    del garbage, cell
    waits = {wake}, {wake}
    select.select(waits[0], [], [])


def blocking_pull(reader):
    return next(reader)  # nothing queued: waits until the signal


@pytest.mark.parametrize("interrupt", [interrupt_only, interrupt_with_a_collection_due],
                         ids=["signal", "signal and a collection due"])
def test_ctrl_c_abandons_a_blocking_pull_and_takes_no_batch(strave, view, interrupt):
    reader = view.batches(batch_size=2, linger_ms=QUIET)
    main_thread = threading.get_ident()
    wake, woken = os.pipe()

    def send():
        wait_until(lambda: sys._current_frames()[main_thread].f_code is blocking_pull.__code__, "the pull to wait")
        interrupt(main_thread, wake)

    thresholds = gc.get_threshold()
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            blocking_pull(reader)
    finally:
        os.write(woken, b"x")
        sender.join(WAIT)
        gc.set_threshold(*thresholds)
        os.close(wake)
        os.close(woken)
    push_trades(strave, 1, 2)
    assert sequences(pull(reader)) == [1, 2]
    reader.close()


# ------------------------------------------------------------ threads and exit


def test_no_streaming_thread_is_left_after_close_and_drain(strave, stream_client):
    view = stream_client.stream
    reader = view.batches(batch_size=1)
    push_trades(strave, 1, 1)
    assert sequences(pull(reader)) == [1]
    assert streaming_threads()
    reader.close()
    assert view.await_drain(WAIT * 1000)
    wait_until(lambda: not streaming_threads(), "the streaming threads to end")


CHILD = textwrap.dedent("""
    import threading, time
    from vantrel import _testing
    client = vantrel.Client(api_key="k", config=config)
    reader = client.stream.batches(batch_size=1 if args[0] == "returning" else 1000, linger_ms=1)
    print("FIRST", len(next(reader)), flush=True)
    if args[0] == "returning":
        # Each pull on the daemon thread ends with rows to spare, then stays a
        # while between its exit check and taking the interpreter lock back:
        # the exit begins inside that window, and the thread asks for the
        # lock once it has begun.
        _testing.pause_lock_returns(50)
        started = threading.Event()
        def pull_on():
            started.set()
            for _ in reader:
                pass
        threading.Thread(target=pull_on, daemon=True).start()
        started.wait()
        time.sleep(0.3)
    if args[0] in ("yes", "paused"):
        # A second pull waits on a daemon thread while the interpreter ends.
        started = threading.Event()
        def wait_for_more():
            started.set()
            list(reader)
        threading.Thread(target=wait_for_more, daemon=True).start()
        started.wait()
        time.sleep(0.2)  # settles: the thread gets into its wait for the next batch
        if args[0] == "paused":
            # The thread's signal checks now stay a while between the exit
            # check and the interpreter lock: the exit begins inside that
            # window, and the thread asks for the lock once it has begun.
            _testing.pause_signal_checks(100)
            time.sleep(0.1)
    print("EXITING", flush=True)
""")


def run_child(strave, trusted_peers, tmp_path, waiting_pull):
    strave.script([{"op": "expect", "code": 0}, {"op": "metadata", "text": "permissions"},
                   contract_step(7, "SPY"), {"op": "trades", "contract": 7, "from": 1, "count": 100}])
    done = run_client_child("", CHILD, strave, trusted_peers, tmp_path, waiting_pull)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split()
    assert "EXITING" in lines and int(lines[lines.index("FIRST") + 1]) >= 1, done.stdout + done.stderr
    assert "Fatal Python error" not in done.stderr


def test_a_reader_left_open_at_interpreter_exit_ends_cleanly(strave, strave_config, trusted_peers, tmp_path):
    run_child(strave, trusted_peers, tmp_path, "no")


@pytest.mark.parametrize("waiting_pull", ["yes", "paused", "returning"],
                         ids=["waiting", "checking-signals-as-the-exit-begins", "returning-as-the-exit-begins"])
def test_a_pull_waiting_on_a_daemon_thread_at_exit_ends_cleanly(strave, strave_config, trusted_peers, tmp_path,
                                                                  waiting_pull):
    run_child(strave, trusted_peers, tmp_path, waiting_pull)



# The last reference to a reader held by one of its pulls, once its answer
# came: the pull's end stops the session and joins its threads, while the
# ping thread, stopping, logs through Python's logging at DEBUG and so waits
# for the interpreter lock. A pull that let go of its reader with the lock
# held waited for that thread for good.
LAST_HOLDER = textwrap.dedent("""
    import asyncio, logging, time
    logging.getLogger("vantrel").addHandler(logging.NullHandler())
    logging.getLogger("vantrel").setLevel(logging.DEBUG)
    client = vantrel.Client(api_key="k", config=config)
    reader = client.stream.batches(batch_size=1, linger_ms=1)

    async def main():
        global reader
        if args[0] == "dropped":
            pull = reader.__anext__()
            try:
                await asyncio.wait([pull.send(None)])  # the answer's future
            except StopIteration:
                pass  # the answer was there already
            await asyncio.sleep(0.2)  # the pull's core side lets go meanwhile
            del reader
            del pull
        else:
            task = asyncio.ensure_future(reader.__anext__())
            del reader
            print("ROWS", (await task).num_rows, flush=True)

    asyncio.run(main())
    limit = time.monotonic() + 30
    while client.stream.is_streaming() and time.monotonic() < limit:
        time.sleep(0.01)
    print("STREAMING", client.stream.is_streaming(), flush=True)
    client.close()
""")


@pytest.mark.parametrize("holder", ["dropped", "awaited-in-a-task"])
def test_a_pull_that_holds_the_last_reference_to_its_reader_stops_the_session_without_a_hang(
        strave, strave_config, trusted_peers, tmp_path, holder):
    strave.script([{"op": "expect", "code": 0}, {"op": "metadata", "text": "permissions"},
                   contract_step(7, "SPY"), {"op": "trades", "contract": 7, "from": 1, "count": 1}])
    try:
        done = run_client_child("", LAST_HOLDER, strave, trusted_peers, tmp_path, holder)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child hung letting go of the reader: {e.stdout!r}")
    assert done.returncode == 0, done.stderr
    want = ["STREAMING", "False"] if holder == "dropped" else ["ROWS", "1", "STREAMING", "False"]
    assert done.stdout.split() == want, done.stdout + done.stderr
