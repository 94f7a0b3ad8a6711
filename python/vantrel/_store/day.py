"""A flat-file day as a Parquet file, never whole in memory: pulled to this
machine's disk, then read a row group at a time as the core decodes it and
written as it comes, so that what a write holds is a row group, not the
day (a day of option quotes is many times a machine's memory as rows).
The command line's `-o FILE.parquet` writes one so; vantrel.store's
engines write a partition of flat files so, put in place whole or not at
all as every partition is.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import contextlib
import os

import vantrel
from vantrel import _scratch
from vantrel._backfill import leases as _backfill_leases
from vantrel._backfill.schema import lay_out
from vantrel._store import filesystem as _store_filesystem, layout as _store_layout, write as _store_write

# The rows of a row group: the most of the day a write holds at a time, as
# Arrow columns (about 100 bytes a row) and once more while pyarrow encodes
# them.
ROW_GROUP = 1 << 17


def batches(day):
    """The rows of `day` (a client's _FlatFileDay) as the core decodes
    them, ROW_GROUP at a time; the first always comes."""
    return iter(lambda: day.next_table(ROW_GROUP), None)


def write(day, tables):
    """Writes `tables` (pyarrow tables of one schema, at least one: the
    rows of `day`, a client's _FlatFileDay, as the file holds them) into
    the day's output as a Parquet file, a row group each, and puts it at
    the day's path once complete; returns the path. A failure, Ctrl-C
    among them, leaves the path as it was."""
    import pyarrow.parquet as pq

    writer = None
    try:
        tables = iter(tables)
        table = next(tables)
        # The writer writes into the day's output, whose failures name the
        # path.
        writer = pq.ParquetWriter(day, table.schema, **_store_write.parquet_options(table.schema))
        writer.write_table(table)
        for table in tables:
            writer.write_table(table)
    except BaseException:
        # Dropped first, so that the writer's close (its footer) writes
        # nothing anywhere and adds no error of its own.
        day.discard()
        if writer is not None:
            with contextlib.suppress(Exception):
                writer.close()
        raise
    writer.close()
    return day.commit()


class RowsFailed(Exception):
    """What a day's rows met as they were read or laid out (`error`, the
    library's): the partition's failure, where what its write met is the
    store's."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


class WriteFailed(Exception):
    """The store's refusal (`error`, the library's, naming the partition)
    of a day's file as it was pulled: no later partition would fare
    better."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


class Pulled:
    """A day pulled for the partition at `path` on `fs`, on this machine's
    disk: on a local file system, beside a temporary's name in the
    dataset's temporaries' folder `temporaries`; on an object store, in a
    scratch folder of the core's in TMPDIR, removed once the day goes. Both
    places are first cleared of what owners gone (a killed run, a killed
    worker) left there, the core's scratch telling its owner; a live one's
    is kept. `pull(dest)` is the client's _flatfile_day of it, its output
    at the local path `dest`. NoDataFoundError goes through; the file
    system's refusal is WriteFailed."""

    def __init__(self, pull, fs, path, temporaries):
        self.local = _store_filesystem.is_local(fs)
        if self.local:
            _store_layout.clear_dead(fs, temporaries)
            dest = f"{temporaries}/{_store_layout.temporary_name(path)}"
        else:
            try:
                # Removed however the day goes, when the object does at the
                # latest: a write that never came (its run stopped) drops it
                # unread.
                self._folder = _scratch.make_folder("vantrel-store")
            except vantrel.LocalFileError as e:
                raise WriteFailed(_store_filesystem.write_failed(fs, path, e)) from None
            dest = os.path.join(self._folder.path, _store_layout.PART_FILE)
        try:
            self.day = pull(dest)
        except vantrel.LocalFileError as e:
            self.close()
            raise WriteFailed(_store_filesystem.write_failed(fs, path, e)) from None
        except BaseException:
            self.close()
            raise

    def close(self):
        """Lets the day and its files go."""
        day = self.__dict__.pop("day", None)
        if day is not None:
            day.discard()
        if not self.local:
            self._folder.remove()

    def put(self, fs, path, schema, date, where, before_put=None, made=None, stopped=None, rewritten=None):
        """Writes the day's rows, each row group checked to be of `date`
        (YYYYMMDD) and laid out as `schema`, to `path` as put_table puts a
        partition (`before_put`, `made`, `rewritten` as it takes them), and lets the day
        go; returns (rows, bytes). What the rows meet is RowsFailed, naming
        the partition (`where`); what the write meets, the library's error
        naming `path`. `stopped()` (None: never) tells between row groups
        that the run ended: _backfill_leases.Stopped then, nothing put."""
        rows = 0

        def laid_out():
            nonlocal rows
            try:
                for table in batches(self.day):
                    if stopped is not None and stopped():
                        raise _backfill_leases.Stopped
                    _store_layout.check_day(table, date, where)
                    table = lay_out(table, schema, None, where)
                    rows += table.num_rows
                    yield table
            except vantrel.OrvalisError as e:
                raise RowsFailed(e) from None

        try:
            try:
                written = write(self.day, laid_out())
            except vantrel.LocalFileError as e:
                raise _store_filesystem.write_failed(fs, path, e) from None
            return rows, _store_write.put_file(fs, path, written, before_put=before_put, made=made,
                                              rewritten=rewritten)
        finally:
            self.close()
