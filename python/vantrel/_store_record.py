"""A vantrel.store dataset's record, ROOT/_vantrel/<dataset>.json: what the
dataset holds (the method or the flat-file pair and its fixed parameters),
the schema and library version its files were written with, the symbols
and days asked for over all its runs, and the partitions whose last attempt
failed, each with its error.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import json

import vantrel
from vantrel import _dask_config, _store_write

FORMAT = 1


def read(fs, path):
    """The record at `path`, or None where there is none yet."""
    try:
        with fs.open(path, "rb") as source:
            text = source.read()
    except FileNotFoundError:
        return None
    try:
        record = json.loads(text)
        if not isinstance(record, dict):
            raise ValueError("not an object")
    except ValueError as e:
        raise vantrel.OrvalisError(f"{_store_write.shown(fs, path)}: not a dataset record: {e}") from None
    return record


def schema_fields(schema):
    return [{"name": field.name, "type": str(field.type)} for field in schema]


def _jsonable(value):
    """A fixed parameter as the record keeps it (and compares it)."""
    return json.loads(json.dumps(value, default=str))


def made(target, schema):
    """A new record of `target`, with nothing asked for yet."""
    what = {"kind": "history", "method": target.method} if target.by_symbol else \
        {"kind": "flatfile", "sec_type": target.sec_type, "req_type": target.req_type}
    return {"format": FORMAT, "dataset": target.name, **what,
            "params": {name: _jsonable(value) for name, value in target.params},
            "schema": schema_fields(schema), "version": vantrel.__version__,
            "symbols": [], "dates": [], "failed": []}


def check(record, target, schema):
    """Refuses, before anything is sent, a run whose fixed parameters or
    schema differ from those the dataset was written with."""
    kept = record.get("params") or {}
    asked = {name: _jsonable(value) for name, value in target.params}
    for name in sorted(set(kept) | set(asked)):
        if kept.get(name, _MISSING) != asked.get(name, _MISSING):
            was = "not given" if name not in kept else f"{kept[name]!r}"
            now = "not given" if name not in asked else f"{asked[name]!r}"
            raise _dask_config.refuse(f"{name}: the dataset {target.name} holds {name}={was}, this run gives {now}; "
                                      "a dataset holds one set of fixed parameters (write to another root)")
    if record.get("schema") != schema_fields(schema):
        raise _dask_config.refuse(
            f"schema: the dataset {target.name} was written by vantrel {record.get('version', '?')} with another "
            "schema than this version's; write to another root")


_MISSING = object()


def asked_for(record, symbols, days):
    """`record` with the symbols and days of a run added (the union over
    all runs, in the order first asked)."""
    merged = dict(record)
    if symbols is not None:
        merged["symbols"] = list(dict.fromkeys([*record.get("symbols", []), *symbols]))
    merged["dates"] = sorted(set(record.get("dates", [])) | set(days))
    merged["version"] = vantrel.__version__
    return merged


def with_outcomes(record, attempted, failed):
    """`record` once a run tried `attempted` ((symbol, YYYYMMDD) keys) and
    `failed` of them ({key: error}): failures of partitions it did not try
    stay as they were."""
    kept = [entry for entry in record.get("failed", [])
            if (entry.get("symbol"), entry.get("date")) not in attempted]
    merged = dict(record)
    merged["failed"] = kept + [{"symbol": symbol, "date": day, "error": error}
                               for (symbol, day), error in failed.items()]
    return merged


def failure(error):
    """The text a partition's failure is reported and recorded with."""
    return f"{type(error).__name__}: {error}"


def failures(record):
    """{(symbol, YYYYMMDD): error} of the partitions whose last attempt failed."""
    return {(entry.get("symbol"), entry.get("date")): entry.get("error", "")
            for entry in record.get("failed", []) if isinstance(entry, dict)}


def write(fs, path, record, temporaries):
    """Puts `record` in place at `path`, by way of the dataset's folder of
    temporaries `temporaries`."""
    _store_write.put_bytes(fs, path, (json.dumps(record, indent=1) + "\n").encode(), temporaries)
