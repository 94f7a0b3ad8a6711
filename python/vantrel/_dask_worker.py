"""The worker side of vantrel.dask: what a partition runs where Dask puts it.

A task carries a ClientSpec (the plain settings of a Config, where the
worker's credentials are) and never a secret. Each process makes one Client
per ClientSpec, at its first partition, and keeps it until the process ends: a
distributed worker closes them in its plugin's teardown, every other process
at its exit. The account's limit on market-data requests in flight is held
by leases taken before a request starts: a cluster-wide distributed.Semaphore
on a distributed worker, a limit shared by the machine's processes elsewhere.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import atexit
import contextlib
import fcntl
import functools
import hashlib
import os
import sys
import tempfile
import threading
import time

import vantrel

# The read-only Config properties: the environments of its preset, which only
# a preset sets. Every other property that reads and writes travels as it is.
_ENVIRONMENT_KEYS = (("market_data_environment", "ORVALIS_MARKET_DATA_TYPE"),
                     ("streaming_environment", "ORVALIS_STREAMING_TYPE"))
# Written after the others: "auto" puts the automatic policy's default limits
# back, and the limits are kept only under it.
_POLICY = "reconnect_policy"
# The one property that holds Python code, which cannot leave the process.
_CALLBACK = "reconnect_callback"

# A waiting lease holder looks again this often for one that was let go.
_LEASE_POLL_SECONDS = 0.005

CREDENTIALS_REFUSED = (
    "credentials: a Credentials object would put its secret into the task graph; set ORVALIS_API_KEY in the "
    "workers' environment, or pass the path of a .env file the workers can read")


def refuse(message):
    return vantrel.InvalidParameterError(message)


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
        if name != _POLICY:
            setattr(config, name, value)
    for name, value in settings:
        if name == _POLICY and config.reconnect_policy != value:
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

    def account(self):
        """Who the service counts the requests of: its hosts and the
        credentials' source. Leases are shared under this name."""
        settings = dict(self.config[1]) if self.config is not None else {}
        text = repr((settings.get("market_data_host"), settings.get("market_data_port"),
                     settings.get("pellam_url"), self.dotenv))
        return hashlib.sha256(text.encode()).hexdigest()[:24]

    def __reduce__(self):
        return ClientSpec, (self.config, self.dotenv)

    def __dask_tokenize__(self):
        return ("vantrel.ClientSpec", self.config, self.dotenv)


# --- the process's clients -------------------------------------------------

_clients_lock = threading.Lock()
# ClientSpec.key() -> (Client, Config)
_clients = {}


def client_for(client_spec):
    """This process's Client of `client_spec` and the Config it was made with; made
    at the first call. Made under the lock: two partitions starting together
    make one client."""
    key = client_spec.key()
    with _clients_lock:
        made = _clients.get(key)
        if made is None:
            config = config_from_state(client_spec.config) if client_spec.config is not None else vantrel.Config.production()
            if client_spec.dotenv is not None:
                credentials = vantrel.Credentials.from_dotenv(client_spec.dotenv)
            else:
                credentials = vantrel.Credentials.from_env()
            made = _clients[key] = (vantrel.Client(credentials=credentials, config=config), config)
        return made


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


# --- leases ----------------------------------------------------------------

def leases_per_request(config, limit):
    """How many requests one fetch may hold open at once under its client:
    one without splitting, else the bands the planner may run together."""
    if config.bulk_fetch == "off":
        return 1
    cap = config.shard_concurrency
    return limit if cap is None else max(1, min(cap, limit))


def _distributed_worker():
    if "distributed" not in sys.modules:
        return None
    from distributed import get_worker

    try:
        return get_worker()
    except ValueError:
        return None


class _ClusterLeases:
    """The cluster-wide limit: one distributed.Semaphore of `limit` leases;
    a holder of several takes them under a lock, so that two holders never
    wait for each other's half."""

    def __init__(self, name, limit):
        from distributed import Lock, Semaphore

        self.semaphore = Semaphore(max_leases=limit, name=name)
        self.gate = Lock(name + "/gate")

    def acquire(self, count):
        taken = 0
        try:
            if count == 1:
                taken += bool(self.semaphore.acquire())
            else:
                with self.gate:
                    while taken < count:
                        taken += bool(self.semaphore.acquire())
        except BaseException:
            self.release(taken)
            raise
        return taken

    def release(self, taken):
        for _ in range(taken):
            with contextlib.suppress(Exception):
                self.semaphore.release()


class _MachineLeases:
    """The limit where no cluster holds it: `limit` lock files of one
    folder, shared by every process of the machine (the processes scheduler
    runs several) and every thread (each lease is a file description of its
    own). A process that dies lets its leases go with it."""

    def __init__(self, name, limit):
        folder = os.path.join(tempfile.gettempdir(), f"vantrel-leases-{os.getuid()}")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.slots = [os.path.join(folder, f"{name}.{i}") for i in range(limit)]
        self.gate = os.path.join(folder, f"{name}.gate")

    @staticmethod
    def _open(path):
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)

    def _try(self, path):
        fd = self._open(path)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        except BaseException:
            os.close(fd)
            raise
        return fd

    def acquire(self, count):
        held = {}
        gate = self._open(self.gate)
        try:
            fcntl.flock(gate, fcntl.LOCK_EX)
            while len(held) < count:
                for path in self.slots:
                    if path not in held:
                        fd = self._try(path)
                        if fd is not None:
                            held[path] = fd
                            if len(held) == count:
                                break
                if len(held) < count:
                    time.sleep(_LEASE_POLL_SECONDS)
        except BaseException:
            self.release(list(held.values()))
            raise
        finally:
            os.close(gate)
        return list(held.values())

    @staticmethod
    def release(held):
        for fd in held or ():
            with contextlib.suppress(OSError):
                os.close(fd)


_leases_lock = threading.Lock()
_leases = {}


@contextlib.contextmanager
def leases(client_spec, limit, count):
    """Holds `count` of the account's `limit` leases for the block."""
    name = f"vantrel-market-data-{client_spec.account()}-{limit}"
    on_cluster = _distributed_worker() is not None
    with _leases_lock:
        kind = _ClusterLeases if on_cluster else _MachineLeases
        holder = _leases.get((kind, name))
        if holder is None:
            holder = _leases[(kind, name)] = kind(name, limit)
    taken = holder.acquire(count)
    try:
        yield
    finally:
        holder.release(taken)


# --- partitions ------------------------------------------------------------

def _named(error, where):
    """`error` as the library's own type, its message naming the partition."""
    if isinstance(error, vantrel.OrvalisError):
        cls = type(error)
    elif isinstance(error, (TypeError, ValueError)):
        cls = vantrel.InvalidParameterError
    else:
        cls = vantrel.OrvalisError
    named = cls(f"{where}: {error}")
    named.__dict__.update(getattr(error, "__dict__", {}))
    return named


@functools.lru_cache(maxsize=None)
def schema_of(list_class_name):
    """The Arrow schema of a tick list's rows: a leading "symbol" column,
    then the tick type's own columns (an empty list carries them all)."""
    import pyarrow as pa

    schema = getattr(vantrel, list_class_name)().to_arrow().schema
    if "symbol" not in schema.names:
        schema = pa.schema([pa.field("symbol", pa.string(), nullable=False), *schema])
    return schema


def to_frame(table, schema, symbol, columns, where):
    """One partition's frame: the rows of `table` in their order, laid out as
    `schema` (a column the wire did not send is null; the symbol column is
    the partition's where the rows carry none), then `columns` of it;
    converted once, from Arrow."""
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc

    rows = table.num_rows
    arrays = []
    for field in schema:
        if field.name in table.column_names:
            column = table.column(field.name)
            if column.type != field.type:
                try:
                    column = pc.cast(column, field.type)
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                    raise vantrel.SchemaMismatchError(
                        f"{where}: column {field.name!r} of type {column.type} does not convert to {field.type}: {e}"
                    ) from None
        elif field.name == "symbol" and symbol is not None:
            column = pa.array([symbol] * rows, pa.string())
        else:
            column = pa.nulls(rows, field.type)
        arrays.append(column)
    laid_out = pa.Table.from_arrays(arrays, schema=pa.schema([f.with_nullable(True) for f in schema]))
    if columns is not None:
        laid_out = laid_out.select(list(columns))
    return laid_out.to_pandas(types_mapper=pd.ArrowDtype)


class HistoryPartition:
    """Makes the partition of one (symbol, day) of a history method."""

    def __init__(self, method, list_class, day_params, params, client_spec):
        self.method = method
        self.list_class = list_class
        self.day_params = day_params
        self.params = params
        self.client_spec = client_spec

    def __reduce__(self):
        return HistoryPartition, (self.method, self.list_class, self.day_params, self.params, self.client_spec)

    def __dask_tokenize__(self):
        return ("vantrel.HistoryPartition", self.method, self.list_class, self.day_params,
                sorted(self.params.items()), self.client_spec.__dask_tokenize__())

    def __call__(self, part, columns=None):
        symbol, day = part
        where = f"{self.method} {symbol} {day}"
        schema = schema_of(self.list_class)
        try:
            client, config = client_for(self.client_spec)
            limit = client.max_concurrent_requests
            with leases(self.client_spec, limit, leases_per_request(config, limit)):
                fetch = getattr(client.market_data, self.method)
                table = fetch(symbol, **{name: day for name in self.day_params}, **self.params).to_arrow()
        except vantrel.NoDataFoundError:
            # A day the service has no rows for (a holiday) is an empty partition.
            table = schema.empty_table()
        except Exception as e:
            raise _named(e, where) from e
        return to_frame(table, schema, symbol, columns, where)


class FlatFilePartition:
    """Makes the partition of one day's flat file."""

    def __init__(self, sec_type, req_type, list_class, client_spec):
        self.sec_type = sec_type
        self.req_type = req_type
        self.list_class = list_class
        self.client_spec = client_spec

    def __reduce__(self):
        return FlatFilePartition, (self.sec_type, self.req_type, self.list_class, self.client_spec)

    def __dask_tokenize__(self):
        return ("vantrel.FlatFilePartition", self.sec_type, self.req_type, self.list_class,
                self.client_spec.__dask_tokenize__())

    def __call__(self, day, columns=None):
        where = f"flat file {self.sec_type} {self.req_type} {day}"
        try:
            client, _ = client_for(self.client_spec)
            table = client.flat_files.request(self.sec_type, self.req_type, day).to_arrow()
        except Exception as e:
            raise _named(e, where) from e
        return to_frame(table, schema_of(self.list_class), None, columns, where)
