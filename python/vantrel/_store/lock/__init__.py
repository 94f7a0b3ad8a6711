"""The lock that keeps a dataset of the store to one run at a time,
ROOT/_vantrel/<dataset>.lock (dataset).

Nothing here is public; vantrel.store documents the behaviour.
"""
