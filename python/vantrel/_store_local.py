"""vantrel.store's local engine: a run's partitions side by side in this
process, on one Client, as many requests in flight as the client's own
limit allows, each one unsplit.

The requests are the client's awaitable calls, on an event loop of the
engine's own thread (the caller's thread may have a loop running already,
a notebook's); a stop cancels them, and the calls' cancellation ends their
requests at once. The Arrow conversion and the write of each partition run
on a small pool of threads, so that the next requests go out meanwhile.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import os
import threading
import time

import vantrel
from vantrel import _dask_config, _store_layout, _store_record, _store_write
from vantrel._dask_partitions import lay_out, schema_of

# Errors no partition of the run can get past: each would fail the same way.
FATAL = (vantrel.AuthenticationError, vantrel.ConfigError)


class _WriteRefused(Exception):
    """The store refused the write of partition `key` (a full disk): no
    later partition would fare better, so the run ends with `error`."""

    def __init__(self, key, error):
        super().__init__(key, error)
        self.key, self.error = key, error


def client_for(config, credentials):
    """The run's Client: `config` (None: Config.production()) copied with
    requests left unsplit, and the credentials of `credentials` (None:
    ORVALIS_API_KEY of the environment; a path: that .env file; or a
    Credentials object)."""
    if config is None:
        config = vantrel.Config.production()
    else:
        try:
            config = _dask_config.config_from_state(_dask_config.config_state(config))
        except vantrel.InvalidParameterError:
            # A Config holding a reconnect callback cannot be copied; the
            # callback is the streaming client's and plays no part here.
            pass
    config.shard_concurrency = 1
    if credentials is None:
        credentials = vantrel.Credentials.from_env()
    elif not isinstance(credentials, vantrel.Credentials):
        credentials = vantrel.Credentials.from_dotenv(os.fsdecode(os.fspath(credentials)))
    return vantrel.Client(credentials=credentials, config=config)


def _cores():
    """The cores this process may run on (a pinned or confined process has
    fewer than the machine)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Engine:
    """Runs `jobs` ((symbol, YYYYMMDD) keys) of `target`, writing each to
    `path_of(key)` on `fs` by way of the folder `temporaries`; hands `on_result(key, rows, size, seconds,
    error)` each outcome, from its own thread, and `on_fatal(error, key)` an
    error that ends the run (`key`: the partition whose write the store
    refused, else None)."""

    def __init__(self, client, target, fs, path_of, temporaries, jobs, on_result, on_fatal):
        self.client, self.target, self.fs, self.path_of = client, target, fs, path_of
        self.temporaries = temporaries
        self.jobs, self.on_result, self.on_fatal = list(jobs), on_result, on_fatal
        self._loop = None
        self._main = None
        self._stopped = False
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name="vantrel-store", daemon=True)

    def start(self):
        self._thread.start()
        self._ready.wait()

    def stop(self):
        """Cancels what runs; the partitions in flight are not written."""
        self._stopped = True
        loop, main = self._loop, self._main
        if loop is not None and main is not None:
            try:
                loop.call_soon_threadsafe(main.cancel)
            except RuntimeError:  # the loop has ended already
                pass

    def join(self, timeout=None):
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def _run(self):
        in_flight = max(1, self.client.max_concurrent_requests if self.target.by_symbol else
                        min(4, self.client.max_concurrent_requests))
        writers = concurrent.futures.ThreadPoolExecutor(max_workers=min(in_flight, _cores(), 8),
                                                        thread_name_prefix="vantrel-store-write")
        try:
            asyncio.run(self._main_task(in_flight, writers))
        except _WriteRefused as e:
            if not self._stopped:
                self.on_fatal(e.error, e.key)
        except BaseException as e:  # the run's own failure; a stop's cancellation is no error
            if not self._stopped and not isinstance(e, asyncio.CancelledError):
                self.on_fatal(e)
        finally:
            self._ready.set()
            # Every write under way ends, whole or not at all, before the
            # run lets its lock go.
            writers.shutdown(wait=True, cancel_futures=True)

    async def _main_task(self, in_flight, writers):
        self._loop = asyncio.get_running_loop()
        self._main = asyncio.current_task()
        self._ready.set()
        if self._stopped:
            return
        requests = asyncio.Semaphore(in_flight)
        # Fetched partitions waiting for their write are held at most this
        # many, so that a slow store cannot fill memory with tables.
        pending = asyncio.Semaphore(2 * in_flight)
        tasks = [asyncio.create_task(self._one(key, requests, pending, writers)) for key in self.jobs]
        try:
            for task in asyncio.as_completed(tasks):
                await task
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    def _call(self, key):
        symbol, day = key
        target = self.target
        if target.by_symbol:
            fetch = getattr(self.client.market_data, f"{target.method}_async")
            return fetch(symbol, **{name: day for name in target.day_params}, **dict(target.params))
        return self.client.flat_files.request_async(target.sec_type, target.req_type, day)

    def _write(self, key, fetched):
        schema = schema_of(self.target.list_class)
        table = schema.empty_table() if fetched is None else fetched.to_arrow()
        where = _store_layout.where(self.target, key)
        table = _store_layout.file_table(lay_out(table, schema, key[0], where), *key, where)
        return table.num_rows, _store_write.put_table(self.fs, self.path_of(key), table, self.temporaries)

    async def _one(self, key, requests, pending, writers):
        async with pending:
            started = time.monotonic()
            async with requests:
                try:
                    fetched = await self._call(key)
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
