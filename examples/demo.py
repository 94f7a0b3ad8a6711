"""The examples against local stand-ins of the service: `make demo`.

Starts the fake login, market-data, streaming and flat-file services of
tests/peers (TLS on loopback, serving a seeded, realistic trading day),
trusts their throw-away certificate authorities and keys, points the
ORVALIS_* environment at them and runs examples/quickstart.py, streaming.py
and flat_file.py unchanged. Trusting them logs WARNs: that is expected here,
and never happens in production code.
"""
import contextlib
import importlib
import os
import sys
import threading
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "examples"))

# The stand-ins are test tooling, not typed API.
stand_ins: Any = importlib.import_module("stand_ins")
strave_stand_in: Any = importlib.import_module("strave_stand_in")
flatfiles_stand_in: Any = importlib.import_module("flatfiles_stand_in")
flatfile_blob: Any = importlib.import_module("flatfile_blob")
datasets: Any = importlib.import_module("datasets")
quickstart: Any = importlib.import_module("quickstart")
streaming: Any = importlib.import_module("streaming")
flat_file: Any = importlib.import_module("flat_file")

SYMBOL, DAY = "AAPL", 20240102
STREAMED_TRADES = 5
CONTRACT_ID = 1  # the stand-in assigns a connection's first subscription id 1


def feed_trades(strave: Any) -> None:
    """Once the client has subscribed (the stand-in answers it and assigns
    the contract), sends the first trades of the seeded day, as the live
    service would."""
    strave.wait_frames(1, code=strave_stand_in.TRADE)
    steps = []
    previous = None
    for t in datasets.TradingDay(**stand_ins.DATASET).trades(SYMBOL, DAY)[:STREAMED_TRADES]:
        # A streamed trade row: ms_of_day, sequence, size, condition, price,
        # exchange, price type, date.
        fields = [t.ms_of_day, t.sequence, t.size, t.condition, t.price, t.exchange, datasets.PRICE_TYPE, DAY]
        steps.append(strave_stand_in.trade_step(CONTRACT_ID, fields, previous))
        previous = fields
    strave.push(steps)


def main() -> None:
    with contextlib.ExitStack() as running:
        peers = running.enter_context(stand_ins.running_peers("vantrel-demo-"))
        strave = running.enter_context(strave_stand_in.running_strave())
        files = running.enter_context(flatfiles_stand_in.running_flatfiles("vantrel-demo-files-"))
        # The test hooks are private: they are not in the stubs.
        testing: Any = importlib.import_module("vantrel._testing")
        testing.trust_extra_roots(peers.trust_pem)
        os.environ.update(peers.env())
        os.environ["ORVALIS_API_KEY"] = "demo-api-key"
        print("== market data (examples/quickstart.py)", flush=True)
        quickstart.main(["quickstart.py", SYMBOL, str(DAY)])

        print("\n== streaming (examples/streaming.py)", flush=True)
        testing.trust_streaming_pin(["127.0.0.1"], strave.pin)
        os.environ.update(strave.env())
        feeder = threading.Thread(target=feed_trades, args=(strave,), daemon=True)
        feeder.start()
        streaming.main(["streaming.py", SYMBOL, str(STREAMED_TRADES)])
        feeder.join()

        print("\n== flat files (examples/flat_file.py)", flush=True)
        # Streaming and flat files share one pinned key: this replaces the
        # streaming stand-in's.
        testing.trust_flatfile_pin(files.endpoints("a"), files.pin)
        blob, _ = flatfile_blob.trading_day(["AAPL", "MSFT", "SPY"], DAY, seed=stand_ins.DATASET["seed"])
        files.serve(files.write_blob(blob), check_login=False)
        flat_file.main(["flat_file.py", str(DAY)])


if __name__ == "__main__":
    main()
