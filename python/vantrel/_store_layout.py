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
import re
import urllib.parse

PART_FILE = "part-0.parquet"
META_FOLDER = "_vantrel"
# A file is written under a hidden name that does not end in ".parquet", in
# its dataset's temporaries' folder: a glob or a dataset's discovery would
# skip a partition's beside its place, but polars' scan of the dataset's
# folder fails on any file that is not Parquet, and a run that was killed
# leaves one behind. The dataset's record is written there too, so that a
# run that starts clears whatever a killed one was writing. The folder is on
# the same file system, so the rename into place is one.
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


def dataset_path(root, target):
    return join(root, target.name)


def record_path(root, target):
    return join(root, META_FOLDER, f"{target.name}.json")


def lock_path(root, target):
    return join(root, META_FOLDER, f"{target.name}.lock")


def partition_path(root, target, symbol, day):
    return partition_in(dataset_path(root, target), symbol, day)


def partition_in(dataset, symbol, day):
    """The file of (symbol, YYYYMMDD) in the dataset's folder `dataset`
    (symbol None for flat files). A symbol is percent-encoded as Hive
    partitioning reads it back ("BRK/B" is one folder, "symbol=BRK%2FB")."""
    date = f"date={day}"
    if symbol is None:
        return join(dataset, date, PART_FILE)
    return join(dataset, f"symbol={urllib.parse.quote(symbol, safe='')}", date, PART_FILE)


def temporary_folder(root, target):
    return join(root, META_FOLDER, "tmp", target.name)


def temporary_name(final_path):
    """The name a file is written under before it is renamed to `final_path`."""
    import secrets

    return f".{final_path.rpartition('/')[2]}.{secrets.token_hex(8)}.tmp"


def run_mark(temporaries, run):
    """The file by which the workers of run `run` (a hex id) tell that they
    see its store: in the dataset's temporaries' folder (the folder
    `temporaries`), which no reader takes for the dataset, under a name a
    starting run clears."""
    return join(temporaries, f".run.{run[:16]}.tmp")


def temporaries(fs, root, target):
    """The files being written (partitions, the record) that a run left behind."""
    try:
        found = fs.ls(temporary_folder(root, target), detail=False)
    except FileNotFoundError:
        return []
    return [path for path in found if _TEMPORARY.fullmatch(path.rpartition("/")[2])]


def list_dataset(fs, path, by_symbol):
    """The sizes of the dataset's partitions at `path` by (symbol, YYYYMMDD)
    (symbol None for flat files), from one listing (a few LIST pages on an
    object store, never a request per partition) and, on a local file
    system, a look at each file's last bytes; a dataset not made yet is
    empty."""
    try:
        found = fs.find(path, detail=True, withdirs=False)
    except FileNotFoundError:
        found = {}
    done, files = {}, []
    prefix = path.rstrip("/") + "/"
    for full, info in found.items():
        if not full.startswith(prefix):
            continue
        parts = full[len(prefix):].split("/")
        key = _partition_key(parts[:-1], by_symbol)
        if key is None:
            continue
        if parts[-1] == PART_FILE:
            done[key] = int(info.get("size") or 0)
            files.append((key, full))
    from vantrel._store_write import is_local

    if is_local(fs):
        # A partition is renamed into place whole, but not flushed to the
        # disk first: after a crash of the machine its file may be empty or
        # cut short, which its trailing magic tells at the cost of a read.
        for key, full in files:
            if not _ends_whole(full):
                del done[key]
    return done


_PARQUET_MAGIC = b"PAR1"


def _ends_whole(path):
    try:
        with open(path, "rb") as source:
            source.seek(-len(_PARQUET_MAGIC), 2)
            return source.read() == _PARQUET_MAGIC
    except OSError:
        return False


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
