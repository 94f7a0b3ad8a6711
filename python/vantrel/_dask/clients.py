"""The Clients of a process that runs vantrel.dask partitions: one per
ClientSpec, made at its first partition and kept until the process ends,
for as long as its credentials are those it was made of. A distributed
worker closes them in its plugin's teardown, every other process at its
exit.

Each partition reads its credentials anew (the .env file, or the
environment): a key changed in the file between two runs on the same
workers is the one the next run logs in with. A kept client is told by a
digest of the credentials it was made of, keyed by a random salt of this
process's own (drawn anew in a forked child), so that what is kept beside
it is no copy of the secret, nor a test of a guess outside this process.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import atexit
import contextlib
import hashlib
import os

import vantrel
from vantrel import _forked
from vantrel._backfill.config import config_from_state

_clients_lock = _forked.module_lock(globals(), "_clients_lock")
# (ClientSpec.key(), bands) -> (Client, Config)
_clients = {}
# (ClientSpec.key(), bands) -> the digest of the credentials its client was
# made of
_made_of = {}

_salt = os.urandom(32)


def _new_salt():
    global _salt
    _salt = os.urandom(32)


os.register_at_fork(after_in_child=_new_salt)


def _digest(credentials):
    """What tells `credentials` (a vantrel.Credentials) from others in this
    process: a keyed digest of their identity, itself a digest."""
    return hashlib.blake2b(credentials._identity().encode(), key=_salt, digest_size=32).digest()


def client_for(client_spec, bands=None):
    """This process's Client of `client_spec` and the Config it was made
    with; made at the first call, and again where the credentials read now
    are not those it was made of (the client made before is let go, and
    closes once the partitions still running on it are done). Made under
    the lock: two partitions starting together make one client. `bands`:
    the most bands the client cuts a request into (None: as its Config
    says)."""
    key = client_spec.key(), bands
    if client_spec.dotenv is not None:
        credentials = vantrel.Credentials.from_dotenv(client_spec.dotenv)
    else:
        credentials = _from_environment()
    digest = _digest(credentials)
    with _clients_lock:
        made = _clients.get(key)
        if made is None or _made_of.get(key) != digest:
            config = config_from_state(client_spec.config) if client_spec.config is not None else vantrel.Config.production()
            if bands is not None:
                config.shard_concurrency = bands
            made = _clients[key] = (vantrel.Client(credentials=credentials, config=config), config)
            _made_of[key] = digest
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
        _made_of.clear()
    for client, _ in made:
        with contextlib.suppress(Exception):
            client.close()


atexit.register(close_all)
# A process that multiprocessing forked ends without the exit hooks; it runs
# its own finalizers instead.
with contextlib.suppress(Exception):
    import multiprocessing.util as _mp_util

    _mp_util.Finalize(None, close_all, exitpriority=100)
