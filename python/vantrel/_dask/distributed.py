"""The distributed worker plugin of vantrel.dask and vantrel.store's Dask
engine: it closes the worker's clients as the worker ends. Imported only
where distributed is in use."""
import weakref

from distributed import WorkerPlugin
from distributed.core import Status

from vantrel import _forked
from vantrel._dask import clients as _dask_clients

NAME = "vantrel-clients"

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
