"""vantrel.store's local engine: a run's partitions side by side in this
process, on one Client, as many requests in flight as the client's own
limit allows, each one unsplit.

The requests are the client's awaitable calls, on an event loop of the
engine's own thread (the caller's thread may have a loop running already,
a notebook's); a stop cancels them, and the calls' cancellation ends their
requests at once. A fixed set of workers takes the partitions one at a
time, so that a run of any length holds only what is under way. The Arrow
conversion and the write of each partition run on a pool of threads, so
that the next requests go out meanwhile. Each market-data request holds a
lease of the account's pools of this machine (_backfill.leases, which
vantrel.dask's partitions take too), so that runs side by side, and
vantrel.dask computes beside them, keep to the account's limit together.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import os
import threading
import time

import vantrel
from vantrel._backfill import config as _backfill_config, leases as _backfill_leases
from vantrel._backfill.schema import lay_out, schema_of
from vantrel._store import (filesystem as _store_filesystem, layout as _store_layout, record as _store_record,
                            write as _store_write)

# Errors no partition of the run can get past: each would fail the same way.
FATAL = (vantrel.AuthenticationError, vantrel.ConfigError)


class _Lost(Exception):
    """The run's lock is lost (`error` says to whom): nothing more is sent
    or written."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


class _WriteRefused(Exception):
    """The store refused the write of partition `key` (a full disk): no
    later partition would fare better, so the run ends with `error`."""

    def __init__(self, key, error):
        super().__init__(key, error)
        self.key, self.error = key, error


def client_for(config, credentials):
    """The run's Client and the Config it is made of: `config` (None:
    Config.production()) copied with requests left unsplit, and the
    credentials of `credentials` (None: ORVALIS_API_KEY of the environment;
    a path: that .env file; or a Credentials object)."""
    if config is None:
        config = vantrel.Config.production()
    else:
        try:
            config = _backfill_config.config_from_state(_backfill_config.config_state(config))
        except vantrel.InvalidParameterError:
            # A Config holding a reconnect callback cannot be copied; the
            # callback is the streaming client's and plays no part here.
            pass
    config.shard_concurrency = 1
    if credentials is None:
        credentials = vantrel.Credentials.from_env()
    elif not isinstance(credentials, vantrel.Credentials):
        credentials = vantrel.Credentials.from_dotenv(os.fsdecode(os.fspath(credentials)))
    return vantrel.Client(credentials=credentials, config=config), config


def _cores():
    """The cores this process may run on (a pinned or confined process has
    fewer than the machine)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Engine:
    """Runs `jobs` ((symbol, YYYYMMDD) keys, any iterable: taken one at a
    time as a worker is free) of `target`, writing each to `path_of(key)` on
    `fs` by way of the folder `temporaries`; hands `on_result(key, rows,
    size, seconds, error)` each outcome, from its own thread, and
    `on_fatal(error, key)` an error that ends the run (`key`: the partition
    whose write the store refused, else None). `config`: the one `client`
    was made of, which names the account whose leases its requests take.
    `check()` raises the error of a run that lost its lock; it is called
    before each request and each partition's rename."""

    def __init__(self, client, config, target, fs, path_of, temporaries, jobs, on_result, on_fatal, check=None):
        self.client, self.config, self.target, self.fs, self.path_of = client, config, target, fs, path_of
        self.check = check
        self.temporaries = temporaries
        self.jobs, self.on_result, self.on_fatal = jobs, on_result, on_fatal
        self._loop = None
        self._main = None
        self._stopped = False
        # Set once the run ends, however: a wait for leases on a thread of
        # its own ends then.
        self._over = False
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name="vantrel-store", daemon=True)
        self._file_schema = _store_layout.file_schema(schema_of(target.list_class), target.by_symbol)
        # The folders the run's writes made or found, which it does not ask
        # the file system for again.
        self._made = set()

    def start(self):
        self._thread.start()
        self._ready.wait()

    def stop(self):
        """Cancels what runs; the partitions in flight are not written."""
        self._stopped = self._over = True
        loop, main = self._loop, self._main
        if loop is not None and main is not None:
            try:
                loop.call_soon_threadsafe(main.cancel)
            except RuntimeError:  # the loop has ended already
                pass

    def join(self, timeout=None):
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def _ended(self):
        return self._over

    def _run(self):
        limit = self.client.max_concurrent_requests
        in_flight = max(1, limit if self.target.by_symbol else min(4, limit))
        local = _store_filesystem.is_local(self.fs)
        # A write to a local disk is the CPU's (the encode, a rename): more
        # writers than cores only take turns. One to an object store mostly
        # waits for the store, so each request in flight gets its writer.
        writers = concurrent.futures.ThreadPoolExecutor(
            max_workers=min(in_flight, _cores(), 8) if local else in_flight,
            thread_name_prefix="vantrel-store-write")
        # The waits for the account's leases, which block (a poll of lock
        # files shared by the machine's processes): at most one a request.
        waits = concurrent.futures.ThreadPoolExecutor(max_workers=in_flight,
                                                      thread_name_prefix="vantrel-store-leases")
        try:
            # Market-data requests share the account's limit with every
            # other run of the machine (vantrel.dask's too); a flat file is
            # another service's, under no such limit.
            pools = _backfill_leases.pools_for(self.client, self.config)[0] if self.target.by_symbol else None
            asyncio.run(self._main_task(in_flight, pools, writers, waits))
        except _Lost as e:
            self.on_fatal(e.error)
        except _WriteRefused as e:
            if not self._stopped:
                self.on_fatal(e.error, e.key)
        except BaseException as e:  # the run's own failure; a stop's cancellation is no error
            if not self._stopped and not isinstance(e, (asyncio.CancelledError, _backfill_leases.Stopped)):
                self.on_fatal(e)
        finally:
            self._over = True
            self._ready.set()
            waits.shutdown(wait=True, cancel_futures=True)
            # Every write under way ends, whole or not at all, before the
            # run lets its lock go.
            writers.shutdown(wait=True, cancel_futures=True)

    def _held_at_once(self, in_flight):
        """How many partitions may be under way at once, from the start of
        their request to the end of their write: twice the requests in
        flight, so that the next requests go out while a slow store writes,
        and the tables waiting for it stay bounded. A flat file is a whole
        day (many GB for option quotes): a worker writes its day before it
        asks for another, so that no more days than requests in flight are
        ever held; its write is short beside its download."""
        return 2 * in_flight if self.target.by_symbol else in_flight

    async def _main_task(self, in_flight, pools, writers, waits):
        self._loop = asyncio.get_running_loop()
        self._main = asyncio.current_task()
        self._ready.set()
        if self._stopped:
            return
        requests = asyncio.Semaphore(in_flight)
        # A fixed set of workers takes the keys one at a time, so that what
        # the run holds, and what a stop cancels, is what is under way, not
        # the run's length.
        keys = iter(self.jobs)
        workers = [asyncio.create_task(self._worker(keys, requests, pools, writers, waits))
                   for _ in range(self._held_at_once(in_flight))]
        try:
            for worker in asyncio.as_completed(workers):
                await worker
        finally:
            self._over = True
            for worker in workers:
                worker.cancel()
            await asyncio.gather(*workers, return_exceptions=True)

    async def _worker(self, keys, requests, pools, writers, waits):
        for key in keys:
            await self._one(key, requests, pools, writers, waits)

    def _call(self, key):
        symbol, day = key
        target = self.target
        if target.by_symbol:
            fetch = getattr(self.client.market_data, f"{target.method}_async")
            return fetch(symbol, **{name: day for name in target.day_params}, **dict(target.params))
        return self.client.flat_files.request_async(target.sec_type, target.req_type, day)

    async def _request(self, key, pools, waits):
        """A partition's request, under one lease of each of the account's
        `pools` (None: none) held while it runs; none is sent once the
        run's lock is lost."""
        if pools is None:
            self._go_on()
            return await self._call(key)
        held = _backfill_leases.HeldLeases(self._ended)
        await self._leases(held, pools, waits)
        try:
            # After the wait for the leases, which may be long.
            self._go_on()
            return await self._call(key)
        finally:
            held.release()

    async def _leases(self, held, pools, waits):
        """Takes `held`'s leases of `pools`: at once where they are free,
        else on a thread of `waits`, the wait being a blocking one. A run
        that ends meanwhile ends the wait within its poll; a cancelled
        partition waits for that, so that no lease the thread takes is left
        held for nobody."""
        if held.take(pools, 1, wait=False):
            return

        def take():
            try:
                held.take(pools, 1)
            except BaseException:
                held.release()
                raise

        wait = asyncio.get_running_loop().run_in_executor(waits, take)
        try:
            await asyncio.shield(wait)
        except asyncio.CancelledError:
            while not wait.done():
                with contextlib.suppress(asyncio.CancelledError):
                    await asyncio.wait([wait])
            if not wait.cancelled() and wait.exception() is None:
                held.release()
            raise

    def _write(self, key, fetched):
        schema = schema_of(self.target.list_class)
        table = schema.empty_table() if fetched is None else fetched.to_arrow()
        where = _store_layout.where(self.target, key)
        # Laid out as the file holds it, from the rows as they came: the
        # columns the folders name are never made (a symbol repeated on
        # every row, only to be dropped, cost a small partition's write a
        # tenth of its lay-out).
        table = lay_out(_store_layout.file_table(table, *key, where), self._file_schema, None, where)
        return table.num_rows, _store_write.put_table(self.fs, self.path_of(key), table, self.temporaries,
                                                      before_put=self._go_on, made=self._made)

    def _go_on(self):
        """Raises _Lost once the run's lock is lost."""
        if self.check is not None:
            try:
                self.check()
            except vantrel.OrvalisError as e:
                raise _Lost(e) from None

    async def _one(self, key, requests, pools, writers, waits):
        started = time.monotonic()
        async with requests:
            try:
                fetched = await self._request(key, pools, waits)
            except vantrel.NoDataFoundError:
                # A day the service has no rows for (a holiday) is done
                # too, as a file without rows.
                fetched = None
            except FATAL:
                raise
            except vantrel.OrvalisError as e:
                self.on_result(key, None, None, time.monotonic() - started, _store_record.failure(e))
                return
        try:
            rows, size = await asyncio.get_running_loop().run_in_executor(writers, self._write, key, fetched)
        except vantrel.SchemaMismatchError as e:
            self.on_result(key, None, None, time.monotonic() - started, _store_record.failure(e))
            return
        except vantrel.OrvalisError as e:
            raise _WriteRefused(key, e) from None
        self.on_result(key, rows, size, time.monotonic() - started, None)
