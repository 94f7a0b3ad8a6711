"""The Clients of a process that runs vantrel.dask partitions: one per
ClientSpec, made at its first partition and kept until the process ends. A
distributed worker closes them in its plugin's teardown, every other process
at its exit.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import atexit
import contextlib

import vantrel
from vantrel import _forked
from vantrel._backfill.config import config_from_state

_clients_lock = _forked.module_lock(globals(), "_clients_lock")
# (ClientSpec.key(), bands) -> (Client, Config)
_clients = {}


def client_for(client_spec, bands=None):
    """This process's Client of `client_spec` and the Config it was made with; made
    at the first call. Made under the lock: two partitions starting together
    make one client. `bands`: the most bands the client cuts a request
    into (None: as its Config says)."""
    key = client_spec.key(), bands
    with _clients_lock:
        made = _clients.get(key)
        if made is None:
            config = config_from_state(client_spec.config) if client_spec.config is not None else vantrel.Config.production()
            if bands is not None:
                config.shard_concurrency = bands
            if client_spec.dotenv is not None:
                credentials = vantrel.Credentials.from_dotenv(client_spec.dotenv)
            else:
                credentials = _from_environment()
            made = _clients[key] = (vantrel.Client(credentials=credentials, config=config), config)
        return made


def _from_environment():
    """The credentials of this process's environment. Their lack is the
    process's, which every partition would meet: a ConfigError, which ends
    the run once, rather than a partition's invalid parameter."""
    try:
        return vantrel.Credentials.from_env()
    except vantrel.InvalidParameterError:
        raise vantrel.ConfigError("the workers' credentials: ORVALIS_API_KEY is not set in their environment; set it "
                                  "where they start, or pass a .env file they read (credentials=, or --env-file)"
                                  ) from None


def close_all():
    """Closes every client of this process; later partitions make new ones.
    Idempotent."""
    with _clients_lock:
        made = list(_clients.values())
        _clients.clear()
    for client, _ in made:
        with contextlib.suppress(Exception):
            client.close()


atexit.register(close_all)
# A process that multiprocessing forked ends without the exit hooks; it runs
# its own finalizers instead.
with contextlib.suppress(Exception):
    import multiprocessing.util as _mp_util

    _mp_util.Finalize(None, close_all, exitpriority=100)
