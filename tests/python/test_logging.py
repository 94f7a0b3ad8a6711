"""Core log events reach Python's `logging` through the bridge: logger names,
level numbers, the record text, the per-target level cache, and failures that
must never reach the code that logged."""

import itertools
import logging
import subprocess
import sys
import textwrap
import time

import pytest

import vantrel
from vantrel import _testing

WAIT = 20  # seconds; a guard against hangs, never a measurement
_ids = itertools.count()


def fresh_target():
    """A target no other test has logged to, so its cache entry is new."""
    return f"vantrel::logtest::t{next(_ids)}"


def logger_of(target):
    return logging.getLogger(target.replace("::", "."))


class Records(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def capture():
    """A handler on the `vantrel` logger set to level 1 (everything passes),
    restored afterwards."""
    root = logging.getLogger("vantrel")
    handler = Records()
    saved = root.level
    root.addHandler(handler)
    root.setLevel(1)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(saved)


@pytest.mark.parametrize("thread", [False, True], ids=["python-thread", "native-thread"])
@pytest.mark.parametrize(
    "message, fields, text",
    [
        ("connected", [("addr", "h:1"), ("attempt", 2)], 'connected addr="h:1" attempt=2'),
        ("", [("attempt", 2)], " attempt=2"),
        ("plain", [], "plain"),
        ("m", [("s", 'a"b\\c\nd\te\x01')], 'm s="a\\"b\\\\c\\nd\\te\\u{1}"'),
        ("m", [("b", True), ("c", False), ("n", -5), ("u", 2**64 - 1)],
         "m b=true c=false n=-5 u=18446744073709551615"),
        ("m", [("f", 1.0), ("g", 0.25), ("h", 1e20), ("i", 1.5e-7), ("j", 123456.5), ("k", 0.0001)],
         "m f=1.0 g=0.25 h=1e20 i=1.5e-7 j=123456.5 k=0.0001"),
        ("m", [("nan", float("nan")), ("inf", float("inf")), ("ninf", float("-inf")), ("neg", -2.0)],
         "m nan=NaN inf=inf ninf=-inf neg=-2.0"),
        ("", [("message", "from a field"), ("x", "y")], 'from a field x="y"'),
        ("unicode é ✓", [("name", "ü")], 'unicode é ✓ name="ü"'),
    ],
    ids=["message-and-fields", "field-only", "message-only", "escapes", "bool-and-integers", "floats",
         "non-finite", "message-field", "utf8"],
)
def test_record_text(capture, message, fields, text, thread):
    target = fresh_target()
    _testing.emit_log("WARN", target, message, fields, thread=thread)
    [record] = capture.records
    assert record.getMessage() == text
    assert record.name == target.replace("::", ".")
    assert record.levelno == logging.WARNING


# Field text as a peer may send it: control characters (C0, DEL, C1) and bytes
# that are not UTF-8 are escaped as the core's messages escape them; printable
# text, ASCII or not, stays as it is.
@pytest.mark.parametrize(
    "value, shown",
    [
        ("tab\tnul\x00esc\x1b", "tab\\tnul\\0esc\\u{1b}"),
        ("nel\x85csi\x9b", "nel\\u{85}csi\\u{9b}"),
        ("del\x7f", "del\\u{7f}"),
        (b"bad\xff\xc3(\xed\xa0\x80end", "bad\\x{ff}\\x{c3}(\\x{ed}\\x{a0}\\x{80}end"),
        ("caf\u00e9 \u2013 \u2713 \U0001F600 nb\u00a0sp", "caf\u00e9 \u2013 \u2713 \U0001F600 nb\u00a0sp"),
    ],
    ids=["control", "c1", "del", "invalid-utf8", "printable-non-ascii"],
)
def test_a_text_field_is_escaped_as_the_core_escapes_it(capture, value, shown):
    _testing.emit_log("WARN", fresh_target(), "m", [("text", value)])
    [record] = capture.records
    assert record.getMessage() == f'm text="{shown}"'


@pytest.mark.parametrize("level, number", [("TRACE", 5), ("DEBUG", 10), ("INFO", 20), ("WARN", 30), ("ERROR", 40)])
def test_level_numbers(capture, level, number):
    target = fresh_target()
    _testing.emit_log(level, target, "x")
    assert [r.levelno for r in capture.records] == [number]


@pytest.mark.parametrize(
    "target, name",
    [
        ("vantrel::korvi::client", "vantrel.korvi.client"),
        ("vantrel::strave::io_loop", "vantrel.strave.io_loop"),
        ("vantrel", "vantrel"),
        ("vantrel::a:b::c", "vantrel.a:b.c"),
    ],
)
def test_logger_name_replaces_double_colons(capture, target, name):
    _testing.emit_log("ERROR", target, "named")
    assert [r.name for r in capture.records] == [name]


def test_default_root_level_drops_info_and_lowering_takes_effect():
    """With Python's defaults (root at WARNING) an INFO event gives no record;
    once the `vantrel` logger is at DEBUG, DEBUG events appear within the
    cache's lifetime, under the logger of their target."""
    target = fresh_target()
    parent = logging.getLogger("vantrel")
    handler = Records()
    logger_of(target).addHandler(handler)
    saved = parent.level
    try:
        parent.setLevel(logging.NOTSET)
        _testing.emit_log("INFO", target, "quiet")
        _testing.emit_log("DEBUG", target, "quiet")
        assert handler.records == []

        parent.setLevel(logging.DEBUG)
        limit = time.monotonic() + WAIT
        while not handler.records and time.monotonic() < limit:
            _testing.emit_log("DEBUG", target, "loud", thread=True)
            time.sleep(0.01)
        assert handler.records, "DEBUG events never reached Python after the level was lowered"
        assert {(r.name, r.levelno, r.getMessage()) for r in handler.records} == {
            (target.replace("::", "."), 10, "loud")}
    finally:
        parent.setLevel(saved)
        logger_of(target).removeHandler(handler)


def test_raising_the_level_takes_effect_at_the_next_event(capture):
    target = fresh_target()
    _testing.emit_log("INFO", target, "first")
    logger_of(target).setLevel(logging.ERROR)
    try:
        _testing.emit_log("INFO", target, "second")
        assert [r.getMessage() for r in capture.records] == ["first"]
    finally:
        logger_of(target).setLevel(logging.NOTSET)


def test_below_level_events_do_not_take_the_interpreter_lock():
    """After one INFO event found the logger at WARNING, further INFO events of
    that target are dropped by the cache: only a refresh every 250 ms may take
    the lock, however many events are emitted in between."""
    target = fresh_target()
    logger_of(target).setLevel(logging.WARNING)
    try:
        _testing.emit_log("INFO", target, "primes the cache")
        events = 20000
        before = _testing.log_lock_takers()
        start = time.monotonic()
        _testing.emit_log("INFO", target, "dropped", [("n", 1)], thread=True, repeat=events)
        elapsed = time.monotonic() - start
        took = _testing.log_lock_takers() - before
        refreshes_possible = int(elapsed / 0.25) + 1
        assert took <= refreshes_possible < events, (took, elapsed)
    finally:
        logger_of(target).setLevel(logging.NOTSET)


def test_events_at_the_level_take_the_lock_each_time(capture):
    target = fresh_target()
    before = _testing.log_lock_takers()
    _testing.emit_log("WARN", target, "kept", thread=True, repeat=5)
    assert _testing.log_lock_takers() - before == 5
    assert [r.getMessage() for r in capture.records] == ["kept"] * 5


class Raising(logging.Handler):
    def __init__(self, exc):
        super().__init__(level=1)
        self.exc = exc
        self.calls = 0

    def emit(self, record):
        self.calls += 1
        raise self.exc


@pytest.mark.parametrize("thread", [False, True], ids=["python-thread", "native-thread"])
@pytest.mark.parametrize("exc", [ValueError("handler broke"), KeyboardInterrupt(), SystemExit(3)],
                         ids=["ValueError", "KeyboardInterrupt", "SystemExit"])
def test_a_raising_handler_is_swallowed(exc, thread):
    target = fresh_target()
    handler = Raising(exc)
    logger = logger_of(target)
    logger.addHandler(handler)
    logger.setLevel(1)
    try:
        _testing.emit_log("ERROR", target, "boom", thread=thread)
        _testing.emit_log("ERROR", target, "boom again", thread=thread)
        assert handler.calls == 2
        assert sys.exc_info() == (None, None, None)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)


def test_a_handler_that_logs_from_the_core_again_does_not_deadlock(capture):
    """A handler emitting a core event on the same thread re-enters the bridge
    with the lock it already holds."""
    target = fresh_target()
    inner = fresh_target()

    class Reentrant(logging.Handler):
        def emit(self, record):
            if record.name == target.replace("::", "."):
                _testing.emit_log("WARN", inner, "nested")

    handler = Reentrant(level=1)
    logger_of(target).addHandler(handler)
    try:
        _testing.emit_log("WARN", target, "outer", thread=True)
    finally:
        logger_of(target).removeHandler(handler)
    assert sorted(r.getMessage() for r in capture.records) == ["nested", "outer"]


def test_an_exception_unwinding_past_a_close_that_logs_goes_on_unchanged(strave, stream_client, capture):
    """A reader left on the stack of an expression that raises is dropped as
    the exception unwinds, and its close logs on this thread meanwhile."""
    boom = ValueError("boom")

    def fails():
        raise boom

    with pytest.raises(ValueError) as caught:
        [stream_client.stream.batches(), fails()]
    assert caught.value is boom
    assert any(r.getMessage().startswith("shutting down STRAVE client") for r in capture.records)


@pytest.mark.parametrize(
    "args, error",
    [
        (("LOUD", "vantrel::x", "m"), ValueError),
        (("WARN", "vantrel::x", "m", [("f", object())]), TypeError),
        (("WARN", "vantrel::x", "m", [("f",)]), ValueError),
    ],
)
def test_emit_log_rejects_bad_arguments(args, error):
    with pytest.raises(error):
        _testing.emit_log(*args)


def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


def test_events_logged_while_the_interpreter_exits_are_dropped():
    """A native thread that keeps logging while the interpreter finalises never
    takes the lock after the exit began: the process ends normally."""
    child = run_child(
        """
        import logging, sys
        from vantrel import _testing
        logging.basicConfig(level=1, stream=sys.stdout)
        _testing.emit_log("WARN", "vantrel::exit", "before exit")
        _testing.emit_log("WARN", "vantrel::exit", "during exit", thread=True, repeat=10**9, wait=False)
        print("main done", flush=True)
        """
    )
    assert child.returncode == 0, child.stderr
    assert "before exit" in child.stdout and "main done" in child.stdout
    assert "Fatal Python error" not in child.stderr


def test_a_second_import_keeps_the_one_bridge():
    """The subscriber is installed once per process: a re-import of the
    extension (a fresh module object) does not install a second bridge, and
    events still arrive exactly once."""
    child = run_child(
        """
        import importlib, logging, sys
        import vantrel
        from vantrel import _testing
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append(r.getMessage())
        logging.getLogger("vantrel").addHandler(H(level=1))
        logging.getLogger("vantrel").setLevel(1)
        del sys.modules["vantrel"], sys.modules["vantrel._testing"]
        import vantrel as again
        again._testing.emit_log("WARN", "vantrel::reimport", "once")
        print(seen)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "['once']"
