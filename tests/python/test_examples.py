"""A newcomer's path: the README's Python quick start runs as written against
the stand-ins, and the demo (`make demo`) prints trades with their time,
price and size, a streaming session's first events and a flat file's first
rows."""
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import datasets  # noqa: E402
from stand_ins import DATASET  # noqa: E402

WATCHDOG = 240  # seconds; a guard against a hung child, never a measurement
DAY = 20240102

# A trade as the examples print it: HH:MM:SS.mmm, price, size, exchange name.
TRADE_LINE = re.compile(r"^ +(\d\d:\d\d:\d\d\.\d{3}) +(\d+\.\d\d) +(\d+)  ([A-Za-z].*)$")


def readme_quick_start():
    """The one Python block of the README's quick-start section."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = re.search(r"^## Python quick start\n(.*?)(?=^## )", text, re.S | re.M)
    assert section, "the README has a section 'Python quick start'"
    blocks = re.findall(r"^```python\n(.*?)^```$", section.group(1), re.S | re.M)
    assert len(blocks) == 1, "the quick start has one Python block"
    return blocks[0]


def test_the_readme_quick_start_runs_as_written_against_the_stand_ins(peers, tmp_path):
    # The stand-ins' authorities are trusted the only way there is, through
    # the private test hooks; everything else is the README's text.
    script = tmp_path / "quick_start.py"
    script.write_text(readme_quick_start(), encoding="utf-8")
    runner = ("import runpy, sys, vantrel\n"
              "vantrel._testing.trust_extra_roots(open(sys.argv[1]).read())\n"
              "runpy.run_path(sys.argv[2], run_name='__main__')\n")
    env = {**os.environ, **peers.env(), "ORVALIS_API_KEY": "readme-key"}
    done = subprocess.run([sys.executable, "-c", runner, peers.ca_bundle, str(script)], env=env,
                          capture_output=True, text=True, timeout=WATCHDOG)
    assert done.returncode == 0, done.stderr
    trades = len(datasets.TradingDay(**peers.dataset).trades("AAPL", DAY))
    lines = done.stdout.splitlines()
    assert lines[0] == f"{trades} trades"
    assert {"symbol", "ms_of_day"} <= set(lines[1].split())  # the frame's head()
    assert lines[-1] == f"{trades} trades, through asyncio"
    assert {r["query"]["params"]["symbol"] for r in peers.requests("GetStockHistoryTrade")} == {"AAPL"}


def test_the_demo_prints_trades_a_stream_and_a_flat_file():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                          timeout=WATCHDOG, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    sections = re.split(r"^== ", done.stdout, flags=re.M)
    assert [s.split("\n", 1)[0] for s in sections[1:]] == [
        "market data (examples/quickstart.py)", "streaming (examples/streaming.py)",
        "flat files (examples/flat_file.py)"]
    history, stream, files = sections[1:]

    trades = datasets.TradingDay(**DATASET).trades("AAPL", DAY)
    shown = [m.groups() for m in map(TRADE_LINE.match, history.splitlines()) if m]
    first, last = trades[0], trades[-1]
    assert shown[0][:3] == (clock(first.ms_of_day), f"{first.price / 100:.2f}", str(first.size))
    assert shown[7][:3] == (clock(last.ms_of_day), f"{last.price / 100:.2f}", str(last.size))
    assert f"AAPL {DAY}: {len(trades)} trades (blocking)" in history
    assert "ms_of_day" in history and "price" in history  # the frame's head()
    assert "(asyncio)" in history

    events = [line.strip() for line in stream.splitlines()[2:]]
    assert any(e.startswith("LoginSuccess(") for e in events)
    assert any(e.startswith("ContractAssigned(") for e in events)
    streamed = [m.groups() for m in map(TRADE_LINE.match, stream.splitlines()) if m]
    assert [s[:3] for s in streamed] == [(clock(t.ms_of_day), f"{t.price / 100:.2f}", str(t.size))
                                         for t in trades[:5]]

    rows = [line.split() for line in files.splitlines() if line.startswith("  AAPL ")]
    assert len(rows) == 5 and rows[0][1] == clock(trades[0].ms_of_day)
    assert re.search(r"stock trade-quote file of 20240102: \d+ rows", files)


def clock(ms):
    seconds, ms = divmod(ms, 1000)
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}.{ms:03d}"
