"""The lines the stubs (and so the reference) give the names of the module
that carry no docstring of their own: the exception classes and their two
second names, the string enums and their constants, SecType's constants, and
vantrel.util's code lookups, whose docstrings are their signatures alone.
Data only; gen_py_ticks.py and gen_py_util.py turn it into the stub
generator's patterns (a class's line goes first in its body, a constant's
line after it)."""

# (class, its line).
ERRORS = [
    ("OrvalisError", "The base class of every error the library raises."),
    ("AuthenticationError", "The login failed, or the service refused the session (gRPC UNAUTHENTICATED)."),
    ("InvalidCredentialsError", "The login service refused the e-mail and password, or the API key."),
    ("SubscriptionError", "The account's subscription does not cover the request (gRPC PERMISSION_DENIED)."),
    ("RateLimitError", "The service refused the request for the account's rate (gRPC RESOURCE_EXHAUSTED, or "
                       "the streaming service's too many requests)."),
    ("InvalidParameterError", "An argument or setting is out of its range, missing or not a valid value; also a "
                              "ValueError."),
    ("SchemaMismatchError", "A response could not be decompressed or decoded into the ticks it should hold."),
    ("NetworkError", "The link failed: a connection refused or dropped, a name that does not resolve, TLS, "
                     "HTTP."),
    ("UnavailableError", "The service is unavailable for now (gRPC UNAVAILABLE)."),
    ("DeadlineExceededError", "A request, a login or a connection took longer than its timeout (also named "
                              "TimeoutError)."),
    ("NotFoundError", "The service has nothing for the request (gRPC NOT_FOUND; also named NoDataFoundError)."),
    ("StreamError", "The streaming or flat-file service refused the client or broke its protocol, or a "
                    "reconnect or a sharded fetch completed only in part."),
    ("ConfigError", "A configuration could not be read: its file, its parse, or an internal error."),
    ("LocalFileError", "A file or folder of this machine failed (a full disk, a read-only folder, a name the "
                       "file system refuses); also an OSError with errno and filename set. Never retried."),
]
# (second name, the class it names).
ERROR_ALIASES = [("NoDataFoundError", "NotFoundError"), ("TimeoutError", "DeadlineExceededError")]
# (class, attribute, its stub declaration, its line).
ERROR_ATTRIBUTES = [
    ("RateLimitError", "retry_after", "retry_after: float | None = None",
     "Seconds the service asked to wait before trying again; None when it named none."),
]

# The string enums: (class, its line, {constant: its line}). A constant
# stands for its value text wherever a method takes the parameter.
_INTERVAL_UNITS = {"ms": "milliseconds", "s": "seconds", "m": "minutes", "h": "hours"}


def _interval(value):
    number = value.rstrip("mshd")
    unit = value[len(number):]
    return f"Bars of {number} {_INTERVAL_UNITS[unit]} ({value!r})."


def _treasury(name):
    term = name.split("_")[1]
    count, unit = term[1:], {"M": "month", "Y": "year"}[term[0]]
    return f"The US Treasury yield at {count} {unit}{'s' if count != '1' else ''} ({name.lower()!r})."


ENUMS = [
    ("Right", "An option's right as a request parameter takes it: calls, puts or both.",
     {"CALL": "Calls ('call').", "PUT": "Puts ('put').", "BOTH": "Calls and puts ('both')."}),
    ("Venue", "The venue a stock request reads: Nasdaq Basic or the consolidated feeds.",
     {"NQB": "Nasdaq Basic ('nqb').", "UTP_CTA": "The consolidated feeds, UTP and CTA ('utp_cta')."}),
    ("Interval", "The bar size of a request that aggregates: every tick, or bars of a fixed length.",
     {"TICK": "Every tick, not aggregated ('tick').",
      **{name: _interval(value) for name, value in (
          ("MS_10", "10ms"), ("MS_100", "100ms"), ("MS_500", "500ms"), ("S_1", "1s"), ("S_5", "5s"),
          ("S_10", "10s"), ("S_15", "15s"), ("S_30", "30s"), ("M_1", "1m"), ("M_5", "5m"), ("M_10", "10m"),
          ("M_15", "15m"), ("M_30", "30m"), ("H_1", "1h"))}}),
    ("RateType", "The interest rate a request reads (and the greeks are computed with).",
     {"SOFR": "The Secured Overnight Financing Rate ('sofr').",
      **{name: _treasury(name) for name in (
          "TREASURY_M1", "TREASURY_M3", "TREASURY_M6", "TREASURY_Y1", "TREASURY_Y2", "TREASURY_Y3",
          "TREASURY_Y5", "TREASURY_Y7", "TREASURY_Y10", "TREASURY_Y20", "TREASURY_Y30")}}),
    ("RequestType", "The kind of rows a request asks for: trades, quotes, end-of-day reports or OHLC bars.",
     {"TRADE": "Trades ('trade').", "QUOTE": "Quotes ('quote').", "EOD": "End-of-day reports ('eod').",
      "OHLC": "OHLC bars ('ohlc')."}),
    ("Version", "The version of the service's calculation a greeks request asks for.",
     {"LATEST": "The latest version ('latest').", "V1": "Version 1 ('1')."}),
]
ENUM_VALUE_DOC = "The value text the constant stands for, as the service takes it."
# SecType's constants (its class has its docstring).
SEC_TYPES = {
    "STOCK": "Stocks.",
    "OPTION": "Options.",
    "INDEX": "Indices.",
    "RATE": "Interest rates.",
}

# vantrel.util's lookups: {function: its line}.
UTIL_LOOKUPS = {
    "condition_name": "The name of a trade condition code (a trade's condition and ext_condition columns); "
                      "\"UNKNOWN\" for a code without one.",
    "condition_description": "The feed's description of a trade condition code; \"\" where it documents none.",
    "is_cancel": "True when the trade condition code marks a cancelled trade.",
    "updates_volume": "True when a trade of this condition code counts toward the volume.",
    "quote_condition_name": "The name of a quote condition code (bid_condition, ask_condition); \"UNKNOWN\" for "
                            "a code without one.",
    "quote_condition_description": "The feed's description of a quote condition code; \"\" where it documents "
                                   "none.",
    "is_firm": "True when the quote condition code marks a firm quote.",
    "is_halted": "True when the quote condition code marks a halted security.",
    "exchange_name": "The name of an exchange code (exchange, bid_exchange, ask_exchange); \"UNKNOWN\" for a "
                     "code without one.",
    "exchange_symbol": "The symbol of an exchange code; \"UNKNOWN\" for a code without one.",
}
UTIL_LOOKUP_RESULT = {"is_cancel": "bool", "updates_volume": "bool", "is_firm": "bool", "is_halted": "bool"}


def _doc(text, indent="    "):
    return f'{indent}"""{text}"""'


def module_stub_patterns():
    """Pattern lines of the package stub."""
    out = []
    for name, text in ERRORS:
        out += [f"^vantrel\\.{name}\\.__prefix__$:", _doc(text), ""]
    for cls, attribute, declaration, text in ERROR_ATTRIBUTES:
        out += [f"^vantrel\\.{cls}\\.{attribute}$:", f"    {declaration}", _doc(text), ""]
    for alias, target in ERROR_ALIASES:
        out += [f"^vantrel\\.{alias}$:", f"    {alias} = {target}", _doc(f"The class {target}, by its second name."),
                ""]
    for cls, text, constants in ENUMS:
        out += [f"^vantrel\\.{cls}\\.__prefix__$:", _doc(text), "",
                f"^vantrel\\.{cls}\\.value$:", "    @property", "    def value(self) -> str:",
                _doc(ENUM_VALUE_DOC, "        "), ""]
        for constant, line in constants.items():
            out += [f"^vantrel\\.{cls}\\.{constant}$:", f"    {constant}: {cls} = ...", _doc(line), ""]
    for constant, line in SEC_TYPES.items():
        out += [f"^vantrel\\.SecType\\.{constant}$:", f"    {constant}: SecType = ...", _doc(line), ""]
    return out


def util_stub_patterns():
    """Pattern lines of vantrel.util's stub (its module is named "util")."""
    out = ["# Generated by codegen/generate.py: the lines of vantrel.util's lookups."]
    for name, text in UTIL_LOOKUPS.items():
        out += [f"^util\\.{name}$:", f"    def {name}(code: int) -> {UTIL_LOOKUP_RESULT.get(name, 'str')}:",
                _doc(text, "        "), ""]
    return "\n".join(out) + "\n"
