"""A vantrel.store root's file system as its user reads it: opened from the
root's path or URL and its options, its paths shown with their protocol,
and its failures as the library's error, with the reason the store gave
and without the secrets of its options.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import errno
import os
import stat

import vantrel
from vantrel import _threads


def file_system(root, storage_options):
    """The file system of `root` (a local path or an fsspec URL) opened
    with `storage_options`, and the root's path on it."""
    if not isinstance(root, (str, os.PathLike)):
        raise TypeError(f"root: expected a path or an fsspec URL, got {type(root).__name__}")
    url = os.fspath(root)
    if storage_options is not None and not isinstance(storage_options, dict):
        raise TypeError(f"storage_options: expected dict, got {type(storage_options).__name__}")
    import fsspec
    import fsspec.asyn

    if fsspec.core.split_protocol(url)[0] not in (None, "file", "local"):
        # fsspec's I/O thread, which the first file system that needs it
        # starts, started here as the library's own are (only it: a file
        # system may connect as it is opened, which a Ctrl-C must cut).
        with _threads.signals_blocked():
            fsspec.asyn.get_loop()
    try:
        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    except ImportError:
        raise  # fsspec's hint of the package a protocol needs
    except Exception as e:
        error = failed(url, "opening its file system", e, storage_options or {})
        # An unknown protocol, or options the file system refuses: the
        # caller's arguments, refused as such.
        if isinstance(e, (TypeError, ValueError)):
            error = vantrel.InvalidParameterError(str(error))
        raise error from None
    return fs, path.rstrip("/") or path


def open_regular(path, follow=True):
    """A descriptor of the regular file at `path` of this machine, opened
    to read; an OSError where it cannot be, or is no regular file. A name
    another user may have made (a ROOT or a folder a group shares) may be
    a FIFO, whose plain open would wait for a writer for good, or a device:
    it is opened without waiting and looked at before anything is read.
    `follow`: whether a symbolic link there is followed (a fixed name of
    the store's own folder is never one of the library's)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    fd = os.open(path, flags)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
    except BaseException:
        os.close(fd)
        raise
    return fd


def cat_fixed(fs, path):
    """The bytes of the file at `path` on `fs`, a fixed name of the store's
    own folder (a dataset's record, the mark of a release): on a local file
    system opened as open_regular opens it, links not followed; what the
    file system raises goes through (FileNotFoundError: there is none)."""
    source = fs.open(path, "rb") if not is_local(fs) else \
        open(open_regular(fs._strip_protocol(path), follow=False), "rb")
    with source:
        return source.read()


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
    return _without_secrets(_named(error), _options_of(fs))


def _named(error):
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


def _options_of(fs):
    options = getattr(fs, "storage_options", None)
    return options if isinstance(options, dict) else {}


def _without_secrets(text, options):
    for secret in _secrets(options):
        text = text.replace(secret, "***")
    return text


class LocalFileError(vantrel.LocalFileError):
    """vantrel.LocalFileError as the store words it: its errno, strerror
    and filename those of the failure on this machine's disk, its text the
    store's ("<partition>: the write failed: <reason>"), which names what
    the run was putting in place as the store's other failures do."""

    def __str__(self):
        return self.text


def failed(where, what, error, options, local=None):
    """The library's error for `what` ("the write", "the listing") of
    `where` (a path as the user reads it) that failed with `error`: the
    reason the store gave (an OSError's own text, "No space left on
    device"), without the secrets of the file system's options `options`,
    which a store's error may show. A failure of this machine's disk is a
    LocalFileError: `error` an OSError of a local file system (`local`,
    the path it names), or the core's LocalFileError of a file of this
    machine on the way to an object store (a flat-file day pulled to
    TMPDIR first), which the text names too. Raised `from None`: chained, a
    traceback would show the store's error as it was, with whatever secret
    it holds."""
    if isinstance(error, OSError) and error.strerror:
        reason = _without_secrets(str(error.strerror), options)
    else:
        reason = _without_secrets(_named(error), options)
    text = f"{where}: {what} failed: {reason}"
    if isinstance(error, vantrel.LocalFileError) and local is None and error.filename is not None:
        local = os.fsdecode(error.filename)
        text = f"{where}: {what} failed: {local}: {reason}"
    elif not isinstance(error, OSError):
        local = None
    if local is None:
        return vantrel.OrvalisError(text)
    found = LocalFileError(error.errno, error.strerror, local)
    found.text = text
    return found


def lock_failed(fs, path, where, error):
    """The library's error for the lock at `path` (`where` as the user
    reads it) that could not be taken for `error`. A failure of this
    machine's disk (an OSError of a local file system: no inode or space
    left, a folder refused) is a LocalFileError naming the file that
    failed: the lock, or the folder it is made in."""
    text = f"{where}: could not take the lock"
    if not (is_local(fs) and isinstance(error, OSError) and error.errno is not None):
        return vantrel.OrvalisError(f"{text}: {scrubbed(error, fs)}")
    local = path if error.filename is None else os.fsdecode(error.filename)
    found = LocalFileError(error.errno, error.strerror, local)
    found.text = f"{text}: {'' if local == path else f'{local}: '}{error.strerror or _named(error)}"
    return found


def write_failed(fs, path, error, local=None):
    """The library's error for a write of `path` that failed with `error`,
    an OSError of the file `local` of this machine's disk where given (a
    file put from there to an object store), which the error names."""
    return _failed(fs, path, "the write", error, local)


def read_failed(fs, path, error, what="the read"):
    """The library's error for a read (or `what`: "the listing") of `path`
    that failed with `error`; where a FileNotFoundError means that there is
    none yet, the caller takes it so first."""
    return _failed(fs, path, what, error)


def _failed(fs, path, what, error, local=None):
    where = shown(fs, path)
    # On a local file system, the partition is the path of this machine's
    # that failed.
    if local is not None and not is_local(fs):
        return failed(where, what, vantrel.LocalFileError(error.errno, error.strerror, local), _options_of(fs))
    return failed(where, what, error, _options_of(fs), where if is_local(fs) else None)
