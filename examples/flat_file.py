"""Flat files: one day's whole-market file of stock trades and quotes.

Connects like the quick start; the flat-file servers are build settings (see
docs/settings.md). Pulls and decodes the day's file, then prints its first rows. A
whole market's day is large: Client.flatfile_to_path writes it to disk
instead.

    ORVALIS_API_KEY=... python examples/flat_file.py [YYYYMMDD]
"""
import sys
from typing import Any

import vantrel
from show import clock, price

FIRST = 5


def first_rows(rows: vantrel.FlatFileRowList) -> list[dict[str, Any]]:
    try:
        table = rows.to_arrow()  # columns, without a dict per row
    except ImportError:
        return rows.to_list()[:FIRST]
    first: list[dict[str, Any]] = table.slice(0, FIRST).to_pylist()
    return first


def main(argv: list[str]) -> None:
    day = argv[1] if len(argv) > 1 else "20240102"
    creds = vantrel.Credentials.from_env()
    with vantrel.Client(credentials=creds, config=vantrel.Config.production()) as client:
        rows = client.flat_files.stock_trade_quote(day)
        print(f"stock trade-quote file of {day}: {len(rows)} rows; the first {FIRST}:")
        for row in first_rows(rows):
            print(f"  {row['symbol']:<6} {clock(row['ms_of_day'])}  trade {price(row['price'])} x {row['size']}  "
                  f"bid {price(row['bid'])} x {row['bid_size']}  ask {price(row['ask'])} x {row['ask_size']}")


if __name__ == "__main__":
    main(sys.argv)
