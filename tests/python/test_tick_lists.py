"""The 23 typed tick lists and StringList, parametrised over
codegen/tick_table.py: construction from tick objects with its checks, the
row rules on read-back, length, truth, integer and slice keys, iteration with
its thread binding, `to_list`, a read that runs out of memory, and the module
order of all 71 classes."""

import collections.abc
import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import vantrel
from vantrel import _testing

from test_display import expected_repr
from test_ticks import BY_NAME, NAMES, columns, required_kwargs, sample_kwargs

import tick_table  # noqa: E402  (on the path through test_ticks)

RIGHT_CHECKED = [n for n in NAMES if tick_table.py_list_check(BY_NAME[n]) == "right"]
TAIL = [n for n in NAMES if BY_NAME[n]["contract_tail"]]


def tick_cls(name):
    return getattr(vantrel, name)


def list_cls(name):
    return getattr(vantrel, name + "List")


def three(name):
    cls = tick_cls(name)
    return [cls(**sample_kwargs(name, row)) for row in range(3)]


def fields(obj, name):
    return {a: getattr(obj, a) for a, _, _ in columns(name)}


def in_thread(fn):
    """Runs fn on a new thread; returns what it returned or raised."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - the point is what escapes
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


# ---- Module order ----------------------------------------------------------

def test_all_71_classes_join_the_module_in_order():
    expected = []
    for name in sorted(NAMES):
        expected += [name, name + "List", name + "ListIter"]
    expected += ["StringList", "StringListIter"]
    names = list(vantrel.__all__)
    start = names.index("CalendarDay")
    assert names[start:start + 71] == expected
    for n in expected:
        cls = getattr(vantrel, n)
        assert cls.__module__ == "vantrel" and cls.__name__ == n


# ---- Construction ----------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_empty_list(name):
    for lst in (list_cls(name)(), list_cls(name)([]), list_cls(name)(ticks=())):
        assert type(lst) is list_cls(name)
        assert len(lst) == 0 and not lst
        assert repr(lst) == f"{name}List(0 rows)"
        assert lst.to_list() == [] and list(lst) == []
        for key in (0, -1, 5):
            with pytest.raises(IndexError) as e:
                lst[key]
            assert str(e.value) == f"{name}List index {key} out of range (len=0)"
        for s in (slice(None), slice(1, 5), slice(None, None, -1)):
            assert type(lst[s]) is list_cls(name) and len(lst[s]) == 0


@pytest.mark.parametrize("name", NAMES)
def test_rows_read_back_as_built(name):
    ticks = three(name)
    for given in (ticks, tuple(ticks)):
        lst = list_cls(name)(given)
        assert len(lst) == 3 and lst and repr(lst) == expected_repr(name, lst)
        for i, t in enumerate(ticks):
            assert fields(lst[i], name) == fields(t, name)
            assert type(lst[i]) is tick_cls(name)
        assert [fields(t, name) for t in lst.to_list()] == [fields(t, name) for t in ticks]
        assert [fields(t, name) for t in lst] == [fields(t, name) for t in ticks]


@pytest.mark.parametrize("name", NAMES)
def test_one_row_repr_says_rows(name):
    lst = list_cls(name)(three(name)[:1])
    assert repr(lst).startswith(f"{name}List(1 rows") and repr(lst) == expected_repr(name, lst)


@pytest.mark.parametrize("name", NAMES)
def test_every_read_makes_a_new_object(name):
    lst = list_cls(name)(three(name))
    assert lst[0] is not lst[0]
    assert lst.to_list()[1] is not lst.to_list()[1]
    assert lst[0] is not three(name)[0]


OUT_OF_MEMORY = textwrap.dedent("""
    import resource
    import vantrel

    SIZE = 32 << 20
    ticks = vantrel.OptionContractList([vantrel.OptionContract(symbol="s" * SIZE, expiration=20240119,
                                                               strike=450.0, right="C")])

    def vm_bytes():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024

    reads = {"index": lambda: ticks[0], "iteration": lambda: next(iter(ticks)), "to_list": lambda: ticks.to_list()}
    for way, read in reads.items():
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + SIZE // 4, hard))
        try:
            # Freed blocks of every small size, each byte a long text's tag:
            # the object is made in one of them, so a text slot left as it
            # found it reads as a long text whose block is garbage.
            junk = [b"\\xff" * (k * 16 - 33) for k in range(3, 33) for _ in range(8)]
            del junk
            read()
            print(way, "made")
        except MemoryError:
            print(way, "MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    got = ticks[0]
    print(len(got.symbol), got.right)
""")


def test_a_long_text_that_cannot_be_copied_raises_memory_error_and_the_process_goes_on():
    # The symbol's copy fails before the right is reached; the object is
    # released whole all the same, and the list reads on once memory is back.
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["index", "MemoryError", "iteration", "MemoryError", "to_list", "MemoryError",
                                  str(32 << 20), "C"]


class TickSequence(collections.abc.Sequence):
    """A Sequence by registration only: not a sequence to the C API."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class BadLength(list):
    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize("name", NAMES)
def test_other_sequences_are_accepted(name):
    ticks = three(name)
    assert len(list_cls(name)(TickSequence(ticks))) == 3
    assert len(list_cls(name)(BadLength(ticks))) == 3  # the length is only a hint


def foreign_tick(name):
    other = "PriceTick" if name != "PriceTick" else "QuoteTick"
    return tick_cls(other)()


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("make_arg", [
    lambda n: None,
    lambda n: "abc",
    lambda n: 5,
    lambda n: iter([]),
    lambda n: {tick_cls(n)(**required_kwargs(n))},
    lambda n: [tick_cls(n)(**required_kwargs(n)), foreign_tick(n)],
    lambda n: [None],
], ids=["None", "str", "int", "iterator", "set", "mixed", "list-of-None"])
def test_bad_ticks_argument(name, make_arg):
    with pytest.raises(TypeError) as e:
        list_cls(name)(make_arg(name))
    assert e.value.__notes__ == ["while processing 'ticks'"]


@pytest.mark.parametrize("name", NAMES)
def test_argument_binding_errors(name):
    ticks = three(name)
    cls = list_cls(name)
    with pytest.raises(TypeError, match=r"takes from 0 to 1 positional arguments but 2 were given"):
        cls(ticks, ticks)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'rows'"):
        cls(rows=ticks)
    with pytest.raises(TypeError, match=r"multiple values for argument 'ticks'"):
        cls(ticks, ticks=ticks)


@pytest.mark.parametrize("name", RIGHT_CHECKED)
@pytest.mark.parametrize("right", ["c", "p", "call", "CALL", "CP", "X", " C", "C\n"])
def test_right_must_be_c_or_p(name, right):
    bad = tick_cls(name)(**{**sample_kwargs(name), "right": right})
    with pytest.raises(ValueError) as e:
        list_cls(name)([tick_cls(name)(**sample_kwargs(name)), bad])
    shown = right.replace("\n", "\\n")
    assert str(e.value) == f'right must be "C" or "P", got "{shown}"'


@pytest.mark.parametrize("name, right, read_back", [
    (n, right, read_back) for n in RIGHT_CHECKED
    for right, read_back in [("C", "C"), ("P", "P"), ("", None), (None, None)]
    if n in TAIL or right is not None
])
def test_accepted_rights_read_back(name, right, read_back):
    t = tick_cls(name)(**{**sample_kwargs(name), "right": right})
    got = list_cls(name)([t])[0].right
    # OptionContract.right is a plain text: no right reads as "".
    assert got == (read_back if name in TAIL else read_back or "")


@pytest.mark.parametrize("status", ["open", "early_close", "full_close", "weekend"])
def test_calendar_status_words_read_back(status):
    lst = vantrel.CalendarDayList([vantrel.CalendarDay(date=20240102, status=status)])
    assert lst[0].status == status


@pytest.mark.parametrize("status", ["Open", "closed", "", "OPEN", "weekend "])
def test_calendar_status_refused(status):
    with pytest.raises(ValueError) as e:
        vantrel.CalendarDayList([vantrel.CalendarDay(status=status)])
    assert str(e.value) == f'status must be one of open, early_close, full_close, weekend; got "{status}"'


# ---- Row rules on read-back ------------------------------------------------

@pytest.mark.parametrize("name", TAIL)
@pytest.mark.parametrize("expiration, strike, right, read_back", [
    (None, 550.0, None, (None, None, None)),     # no contract: the strike goes too
    (0, 150.0, "C", (None, None, "C")),          # the right stands on its own
    (20240119, None, "P", (20240119, 0.0, "P")),
    (20240119, 0.0, "C", (20240119, 0.0, "C")),
    (20240119, 450.5, None, (20240119, 450.5, None)),
])
def test_contract_tail_rules(name, expiration, strike, right, read_back):
    t = tick_cls(name)(expiration=expiration, strike=strike, right=right)
    got = list_cls(name)([t])[0]
    assert (got.expiration, got.strike, got.right) == read_back


def test_option_contract_keeps_plain_values():
    c = vantrel.OptionContract(symbol="SPY", expiration=0, strike=0.0, right="")
    got = vantrel.OptionContractList([c])[0]
    assert (got.symbol, got.expiration, got.strike, got.right) == ("SPY", 0, 0.0, "")


@pytest.mark.parametrize("name", [n for n in NAMES if any(k == "int32_or_none" and a != "expiration"
                                                          for a, k, _ in columns(n))])
def test_optional_integers_keep_none_apart_from_zero(name):
    optional = [a for a, k, _ in columns(name) if k == "int32_or_none" and a != "expiration"]
    lst = list_cls(name)([tick_cls(name)(**{a: None for a in optional}),
                          tick_cls(name)(**{a: 0 for a in optional})])
    assert [getattr(lst[0], a) for a in optional] == [None] * len(optional)
    assert [getattr(lst[1], a) for a in optional] == [0] * len(optional)


# ---- Keys --------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_integer_keys(name):
    ticks = three(name)
    lst = list_cls(name)(ticks)
    expect = [fields(t, name) for t in ticks]
    for key, row in [(0, 0), (2, 2), (-1, 2), (-3, 0), (True, 1), (False, 0)]:
        assert fields(lst[key], name) == expect[row], key
    for key in (3, -4, 2**62):
        with pytest.raises(IndexError) as e:
            lst[key]
        assert str(e.value) == f"{name}List index {key} out of range (len=3)"
    for key, exc in [(1.0, TypeError), ("1", TypeError), (None, TypeError), (2**63, OverflowError),
                     (-2**63 - 1, OverflowError)]:
        with pytest.raises(exc):
            lst[key]


@pytest.mark.parametrize("name", NAMES)
def test_slices(name):
    ticks = three(name)
    lst = list_cls(name)(ticks)
    expect = [fields(t, name) for t in ticks]
    for s in [slice(1, 100), slice(5, None), slice(None, None, -1), slice(5, 2), slice(-2, None),
              slice(None, None, 2), slice(2, 0, -1), slice(-100, 100)]:
        got = lst[s]
        assert type(got) is list_cls(name)
        assert [fields(t, name) for t in got] == expect[s], s
    with pytest.raises(ValueError):
        lst[::0]


def test_lists_support_no_item_assignment():
    lst = vantrel.QuoteTickList([vantrel.QuoteTick()])
    with pytest.raises(TypeError):
        lst[0] = vantrel.QuoteTick()
    with pytest.raises(TypeError):
        del lst[0]
    with pytest.raises(AttributeError):
        lst.rows = []


@pytest.mark.parametrize("name", NAMES)
def test_list_classes_are_final_and_documented(name):
    cls = list_cls(name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__text_signature__ == "(ticks=...)"
    assert f"Typed list of `{name}`" in cls.__doc__
    assert cls.to_list.__text_signature__ == "($self)"
    it_cls = getattr(vantrel, name + "ListIter")
    with pytest.raises(TypeError):
        it_cls()
    with pytest.raises(TypeError):
        type("Sub", (it_cls,), {})


# ---- Iterators ---------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_iterators(name):
    ticks = three(name)
    expect = [fields(t, name) for t in ticks]
    lst = list_cls(name)(ticks)
    a, b = iter(lst), iter(lst)
    assert type(a) is getattr(vantrel, name + "ListIter")
    assert iter(a) is a
    assert fields(next(a), name) == expect[0]
    assert fields(next(a), name) == expect[1]
    assert fields(next(b), name) == expect[0]
    del lst
    gc.collect()
    assert fields(next(a), name) == expect[2]   # the iterator owns its rows
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(a)
    assert [fields(t, name) for t in b] == expect[1:]


@pytest.mark.parametrize("name", ["QuoteTick", "OptionContract", "CalendarDay"])
def test_iterator_on_a_foreign_thread_raises_and_stays_usable(name):
    ticks = three(name)
    it = iter(list_cls(name)(ticks))
    message = f"vantrel::{name}ListIter is unsendable, but sent to another thread"
    for op in (next, iter):
        box = in_thread(lambda: op(it))
        assert type(box["error"]) is RuntimeError and str(box["error"]) == message
    assert [fields(t, name) for t in it] == [fields(t, name) for t in ticks]


def test_iterator_dropped_on_a_foreign_thread_reports_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    its = [iter(vantrel.QuoteTickList(three("QuoteTick"))), iter(_testing.string_list(["a"], "symbol"))]
    box = in_thread(lambda: its.clear())
    assert "error" not in box
    assert sorted((type(e).__name__, str(e)) for e in seen) == [
        ("RuntimeError", "vantrel::QuoteTickListIter is unsendable, but is being dropped on another thread"),
        ("RuntimeError", "vantrel::StringListIter is unsendable, but is being dropped on another thread"),
    ]


def test_lists_are_shared_between_threads():
    lst = vantrel.TradeTickList(three("TradeTick"))
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        [t.ms_of_day for t in lst] + [lst[-1].ms_of_day, len(lst[::2])])) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expect = [t.ms_of_day for t in three("TradeTick")]
    assert results == [expect + [expect[-1], 2]] * 8


# ---- StringList ----------------------------------------------------------------

VALUES = ["AAPL", "MSFT", "SPY"]


def test_string_list_protocol():
    s = _testing.string_list(VALUES, "symbol")
    assert type(s) is vantrel.StringList
    assert repr(s) == 'StringList(3 rows, column="symbol")'
    assert len(s) == 3 and s
    assert [s[0], s[-1], s[True]] == ["AAPL", "SPY", "MSFT"]
    assert s.to_list() == VALUES and list(s) == VALUES
    assert s[0] is not s[0]
    for key in (3, -4):
        with pytest.raises(IndexError) as e:
            s[key]
        assert str(e.value) == f"StringList index {key} out of range (len=3)"
    with pytest.raises(TypeError):
        s[1.0]
    with pytest.raises(ValueError):
        s[::0]


@pytest.mark.parametrize("key", [slice(None, None, -1), slice(1, None), slice(5, 2), slice(None, None, 2)])
def test_string_list_slices_keep_the_column(key):
    s = _testing.string_list(VALUES, "expiration")[key]
    assert type(s) is vantrel.StringList
    assert s.to_list() == VALUES[key]
    assert repr(s) == f'StringList({len(VALUES[key])} rows, column="expiration")'


def test_string_list_empty_and_quoted_column():
    s = _testing.string_list([], 'a"b\\')
    assert not s and len(s) == 0 and list(s) == [] and s.to_list() == []
    assert repr(s) == 'StringList(0 rows, column="a\\"b\\\\")'


def test_string_list_has_no_constructor():
    with pytest.raises(TypeError):
        vantrel.StringList()
    with pytest.raises(TypeError):
        vantrel.StringList(["a"])
    with pytest.raises(TypeError):
        vantrel.StringListIter()
    with pytest.raises(TypeError):
        type("Sub", (vantrel.StringList,), {})


def test_string_list_iterator():
    s = _testing.string_list(VALUES, "date")
    a = iter(s)
    assert iter(a) is a and next(a) == "AAPL"
    del s
    gc.collect()
    assert list(a) == VALUES[1:]
    with pytest.raises(StopIteration):
        next(a)
    b = iter(_testing.string_list(VALUES, "date"))
    box = in_thread(lambda: next(b))
    assert type(box["error"]) is RuntimeError
    assert str(box["error"]) == "vantrel::StringListIter is unsendable, but sent to another thread"
    assert next(b) == "AAPL"


def test_a_reimport_reuses_every_class():
    import subprocess
    names = [n + suffix for n in NAMES for suffix in ("", "List", "ListIter")] + ["StringList", "StringListIter"]
    code = (
        "import sys, vantrel\n"
        f"names = {names!r}\n"
        "before = {n: getattr(vantrel, n) for n in names}\n"
        "for m in [m for m in sys.modules if m == 'vantrel' or m.startswith('vantrel.')]:\n"
        "    del sys.modules[m]\n"
        "import vantrel as again\n"
        "assert again is not vantrel\n"
        "assert all(getattr(again, n) is c for n, c in before.items())\n"
        "assert all(again.__all__.count(n) == 1 for n in names)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
