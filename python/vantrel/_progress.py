"""How far a long call has got, shown to its caller: a call's `progress=`
argument becomes a reporter here, and the library feeds it what the call's
work has counted as `(done, total, unit)`, `total` None while unknown and
`unit` "bytes" (a flat-file download), "bands" (a history request the
library splits; one run as a single stream is one band) or "partitions"
(a vantrel.store backfill, whose bar and line also show the rows and bytes
written so far).

- `progress=True`: a tqdm bar on stderr when tqdm can be imported (the
  `vantrel-py[progress]` extra), else one plain stderr line, rewritten at
  most twice a second and cut to the terminal's width when stderr is one.
- `progress=callable`: called as `callable(done, total, unit)`.
- `progress=None` or `False`: nothing (the default); this module is then not
  even imported.

Threads: every reporter method runs on the thread that waits for the call:
the caller's own for a blocking call (between the slices of its wait, which
wakes every 20 ms), the event loop's for an awaitable one; never a thread of
the library. Reports come only when a figure changed, `done` never
decreases, and a call that ends well reports `done == total` last. Whatever
a reporter raises ends the call with that exception. However the call ends,
the reporter is closed: a bar or line shown is finished with a newline, so
the terminal line is left clean (after Ctrl-C too). A request a reporter
makes on the client whose call it reports takes a permit only when one is
free and is refused at once otherwise: the call may hold the permit it would
wait for.

tqdm is imported only when a bar is about to be shown, never by
`import vantrel`.
"""

import asyncio
import os
import sys
import time

__all__ = ["reporter", "follow"]

# How often an awaitable call's figures are looked at, in seconds.
POLL_INTERVAL = 0.05


def reporter(progress):
    """The reporter for a call's `progress` argument: None for None and False;
    TypeError for anything but those, True and a callable."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return _bar() or _Line(sys.stderr)
    if callable(progress):
        return _Callable(progress)
    raise TypeError(f"progress must be True, False, None or a callable, not {type(progress).__name__}")


async def follow(future, read, report, reporter):
    """Awaits `future` (an awaitable call's own) on the running loop, handing
    `read()` to `report`, which passes them to `reporter`, at most every
    POLL_INTERVAL seconds while it runs and once more at its end; returns its
    result. A reporter's exception, or the cancellation of the awaiting task,
    cancels the call and is raised."""
    try:
        last = None
        while True:
            if not future.done():
                await asyncio.wait((future,), timeout=POLL_INTERVAL)
            figures = read()
            if figures != last:
                last = figures
                report(figures)
            if future.done():
                break
        result = future.result()
    except BaseException:
        if not future.done():
            future.cancel()
        reporter.close(False)
        raise
    reporter.close(True)
    return result


class _Callable:
    __slots__ = ("_fn",)

    def __init__(self, fn):
        self._fn = fn

    def update(self, done, total, unit, detail=None):
        self._fn(done, total, unit)

    def close(self, ok):
        pass


def _bar():
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return _Bar(tqdm)


class _Bar:
    """A tqdm bar, made at the first report (a call that fails before any
    shows nothing)."""

    __slots__ = ("_tqdm", "_bar")

    def __init__(self, tqdm):
        self._tqdm = tqdm
        self._bar = None

    def update(self, done, total, unit, detail=None):
        if self._bar is None:
            if unit == "bytes":
                style = {"unit": "B", "unit_scale": True, "unit_divisor": 1024}
            else:
                style = {"unit": " " + unit.removesuffix("s")}
            self._bar = self._tqdm(total=total, file=sys.stderr, leave=True, dynamic_ncols=True, **style)
        if total != self._bar.total:
            self._bar.total = total
            self._bar.refresh()
        if detail is not None:
            self._bar.set_postfix_str(detail, refresh=False)
        self._bar.update(done - self._bar.n)

    def close(self, ok):
        if self._bar is not None:
            bar, self._bar = self._bar, None
            bar.close()


def _bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n} B"  # not reached


def written(rows, size):
    """A backfill's rows and bytes written, as its bar shows them and the
    command line's summary after it: the one form of both."""
    return f"{rows:,} rows, {_bytes(size)}"


def _columns(stream):
    """The width of the terminal `stream` writes to, read afresh (the window
    may be resized meanwhile); None when it writes to none."""
    try:
        if not stream.isatty():
            return None
        return os.get_terminal_size(stream.fileno()).columns or None
    except (AttributeError, OSError, ValueError):
        return None


class _Line:
    """One stderr line, "\\r"-rewritten with the figures at most every
    INTERVAL seconds, finished with a newline at the close. On a terminal
    the text is cut to one column less than its width: a line that fills
    the width wraps on some terminals, and each rewrite then leaves a stale
    line behind."""

    INTERVAL = 0.5
    __slots__ = ("_stream", "_shown", "_width", "_next", "_pending")

    def __init__(self, stream):
        self._stream = stream
        self._shown = None  # the text on the line
        self._width = 0
        self._next = 0.0
        self._pending = None  # the figures not shown yet

    @staticmethod
    def text(done, total, unit, detail=None):
        if unit == "bytes":
            shown = _bytes(done) if total is None else f"{_bytes(done)} of {_bytes(total)}"
        else:
            shown = f"{done} {unit}" if total is None else f"{done} of {total} {unit}"
        if total:
            shown += f" ({100 * done // total}%)"
        if detail:
            shown += f", {detail}"
        return "vantrel: " + shown

    def update(self, done, total, unit, detail=None):
        self._pending = (done, total, unit, detail)
        now = time.monotonic()
        if now >= self._next:
            self._next = now + self.INTERVAL
            self._flush()

    def _flush(self):
        text = self.text(*self._pending)
        self._pending = None
        width = self._width
        columns = _columns(self._stream)
        if columns is not None:
            text = text[: columns - 1]
            width = min(width, columns - 1)
        if text == self._shown:
            return
        self._stream.write("\r" + text + " " * max(width - len(text), 0))
        self._stream.flush()
        self._shown, self._width = text, max(width, len(text))

    def close(self, ok):
        if self._pending is not None:
            self._flush()
        if self._shown is not None:
            self._shown = None
            self._stream.write("\n")
            self._stream.flush()
