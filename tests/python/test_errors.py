"""The exception hierarchy and the mapping of every core error onto it.

Core errors are built in-process by vantrel._testing.raise_core_error (the
variant and the member name of its kind) and raised through the one mapping;
each case is run both with and without the interpreter lock held while the
error is mapped, as a blocking call's error path maps it without the lock.
"""
import builtins
import json
import pickle
import subprocess
import sys
import threading

import pytest

import vantrel
from vantrel import _testing

EXCEPTION_NAMES = [
    "OrvalisError", "AuthenticationError", "InvalidCredentialsError", "SubscriptionError", "RateLimitError",
    "InvalidParameterError", "SchemaMismatchError", "NetworkError", "UnavailableError", "DeadlineExceededError",
    "NotFoundError", "StreamError", "ConfigError", "NoDataFoundError", "TimeoutError", "LocalFileError",
]

BASES = {
    "OrvalisError": ("Exception",),
    "AuthenticationError": ("OrvalisError",),
    "InvalidCredentialsError": ("AuthenticationError",),
    "SubscriptionError": ("OrvalisError",),
    "RateLimitError": ("OrvalisError",),
    "InvalidParameterError": ("OrvalisError", "ValueError"),
    "SchemaMismatchError": ("OrvalisError",),
    "NetworkError": ("OrvalisError",),
    "UnavailableError": ("OrvalisError",),
    "DeadlineExceededError": ("OrvalisError",),
    "NotFoundError": ("OrvalisError",),
    "StreamError": ("OrvalisError",),
    "ConfigError": ("OrvalisError",),
    "LocalFileError": ("OrvalisError", "OSError"),
}

HANDLER_REENTRANCY = (
    "request issued inside a streaming delivery handler while the client's request pool is fully committed by "
    "the active pull; waiting would deadlock the stream. Spawn the request onto its own task, use a second client, "
    "or set shard_concurrency below the pool size")


class Starts(str):
    """An expected display text of which only the leading part is fixed here
    (the rest is a component's own text, such as a decoder's kind text)."""


MSG = "boom: détail"

GRPC_CLASSES = {
    "Ok": "OrvalisError", "Cancelled": "OrvalisError", "Unknown": "OrvalisError",
    "InvalidArgument": "OrvalisError", "DeadlineExceeded": "DeadlineExceededError", "NotFound": "NotFoundError",
    "AlreadyExists": "OrvalisError", "PermissionDenied": "SubscriptionError", "ResourceExhausted": "RateLimitError",
    "FailedPrecondition": "OrvalisError", "Aborted": "OrvalisError", "OutOfRange": "OrvalisError",
    "Unimplemented": "OrvalisError", "Internal": "OrvalisError", "Unavailable": "UnavailableError",
    "DataLoss": "OrvalisError", "Unauthenticated": "AuthenticationError",
}
TRANSPORT_KINDS = {
    "Tcp": "tcp", "Tls": "tls", "InvalidServerName": "invalid_server_name", "H2Handshake": "h2_handshake",
    "H2Stream": "h2_stream", "H2StreamRefused": "h2_stream_refused", "ConnectionClosed": "connection_closed",
    "InvalidPath": "invalid_path",
}
AUTH_CLASSES = {
    "InvalidCredentials": "InvalidCredentialsError", "NetworkError": "NetworkError",
    "ServerError": "AuthenticationError", "Timeout": "DeadlineExceededError",
}
STREAM_CLASSES = {
    "ConnectionRefused": "NetworkError", "Timeout": "DeadlineExceededError", "ProtocolError": "StreamError",
    "Disconnected": "NetworkError", "TooManyRequests": "RateLimitError", "ReentrantDrain": "StreamError",
}


def _cases():
    # (variant, kind, message, class name, expected display text)
    out = []
    for kind, text in TRANSPORT_KINDS.items():
        out.append(("Transport", kind, MSG, "NetworkError", f"transport error ({text}): {MSG}"))
    for kind, cls in GRPC_CLASSES.items():
        out.append(("Grpc", kind, MSG, cls, f"gRPC status {kind}: {MSG}"))
    for kind in ["Zstd", "UnknownAlgorithm", "MessageTooLarge"]:
        out.append(("Decompress", kind, MSG, "SchemaMismatchError", Starts("decompression failed (")))
    for kind in ["TruncatedRow", "ColumnTypeMismatch", "Protobuf", "Codec", "Arrow"]:
        out.append(("Decode", kind, MSG, "SchemaMismatchError", Starts("decode failed (")))
    for kind, cls in AUTH_CLASSES.items():
        out.append(("Auth", kind, MSG, cls, f"Authentication error ({kind}): {MSG}"))
    for kind, cls in STREAM_CLASSES.items():
        out.append(("Stream", kind, MSG, cls, f"stream error ({kind}): {MSG}"))
    out += [
        # Each states its reason once.
        ("Config", "OutOfRange", "shard_concurrency", "InvalidParameterError",
         "configuration error (shard_concurrency): value 99 outside range [0, 10]"),
        ("Config", "MissingField", "password", "InvalidParameterError",
         "configuration error (missing required field): password"),
        ("Config", "InvalidValue", MSG, "InvalidParameterError", f"configuration error (field): {MSG}"),
        ("Config", "Io", MSG, "ConfigError", f"configuration error (config file I/O): {MSG}"),
        ("Config", "TomlParse", MSG, "ConfigError", f"configuration error (TOML parse): {MSG}"),
        ("Config", "Internal", MSG, "ConfigError", f"configuration error (internal): {MSG}"),
        ("Http", None, MSG, "NetworkError", f"HTTP error: {MSG}"),
        ("Io", None, MSG, "NetworkError", f"IO error: {MSG}"),
        ("Tls", None, MSG, "NetworkError", f"TLS error: {MSG}"),
        ("Timeout", None, "2500", "DeadlineExceededError", "Request deadline exceeded after 2500 ms"),
        ("FlatFilesUnavailable", "AuthRejected", "3", "StreamError", Starts("FLATFILES unavailable: ")),
        ("FlatFilesUnavailable", "RequestRejected", MSG, "StreamError", Starts("FLATFILES unavailable: ")),
        ("FlatFilesUnavailable", "StreamTruncated", "1024", "StreamError", Starts("FLATFILES unavailable: ")),
        ("PartialReconnect", "Trade", "AAPL,MSFT", "StreamError",
         "partial reconnect: 2 subscription(s) failed to restore"),
        ("PartialShardFetch", None, "20200101..20201230,20201231..20211230", "StreamError",
         Starts("partial shard fetch: 2 band window(s) failed; re-pull: ")),
        ("HandlerReentrancy", None, "", "OrvalisError", HANDLER_REENTRANCY),
    ]
    return out


CASES = _cases()


def _raise(variant, kind, message, retry_after=None, without_gil=False):
    with pytest.raises(BaseException) as info:
        _testing.raise_core_error(variant, kind, message, retry_after=retry_after, without_gil=without_gil)
    return info.value


@pytest.mark.parametrize("without_gil", [False, True], ids=["gil", "nogil"])
@pytest.mark.parametrize("variant,kind,message,cls,text", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_every_core_error_maps_to_its_class_with_its_display_text(variant, kind, message, cls, text, without_gil):
    exc = _raise(variant, kind, message, without_gil=without_gil)
    assert type(exc) is getattr(vantrel, cls)
    assert isinstance(exc, vantrel.OrvalisError)
    if isinstance(text, Starts):
        assert str(exc).startswith(text) and len(str(exc)) > len(text)
    else:
        assert str(exc) == text
    assert exc.args == (str(exc),)


# (kind, path, errno, strerror): an I/O error met on a file of this machine.
LOCAL_FILE_CASES = [
    ("ENOSPC", "/out/day.csv", 28, "No space left on device"),
    ("ENOENT", "/out/gone/day.csv", 2, "No such file or directory"),
    ("EISDIR", "relative/day.csv", 21, "Is a directory"),
    ("WriteZero", "/out/dé.csv", 5, "failed to write whole buffer"),
]


@pytest.mark.parametrize("without_gil", [False, True], ids=["gil", "nogil"])
@pytest.mark.parametrize("kind,path,errno,strerror", LOCAL_FILE_CASES, ids=[c[0] for c in LOCAL_FILE_CASES])
def test_a_local_file_error_is_an_os_error_naming_the_file(kind, path, errno, strerror, without_gil):
    exc = _raise("Io", kind, path, without_gil=without_gil)
    # As a worker process hands it back too: pickled, then loaded.
    for got in (exc, pickle.loads(pickle.dumps(exc))):
        assert type(got) is vantrel.LocalFileError
        assert isinstance(got, OSError) and isinstance(got, vantrel.OrvalisError)
        assert not isinstance(got, vantrel.NetworkError)
        assert (got.errno, got.strerror, got.filename) == (errno, strerror, path)
        assert str(got) == f"[Errno {errno}] {strerror}: {path!r}"


def test_every_variant_and_class_is_covered():
    variants = ["Transport", "Grpc", "Decompress", "Decode", "Auth", "Stream", "Config", "Http", "Io", "Tls",
                "Timeout", "FlatFilesUnavailable", "PartialReconnect", "PartialShardFetch", "HandlerReentrancy"]
    assert sorted({c[0] for c in CASES}) == sorted(variants)
    # Every class is reachable from some core error.
    assert {c[3] for c in CASES} | {"LocalFileError"} == set(BASES)


@pytest.mark.parametrize("without_gil", [False, True], ids=["gil", "nogil"])
@pytest.mark.parametrize("variant,kind,hint,expected", [
    ("Grpc", "ResourceExhausted", 1.5, 1.5),
    ("Grpc", "ResourceExhausted", 0.25, 0.25),
    ("Grpc", "ResourceExhausted", None, None),
    ("Stream", "TooManyRequests", None, None),
])
def test_rate_limit_error_carries_the_servers_retry_hint(variant, kind, hint, expected, without_gil):
    exc = _raise(variant, kind, MSG, retry_after=hint, without_gil=without_gil)
    assert type(exc) is vantrel.RateLimitError
    assert "retry_after" in vars(exc)  # an instance attribute, not only the class's
    if expected is None:
        assert exc.retry_after is None
    else:
        assert type(exc.retry_after) is float and exc.retry_after == expected


def test_rate_limit_error_made_in_python_sees_the_class_attribute():
    assert vantrel.RateLimitError.retry_after is None
    exc = vantrel.RateLimitError("slow down")
    assert exc.retry_after is None and exc.args == ("slow down",)
    assert "retry_after" not in vars(exc)


@pytest.mark.parametrize("name", list(BASES))
def test_class_shape(name):
    cls = getattr(vantrel, name)
    assert cls.__name__ == name
    assert cls.__module__ == "vantrel"
    assert cls.__doc__ is None
    assert tuple(b.__name__ for b in cls.__bases__) == BASES[name]
    assert issubclass(cls, Exception)


def test_hierarchy_and_aliases():
    assert vantrel.InvalidParameterError.__bases__ == (vantrel.OrvalisError, ValueError)
    assert issubclass(vantrel.InvalidCredentialsError, vantrel.AuthenticationError)
    assert vantrel.AuthenticationError.__bases__ == (vantrel.OrvalisError,)
    assert vantrel.OrvalisError.__bases__ == (Exception,)
    assert vantrel.TimeoutError is vantrel.DeadlineExceededError
    assert vantrel.NoDataFoundError is vantrel.NotFoundError
    assert vantrel.TimeoutError is not builtins.TimeoutError
    assert not issubclass(vantrel.TimeoutError, builtins.TimeoutError)
    assert not issubclass(vantrel.ConfigError, ValueError)


# What a star import of each public module binds over Python's own names,
# in an interpreter of its own, so that nothing this process imported first
# hides a name: the names both namespaces hold that differ, and whether a
# builtin's name reached the module's __all__.
STAR_IMPORT = """
import builtins, importlib, json, sys
out = {}
for module in sys.argv[1:]:
    namespace = {}
    exec(f"from {module} import *", namespace)
    names = getattr(importlib.import_module(module), "__all__", [])
    out[module] = {
        "shadowed": sorted(n for n in namespace if n != "__builtins__" and hasattr(builtins, n)
                           and namespace[n] is not getattr(builtins, n)),
        "builtin_names_in_all": sorted(n for n in names if hasattr(builtins, n)),
    }
print(json.dumps(out))
"""
PUBLIC_MODULES = ["vantrel", "vantrel.util", "vantrel.store", "vantrel.dask"]


def test_a_star_import_leaves_every_builtin_as_it_was():
    done = subprocess.run([sys.executable, "-c", STAR_IMPORT, *PUBLIC_MODULES], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    nothing = {"shadowed": [], "builtin_names_in_all": []}
    assert json.loads(done.stdout) == {module: nothing for module in PUBLIC_MODULES}
    # The second name stays an attribute, for `except vantrel.TimeoutError`.
    assert vantrel.TimeoutError is vantrel.DeadlineExceededError
    assert "TimeoutError" not in vantrel.__all__


def test_exceptions_are_added_in_order():
    # Each is an attribute; the builtin's second name is no part of __all__.
    assert all(hasattr(vantrel, n) for n in EXCEPTION_NAMES)
    public = [n for n in EXCEPTION_NAMES if n != "TimeoutError"]
    names = list(vantrel.__all__)
    start = names.index("OrvalisError")
    assert names[start:start + len(public)] == public
    assert all(names.count(n) == 1 for n in public)


@pytest.mark.parametrize("kind,caught_as_value_error", [
    ("OutOfRange", True), ("MissingField", True), ("InvalidValue", True),
    ("Io", False), ("TomlParse", False), ("Internal", False),
])
def test_configuration_value_errors_are_value_errors(kind, caught_as_value_error):
    try:
        _testing.raise_core_error("Config", kind, "field_x")
    except ValueError as exc:
        assert caught_as_value_error, f"{kind} must not be a ValueError"
        assert type(exc) is vantrel.InvalidParameterError
    except vantrel.ConfigError:
        assert not caught_as_value_error, f"{kind} must be a ValueError"
    else:
        pytest.fail("nothing raised")


def test_grpc_unauthenticated_is_not_invalid_credentials():
    exc = _raise("Grpc", "Unauthenticated", MSG)
    assert type(exc) is vantrel.AuthenticationError
    assert not isinstance(exc, vantrel.InvalidCredentialsError)


def test_mapping_from_many_threads_at_once():
    # Maps without the lock on several threads at once; every thread sees the
    # same class objects and its own message.
    errors = []

    def work(i):
        for _ in range(200):
            try:
                _testing.raise_core_error("Grpc", "ResourceExhausted", f"t{i}", retry_after=2.0, without_gil=True)
            except vantrel.RateLimitError as exc:
                if str(exc) != f"gRPC status ResourceExhausted: t{i}" or exc.retry_after != 2.0:
                    errors.append(exc)
            try:
                _testing.raise_core_error("Stream", "ProtocolError", f"t{i}", without_gil=True)
            except vantrel.StreamError as exc:
                if str(exc) != f"stream error (ProtocolError): t{i}":
                    errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize("args,needle", [
    (("NoSuchVariant", None, ""), "variant 'NoSuchVariant'"),
    (("Grpc", "NoSuchCode", ""), "gRPC status 'NoSuchCode'"),
    (("Timeout", None, "soon"), "duration in ms 'soon'"),
])
def test_the_test_hook_names_what_it_cannot_build(args, needle):
    with pytest.raises(ValueError, match=needle):
        _testing.raise_core_error(*args)
