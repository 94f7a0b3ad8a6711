"""Ctrl-C reaches a blocking call: a child process waiting in a request the
peer holds open gets a real SIGINT, raises KeyboardInterrupt, the peer sees
the cancellation, and the next request of the same client succeeds. The same
holds for a connect to a login that does not answer and between the chunks
of a builder's stream(); a program's own SIGINT handler decides instead:
returning keeps the call waiting, raising ends it with that exception.
In-process, a signal that lands while a streaming session logs in (the main
thread waiting in the core, which logs on it meanwhile) ends each streaming
start with the exception its handler raised, having delivered nothing. In a
child, Ctrl-C during a streaming start (a host that never answers its
handshake, a login answered late, a login answer begun and never finished or
sent a byte at a time) ends it within a wait slice and leaves nothing
streaming, a reconnect so ended keeps its subscriptions for the next, and a
handler can use the client meanwhile; an answer sent a byte at a time ends
the start at its login timeout. Ctrl-C during a stop that meets a frame
begun is raised at once, not when the frame ends."""
import json
import linecache
import logging
import queue
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

import vantrel
from vantrel import _testing

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import datasets  # noqa: E402
from stand_ins import ClientChild  # noqa: E402
from strave_stand_in import (FRAMES_BEGUN, QUOTE, STALL_WINDOW_MS, Recorder, begin_a_frame,  # noqa: E402
                             connection_closed)

WAIT = ClientChild.WAIT  # seconds; a guard against a hung child, never a measurement
DAY = 20240102
FIRST_MINUTE = (34_200_000, 34_260_000)  # 09:30:00 to 09:31:00, both inclusive

# Each child process prints one line per step; the test drives the peers and
# the signals in between.
HELPERS = """
    def first_minute(client):
        rows = client.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00")
        return json.dumps([t.sequence for t in rows.to_list()], separators=(",", ":"))
"""


@pytest.fixture
def child_of(trusted_peers):
    made = []

    def start(body, **extra):
        made.append(ClientChild(trusted_peers, HELPERS, body, **extra))
        return made[-1]

    yield start
    for c in made:
        c.close()


posix_only = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")


@posix_only
def test_sigint_interrupts_a_held_request_and_the_client_stays_usable(trusted_peers, child_of):
    trusted_peers.script("GetStockHistoryTrade", {"hold": True})
    child = child_of("""
        client = connect()
        say("ready")
        try:
            client.market_data.stock_history_trade("AAPL", date="20240102")
            say("returned")
        except KeyboardInterrupt:
            say("interrupted")
        rows = client.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00")
        say("rows", len(rows))
    """)
    child.expect("ready")
    trusted_peers.wait_requests(1, "GetStockHistoryTrade")
    child.interrupt()
    assert child.expect("interrupted") == ""
    trusted_peers.wait_cancellations(1, "GetStockHistoryTrade")
    assert int(child.expect("rows")) > 0
    child.finish()


def first_minute(peers):
    lo, hi = FIRST_MINUTE
    return [t.sequence for t in datasets.TradingDay(**peers.dataset).trades("AAPL", DAY) if lo <= t.ms_of_day <= hi]


def whole_day(peers):
    return [t.sequence for t in datasets.TradingDay(**peers.dataset).trades("AAPL", DAY)]


def wait_until(read, what, every=0.02):
    limit = time.monotonic() + WAIT
    while True:
        got = read()
        if got:
            return got
        if time.monotonic() > limit:
            raise AssertionError(f"waited for {what}")
        time.sleep(every)


@posix_only
def test_sigint_interrupts_a_connect_to_a_hanging_login_and_a_later_connect_works(trusted_peers, child_of):
    peers = trusted_peers
    peers.login_script({"action": "hang"})
    child = child_of("""
        say("ready")
        try:
            connect()
            say("connected")
        except KeyboardInterrupt:
            say("interrupted")
        client = connect()
        say("session", client.session_uuid())
        say("rows", first_minute(client))
    """)
    child.expect("ready")
    wait_until(peers.login_requests, "the first login")
    child.interrupt()
    child.expect("interrupted")
    assert child.expect("session") == peers.default_session
    assert json.loads(child.expect("rows")) == first_minute(peers)
    child.finish()
    # The interrupted connect sent its login and nothing more; the second
    # one logged in afresh and was the only one to reach the market data.
    assert len(peers.login_requests()) == 2
    assert len(peers.requests("GetStockHistoryTrade")) == 1


PROGRAM_HANDLERS = """
    class Stop(Exception):
        pass

    raised = []

    def returns(signum, frame):
        say("handled", signum)

    def raises(signum, frame):
        raised.append(Stop("stop here"))
        raise raised[-1]

    signal.signal(signal.SIGINT, returns if settings["mode"] == "returns" else raises)
    client = connect()
    say("ready")
    try:
        say("rows", first_minute(client))
    except Stop as e:
        say("stopped", e is raised[0], e.args == ("stop here",), len(raised))
    say("after", first_minute(client))
"""


@posix_only
def test_a_program_handler_that_returns_keeps_the_call_waiting(trusted_peers, child_of):
    """Each signal runs the program's handler during the wait; the call goes on
    and, once the peer lets it, returns the peer's rows."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "held"})
    child = child_of(PROGRAM_HANDLERS, mode="returns")
    child.expect("ready")
    peers.wait_requests(1, "GetStockHistoryTrade")
    for _ in range(2):
        child.interrupt()
        assert child.expect("handled") == str(int(signal.SIGINT))
    peers.release("held")
    want = first_minute(peers)
    assert json.loads(child.expect("rows")) == want
    assert json.loads(child.expect("after")) == want
    child.finish()
    assert peers.cancellations() == []
    assert len(peers.requests("GetStockHistoryTrade")) == 2


@posix_only
def test_a_program_handler_that_raises_ends_the_call_with_its_exception(trusted_peers, child_of):
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "never"})
    child = child_of(PROGRAM_HANDLERS, mode="raises")
    child.expect("ready")
    peers.wait_requests(1, "GetStockHistoryTrade")
    child.interrupt()
    # The very object the handler raised, unchanged, and raised once.
    assert child.expect("stopped") == "True True 1"
    (gone,) = peers.wait_cancellations(1, "GetStockHistoryTrade")
    assert gone["call"] == 0
    assert json.loads(child.expect("after")) == first_minute(peers)
    child.finish()


@posix_only
def test_sigint_between_chunks_of_stream_ends_it_after_the_first_chunk(trusted_peers, child_of):
    """The peer sends one chunk and holds the stream; Ctrl-C while the call
    waits for the next one ends it, and the handler has seen exactly the
    first chunk."""
    peers = trusted_peers
    peers.script("GetStockHistoryTrade", {"dataset": True},
                 {"dataset": {"after_chunks": 1, "hold": True}})
    child = child_of("""
        client = connect()
        builder = client.market_data.stock_history_trade_builder("AAPL").date("20240102")
        # A first, complete stream: whatever the module sets up on its first
        # delivery is done before the one that gets interrupted.
        builder.stream(lambda chunk: None)
        chunks = []
        delivered = threading.Event()

        def handler(chunk):
            chunks.append([t.sequence for t in chunk])
            delivered.set()

        def announce():
            # Tell the test once the handler has returned and the main thread
            # is back waiting in the call (no Python frame of the handler or
            # of the module left on it).
            delivered.wait()
            main = threading.main_thread().ident
            while True:
                time.sleep(0.05)
                if sys._current_frames()[main].f_code.co_name == "<module>":
                    break
            say("chunk")

        threading.Thread(target=announce, daemon=True).start()
        try:
            builder.stream(handler)
            say("returned")
        except KeyboardInterrupt:
            say("interrupted", json.dumps(chunks, separators=(",", ":")))
        say("after", first_minute(client))
    """)
    child.expect("chunk")
    child.interrupt()
    [chunk] = json.loads(child.expect("interrupted"))
    day = whole_day(peers)
    assert 0 < len(chunk) < len(day)
    assert chunk == day[:len(chunk)]
    (gone,) = peers.wait_cancellations(1, "GetStockHistoryTrade")
    assert gone["call"] == 1
    assert json.loads(child.expect("after")) == first_minute(peers)
    child.finish()


@posix_only
@pytest.mark.parametrize("lands_in", ["_find_and_load", "iscoroutine"],
                         ids=["first-use-import", "coroutine-check"])
def test_sigint_landing_right_after_a_chunk_handler_returned_still_interrupts(trusted_peers, child_of, lands_in):
    """Ctrl-C can land at any instant: here just after the handler returned,
    while the module looks at what it returned (the signal is raised from a
    profile hook at the call of that Python function). The stream must still
    end with KeyboardInterrupt after the first chunk, not fail otherwise nor
    run on."""
    child = child_of("""
        import os
        target = settings["target"]
        if target == "iscoroutine":
            import inspect   # leaves only the check itself to run Python code
        client = connect()
        builder = client.market_data.stock_history_trade_builder("AAPL").date("20240102")
        chunks = []

        def trip(frame, event, arg):
            if event != "call" or frame.f_code.co_name != target:
                return
            if target == "_find_and_load" and frame.f_locals.get("name") != "inspect":
                return
            sys.setprofile(None)
            os.kill(os.getpid(), signal.SIGINT)

        def handler(chunk):
            chunks.append(len(chunk))
            if len(chunks) == 1:
                sys.setprofile(trip)

        try:
            builder.stream(handler)
            say("returned", len(chunks))
        except KeyboardInterrupt:
            say("interrupted", len(chunks))
        except Exception as e:
            say("failed", type(e).__name__, len(chunks), str(e)[:120].replace(chr(10), " "))
    """, target=lands_in)
    assert child.expect("interrupted") == "1"
    child.finish()


# ------------------------------------------------------------ streaming starts


def start_on_the_view(client, config):
    client.stream.start_streaming(Recorder())


def open_a_batch_reader(client, config):
    client.stream.batches()


def reconnect_the_view(client, config):
    client.stream.reconnect()


def start_a_streaming_client(client, config):
    standalone = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
    try:
        standalone.start_streaming(Recorder())
    except BaseException:
        # Whatever the start began is undone before its exception goes out,
        # not by the stop below.
        assert not standalone.is_streaming()
        raise
    finally:
        standalone.stop_streaming()


def enter_a_streaming_session(client, config):
    with client.streaming(Recorder()):
        pass


STARTS = {
    "Client.stream.start_streaming": start_on_the_view,
    "Client.stream.batches": open_a_batch_reader,
    "Client.stream.reconnect": reconnect_the_view,
    "StreamingClient.start_streaming": start_a_streaming_client,
    "entering Client.streaming(cb)": enter_a_streaming_session,
}


class Stop(Exception):
    pass


LOGIN_SUCCESS = "STRAVE login successful"
# The last record a start logs on the waiting thread before it waits for the
# login answer.
CREDENTIALS_SENT = "sent CREDENTIALS"


class LingeringInTheCredentialsRecord(logging.Handler):
    """Lingers in the main thread's record of the credentials' sending and,
    as logging's own handlers report a failed emit and go on, keeps what its
    emit raised there: a signal that lands in that record is lost to the
    start, whose caller never sees it."""

    def __init__(self):
        super().__init__()
        self.main = threading.get_ident()
        self.swallowed = []

    def emit(self, record):
        try:
            if threading.get_ident() == self.main and record.getMessage().startswith(CREDENTIALS_SENT):
                time.sleep(0.05)
        except Exception as e:
            self.swallowed.append(e)


def in_a_record(thread):
    """Whether the thread of this id is inside a logging call."""
    frame = sys._current_frames().get(thread)
    while frame is not None:
        if frame.f_code.co_filename == logging.__file__:
            return True
        frame = frame.f_back
    return False


# Where logging holds one of its locks outside the try that lets it go: in
# the calls that take and let go a handler's lock or the module's own (the
# latter before 3.13), and on the lines of logging's code that make those
# calls, just after the call returned.
_LOCK_TAKING = {code for code in (logging.Handler.acquire.__code__, logging.Handler.release.__code__,
                                  getattr(getattr(logging, "_acquireLock", None), "__code__", None),
                                  getattr(getattr(logging, "_releaseLock", None), "__code__", None)) if code}
_LOCK_CALLS = ("self.acquire()", "self.release()", "_acquireLock()", "_releaseLock()")


def between_a_logging_lock_and_its_try(frame):
    """Whether a signal handler called in `frame` runs where an exception
    would leave one of logging's locks held."""
    if frame.f_code in _LOCK_TAKING:
        return True
    if frame.f_code.co_filename == logging.__file__:
        return linecache.getline(frame.f_code.co_filename, frame.f_lineno).strip() in _LOCK_CALLS
    return False


class SignalInsideARecord(logging.Handler):
    """Sends the signal from inside the first record the main thread logs
    (whose message begins with `starting`), so that its handler runs in the
    middle of the logging call."""

    def __init__(self, signum, starting=""):
        super().__init__()
        self.signum = signum
        self.starting = starting  # the record's message begins so
        self.main = threading.get_ident()
        self.sent = False

    def emit(self, record):
        if not self.sent and threading.get_ident() == self.main and record.getMessage().startswith(self.starting):
            self.sent = True
            signal.pthread_kill(self.main, self.signum)


@posix_only
@pytest.mark.usefixtures("streaming_logged_at_debug")
@pytest.mark.parametrize("lands", ["before a record", "inside a record"])
@pytest.mark.parametrize("handler", ["default SIGINT", "raising SIGALRM"])
@pytest.mark.parametrize("start", STARTS.values(), ids=STARTS.keys())
def test_a_signal_while_a_streaming_session_logs_in_ends_the_start_with_its_exception(
        strave, strave_config, stream_client, caplog, start, handler, lands):
    """The login answer waits until the signal has landed; the core logs the
    login on the waiting thread, where the handler runs: before the bridge's
    logging call, or inside it when the signal comes from a log handler. The
    start still ends with what the handler raised: the very object, raised
    once. A signal meant to land before a record is sent once the waiting
    thread has left the record of its credentials' sending, where a log
    handler lingers that would swallow it."""
    if start is reconnect_the_view:
        stream_client.stream.start_streaming(Recorder())
    inside = lands == "inside a record"
    if not inside:
        # The next connection waits for the test to answer its login.
        strave.script([{"op": "expect", "code": 0}, {"op": "answer_subscribes", "result": 0, "contracts": True}])
    logged_in = len(strave.logged_in())

    def credentials_sent():
        return sum(r.getMessage().startswith(CREDENTIALS_SENT) for r in caplog.records)

    sent_before = credentials_sent()
    raised = []
    if handler == "default SIGINT":
        signum, expected = signal.SIGINT, KeyboardInterrupt
    else:
        def raises(signum, frame):
            raised.append(Stop("stop here"))
            raise raised[-1]

        signum, expected = signal.SIGALRM, Stop
        previous = signal.signal(signum, raises)
    main = threading.get_ident()

    def interrupt_the_login():
        strave.wait_logged_in(logged_in + 1)
        # The stand-in has the credentials before the waiting thread has
        # logged their sending: only once out of that record does it wait
        # for the answer, with no Python code to run but its checks.
        wait_until(lambda: credentials_sent() > sent_before and not in_a_record(main),
                   "the start to wait for its login answer")
        signal.pthread_kill(main, signum)
        strave.push([{"op": "metadata"}])

    sender = threading.Thread(target=interrupt_the_login, daemon=True)
    record = SignalInsideARecord(signum)
    lingering = LingeringInTheCredentialsRecord()
    if inside:
        logging.getLogger("vantrel").addHandler(record)
    else:
        logging.getLogger("vantrel").addHandler(lingering)
        sender.start()
    try:
        with pytest.raises(expected) as caught:
            start(stream_client, strave_config)
        # Whatever the start began is undone before its exception goes out,
        # not by the stop below.
        assert not stream_client.stream.is_streaming()
    finally:
        if inside:
            logging.getLogger("vantrel").removeHandler(record)
        else:
            sender.join(WAIT)
            logging.getLogger("vantrel").removeHandler(lingering)
        if handler != "default SIGINT":
            signal.signal(signum, previous)
        stream_client.stream.stop_streaming()
    assert record.sent or not inside
    assert lingering.swallowed == []
    if raised:
        assert caught.value is raised[0] and len(raised) == 1


@posix_only
@pytest.mark.usefixtures("streaming_logged_at_debug")
@pytest.mark.parametrize("start", ["start_streaming", "reconnect"])
def test_a_signal_inside_the_login_success_record_ends_the_start_before_anything_is_delivered(
        strave, stream_client, start):
    """The signal lands after the login's last look at it, in the record
    that logs the login's success: the start's next look, the one before it
    publishes its session, runs the check that finds the handler's
    exception, and no look after it does. The start raises, nothing
    streams and nothing reached the callback. (A look paced on the clock
    would let the record's signal through to a later one by chance: made
    longer than the whole start, the pace leaves none of them to chance.)"""
    view, got = stream_client.stream, Recorder()
    if start == "reconnect":
        view.start_streaming(got)
        wait_until(lambda: [e for e in got.events if e.kind == "login_success"], "the first session's login")
    delivered = len(got.events)
    record = SignalInsideARecord(signal.SIGINT, starting=LOGIN_SUCCESS)
    checks = []

    class CountChecks(logging.Handler):
        def emit(self, r):
            if r.getMessage().startswith(LOGIN_SUCCESS):
                checks.append(_testing.abort_look_checks())

    counted = CountChecks()
    logger = logging.getLogger("vantrel")
    # The count is read before the signal goes out, in the same record.
    logger.addHandler(counted)
    logger.addHandler(record)
    pace = _testing.pace_abort_looks(3_600_000)
    try:
        with pytest.raises(KeyboardInterrupt):
            view.reconnect() if start == "reconnect" else view.start_streaming(got)
        checks.append(_testing.abort_look_checks())
    finally:
        _testing.pace_abort_looks(pace)
        logger.removeHandler(record)
        logger.removeHandler(counted)
        stopped = not view.is_streaming()
        view.stop_streaming()
    assert record.sent
    assert len(checks) == 2 and checks[1] - checks[0] == 1, "the looks after the record that checked"
    assert stopped
    assert [e.kind for e in got.events[delivered:]] == []


# ------------------------------------------------- a signal as a start ends



class OnTheView:
    """client.stream.start_streaming, each attempt with a callback of its own."""

    reconnects = False

    def __init__(self, client, config):
        self.view = client.stream

    def start(self, got):
        self.view.start_streaming(got)

    def streaming(self):
        return self.view.is_streaming()

    def after(self):
        self.view.stop_streaming()

    stop = after


class ReconnectingTheView(OnTheView):
    """client.stream.reconnect of a live session with a subscription to
    restore; the callback stays the one the first start registered."""

    reconnects = True

    def __init__(self, client, config):
        super().__init__(client, config)
        self.got, self.logins = Recorder(), 0
        self.after()

    def start(self, got):
        self.view.reconnect()

    def restart(self):
        # A stop forgets what the reconnect would restore.
        self.view.stop_streaming()
        self.view.start_streaming(self.got)
        self.view.subscribe(AAPL_QUOTE)

    def after(self):
        # A live session whose login_success has come: any later one is the
        # next reconnect's.
        if not self.streaming():
            self.restart()
        self.logins += 1
        wait_until(lambda: len([e for e in self.got.events if e.kind == "login_success"]) >= self.logins,
                   "the session's login", every=0.002)

    def stop(self):
        self.view.stop_streaming()


class OnAStreamingClient:
    """StreamingClient.start_streaming, each attempt with a callback of its own."""

    reconnects = False

    def __init__(self, client, config):
        self.standalone = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)

    def start(self, got):
        self.standalone.start_streaming(got)

    def streaming(self):
        return self.standalone.is_streaming()

    def after(self):
        self.standalone.stop_streaming()

    def stop(self):
        self.standalone.stop_streaming()


class ReconnectingAStreamingClient(OnAStreamingClient):
    """StreamingClient.reconnect of a live session with a subscription to
    restore."""

    reconnects = True
    after = ReconnectingTheView.after

    def __init__(self, client, config):
        super().__init__(client, config)
        self.got, self.logins = Recorder(), 0
        self.after()

    def start(self, got):
        self.standalone.reconnect()

    def restart(self):
        self.standalone.stop_streaming()
        self.standalone.start_streaming(self.got)
        self.standalone.subscribe(AAPL_QUOTE)


AAPL_QUOTE = vantrel.Contract.stock("AAPL").quote()
ENDING_STARTS = {"Client.stream.start_streaming": OnTheView, "Client.stream.reconnect": ReconnectingTheView,
                 "StreamingClient.start_streaming": OnAStreamingClient,
                 "StreamingClient.reconnect": ReconnectingAStreamingClient}
# Attempts; the record the signal's moments follow and their spread after it
# (seconds), or None for a signal sent from inside that record; the
# lock-return pause (ms) from that record on. "spread": the stretch from the
# login's success up to the start's return; "paused": the pause widens it,
# and the moments fall well inside it (each start of the faulty form so
# tried delivered); "in the restore": a reconnect's restore of its
# subscription, which comes before the reconnect's last look: every attempt
# raises.
AROUND_THE_END = {"spread": (40, LOGIN_SUCCESS, 0.004, 0), "paused": (12, LOGIN_SUCCESS, 0.15, 50),
                  "in the restore": (5, "sent subscription", None, 0)}


def signal_at(starting, delay, sent, pause_ms=0):
    """A log handler that, once the main thread logs a record whose message
    begins with `starting`, sets the lock-return pause to `pause_ms` and
    sends SIGUSR1 to the main thread: from inside that record when `delay`
    is None, else from a thread `delay` seconds later (at once if that
    record never comes within WAIT); `sent` is set once the signal is out,
    or about to be from inside the record."""
    main = threading.get_ident()
    logged = threading.Event()

    class Wake(logging.Handler):
        def emit(self, record):
            if threading.get_ident() == main and not logged.is_set() and record.getMessage().startswith(starting):
                logged.set()
                _testing.pause_lock_returns(pause_ms)
                if delay is None:
                    sent.set()
                    signal.pthread_kill(main, signal.SIGUSR1)

    def send():
        if logged.wait(WAIT):
            if delay is None:
                return
            time.sleep(delay)
        signal.pthread_kill(main, signal.SIGUSR1)
        sent.set()

    return Wake(), threading.Thread(target=send, daemon=True)


@posix_only
@pytest.mark.usefixtures("streaming_logged_at_debug")
@pytest.mark.parametrize("start,moments", [
    pytest.param(start, moments, id=f"{name}-{moments}") for name, start in ENDING_STARTS.items()
    for moments in AROUND_THE_END if start.reconnects or moments != "in the restore"])
def test_a_start_that_a_signal_ends_has_delivered_nothing(strave, strave_config, stream_client, start, moments):
    """SIGUSR1, whose handler raises, lands at spread moments around the end
    of many starts, from the login's success on: before the start's last
    look at it, or after. A start that raised and undid its session (nothing
    streams after it) has delivered no event: no login_success reached the
    callback. (A signal that comes once the start has passed its last look
    is raised as the call returns, by the interpreter: that start has
    published its session, which streams on.) A signal inside a reconnect's
    restore lands before its last look: each such reconnect raises, undone."""
    attempts, starting, spread, pause_ms = AROUND_THE_END[moments]
    subject = start(stream_client, strave_config)

    def raises(signum, frame):
        # Where the signal landed: past this handler's own frames, where it
        # ran again as it returned.
        while frame is not None and frame.f_code is raises.__code__:
            frame = frame.f_back
        if between_a_logging_lock_and_its_try(frame):
            # Raised here, the exception would leave that lock held (a
            # handler's, or the module's that getLogger and a logger's first
            # level check take) and every other thread's record, the
            # library's own among them, waiting for it for good: logging's
            # hazard, not the start's. The signal comes again, from another
            # thread, to land in the code that runs next. Sent from here, it
            # would run this handler again at once, inside this one, whose
            # Stop would then come out in the very same place.
            again.put(signum)
            return
        landing["handled"].set()
        raise Stop("stop here")

    again = queue.SimpleQueue()
    landing = {"handled": threading.Event()}  # the attempt's: its signal raised Stop

    def send_again():
        while (signum := again.get()) is not None:
            signal.pthread_kill(main, signum)

    main = threading.get_ident()
    resender = threading.Thread(target=send_again, daemon=True)
    resender.start()
    previous = signal.signal(signal.SIGUSR1, raises)
    logger = logging.getLogger("vantrel")
    undone, wrong = 0, []
    try:
        for i in range(attempts):
            got = Recorder()
            seen = len(getattr(subject, "got", got).events)
            sent = threading.Event()
            handled = landing["handled"] = threading.Event()
            wake, sender = signal_at(starting, None if spread is None else spread * i / attempts, sent, pause_ms)
            logger.addHandler(wake)
            raised = False
            try:
                try:
                    try:
                        sender.start()
                        subject.start(got)
                    except Stop:
                        raised = True
                    finally:
                        _testing.pause_lock_returns(0)
                    # A signal sent after the start returned is handled here,
                    # however late it comes again (raises).
                    assert handled.wait(WAIT), "the signal never raised"
                except Stop:
                    pass
            finally:
                _testing.pause_lock_returns(0)
                logger.removeHandler(wake)
                sender.join(WAIT)
            if raised and not subject.streaming():
                undone += 1
                events = getattr(subject, "got", got).events[seen:]
                if any(e.kind == "login_success" for e in events):
                    wrong.append((i, [e.kind for e in events]))
            subject.after()
    finally:
        _testing.pause_lock_returns(0)
        again.put(None)
        resender.join(WAIT)
        signal.signal(signal.SIGUSR1, previous)
        subject.stop()
    assert wrong == [], f"{len(wrong)} of {undone} starts that raised delivered events"
    if spread is None:
        assert undone == attempts, "the reconnects that raised and left nothing streaming"


# ------------------------------------------------- Ctrl-C during a streaming start

# Each entry of a streaming start, as a child program runs it: start()
# starts, streaming() reads is_streaming() of the object that started, stop()
# ends what start() began.
STREAMING_START = """
    vantrel._testing.trust_streaming_pin(["127.0.0.1"], settings["pin"])
    entry = settings["entry"]
    client = connect()
    standalone = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config())
    kinds = []

    def record(event):
        kinds.append(event.kind)

    def start():
        if entry == "Client.stream.start_streaming":
            client.stream.start_streaming(record)
        elif entry == "Client.stream.reconnect":
            client.stream.reconnect()
        elif entry == "Client.stream.batches":
            return client.stream.batches()
        elif entry == "StreamingClient.start_streaming":
            standalone.start_streaming(record)
        else:
            session = client.streaming(record)
            session.__enter__()
            return session

    def streaming():
        return (standalone if entry == "StreamingClient.start_streaming" else client.stream).is_streaming()

    def stop(started):
        if entry == "Client.stream.batches":
            started.close()
        elif entry == "entering Client.streaming(cb)":
            started.__exit__(None, None, None)
        else:
            (standalone if entry == "StreamingClient.start_streaming" else client.stream).stop_streaming()

    if entry == "Client.stream.reconnect":
        # The session a reconnect replaces, with a subscription to restore.
        client.stream.start_streaming(record)
        client.stream.subscribe(vantrel.Contract.stock("AAPL").quote())
        while "req_response" not in kinds:
            time.sleep(0.01)
        del kinds[:]
    say("ready")
    try:
        start()
        say("returned")
    except KeyboardInterrupt:
        say("interrupted", repr(time.monotonic()))
    except Exception as e:
        say("failed", type(e).__name__, str(e)[:200].replace(chr(10), " "))
    # The test lets a late login answer reach the connection, if it is still
    # open, before this looks.
    sys.stdin.readline()
    time.sleep(0.5)
    say("after", streaming(), json.dumps(kinds))
    started = start()
    if entry != "Client.stream.batches":
        while "login_success" not in kinds:
            time.sleep(0.01)
    say("again", streaming())
    if entry == "Client.stream.reconnect":
        say("subscriptions", json.dumps([repr(s) for s in client.stream.active_subscriptions()]))
    stop(started)
"""

STREAMING_ENTRIES = ["Client.stream.start_streaming", "Client.stream.batches", "StreamingClient.start_streaming",
                     "entering Client.streaming(cb)"]
# The longest a Ctrl-C may take to end a start: generous for a loaded
# machine, and far below what a start that waits out its connect or login
# takes here (a 10 s handshake or login timeout; a login answered 3 s after
# the signal; an answer trickled over 10 s).
INTERRUPT_LIMIT = 1.0
LATE_LOGIN = 3.0
# A METADATA answer a byte every 50 ms: 10 s from its first byte to its last.
TRICKLED = {"op": "trickle", "hex": (bytes([200, 3]) + b"p" * 200).hex(), "every": 0.05}
# What the peer sends once it has the login, while the start waits: nothing
# (the test answers after the signal), one header byte and no more, or the
# trickled answer.
LOGIN_ANSWERS = {"a late login": [], "a frame begun": [{"op": "raw", "hex": "05"}], "a trickled frame": [TRICKLED]}


@posix_only
@pytest.mark.parametrize("waiting_for", ["a silent host", *LOGIN_ANSWERS])
@pytest.mark.parametrize("entry", STREAMING_ENTRIES)
def test_sigint_during_a_streaming_start_ends_it_at_once_and_leaves_no_session(
        strave, strave_config, trusted_peers, child_of, entry, waiting_for):
    """The first connection's handshake is never answered, or its login is
    answered only after the signal, or its answer is begun and not finished
    or comes a byte at a time: either way Ctrl-C ends the start within a
    wait slice, with KeyboardInterrupt, and leaves nothing streaming (the
    late answer finds the connection closed, so no event is delivered); the
    same client then starts again."""
    if waiting_for == "a silent host":
        strave.silence(1)
    else:
        strave.script([{"op": "expect", "code": 0}, *LOGIN_ANSWERS[waiting_for]])
    child = child_of(STREAMING_START, pin=strave.pin, entry=entry)
    child.expect("ready")
    if waiting_for == "a silent host":
        wait_until(lambda: [c for c in strave.connections() if c["handshake"] == "none" and c["received_bytes"]],
                   "the client's handshake")
    else:
        (waiting,) = strave.wait_logged_in(1)
    # A moment inside the wait, not at its start.
    time.sleep(0.3)
    signalled = time.monotonic()
    child.interrupt()
    late = None
    if waiting_for == "a late login":
        late = threading.Timer(LATE_LOGIN, lambda: strave.push([{"op": "metadata"}], connection=waiting["id"]))
        late.start()
    ended = float(child.expect("interrupted"))
    if late is not None:
        late.join()
    child.send("look")
    assert child.expect("after") == "False []"
    assert ended - signalled < INTERRUPT_LIMIT
    assert child.expect("again") == "True"
    child.finish()


# A stop of a session whose server holds a frame begun, as a child program
# runs it: the test sends SIGINT once the child has said "stopping"; the
# program then sleeps, so a stop that has returned by then meets the signal
# in the sleep.
STOP_INSIDE_A_FRAME = """
    vantrel._testing.trust_streaming_pin(["127.0.0.1"], settings["pin"])
    stop = settings["stop"]
    c = config()
    c.streaming_timeout_ms = settings["stall_ms"]
    client = vantrel.Client(api_key="k", config=c)
    standalone = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), c)
    streams = standalone if stop == "StreamingClient.stop_streaming" else client.stream
    streams.start_streaming(lambda event: None)
    say("streaming")
    sys.stdin.readline()
    say("stopping")
    try:
        if stop == "Client.close":
            client.close()
        elif stop == "Client.stream.reconnect":
            client.stream.reconnect()
        else:
            streams.stop_streaming()
        time.sleep(60)
        say("slept")
    except KeyboardInterrupt:
        say("interrupted", repr(time.monotonic()))
    standalone.stop_streaming()
    client.close()
    say("stopped")
"""
STOPS_INSIDE_A_FRAME = ["Client.stream.stop_streaming", "StreamingClient.stop_streaming", "Client.stream.reconnect",
                        "Client.close"]


@posix_only
@pytest.mark.parametrize("frame_begun", FRAMES_BEGUN.values(), ids=FRAMES_BEGUN.keys())
@pytest.mark.parametrize("stop", STOPS_INSIDE_A_FRAME)
def test_sigint_during_a_stop_inside_a_frame_begun_is_raised_at_once(strave, strave_config, trusted_peers, child_of,
                                                                      stop, frame_begun):
    """Ctrl-C while a stop meets a server that holds a frame begun (60 s
    stall window, a frame trickled over 50 s) is raised within a wait slice
    of the signal, not when the frame ends, and the connection is closed."""
    child = child_of(STOP_INSIDE_A_FRAME, pin=strave.pin, stop=stop, stall_ms=STALL_WINDOW_MS)
    child.expect("streaming")
    strave.wait_logged_in(1)
    ident = begin_a_frame(strave, frame_begun)
    child.send("stop")
    child.expect("stopping")
    time.sleep(0.3)  # a moment inside the stop, for a stop that waits
    signalled = time.monotonic()
    child.interrupt()
    ended = float(child.expect("interrupted"))
    assert ended - signalled < INTERRUPT_LIMIT
    wait_until(lambda: connection_closed(strave, ident), "the connection to close")
    child.expect("stopped")
    child.finish()


LOGIN_TIMEOUT_MS = 2000


@pytest.mark.parametrize("start", STARTS.values(), ids=STARTS.keys())
def test_a_login_answer_trickled_past_the_login_timeout_ends_the_start_at_that_timeout(strave, strave_config, start):
    """The answer would take 10 s to arrive whole; the login timeout bounds
    the whole exchange, the frame begun included: the start fails with the
    timeout error, well before twice the timeout, and nothing streams."""
    strave_config.streaming_timeout_ms = LOGIN_TIMEOUT_MS
    client = vantrel.Client(api_key="k", config=strave_config)
    try:
        if start is reconnect_the_view:
            client.stream.start_streaming(Recorder())
        strave.script([{"op": "expect", "code": 0}, TRICKLED])
        began = time.monotonic()
        with pytest.raises(vantrel.TimeoutError, match=f"login handshake timed out after {LOGIN_TIMEOUT_MS}ms"):
            start(client, strave_config)
        assert time.monotonic() - began < 2 * LOGIN_TIMEOUT_MS / 1000
        assert not client.stream.is_streaming()
    finally:
        client.close()


@posix_only
@pytest.mark.parametrize("ends", ["a refused login", "Ctrl-C during a late login"])
def test_a_reconnect_that_fails_or_is_interrupted_keeps_the_subscriptions_for_the_next(
        strave, strave_config, trusted_peers, child_of, ends):
    """The reconnect row of the table above: its new session's login is
    refused, or answered only after Ctrl-C, which ends the reconnect within
    a wait slice. Either way nothing is left streaming, and the next
    reconnect restores the replaced session's subscription: it lists it and
    the peer receives it."""
    refused = ends == "a refused login"
    strave.script([{"op": "expect", "code": 0}, {"op": "answer_subscribes", "result": 0, "contracts": True},
                   {"op": "metadata"}],
                  [{"op": "expect", "code": 0}] + ([{"op": "disconnected", "hex": "0000"}] if refused else []))
    child = child_of(STREAMING_START, pin=strave.pin, entry="Client.stream.reconnect")
    child.expect("ready")
    waiting = strave.wait_logged_in(2)[1]
    if refused:
        child.expect("failed")
    else:
        time.sleep(0.3)  # a moment inside the wait, not at its start
        signalled = time.monotonic()
        child.interrupt()
        late = threading.Timer(LATE_LOGIN, lambda: strave.push([{"op": "metadata"}], connection=waiting["id"]))
        late.start()
        ended = float(child.expect("interrupted"))
        late.join()
        assert ended - signalled < INTERRUPT_LIMIT
    child.send("look")
    assert child.expect("after") == "False []"
    assert child.expect("again") == "True"
    assert json.loads(child.expect("subscriptions")) == ["Subscription(Quote, AAPL STOCK)"]
    third = strave.wait_logged_in(3)[2]
    assert strave.wait_frames(1, code=QUOTE, connection=third["id"])
    child.finish()


@posix_only
@pytest.mark.parametrize("entry", ["Client.stream.start_streaming", "Client.stream.batches"])
def test_a_signal_handler_can_use_the_client_while_its_streaming_start_waits(strave, strave_config, trusted_peers,
                                                                             child_of, entry):
    """The signal check runs handlers on the thread that waits in the start:
    a handler that reads the client's streaming state (and stops it) runs
    at once rather than waiting for the start it interrupted, and the
    exception it raises then ends that start."""
    strave.silence(1)
    child = child_of("""
        vantrel._testing.trust_streaming_pin(["127.0.0.1"], settings["pin"])
        client = connect()

        class Stop(Exception):
            pass

        def handler(signum, frame):
            say("handled", client.stream.is_streaming(), client.stream.is_authenticated())
            client.stream.stop_streaming()
            raise Stop()

        signal.signal(signal.SIGINT, handler)
        say("ready")
        try:
            if settings["entry"] == "Client.stream.batches":
                client.stream.batches()
            else:
                client.stream.start_streaming(lambda event: None)
            say("returned")
        except Stop:
            say("stopped", client.stream.is_streaming())
    """, pin=strave.pin, entry=entry)
    child.expect("ready")
    wait_until(lambda: [c for c in strave.connections() if c["handshake"] == "none" and c["received_bytes"]],
               "the client's handshake")
    child.interrupt()
    assert child.expect("handled") == "False False"
    assert child.expect("stopped") == "False"
    child.finish()


def dispatcher_threads(kernel_name):
    return [t for t in Path("/proc/self/task").iterdir()
            if (t / "comm").exists() and (t / "comm").read_text().strip() == kernel_name]


@posix_only
def test_a_streaming_client_start_undone_after_a_late_signal_leaves_another_threads_session_streaming(
        strave, strave_config):
    """The lock-return pause widens the stretch between the start's
    publication and its last look. Meanwhile another thread stops that
    session and starts its own; the signal's handler, run at the last look,
    waits for that start and then raises. The start's undo stops only the
    session it published: the other thread's session streams on."""
    standalone = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), strave_config)
    main = threading.get_ident()
    theirs, other_started, failures = Recorder(), threading.Event(), []

    def raises(signum, frame):
        other_started.wait(WAIT)
        raise Stop("stop here")

    def other_thread():
        try:
            wait_until(lambda: dispatcher_threads("vantrel-py-stra"), "the first start's dispatcher")
            signal.pthread_kill(main, signal.SIGUSR1)
            standalone.stop_streaming()
            standalone.start_streaming(theirs)
        except BaseException as e:
            failures.append(e)
        finally:
            other_started.set()

    previous = signal.signal(signal.SIGUSR1, raises)
    other = threading.Thread(target=other_thread, daemon=True)
    try:
        _testing.pause_lock_returns(300)
        other.start()
        with pytest.raises(Stop):
            standalone.start_streaming(Recorder())
        _testing.pause_lock_returns(0)
        other.join(WAIT)
        assert failures == []
        assert standalone.is_streaming()
        wait_until(lambda: [e for e in theirs.events if e.kind == "login_success"], "the other session's login")
        (first, second) = strave.wait_logged_in(2)[:2]
        assert not [c for c in strave.connections() if c["id"] == second["id"]][0]["closed"]
    finally:
        _testing.pause_lock_returns(0)
        signal.signal(signal.SIGUSR1, previous)
        standalone.stop_streaming()
