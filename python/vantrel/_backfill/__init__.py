"""What vantrel.dask's frames and vantrel.store's datasets share, one
module to a concept: what a backfill's arguments mean, and the refusal of
one (args); a Config as the plain settings a process makes its Client of
(config); the Arrow schema of a backfill's partitions, and a table laid
out as it (schema); and the account's leases, which keep every process's
requests to its limit together (leases).

Nothing is imported here, so that importing one of them imports it alone.
Nothing here is public; vantrel.dask and vantrel.store document the
behaviour.
"""
