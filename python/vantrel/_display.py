"""How the typed tick lists show themselves: the one-line `repr()` and the
notebook table of Jupyter's display protocol (`_repr_html_`).

One renderer serves every list: it reads what a list reports of itself
(`_display_parts`: the columns it carries with their Python and Arrow types
from the tick table, its symbols, the rows shown, the attributes of its date
and time of day) and knows no family. The lists' slots call it; it is
imported on a list's first repr or display, never by `import vantrel`, and
imports nothing beyond the standard library's `html`.
"""
import html

# Rows a notebook table shows at each end; a list of at most twice as many
# shows them all.
EDGE = 5
# Symbols a repr names; past that, the first two and how many more.
NAMED = 3

_DASH = " \u2013 "
_ELLIPSIS = "\u2026"


def tick_list_repr(ticks):
    """`TradeTickList(1,234,567 rows, AAPL, 2024-01-02 09:30:00.001 – 16:00:00.000)`:
    the type, the row count, the symbols and the span from the first row's
    date and time to the last's (the date once when both share it). What a
    family does not carry is left out: a list without symbols names none, a
    date-only family spans dates, and one with neither date nor time (option
    contracts) shows no span."""
    return _summary(ticks, ticks._display_parts(1, NAMED))


def tick_list_html(ticks):
    """The list as a compact HTML table: the first and last EDGE rows under
    the columns' names and types (the Python type shown, the Arrow type in
    its title), an ellipsis row between them, the repr as its caption and the
    row and column counts below. Every text is escaped."""
    parts = ticks._display_parts(EDGE, NAMED)
    columns = parts["columns"]
    e = html.escape
    out = ['<div class="vantrel-tick-list">',
           '<table border="1" class="dataframe">',
           f'<caption style="text-align: left;">{e(_summary(ticks, parts))}</caption>',
           "<thead>",
           '<tr style="text-align: right;"><th></th>'
           + "".join(f"<th>{e(name)}</th>" for name, _, _, _ in columns) + "</tr>",
           '<tr style="text-align: right;"><th></th>'
           + "".join(f'<th title="Arrow {e(arrow)}"><em>{e(annotation)}</em></th>'
                     for _, _, annotation, arrow in columns) + "</tr>",
           "</thead>",
           "<tbody>"]
    after = -1
    for index, tick, symbol in parts["rows"]:
        if index > after + 1:
            out.append(f"<tr><th>{_ELLIPSIS}</th>" + f"<td>{_ELLIPSIS}</td>" * len(columns) + "</tr>")
        after = index
        cells = (symbol if attribute is None else getattr(tick, attribute) for _, attribute, _, _ in columns)
        out.append(f"<tr><th>{index}</th>" + "".join(f"<td>{e(_cell(v))}</td>" for v in cells) + "</tr>")
    out += ["</tbody>", "</table>",
            f"<p>{len(ticks):,} rows \u00d7 {len(columns)} columns</p>",
            "</div>"]
    return "\n".join(out)


def _summary(ticks, parts):
    items = [f"{len(ticks):,} rows"]
    symbols = _symbols(parts)
    if symbols:
        items.append(symbols)
    span = _span(parts)
    if span:
        items.append(span)
    return f"{type(ticks).__name__}({', '.join(items)})"


def _symbols(parts):
    named = [_symbol_text(text, quoted) for text, quoted in parts["symbols"]]
    count = parts["symbol_count"]
    if count > NAMED:
        named = named[:NAMED - 1] + [f"+{count - (NAMED - 1):,} more"]
    return ", ".join(named)


def _symbol_text(text, quoted):
    # As it is when the module's quoting would change nothing and it cannot
    # be read as two items; else in that quoting (the ticks' reprs' own).
    if quoted[1:-1] == text and not any(c in ",()" or c.isspace() for c in text):
        return text
    return quoted


def _span(parts):
    rows = parts["rows"]
    if not rows:
        return None
    (start_date, start_time), (end_date, end_time) = (
        _stamp(tick, parts["date"], parts["time"]) for tick in (rows[0][1], rows[-1][1]))
    start = _joined(start_date, start_time)
    if (start_date, start_time) == (end_date, end_time):
        return start or None
    if start_date == end_date and start_time is not None and end_time is not None:
        end_date = None  # the date once, before both times
    return start + _DASH + _joined(end_date, end_time)


def _stamp(tick, date, time):
    # (date text, time text), each None where the list carries no such
    # column; a date of 0 is a row without one.
    day = getattr(tick, date) if date is not None else 0
    return (_date_text(day) if day else None,
            _time_text(getattr(tick, time)) if time is not None else None)


def _joined(*texts):
    return " ".join(t for t in texts if t is not None)


def _date_text(value):
    # YYYYMMDD as a date; anything else as the number it is.
    year, rest = divmod(value, 10_000)
    month, day = divmod(rest, 100)
    if 1 <= year <= 9999 and 1 <= month <= 12 and 1 <= day <= 31:
        return f"{year:04d}-{month:02d}-{day:02d}"
    return str(value)


def _time_text(value):
    # Milliseconds of the day as a clock; a negative one as the number.
    if value < 0:
        return str(value)
    hours, rest = divmod(value, 3_600_000)
    minutes, rest = divmod(rest, 60_000)
    seconds, millis = divmod(rest, 1_000)
    return f"{hours:02d}:{minutes:02d}:{seconds:02d}.{millis:03d}"


def _cell(value):
    if value is None:
        return "None"
    if isinstance(value, float):
        return repr(value)
    return str(value)
