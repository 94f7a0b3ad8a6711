"""vantrel.store's machinery, one module to a concept: a run's steps, top
to bottom (run), and what it hands back (report); where a dataset keeps
what (layout); the root's file system as its user reads it (filesystem);
how a file is put in place whole (write), and a flat-file day written a
row group at a time (day); the dataset's record (record); the store's
days, New York's, and the clock that tells which are over (eastern);
the lock that keeps a dataset to one run at a time (lock/); the engines
that run a backfill's partitions (local, dask/), the errors that end a
run on either (fatal), the window of the work each has under way
(window) and the thread each runs on (thread); and how
far each dataset has got (status).

Nothing is imported here, so that importing one of them imports it alone.
Nothing here is public; vantrel.store documents the behaviour.
"""
