"""A store run's driver's calls to the scheduler, each with its bound: the
driver (the engine, its tasks) asks the scheduler through these alone, so
that a call without a bound stands out here.

The engine's thread never waits on the scheduler beyond a bound. What it
waits for at all (the cluster's threads as the run starts, the first look
at its workers, the plugin's registration, the stop's event, the cancel of
the futures and the clearing of their events) it waits for a fraction of a
second at most, or what is left of the stop's time, leaving an answer that
comes later to come. The rest goes out from the client's loop and is taken
as it comes (a look at the cluster's workers, a finished task's outcome),
or waits for no answer at all (the tasks handed out, on the client's
stream). Each finished task's outcome is asked of the scheduler on its
own, never joined with another's (as distributed's Client.gather joins
those under way), so that one on a worker that stopped answering holds
back no other.

The driver's messages to its workers are _store.dask.protocol's, each
bounded there.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import asyncio
import contextlib

from vantrel._dask import distributed as _dask_distributed

# How long the driver waits at most for an answer of the scheduler, where
# it waits for one at all (the cluster's threads as the run starts, the
# stop's event, the cancel of the futures and the clearing of their
# events): an answer that comes later comes on its own.
WITHIN = 0.25
# How long apart a finished task's outcome is asked for again while the
# scheduler cannot get it: a slice of the engine's waits.
_SLICE = 0.1


def on_loop(client, coroutine):
    """`coroutine` run on the client's loop, as a concurrent.futures.Future,
    which the caller waits for within a bound, or not at all."""
    return asyncio.run_coroutine_threadsafe(coroutine, client.loop.asyncio_loop)


def waited(going, within):
    """Whether `going` (a concurrent.futures.Future) ended within `within`
    seconds, having raised nothing; one that did not is left to end on its
    own."""
    try:
        going.result(timeout=within)
    except Exception:  # not within the bound, or failed: the cluster is gone
        return False
    return True


# The cluster's threads as the run starts (one where the scheduler does
# not answer in time, which the window follows once a look at the workers
# comes: Engine._look) and the plugin's registration: each within its bound,
# shared with vantrel.dask's frames.
threads = _dask_distributed.threads
register = _dask_distributed.registered


def look(client):
    """A look at the cluster's workers ({address: threads}), asked of the
    scheduler from the client's loop: a concurrent.futures.Future the
    engine takes once it is done, waiting for it WITHIN seconds at most
    (the first look), or not at all."""
    return on_loop(client, client.scheduler.ncores())


class Lost(Exception):
    """A finished task's outcome was lost with its worker as it was asked
    for: Dask runs the task again."""


async def outcome(client, future):
    """The result of the finished `future`, asked of the scheduler for its
    key alone: distributed's Client.gather joins the keys of the gathers
    under way into one request, so that a result on a worker that stopped
    answering would hold back those of others. Where its worker is gone as
    it is asked (the scheduler cannot get it), raises Lost once the client
    sees the task no longer finished (asking again meanwhile, a slice
    apart). Run on the client's loop, and taken as it comes: the engine's
    thread never waits for it."""
    while True:
        response = await client.scheduler.gather(keys=[future.key])
        if response.get("status") == "OK" and future.key in response.get("data", {}):
            return response["data"][future.key]
        if future.status != "finished":
            raise Lost()
        await asyncio.sleep(_SLICE)


def submit(client, function, arguments, keys):
    """The futures of `function` run on each of `arguments`, under `keys`:
    the graph goes to the scheduler on the client's stream, which map()
    waits for no answer of."""
    return client.map(function, arguments, key=keys, pure=False)


def when_ended(client, future, put):
    """Has `put(future)` called once `future` has ended (finished, erred or
    cancelled), from the client's loop, as its done callback. distributed
    calls a done callback at once for a future whose outcome was lost with
    its worker (its status "lost" until Dask has run the task again, on a
    replacement worker that may take minutes to start): the engine, asking
    again each time it is woken so, would spin a core meanwhile. Its
    status is looked at a slice apart until then."""
    on_loop(client, _when_ended(future, put))


async def _when_ended(future, put):
    while future.status == "lost":
        await asyncio.sleep(_SLICE)
    future.add_done_callback(put)


def set_event(client, name):
    """Sets the distributed.Event `name`, from the client's loop: a
    concurrent.futures.Future the caller waits for within what is left of
    its stop's time (Engine._cancel)."""
    return on_loop(client, client.scheduler.event_set(name=name))


def cancel(client, futures):
    """Cancels `futures`, the scheduler's answer waited for WITHIN seconds
    at most."""
    try:
        waited(on_loop(client, client.cancel(futures, asynchronous=True)), WITHIN)
    except Exception:
        pass


def clear_events(client, names, within=None, after=None):
    """The distributed.Events `names` go from the scheduler, all at once,
    from the client's loop (waited for `within` seconds at most: not at all
    by default), once `after` has ended where given (set_event's: the
    setting of the run's stop, however it ended). A task sets its event,
    then looks for the stop's: the scheduler has the stop set before it
    clears any, so that a task whose event comes after the clearing finds
    the stop, and clears its own (worker._Chunk._run_again); the two go on
    connections of their own, and the clearing might overtake the stop."""
    try:
        going = on_loop(client, _clear_events(client, names, after))
    except Exception:  # the client is closed, and the cluster's events with it
        return
    if within is not None:
        waited(going, within)


async def _clear_events(client, names, after):
    if after is not None:
        with contextlib.suppress(Exception):
            await asyncio.wrap_future(after)
    # What distributed.Event.clear sends, for many events in one turn.
    await asyncio.gather(*(client.scheduler.event_clear(name=name) for name in names))
