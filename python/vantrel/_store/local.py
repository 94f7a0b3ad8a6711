"""vantrel.store's local engine: a run's partitions side by side in this
process, on one Client, as many requests in flight as the client's own
limit allows, each one unsplit.

A fixed set of worker threads takes the partitions one at a time, as the
window of _store.window hands them out, so that a run of any length holds
only what is under way; each worker makes its
partition's request (a blocking call), converts the rows to Arrow and
writes the file itself, as a hand-written loop of threads would (a flat
file's day a row group at a time, _store.day). A
partition handed from thread to thread (an event loop's awaitable call,
its conversion on the library's pool, a pool of writers) cost a small
partition as much as its own write, in wake-ups and turns of the
interpreter's lock. As many workers as requests in flight, twice as many
to an object store, so that the next requests go out while it takes the
writes. A stop ends the
workers' calls within a slice of their wait (vantrel._CallStop, which they
wait under), their requests cancelled. Each market-data request holds a
lease of the account's pools of this machine (_backfill.leases, which
vantrel.dask's partitions take too), so that runs side by side, and
vantrel.dask computes beside them, keep to the account's limit together.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import contextlib
import os
import threading
import time

import vantrel
from vantrel import _threads
from vantrel._backfill import config as _backfill_config, leases as _backfill_leases
from vantrel._backfill.schema import empty_table, lay_out, schema_of
from vantrel._store import (day as _store_day, filesystem as _store_filesystem, layout as _store_layout,
                            record as _store_record, thread as _store_thread, window as _store_window,
                            write as _store_write)
from vantrel._store.fatal import FATAL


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


class Engine:
    """Runs `jobs` ((symbol, YYYYMMDD) keys, any iterable: taken one at a
    time as a worker is free) of `target`, writing each to `path_of(key)` on
    `fs` by way of the folder `temporaries`; hands `on_result(key, rows,
    size, seconds, error)` each outcome, from its workers' threads, and
    `on_fatal(error, key)` an error that ends the run (`key`: the partition
    whose write the store refused, else None). `config`: the one `client`
    was made of, which names the account whose leases its requests take.
    `check()` raises the error of a run that lost its lock; it is called
    before each request and each partition's put. `confirm()` raises it
    too, the lock read first: called where the store found a partition
    rewritten since the worker looked (S3), which only a run that took the
    lock over, or a writer of an earlier run, can have done (None: the
    write fails)."""

    def __init__(self, client, config, target, fs, path_of, temporaries, jobs, on_result, on_fatal, check=None,
                 confirm=None):
        self.client, self.config, self.target, self.fs, self.path_of = client, config, target, fs, path_of
        self.check, self.confirm = check, confirm
        self.temporaries = temporaries
        self.jobs, self.on_result, self.on_fatal = jobs, on_result, on_fatal
        self._stopped = False
        # Set once the run ends, however: the workers take no more keys, and
        # a wait for leases ends.
        self._over = False
        # Ends the workers' requests under way once the run ends.
        self._calls = vantrel._CallStop()
        self._lock = threading.Lock()
        self._failure = None
        self._thread = _store_thread.EngineThread(self._run, "vantrel-store")
        self._file_schema = _store_layout.file_schema(schema_of(target.list_class), target.by_symbol)
        # The folders the run's writes made or found, which it does not ask
        # the file system for again.
        self._made = set()

    def start(self):
        self._thread.start()

    def stop(self):
        """Ends what runs; the partitions in flight are not written."""
        self._stopped = True
        self._end()

    def join(self, timeout=None):
        return self._thread.join(timeout)

    def _ended(self):
        return self._over

    def _end(self):
        self._over = True
        self._calls.set()

    def _run(self):
        limit = self.client.max_concurrent_requests
        in_flight = max(1, limit if self.target.by_symbol else min(4, limit))
        held_at_once = self._held_at_once(in_flight)
        # As many writes at once as requests in flight, on a local disk too
        # (where each worker writes its own): a write there is mostly the
        # encode, which lets the interpreter's lock go, beside the
        # conversion and the lay-out, which hold it, so that writes no more
        # than the cores left the cores idle and cost partitions of 20,000
        # trades a tenth of a run. One to an object store mostly waits for
        # the store. Where the workers are no more than that, nothing needs
        # holding back, and the semaphores' locks, which every worker took
        # four times a partition, would only be turns more at the
        # interpreter's lock.
        if held_at_once > in_flight:
            writes, requests = threading.Semaphore(in_flight), threading.Semaphore(in_flight)
        else:
            writes = requests = contextlib.nullcontext()
        workers = []
        try:
            # Market-data requests share the account's limit with every
            # other run of the machine (vantrel.dask's too); a flat file is
            # another service's, under no such limit.
            pools = _backfill_leases.pools_for(self.client, self.config)[0] if self.target.by_symbol else None
            # A worker for each key under way: none finds the window full.
            keys = _store_window.Window(self.jobs, held_at_once)
            for i in range(held_at_once):
                worker = threading.Thread(target=self._worker, args=(keys, requests, writes, pools),
                                          name=f"vantrel-store-{i}", daemon=True)
                _threads.start(worker)
                workers.append(worker)
        except BaseException as e:  # the workers started end too
            self._fail(e)
        finally:
            # Every write under way ends, whole or not at all, before the
            # run lets its lock go.
            for worker in workers:
                worker.join()
            self._over = True
        self._report(self._failure)

    def _report(self, error):
        """Hands on_fatal the error that ended the run, if any: a lost lock
        always; another unless the run was stopped, which cancels what was
        under way, and is no error."""
        if isinstance(error, _Lost):
            self.on_fatal(error.error)
        elif self._stopped or error is None:
            return
        elif isinstance(error, _WriteRefused):
            self.on_fatal(error.error, error.key)
        elif not isinstance(error, _backfill_leases.Stopped):
            self.on_fatal(error)

    def _fail(self, error):
        """The first error that ends the run is the run's; the other workers
        end too, and what their ends raise is no matter."""
        with self._lock:
            if self._failure is None:
                self._failure = error
        self._end()

    def _held_at_once(self, in_flight):
        """How many partitions may be under way at once, from the start of
        their request to the end of their write (a worker each). To an
        object store, twice the requests in flight, so that the next
        requests go out while the store takes its writes, and the tables
        waiting for it stay bounded. On a local disk a write is mostly work
        of this machine's, as a request's rows are: a worker more than
        requests in flight gains nothing there, and adds a thread to every
        turn of the interpreter's lock. A flat file is a whole day (many GB
        for option quotes), on the disk from its download to the end of its
        write (_store.day): a worker writes its day before it asks for
        another, so that no more days than requests in flight are ever
        held; its write is short beside its download."""
        if self.target.by_symbol and not _store_filesystem.is_local(self.fs):
            return 2 * in_flight
        return in_flight

    def _worker(self, keys, requests, writes, pools):
        try:
            with self._calls:
                ended = 0
                while not self._over:
                    key = keys.take(ended)
                    if key is None:
                        return
                    self._one(key, requests, writes, pools)
                    ended = 1
        except BaseException as e:
            self._fail(e)

    def _call(self, key):
        symbol, day = key
        target = self.target
        if target.by_symbol:
            fetch = getattr(self.client.market_data, target.method)
            return fetch(symbol, **{name: day for name in target.day_params}, **dict(target.params))
        # Pulled to the disk, and read and written a row group at a time.
        return _store_day.Pulled(lambda dest: self.client._flatfile_day(target.sec_type, target.req_type, day, dest),
                                 self.fs, self.path_of(key), self.temporaries)

    def _request(self, key, pools):
        """A partition's request, under one lease of each of the account's
        `pools` (None: none) held while it runs; none is sent once the
        run's lock is lost. A run that ends meanwhile ends a wait for the
        leases within its poll."""
        if pools is None:
            self._go_on()
            return self._call(key)
        with _backfill_leases.HeldLeases(self._ended) as held:
            held.take(pools, 1)
            # After the wait for the leases, which may be long.
            self._go_on()
            return self._call(key)

    def _write(self, key, fetched):
        where = _store_layout.where(self.target, key)
        if isinstance(fetched, _store_day.Pulled):
            return fetched.put(self.fs, self.path_of(key), self._file_schema, key[1], where,
                               before_put=self._go_on, made=self._made, stopped=self._ended,
                               rewritten=self._rewritten)
        schema = schema_of(self.target.list_class)
        table = empty_table(schema) if fetched is None else fetched.to_arrow()
        _store_layout.check_day(table, key[1], where)
        # Laid out as the file holds it, from the rows as they came: the
        # columns the folders name are left out, never made (a symbol
        # repeated on every row, only to be dropped, cost a small
        # partition's write a tenth of its lay-out).
        table = lay_out(table, self._file_schema, None, where)
        return table.num_rows, _store_write.put_table(self.fs, self.path_of(key), table, self.temporaries,
                                                      before_put=self._go_on, made=self._made,
                                                      rewritten=self._rewritten)

    def _go_on(self):
        """Raises _Lost once the run's lock is lost."""
        self._asked(self.check)

    def _rewritten(self):
        """Raises _Lost where the run's lock, read now, is lost: a partition
        the store found rewritten since the worker looked is put again only
        where it is not (a run that took the lock over wrote it, this run
        paused meanwhile; what a check trusting the last refresh would miss)."""
        self._asked(self.confirm if self.confirm is not None else self.check)

    @staticmethod
    def _asked(check):
        if check is not None:
            try:
                check()
            except vantrel.OrvalisError as e:
                raise _Lost(e) from None

    def _one(self, key, requests, writes, pools):
        started = time.monotonic()
        with requests:
            try:
                fetched = self._request(key, pools)
            except vantrel.NoDataFoundError:
                # A day the service has no rows for (a holiday) is done
                # too, as a file without rows.
                fetched = None
            except FATAL:
                raise
            except _store_day.WriteFailed as e:
                raise _WriteRefused(key, e.error) from None
            except vantrel.OrvalisError as e:
                self.on_result(key, None, None, time.monotonic() - started, _store_record.failure(e))
                return
        try:
            with writes:
                # A stop while the partition waited for its turn to write,
                # too, leaves it unwritten.
                if self._over:
                    return
                try:
                    rows, size = self._write(key, fetched)
                except (vantrel.SchemaMismatchError, _store_day.RowsFailed) as e:
                    error = e.error if isinstance(e, _store_day.RowsFailed) else e
                    self.on_result(key, None, None, time.monotonic() - started, _store_record.failure(error))
                    return
                except vantrel.OrvalisError as e:
                    raise _WriteRefused(key, e) from None
        finally:
            if isinstance(fetched, _store_day.Pulled):
                fetched.close()
        self.on_result(key, rows, size, time.monotonic() - started, None)
