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
    date: datetime.date
    rows: int | None = None
    bytes: int | None = None
    seconds: float | None = None
    error: str | None = None


@dataclasses.dataclass(frozen=True)
class BackfillReport:
    """What a run did: partitions fetched with rows, skipped (there
    already), empty (fetched, without rows), failed and not over yet; the
    rows and bytes it wrote and its seconds."""

    fetched: tuple[Partition, ...]
    skipped: tuple[Partition, ...]
    empty: tuple[Partition, ...]
    failed: tuple[Partition, ...]
    not_over: tuple[Partition, ...]
    rows: int
    bytes: int
    seconds: float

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
    done: tuple[Partition, ...]
    failed_last_time: tuple[Partition, ...]
    not_over: tuple[Partition, ...]


# Made here, for the run that makes them, and shown as the public face's,
# where the user meets them: a report's class, its pickle, help().
for _made in (Partition, BackfillReport, BackfillPlan):
    _made.__module__ = "vantrel.store"
del _made
