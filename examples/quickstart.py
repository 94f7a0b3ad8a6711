"""Quick start: one trading day of trades, blocking and with asyncio.

Credentials.from_env() reads the API key from ORVALIS_API_KEY;
Config.production() reads the service's hosts from the other ORVALIS_*
variables (see docs/settings.md):

    ORVALIS_API_KEY=... python examples/quickstart.py [SYMBOL] [YYYYMMDD]
"""
import asyncio
import sys

import vantrel
from show import TRADE_HEADER, trade_line

FIRST, LAST = 5, 3  # the trades shown from each end of the day


def show_trades(trades: vantrel.TradeTickList) -> None:
    print("  " + TRADE_HEADER)
    n = len(trades)
    shown = list(range(n)) if n <= FIRST + LAST else [*range(FIRST), -1, *range(n - LAST, n)]
    for i in shown:
        if i < 0:
            print("  ...")
            continue
        t = trades[i]
        print("  " + trade_line(t.ms_of_day, t.price, t.size, t.exchange))


def show_frame(trades: vantrel.TradeTickList) -> None:
    try:
        frame = trades.to_pandas()
    except ImportError as missing:
        print(f"  ({missing})")
        return
    print(frame[["ms_of_day", "price", "size", "exchange", "condition"]].head())


def blocking(config: vantrel.Config, creds: vantrel.Credentials, symbol: str, day: str) -> None:
    with vantrel.Client(credentials=creds, config=config) as client:
        trades = client.market_data.stock_history_trade(symbol, date=day)
        print(f"{symbol} {day}: {len(trades)} trades (blocking)")
        show_trades(trades)
        show_frame(trades)


async def with_asyncio(config: vantrel.Config, creds: vantrel.Credentials, symbol: str, day: str) -> None:
    async with await vantrel.AsyncClient.connect(creds, config) as client:
        trades = await client.stock_history_trade_async(symbol, date=day, start_time="15:59:00")
        print(f"{symbol} {day}: {len(trades)} trades in the last minute (asyncio)")
        show_trades(trades)


def main(argv: list[str]) -> None:
    symbol = argv[1] if len(argv) > 1 else "AAPL"
    day = argv[2] if len(argv) > 2 else "20240102"
    config = vantrel.Config.production()
    creds = vantrel.Credentials.from_env()
    blocking(config, creds, symbol, day)
    asyncio.run(with_asyncio(config, creds, symbol, day))


if __name__ == "__main__":
    main(sys.argv)
