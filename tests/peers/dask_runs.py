"""What the tests of the store's Dask runs share: the plugin by which the
workers trust the stand-ins, the look at a worker's store tasks, the wait
for a moment the test makes, and the program of a driver that a test kills.

The plugin and store_tasks run on the workers, which import this module by
name: a LocalCluster's processes start with the test process's sys.path, a
`dask worker` of its own gets this folder on its PYTHONPATH.
"""
import time

import distributed

WAIT = 60  # seconds; a guard against a hang, never a measurement


class TrustStandIns(distributed.WorkerPlugin):
    """Each worker, a restarted one too, trusts the stand-ins' authorities
    (and a flat-file pin) as the test process does."""

    idempotent = False

    def __init__(self, pem, flatfile_endpoints=None, pin=None):
        self.pem, self.flatfile_endpoints, self.pin = pem, flatfile_endpoints, pin

    def setup(self, worker):
        import vantrel

        vantrel._testing.trust_extra_roots(self.pem)
        if self.pin is not None:
            vantrel._testing.trust_flatfile_pin(self.flatfile_endpoints, self.pin)


def waited_for(what, predicate, within=WAIT):
    """What `predicate()` gives once it is true, looked at until then;
    `within` seconds only guard against a hang."""
    limit = time.monotonic() + within
    while not (got := predicate()):
        assert time.monotonic() < limit, f"waited {within} s for {what}"
        time.sleep(0.01)
    return got


def store_tasks(dask_worker):
    """The store's tasks a worker still has, running ones that were
    cancelled included (for `client.run`)."""
    return [key for key in dask_worker.state.tasks if isinstance(key, tuple) and key[0].startswith("vantrel-store-")]


# A driver of its own process, killed: as the OOM killer or `timeout -s KILL`
# ends a daily job. Its one argument, JSON: the peers' folder, the lock's
# stale time, the stand-ins' config and the run's settings, the scheduler,
# the run's ROOT (and its storage_options), symbols and days.
KILLED_DRIVER = r"""
import json, sys
setup = json.loads(sys.argv[1])
sys.path.insert(0, setup["peers"])
import distributed, vantrel, vantrel.store
from stand_ins import vantrel_config
vantrel.store.lock_stale_after = setup["stale"]
cfg = vantrel_config(eval(setup["config"]), **setup["settings"])
with distributed.Client(setup["scheduler"]):
    vantrel.store.backfill(setup["root"], "stock_history_trade", setup["symbols"], setup["days"], config=cfg,
                           engine="dask", storage_options=setup.get("storage_options"))
"""
