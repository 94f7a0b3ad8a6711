"""The lock that keeps a dataset of the store to one run at a time,
ROOT/_vantrel/<dataset>.lock: DatasetLock (dataset), what it records of
the run holding it (holder), the signals around it (signals), and its
means on each kind of file system (local, s3, generic).

Nothing is imported here, so that importing one of them imports it alone.
Nothing here is public; vantrel.store documents the behaviour.
"""
