"""The lock's means on S3 (s3fs): a conditional PUT (If-None-Match: *)
creates it, and the ETag the run read is the condition (If-Match) of each
later PUT and DELETE, so that a takeover, a refresh or a release acts only
on the lock it read. A read back cannot catch a store that ignores those
conditions (both writers read their own write back, one after the other),
so each store is probed once a process before its first lock: a second
conditional create of a probe and a replace under another ETag must both
be refused. A store or proxy may keep them for some keys only, the probe's
beside the lock passing: each run that takes the lock tries a second
conditional create of the lock itself, which must be refused too. A store
that accepts any of them, answers NotImplemented, or a botocore that knows
no such parameter, refuses the lock. (A DELETE whose
condition the store does not know falls back to a read, a compare and a
plain DELETE: it can remove only a lock its run let go stale.)

Nothing here is public; vantrel.store documents the behaviour.
"""
import contextlib

from vantrel import _forked
from vantrel._store.lock.generic import Generic, Unfit, probe_name

# S3's answers to a condition that did not hold, or to two conditional
# writes at once; the loser reads the lock again.
_S3_REFUSALS = {"PreconditionFailed", "ConditionalRequestConflict", "NoSuchKey"}

# The stores probed for conditional writes: (endpoint, bucket) -> None
# where they hold, else what the store lacks. Once a process.
_probed = {}
_probing = _forked.module_lock(globals(), "_probing")


class S3(Generic):
    """Conditional requests of S3. A token is the object's ETag, with the
    content read under it."""

    confirms = False  # its conditions, once probed, decide

    def ready(self):
        bucket, _, _ = self.fs.split_path(self.path)
        endpoint = self._endpoint()
        with _probing:
            if (endpoint, bucket) not in _probed:
                _probed[endpoint, bucket] = self._probe()
            lacks = _probed[endpoint, bucket]
        if lacks is not None:
            raise Unfit(self._lacks(lacks))

    def _lacks(self, what):
        """The refusal of this store, which lacks `what`."""
        bucket, _, _ = self.fs.split_path(self.path)
        endpoint = self._endpoint()
        store = f"s3://{bucket}" + (f" at {endpoint}" if endpoint else "")
        return (f"the store {store} does not keep S3's conditional writes (If-None-Match, If-Match), which the "
                f"lock relies on to let one run in: {what}")

    def _endpoint(self):
        return getattr(self.fs, "endpoint_url", None) or (self.fs.client_kwargs or {}).get("endpoint_url")

    def _probe(self):
        """None where the store keeps both conditions, else what it lacks."""
        probe = f"{self.fs._parent(self.path)}/{probe_name(self.path, 'conditions')}"
        try:
            if not self._conditional(lambda: self.fs.pipe_file(probe, b"", IfNoneMatch="*"), probe):
                return "it refused the conditional create of a new object"
            if self._conditional(lambda: self.fs.pipe_file(probe, b"", IfNoneMatch="*"), probe):
                return "it accepted a conditional create (If-None-Match: *) of an object that exists"
            if self._conditional(lambda: self.fs.pipe_file(probe, b"", IfMatch='"' + "0" * 32 + '"'), probe):
                return "it accepted a replace under an ETag the object does not have (If-Match)"
            return None
        except Unfit as e:
            return str(e)
        finally:
            with contextlib.suppress(Exception):
                self.fs.rm_file(probe)

    def taken(self, data):
        # Refused where the store keeps the condition for this key too: the
        # lock stays as it is, this run's.
        if self._conditional(lambda: self.fs.pipe_file(self.path, data, IfNoneMatch="*")):
            raise Unfit(self._lacks("it accepted a second conditional create (If-None-Match: *) of the lock this "
                                    "run had just taken"))

    def read(self):
        self.fs.invalidate_cache(self.path)
        try:
            etag = self.fs.info(self.path)["ETag"]
            data = self.fs.cat_file(self.path)
        except FileNotFoundError:
            return None
        # Read after the ETag: where the object changed in between, the
        # condition on that ETag fails, and the run reads it again.
        return data, (etag, data)

    def _content_of(self, token):
        return token[1]

    def _conditional(self, call, path=None):
        """Runs a conditional request: True where it was carried out, False
        where S3 refused its condition; raises Unfit where the store, or
        this botocore, knows no such condition."""
        import botocore
        from botocore.exceptions import ParamValidationError

        try:
            call()
            return True
        except ParamValidationError:
            raise Unfit(f"this botocore ({botocore.__version__}) knows no conditional writes; "
                         f"upgrade it") from None
        except OSError as e:
            # s3fs's error, raised from botocore's: the code S3 answered.
            response = getattr(e.__cause__, "response", None) or {}
            code = response.get("Error", {}).get("Code")
            if code in _S3_REFUSALS:
                return False
            if code == "NotImplemented":
                raise Unfit("it answered a conditional request NotImplemented") from None
            raise
        finally:
            self.fs.invalidate_cache(path or self.path)

    def create(self, data):
        return self._conditional(lambda: self.fs.pipe_file(self.path, data, IfNoneMatch="*"))

    def replace(self, data, token):
        return self._conditional(lambda: self.fs.pipe_file(self.path, data, IfMatch=token[0]))

    def remove(self, token):
        bucket, key, _ = self.fs.split_path(self.path)
        try:
            return self._conditional(lambda: self.fs.call_s3("delete_object", Bucket=bucket, Key=key,
                                                             IfMatch=token[0]))
        except Unfit:
            # Conditional deletes came to S3 after conditional writes.
            return super().remove(token)
