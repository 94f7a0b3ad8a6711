"""The module built against the oldest Python the package declares, run by
that interpreter with no package of its own (`make oldest-python`; the first
argument is the folder holding the module): it imports as that version's
module, makes its value classes, and takes the paths whose C API differs
between versions: an event object's attribute members, and a streaming
callback's raise, reported through sys.unraisablehook with the callback's
own traceback while delivery goes on."""
import sys

sys.path.insert(0, sys.argv[1])
import vantrel  # noqa: E402

COUNT = 300  # a few runs of the delivery loop

tag = "cpython-%d%d-" % sys.version_info[:2]
assert tag in vantrel.__file__, f"{vantrel.__file__} is not the module of this Python ({tag})"
assert vantrel.Credentials.from_api_key("k") is not None
assert vantrel.Config.production() is not None


class Raised(Exception):
    pass


seen, reports = [], []


def callback(event):
    seen.append((type(event), event.sequence, event.contract.symbol))
    if event.sequence % 7 == 0:
        raise Raised(event.sequence)


sys.unraisablehook = reports.append
_, raises = vantrel._testing.deliver_trades(COUNT, callback, False)
sys.unraisablehook = sys.__unraisablehook__

assert seen == [(vantrel.Trade, i, "SPY") for i in range(COUNT)], seen[:5]
raised = list(range(0, COUNT, 7))
assert raises == len(reports) == len(raised), (raises, len(reports))
assert [r.exc_value.args[0] for r in reports] == raised
for r in reports:
    assert r.exc_type is Raised and r.object is None, r
    frames, tb = [], r.exc_traceback
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames == ["callback"], frames
reports.clear()

print(f"oldest-python: the module built for Python {sys.version.split()[0]} imports and runs")
