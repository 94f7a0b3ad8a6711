"""How the examples print market data: the time of day, price, size and
exchange a trader reads off a tape."""
from vantrel import util

TRADE_HEADER = f"{'time':<12}  {'price':>10}  {'size':>6}  exchange"


def clock(ms_of_day: int) -> str:
    """Milliseconds since midnight (US Eastern time) as HH:MM:SS.mmm."""
    seconds, ms = divmod(ms_of_day, 1000)
    minutes, s = divmod(seconds, 60)
    return f"{minutes // 60:02d}:{minutes % 60:02d}:{s:02d}.{ms:03d}"


def price(value: object) -> str:
    """A price as it is quoted, to the cent; a file's raw integer as it is."""
    return f"{value:.2f}" if isinstance(value, float) else str(value)


def trade_line(ms_of_day: int, price: float, size: int, exchange: int | None) -> str:
    """One trade as a line under TRADE_HEADER; the exchange by its name."""
    venue = "-" if exchange is None else util.exchange_name(exchange)
    return f"{clock(ms_of_day):<12}  {price:>10.2f}  {size:>6}  {venue}"
