"""How vantrel.store puts a file in place whole or not at all: on a local
file system, written under a hidden temporary name on the same file system,
flushed to the disk and renamed over it; on an object store, one PUT of the final
name, which the store makes visible only once complete.

A partition's put is fenced at the act that puts it. On a local file system
that is the rename, a moment, and the writer's check right before it is the
fence. On S3 the put is the whole upload, seconds to minutes, so the check
before it is not: the PUT is conditioned on what the writer saw of the
partition before its check (If-Match on the ETag it saw, If-None-Match: *
where there was none), and a multipart upload is checked again right before
its completion, which is conditioned alike. A run that took the dataset's
lock since rewrites the partition, and the earlier writer's put is refused
then, its upload aborted. The dataset's record and the mark of a release
are put by the same rule (put_bytes), as a run that took the lock since
rewrites them too. Another fsspec file system has no such condition:
the check right before the write is all it gets.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import contextlib
import errno
import os
import sys

import vantrel
from vantrel._store import filesystem as _store_filesystem, layout as _store_layout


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


# The columns whose statistics a reader prunes by: a file's rows come in
# the order of the time of day (an option's, of its contract too), so a row
# group's range of these is narrow and a filter on them skips row groups of
# a large file. Any other column spans most of its range in every row group,
# and its statistics cost every write (a tenth of a small partition's
# encoding) for nothing a reader skips.
PRUNED_BY = ("ms_of_day", "expiration", "strike", "right")


# The options of the schemas written lately, [(schema, options)]: a run
# writes every partition in one schema, and working them out again from its
# fields took a 1,000-row partition's writer a tenth of its encoding, with
# the interpreter's lock held (a pyarrow schema's hash costs as much, so
# they are found by equality instead).
_OPTIONS = []
_OPTIONS_KEPT = 16


def parquet_options(schema):
    """How the library writes a table of `schema` as Parquet: zstd,
    dictionary pages for the text columns only, and statistics of the
    PRUNED_BY columns only. A tick's numbers are times, sequence numbers,
    prices and sizes, mostly distinct, or a few codes that zstd packs as
    tightly without one: a dictionary for them costs the writer a hash of
    every value and makes the file larger (a day of 20,000 trades: 6.2 ms
    and 289 KB with one on every column, 4.3 ms and 238 KB so)."""
    for seen, options in list(_OPTIONS):
        if seen.equals(schema):
            return dict(options)
    import pyarrow as pa

    text = [field.name for field in schema
            if pa.types.is_string(field.type) or pa.types.is_large_string(field.type)
            or pa.types.is_dictionary(field.type)]
    pruned = [field.name for field in schema if field.name in PRUNED_BY]
    options = {"compression": "zstd", "use_dictionary": tuple(text), "write_statistics": tuple(pruned) or False}
    if len(_OPTIONS) >= _OPTIONS_KEPT:
        del _OPTIONS[0]
    _OPTIONS.append((schema, options))
    return dict(options)


def put_table(fs, path, table, temporaries, before_put=None, made=None, rewritten=None):
    """Writes `table` as Parquet (zstd) to `path`, whole or not at all, by
    way of a file in the folder `temporaries` on a local file system;
    returns the bytes written. A failure is the library's error naming
    `path`, and leaves no file behind. `before_put` is called right before
    the file is put in place (the rename; on an object store, the PUT, and
    a multipart upload's completion): what it raises goes through, and
    nothing is put. On S3 the put holds only where the partition is as the
    writer saw it before `before_put`; where another hand rewrote it
    meanwhile, `rewritten` is called (None: the write fails, naming
    `path`): it raises where the writer may no longer put (the lock, read
    then, is not its run's), and goes through, the put tried again from
    the look, where it may. `made`: a set of the local folders made
    already, which the write adds its own to (None: each is made as if
    none were)."""
    data = _parquet(table)
    if _store_filesystem.is_local(fs):
        # Not flushed to the disk one by one, as no Parquet writer does: the
        # rename makes the partition whole against any end of the process,
        # and a file that a crash of the machine tore is not taken for a
        # partition (_store.layout.list_dataset); the flush of each cost an
        # eighth of a backfill's time.
        return _put_local(fs, path, temporaries, data, durable=False, before_put=before_put, made=made)
    data = data.to_pybytes()
    if _s3_of(fs) is not None:
        _fenced(fs, path, before_put, rewritten, lambda condition: _s3_put(fs, path, data, condition, before_put))
        return len(data)
    if before_put is not None:
        before_put()
    return put_bytes(fs, path, data)


def put_file(fs, path, local, before_put=None, made=None, rewritten=None):
    """Puts the complete file `local`, on this machine's disk, at `path`,
    whole or not at all, as put_table puts a table (`before_put`, `made`,
    `rewritten` as it takes them): on a local file system renamed there (`local` is in
    the dataset's temporaries' folder, on the same file system); on an
    object store uploaded from the disk, never read whole into memory (a
    large one as a multipart upload, which the store makes visible only
    once complete). `local` goes either way; returns the bytes put."""
    try:
        try:
            size = os.path.getsize(local)
        except OSError as e:
            raise _store_filesystem.write_failed(fs, path, e, local) from e
        try:
            if _store_filesystem.is_local(fs):
                _folder(path.rpartition("/")[0], made)
        except OSError as e:
            raise _store_filesystem.write_failed(fs, path, e) from e
        if _s3_of(fs) is not None:
            _fenced(fs, path, before_put, rewritten,
                    lambda condition: _s3_upload(fs, path, local, size, condition, before_put))
            return size
        if before_put is not None:
            before_put()
        try:
            if _store_filesystem.is_local(fs):
                os.replace(local, path)
            else:
                fs.put_file(local, path)
        except Exception as e:
            raise _store_filesystem.write_failed(fs, path, e) from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(local)
    return size


# How often a partition's put is tried again where the store found it
# rewritten since the writer looked, the writer still holding the lock: an
# upload of an earlier run's that landed meanwhile, once for each writer
# that run had on the partition.
_REWRITTEN_ATTEMPTS = 4
# The size of a multipart upload's parts, and a file smaller than two of
# them goes as one PUT (s3fs's own choice): a part is read into memory
# whole.
_PART_BYTES = 50 * 2**20
# S3's answers to a put whose condition no longer held: the partition
# rewritten (PreconditionFailed), another conditional write of it at once
# (ConditionalRequestConflict), the object seen gone (NoSuchKey, under
# If-Match), or the multipart upload aborted by the run that holds the
# dataset's lock now (NoSuchUpload).
_S3_REWRITTEN = {"PreconditionFailed", "ConditionalRequestConflict", "NoSuchKey", "NoSuchUpload"}


def _s3_of(fs):
    """s3fs's module where `fs` is one of its file systems, else None. A
    file system of s3fs's has s3fs imported already; importing it to learn
    that another is none would cost a local run a second."""
    s3fs = sys.modules.get("s3fs")
    return s3fs if s3fs is not None and isinstance(fs, s3fs.S3FileSystem) else None


class _Rewritten(Exception):
    """The store refused a put's condition: the partition is no longer as
    the writer saw it."""


class _Failed(Exception):
    """A put's request failed (`error`; a read of the file `local` of this
    machine's disk, where given): the write's failure, where what a check
    raises goes through as it came."""

    def __init__(self, error, local=None):
        super().__init__(error)
        self.error, self.local = error, local


def _s3_code(error):
    """The code S3 answered for `error` (s3fs's, raised from botocore's, or
    botocore's own), or None."""
    for found in (error, error.__cause__, error.__context__):
        response = getattr(found, "response", None)
        if isinstance(response, dict):
            return response.get("Error", {}).get("Code")
    return None


def _s3_call(fs, method, **kwargs):
    """An S3 request of the write; a refused condition is _Rewritten."""
    return _s3_request(lambda: fs.call_s3(method, **kwargs))


def _s3_request(call):
    try:
        return call()
    except Exception as e:
        if _s3_code(e) in _S3_REWRITTEN:
            raise _Rewritten() from None
        raise _Failed(e) from None


def _s3_seen(fs, path):
    """The condition of a put that holds only where `path` is as it is now:
    If-Match on its ETag, or If-None-Match: * where there is none."""
    bucket, key, _ = fs.split_path(path)
    try:
        found = fs.call_s3("head_object", Bucket=bucket, Key=key)
    except FileNotFoundError:
        return {"IfNoneMatch": "*"}
    return {"IfMatch": found["ETag"]}


def _fenced(fs, path, before_put, rewritten, put):
    """Puts `path` on S3 by `put(condition)`, conditioned on what was there
    before `before_put` (None: nothing checked) said the writer may put;
    where the store found it rewritten since, `rewritten` says whether to
    try again (it raises where not) and the put starts over from the look.
    A failure of the store's is the library's error naming `path`."""
    for attempt in range(_REWRITTEN_ATTEMPTS):
        try:
            # Looked at before the check: a run that takes the lock after
            # the check rewrites what was seen, and the put is refused.
            condition = _s3_seen(fs, path)
        except Exception as e:
            raise _store_filesystem.write_failed(fs, path, e) from None
        check = before_put if attempt == 0 else rewritten
        if check is not None:
            check()
        try:
            put(condition)
            return
        except _Rewritten:
            if rewritten is None:
                break
        except _Failed as e:
            raise _store_filesystem.write_failed(fs, path, e.error, e.local) from None
        finally:
            fs.invalidate_cache(path)
    raise vantrel.OrvalisError(f"{_store_filesystem.shown(fs, path)}: the write failed: another writer put it each "
                               f"time this one was about to")


def _s3_put(fs, path, data, condition, before_put):
    """Puts `data` at `path` under `condition`: one PUT where it is small
    (by way of the file system's own, which hands the condition on), else
    a multipart upload as _s3_upload makes one."""
    if len(data) < 2 * _PART_BYTES:
        _s3_request(lambda: fs.pipe_file(path, data, **condition))
        return
    import io

    _s3_parts(fs, path, io.BytesIO(data), None, condition, before_put)


def _s3_upload(fs, path, local, size, condition, before_put):
    """Uploads the file `local` (of `size` bytes) to `path` under
    `condition`: one PUT where it is small, else a multipart upload,
    checked again by `before_put` right before its completion, which holds
    under `condition` too (S3 takes it there as on a PUT). An upload that
    does not complete is aborted."""
    if size < 2 * _PART_BYTES:
        _s3_request(lambda: fs.put_file(local, path, **condition))
        return
    try:
        source = open(local, "rb")
    except OSError as e:
        raise _Failed(e, local) from None
    with source:
        _s3_parts(fs, path, source, local, condition, before_put)


def _s3_parts(fs, path, source, local, condition, before_put):
    """A multipart upload of what `source` holds (the file `local` of this
    machine's disk, or None: memory) to `path`, checked again by
    `before_put` right before its completion, which holds under `condition`
    too; aborted unless it completes."""
    bucket, key, _ = fs.split_path(path)
    upload = _s3_call(fs, "create_multipart_upload", Bucket=bucket, Key=key)["UploadId"]
    try:
        parts = []
        while chunk := _read(source, _PART_BYTES, local):
            done = _s3_call(fs, "upload_part", Bucket=bucket, Key=key, UploadId=upload, PartNumber=len(parts) + 1,
                            Body=chunk)
            parts.append({"PartNumber": len(parts) + 1, "ETag": done["ETag"]})
        if before_put is not None:
            before_put()
        _s3_call(fs, "complete_multipart_upload", Bucket=bucket, Key=key, UploadId=upload,
                 MultipartUpload={"Parts": parts}, **condition)
    except BaseException:
        with contextlib.suppress(Exception):
            fs.call_s3("abort_multipart_upload", Bucket=bucket, Key=key, UploadId=upload)
        raise


def _read(source, size, local):
    try:
        return source.read(size)
    except OSError as e:
        raise _Failed(e, local) from None


def put_bytes(fs, path, data, temporaries=None, before_put=None, rewritten=None):
    """Writes `data` to `path` whole or not at all, as put_table does (by
    way of the folder `temporaries`, None: that of `path`), fenced alike by
    `before_put` and `rewritten` (the dataset's record, the mark of a
    release: on S3 conditioned on what the writer saw before its check);
    returns its size."""
    if _store_filesystem.is_local(fs):
        return _put_local(fs, path, temporaries or path.rpartition("/")[0], data, before_put=before_put)
    if _s3_of(fs) is not None:
        data = bytes(data)
        _fenced(fs, path, before_put, rewritten, lambda condition: _s3_put(fs, path, data, condition, before_put))
        return len(data)
    if before_put is not None:
        before_put()
    try:
        fs.pipe_file(path, data)
    except Exception as e:
        raise _store_filesystem.write_failed(fs, path, e) from None
    return len(data)


def _folder(folder, made):
    """Makes `folder` where it is not in `made` (a set, or None), asking
    the file system for no folder `made` holds: a partition's folder is new
    in a folder made before it (its symbol's), so one mkdir makes it, and a
    symbol's new folder in the dataset's one more (where makedirs would
    look at each first: two calls more for a run's first partition of each
    symbol, each a turn at the interpreter's lock)."""
    if made is None:
        os.makedirs(folder, exist_ok=True)
        return
    if folder in made:
        return
    parent = folder.rpartition("/")[0]
    grandparent = parent.rpartition("/")[0]
    try:
        if parent not in made:
            if not grandparent or grandparent not in made:
                raise FileNotFoundError
            with contextlib.suppress(FileExistsError):
                os.mkdir(parent)
        os.mkdir(folder)
    except FileExistsError:
        pass
    except FileNotFoundError:  # not made yet, or removed since
        os.makedirs(folder, exist_ok=True)
    made.update((grandparent, parent, folder))


def _put_local(fs, path, temporaries, data, durable=True, before_put=None, made=None):
    """`data` (bytes-like) put at `path` by way of a new file in the folder
    `temporaries`, written with the system's own calls: each call lets the
    interpreter's lock go and waits to have it back, and a Python file
    object adds three of them to a small partition's write (a look at the
    file's kind and size as it opens, another at its size once written)."""
    temporary = f"{temporaries}/{_store_layout.temporary_name(path)}"
    try:
        _folder(temporaries, made)
        found = False
        try:
            try:
                # A new file, never one found at the name (a link planted
                # there), which is not this write's to remove.
                out = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                found = True
                raise
            try:
                size = _write_all(out, data)
                if durable:
                    os.fsync(out)
            finally:
                os.close(out)
            # The partition's folder only once there is a file to put in it.
            _folder(path.rpartition("/")[0], made)
            if before_put is not None:
                before_put()
            os.replace(temporary, path)
        except BaseException:
            if not found:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
            raise
    except OSError as e:
        raise _store_filesystem.write_failed(fs, path, e) from e
    return size


def _write_all(fd, data):
    """Writes every byte of `data` to `fd`, however few a call takes;
    returns how many."""
    whole = left = memoryview(data).cast("B")
    while left:
        written = os.write(fd, left)
        if not written:
            raise OSError(errno.ENOSPC, "the file took no more bytes")
        left = left[written:]
    return len(whole)


def stamped(fs, path):
    """The store's time of `path` (fs.modified, an aware datetime), False
    where it is not there or the store tells none: the clock that stamps
    another run's files and an upload's start alike, which this machine's
    may be apart from."""
    try:
        fs.invalidate_cache(path)
        return fs.modified(path)
    except Exception:
        return False


def abort_stale_uploads(fs, folder, before):
    """Aborts the multipart uploads of S3 under `folder` (a dataset's) begun
    before `before` (an aware datetime of the store's clock: S3 stamps an
    upload's Initiated by its own); returns how many. s3fs writes a file
    larger than two of its parts (100 MB) as one, which a run killed in the
    middle leaves behind: never visible, but stored and billed until it is
    aborted. Called once the run holds the dataset's lock, so that no other
    run writes there (but the workers of a Dask run stopped just before,
    whose uploads the caller leaves to them), with the store's time of that
    lock: a run's own uploads begin after it. A store that refuses the
    listing or an abort costs a WARN, not the run."""
    if _s3_of(fs) is None:
        return 0
    bucket, key, _ = fs.split_path(folder)
    # The folder's own uploads only: "stock_history_trade/" is not
    # "stock_history_trade_quote/".
    asked = {"Bucket": bucket, "Prefix": key.rstrip("/") + "/"}
    aborted = 0
    try:
        while True:
            page = fs.call_s3("list_multipart_uploads", **asked)
            for upload in page.get("Uploads", []):
                if upload["Initiated"] < before:
                    fs.call_s3("abort_multipart_upload", Bucket=bucket, Key=upload["Key"], UploadId=upload["UploadId"])
                    aborted += 1
            if not page.get("IsTruncated"):
                return aborted
            asked.update(KeyMarker=page["NextKeyMarker"], UploadIdMarker=page["NextUploadIdMarker"])
    except Exception as e:
        import logging

        logging.getLogger("vantrel.store").warning("%s: could not abort the uploads a run left unfinished: %s",
                                                   _store_filesystem.shown(fs, folder),
                                                   _store_filesystem.scrubbed(e, fs))
        return aborted


def remove_held(fs, path, check):
    """Removes `path` where the writer holds the dataset's lock still
    (`check` raises once it is lost), fenced as put_bytes fences a put: on
    S3 the delete holds only where `path` is as the writer saw it before
    its check (If-Match on its ETag), and where another hand rewrote it
    meanwhile, `check` is asked again and the removal starts over from the
    look; elsewhere the check comes right before the removal. What is gone
    already is no matter."""
    if _s3_of(fs) is None:
        check()
        remove(fs, [path])
        return
    bucket, key, _ = fs.split_path(path)

    def delete(condition):
        if "IfMatch" in condition:
            _s3_call(fs, "delete_object", Bucket=bucket, Key=key, **condition)

    _fenced(fs, path, check, check, delete)


def remove(fs, paths):
    """Removes what a run left behind; what is gone already is no matter."""
    for path in paths:
        with contextlib.suppress(FileNotFoundError):
            fs.rm_file(path)
