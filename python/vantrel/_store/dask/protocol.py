"""What a store run's driver and its Dask workers say to each other, and
what a worker keeps of it: the messages the driver runs on its workers
(`asked` and `confirm`, `mark_stopped`), how they go out, and the state
they set in a worker's process, which the worker's tasks read
(_store.dask.worker).

A message goes to each worker on its own, from the client's event loop,
and the driver's thread waits for none of the answers: a worker that stops
answering (a process stopped, a machine suspended, its connections left
up) holds back no other worker, nor the driver. A worker that misses a
message is safe on its own: it stops once what it was last told of the
run's lock has run out. One message at most is on its way to a worker at a
time, so that one that stopped answering has no more piling up for it.

A confirmation of the lock is a lease, and its holder times it from before
it asked for it, never from when the answer came: the driver first asks
the worker for a number (`asked`), which the worker keeps with the moment
it answered by its own clock; the driver takes its span once that answer
is back (so after that moment) and sends it with the number (`confirm`),
and the worker counts the span from the moment it kept. A confirmation
that travels late (a worker paused while it is on its way, a loaded
machine) so shortens what the worker trusts, never lengthens it, and each
side reads only its own clock.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import itertools
import math
import threading

from vantrel._store.lock.dataset import _clock

# What a task's partition met that ends its task: its later partitions are
# not run.
ENDS = ("stopped", "fatal", "refused", "lost")
# What a task's partition met where its run stopped: a stop the driver
# made, or its worker's own, its lock unconfirmed.
STOPS = ("stopped", "lost")
# What a partition is reported failed with where its worker stopped on its
# own, the run's lock unconfirmed until another run may have taken it over.
UNCONFIRMED = ("OrvalisError: its worker stopped: the run's driver did not confirm its lock in time "
               "(a driver paused, or refreshes of the lock that failed)")
# The asks of a run a worker keeps unconfirmed, at most: one is on its way
# at a time, and an older one's confirmation would count from earlier.
_ASKS_KEPT = 8

# On a worker: the runs stopped (the driver marks each of its workers).
_stopped_runs = set()
# The runs stopped because their lock is lost: nothing more is written.
_lost_runs = set()
# The runs a worker was told of by their drivers: name -> (until when the
# lock is confirmed, from when another run may have taken it over), by
# this worker's _clock().
_confirmed_runs = {}
# The asks a worker answered that wait for their confirmation: name ->
# {number: this worker's _clock() as it answered}.
_asks = {}
_numbers = itertools.count(1)


def asked(name):
    """Run on a worker by the driver of the run `name` before it confirms
    the lock: the number of this ask, whose moment the worker keeps (by its
    own clock) for the confirmation that answers it."""
    number = next(_numbers)
    kept = _asks.setdefault(name, {})
    kept[number] = _clock()
    for old in sorted(kept)[:-_ASKS_KEPT]:
        del kept[old]
    return number


def confirm(name, number, span, taken):
    """Run on a worker by the driver of the run `name`, in answer to its ask
    `number`: the lock is confirmed for `span` seconds, and may be another
    run's in `taken` unless the driver confirms it again, both counted by
    the driver from after that ask was answered, so by this worker from
    the moment it answered it (never from now, nor compared with the
    driver's clock). An ask this worker does not know (answered by a
    worker process since replaced, or confirmed already) confirms
    nothing."""
    since = _asks.get(name, {}).pop(number, None)
    if since is None:
        return
    for older in [n for n in _asks[name] if n < number]:
        del _asks[name][older]
    until, after = _confirmed_runs.get(name, (float("-inf"), float("-inf")))
    _confirmed_runs[name] = (max(until, since + span), max(after, since + taken))


def mark_stopped(name, lost=False):
    """Run on a worker as the driver stops the run `name` (`lost`: its lock
    is lost). From its answer on, the worker's partitions of the run send
    nothing, and put what they fetched only while the dataset's lock is
    still the run's (_store.dask.worker._Stop.lost)."""
    _stopped_runs.add(name)
    if lost:
        _lost_runs.add(name)


def run_chunk(task):
    """What a task's future runs on its worker: the task itself."""
    return task()


def stopped(name):
    """Whether this worker was told the run `name` stopped."""
    return name in _stopped_runs


def lost(name):
    """Whether this worker was told the run `name` lost its lock."""
    return name in _lost_runs


def confirmed(name, patience):
    """(until when, from when) of what this worker was told of the run
    `name`'s lock, by its _clock(); a worker not told yet (one that joined
    since the run began) waits `patience` seconds at most from its first
    ask."""
    return _confirmed_runs.setdefault(name, (float("-inf"), _clock() + patience))


def _answered(going):
    """Whether the message `going` (a concurrent.futures.Future of
    Messages._run) was answered by its worker."""
    return going.done() and not going.cancelled() and going.exception() is None and going.result()[0]


class Messages:
    """The driver's messages to the workers of `client`, each worker's sent
    on its own from the client's loop; the caller's thread never waits for
    an answer, unless it asks to (stop(), within a bound). The workers told
    of the lock's latest confirmation are those that answered that one; a
    worker counts as trusting from its answer of the ask on, and may act
    until the latest span sent to it runs out (acts_until)."""

    def __init__(self, client):
        self._client = client
        self._lock = threading.Lock()
        self._on_the_way = set()  # workers a message is on its way to
        self._told = set()  # workers that answered the latest confirmation
        # Workers a confirmation was sent to, answered or not: each may act
        # for the run until the span it was told runs out.
        self._trusting = set()
        self._confirmation = 0
        self._stopped = False  # no confirmation goes once the run is stopped
        # The driver's _clock() reading until which each worker may act on
        # a span it was sent, at the latest: taken after the span, which
        # the worker counts from before.
        self._until = {}
        # The workers a confirmation was sent to that did not answer the
        # stop, once it has been waited for.
        self._unanswered = None

    def told(self):
        """The workers that answered the latest confirmation."""
        with self._lock:
            return set(self._told)

    def trusting(self):
        """The workers a confirmation of the run's lock was sent to."""
        with self._lock:
            return set(self._trusting)

    def acts_until(self):
        """The driver's _clock() reading until which a worker may still act
        on what it was told of the lock: the latest end of the spans sent
        to the workers a confirmation was sent to, and once the stop was
        waited for, to those of them that did not answer it; -inf where
        none may."""
        with self._lock:
            return self._acts_until(self._trusting if self._unanswered is None else self._unanswered)

    def _acts_until(self, workers):
        return max((self._until.get(worker, -math.inf) for worker in workers), default=-math.inf)

    def confirm(self, workers, name, spans, again=False):
        """Tells each of `workers` (addresses) that has no message on its
        way, and was not told of the latest confirmation (`again`: a newer
        one, which none was told of), that the lock of the run `name` is
        confirmed for `spans()` seconds, taken once the worker answered
        the ask that comes first: (for how long, in how long it may be
        another run's)."""
        with self._lock:
            if again:
                self._confirmation += 1
                self._told = set()
            confirmation = self._confirmation
            going = [worker for worker in workers if worker not in self._on_the_way and worker not in self._told]
            self._on_the_way.update(going)
        for worker in going:
            self._send(self._confirmed(worker, confirmation, name, spans))

    def stop(self, workers, name, lost, within):
        """Tells each of `workers`, and each worker a confirmation was sent
        to, that the run `name` stopped (`lost`: its lock is lost), a
        message on its way or not; waits for the answers of the latter for
        `within` seconds at most, and no longer than the spans sent to
        those that have not answered yet allow: once those have run out,
        they act on nothing. Returns whether each worker a confirmation was
        sent to answered."""
        ends = _clock() + within
        with self._lock:
            self._stopped = True
            trusting = set(self._trusting)
        sent = {worker: self._send(self._run(worker, mark_stopped, name, lost))
                for worker in sorted(set(workers) | trusting)}
        while True:
            waiting = {worker for worker in trusting if not _answered(sent[worker])}
            with self._lock:
                until = min(ends, self._acts_until(waiting))
            left = until - _clock()
            if not waiting or left <= 0:
                break
            concurrent.futures.wait([sent[worker] for worker in waiting], timeout=left,
                                    return_when=concurrent.futures.FIRST_COMPLETED)
        with self._lock:
            self._unanswered = waiting
        return not waiting

    def _send(self, message):
        return asyncio.run_coroutine_threadsafe(message, self._client.loop.asyncio_loop)

    async def _confirmed(self, worker, confirmation, name, spans):
        answered = False
        try:
            ok, number = await self._run(worker, asked, name)
            with self._lock:
                ok = ok and not self._stopped
                if ok:
                    # From its answer on, it may act on this confirmation,
                    # whether or not it answers the next message.
                    self._trusting.add(worker)
                    span, taken = spans()
                    self._until[worker] = max(self._until.get(worker, -math.inf), _clock() + span)
            if ok:
                answered, _ = await self._run(worker, confirm, name, number, span, taken)
        finally:
            with self._lock:
                self._on_the_way.discard(worker)
                if answered and confirmation == self._confirmation:
                    self._told.add(worker)

    async def _run(self, worker, function, *args):
        """(whether `worker` ran `function(*args)`, what it returned): False
        where it failed or is gone (what it met is no matter: the worker is
        not told)."""
        try:
            answers = await self._client.run(function, *args, workers=[worker], on_error="return",
                                             asynchronous=True)
        except Exception:
            return False, None
        if worker not in answers or isinstance(answers[worker], BaseException):
            return False, None
        return True, answers[worker]
