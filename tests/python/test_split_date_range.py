"""split_date_range: the planner's date splitter as a module function."""

import pytest

import vantrel


@pytest.mark.parametrize(
    "start, end, bands",
    [
        # 2020 is a leap year: its first band ends on December 30.
        ("20200101", "20231231", [("20200101", "20201230"), ("20201231", "20211230"),
                                  ("20211231", "20221230"), ("20221231", "20231230"),
                                  ("20231231", "20231231")]),
        # 365 days counting both ends: the two texts as given.
        ("20210101", "20211231", [("20210101", "20211231")]),
        # 366 days: a full band and a one-day band.
        ("20210101", "20220101", [("20210101", "20211231"), ("20220101", "20220101")]),
        ("20240229", "20240229", [("20240229", "20240229")]),
        ("19000101", "19010102", [("19000101", "19001231"), ("19010101", "19010102")]),
    ],
)
def test_bands(start, end, bands):
    got = vantrel.split_date_range(start, end)
    assert type(got) is list
    assert got == bands
    assert all(type(b) is tuple and len(b) == 2 for b in got)


@pytest.mark.parametrize(
    "start, end, message",
    [
        ("2024-01-01", "20240102", "invalid YYYYMMDD date '2024-01-01': must be 8 ASCII digits"),
        ("20230229", "20240102", "invalid YYYYMMDD date '20230229': 2023-02-29 is not a valid Gregorian date in 1900-2100"),
        ("20240102", "21010101", "invalid YYYYMMDD date '21010101': 2101-01-01 is not a valid Gregorian date in 1900-2100"),
        # The start is checked first.
        ("x", "y", "invalid YYYYMMDD date 'x': must be 8 ASCII digits"),
        ("20240102", "20240101", "end date 20240101 is before start date 20240102"),
    ],
)
def test_errors_are_value_errors_with_the_splitters_text(start, end, message):
    with pytest.raises(ValueError) as raised:
        vantrel.split_date_range(start, end)
    assert str(raised.value) == message


@pytest.mark.parametrize("args, name", [((20240101, "20240102"), "start"), (("20240101", b"20240102"), "end")])
def test_a_non_text_argument_is_a_type_error_naming_it(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}' must be str"):
        vantrel.split_date_range(*args)


def test_text_signature():
    assert vantrel.split_date_range.__doc__.startswith(
        "split_date_range(start: str, end: str) -> list[tuple[str, str]]\n")
