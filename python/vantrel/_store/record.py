"""A vantrel.store dataset's record, ROOT/_vantrel/<dataset>.json: what the
dataset holds (the method or the flat-file pair and its fixed parameters),
the schema and library version its files were written with, what its runs
asked for, and the partitions whose last attempt failed, each with its
error.

What the runs asked for is kept as asks, each some symbols on some days
(every symbol on every day of it; a flat-file dataset's asks have days
only): a run's ask is merged into one of the same symbols (their days
united) or of the same days (their symbols united), and is kept apart
from the others otherwise, so that a symbol added from one day on, or
another symbol on other days, asks for nothing the runs did not. Format 1
kept the symbols and the days as two unions; such a record reads as the
one ask of both, as it was counted, and is written back in this form. A
vantrel of format 1, which reads no format, adds its runs to a record of
this one as those two fields beside the asks: they read as one more ask,
and are left out when the record is written.

A release before RULED asked for days not over too (a daily job's today
at 18:30), which no later run of a symbol the job dropped fetches. A
record such a release wrote last reads with the last day of each ask
noted as one it may have asked early (`asked_early`, kept with the ask
when it is written and merged), where that day may not have been over
when the record was written: on or after New York's day of the record's
time on the store (the store's clock, which stamps the write, and not
this machine's). Such a day counts as asked only once it is on disk or
failed, as a day not over is not asked in this release, until a run of
this one asks for it again. A last day before the record's day was over
when it was asked for, and a run that stopped short of it left it
missing.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import json
import os
import re

import vantrel
from vantrel._backfill import args as _backfill_args
from vantrel._store import eastern as _store_eastern, filesystem as _store_filesystem, layout as _store_layout, \
    write as _store_write

FORMAT = 2
# The first release whose runs ask for days over only.
RULED = (0, 6, 0)

_DAY = re.compile(r"\d{8}")


class _Damaged(ValueError):
    """A record that is valid JSON but not of a record's shape."""


def read(fs, path):
    """The record at `path` in this version's form, or None where there is
    none yet. A record of an older format keeps the `format` it was read in
    until asked_for updates it, so that a run writes it back. A file that is
    not a record of this version's shape or of an older one is refused,
    naming the field, before the run sends anything."""
    # Read past the file system's cache: another host may have rewritten
    # the record since this process last looked (s3fs then fails the read).
    fs.invalidate_cache(path)
    try:
        # Another member of a group sharing a local ROOT may have put a
        # FIFO at its name: read without waiting, no regular file refused.
        text = _store_filesystem.cat_fixed(fs, path)
    except FileNotFoundError:
        return None
    except Exception as e:
        raise _store_filesystem.read_failed(fs, path, e) from None
    shown = _store_filesystem.shown(fs, path)
    try:
        record = json.loads(text)
        if not isinstance(record, dict):
            raise _Damaged(f"expected an object, got {_json_type(record)}")
        format = _field(record, "format", _format)
        if format > FORMAT:
            raise vantrel.OrvalisError(f"{shown}: written by a newer vantrel (record format {format}; this version "
                                       f"reads up to {FORMAT}): upgrade vantrel to run on this dataset")
        _check_shape(record, path.rpartition("/")[2].removesuffix(".json"))
    except ValueError as e:
        raise vantrel.OrvalisError(f"{shown}: not a dataset record: {e}") from None
    if format == 1 or "symbols" in record or "dates" in record:
        record = _from_format_1(record)
    if _release(record["version"]) < RULED:
        since = _day_written(fs, path)
        record = {**record, "asks": [_early(ask, [day for day in ask["dates"][-1:] if day >= since])
                                     for ask in record["asks"]]}
    return record


def _day_written(fs, path):
    """The day (YYYYMMDD) in New York when the record at `path` was last
    written, by the store's clock: a day before it was over when that
    write asked for it. "" where the store tells no time: any day may not
    have been over then. Without a time zone database, taken on the late
    side: a day taken too early would excuse one that was over."""
    written = _store_write.stamped(fs, path)
    return f"{_store_eastern.day(written, late=True):%Y%m%d}" if written else ""


def _release(version):
    """`version` as (major, minor, patch); (0, 0, 0) where it is none."""
    found = re.match(r"(\d+)\.(\d+)\.(\d+)", version)
    return tuple(int(part) for part in found.groups()) if found else (0, 0, 0)


def _early(ask, days):
    """`ask` with `days` noted among those it may have asked early."""
    early = sorted(set(ask.get("asked_early", ())) | set(days))
    return {**ask, "asked_early": early} if early else ask


def refuse_a_dataset_s_folder(fs, path, root):
    """Refuses `root` (at `path` on `fs`) where it is the folder of a
    dataset of the store above it, one whose record is that store's
    _vantrel/<dataset>.json, or a partition's folder inside it (symbol=S,
    date=YYYYMMDD): a store in it would be more folders of that dataset,
    whose rows a reader's discovery would count with the dataset's."""
    from vantrel import _endpoints

    if _store_filesystem.is_local(fs):
        path = os.path.normpath(path)  # "x/." is x
    # The partitions' folders a dataset's holds: symbol=S/date=D of a
    # method's, date=D of a flat-file one's.
    inner, folder = [], path
    while len(inner) < 2:
        head, _, last = folder.rpartition("/")
        if not head or not _partition_folder(last, inner):
            break
        inner.append(last)
        folder = head
    parent, _, name = folder.rpartition("/")
    flat_file = name.startswith("flatfile-")
    # A dataset is named as a method or a flat-file pair: any other name
    # costs no look-up (on an object store, a request).
    if not parent or not (flat_file or _endpoints.history_method(name) is not None):
        return
    if inner and not inner[-1].startswith("date=" if flat_file else "symbol=") or len(inner) > (1 if flat_file else 2):
        return
    try:
        found = fs.exists(_store_layout.paths(parent, name).record)
    except Exception:
        return  # a parent this user may not read holds no store of theirs
    if not found:
        return
    given = os.fspath(root) if _store_filesystem.is_local(fs) else _store_filesystem.shown(fs, path)
    what = "a folder inside the folder" if inner else "the folder"
    raise _backfill_args.refuse(f"{given} is {what} of dataset {name}: give its store, "
                                f"{_store_named(given, len(inner) + 1, _store_filesystem.shown(fs, parent))}")


def _partition_folder(name, inner):
    """Whether `name` is a partition's folder above those of `inner` (the
    folders below it, the deepest first): a date=D one's symbol=S, or the
    deepest one."""
    if not inner:
        day = name.removeprefix("date=")
        return name.startswith("symbol=") or day != name and _DAY.fullmatch(day) is not None
    return inner[-1].startswith("date=") and name.startswith("symbol=")


def _store_named(given, up, resolved):
    """The store `up` folders above `given`, as the user wrote it where the
    words allow ("ticks/"), else the parent of the path it resolved to
    (`resolved`: "." in a dataset's folder names no folder)."""
    parts = given.rstrip("/").split("/")
    if any(part in ("", ".", "..") for part in parts[-up:]) or len(parts) < up:
        return resolved.rstrip("/") + "/"
    kept = parts[:-up]
    return "/".join(kept) + "/" if kept else "./"


def _json_type(value):
    if value is None:
        return "null"
    for kind, name in ((bool, "true or false"), ((int, float), "a number"), (str, "a text"), (list, "a list"),
                       (dict, "an object")):
        if isinstance(value, kind):
            return name
    return type(value).__name__


def _field(record, name, expected, where=""):
    value = record.get(name)
    if not expected(value):
        got = "nothing" if name not in record else _json_type(value)
        raise _Damaged(f"{where}{name}: expected {expected.__doc__}, got {got}")
    return value


def _format(value):
    """a whole number from 1"""
    return type(value) is int and value >= 1


def _text(value):
    """a text"""
    return isinstance(value, str)


def _texts(value):
    """a list of texts"""
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _symbols(value):
    """a list of symbols (texts), not empty"""
    return _texts(value) and len(value) > 0


def _days(value):
    """a list of days (YYYYMMDD texts)"""
    return isinstance(value, list) and all(isinstance(item, str) and _DAY.fullmatch(item) for item in value)


def _object(value):
    """an object"""
    return isinstance(value, dict)


def _columns(value):
    """a list of objects of name and type (texts)"""
    return isinstance(value, list) and all(
        isinstance(item, dict) and isinstance(item.get("name"), str) and isinstance(item.get("type"), str)
        for item in value)


def _list(value):
    """a list"""
    return isinstance(value, list)


def _check_shape(record, name):
    kind = record.get("kind")
    if kind not in ("history", "flatfile"):
        raise _Damaged(f"kind: expected \"history\" or \"flatfile\", got {_json_type(kind)}")
    if _field(record, "dataset", _text) != name:
        raise _Damaged(f"dataset: {record['dataset']!r} is not the dataset of its file, {name!r}")
    for field in ("method",) if kind == "history" else ("sec_type", "req_type"):
        _field(record, field, _text)
    _field(record, "params", _object)
    _field(record, "schema", _columns)
    _field(record, "version", _text)
    for i, entry in enumerate(_field(record, "failed", _list)):
        if not (isinstance(entry, dict) and (isinstance(entry.get("symbol"), str) if kind == "history"
                                             else entry.get("symbol") is None)
                and isinstance(entry.get("date"), str) and _DAY.fullmatch(entry["date"])
                and isinstance(entry.get("error"), str)):
            symbol = "a symbol (a text)" if kind == "history" else "no symbol"
            raise _Damaged(f"failed[{i}]: expected an object of {symbol}, a date (YYYYMMDD) and an error (a text), "
                           f"got {_json_type(entry)}")
    if record["format"] == 1 or "symbols" in record or "dates" in record:
        if kind == "history":
            _field(record, "symbols", _texts)
        _field(record, "dates", _days)
        if record["format"] == 1:
            return
    for i, ask in enumerate(_field(record, "asks", _list)):
        if not isinstance(ask, dict):
            raise _Damaged(f"asks[{i}]: expected an object, got {_json_type(ask)}")
        if kind == "history":
            _field(ask, "symbols", _symbols, f"asks[{i}].")
        elif "symbols" in ask:
            raise _Damaged(f"asks[{i}].symbols: a flat-file dataset's ask has days only")
        _field(ask, "dates", _days, f"asks[{i}].")
        if "asked_early" in ask:
            _field(ask, "asked_early", _days, f"asks[{i}].")


def _from_format_1(record):
    """A record with the fields of format 1 (the symbols and the days as
    two unions) with them as the ask of every symbol on every day they
    counted: its one ask, or one more beside the asks of a record of this
    format that a vantrel of format 1 ran on."""
    current = {name: value for name, value in record.items() if name not in ("symbols", "dates")}
    symbols = record.get("symbols") if record["kind"] == "history" else None
    asks = record.get("asks", [])
    current["asks"] = _merged(asks, _ask(symbols, record["dates"])) if record["dates"] and symbols != [] else asks
    return current


def schema_fields(schema):
    return [{"name": field.name, "type": str(field.type)} for field in schema]


def _jsonable(value):
    """A fixed parameter as the record keeps it (and compares it)."""
    return json.loads(json.dumps(value, default=str))


def _rowless(target):
    """The parameters of the dataset's method that change no row (a
    request's timeout), as the endpoint table marks them: neither recorded
    nor compared, so that a resume may give another; a record written
    before they were left out may hold them."""
    if not target.by_symbol:
        return frozenset()
    from vantrel import _endpoints

    return frozenset(_endpoints.history_method(target.method).rowless)


def _fixed(target):
    """The fixed parameters of `target` as the record keeps them."""
    rowless = _rowless(target)
    return {name: _jsonable(value) for name, value in target.params if name not in rowless}


def made(target, schema):
    """A new record of `target`, with nothing asked for yet."""
    what = {"kind": "history", "method": target.method} if target.by_symbol else \
        {"kind": "flatfile", "sec_type": target.sec_type, "req_type": target.req_type}
    return {"format": FORMAT, "dataset": target.name, **what, "params": _fixed(target),
            "schema": schema_fields(schema), "version": vantrel.__version__,
            "asks": [], "failed": []}


def check(record, target, schema):
    """Refuses, before anything is sent, a run whose fixed parameters or
    schema differ from those the dataset was written with."""
    rowless = _rowless(target)
    kept = {name: value for name, value in record["params"].items() if name not in rowless}
    asked = _fixed(target)
    for name in sorted(set(kept) | set(asked)):
        if kept.get(name, _MISSING) != asked.get(name, _MISSING):
            was = "not given" if name not in kept else f"{kept[name]!r}"
            now = "not given" if name not in asked else f"{asked[name]!r}"
            raise _backfill_args.refuse(f"{name}: the dataset {target.name} holds {name}={was}, this run gives "
                                        f"{now}; a dataset holds one set of fixed parameters (write to another root)")
    if record.get("schema") != schema_fields(schema):
        raise _backfill_args.refuse(
            f"schema: the dataset {target.name} was written by vantrel {record.get('version', '?')} with another "
            "schema than this version's; write to another root")


_MISSING = object()


def _ask(symbols, days):
    """A run's ask: its symbols in the order given (None for flat files)
    and its days in order."""
    ask = {} if symbols is None else {"symbols": list(dict.fromkeys(symbols))}
    ask["dates"] = sorted(set(days))
    return ask


def _covers(ask, other):
    return set(other.get("symbols", ())) <= set(ask.get("symbols", ())) and set(other["dates"]) <= set(ask["dates"])


def _merged(asks, ask):
    """`asks` with `ask` added: merged into one of the same symbols (days
    united) or of the same days (symbols united), again while the merge
    meets another; asks the result covers are dropped."""
    if any(_covers(kept, ask) for kept in asks):
        return asks
    asks = list(asks)
    while True:
        for i, kept in enumerate(asks):
            if set(kept.get("symbols", ())) == set(ask.get("symbols", ())):
                united = {**kept, "dates": sorted(set(kept["dates"]) | set(ask["dates"]))}
            elif set(kept["dates"]) == set(ask["dates"]):
                united = {"symbols": list(dict.fromkeys([*kept["symbols"], *ask["symbols"]])), "dates": kept["dates"]}
            else:
                continue
            ask = _early(_early(united, kept.get("asked_early", ())), ask.get("asked_early", ()))
            del asks[i]
            break
        else:
            return [kept for kept in asks if not _covers(ask, kept)] + [ask]


def asked_for(record, symbols, days):
    """`record` with a run's ask of `symbols` (None for flat files) on
    `days` added, written in this version's format. A run of no day (a
    range of a weekend) asks for nothing, and leaves the record as it is."""
    if not days:
        return record
    asks = []
    for ask in _merged(record["asks"], _ask(symbols, days)):
        # Asked again, over now: no longer early for the symbols of this run.
        if "asked_early" in ask and (symbols is None or set(ask["symbols"]) <= set(symbols)):
            ask = {**ask, "asked_early": [day for day in ask["asked_early"] if day not in days]}
            if not ask["asked_early"]:
                del ask["asked_early"]
        asks.append(ask)
    return {**record, "format": FORMAT, "version": vantrel.__version__, "asks": asks}


def asked(record):
    """The partitions, (symbol, YYYYMMDD) keys, that the record's runs
    asked for: every symbol of an ask on every day of it (symbol None for
    flat files), once each."""
    return list(dict.fromkeys((symbol, day) for ask in record["asks"] for symbol in ask.get("symbols", [None])
                              for day in ask["dates"]))


def asked_early(record):
    """The partitions, (symbol, YYYYMMDD) keys, among those asked for, that
    an earlier release may have asked for before their day was over."""
    return {(symbol, day) for ask in record["asks"] for symbol in ask.get("symbols", [None])
            for day in ask.get("asked_early", ())}


def with_outcomes(record, attempted, failed):
    """`record` once a run tried `attempted` ((symbol, YYYYMMDD) keys) and
    `failed` of them ({key: error}): failures of partitions it did not try
    stay as they were."""
    kept = [entry for entry in record["failed"] if (entry["symbol"], entry["date"]) not in attempted]
    merged = dict(record)
    merged["failed"] = kept + [{"symbol": symbol, "date": day, "error": error}
                               for (symbol, day), error in failed.items()]
    return merged


def failure(error):
    """The text a partition's failure is reported and recorded with."""
    return f"{type(error).__name__}: {error}"


def failures(record):
    """{(symbol, YYYYMMDD): error} of the partitions whose last attempt failed."""
    return {(entry["symbol"], entry["date"]): entry["error"] for entry in record["failed"]}


def write(fs, path, record, temporaries, confirm):
    """Puts `record` in place at `path`, by way of the dataset's folder of
    temporaries `temporaries`, only while the run's lock is its own:
    `confirm` raises, having read the lock, once it is lost, and is asked
    right before the put and again where the store found the record
    rewritten since the run looked (on S3, where the put is conditioned on
    what was there: a run that took the lock meanwhile wrote its own)."""
    _store_write.put_bytes(fs, path, (json.dumps(record, indent=1) + "\n").encode(), temporaries,
                           before_put=confirm, rewritten=confirm)
