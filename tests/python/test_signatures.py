"""Every method of MarketDataView's endpoint members and of the builder
classes shows the published signature: the first line of its documentation,
as nanobind renders it, against tests/python/data/signatures.py; each
builder class has exactly its published members; one docstring of each
shape reads as published, word for word; and the classes with a bound
constructor, and Python subclasses of them, show the constructor they run."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

import vantrel

sys.path.insert(0, str(Path(__file__).resolve().parent / "data"))
import signatures  # noqa: E402


def member(key):
    owner, name = key.split(".", 1)
    return getattr(getattr(vantrel, owner), name)


def shown(key):
    """(the signature line without the method's name, the text after it)."""
    name = key.split(".", 1)[1]
    first, _, rest = member(key).__doc__.partition("\n\n")
    assert first.startswith(name + "("), first
    return first[len(name):], rest


def test_every_endpoint_method_shows_its_published_signature():
    wrong = {}
    for key, want in signatures.SIGNATURES.items():
        got = shown(key)[0]
        if got != want:
            wrong[key] = (got, want)
    assert not wrong, f"{len(wrong)} of {len(signatures.SIGNATURES)}: {list(wrong.items())[:3]}"


def test_no_endpoint_method_is_left_unpublished():
    view = {n for n in vars(vantrel.MarketDataView) if not n.startswith("_")}
    published = {k.split(".", 1)[1] for k in signatures.SIGNATURES if k.startswith("MarketDataView.")}
    assert published <= view
    # The rest are the view's own members, not endpoints.
    assert not any(n.removesuffix("_async").removesuffix("_builder") in
                   {p for p in published if not p.endswith(("_async", "_builder"))} for n in view - published)


@pytest.mark.parametrize("cls", sorted(signatures.BUILDER_MEMBERS))
def test_builder_class_members(cls):
    assert [n for n in vars(getattr(vantrel, cls)) if not n.startswith("_")] == list(signatures.BUILDER_MEMBERS[cls])


@pytest.mark.parametrize("key", sorted(signatures.DOCSTRINGS))
def test_fixed_docstrings_read_as_published(key):
    obj = getattr(vantrel, key) if "." not in key else member(key)
    doc = obj.__doc__ if "." not in key else shown(key)[1]
    assert doc == signatures.DOCSTRINGS[key]


@pytest.mark.parametrize("key", sorted(signatures.DOCSTRING_AFFIXES))
def test_awaitable_docstrings_keep_their_fixed_start_and_end(key):
    start, end = signatures.DOCSTRING_AFFIXES[key]
    doc = shown(key)[1]
    assert doc.startswith(start) and doc.endswith(end)
    # Our own words fill one line between them.
    assert "\n" not in doc[len(start):-len(end)] and len(doc) > len(start) + len(end)


# The classes whose constructor is bound, each with the whole signature that
# inspect and help() show for it: the parameters of its __init__ without `self`.
CONSTRUCTORS = {
    "Client": "(credentials: 'Credentials | None' = None, config: 'Config | None' = None, *, "
              "api_key: 'str | None' = None, email: 'str | None' = None, password: 'str | None' = None, "
              "market_data_type: 'str | None' = None, streaming_type: 'str | None' = None)",
    "AsyncClient": "(creds: 'Credentials', config: 'Config')",
    "StreamingClient": "(creds: 'Credentials', config: 'Config')",
    "MarketDataClient": "(creds: 'Credentials', config: 'Config')",
    "Credentials": "(email: 'str', password: 'str')",
}

# A child interpreter, so that the base is inspected first or last: each
# class, a subclass that defines nothing, a subclass of that, one with its
# own __init__, one whose __init__ is the base's own object and one whose
# __init__ wraps the base's (functools.wraps), inspected in the order given;
# help()'s page is made of each.
SUBCLASSES = """
import functools, inspect, json, pydoc, sys
import vantrel

shown = {}
for name in sys.argv[2:]:
    base = getattr(vantrel, name)
    plain = type("Plain" + name, (base,), {})
    deeper = type("Deeper" + name, (plain,), {})

    class Own(base):
        def __init__(self, alpha, beta=1):
            pass

    class Reused(base):
        __init__ = base.__init__

    class Wrapped(base):
        @functools.wraps(base.__init__)
        def __init__(self, *args, **kwargs):
            base.__init__(self, *args, **kwargs)

    looks = [("base", base), ("plain", plain), ("deeper", deeper), ("own", Own), ("reused", Reused),
             ("wrapped", Wrapped)]
    if sys.argv[1] == "subclasses first":
        looks.reverse()
    for label, cls in looks:
        try:
            pydoc.render_doc(cls, renderer=pydoc.plaintext)
            shown[f"{name} {label}"] = str(inspect.signature(cls))
        except Exception as e:
            shown[f"{name} {label}"] = repr(e)
print(json.dumps(shown))
"""


@pytest.mark.parametrize("order", ["base first", "subclasses first"])
def test_a_subclass_shows_the_constructor_it_runs(order):
    out = subprocess.run([sys.executable, "-c", SUBCLASSES, order, *CONSTRUCTORS],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    want = {}
    for name, signature in CONSTRUCTORS.items():
        want |= {f"{name} base": signature, f"{name} plain": signature, f"{name} deeper": signature,
                 f"{name} own": "(alpha, beta=1)", f"{name} reused": signature, f"{name} wrapped": signature}
    assert json.loads(out.stdout) == want
