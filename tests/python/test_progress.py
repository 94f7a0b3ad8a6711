"""`progress=` on the long calls, against the stand-ins: a flat file served
in frames (blocking and awaitable pulls, flatfile_to_path), a history
request the library splits into bands (the view's blocking and awaitable
methods, the builder's list and stream terminals), where the reports come
from (the caller's thread, the event loop's), a reporter that raises, the
tqdm bar and the plain stderr line (tqdm importable or not, in child
interpreters), and a real Ctrl-C while a bar is shown."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
from flatfiles_stand_in import PASSWORD, USER  # noqa: E402
from stand_ins import CHILD_CLIENT_PRELUDE, copy_terminal, pseudo_terminal  # noqa: E402
from strave_stand_in import wait_until  # noqa: E402

DAY = "20240102"
WATCHDOG = 30  # seconds; only against hangs
# The four trading days a split request is cut into, one band each.
BAND_DAYS = ["20240102", "20240103", "20240104", "20240105"]


# ------------------------------------------------------------------ fixtures

@pytest.fixture(scope="module")
def big(ff):
    """A flat file of some 24,000 rows with nothing after its DATA, so the
    length its header declares is its size: (path, size)."""
    blob, _ = flatfile_blob.preset("big")
    return ff.write_blob(blob), len(blob)


@pytest.fixture
def client(ff, client_config, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    client_config.bulk_fetch = "auto"
    client_config.shard_concurrency = len(BAND_DAYS)
    client_config.max_concurrent_requests = len(BAND_DAYS)
    client_config.flatfiles_max_attempts = 1
    client_config.flatfiles_read_timeout_secs = WATCHDOG
    with vantrel.Client(email=USER, password=PASSWORD, config=client_config) as c:
        yield c


class Reports:
    """A progress callable that keeps each report with the thread it came on."""

    def __init__(self, raise_at=None):
        self.seen = []
        self.threads = set()
        self.raise_at = raise_at
        self.changed = threading.Condition()

    def __call__(self, done, total, unit):
        with self.changed:
            self.seen.append((done, total, unit))
            self.threads.add(threading.get_ident())
            self.changed.notify_all()
        if self.raise_at is not None and self.raise_at(done, total):
            raise ValueError(f"reporter gave up at {done}")

    def wait_for(self, done, total):
        with self.changed:
            if not self.changed.wait_for(lambda: (done, total, "bands") in self.seen, WATCHDOG):
                raise AssertionError(f"no report of {done} of {total}: {self.seen}")


def assert_counts_up_to(seen, total, unit):
    """Reports whose `done` never decreases, whose total (once known) is
    `total`, and the last of which is `total` of `total`."""
    assert seen, "no report"
    assert seen[-1] == (total, total, unit)
    assert all(u == unit for _, _, u in seen)
    assert all(t is None or t == total for _, t, _ in seen), seen
    dones = [d for d, _, _ in seen]
    assert dones == sorted(dones), seen


def run(make):
    async def main():
        return await asyncio.wait_for(make(), WATCHDOG)

    return asyncio.run(main())


# ----------------------------------------------------------------- flat files

# The pulls and how each reads back what it got, in both forms.
def pull(client, form, tmp_path, progress):
    ns = client.flat_files
    if form == "shortcut":
        return len(ns.stock_trade_quote(DAY, progress=progress))
    if form == "request":
        return len(ns.request("STOCK", "TRADE_QUOTE", DAY, progress=progress))
    if form == "to_path":
        return client.flatfile_to_path("STOCK", "TRADE_QUOTE", DAY, str(tmp_path / "out.csv"), progress=progress)
    if form == "shortcut_async":
        return len(run(lambda: ns.stock_trade_quote_async(DAY, progress=progress)))
    if form == "request_async":
        return len(run(lambda: ns.request_async("STOCK", "TRADE_QUOTE", DAY, progress=progress)))
    assert form == "to_path_async"
    return run(lambda: client.flatfile_to_path_async("STOCK", "TRADE_QUOTE", DAY, str(tmp_path / "out"),
                                                     progress=progress))


FLAT_FILE_FORMS = ["shortcut", "request", "to_path", "shortcut_async", "request_async", "to_path_async"]


@pytest.mark.parametrize("form", FLAT_FILE_FORMS)
def test_a_flat_file_in_frames_reports_its_bytes_on_the_waiting_thread(ff, big, client, tmp_path, form):
    """The file in 4 KiB frames, a little apart: every report comes on the
    thread that waits (the caller's for a blocking pull, the loop's for an
    awaitable one, here both the test's), counts up, and ends at the file's
    size; the pull's result is what it is without progress."""
    path, size = big
    ff.serve(path, chunk=4096, delay=0.002)
    reports = Reports()
    got = pull(client, form, tmp_path, reports)
    assert reports.threads == {threading.get_ident()}
    assert_counts_up_to(reports.seen, size, "bytes")
    ff.serve(path)
    assert got == pull(client, form, tmp_path, None)


@pytest.mark.parametrize("form", ["request", "request_async"])
def test_a_total_not_known_yet_is_reported_as_none(ff, big, client, tmp_path, form):
    """The file's first frame held until the reporter has been called: its
    first report is nothing done of a size not known yet, and the reports
    then count up to the size the header declares."""
    path, size = big
    steps = ff.serving(path, chunk=4096)
    ff.script(steps[:-1] + [{"op": "gate", "name": "first frame"}] + steps[-1:])
    seen = []

    def reporter(done, total, unit):
        seen.append((done, total, unit))
        if len(seen) == 1:
            ff.release("first frame")

    assert pull(client, form, tmp_path, reporter) > 0
    assert seen[0] == (0, None, "bytes")
    assert_counts_up_to(seen, size, "bytes")


def test_no_progress_means_no_report_and_no_import(ff, big, client, tmp_path):
    """None and False report nothing; a pull without progress gives the same
    rows. (That `import vantrel` imports neither the reporter module nor tqdm
    is checked in a child interpreter below.)"""
    path, _ = big
    for progress in (None, False):
        ff.serve(path)
        assert len(client.flat_files.stock_trade_quote(DAY, progress=progress)) > 0


@pytest.mark.parametrize("value", [1, "yes", object()])
def test_a_progress_that_is_no_flag_nor_callable_is_refused_before_connecting(ff, client, value):
    with pytest.raises(TypeError, match="progress must be True, False, None or a callable"):
        client.flat_files.stock_eod(DAY, progress=value)
    with pytest.raises(TypeError, match="progress must be True, False, None or a callable"):
        client.market_data.stock_history_trade("AAPL", date=DAY, progress=value)
    assert ff.connections() == []


def test_progress_is_a_keyword_of_the_long_calls_only(client):
    with pytest.raises(TypeError, match="unexpected keyword argument 'progress'"):
        client.market_data.stock_history_eod("AAPL", start_date=DAY, end_date=DAY, progress=True)
    with pytest.raises(TypeError):
        client.flat_files.stock_eod(DAY, True)  # a keyword, never positional


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_raising_reporter_ends_the_pull_with_its_exception(ff, big, client, tmp_path, form):
    """The reporter raises at its first report with bytes in: the pull ends
    with that exception and its download is dropped, the connection closed
    and the scratch file removed (at once for the blocking pull, which
    drains its work before it raises; soon after for the awaitable one,
    whose cancelled work ends on the runtime). The leak report at exit
    checks the objects."""
    path, _ = big
    ff.script(ff.serving(path, chunk=4096, end=False) + [{"op": "stall"}])
    reports = Reports(raise_at=lambda done, total: done > 0)
    with pytest.raises(ValueError, match="reporter gave up"):
        if form == "blocking":
            client.flat_files.stock_trade_quote(DAY, progress=reports)
        else:
            run(lambda: client.flat_files.stock_trade_quote_async(DAY, progress=reports))
    assert reports.seen[-1][0] > 0
    if form == "blocking":
        assert list(tmp_path.iterdir()) == []
    wait_until(lambda: list(tmp_path.iterdir()) == [], "the scratch file to go")
    wait_until(lambda: all(c.get("closed") for c in ff.connections()), "the connection to close")


# ------------------------------------------------------------ split requests

def gate_bands(peers):
    """Each band's call held at a gate of its own ("band0" ...)."""
    peers.script("GetStockHistoryTrade", *[
        {"when": {"start_date": day, "end_date": day}, "gate": f"band{i}", "dataset": True}
        for i, day in enumerate(BAND_DAYS)])


def release_in_turn(peers, reports, last=len(BAND_DAYS)):
    """Opens the bands' gates one at a time, each once the reporter has seen
    the bands before it done: so every count from 0 to `last` is reported."""
    for i in range(last):
        reports.wait_for(i, len(BAND_DAYS))
        peers.release(f"band{i}")


SPLIT = {"symbol": "AAPL", "start_date": BAND_DAYS[0], "end_date": BAND_DAYS[-1]}


def split_call(client, form, progress):
    view = client.market_data
    if form == "view":
        return len(view.stock_history_trade(SPLIT["symbol"], start_date=SPLIT["start_date"],
                                            end_date=SPLIT["end_date"], progress=progress))
    if form == "view_async":
        return len(run(lambda: view.stock_history_trade_async(SPLIT["symbol"], start_date=SPLIT["start_date"],
                                                              end_date=SPLIT["end_date"], progress=progress)))
    builder = view.stock_history_trade_builder(SPLIT["symbol"]).start_date(SPLIT["start_date"]).end_date(
        SPLIT["end_date"])
    if form == "builder_list":
        return len(builder.list(progress=progress))
    if form == "builder_list_async":
        return len(run(lambda: builder.list_async(progress=progress)))
    rows = []
    if form == "builder_stream":
        builder.stream(rows.extend, progress=progress)
    else:
        assert form == "builder_stream_async"
        run(lambda: builder.stream_async(rows.extend, progress=progress))
    return len(rows)


SPLIT_FORMS = ["view", "view_async", "builder_list", "builder_list_async", "builder_stream", "builder_stream_async"]


@pytest.mark.parametrize("form", SPLIT_FORMS)
def test_a_split_history_request_reports_its_bands(trusted_peers, client, form):
    """Four bands, released one after the other: the reports count every
    band as it ends, 0 to 4 of 4, all on the waiting thread, and the rows
    are those of the same request without progress."""
    peers = trusted_peers
    gate_bands(peers)
    reports = Reports()
    releasing = threading.Thread(target=release_in_turn, args=(peers, reports), daemon=True)
    releasing.start()
    got = split_call(client, form, reports)
    releasing.join(WATCHDOG)
    assert reports.threads == {threading.get_ident()}
    assert_counts_up_to(reports.seen, len(BAND_DAYS), "bands")
    # Every count was shown: the gates opened only once the one before was.
    assert [d for d, t, _ in reports.seen if t is not None] == list(range(len(BAND_DAYS) + 1))
    assert len({r["query"]["params"]["start_date"] for r in peers.requests("GetStockHistoryTrade")}) == 4
    peers.reset()
    assert got == split_call(client, form, None) > 0


def test_a_request_run_as_one_stream_is_one_band(trusted_peers, client_config):
    client_config.bulk_fetch = "off"
    reports = Reports()
    with vantrel.Client(api_key="key-1", config=client_config) as client:
        rows = client.market_data.stock_history_trade("AAPL", date=DAY, progress=reports)
    assert len(rows) > 0
    assert_counts_up_to(reports.seen, 1, "bands")
    assert len(trusted_peers.requests("GetStockHistoryTrade")) == 1


@pytest.mark.parametrize("form", ["view", "view_async", "builder_stream"])
def test_a_raising_reporter_ends_a_split_request_and_its_open_bands(trusted_peers, client, form):
    """The reporter raises once the first band is done: the request ends with
    that exception and the three bands still held at the peer are cancelled."""
    peers = trusted_peers
    gate_bands(peers)
    reports = Reports(raise_at=lambda done, total: done == 1)
    releasing = threading.Thread(target=release_in_turn, args=(peers, reports, 1), daemon=True)
    releasing.start()
    with pytest.raises(ValueError, match="reporter gave up at 1"):
        split_call(client, form, reports)
    releasing.join(WATCHDOG)
    peers.wait_calls_closed()
    assert len(peers.cancellations("GetStockHistoryTrade")) == len(BAND_DAYS) - 1


# ---------------------------------------------------- requests from a reporter

REPORTER_REFUSAL = (
    "request issued inside a progress callback while the client's request pool is fully committed; waiting "
    "there for a permit would stall the call being reported on. Make the request after that call or from "
    "another thread, or use a second client")
# The reporter's own request: long enough that a wait is plainly one.
INNER_TIMEOUT_MS = 1000


@pytest.mark.parametrize("form, limit", [(form, 1) for form in SPLIT_FORMS] + [("view", 3), ("view_async", 3)])
def test_a_request_from_a_reporter_on_the_same_client_is_refused_with_the_pool_full(trusted_peers, client_config,
                                                                                  form, limit):
    """Another thread's call holds a permit at a gate. With a pool of one
    the call with progress waits behind it, and its reporter's request on
    the same client is refused at once, nothing sent, where it would wait
    behind its own call until its deadline; with permits free the request
    runs. The gate then opens and both calls end with their rows."""
    peers = trusted_peers
    client_config.bulk_fetch = "off"
    client_config.max_concurrent_requests = limit
    peers.script("GetStockHistoryTrade", {"gate": "held", "dataset": True}, {"dataset": True}, {"dataset": True})
    with vantrel.Client(api_key="key-1", config=client_config) as client:
        view = client.market_data
        held = {}
        holder = threading.Thread(target=lambda: held.update(rows=len(view.stock_history_trade("AAPL", date=DAY))))
        holder.start()
        peers.wait_requests(1, "GetStockHistoryTrade")
        tried = []

        def reporter(done, total, unit):
            if tried:
                return
            try:
                tried.append(len(view.stock_history_trade("AAPL", date=DAY, timeout_ms=INNER_TIMEOUT_MS)))
            except vantrel.OrvalisError as e:
                tried.append((type(e), str(e), len(peers.requests("GetStockHistoryTrade"))))
            peers.release("held")

        try:
            got = split_call(client, form, reporter)
        finally:
            peers.release("held")
            holder.join(WATCHDOG)
    assert got > 0 and held["rows"] > 0
    if limit == 1:
        assert tried == [(vantrel.OrvalisError, REPORTER_REFUSAL, 1)]
        assert len(peers.requests("GetStockHistoryTrade")) == 2
    else:
        assert tried[0] > 0
        assert len(peers.requests("GetStockHistoryTrade")) == 3


# ------------------------------------------------------ bar and plain line

# A child interpreter pulling the big file with progress=True, its stderr a
# file of its own. With "absent", a finder refuses tqdm, as on a machine
# without it. The child says "pulled" or "interrupted" on stdout, and then
# writes "END" on stderr, so the parent can see how the progress output left
# the line.
CHILD = CHILD_CLIENT_PRELUDE + textwrap.dedent("""
    import importlib.abc

    class NoTqdm(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == "tqdm" or name.startswith("tqdm."):
                raise ImportError(f"No module named {name!r}")
            return None

    if settings["tqdm"] == "absent":
        sys.meta_path.insert(0, NoTqdm())
    vantrel._testing.trust_flatfile_pin(settings["endpoints"], settings["pin"])
    loaded = [m for m in ("vantrel._progress", "tqdm") if m in sys.modules]
    with vantrel.Client(email=settings["user"], password=settings["password"], config=config()) as client:
        say("ready", *loaded)
        sys.stdin.readline()
        try:
            started = time.monotonic()
            rows = client.flat_files.stock_trade_quote(settings["day"], progress=True)
            say("pulled", len(rows), "tqdm" in sys.modules, time.monotonic() - started)
        except KeyboardInterrupt:
            say("interrupted")
    sys.stderr.write("END\\n")
    sys.stderr.flush()
""")


class Child:
    """The child, its stderr a file, or with `columns` a pseudo-terminal of
    that width (without output processing, so what it shows is what the
    child wrote)."""

    def __init__(self, peers, ff, tmp_path, tqdm, columns=None):
        settings = peers.child_settings(tqdm=tqdm, endpoints=ff.endpoints("a"), pin=ff.pin, user=USER,
                                        password=PASSWORD, day=DAY)
        self.stderr_path = tmp_path / f"stderr-{tqdm}.txt"
        self.err = open(self.stderr_path, "wb")
        env = dict(os.environ, COLUMNS="80")
        stderr, self.terminal = self.err, None
        if columns is not None:
            del env["COLUMNS"]
            master, stderr = pseudo_terminal(columns)
            self.terminal = threading.Thread(target=self._copy, args=(master,), daemon=True)
        try:
            self.proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(settings)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)
        finally:
            if self.terminal is not None:
                os.close(stderr)
        if self.terminal is not None:
            self.terminal.start()

    def _copy(self, master):
        """What the terminal shows, into the stderr file, until the child
        (the last holder of its side) has ended."""
        def write(got):
            self.err.write(got)
            self.err.flush()

        try:
            copy_terminal(master, write)
        finally:
            os.close(master)

    def line(self):
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(WATCHDOG)
        assert got and got[0], f"the child said nothing; stderr:\n{self.stderr()}"
        return got[0].split()

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def stderr(self):
        return self.stderr_path.read_bytes().decode()

    def finish(self):
        try:
            assert self.proc.wait(WATCHDOG) == 0, self.stderr()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            if self.terminal is not None:
                self.terminal.join(WATCHDOG)
            self.err.close()
        return self.stderr()


def before_end(text):
    assert text.endswith("END\n"), text
    return text[: -len("END\n")]


@pytest.mark.parametrize("tqdm", ["present", "absent"])
def test_progress_true_shows_a_bar_or_a_plain_line_and_ends_it(trusted_peers, ff, big, tmp_path, tqdm):
    path, size = big
    ff.serve(path, chunk=65536, delay=0.05)
    child = Child(trusted_peers, ff, tmp_path, tqdm)
    # `import vantrel` and a client imported neither the reporters nor tqdm.
    assert child.line() == ["ready"]
    child.go()
    said = child.line()
    assert said[0] == "pulled" and int(said[1]) > 0
    shown = before_end(child.finish())
    assert shown.endswith("\n") and "Traceback" not in shown, shown
    last = shown.rstrip("\n").split("\n")[-1].split("\r")[-1]
    if tqdm == "present":
        assert said[2] == "True"
        assert "100%" in last and "B/s" in last, last
    else:
        assert said[2] == "False"
        kib = f"{size / 1024:.1f} KiB"
        assert last.strip() == f"vantrel: {kib} of {kib} (100%)", last
        # Rewritten at most twice a second while the pull ran, and once more
        # as it closed.
        assert 1 <= shown.count("\r") <= 2 * float(said[3]) + 2, shown


@pytest.mark.parametrize("tqdm", ["present", "absent"])
def test_progress_in_a_narrow_terminal_keeps_to_one_line(trusted_peers, ff, big, tmp_path, tqdm):
    """Stderr a terminal of 32 columns: each rewrite of the bar or plain line
    fits in it, so none wraps onto a line of its own; the plain line's text
    is the full one cut to the width."""
    path, size = big
    ff.serve(path, chunk=65536, delay=0.05)
    columns = 32
    child = Child(trusted_peers, ff, tmp_path, tqdm, columns=columns)
    assert child.line() == ["ready"]
    child.go()
    assert child.line()[0] == "pulled"
    shown = before_end(child.finish())
    line = [ln for ln in shown.split("\n") if ("%|" if tqdm == "present" else "vantrel: ") in ln]
    assert len(line) == 1, shown
    rewrites = [r for r in line[0].split("\r") if r]
    assert rewrites and all(len(r) < columns for r in rewrites), rewrites
    if tqdm == "absent":
        kib = f"{size / 1024:.1f} KiB"
        assert rewrites[-1].rstrip() == f"vantrel: {kib} of {kib} (100%)"[: columns - 1], rewrites


@pytest.mark.parametrize("tqdm", ["present", "absent"])
def test_ctrl_c_mid_bar_closes_it_and_leaves_the_line_clean(trusted_peers, ff, big, tmp_path, tqdm):
    """A real SIGINT while the bar (or line) shows a download that has
    stalled: the pull raises KeyboardInterrupt, and the progress output ends
    with a newline before anything else is written."""
    path, size = big
    half = ff.write_blob(Path(path).read_bytes()[: size // 2])
    ff.script(ff.serving(half, chunk=8192, end=False) + [{"op": "stall"}])
    child = Child(trusted_peers, ff, tmp_path, tqdm)
    assert child.line() == ["ready"]
    child.go()
    limit = time.monotonic() + WATCHDOG
    marker = "B/s" if tqdm == "present" else "vantrel: "
    while marker not in child.stderr():
        assert time.monotonic() < limit and child.proc.poll() is None, child.stderr()
        time.sleep(0.02)
    child.proc.send_signal(signal.SIGINT)
    assert child.line() == ["interrupted"]
    shown = before_end(child.finish())
    assert marker in shown and shown.endswith("\n") and "Traceback" not in shown, shown
    assert "100%" not in shown, shown
