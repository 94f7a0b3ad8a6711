"""Streaming: a symbol's live trades, as the session delivers them.

Connects like the quick start, with the streaming server's host from
ORVALIS_STREAMING_HOST and ORVALIS_STREAMING_PORT (Config.production()),
subscribes to the symbol's trades and prints the session's first events: the
login, the subscription's answer, the contract assignment, then the trades.

    ORVALIS_API_KEY=... python examples/streaming.py [SYMBOL] [TRADES]
"""
import queue
import sys
import time

import vantrel
from show import TRADE_HEADER, trade_line

WAIT_SECONDS = 30  # for the first trades; outside market hours none may come


def main(argv: list[str]) -> None:
    symbol = argv[1] if len(argv) > 1 else "AAPL"
    wanted = int(argv[2]) if len(argv) > 2 else 5
    # The callback runs on the client's dispatcher thread: hand each event
    # over to this one.
    events: queue.Queue[object] = queue.Queue()
    creds = vantrel.Credentials.from_env()
    with vantrel.Client(credentials=creds, config=vantrel.Config.production()) as client:
        with client.streaming(events.put) as session:
            session.subscribe(vantrel.Contract.stock(symbol).trade())
            print(f"{symbol}: the session's first events")
            trades, limit = 0, time.monotonic() + WAIT_SECONDS
            while trades < wanted:
                try:
                    event = events.get(timeout=max(limit - time.monotonic(), 0))
                except queue.Empty:
                    print(f"  no trade of {symbol} within {WAIT_SECONDS} s")
                    break
                if isinstance(event, vantrel.Trade):
                    if trades == 0:
                        print("  " + TRADE_HEADER)
                    trades += 1
                    print("  " + trade_line(event.ms_of_day, event.price, event.size, event.exchange))
                else:
                    print("  ", event)


if __name__ == "__main__":
    main(sys.argv)
