"""A real S3 API server for the tests: moto's server mode in a child process
on an ephemeral loopback port, with one bucket made and a key pair made up
for the run. moto takes any key, so the secret is a fresh random text that
a test can look for in whatever the code under test printed or wrote.

    with running_s3() as s3:
        fs = s3fs.S3FileSystem(**s3.storage_options)
        fs.pipe(f"{s3.bucket}/a", b"...")
        s3.requests()    # [{"method": "PUT", "op": "PutObject", "key": "a", "status": 200, ...}, ...]
        s3.reset_requests()
        s3.hold("HEAD", "a")  # such requests wait (or the next n: at_most=n), until...
        s3.held()             # ...as many as this have come,
        s3.let_go()           # and go on from here
        s3.age("a", 3600)     # its LastModified an hour earlier
        s3.ignore_conditions("other-bucket")  # If-Match, If-None-Match dropped there
        s3.ignore_conditions("third-bucket", ("if-match",))  # If-Match alone
        s3.ignore_conditions("fourth-bucket", keys=["a"])  # for the key a alone

The server keeps a log of the S3 requests it answered (what a test counts:
LIST pages, PUTs, conditional writes), read and cleared over HTTP at paths
no bucket name can take; there a test also holds back the requests of one
method and key, to act while a client waits for one, moves an object's
LastModified back (a lock left behind, by the store's own clock), and
makes a bucket a store that ignores conditional writes (the conditions'
headers it names dropped before moto sees them, for every key or for the
keys it names: a store or proxy that keeps them for some keys only). It
applies the writes (PUT, POST, DELETE) one at a time: moto checks a
conditional write's precondition and then writes, where S3 does both at
once, so two racing writers could otherwise both pass.

Run as a script, this file is the server: `s3_stand_in.py BUCKET` prints
one JSON line, {"event": "ready", "port": N}, once the bucket exists, and
serves until it is ended (SIGTERM) or its standard input closes (the test
process that started it is gone).
"""
import contextlib
import json
import os
import secrets
import sys
import threading
import urllib.parse
from pathlib import Path

PEERS_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(PEERS_DIR))

from stand_ins import _PROXY_VARIABLES, HOST, PeerProcess, http_json  # noqa: E402

REGION = "us-east-1"
CONTROL = "/_stand-in/"  # no bucket name holds an underscore
HOLD_WAIT = 60  # seconds a held request waits at most; a guard against a hang


class S3:
    """A running server. Attributes: endpoint_url, bucket, key, secret,
    storage_options (for s3fs, and for fsspec.core.url_to_fs of an s3://
    URL), url(path) ("s3://<bucket>/<path>")."""

    def __init__(self, bucket="vantrel-test"):
        self.bucket = bucket
        self.key = "vantrel-test-" + secrets.token_hex(4)
        self.secret = secrets.token_urlsafe(30)
        self._peer = PeerProcess(Path(__file__), bucket, name="the S3 stand-in")
        ready = self._peer.ready
        assert ready.get("event") == "ready", ready
        self.endpoint_url = f"http://{HOST}:{ready['port']}"
        self.storage_options = {
            "key": self.key,
            "secret": self.secret,
            "endpoint_url": self.endpoint_url,
            "client_kwargs": {"region_name": REGION},
        }

    def url(self, path=""):
        return f"s3://{self.bucket}/{path}"

    def requests(self):
        """The S3 requests answered since the last reset, in the order they
        were answered: {"method", "op", "bucket", "key", "query",
        "if_match", "if_none_match", "status"}."""
        return http_json(self.endpoint_url + CONTROL + "requests")

    def reset_requests(self):
        http_json(self.endpoint_url + CONTROL + "requests", {})

    def hold(self, method, key, at_most=None):
        """Holds back the requests of `method` for `key` (in the bucket)
        until let_go(), each for HOLD_WAIT seconds at most; with `at_most`,
        only the next that many, and the later ones go through (a test's
        own write while a client's waits)."""
        http_json(self.endpoint_url + CONTROL + "hold", {"method": method, "key": key, "at_most": at_most})

    def held(self):
        """How many requests have been held back since hold()."""
        return http_json(self.endpoint_url + CONTROL + "hold")["held"]

    def let_go(self):
        http_json(self.endpoint_url + CONTROL + "let-go", {})

    def age(self, key, seconds):
        """Moves the LastModified of `key` (in the bucket) `seconds` back;
        returns it then, to the microsecond (a POSIX time), where S3's
        answers tell it in whole seconds."""
        return http_json(self.endpoint_url + CONTROL + "age", {"key": key, "seconds": seconds})["last_modified"]

    def ignore_conditions(self, bucket, headers=("if-none-match", "if-match"), keys=None):
        """Makes `bucket` a store that ignores the conditions of `headers`
        (If-None-Match and If-Match by default), keeping the others; with
        `keys`, for those keys (of the bucket) alone."""
        http_json(self.endpoint_url + CONTROL + "ignore-conditions",
                  {"bucket": bucket, "headers": list(headers), "keys": None if keys is None else list(keys)})

    def close(self):
        self._peer.stop()


@contextlib.contextmanager
def running_s3(bucket="vantrel-test"):
    """A server for as long as the block runs. Loopback traffic must not go
    through a proxy: the proxy variables are out of the environment
    meanwhile (botocore reads them)."""
    saved = {k: os.environ.pop(k) for k in _PROXY_VARIABLES if k in os.environ}
    try:
        server = S3(bucket)
        try:
            yield server
        finally:
            server.close()
    finally:
        os.environ.update(saved)


# --- the server (the child process) -----------------------------------------


def operation(method, path, query, headers):
    """The S3 operation a request asks for, named as the S3 API names it."""
    bucket, _, key = path.lstrip("/").partition("/")
    if not key:
        if method == "GET":
            return "ListObjectsV2" if query.get("list-type") == ["2"] else "ListObjects"
        if method == "POST" and "delete" in query:
            return "DeleteObjects"
        return {"PUT": "CreateBucket", "HEAD": "HeadBucket", "DELETE": "DeleteBucket"}.get(method, method)
    if method == "PUT":
        if "partNumber" in query:
            return "UploadPart"
        return "CopyObject" if "x-amz-copy-source" in headers else "PutObject"
    if method == "POST":
        if "uploads" in query:
            return "CreateMultipartUpload"
        return "CompleteMultipartUpload" if "uploadId" in query else "POST"
    if method == "DELETE":
        return "AbortMultipartUpload" if "uploadId" in query else "DeleteObject"
    return {"GET": "GetObject", "HEAD": "HeadObject"}.get(method, method)


class Recorder:
    """WSGI middleware over moto's application: logs each S3 request,
    answers the control paths, holds back the requests a test named, and
    applies writes one at a time."""

    def __init__(self, app, bucket):
        self.app = app
        self.bucket = bucket
        self.log = []
        self.log_lock = threading.Lock()
        self.write_lock = threading.Lock()
        self.holding = None  # (method, bucket, key)
        self.hold_left = None  # how many more to hold back (None: all)
        # bucket -> (the WSGI names of the headers dropped there, the keys
        # they are dropped for, or None for every key)
        self.unconditional = {}
        self.held = 0
        self.gone_on = threading.Event()

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        method = environ["REQUEST_METHOD"]
        if path.startswith(CONTROL):
            return self.control(environ, path[len(CONTROL):], method, start_response)
        query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
        headers = {k[5:].lower().replace("_", "-"): v for k, v in environ.items() if k.startswith("HTTP_")}
        bucket, _, key = urllib.parse.unquote(path).lstrip("/").partition("/")
        entry = {"method": method, "op": operation(method, path, query, headers), "bucket": bucket, "key": key,
                 "query": {k: v[0] for k, v in query.items()},
                 "if_match": headers.get("if-match"), "if_none_match": headers.get("if-none-match"), "status": None}

        with self.log_lock:
            hold = self.holding == (method, bucket, key) and self.hold_left != 0
            self.held += hold
            if hold and self.hold_left is not None:
                self.hold_left -= 1
            names, keys = self.unconditional.get(bucket, ((), None))
            for name in names if keys is None or key in keys else ():
                environ.pop(name, None)
        if hold:
            self.gone_on.wait(HOLD_WAIT)

        def recording_start(status, response_headers, exc_info=None):
            entry["status"] = int(status.split()[0])
            return start_response(status, response_headers, exc_info)

        if method in ("PUT", "POST", "DELETE"):
            with self.write_lock:
                # The answer is drawn whole inside the lock, so the write is
                # done before the next one starts.
                body = list(self.app(environ, recording_start))
        else:
            body = self.app(environ, recording_start)
        with self.log_lock:
            self.log.append(entry)
        return body

    def control(self, environ, what, method, start_response):
        body = {}
        if method == "POST":
            body = json.loads(environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0)) or b"{}")
        with self.log_lock:
            answer = {}
            if what == "requests" and method == "POST":
                self.log.clear()
            elif what == "requests":
                answer = list(self.log)
            elif what == "hold" and method == "POST":
                self.gone_on.clear()
                self.holding, self.held = (body["method"], self.bucket, body["key"]), 0
                self.hold_left = body.get("at_most")
            elif what == "hold":
                answer = {"held": self.held}
            elif what == "let-go":
                self.holding = None
                self.gone_on.set()
            elif what == "age":
                answer = {"last_modified": aged(self.bucket, body["key"], body["seconds"])}
            elif what == "ignore-conditions":
                self.unconditional[body["bucket"]] = (
                    ["HTTP_" + h.upper().replace("-", "_") for h in body["headers"]],
                    None if body.get("keys") is None else set(body["keys"]))
        data = json.dumps(answer).encode()
        start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(data)))])
        return [data]


def aged(bucket, key, seconds):
    """Moves the LastModified of moto's object `key` of `bucket` back;
    returns it then, as a POSIX time (moto keeps it naive, in UTC)."""
    import datetime

    from moto.s3.models import s3_backends

    partition, account = s3_backends.bucket_accounts[bucket]
    found = s3_backends[account][partition].buckets[bucket].keys[key]
    found.last_modified -= datetime.timedelta(seconds=seconds)
    return found.last_modified.replace(tzinfo=datetime.timezone.utc).timestamp()


def serve(bucket):
    import logging
    import urllib.request

    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app
    from werkzeug.serving import make_server

    # werkzeug's line per request on stderr says nothing the log does not.
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    app = Recorder(DomainDispatcherApplication(create_backend_app), bucket)
    server = make_server(HOST, 0, app, threaded=True, request_handler=MotoRequestHandler)
    port = server.server_address[1]
    thread = threading.Thread(target=server.serve_forever, name="s3-stand-in", daemon=True)
    thread.start()
    # An unsigned request is S3's in moto; CreateBucket over the wire, as a
    # client would, before anything is said to be ready.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(f"http://{HOST}:{port}/{bucket}", method="PUT"), timeout=30).read()
    with app.log_lock:
        app.log.clear()
    print(json.dumps({"event": "ready", "port": port}), flush=True)
    for _ in sys.stdin:
        pass


if __name__ == "__main__":
    serve(sys.argv[1])
