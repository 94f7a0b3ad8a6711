"""How vantrel.store puts a file in place whole or not at all: on a local
file system, written under a hidden temporary name on the same file system,
flushed to the disk and renamed over it; on an object store, one PUT of the final
name, which the store makes visible only once complete.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import contextlib
import os

import vantrel
from vantrel import _store_layout


def is_local(fs):
    from fsspec.implementations.local import LocalFileSystem

    return isinstance(fs, LocalFileSystem)


def shown(fs, path):
    """`path` as the user reads it: with its protocol where it has one
    (never the file system's options, which may hold a secret)."""
    if is_local(fs):
        return path
    protocol = fs.protocol[0] if isinstance(fs.protocol, (tuple, list)) else fs.protocol
    return f"{protocol}://{path}"


def _secrets(options):
    """The texts of fsspec options that may be secret (keys, tokens,
    passwords), in nested options too."""
    found = []
    for name, value in options.items():
        if isinstance(value, dict):
            found += _secrets(value)
        elif isinstance(value, str) and len(value) >= 4 and any(
                word in str(name).lower() for word in ("key", "secret", "token", "password", "credential")):
            found.append(value)
    return found


def scrubbed(error, fs):
    """An error of the file system, as text without the secrets of its
    options."""
    return _without_secrets(f"{type(error).__name__}: {error}" if str(error) else type(error).__name__, fs)


def _without_secrets(text, fs):
    options = getattr(fs, "storage_options", None)
    for secret in _secrets(options) if isinstance(options, dict) else ():
        text = text.replace(secret, "***")
    return text


def _failed(fs, path, error):
    """The library's error for a write of `path` that failed with `error`:
    the reason the store gave (an OSError's own text, "No space left on
    device"), without the secrets of the file system's options, which a
    store's error may show."""
    if isinstance(error, OSError) and error.strerror:
        reason = _without_secrets(str(error.strerror), fs)
    else:
        reason = scrubbed(error, fs)
    return vantrel.OrvalisError(f"{shown(fs, path)}: the write failed: {reason}")


def _parquet(table):
    """`table` as a Parquet file (zstd), in memory. Encoded there, apart
    from the file it goes to: pyarrow writing to a Python file takes the
    interpreter's lock for each of its many writes, which the writes of the
    other partitions then wait for."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    sink = pa.BufferOutputStream()
    pq.write_table(table, sink, **parquet_options(table.schema))
    return sink.getvalue()


def parquet_options(schema):
    """How the library writes a table of `schema` as Parquet: zstd, and
    dictionary pages for the text columns only. A tick's numbers are times,
    sequence numbers, prices and sizes, mostly distinct, or a few codes that
    zstd packs as tightly without one: a dictionary for them costs the
    writer a hash of every value and makes the file larger (a day of 20,000
    trades: 6.2 ms and 289 KB with one on every column, 4.3 ms and 238 KB
    so)."""
    import pyarrow as pa

    text = [field.name for field in schema
            if pa.types.is_string(field.type) or pa.types.is_large_string(field.type)
            or pa.types.is_dictionary(field.type)]
    return {"compression": "zstd", "use_dictionary": text}


def put_table(fs, path, table, temporaries):
    """Writes `table` as Parquet (zstd) to `path`, whole or not at all, by
    way of a file in the folder `temporaries` on a local file system;
    returns the bytes written. A failure is the library's error naming
    `path`, and leaves no file behind."""
    data = _parquet(table)
    if is_local(fs):
        # Not flushed to the disk one by one, as no Parquet writer does: the
        # rename makes the partition whole against any end of the process,
        # and a file that a crash of the machine tore is not taken for a
        # partition (_store_layout.list_dataset); the flush of each cost an
        # eighth of a backfill's time.
        return _put_local(fs, path, temporaries, lambda out: out.write(data), durable=False)
    return put_bytes(fs, path, data.to_pybytes())


def put_bytes(fs, path, data, temporaries=None):
    """Writes `data` to `path` whole or not at all, as put_table does (by
    way of the folder `temporaries`, None: that of `path`); returns its
    size."""
    if is_local(fs):
        return _put_local(fs, path, temporaries or path.rpartition("/")[0], lambda out: out.write(data))
    try:
        fs.pipe_file(path, data)
    except Exception as e:
        # Not chained: a traceback would show the store's error as it was,
        # with whatever secret it holds.
        raise _failed(fs, path, e) from None
    return len(data)


def _put_local(fs, path, temporaries, write, durable=True):
    temporary = f"{temporaries}/{_store_layout.temporary_name(path)}"
    try:
        os.makedirs(temporaries, exist_ok=True)
        try:
            with open(temporary, "wb") as out:
                write(out)
                out.flush()
                if durable:
                    os.fsync(out.fileno())
            size = os.stat(temporary).st_size
            # The partition's folder only once there is a file to put in it.
            os.makedirs(path.rpartition("/")[0], exist_ok=True)
            os.replace(temporary, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
    except OSError as e:
        raise _failed(fs, path, e) from e
    return size


def remove(fs, paths):
    """Removes what a run left behind; what is gone already is no matter."""
    for path in paths:
        with contextlib.suppress(FileNotFoundError):
            fs.rm_file(path)
