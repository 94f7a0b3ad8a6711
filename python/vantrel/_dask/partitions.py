"""What a vantrel.dask partition runs where Dask puts it: the fetch of one
(symbol, day) of a history method, or of one day's flat file, under the
account's leases, laid out as the frame's schema.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import vantrel
from vantrel import _endpoints
from vantrel._backfill.leases import check, leases, leases_per_request, pools_for
from vantrel._backfill.schema import empty_table, lay_out, schema_of
from vantrel._dask.clients import client_for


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


def to_frame(table, schema, symbol, columns, where):
    """One partition's frame: `table` laid out as `schema`, then `columns`
    of it; converted once, from Arrow."""
    return _frame_of(lay_out(table, schema, symbol, where), columns)


def _leased_client(client_spec, method, spread):
    """The client a partition's request runs on, cut into no more bands than
    it takes leases, the pools of those leases and their count."""
    client, config = client_for(client_spec)
    pools, limit = pools_for(client, config)
    count = leases_per_request(config, limit, _endpoints.history_method(method).splits, *spread)
    cap = config.shard_concurrency
    fan_out = 1 if config.bulk_fetch == "off" else limit if cap is None else min(max(1, cap), limit)
    if count < fan_out:
        client, _ = client_for(client_spec, bands=count)
    return client, pools, count


class HistoryPartition:
    """Makes the partition of one (symbol, day) of a history method.
    `spread`: the frame's partitions and the threads that may run them."""

    def __init__(self, method, list_class, day_params, params, client_spec, spread):
        self.method = method
        self.list_class = list_class
        self.day_params = day_params
        self.params = params
        self.client_spec = client_spec
        self.spread = spread

    def __reduce__(self):
        return HistoryPartition, (self.method, self.list_class, self.day_params, self.params, self.client_spec,
                                  self.spread)

    def __dask_tokenize__(self):
        return ("vantrel.HistoryPartition", self.method, self.list_class, self.day_params,
                sorted(self.params.items()), self.client_spec.__dask_tokenize__())

    def table(self, part, stopped=None, held=None):
        """The partition's rows as an Arrow table laid out as the schema.
        `stopped`: as _backfill.leases.leases takes it; a stop ends the wait for
        the leases with Stopped, before any request. `held`: a
        _backfill.leases.HeldLeases of requests sent one after another, which
        this one takes its leases from and leaves them held in."""
        symbol, day = part
        where = f"{self.method} {symbol} {day}"
        schema = schema_of(self.list_class)
        try:
            client, pools, count = _leased_client(self.client_spec, self.method, self.spread)
            with leases(pools, count, stopped) if held is None else held.for_request(pools, count):
                fetch = getattr(client.market_data, self.method)
                table = fetch(symbol, **{name: day for name in self.day_params}, **self.params).to_arrow()
        except vantrel.NoDataFoundError:
            # A day the service has no rows for (a holiday) is an empty partition.
            table = empty_table(schema)
        except Exception as e:
            raise _named(e, where) from e
        return lay_out(table, schema, symbol, where)

    def __call__(self, part, columns=None):
        return _frame_of(self.table(part), columns)


def _asking(stopped):
    """What a flat-file download asks before each request it sends (None:
    nothing stops it): `stopped`, raising Stopped once it says so, which
    ends the download and comes out of it as it was raised."""
    return None if stopped is None else lambda: check(stopped)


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

    def table(self, day, stopped=None, held=None):
        """The day's rows as an Arrow table laid out as the schema.
        `stopped`: as HistoryPartition.table takes it (a flat file takes no
        lease: it is asked right before each request the download sends, a
        retry's included); so is `held`, of which it takes none."""
        where = f"flat file {self.sec_type} {self.req_type} {day}"
        schema = schema_of(self.list_class)
        try:
            client, _ = client_for(self.client_spec)
            check(stopped)
            table = client.flat_files._request(self.sec_type, self.req_type, day,
                                               before_request=_asking(stopped)).to_arrow()
        except Exception as e:
            raise _named(e, where) from e
        return lay_out(table, schema, None, where)

    def pulled(self, day, dest, stopped=None):
        """The day's file pulled to `dest` on this machine (a client's
        _FlatFileDay, its output there), as table asks for it. A failure of
        the local file system goes through as it came, naming its file."""
        where = f"flat file {self.sec_type} {self.req_type} {day}"
        try:
            client, _ = client_for(self.client_spec)
            check(stopped)
            return client._flatfile_day(self.sec_type, self.req_type, day, dest, before_request=_asking(stopped))
        except vantrel.LocalFileError:
            raise
        except Exception as e:
            raise _named(e, where) from e

    def __call__(self, day, columns=None):
        return _frame_of(self.table(day), columns)


def _frame_of(laid_out, columns):
    import pandas as pd

    if columns is not None:
        laid_out = laid_out.select(list(columns))
    return laid_out.to_pandas(types_mapper=pd.ArrowDtype)
