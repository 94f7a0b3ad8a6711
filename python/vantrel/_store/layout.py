"""Where a vantrel.store dataset keeps what: its name, its partitions'
paths (Hive-style, so that pyarrow, polars, DuckDB, Dask and Spark read it
as it is), its record and lock beside it, and the one listing of the
dataset a run reads to know what is there.

    ROOT/<method>/symbol=<SYMBOL>/date=<YYYYMMDD>/part-0.parquet
    ROOT/flatfile-<sec>-<req>/date=<YYYYMMDD>/part-0.parquet
    ROOT/_vantrel/<dataset>.json    the record
    ROOT/_vantrel/<dataset>.lock    the lock
    ROOT/_vantrel/tmp/<dataset>/    partitions being written

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import dataclasses
import datetime
import functools
import os
import random
import re
import sys
import urllib.parse

import vantrel
from vantrel import _scratch
from vantrel._store import filesystem as _store_filesystem

PART_FILE = "part-0.parquet"
META_FOLDER = "_vantrel"
# A file is written under a hidden name that does not end in ".parquet", in
# its dataset's temporaries' folder: a glob or a dataset's discovery would
# skip a partition's beside its place, but polars' scan of the dataset's
# folder fails on any file that is not Parquet, and a run that was killed
# leaves one behind. The dataset's record is written there too, so that a
# run that starts, holding the dataset's lock, clears whatever a killed one
# was writing. The folder is on the same file system, so the rename into
# place is one. A flat-file day is pulled and written beside a temporary's
# name there (_store.day), under the core's names for its download and its
# output beside it, which only the core makes and tells (vantrel._scratch):
# each says its owner, and what an owner gone left is cleared by the next
# run and by every maker of such files there (clear_dead), a live one's
# kept.
_TEMPORARY = re.compile(r"\.[^/]+\.[0-9a-f]{16}\.tmp")


@dataclasses.dataclass(frozen=True)
class Target:
    """What a dataset holds: a history method's ticks with its fixed
    parameters, or one (sec_type, req_type) pair's flat files."""

    name: str
    list_class: str
    method: str | None = None
    day_params: tuple = ()
    params: tuple = ()  # (name, value) pairs, sorted
    sec_type: str | None = None
    req_type: str | None = None

    @property
    def by_symbol(self):
        return self.method is not None


def history(method, list_class, day_params, params):
    return Target(name=method, list_class=list_class, method=method, day_params=tuple(day_params),
                  params=tuple(sorted(params.items())))


def flat_files(sec_type, req_type, list_class):
    return Target(name=f"flatfile-{sec_type.lower()}-{req_type.lower()}", list_class=list_class,
                  sec_type=sec_type, req_type=req_type)


def where(target, key):
    """The partition of (symbol, YYYYMMDD) as a message names it."""
    symbol, day = key
    if target.by_symbol:
        return f"{target.method} {symbol} {day}"
    return f"flat file {target.sec_type} {target.req_type} {day}"


def date_of(day):
    """The datetime.date of a partition's YYYYMMDD."""
    return datetime.date(int(day[:4]), int(day[4:6]), int(day[6:]))


def join(*parts):
    return "/".join(part.rstrip("/") for part in parts if part)


@dataclasses.dataclass(frozen=True)
class Paths:
    """Where a dataset keeps what, in its root: its folder, its record, its
    lock and the folder of its files being written."""

    dataset: str
    record: str
    lock: str
    temporaries: str

    def partition(self, symbol, day):
        """The file of (symbol, YYYYMMDD) (symbol None for flat files)."""
        return partition_in(self.dataset, symbol, day)


def paths(root, name):
    """The Paths of the dataset `name` (a Target's) in the root at `root`."""
    return Paths(dataset=join(root, name), record=join(root, META_FOLDER, f"{name}.json"),
                 lock=join(root, META_FOLDER, f"{name}.lock"), temporaries=join(root, META_FOLDER, "tmp", name))


def partition_in(dataset, symbol, day):
    """The file of (symbol, YYYYMMDD) in the dataset's folder `dataset`
    (symbol None for flat files). A symbol is percent-encoded as Hive
    partitioning reads it back ("BRK/B" is one folder, "symbol=BRK%2FB")."""
    date = f"date={day}"
    if symbol is None:
        return join(dataset, date, PART_FILE)
    return join(symbol_folder(dataset, symbol), date, PART_FILE)


def symbol_folder(dataset, symbol):
    """The folder of a symbol's partitions in the dataset's folder `dataset`."""
    return join(dataset, f"symbol={urllib.parse.quote(symbol, safe='')}")


def partition_columns(by_symbol):
    """The columns a dataset's folders name, which its files leave out."""
    return ("symbol", "date") if by_symbol else ("date",)


@functools.lru_cache(maxsize=None)
def file_schema(schema, by_symbol):
    """The columns of a dataset's files, of a tick list's `schema`
    (_backfill.schema.schema_of): those its folders do not name. One object
    for each, however many runs ask: lay_out keeps its plans by the schema
    laid out to, which a new one every run would add to for good."""
    import pyarrow as pa

    named = partition_columns(by_symbol)
    return pa.schema([field for field in schema if field.name not in named])


def file_table(table, symbol, day, where):
    """A partition of (symbol, YYYYMMDD) (symbol None for flat files), laid
    out or as it came, without the columns its folders name, which a file
    holds only in the rest of its schema (file_schema). Every
    reader of the dataset takes those from the folders, and pandas, pyarrow's
    read_table and Dask refuse a file that holds them too (each infers its
    own type for a folder's value, a dictionary or a plain one, which no
    type in the file can match for all of them). So a row's date is its
    folder's (check_day). A table laid out to file_schema next needs only
    check_day: the lay-out leaves out the columns the schema does not name."""
    check_day(table, day, where)
    names = table.schema.names
    return table.drop_columns([name for name in partition_columns(symbol is not None) if name in names])


def check_day(table, day, where):
    """Refuses a partition of YYYYMMDD `day` holding rows of another day
    with SchemaMismatchError naming the partition (`where`); a row without
    a date, 0 as the service sends it, takes its folder's."""
    import pyarrow.compute as pc

    index = table.schema.get_field_index("date")
    if index < 0:
        return
    dated = table.column(index)
    wanted = int(day)
    if _all_equal(dated, wanted):
        return
    bounds = pc.min_max(dated)
    low, high = bounds["min"].as_py(), bounds["max"].as_py()
    if low is not None and not low == high == wanted:
        others = pc.filter(dated, pc.and_(pc.not_equal(dated, 0), pc.not_equal(dated, wanted)))
        if len(others):
            raise vantrel.SchemaMismatchError(
                f"{where}: a row of {others[0].as_py()} among the rows of {day}; a partition holds its day's "
                "rows only")


# The most rows whose day _all_equal tells: a larger partition's compute
# call costs its turn at the interpreter's lock nothing beside its work,
# and a compare of bytes would copy the column (a day's flat file holds
# millions of rows).
_ALL_EQUAL_ROWS = 1 << 16


def _all_equal(column, value):
    """Whether every row of `column` holds `value`, told by its bytes, for
    a column of int32 without nulls of at most _ALL_EQUAL_ROWS rows (else
    False: not told). A compute call lets the interpreter's lock go and
    waits to have it back, which in a run of small partitions, other
    threads queued for the lock, cost a partition more than the check's own
    work; a compare of bytes keeps it."""
    import pyarrow as pa

    if not pa.types.is_int32(column.type) or column.null_count or len(column) > _ALL_EQUAL_ROWS:
        return False
    for chunk in column.chunks:
        rows = len(chunk)
        if rows and bytes(memoryview(chunk.buffers()[1])[4 * chunk.offset:4 * (chunk.offset + rows)]) != \
                value.to_bytes(4, sys.byteorder, signed=True) * rows:
            return False
    return True


# The random part of the temporaries' names. The library's own generator,
# seeded from the system's and again in a forked child, so that a program
# seeding Python's (as many do, for their own results) gives two processes
# no same names. Nothing is kept secret by a name (a write refuses any file
# found at its name), and asking the system for each cost a call that lets
# the interpreter's lock go.
_NAMES = random.Random()
os.register_at_fork(after_in_child=_NAMES.seed)


def temporary_name(final_path):
    """The name a file is written under before it is renamed to `final_path`:
    one no other writer picks (_NAMES)."""
    return f".{final_path.rpartition('/')[2]}.{_NAMES.getrandbits(64):016x}.tmp"


def run_mark(temporaries, run):
    """The file by which the workers of run `run` (a hex id) tell that they
    see its store: in the dataset's temporaries' folder (the folder
    `temporaries`), which no reader takes for the dataset, under a name a
    starting run clears."""
    return join(temporaries, f".run.{run[:16]}.tmp")


def temporaries(fs, folder):
    """The files being written (partitions, the record) that a run left
    behind in a dataset's temporaries' folder, `folder`: this module's
    names, and the core's of an earlier release, which say no owner. The
    core's that do are clear_dead's."""
    try:
        found = fs.ls(folder, detail=False)
    except FileNotFoundError:
        return []
    except Exception as e:
        raise _store_filesystem.read_failed(fs, folder, e, "the listing") from None
    return [path for path in found if _TEMPORARY.fullmatch(name := path.rpartition("/")[2])
            or _scratch.owner_of(name) == ""]


def clear_dead(fs, folder, untold_is_gone=False):
    """Clears from the local folder `folder` the core's scratch that owners
    gone left (vantrel._scratch.clear_dead), and with `untold_is_gone` what
    this process cannot tell alive; a folder on an object store holds
    none."""
    if _store_filesystem.is_local(fs):
        _scratch.clear_dead(folder, untold_is_gone=untold_is_gone)


def clear_dead_scratch_directory():
    """Clears from this machine's scratch directory (TMPDIR as the core
    reads it) what owners gone left there: the days a killed run pulled on
    their way to an object store, a killed pull's rows road download, and
    an earlier release's left-overs once a day old."""
    _scratch.clear_scratch_directory()


def list_dataset(fs, path, by_symbol):
    """The sizes of the dataset's partitions at `path` by (symbol, YYYYMMDD)
    (symbol None for flat files), from one listing (a few LIST pages on an
    object store, never a request per partition; on a local file system one
    walk of its folders and a look at each file's last bytes); a dataset
    not made yet is empty."""
    if _store_filesystem.is_local(fs):
        return _listed_locally(fs, path, by_symbol)
    try:
        found = fs.find(path, detail=True, withdirs=False)
    except FileNotFoundError:
        found = {}
    except Exception as e:
        raise _store_filesystem.read_failed(fs, path, e, "the listing") from None
    done = {}
    prefix = path.rstrip("/") + "/"
    for full, info in found.items():
        if not full.startswith(prefix):
            continue
        parts = full[len(prefix):].split("/")
        key = _partition_key(parts[:-1], by_symbol)
        if key is not None and parts[-1] == PART_FILE:
            done[key] = int(info.get("size") or 0)
    return done


def _listed_locally(fs, path, by_symbol):
    """list_dataset on a local file system: fsspec's find would stat each
    file and make a dict of it, and each is opened for its tail anyway."""
    done = {}

    def walk(folder, names):
        if len(names) == (2 if by_symbol else 1):
            key = _partition_key(names, by_symbol)
            if key is not None:
                size = _whole_size(f"{folder}/{PART_FILE}")
                if size is not None:
                    done[key] = size
            return
        try:
            with os.scandir(folder) as entries:
                below = [entry.name for entry in entries if entry.is_dir()]
        except (FileNotFoundError, NotADirectoryError):
            return  # not made yet, or gone meanwhile
        except OSError as e:
            raise _store_filesystem.read_failed(fs, folder, e, "the listing") from None
        for name in below:
            walk(f"{folder}/{name}", [*names, name])

    walk(path.rstrip("/") or path, [])
    return done


_PARQUET_MAGIC = b"PAR1"


def _whole_size(path):
    """The size of the file at `path`, or None where there is none or it is
    not whole. A partition is renamed into place whole, but not flushed to
    the disk first: after a crash of the machine its file may be empty or
    cut short, which its trailing magic tells. What another user of a
    ROOT they share put there (a FIFO, whose open would wait for a writer)
    is opened without waiting, and is none."""
    try:
        fd = _store_filesystem.open_regular(path)
    except OSError:
        return None
    try:
        size = os.fstat(fd).st_size
        if size < len(_PARQUET_MAGIC) or os.pread(fd, len(_PARQUET_MAGIC), size - len(_PARQUET_MAGIC)) != \
                _PARQUET_MAGIC:
            return None
        return size
    except OSError:
        return None
    finally:
        os.close(fd)


def rows_in(fs, path):
    """The rows of the partition file at `path` on `fs`, from its footer
    alone; what the file system or the footer's read raises goes through."""
    import pyarrow.parquet as pq

    with fs.open(path, "rb") as source:
        return pq.read_metadata(source).num_rows


def _partition_key(folders, by_symbol):
    if by_symbol:
        if len(folders) != 2 or not folders[0].startswith("symbol="):
            return None
        symbol, date = urllib.parse.unquote(folders[0][len("symbol="):]), folders[1]
    else:
        if len(folders) != 1:
            return None
        symbol, date = None, folders[0]
    if not re.fullmatch(r"date=\d{8}", date):
        return None
    return symbol, date[len("date="):]
