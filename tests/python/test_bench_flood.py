"""The delivery benchmarks `__bench_flood_events*`: nothing delivered for
n = 0, batch size 0 taken as 1, the call shapes of each strategy and the
threads they arrive on (full batches on the consumer thread, the last partial
one on the calling thread), the synthetic events and rows, zero loss past the
ring's full-ring wait, and callbacks that raise or cannot be called, which
reach sys.unraisablehook once per call while delivery goes on."""
import threading
from pathlib import Path

import pytest

import vantrel

PER_EVENT = getattr(vantrel, "__bench_flood_events")
CALLS = getattr(vantrel, "__bench_flood_events_batched_calls")
LIST = getattr(vantrel, "__bench_flood_events_batched_list")
ARROW = getattr(vantrel, "__bench_flood_events_arrow")
RING = 131072
CONSUMER = "processor-1"


def thread_name():
    return Path(f"/proc/self/task/{threading.get_native_id()}/comm").read_text().strip()


def size_of(arg):
    """Events in one callback argument: 1 for an event, else its length."""
    if isinstance(arg, list):
        return len(arg)
    if hasattr(arg, "num_rows"):
        return arg.num_rows
    return 1


class Calls:
    """A callback noting each argument's size and the thread it came on."""

    def __init__(self, keep=False):
        self.sizes, self.threads, self.kept = [], [], [] if keep else None

    def __call__(self, arg):
        self.sizes.append(size_of(arg))
        self.threads.append(thread_name())
        if self.kept is not None:
            self.kept.append(arg)


def run(fn, n, batch_size, callback):
    return fn(n, callback) if fn is PER_EVENT else fn(n, batch_size, callback)


ALL = [PER_EVENT, CALLS, LIST, ARROW]
BATCHED = [CALLS, LIST, ARROW]


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_no_events_no_call(fn, unraisable):
    calls = Calls()
    delivered, elapsed_ns = run(fn, 0, 4, calls)
    assert delivered == 0 and isinstance(elapsed_ns, int) and elapsed_ns >= 0
    assert calls.sizes == [] and unraisable == []


@pytest.mark.parametrize("fn, shape", [
    # 10 events, batches of 4: two full batches on the consumer, the last 2 on the calling thread.
    (PER_EVENT, [(1, CONSUMER)] * 10),
    (CALLS, [(1, CONSUMER)] * 8 + [(1, "caller")] * 2),
    (LIST, [(4, CONSUMER), (4, CONSUMER), (2, "caller")]),
    (ARROW, [(4, CONSUMER), (4, CONSUMER), (2, "caller")]),
], ids=lambda v: getattr(v, "__name__", ""))
def test_call_shapes_and_the_threads_they_run_on(fn, shape, unraisable):
    calls = Calls()
    caller = thread_name()
    assert run(fn, 10, 4, calls)[0] == 10
    got = [(size, "caller" if name == caller else name) for size, name in zip(calls.sizes, calls.threads)]
    assert got == shape
    assert unraisable == []


@pytest.mark.parametrize("fn", BATCHED, ids=lambda f: f.__name__)
def test_batch_size_zero_behaves_as_one(fn):
    calls = Calls()
    assert fn(3, 0, calls)[0] == 3
    assert calls.sizes == [1, 1, 1]
    assert calls.threads == [CONSUMER] * 3


def test_the_synthetic_events_and_their_order():
    for fn in (PER_EVENT, CALLS, LIST):
        calls = Calls(keep=True)
        run(fn, 5, 2, calls)
        events = [e for arg in calls.kept for e in (arg if isinstance(arg, list) else [arg])]
        assert [(e.kind, e.ms_of_day, e.sequence, e.size, e.price, e.condition, e.exchange, e.date,
                 e.received_at_ns, e.contract.symbol, e.contract.sec_type) for e in events] == [
            ("trade", i, i, 100, 150.25, 0, 0, 20240315, i, "SPY", "STOCK") for i in range(5)], fn.__name__


def test_each_table_has_the_full_trade_schema_and_one_row_per_event():
    calls = Calls(keep=True)
    ARROW(6, 4, calls)
    first, last = calls.kept
    assert first.schema == last.schema
    assert first.column_names == ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                                  "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
                                  "price_flags", "volume_type", "records_back", "date", "expiration", "strike",
                                  "right"]
    rows = first.to_pylist() + last.to_pylist()
    absent = dict.fromkeys(["ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4", "expiration",
                            "strike", "right"])
    assert rows == [dict(absent, ms_of_day=i, sequence=i, condition=0, size=100, exchange=0, price=150.25,
                         condition_flags=0, price_flags=0, volume_type=0, records_back=0, date=20240315)
                    for i in range(6)]


@pytest.mark.parametrize("fn, batch_size", [(PER_EVENT, 1), (CALLS, 1000), (LIST, 1000), (ARROW, 7000)],
                         ids=["per_event", "calls", "list", "arrow"])
def test_more_events_than_ring_slots_are_all_delivered_in_order(fn, batch_size, unraisable):
    n = 2 * RING + 12345
    seen = {"count": 0, "in_order": True, "next": 0}

    def callback(arg):
        if hasattr(arg, "num_rows"):
            first = arg.column("sequence")[0].as_py()
            seen["in_order"] &= first == seen["next"]
            seen["next"] += arg.num_rows
            seen["count"] += arg.num_rows
            return
        for e in (arg if isinstance(arg, list) else (arg,)):
            seen["in_order"] &= e.sequence == seen["next"]
            seen["next"] += 1
            seen["count"] += 1

    assert run(fn, n, batch_size, callback)[0] == n
    assert seen["count"] == n and seen["in_order"]
    assert unraisable == []


@pytest.mark.parametrize("fn, reports", [(PER_EVENT, 10), (CALLS, 10), (LIST, 3), (ARROW, 3)],
                         ids=["per_event", "calls", "list", "arrow"])
@pytest.mark.parametrize("callback", ["raises", "not callable"])
def test_a_failing_callback_is_reported_once_per_call_and_delivery_goes_on(fn, reports, callback, unraisable):
    calls = []

    def raising(arg):
        calls.append(size_of(arg))
        raise ValueError(f"boom {len(calls)}")

    target = raising if callback == "raises" else None
    assert run(fn, 10, 4, target)[0] == 10
    assert len(unraisable) == reports
    if callback == "raises":
        assert sum(calls) == 10
        assert [str(r.exc_value) for r in unraisable] == [f"boom {i}" for i in range(1, reports + 1)]
    else:
        assert all(isinstance(r.exc_value, TypeError) for r in unraisable)


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_arguments_by_keyword_and_refused_values(fn):
    calls = Calls()
    kwargs = {"n": 3, "callback": calls} if fn is PER_EVENT else {"n": 3, "batch_size": 2, "callback": calls}
    assert fn(**kwargs)[0] == 3
    for name, bad in [("n", -1), ("n", 2**64), ("n", "3"), ("batch_size", -1), ("batch_size", 1.5)]:
        if name not in kwargs:
            continue
        with pytest.raises(TypeError):
            fn(**dict(kwargs, **{name: bad}))
    assert sum(calls.sizes) == 3  # the refused calls delivered nothing


@pytest.mark.parametrize("fn", BATCHED, ids=lambda f: f.__name__)
@pytest.mark.parametrize("batch_size", [2**64 - 1, 2**60])
def test_a_batch_size_whose_buffer_cannot_be_reserved_raises_memory_error_and_runs_nothing(fn, batch_size):
    calls = Calls()
    with pytest.raises(MemoryError, match=f"batch_size {batch_size}"):
        fn(3, batch_size, calls)
    assert calls.sizes == []
