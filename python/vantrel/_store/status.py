"""How far each dataset of a vantrel.store root has got, for the command
line's `status`: every partition the dataset's record asks for (each ask's
symbols on its days; days not over left out, and so are those an earlier
release may have asked for before they were over, until a run fetches
them) counted as done (a file with rows), empty (a file without rows),
failed (its last attempt failed, and no file) or missing, the missing ones
listed. A record that cannot be read is named with its error, and the
others are counted still.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import concurrent.futures
import dataclasses
import datetime
import functools

import vantrel
from vantrel import _threads
from vantrel._store import (eastern as _store_eastern, filesystem as _store_filesystem, layout as _store_layout,
                            record as _store_record, write as _store_write)


@dataclasses.dataclass(frozen=True)
class DatasetStatus:
    """A dataset's counts; `error` is why its record could not be read
    (its counts then 0 and its days None), else None; `missing_partitions`
    the (symbol, date) of each counted missing (symbol None for flat
    files), by symbol and day."""

    dataset: str
    done: int
    empty: int
    missing: int
    failed: int
    first: datetime.date | None
    last: datetime.date | None
    error: str | None = None
    missing_partitions: tuple = ()


def statuses(root, *, storage_options=None):
    """One DatasetStatus per .json file under ROOT/_vantrel/, by name; a
    ROOT that is a dataset's folder is refused, as a run refuses it."""
    fs, path = _store_filesystem.file_system(root, storage_options)
    _store_record.refuse_a_dataset_s_folder(fs, path, root)
    folder = _store_layout.join(path, _store_layout.META_FOLDER)
    # Listed past the file system's cache, as the records are read: another
    # host may have made a dataset since this process last looked.
    fs.invalidate_cache(folder)
    try:
        names = sorted(entry.rpartition("/")[2][:-len(".json")] for entry in fs.ls(folder, detail=False)
                       if entry.endswith(".json"))
    except FileNotFoundError:
        names = []
    except Exception as e:
        raise _store_filesystem.read_failed(fs, folder, e, "the listing") from None
    today = f"{_store_eastern.today():%Y%m%d}"
    return [_status(fs, path, name, today) for name in names]


def _status(fs, path, name, today):
    try:
        record = _store_record.read(fs, _store_layout.paths(path, name).record)
    except vantrel.OrvalisError as e:
        return DatasetStatus(dataset=name, done=0, empty=0, missing=0, failed=0, first=None, last=None, error=str(e))
    by_symbol = record["kind"] == "history"
    dataset = _store_layout.paths(path, name).dataset
    listing = _store_layout.list_dataset(fs, dataset, by_symbol)
    failures = _store_record.failures(record)
    # A day an earlier release may have asked for before it was over is
    # not asked, as this release asks for none, until a run fetches it.
    early = _store_record.asked_early(record)
    wanted = [key for key in _store_record.asked(record)
              if key[1] < today and (key not in early or key in listing or key in failures)]
    present = [key for key in wanted if key in listing]
    # Only a file small enough to hold no rows has its footer read (on an
    # object store a GET each): the listing has every file's size.
    at_most = _empty_at_most(record)
    small = [key for key in present if at_most is None or listing[key] <= at_most]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        # Its threads start as the reads are handed out, all at once.
        with _threads.signals_blocked():
            reading = pool.map(lambda key: _rows(fs, dataset, key), small)
        rows = list(reading)
    empty = sum(1 for count in rows if count == 0)
    failed = sum(1 for key in wanted if key not in listing and key in failures)
    missing = sorted((key for key in wanted if key not in listing and key not in failures),
                     key=lambda key: (key[0] or "", key[1]))
    dates = sorted({day for _, day in wanted})
    return DatasetStatus(dataset=name, done=len(present) - empty, empty=empty, missing=len(missing), failed=failed,
                         first=_store_layout.date_of(dates[0]) if dates else None,
                         last=_store_layout.date_of(dates[-1]) if dates else None,
                         missing_partitions=tuple((symbol, _store_layout.date_of(day)) for symbol, day in missing))


# How much larger than the empty file of its schema, as this version writes
# it, a file without rows may be: one written by another version of pyarrow
# or of the library (a longer "created by", other metadata). The bound is
# that of the widest form, the files written before they left out their
# folders' columns: a file of a row or two of today's form may fall below
# it and have its footer read, which costs a read and counts it right.
_EMPTY_MARGIN = 1.25


@functools.lru_cache(maxsize=None)
def _empty_size(list_class):
    from vantrel._backfill.schema import empty_table, laid_out_schema, schema_of

    return len(_store_write._parquet(empty_table(laid_out_schema(schema_of(list_class)))))


def _empty_at_most(record):
    """The size a file of the dataset of `record` may have and hold no rows:
    that of the empty file of its ticks' whole schema (the partitions'
    columns included, the widest form the library writes) with a margin;
    None where this version does not know the dataset's ticks (every
    footer is read then)."""
    from vantrel._backfill import args as _backfill_args

    try:
        if record["kind"] == "history":
            list_class = _backfill_args.history_method(record["method"], None).list_class
        else:
            list_class = _backfill_args.flat_file_pair(record["sec_type"], record["req_type"])[2]
    except vantrel.InvalidParameterError:
        return None
    return int(_empty_size(list_class) * _EMPTY_MARGIN)


def _rows(fs, dataset, key):
    path = _store_layout.partition_in(dataset, *key)
    try:
        return _store_layout.rows_in(fs, path)
    except Exception as e:
        raise _store_filesystem.read_failed(fs, path, e) from None
