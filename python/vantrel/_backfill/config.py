"""What a backfill's processes make their Client of, which a vantrel.dask
task carries to a worker: a Config as its plain settings and where the
process's credentials are, never a secret.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import os
import tempfile

import vantrel
from vantrel._backfill.args import refuse

# The read-only Config properties: the environments of its preset, which only
# a preset sets. Every other property that reads and writes travels as it is.
_ENVIRONMENT_KEYS = (("market_data_environment", "ORVALIS_MARKET_DATA_TYPE"),
                     ("streaming_environment", "ORVALIS_STREAMING_TYPE"))
# Written after the others: "auto" puts the automatic policy's default limits
# back, and the limits are kept only under it.
_POLICY = "reconnect_policy"
# The one property that holds Python code, which cannot leave the process.
_CALLBACK = "reconnect_callback"
# Where the hosts came from (a setting and the file it was read from, say):
# written last, over the origins the writes of the hosts just gave them, so
# that a process's errors name the setting to fix rather than a property.
_ORIGINS = "_origins"

CREDENTIALS_REFUSED = (
    "credentials: a Credentials object would put its secret into the task graph; set ORVALIS_API_KEY in the "
    "workers' environment, or pass the path of a .env file the workers can read")


def plain_settings():
    """The names of the Config properties that read and write plain values."""
    return [name for name, member in vars(vantrel.Config).items()
            if isinstance(member, property) and member.fget is not None and member.fset is not None]


def config_state(config):
    """A Config as plain values (no secret: a Config holds none), or a
    refusal when it holds a callable, which cannot travel."""
    if not isinstance(config, vantrel.Config):
        if isinstance(config, vantrel.Credentials):
            raise refuse(CREDENTIALS_REFUSED)
        raise TypeError(f"config: expected Config, got {type(config).__name__}")
    if config.reconnect_policy == "custom":
        raise refuse(f"config.{_CALLBACK}: a Python callable cannot travel to the workers; leave it unset "
                     "(the partitions do not stream)")
    environments = tuple(getattr(config, name) for name, _ in _ENVIRONMENT_KEYS)
    return environments, tuple((name, getattr(config, name)) for name in plain_settings())


def config_from_state(state):
    """The Config a state was read from, made afresh: its preset's
    environments, then every plain setting. The worker's own environment
    plays no part."""
    environments, settings = state
    with tempfile.TemporaryDirectory(prefix="vantrel-config-") as folder:
        path = os.path.join(folder, "environments.env")
        with open(path, "w", encoding="ascii") as out:
            for (_, key), value in zip(_ENVIRONMENT_KEYS, environments):
                out.write(f"{key}={value}\n")
        config = vantrel.Config.from_dotenv(path)
    for name, value in settings:
        if name not in (_POLICY, _ORIGINS):
            setattr(config, name, value)
    for name, value in settings:
        if name == _POLICY and config.reconnect_policy != value:
            setattr(config, name, value)
    for name, value in settings:
        if name == _ORIGINS:
            setattr(config, name, value)
    return config


class ClientSpec:
    """What a worker needs to make its Client: the Config's state (None: the
    worker's Config.production()) and the .env file to read credentials from
    (None: ORVALIS_API_KEY of the worker's environment)."""

    __slots__ = ("config", "dotenv")

    def __init__(self, config, dotenv):
        self.config = config
        self.dotenv = dotenv

    def key(self):
        return self.config, self.dotenv

    def __reduce__(self):
        return ClientSpec, (self.config, self.dotenv)

    def __dask_tokenize__(self):
        return ("vantrel.ClientSpec", self.config, self.dotenv)


def client_spec(config, credentials, params):
    """The ClientSpec of a backfill's processes: no Credentials object, and
    a credentials text only where it can be a path."""
    for value in (config, credentials, *params.values()):
        if isinstance(value, vantrel.Credentials):
            raise refuse(CREDENTIALS_REFUSED)
    state = None if config is None else config_state(config)
    dotenv = None
    if credentials is not None:
        if not isinstance(credentials, (str, os.PathLike)):
            raise TypeError(f"credentials: expected the path of a .env file, got {type(credentials).__name__}")
        dotenv = os.fsdecode(os.fspath(credentials))
        # A text that is plainly no path may be the secret itself: it must
        # reach neither the graph nor an error message.
        if isinstance(credentials, str) and "/" not in dotenv and ".env" not in dotenv:
            raise refuse("credentials: not the path of a .env file (a path holds a '/' or names a .env file); "
                         "the text is not shown, as it may be a secret")
    return ClientSpec(state, dotenv)
