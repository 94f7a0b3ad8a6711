"""What a vantrel.store run hands back: the partitions of a run, with what
their fetch wrote; a run's report; a dry run's plan.

Nothing here is public but the classes, which vantrel.store exports and
documents.
"""
from __future__ import annotations

import dataclasses
import datetime


@dataclasses.dataclass(frozen=True)
class Partition:
    """One partition of a run: its symbol (None for flat files) and day, and
    what its fetch wrote: rows, bytes (a file without rows counts too) and
    seconds; None where nothing was fetched (a dry run, a partition done
    before). `error` is the failure's text, else None."""

    symbol: str | None
    """Its symbol, as the dataset's folders name it; None for a flat file's day."""
    date: datetime.date
    """Its day."""
    rows: int | None = None
    """The rows its fetch wrote (0 for a day without data); None where nothing was fetched."""
    bytes: int | None = None
    """The size of its file: the one its fetch wrote, or for a skipped one the one there already; else None."""
    seconds: float | None = None
    """Its fetch's seconds, from its request's start to its file in place; None where nothing was fetched."""
    error: str | None = None
    """The text of the error it failed with (this run's, or a dry run's last time); None otherwise."""


@dataclasses.dataclass(frozen=True)
class BackfillReport:
    """What a run did: partitions fetched with rows, skipped (there
    already), empty (fetched, without rows), failed and not over yet; the
    rows and bytes it wrote and its seconds."""

    fetched: tuple[Partition, ...]
    """The partitions this run fetched and wrote, each with rows."""
    skipped: tuple[Partition, ...]
    """The partitions there already, which this run sent nothing for."""
    empty: tuple[Partition, ...]
    """The partitions this run fetched without rows (a holiday), each written as a file without rows."""
    failed: tuple[Partition, ...]
    """The partitions that failed for good, each with its error; left absent, for the next run to try again."""
    not_over: tuple[Partition, ...]
    """The partitions of days not over yet in US Eastern time, neither fetched nor asked for."""
    rows: int
    """The rows this run wrote, over all its partitions."""
    bytes: int
    """The bytes this run wrote, over all its partitions (files without rows too)."""
    seconds: float
    """The run's seconds, from its start to its report."""

    @property
    def no_data(self) -> dict[str, int]:
        """The symbols that had no rows on any day this run asked for (a
        mistyped one, most often), each with its number of days: every
        partition of the symbol's whose day is over was fetched by this run
        and was empty; a symbol with a partition that had rows, failed or
        was there already is not one. Flat files have none."""
        days = {}
        for p in self.empty:
            if p.symbol is not None:
                days[p.symbol] = days.get(p.symbol, 0) + 1
        for p in self.fetched + self.failed + self.skipped:
            days.pop(p.symbol, None)
        return days


@dataclasses.dataclass(frozen=True)
class BackfillPlan:
    """What a run would do (a dry run sends nothing and takes no lock): the
    partitions to fetch, those done, those of `to_fetch` that failed last
    time, and those not over yet."""

    to_fetch: tuple[Partition, ...]
    """The partitions a run would fetch: those not there yet (all of them with refresh=True)."""
    done: tuple[Partition, ...]
    """The partitions there already, which a run would send nothing for."""
    failed_last_time: tuple[Partition, ...]
    """The partitions of to_fetch that the dataset's record holds as failed, each with that error."""
    not_over: tuple[Partition, ...]
    """The partitions of days not over yet in US Eastern time, which a run would not fetch."""


# Made here, for the run that makes them, and shown as the public face's,
# where the user meets them: a report's class, its pickle, help().
for _made in (Partition, BackfillReport, BackfillPlan):
    _made.__module__ = "vantrel.store"
del _made
