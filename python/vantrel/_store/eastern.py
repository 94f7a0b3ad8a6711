"""The store's days are New York's, the service's time zone: a day is over
once it has ended there. Its clock (_utc_now) is the one clock of that
rule, so that a test can set it, whichever layer asks for today: the
runs, the record of an earlier release's asks, the status of a store.

Nothing here is public; vantrel.store documents the behaviour.
"""
from __future__ import annotations

import datetime


def _utc_now():
    """The instant the store judges days by, in UTC: the one clock of the
    not-over rule, so that a test can set it."""
    return datetime.datetime.now(datetime.timezone.utc)


def today():
    """Today in the service's time zone: a day is over once it has ended in
    New York."""
    return day(_utc_now())


def day(instant, late=False):
    """The day in New York at `instant` (an aware datetime). Without a time
    zone database, the day by the earlier of New York's two offsets, UTC-5,
    so that no day counts as over before it is (in summer a day counts as
    over an hour late); `late`: by the later, UTC-4, for an instant whose
    day is to be taken no earlier than it was (in winter an hour from
    midnight counts as the next day)."""
    try:
        from zoneinfo import ZoneInfo

        return instant.astimezone(ZoneInfo("America/New_York")).date()
    except Exception:
        offset = datetime.timedelta(hours=4 if late else 5)
        return (instant.astimezone(datetime.timezone.utc) - offset).date()
