"""vantrel.dask's machinery, one module to a concept: the partitions a
frame is made of (partitions), the Clients of a process that runs them
(clients) and the distributed worker plugin that closes those as the
worker ends (distributed).

Nothing is imported here, so that importing one of them imports it alone.
Nothing here is public; vantrel.dask documents the behaviour.
"""
