"""The datasets the flat-file service serves: one row per (security type,
request type). Data only; gen_flatfiles.py emits the core's table, which
validation reads, and the Python namespace's shortcuts (a blocking and an
`_async` method per row, with their documentation) come from the same rows.

SERVED: (shortcut name, security type, request type, kind text of the
documentation), in the order the shortcuts are listed.
"""

SERVED = [
    ("stock_eod", "STOCK", "EOD", "stock-EOD"),
    ("stock_trade_quote", "STOCK", "TRADE_QUOTE", "stock-trade-quote"),
    ("option_eod", "OPTION", "EOD", "option-EOD"),
    ("option_trade_quote", "OPTION", "TRADE_QUOTE", "option-trade-quote"),
    ("option_open_interest", "OPTION", "OPEN_INTEREST", "option-open-interest"),
]

SEC_TYPES = ("OPTION", "STOCK", "INDEX")
REQ_TYPES = ("EOD", "QUOTE", "OPEN_INTEREST", "OHLC", "TRADE", "TRADE_QUOTE")


# What every pull's documentation says of its `progress` keyword.
PROGRESS_DOC = ("`progress=True` shows the download's bytes on a tqdm bar (a plain stderr line without tqdm); "
                "a callable is called with (done, total, unit) on the waiting thread.")


def blocking_doc(kind):
    return f"Decoded {kind} flat file for `date` (YYYYMMDD). {PROGRESS_DOC}"


def async_doc(kind):
    return f"Awaitable {kind} flat file for `date` (YYYYMMDD). {PROGRESS_DOC}"


def check():
    names = [s[0] for s in SERVED]
    assert len(set(names)) == len(names)
    pairs = [(s[1], s[2]) for s in SERVED]
    assert len(set(pairs)) == len(pairs)
    for _, sec, req, _ in SERVED:
        assert sec in SEC_TYPES and req in REQ_TYPES, (sec, req)


check()
