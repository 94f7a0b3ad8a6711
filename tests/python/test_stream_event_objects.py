"""The event objects the per-event paths (a standalone StreamingClient and
Client.stream) hand their callback, against the fake streaming service: an
object the callback keeps, however it keeps it, reads for as long as it is
kept what it read at its delivery, whatever the session delivers after it,
and no two kept objects are one."""
import sys
import threading
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from strave_stand_in import TRADE_FIELDS, contract_step, trade_step  # noqa: E402

WAIT = 60  # seconds; a watchdog against a hung peer or thread, never a measurement
COUNT = 3000  # several lock turns of a pass, and far more events than are kept


class KeptByRaising(Exception):
    pass


def reading(event):
    """What a trade reads: every stored attribute, its contract and repr."""
    contract = event.contract
    return (event.ms_of_day, event.sequence, event.condition, event.size, event.exchange, event.price,
            event.date, event.received_at_ns, contract.symbol, contract.sec_type, repr(event))


def start(path, strave_config, callback):
    """A session of `path` streaming to `callback`; returns its stop."""
    if path == "standalone":
        client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), strave_config)
        client.start_streaming(callback)

        def stop():
            client.stop_streaming()
            assert client.await_drain(WAIT * 1000)
        return stop
    client = vantrel.Client(api_key="k", config=strave_config)
    client.stream.start_streaming(callback)

    def stop():
        client.stream.stop_streaming()
        client.close()
    return stop


def interleaved_trades(roots, count):
    """The CONTRACT frames of the stocks `roots` (ids from 7), then `count`
    trades numbered from 1, the one numbered n of roots[n % len(roots)]:
    each a first row of its contract, then delta rows."""
    steps = [contract_step(7 + i, root) for i, root in enumerate(roots)]
    previous = [None] * len(roots)
    for n in range(1, count + 1):
        i = n % len(roots)
        fields = list(TRADE_FIELDS)
        fields[1] = n
        steps.append(trade_step(7 + i, fields, previous[i]))
        previous[i] = fields
    return steps


def deliver_trades(strave, strave_config, path, callback, done, roots=("SPY",)):
    """Sends COUNT trades of `roots` (interleaved_trades) through `path` to
    `callback`, which sets `done` at the last; the session is stopped on
    every way out."""
    stop = start(path, strave_config, callback)
    try:
        strave.wait_logged_in(1)
        strave.push(interleaved_trades(roots, COUNT))
        assert done.wait(WAIT)
    finally:
        stop()


# How a callback keeps an event: in a container of its own, or in an
# exception it raises (the report's hook keeps the exception).
KEEPS = ["list", "exception"]


# The contracts the trades name: one, or several taking turns, so that an
# object refilled for an event may have held another contract's.
ROOTS = [("SPY",), ("SPY", "QQQ", "IWM")]


@pytest.mark.parametrize("path", ["standalone", "client_stream"])
@pytest.mark.parametrize("keep", KEEPS)
@pytest.mark.parametrize("roots", ROOTS)
def test_a_kept_event_object_keeps_what_it_read_at_its_delivery(strave, strave_config, unraisable, path, keep,
                                                                roots):
    seen, kept, reports = [], [], unraisable
    done = threading.Event()

    def callback(event):
        if event.kind != "trade":
            return
        now = reading(event)
        seen.append(now)
        if event.sequence == COUNT:
            done.set()
        if event.sequence % 7 == 0:
            if keep == "list":
                kept.append((event, now))
            else:
                raise KeptByRaising(event, now)

    deliver_trades(strave, strave_config, path, callback, done, roots)
    if keep == "exception":
        kept = [r.exc_value.args for r in reports if isinstance(r.exc_value, KeptByRaising)]
        assert len(reports) == len(kept)
    assert [r[1] for r in seen] == list(range(1, COUNT + 1))
    assert [r[8] for r in seen] == [roots[n % len(roots)] for n in range(1, COUNT + 1)]
    assert len(kept) == COUNT // 7
    assert len({id(event) for event, _ in kept}) == len(kept)
    for event, at_delivery in kept:
        assert type(event) is vantrel.Trade
        assert reading(event) == at_delivery


class Raised(Exception):
    pass


@pytest.mark.parametrize("path", ["standalone", "client_stream"])
def test_a_raise_is_reported_with_the_callbacks_own_traceback_and_delivery_goes_on(strave, strave_config,
                                                                                   unraisable, path):
    reports, sequences = unraisable, []
    done = threading.Event()

    def fail(sequence):
        raise Raised(sequence)

    def callback(event):
        if event.kind != "trade":
            return
        sequences.append(event.sequence)
        if event.sequence == COUNT:
            done.set()
        if event.sequence % 5 == 0:
            fail(event.sequence)

    deliver_trades(strave, strave_config, path, callback, done)
    assert sequences == list(range(1, COUNT + 1))
    assert [r.exc_value.args[0] for r in reports] == list(range(5, COUNT + 1, 5))
    for r in reports:
        assert (r.exc_type, r.object) == (Raised, None)
        names = []
        tb = r.exc_traceback
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert names == ["callback", "fail"]


@pytest.mark.parametrize("one_call_each", [False, True])
def test_the_in_process_delivery_hands_every_trade_once_in_order_either_way(unraisable, one_call_each):
    reports, seen, kept = unraisable, [], []

    def callback(event):
        seen.append((type(event), event.sequence, event.received_at_ns, event.contract.symbol))
        if event.sequence % 9 == 0:
            kept.append((event, reading(event)))
        if event.sequence % 11 == 0:
            raise Raised(event.sequence)

    _, raises = vantrel._testing.deliver_trades(COUNT, callback, one_call_each)
    assert seen == [(vantrel.Trade, i, i, "SPY") for i in range(COUNT)]
    assert raises == len(reports) == len(range(0, COUNT, 11))
    assert [r.exc_value.args[0] for r in reports] == list(range(0, COUNT, 11))
    assert len({id(event) for event, _ in kept}) == len(kept) == len(range(0, COUNT, 9))
    for event, at_delivery in kept:
        assert reading(event) == at_delivery
