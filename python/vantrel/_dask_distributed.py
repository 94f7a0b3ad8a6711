"""The distributed worker plugin of vantrel.dask: it closes the worker's
clients as the worker ends. Imported only where distributed is in use."""
from distributed import WorkerPlugin
from distributed.core import Status

from vantrel import _dask_clients

NAME = "vantrel-clients"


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
