"""Quick start: one trading day of trades, blocking and with asyncio.

Reads the API key from ORVALIS_API_KEY and the service settings from the
other ORVALIS_* variables:

    ORVALIS_API_KEY=... python examples/quickstart.py [SYMBOL] [YYYYMMDD]
"""
import asyncio
import sys

import vantrel


def blocking(config: vantrel.Config, creds: vantrel.Credentials, symbol: str, day: str) -> None:
    with vantrel.Client(credentials=creds, config=config) as client:
        trades = client.market_data.stock_history_trade(symbol, date=day)
        print(f"{symbol} {day}: {len(trades)} trades (blocking)")
        for trade in trades.to_list()[:5]:
            print("  ", trade)


async def with_asyncio(config: vantrel.Config, creds: vantrel.Credentials, symbol: str, day: str) -> None:
    async with await vantrel.AsyncClient.connect(creds, config) as client:
        trades = await client.stock_history_trade_async(symbol, date=day, start_time="15:59:00")
        print(f"{symbol} {day}: {len(trades)} trades in the last minute (asyncio)")
        for trade in trades.to_list()[-3:]:
            print("  ", trade)


def main(argv: list[str]) -> None:
    symbol = argv[1] if len(argv) > 1 else "AAPL"
    day = argv[2] if len(argv) > 2 else "20240102"
    config = vantrel.Config.production()
    creds = vantrel.Credentials.from_env()
    blocking(config, creds, symbol, day)
    asyncio.run(with_asyncio(config, creds, symbol, day))


if __name__ == "__main__":
    main(sys.argv)
