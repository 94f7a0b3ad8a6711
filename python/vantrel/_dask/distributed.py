"""The distributed worker plugin of vantrel.dask and vantrel.store's Dask
engine, which closes the worker's clients as the worker ends, and the
calls both make to the scheduler as they start, each within its bound.
Imported only where distributed is in use."""
import threading
import weakref

from distributed import WorkerPlugin
from distributed.core import Status

from vantrel import _forked, _threads
from vantrel._dask import clients as _dask_clients

NAME = "vantrel-clients"

# How long a look at the cluster's threads waits for the scheduler at most.
THREADS_WITHIN = 1.0
# How long a registration of the plugin waits at most: it waits for every
# worker's answer, and the plugin only closes a worker's clients as the
# worker ends, which one that stopped answering takes once it goes on.
REGISTER_WITHIN = 2.0

_registered_lock = _forked.module_lock(globals(), "_registered_lock")
_registered = weakref.WeakSet()


class ClientsPlugin(WorkerPlugin):
    """Closes the clients the worker's partitions made when the worker ends.
    A plugin put in place of this one while the worker runs (a second
    registration) tears this one down too: the clients then stay, for the
    partitions still using them."""

    idempotent = True
    name = NAME

    def teardown(self, worker):
        if worker.status in (Status.running, Status.paused):
            return
        _dask_clients.close_all()


def register(client):
    """Registers the plugin on the cluster of `client` (a distributed
    Client), once per client."""
    with _registered_lock:
        if client in _registered:
            return
        client.register_plugin(ClientsPlugin(), name=NAME)
        _registered.add(client)


def threads(client):
    """The threads of the cluster of `client` (a distributed Client), asked
    of the scheduler within THREADS_WITHIN: one where it does not answer in
    time (a scheduler whose process is stopped keeps its connections up and
    answers nothing), the safe side for whatever is sized by it."""
    try:
        counts = client.sync(client.scheduler.ncores, callback_timeout=THREADS_WITHIN)
    except Exception:
        return 1
    return max(1, sum(counts.values()))


def registered(client, within=REGISTER_WITHIN):
    """Registers the plugin on the cluster of `client` (register()), waiting
    `within` seconds at most; what it raised by then goes through."""
    failed = []

    def register_it():
        try:
            register(client)
        except BaseException as e:
            failed.append(e)

    registering = threading.Thread(target=register_it, name="vantrel-plugin", daemon=True)
    _threads.start(registering)
    registering.join(within)
    if failed:
        raise failed[0]
