"""The published Python surface of MarketDataView and of the sixty builder
classes, written out: the check data of the signature and docstring tests.

Keys are "Owner.method" ("MarketDataView.option_history_trade_async",
"OptionHistoryTradeBuilder.strike"); a bare class name is the class itself.

TEXT_SIGNATURES  the text signature each method's documentation publishes,
                 "$self" first, required parameters, "*", the keywords with
                 their defaults: the blocking form shows its flags' defaults
                 (exclusive=True, use_market_value=False,
                 underlyer_use_nbbo=False), the awaitable form None
SIGNATURES       the same signature as Python renders it (the docstring's
                 first line without the method's name), with the annotations
                 of the parameter kinds: text "str" (a string enum widens it:
                 "str | Venue"), dates "str | datetime.date", times
                 "str | datetime.time | datetime.datetime", symbol lists
                 "str | collections.abc.Sequence[str]", flags "bool", counts
                 and timeout_ms "int", prices and rates "float". Results: the
                 typed list class; "list[<Tick>]" for the ten option
                 snapshots and the three calendar methods; "StringList";
                 awaitables "typing.Awaitable[...]"; setters return their
                 class. A setter refuses None, so its `value` is not
                 optional; timeout_ms is optional only as a view keyword.
                 The rows the library may split into bands (the
                 endpoint table's shardable ones) end their view keywords
                 with `progress`, which is also the one keyword of their
                 builders' list and stream terminals.
BUILDER_MEMBERS  each builder class's methods in its method order: optional
                 setters in parameter order, required setters, timeout_ms,
                 list, list_async, and stream, stream_async where it streams
DOCSTRINGS       documentation texts after the signature, one or more per
                 shape, where every word of them is fixed
DOCSTRING_AFFIXES  (start, end) of texts with a middle of our own wording:
                 the awaitable view methods, whose paragraph's second line
                 is ours
"""

TEXT_SIGNATURES = {
    "MarketDataView.stock_list_symbols": "stock_list_symbols($self, *, timeout_ms=None)",
    "MarketDataView.stock_list_symbols_async": "stock_list_symbols_async($self, *, timeout_ms=None)",
    "MarketDataView.stock_list_symbols_builder": "stock_list_symbols_builder($self)",
    "StockListSymbolsBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockListSymbolsBuilder.list": "list($self)",
    "StockListSymbolsBuilder.list_async": "list_async($self)",
    "MarketDataView.stock_list_dates": "stock_list_dates($self, request_type, symbol, *, timeout_ms=None)",
    "MarketDataView.stock_list_dates_async":
        "stock_list_dates_async($self, request_type, symbol, *, timeout_ms=None)",
    "MarketDataView.stock_list_dates_builder": "stock_list_dates_builder($self, request_type, symbol)",
    "StockListDatesBuilder.request_type": "request_type($self, value)",
    "StockListDatesBuilder.symbol": "symbol($self, value)",
    "StockListDatesBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockListDatesBuilder.list": "list($self)",
    "StockListDatesBuilder.list_async": "list_async($self)",
    "MarketDataView.stock_snapshot_ohlc":
        "stock_snapshot_ohlc($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_ohlc_async":
        "stock_snapshot_ohlc_async($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_ohlc_builder": "stock_snapshot_ohlc_builder($self, symbols)",
    "StockSnapshotOhlcBuilder.venue": "venue($self, value)",
    "StockSnapshotOhlcBuilder.min_time": "min_time($self, value)",
    "StockSnapshotOhlcBuilder.symbols": "symbols($self, value)",
    "StockSnapshotOhlcBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockSnapshotOhlcBuilder.list": "list($self)",
    "StockSnapshotOhlcBuilder.list_async": "list_async($self)",
    "MarketDataView.stock_snapshot_trade":
        "stock_snapshot_trade($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_trade_async":
        "stock_snapshot_trade_async($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_trade_builder": "stock_snapshot_trade_builder($self, symbols)",
    "StockSnapshotTradeBuilder.venue": "venue($self, value)",
    "StockSnapshotTradeBuilder.min_time": "min_time($self, value)",
    "StockSnapshotTradeBuilder.symbols": "symbols($self, value)",
    "StockSnapshotTradeBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockSnapshotTradeBuilder.list": "list($self)",
    "StockSnapshotTradeBuilder.list_async": "list_async($self)",
    "MarketDataView.stock_snapshot_quote":
        "stock_snapshot_quote($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_quote_async":
        "stock_snapshot_quote_async($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_quote_builder": "stock_snapshot_quote_builder($self, symbols)",
    "StockSnapshotQuoteBuilder.venue": "venue($self, value)",
    "StockSnapshotQuoteBuilder.min_time": "min_time($self, value)",
    "StockSnapshotQuoteBuilder.symbols": "symbols($self, value)",
    "StockSnapshotQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockSnapshotQuoteBuilder.list": "list($self)",
    "StockSnapshotQuoteBuilder.list_async": "list_async($self)",
    "MarketDataView.stock_snapshot_market_value":
        "stock_snapshot_market_value($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_market_value_async":
        "stock_snapshot_market_value_async($self, symbols, *, venue=None, min_time=None, timeout_ms=None)",
    "MarketDataView.stock_snapshot_market_value_builder": "stock_snapshot_market_value_builder($self, symbols)",
    "StockSnapshotMarketValueBuilder.venue": "venue($self, value)",
    "StockSnapshotMarketValueBuilder.min_time": "min_time($self, value)",
    "StockSnapshotMarketValueBuilder.symbols": "symbols($self, value)",
    "StockSnapshotMarketValueBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockSnapshotMarketValueBuilder.list": "list($self)",
    "StockSnapshotMarketValueBuilder.list_async": "list_async($self)",
    "MarketDataView.stock_history_eod":
        "stock_history_eod($self, symbol, start_date, end_date, *, timeout_ms=None)",
    "MarketDataView.stock_history_eod_async":
        "stock_history_eod_async($self, symbol, start_date, end_date, *, timeout_ms=None)",
    "MarketDataView.stock_history_eod_builder": "stock_history_eod_builder($self, symbol, start_date, end_date)",
    "StockHistoryEodBuilder.symbol": "symbol($self, value)",
    "StockHistoryEodBuilder.start_date": "start_date($self, value)",
    "StockHistoryEodBuilder.end_date": "end_date($self, value)",
    "StockHistoryEodBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockHistoryEodBuilder.list": "list($self)",
    "StockHistoryEodBuilder.list_async": "list_async($self)",
    "StockHistoryEodBuilder.stream": "stream($self, handler)",
    "StockHistoryEodBuilder.stream_async": "stream_async($self, handler)",
    "MarketDataView.stock_history_ohlc":
        "stock_history_ohlc($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, "
        "venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_ohlc_async":
        "stock_history_ohlc_async($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, "
        "venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_ohlc_builder": "stock_history_ohlc_builder($self, symbol)",
    "StockHistoryOhlcBuilder.date": "date($self, value)",
    "StockHistoryOhlcBuilder.interval": "interval($self, value)",
    "StockHistoryOhlcBuilder.start_time": "start_time($self, value)",
    "StockHistoryOhlcBuilder.end_time": "end_time($self, value)",
    "StockHistoryOhlcBuilder.venue": "venue($self, value)",
    "StockHistoryOhlcBuilder.start_date": "start_date($self, value)",
    "StockHistoryOhlcBuilder.end_date": "end_date($self, value)",
    "StockHistoryOhlcBuilder.symbol": "symbol($self, value)",
    "StockHistoryOhlcBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockHistoryOhlcBuilder.list": "list($self, *, progress=None)",
    "StockHistoryOhlcBuilder.list_async": "list_async($self, *, progress=None)",
    "StockHistoryOhlcBuilder.stream": "stream($self, handler, *, progress=None)",
    "StockHistoryOhlcBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.stock_history_trade":
        "stock_history_trade($self, symbol, *, date=None, start_time=None, end_time=None, venue=None, "
        "start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_trade_async":
        "stock_history_trade_async($self, symbol, *, date=None, start_time=None, end_time=None, venue=None, "
        "start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_trade_builder": "stock_history_trade_builder($self, symbol)",
    "StockHistoryTradeBuilder.date": "date($self, value)",
    "StockHistoryTradeBuilder.start_time": "start_time($self, value)",
    "StockHistoryTradeBuilder.end_time": "end_time($self, value)",
    "StockHistoryTradeBuilder.venue": "venue($self, value)",
    "StockHistoryTradeBuilder.start_date": "start_date($self, value)",
    "StockHistoryTradeBuilder.end_date": "end_date($self, value)",
    "StockHistoryTradeBuilder.symbol": "symbol($self, value)",
    "StockHistoryTradeBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockHistoryTradeBuilder.list": "list($self, *, progress=None)",
    "StockHistoryTradeBuilder.list_async": "list_async($self, *, progress=None)",
    "StockHistoryTradeBuilder.stream": "stream($self, handler, *, progress=None)",
    "StockHistoryTradeBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.stock_history_quote":
        "stock_history_quote($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, "
        "venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_quote_async":
        "stock_history_quote_async($self, symbol, *, date=None, interval=None, start_time=None, "
        "end_time=None, venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_quote_builder": "stock_history_quote_builder($self, symbol)",
    "StockHistoryQuoteBuilder.date": "date($self, value)",
    "StockHistoryQuoteBuilder.interval": "interval($self, value)",
    "StockHistoryQuoteBuilder.start_time": "start_time($self, value)",
    "StockHistoryQuoteBuilder.end_time": "end_time($self, value)",
    "StockHistoryQuoteBuilder.venue": "venue($self, value)",
    "StockHistoryQuoteBuilder.start_date": "start_date($self, value)",
    "StockHistoryQuoteBuilder.end_date": "end_date($self, value)",
    "StockHistoryQuoteBuilder.symbol": "symbol($self, value)",
    "StockHistoryQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockHistoryQuoteBuilder.list": "list($self, *, progress=None)",
    "StockHistoryQuoteBuilder.list_async": "list_async($self, *, progress=None)",
    "StockHistoryQuoteBuilder.stream": "stream($self, handler, *, progress=None)",
    "StockHistoryQuoteBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.stock_history_trade_quote":
        "stock_history_trade_quote($self, symbol, *, date=None, start_time=None, end_time=None, "
        "exclusive=True, venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_trade_quote_async":
        "stock_history_trade_quote_async($self, symbol, *, date=None, start_time=None, end_time=None, "
        "exclusive=None, venue=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.stock_history_trade_quote_builder": "stock_history_trade_quote_builder($self, symbol)",
    "StockHistoryTradeQuoteBuilder.date": "date($self, value)",
    "StockHistoryTradeQuoteBuilder.start_time": "start_time($self, value)",
    "StockHistoryTradeQuoteBuilder.end_time": "end_time($self, value)",
    "StockHistoryTradeQuoteBuilder.exclusive": "exclusive($self, value)",
    "StockHistoryTradeQuoteBuilder.venue": "venue($self, value)",
    "StockHistoryTradeQuoteBuilder.start_date": "start_date($self, value)",
    "StockHistoryTradeQuoteBuilder.end_date": "end_date($self, value)",
    "StockHistoryTradeQuoteBuilder.symbol": "symbol($self, value)",
    "StockHistoryTradeQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockHistoryTradeQuoteBuilder.list": "list($self, *, progress=None)",
    "StockHistoryTradeQuoteBuilder.list_async": "list_async($self, *, progress=None)",
    "StockHistoryTradeQuoteBuilder.stream": "stream($self, handler, *, progress=None)",
    "StockHistoryTradeQuoteBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.stock_at_time_trade":
        "stock_at_time_trade($self, symbol, start_date, end_date, time_of_day, *, venue=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.stock_at_time_trade_async":
        "stock_at_time_trade_async($self, symbol, start_date, end_date, time_of_day, *, venue=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.stock_at_time_trade_builder":
        "stock_at_time_trade_builder($self, symbol, start_date, end_date, time_of_day)",
    "StockAtTimeTradeBuilder.venue": "venue($self, value)",
    "StockAtTimeTradeBuilder.symbol": "symbol($self, value)",
    "StockAtTimeTradeBuilder.start_date": "start_date($self, value)",
    "StockAtTimeTradeBuilder.end_date": "end_date($self, value)",
    "StockAtTimeTradeBuilder.time_of_day": "time_of_day($self, value)",
    "StockAtTimeTradeBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockAtTimeTradeBuilder.list": "list($self, *, progress=None)",
    "StockAtTimeTradeBuilder.list_async": "list_async($self, *, progress=None)",
    "StockAtTimeTradeBuilder.stream": "stream($self, handler, *, progress=None)",
    "StockAtTimeTradeBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.stock_at_time_quote":
        "stock_at_time_quote($self, symbol, start_date, end_date, time_of_day, *, venue=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.stock_at_time_quote_async":
        "stock_at_time_quote_async($self, symbol, start_date, end_date, time_of_day, *, venue=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.stock_at_time_quote_builder":
        "stock_at_time_quote_builder($self, symbol, start_date, end_date, time_of_day)",
    "StockAtTimeQuoteBuilder.venue": "venue($self, value)",
    "StockAtTimeQuoteBuilder.symbol": "symbol($self, value)",
    "StockAtTimeQuoteBuilder.start_date": "start_date($self, value)",
    "StockAtTimeQuoteBuilder.end_date": "end_date($self, value)",
    "StockAtTimeQuoteBuilder.time_of_day": "time_of_day($self, value)",
    "StockAtTimeQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "StockAtTimeQuoteBuilder.list": "list($self, *, progress=None)",
    "StockAtTimeQuoteBuilder.list_async": "list_async($self, *, progress=None)",
    "StockAtTimeQuoteBuilder.stream": "stream($self, handler, *, progress=None)",
    "StockAtTimeQuoteBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_list_symbols": "option_list_symbols($self, *, timeout_ms=None)",
    "MarketDataView.option_list_symbols_async": "option_list_symbols_async($self, *, timeout_ms=None)",
    "MarketDataView.option_list_symbols_builder": "option_list_symbols_builder($self)",
    "OptionListSymbolsBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionListSymbolsBuilder.list": "list($self)",
    "OptionListSymbolsBuilder.list_async": "list_async($self)",
    "MarketDataView.option_list_dates":
        "option_list_dates($self, request_type, symbol, expiration, *, strike=None, right=None, timeout_ms=None)",
    "MarketDataView.option_list_dates_async":
        "option_list_dates_async($self, request_type, symbol, expiration, *, strike=None, right=None, "
        "timeout_ms=None)",
    "MarketDataView.option_list_dates_builder":
        "option_list_dates_builder($self, request_type, symbol, expiration)",
    "OptionListDatesBuilder.request_type": "request_type($self, value)",
    "OptionListDatesBuilder.symbol": "symbol($self, value)",
    "OptionListDatesBuilder.expiration": "expiration($self, value)",
    "OptionListDatesBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionListDatesBuilder.list": "list($self)",
    "OptionListDatesBuilder.list_async": "list_async($self)",
    "MarketDataView.option_list_expirations": "option_list_expirations($self, symbol, *, timeout_ms=None)",
    "MarketDataView.option_list_expirations_async":
        "option_list_expirations_async($self, symbol, *, timeout_ms=None)",
    "MarketDataView.option_list_expirations_builder": "option_list_expirations_builder($self, symbol)",
    "OptionListExpirationsBuilder.symbol": "symbol($self, value)",
    "OptionListExpirationsBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionListExpirationsBuilder.list": "list($self)",
    "OptionListExpirationsBuilder.list_async": "list_async($self)",
    "MarketDataView.option_list_strikes": "option_list_strikes($self, symbol, expiration, *, timeout_ms=None)",
    "MarketDataView.option_list_strikes_async":
        "option_list_strikes_async($self, symbol, expiration, *, timeout_ms=None)",
    "MarketDataView.option_list_strikes_builder": "option_list_strikes_builder($self, symbol, expiration)",
    "OptionListStrikesBuilder.symbol": "symbol($self, value)",
    "OptionListStrikesBuilder.expiration": "expiration($self, value)",
    "OptionListStrikesBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionListStrikesBuilder.list": "list($self)",
    "OptionListStrikesBuilder.list_async": "list_async($self)",
    "MarketDataView.option_list_contracts":
        "option_list_contracts($self, request_type, date, *, symbol=None, max_dte=None, timeout_ms=None)",
    "MarketDataView.option_list_contracts_async":
        "option_list_contracts_async($self, request_type, date, *, symbol=None, max_dte=None, timeout_ms=None)",
    "MarketDataView.option_list_contracts_builder": "option_list_contracts_builder($self, request_type, date)",
    "OptionListContractsBuilder.symbol": "symbol($self, value)",
    "OptionListContractsBuilder.max_dte": "max_dte($self, value)",
    "OptionListContractsBuilder.request_type": "request_type($self, value)",
    "OptionListContractsBuilder.date": "date($self, value)",
    "OptionListContractsBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionListContractsBuilder.list": "list($self)",
    "OptionListContractsBuilder.list_async": "list_async($self)",
    "OptionListContractsBuilder.stream": "stream($self, handler)",
    "OptionListContractsBuilder.stream_async": "stream_async($self, handler)",
    "MarketDataView.option_snapshot_ohlc":
        "option_snapshot_ohlc($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_ohlc_async":
        "option_snapshot_ohlc_async($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_ohlc_builder": "option_snapshot_ohlc_builder($self, symbol, expiration)",
    "OptionSnapshotOhlcBuilder.strike": "strike($self, value)",
    "OptionSnapshotOhlcBuilder.right": "right($self, value)",
    "OptionSnapshotOhlcBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotOhlcBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotOhlcBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotOhlcBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotOhlcBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotOhlcBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotOhlcBuilder.list": "list($self)",
    "OptionSnapshotOhlcBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_trade":
        "option_snapshot_trade($self, symbol, expiration, *, strike=None, right=None, strike_range=None, "
        "min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_trade_async":
        "option_snapshot_trade_async($self, symbol, expiration, *, strike=None, right=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_trade_builder": "option_snapshot_trade_builder($self, symbol, expiration)",
    "OptionSnapshotTradeBuilder.strike": "strike($self, value)",
    "OptionSnapshotTradeBuilder.right": "right($self, value)",
    "OptionSnapshotTradeBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotTradeBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotTradeBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotTradeBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotTradeBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotTradeBuilder.list": "list($self)",
    "OptionSnapshotTradeBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_quote":
        "option_snapshot_quote($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_quote_async":
        "option_snapshot_quote_async($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_quote_builder": "option_snapshot_quote_builder($self, symbol, expiration)",
    "OptionSnapshotQuoteBuilder.strike": "strike($self, value)",
    "OptionSnapshotQuoteBuilder.right": "right($self, value)",
    "OptionSnapshotQuoteBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotQuoteBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotQuoteBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotQuoteBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotQuoteBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotQuoteBuilder.list": "list($self)",
    "OptionSnapshotQuoteBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_open_interest":
        "option_snapshot_open_interest($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_open_interest_async":
        "option_snapshot_open_interest_async($self, symbol, expiration, *, strike=None, right=None, "
        "max_dte=None, strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_open_interest_builder":
        "option_snapshot_open_interest_builder($self, symbol, expiration)",
    "OptionSnapshotOpenInterestBuilder.strike": "strike($self, value)",
    "OptionSnapshotOpenInterestBuilder.right": "right($self, value)",
    "OptionSnapshotOpenInterestBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotOpenInterestBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotOpenInterestBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotOpenInterestBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotOpenInterestBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotOpenInterestBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotOpenInterestBuilder.list": "list($self)",
    "OptionSnapshotOpenInterestBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_market_value":
        "option_snapshot_market_value($self, symbol, expiration, *, strike=None, right=None, max_dte=None, "
        "strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_market_value_async":
        "option_snapshot_market_value_async($self, symbol, expiration, *, strike=None, right=None, "
        "max_dte=None, strike_range=None, min_time=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_market_value_builder":
        "option_snapshot_market_value_builder($self, symbol, expiration)",
    "OptionSnapshotMarketValueBuilder.strike": "strike($self, value)",
    "OptionSnapshotMarketValueBuilder.right": "right($self, value)",
    "OptionSnapshotMarketValueBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotMarketValueBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotMarketValueBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotMarketValueBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotMarketValueBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotMarketValueBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotMarketValueBuilder.list": "list($self)",
    "OptionSnapshotMarketValueBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_greeks_implied_volatility":
        "option_snapshot_greeks_implied_volatility($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=False, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_implied_volatility_async":
        "option_snapshot_greeks_implied_volatility_async($self, symbol, expiration, *, strike=None, "
        "right=None, annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, "
        "max_dte=None, strike_range=None, min_time=None, use_market_value=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_implied_volatility_builder":
        "option_snapshot_greeks_implied_volatility_builder($self, symbol, expiration)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.strike": "strike($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.right": "right($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.rate_type": "rate_type($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.rate_value": "rate_value($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.stock_price": "stock_price($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.version": "version($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.use_market_value": "use_market_value($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.list": "list($self)",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_greeks_all":
        "option_snapshot_greeks_all($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=False, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_all_async":
        "option_snapshot_greeks_all_async($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_all_builder":
        "option_snapshot_greeks_all_builder($self, symbol, expiration)",
    "OptionSnapshotGreeksAllBuilder.strike": "strike($self, value)",
    "OptionSnapshotGreeksAllBuilder.right": "right($self, value)",
    "OptionSnapshotGreeksAllBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionSnapshotGreeksAllBuilder.rate_type": "rate_type($self, value)",
    "OptionSnapshotGreeksAllBuilder.rate_value": "rate_value($self, value)",
    "OptionSnapshotGreeksAllBuilder.stock_price": "stock_price($self, value)",
    "OptionSnapshotGreeksAllBuilder.version": "version($self, value)",
    "OptionSnapshotGreeksAllBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotGreeksAllBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotGreeksAllBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotGreeksAllBuilder.use_market_value": "use_market_value($self, value)",
    "OptionSnapshotGreeksAllBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotGreeksAllBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotGreeksAllBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotGreeksAllBuilder.list": "list($self)",
    "OptionSnapshotGreeksAllBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_greeks_first_order":
        "option_snapshot_greeks_first_order($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=False, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_first_order_async":
        "option_snapshot_greeks_first_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_first_order_builder":
        "option_snapshot_greeks_first_order_builder($self, symbol, expiration)",
    "OptionSnapshotGreeksFirstOrderBuilder.strike": "strike($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.right": "right($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.stock_price": "stock_price($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.version": "version($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.use_market_value": "use_market_value($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotGreeksFirstOrderBuilder.list": "list($self)",
    "OptionSnapshotGreeksFirstOrderBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_greeks_second_order":
        "option_snapshot_greeks_second_order($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=False, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_second_order_async":
        "option_snapshot_greeks_second_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_second_order_builder":
        "option_snapshot_greeks_second_order_builder($self, symbol, expiration)",
    "OptionSnapshotGreeksSecondOrderBuilder.strike": "strike($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.right": "right($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.stock_price": "stock_price($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.version": "version($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.use_market_value": "use_market_value($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotGreeksSecondOrderBuilder.list": "list($self)",
    "OptionSnapshotGreeksSecondOrderBuilder.list_async": "list_async($self)",
    "MarketDataView.option_snapshot_greeks_third_order":
        "option_snapshot_greeks_third_order($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=False, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_third_order_async":
        "option_snapshot_greeks_third_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "annual_dividend=None, rate_type=None, rate_value=None, stock_price=None, version=None, max_dte=None, "
        "strike_range=None, min_time=None, use_market_value=None, timeout_ms=None)",
    "MarketDataView.option_snapshot_greeks_third_order_builder":
        "option_snapshot_greeks_third_order_builder($self, symbol, expiration)",
    "OptionSnapshotGreeksThirdOrderBuilder.strike": "strike($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.right": "right($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.stock_price": "stock_price($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.version": "version($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.max_dte": "max_dte($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.min_time": "min_time($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.use_market_value": "use_market_value($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.symbol": "symbol($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.expiration": "expiration($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionSnapshotGreeksThirdOrderBuilder.list": "list($self)",
    "OptionSnapshotGreeksThirdOrderBuilder.list_async": "list_async($self)",
    "MarketDataView.option_history_eod":
        "option_history_eod($self, symbol, expiration, start_date, end_date, *, strike=None, right=None, "
        "max_dte=None, strike_range=None, timeout_ms=None)",
    "MarketDataView.option_history_eod_async":
        "option_history_eod_async($self, symbol, expiration, start_date, end_date, *, strike=None, "
        "right=None, max_dte=None, strike_range=None, timeout_ms=None)",
    "MarketDataView.option_history_eod_builder":
        "option_history_eod_builder($self, symbol, expiration, start_date, end_date)",
    "OptionHistoryEodBuilder.strike": "strike($self, value)",
    "OptionHistoryEodBuilder.right": "right($self, value)",
    "OptionHistoryEodBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryEodBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryEodBuilder.symbol": "symbol($self, value)",
    "OptionHistoryEodBuilder.expiration": "expiration($self, value)",
    "OptionHistoryEodBuilder.start_date": "start_date($self, value)",
    "OptionHistoryEodBuilder.end_date": "end_date($self, value)",
    "OptionHistoryEodBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryEodBuilder.list": "list($self)",
    "OptionHistoryEodBuilder.list_async": "list_async($self)",
    "OptionHistoryEodBuilder.stream": "stream($self, handler)",
    "OptionHistoryEodBuilder.stream_async": "stream_async($self, handler)",
    "MarketDataView.option_history_ohlc":
        "option_history_ohlc($self, symbol, expiration, *, strike=None, right=None, date=None, interval=None, "
        "start_time=None, end_time=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_ohlc_async":
        "option_history_ohlc_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_ohlc_builder": "option_history_ohlc_builder($self, symbol, expiration)",
    "OptionHistoryOhlcBuilder.strike": "strike($self, value)",
    "OptionHistoryOhlcBuilder.right": "right($self, value)",
    "OptionHistoryOhlcBuilder.date": "date($self, value)",
    "OptionHistoryOhlcBuilder.interval": "interval($self, value)",
    "OptionHistoryOhlcBuilder.start_time": "start_time($self, value)",
    "OptionHistoryOhlcBuilder.end_time": "end_time($self, value)",
    "OptionHistoryOhlcBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryOhlcBuilder.start_date": "start_date($self, value)",
    "OptionHistoryOhlcBuilder.end_date": "end_date($self, value)",
    "OptionHistoryOhlcBuilder.symbol": "symbol($self, value)",
    "OptionHistoryOhlcBuilder.expiration": "expiration($self, value)",
    "OptionHistoryOhlcBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryOhlcBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryOhlcBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryOhlcBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryOhlcBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade":
        "option_history_trade($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "start_time=None, end_time=None, max_dte=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_async":
        "option_history_trade_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "start_time=None, end_time=None, max_dte=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_builder": "option_history_trade_builder($self, symbol, expiration)",
    "OptionHistoryTradeBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeBuilder.right": "right($self, value)",
    "OptionHistoryTradeBuilder.date": "date($self, value)",
    "OptionHistoryTradeBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_quote":
        "option_history_quote($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, max_dte=None, strike_range=None, start_date=None, "
        "end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_history_quote_async":
        "option_history_quote_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, max_dte=None, strike_range=None, start_date=None, "
        "end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_history_quote_builder": "option_history_quote_builder($self, symbol, expiration)",
    "OptionHistoryQuoteBuilder.strike": "strike($self, value)",
    "OptionHistoryQuoteBuilder.right": "right($self, value)",
    "OptionHistoryQuoteBuilder.date": "date($self, value)",
    "OptionHistoryQuoteBuilder.interval": "interval($self, value)",
    "OptionHistoryQuoteBuilder.start_time": "start_time($self, value)",
    "OptionHistoryQuoteBuilder.end_time": "end_time($self, value)",
    "OptionHistoryQuoteBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryQuoteBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryQuoteBuilder.start_date": "start_date($self, value)",
    "OptionHistoryQuoteBuilder.end_date": "end_date($self, value)",
    "OptionHistoryQuoteBuilder.symbol": "symbol($self, value)",
    "OptionHistoryQuoteBuilder.expiration": "expiration($self, value)",
    "OptionHistoryQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryQuoteBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryQuoteBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryQuoteBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryQuoteBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade_quote":
        "option_history_trade_quote($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "start_time=None, end_time=None, exclusive=True, max_dte=None, strike_range=None, start_date=None, "
        "end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_quote_async":
        "option_history_trade_quote_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "start_time=None, end_time=None, exclusive=None, max_dte=None, strike_range=None, start_date=None, "
        "end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_quote_builder":
        "option_history_trade_quote_builder($self, symbol, expiration)",
    "OptionHistoryTradeQuoteBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeQuoteBuilder.right": "right($self, value)",
    "OptionHistoryTradeQuoteBuilder.date": "date($self, value)",
    "OptionHistoryTradeQuoteBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeQuoteBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeQuoteBuilder.exclusive": "exclusive($self, value)",
    "OptionHistoryTradeQuoteBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeQuoteBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeQuoteBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeQuoteBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeQuoteBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeQuoteBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeQuoteBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeQuoteBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeQuoteBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeQuoteBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_open_interest":
        "option_history_open_interest($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None)",
    "MarketDataView.option_history_open_interest_async":
        "option_history_open_interest_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None)",
    "MarketDataView.option_history_open_interest_builder":
        "option_history_open_interest_builder($self, symbol, expiration)",
    "OptionHistoryOpenInterestBuilder.strike": "strike($self, value)",
    "OptionHistoryOpenInterestBuilder.right": "right($self, value)",
    "OptionHistoryOpenInterestBuilder.date": "date($self, value)",
    "OptionHistoryOpenInterestBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryOpenInterestBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryOpenInterestBuilder.start_date": "start_date($self, value)",
    "OptionHistoryOpenInterestBuilder.end_date": "end_date($self, value)",
    "OptionHistoryOpenInterestBuilder.symbol": "symbol($self, value)",
    "OptionHistoryOpenInterestBuilder.expiration": "expiration($self, value)",
    "OptionHistoryOpenInterestBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryOpenInterestBuilder.list": "list($self)",
    "OptionHistoryOpenInterestBuilder.list_async": "list_async($self)",
    "OptionHistoryOpenInterestBuilder.stream": "stream($self, handler)",
    "OptionHistoryOpenInterestBuilder.stream_async": "stream_async($self, handler)",
    "MarketDataView.option_history_greeks_eod":
        "option_history_greeks_eod($self, symbol, expiration, start_date, end_date, *, strike=None, "
        "right=None, annual_dividend=None, rate_type=None, rate_value=None, version=None, "
        "underlyer_use_nbbo=False, max_dte=None, strike_range=None, timeout_ms=None)",
    "MarketDataView.option_history_greeks_eod_async":
        "option_history_greeks_eod_async($self, symbol, expiration, start_date, end_date, *, strike=None, "
        "right=None, annual_dividend=None, rate_type=None, rate_value=None, version=None, "
        "underlyer_use_nbbo=None, max_dte=None, strike_range=None, timeout_ms=None)",
    "MarketDataView.option_history_greeks_eod_builder":
        "option_history_greeks_eod_builder($self, symbol, expiration, start_date, end_date)",
    "OptionHistoryGreeksEodBuilder.strike": "strike($self, value)",
    "OptionHistoryGreeksEodBuilder.right": "right($self, value)",
    "OptionHistoryGreeksEodBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryGreeksEodBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryGreeksEodBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryGreeksEodBuilder.version": "version($self, value)",
    "OptionHistoryGreeksEodBuilder.underlyer_use_nbbo": "underlyer_use_nbbo($self, value)",
    "OptionHistoryGreeksEodBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryGreeksEodBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryGreeksEodBuilder.symbol": "symbol($self, value)",
    "OptionHistoryGreeksEodBuilder.expiration": "expiration($self, value)",
    "OptionHistoryGreeksEodBuilder.start_date": "start_date($self, value)",
    "OptionHistoryGreeksEodBuilder.end_date": "end_date($self, value)",
    "OptionHistoryGreeksEodBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryGreeksEodBuilder.list": "list($self)",
    "OptionHistoryGreeksEodBuilder.list_async": "list_async($self)",
    "OptionHistoryGreeksEodBuilder.stream": "stream($self, handler)",
    "OptionHistoryGreeksEodBuilder.stream_async": "stream_async($self, handler)",
    "MarketDataView.option_history_greeks_all":
        "option_history_greeks_all($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_all_async":
        "option_history_greeks_all_async($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_all_builder":
        "option_history_greeks_all_builder($self, symbol, expiration)",
    "OptionHistoryGreeksAllBuilder.strike": "strike($self, value)",
    "OptionHistoryGreeksAllBuilder.right": "right($self, value)",
    "OptionHistoryGreeksAllBuilder.date": "date($self, value)",
    "OptionHistoryGreeksAllBuilder.interval": "interval($self, value)",
    "OptionHistoryGreeksAllBuilder.start_time": "start_time($self, value)",
    "OptionHistoryGreeksAllBuilder.end_time": "end_time($self, value)",
    "OptionHistoryGreeksAllBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryGreeksAllBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryGreeksAllBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryGreeksAllBuilder.version": "version($self, value)",
    "OptionHistoryGreeksAllBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryGreeksAllBuilder.start_date": "start_date($self, value)",
    "OptionHistoryGreeksAllBuilder.end_date": "end_date($self, value)",
    "OptionHistoryGreeksAllBuilder.symbol": "symbol($self, value)",
    "OptionHistoryGreeksAllBuilder.expiration": "expiration($self, value)",
    "OptionHistoryGreeksAllBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryGreeksAllBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryGreeksAllBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryGreeksAllBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryGreeksAllBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade_greeks_all":
        "option_history_trade_greeks_all($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, version=None, "
        "max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_greeks_all_async":
        "option_history_trade_greeks_all_async($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
        "version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_trade_greeks_all_builder":
        "option_history_trade_greeks_all_builder($self, symbol, expiration)",
    "OptionHistoryTradeGreeksAllBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.right": "right($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.date": "date($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.version": "version($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeGreeksAllBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeGreeksAllBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeGreeksAllBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeGreeksAllBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_greeks_first_order":
        "option_history_greeks_first_order($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_first_order_async":
        "option_history_greeks_first_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_first_order_builder":
        "option_history_greeks_first_order_builder($self, symbol, expiration)",
    "OptionHistoryGreeksFirstOrderBuilder.strike": "strike($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.right": "right($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.date": "date($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.interval": "interval($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.start_time": "start_time($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.end_time": "end_time($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.version": "version($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.start_date": "start_date($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.end_date": "end_date($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.symbol": "symbol($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.expiration": "expiration($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryGreeksFirstOrderBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryGreeksFirstOrderBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryGreeksFirstOrderBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryGreeksFirstOrderBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade_greeks_first_order":
        "option_history_trade_greeks_first_order($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
        "version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_trade_greeks_first_order_async":
        "option_history_trade_greeks_first_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
        "version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_trade_greeks_first_order_builder":
        "option_history_trade_greeks_first_order_builder($self, symbol, expiration)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.right": "right($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.date": "date($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.version": "version($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeGreeksFirstOrderBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_greeks_second_order":
        "option_history_greeks_second_order($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_second_order_async":
        "option_history_greeks_second_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_second_order_builder":
        "option_history_greeks_second_order_builder($self, symbol, expiration)",
    "OptionHistoryGreeksSecondOrderBuilder.strike": "strike($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.right": "right($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.date": "date($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.interval": "interval($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.start_time": "start_time($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.end_time": "end_time($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.version": "version($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.start_date": "start_date($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.end_date": "end_date($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.symbol": "symbol($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.expiration": "expiration($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryGreeksSecondOrderBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryGreeksSecondOrderBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryGreeksSecondOrderBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryGreeksSecondOrderBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade_greeks_second_order":
        "option_history_trade_greeks_second_order($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
        "version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_trade_greeks_second_order_async":
        "option_history_trade_greeks_second_order_async($self, symbol, expiration, *, strike=None, "
        "right=None, date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_greeks_second_order_builder":
        "option_history_trade_greeks_second_order_builder($self, symbol, expiration)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.right": "right($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.date": "date($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.version": "version($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeGreeksSecondOrderBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_greeks_third_order":
        "option_history_greeks_third_order($self, symbol, expiration, *, strike=None, right=None, date=None, "
        "interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_third_order_async":
        "option_history_greeks_third_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_third_order_builder":
        "option_history_greeks_third_order_builder($self, symbol, expiration)",
    "OptionHistoryGreeksThirdOrderBuilder.strike": "strike($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.right": "right($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.date": "date($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.interval": "interval($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.start_time": "start_time($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.end_time": "end_time($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.version": "version($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.start_date": "start_date($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.end_date": "end_date($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.symbol": "symbol($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.expiration": "expiration($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryGreeksThirdOrderBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryGreeksThirdOrderBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryGreeksThirdOrderBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryGreeksThirdOrderBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade_greeks_third_order":
        "option_history_trade_greeks_third_order($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
        "version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_trade_greeks_third_order_async":
        "option_history_trade_greeks_third_order_async($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, rate_value=None, "
        "version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_trade_greeks_third_order_builder":
        "option_history_trade_greeks_third_order_builder($self, symbol, expiration)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.right": "right($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.date": "date($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.version": "version($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeGreeksThirdOrderBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_greeks_implied_volatility":
        "option_history_greeks_implied_volatility($self, symbol, expiration, *, strike=None, right=None, "
        "date=None, interval=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.option_history_greeks_implied_volatility_async":
        "option_history_greeks_implied_volatility_async($self, symbol, expiration, *, strike=None, "
        "right=None, date=None, interval=None, start_time=None, end_time=None, annual_dividend=None, "
        "rate_type=None, rate_value=None, version=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_greeks_implied_volatility_builder":
        "option_history_greeks_implied_volatility_builder($self, symbol, expiration)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.strike": "strike($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.right": "right($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.date": "date($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.interval": "interval($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.start_time": "start_time($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.end_time": "end_time($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.version": "version($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.start_date": "start_date($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.end_date": "end_date($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.symbol": "symbol($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.expiration": "expiration($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryGreeksImpliedVolatilityBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_history_trade_greeks_implied_volatility":
        "option_history_trade_greeks_implied_volatility($self, symbol, expiration, *, strike=None, "
        "right=None, date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_greeks_implied_volatility_async":
        "option_history_trade_greeks_implied_volatility_async($self, symbol, expiration, *, strike=None, "
        "right=None, date=None, start_time=None, end_time=None, annual_dividend=None, rate_type=None, "
        "rate_value=None, version=None, max_dte=None, strike_range=None, start_date=None, end_date=None, "
        "timeout_ms=None, progress=None)",
    "MarketDataView.option_history_trade_greeks_implied_volatility_builder":
        "option_history_trade_greeks_implied_volatility_builder($self, symbol, expiration)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.strike": "strike($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.right": "right($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.date": "date($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.start_time": "start_time($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.end_time": "end_time($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.annual_dividend": "annual_dividend($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.rate_type": "rate_type($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.rate_value": "rate_value($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.version": "version($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.max_dte": "max_dte($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.strike_range": "strike_range($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.start_date": "start_date($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.end_date": "end_date($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.symbol": "symbol($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.expiration": "expiration($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.list": "list($self, *, progress=None)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_at_time_trade":
        "option_at_time_trade($self, symbol, expiration, start_date, end_date, time_of_day, *, strike=None, "
        "right=None, max_dte=None, strike_range=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_at_time_trade_async":
        "option_at_time_trade_async($self, symbol, expiration, start_date, end_date, time_of_day, *, "
        "strike=None, right=None, max_dte=None, strike_range=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_at_time_trade_builder":
        "option_at_time_trade_builder($self, symbol, expiration, start_date, end_date, time_of_day)",
    "OptionAtTimeTradeBuilder.strike": "strike($self, value)",
    "OptionAtTimeTradeBuilder.right": "right($self, value)",
    "OptionAtTimeTradeBuilder.max_dte": "max_dte($self, value)",
    "OptionAtTimeTradeBuilder.strike_range": "strike_range($self, value)",
    "OptionAtTimeTradeBuilder.symbol": "symbol($self, value)",
    "OptionAtTimeTradeBuilder.expiration": "expiration($self, value)",
    "OptionAtTimeTradeBuilder.start_date": "start_date($self, value)",
    "OptionAtTimeTradeBuilder.end_date": "end_date($self, value)",
    "OptionAtTimeTradeBuilder.time_of_day": "time_of_day($self, value)",
    "OptionAtTimeTradeBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionAtTimeTradeBuilder.list": "list($self, *, progress=None)",
    "OptionAtTimeTradeBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionAtTimeTradeBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionAtTimeTradeBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.option_at_time_quote":
        "option_at_time_quote($self, symbol, expiration, start_date, end_date, time_of_day, *, strike=None, "
        "right=None, max_dte=None, strike_range=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_at_time_quote_async":
        "option_at_time_quote_async($self, symbol, expiration, start_date, end_date, time_of_day, *, "
        "strike=None, right=None, max_dte=None, strike_range=None, timeout_ms=None, progress=None)",
    "MarketDataView.option_at_time_quote_builder":
        "option_at_time_quote_builder($self, symbol, expiration, start_date, end_date, time_of_day)",
    "OptionAtTimeQuoteBuilder.strike": "strike($self, value)",
    "OptionAtTimeQuoteBuilder.right": "right($self, value)",
    "OptionAtTimeQuoteBuilder.max_dte": "max_dte($self, value)",
    "OptionAtTimeQuoteBuilder.strike_range": "strike_range($self, value)",
    "OptionAtTimeQuoteBuilder.symbol": "symbol($self, value)",
    "OptionAtTimeQuoteBuilder.expiration": "expiration($self, value)",
    "OptionAtTimeQuoteBuilder.start_date": "start_date($self, value)",
    "OptionAtTimeQuoteBuilder.end_date": "end_date($self, value)",
    "OptionAtTimeQuoteBuilder.time_of_day": "time_of_day($self, value)",
    "OptionAtTimeQuoteBuilder.timeout_ms": "timeout_ms($self, value)",
    "OptionAtTimeQuoteBuilder.list": "list($self, *, progress=None)",
    "OptionAtTimeQuoteBuilder.list_async": "list_async($self, *, progress=None)",
    "OptionAtTimeQuoteBuilder.stream": "stream($self, handler, *, progress=None)",
    "OptionAtTimeQuoteBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.index_list_symbols": "index_list_symbols($self, *, timeout_ms=None)",
    "MarketDataView.index_list_symbols_async": "index_list_symbols_async($self, *, timeout_ms=None)",
    "MarketDataView.index_list_symbols_builder": "index_list_symbols_builder($self)",
    "IndexListSymbolsBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexListSymbolsBuilder.list": "list($self)",
    "IndexListSymbolsBuilder.list_async": "list_async($self)",
    "MarketDataView.index_list_dates": "index_list_dates($self, symbol, *, timeout_ms=None)",
    "MarketDataView.index_list_dates_async": "index_list_dates_async($self, symbol, *, timeout_ms=None)",
    "MarketDataView.index_list_dates_builder": "index_list_dates_builder($self, symbol)",
    "IndexListDatesBuilder.symbol": "symbol($self, value)",
    "IndexListDatesBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexListDatesBuilder.list": "list($self)",
    "IndexListDatesBuilder.list_async": "list_async($self)",
    "MarketDataView.index_snapshot_ohlc": "index_snapshot_ohlc($self, symbols, *, min_time=None, timeout_ms=None)",
    "MarketDataView.index_snapshot_ohlc_async":
        "index_snapshot_ohlc_async($self, symbols, *, min_time=None, timeout_ms=None)",
    "MarketDataView.index_snapshot_ohlc_builder": "index_snapshot_ohlc_builder($self, symbols)",
    "IndexSnapshotOhlcBuilder.min_time": "min_time($self, value)",
    "IndexSnapshotOhlcBuilder.symbols": "symbols($self, value)",
    "IndexSnapshotOhlcBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexSnapshotOhlcBuilder.list": "list($self)",
    "IndexSnapshotOhlcBuilder.list_async": "list_async($self)",
    "MarketDataView.index_snapshot_price":
        "index_snapshot_price($self, symbols, *, min_time=None, timeout_ms=None)",
    "MarketDataView.index_snapshot_price_async":
        "index_snapshot_price_async($self, symbols, *, min_time=None, timeout_ms=None)",
    "MarketDataView.index_snapshot_price_builder": "index_snapshot_price_builder($self, symbols)",
    "IndexSnapshotPriceBuilder.min_time": "min_time($self, value)",
    "IndexSnapshotPriceBuilder.symbols": "symbols($self, value)",
    "IndexSnapshotPriceBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexSnapshotPriceBuilder.list": "list($self)",
    "IndexSnapshotPriceBuilder.list_async": "list_async($self)",
    "MarketDataView.index_snapshot_market_value":
        "index_snapshot_market_value($self, symbols, *, min_time=None, timeout_ms=None)",
    "MarketDataView.index_snapshot_market_value_async":
        "index_snapshot_market_value_async($self, symbols, *, min_time=None, timeout_ms=None)",
    "MarketDataView.index_snapshot_market_value_builder": "index_snapshot_market_value_builder($self, symbols)",
    "IndexSnapshotMarketValueBuilder.min_time": "min_time($self, value)",
    "IndexSnapshotMarketValueBuilder.symbols": "symbols($self, value)",
    "IndexSnapshotMarketValueBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexSnapshotMarketValueBuilder.list": "list($self)",
    "IndexSnapshotMarketValueBuilder.list_async": "list_async($self)",
    "MarketDataView.index_history_eod":
        "index_history_eod($self, symbol, start_date, end_date, *, timeout_ms=None)",
    "MarketDataView.index_history_eod_async":
        "index_history_eod_async($self, symbol, start_date, end_date, *, timeout_ms=None)",
    "MarketDataView.index_history_eod_builder": "index_history_eod_builder($self, symbol, start_date, end_date)",
    "IndexHistoryEodBuilder.symbol": "symbol($self, value)",
    "IndexHistoryEodBuilder.start_date": "start_date($self, value)",
    "IndexHistoryEodBuilder.end_date": "end_date($self, value)",
    "IndexHistoryEodBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexHistoryEodBuilder.list": "list($self)",
    "IndexHistoryEodBuilder.list_async": "list_async($self)",
    "IndexHistoryEodBuilder.stream": "stream($self, handler)",
    "IndexHistoryEodBuilder.stream_async": "stream_async($self, handler)",
    "MarketDataView.index_history_ohlc":
        "index_history_ohlc($self, symbol, start_date, end_date, *, interval=None, start_time=None, "
        "end_time=None, timeout_ms=None, progress=None)",
    "MarketDataView.index_history_ohlc_async":
        "index_history_ohlc_async($self, symbol, start_date, end_date, *, interval=None, start_time=None, "
        "end_time=None, timeout_ms=None, progress=None)",
    "MarketDataView.index_history_ohlc_builder": "index_history_ohlc_builder($self, symbol, start_date, end_date)",
    "IndexHistoryOhlcBuilder.interval": "interval($self, value)",
    "IndexHistoryOhlcBuilder.start_time": "start_time($self, value)",
    "IndexHistoryOhlcBuilder.end_time": "end_time($self, value)",
    "IndexHistoryOhlcBuilder.symbol": "symbol($self, value)",
    "IndexHistoryOhlcBuilder.start_date": "start_date($self, value)",
    "IndexHistoryOhlcBuilder.end_date": "end_date($self, value)",
    "IndexHistoryOhlcBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexHistoryOhlcBuilder.list": "list($self, *, progress=None)",
    "IndexHistoryOhlcBuilder.list_async": "list_async($self, *, progress=None)",
    "IndexHistoryOhlcBuilder.stream": "stream($self, handler, *, progress=None)",
    "IndexHistoryOhlcBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.index_history_price":
        "index_history_price($self, symbol, *, date=None, interval=None, start_time=None, end_time=None, "
        "start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.index_history_price_async":
        "index_history_price_async($self, symbol, *, date=None, interval=None, start_time=None, "
        "end_time=None, start_date=None, end_date=None, timeout_ms=None, progress=None)",
    "MarketDataView.index_history_price_builder": "index_history_price_builder($self, symbol)",
    "IndexHistoryPriceBuilder.date": "date($self, value)",
    "IndexHistoryPriceBuilder.interval": "interval($self, value)",
    "IndexHistoryPriceBuilder.start_time": "start_time($self, value)",
    "IndexHistoryPriceBuilder.end_time": "end_time($self, value)",
    "IndexHistoryPriceBuilder.start_date": "start_date($self, value)",
    "IndexHistoryPriceBuilder.end_date": "end_date($self, value)",
    "IndexHistoryPriceBuilder.symbol": "symbol($self, value)",
    "IndexHistoryPriceBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexHistoryPriceBuilder.list": "list($self, *, progress=None)",
    "IndexHistoryPriceBuilder.list_async": "list_async($self, *, progress=None)",
    "IndexHistoryPriceBuilder.stream": "stream($self, handler, *, progress=None)",
    "IndexHistoryPriceBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.index_at_time_price":
        "index_at_time_price($self, symbol, start_date, end_date, time_of_day, *, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.index_at_time_price_async":
        "index_at_time_price_async($self, symbol, start_date, end_date, time_of_day, *, timeout_ms=None, "
        "progress=None)",
    "MarketDataView.index_at_time_price_builder":
        "index_at_time_price_builder($self, symbol, start_date, end_date, time_of_day)",
    "IndexAtTimePriceBuilder.symbol": "symbol($self, value)",
    "IndexAtTimePriceBuilder.start_date": "start_date($self, value)",
    "IndexAtTimePriceBuilder.end_date": "end_date($self, value)",
    "IndexAtTimePriceBuilder.time_of_day": "time_of_day($self, value)",
    "IndexAtTimePriceBuilder.timeout_ms": "timeout_ms($self, value)",
    "IndexAtTimePriceBuilder.list": "list($self, *, progress=None)",
    "IndexAtTimePriceBuilder.list_async": "list_async($self, *, progress=None)",
    "IndexAtTimePriceBuilder.stream": "stream($self, handler, *, progress=None)",
    "IndexAtTimePriceBuilder.stream_async": "stream_async($self, handler, *, progress=None)",
    "MarketDataView.calendar_open_today": "calendar_open_today($self, *, timeout_ms=None)",
    "MarketDataView.calendar_open_today_async": "calendar_open_today_async($self, *, timeout_ms=None)",
    "MarketDataView.calendar_open_today_builder": "calendar_open_today_builder($self)",
    "CalendarOpenTodayBuilder.timeout_ms": "timeout_ms($self, value)",
    "CalendarOpenTodayBuilder.list": "list($self)",
    "CalendarOpenTodayBuilder.list_async": "list_async($self)",
    "MarketDataView.calendar_on_date": "calendar_on_date($self, date, *, timeout_ms=None)",
    "MarketDataView.calendar_on_date_async": "calendar_on_date_async($self, date, *, timeout_ms=None)",
    "MarketDataView.calendar_on_date_builder": "calendar_on_date_builder($self, date)",
    "CalendarOnDateBuilder.date": "date($self, value)",
    "CalendarOnDateBuilder.timeout_ms": "timeout_ms($self, value)",
    "CalendarOnDateBuilder.list": "list($self)",
    "CalendarOnDateBuilder.list_async": "list_async($self)",
    "MarketDataView.calendar_year": "calendar_year($self, year, *, timeout_ms=None)",
    "MarketDataView.calendar_year_async": "calendar_year_async($self, year, *, timeout_ms=None)",
    "MarketDataView.calendar_year_builder": "calendar_year_builder($self, year)",
    "CalendarYearBuilder.year": "year($self, value)",
    "CalendarYearBuilder.timeout_ms": "timeout_ms($self, value)",
    "CalendarYearBuilder.list": "list($self)",
    "CalendarYearBuilder.list_async": "list_async($self)",
    "MarketDataView.interest_rate_history_eod":
        "interest_rate_history_eod($self, symbol, start_date, end_date, *, timeout_ms=None)",
    "MarketDataView.interest_rate_history_eod_async":
        "interest_rate_history_eod_async($self, symbol, start_date, end_date, *, timeout_ms=None)",
    "MarketDataView.interest_rate_history_eod_builder":
        "interest_rate_history_eod_builder($self, symbol, start_date, end_date)",
    "InterestRateHistoryEodBuilder.symbol": "symbol($self, value)",
    "InterestRateHistoryEodBuilder.start_date": "start_date($self, value)",
    "InterestRateHistoryEodBuilder.end_date": "end_date($self, value)",
    "InterestRateHistoryEodBuilder.timeout_ms": "timeout_ms($self, value)",
    "InterestRateHistoryEodBuilder.list": "list($self)",
    "InterestRateHistoryEodBuilder.list_async": "list_async($self)",
    "InterestRateHistoryEodBuilder.stream": "stream($self, handler)",
    "InterestRateHistoryEodBuilder.stream_async": "stream_async($self, handler)",
}

SIGNATURES = {
    "MarketDataView.stock_list_symbols": "(self, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.stock_list_symbols_async":
        "(self, *, timeout_ms: int | None = None) -> typing.Awaitable[StringList]",
    "MarketDataView.stock_list_symbols_builder": "(self) -> StockListSymbolsBuilder",
    "StockListSymbolsBuilder.timeout_ms": "(self, value: int) -> StockListSymbolsBuilder",
    "StockListSymbolsBuilder.list": "(self) -> StringList",
    "StockListSymbolsBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.stock_list_dates":
        "(self, request_type: str | RequestType, symbol: str, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.stock_list_dates_async":
        "(self, request_type: str | RequestType, symbol: str, *, timeout_ms: int | None = None) -> "
        "typing.Awaitable[StringList]",
    "MarketDataView.stock_list_dates_builder":
        "(self, request_type: str | RequestType, symbol: str) -> StockListDatesBuilder",
    "StockListDatesBuilder.request_type": "(self, value: str | RequestType) -> StockListDatesBuilder",
    "StockListDatesBuilder.symbol": "(self, value: str) -> StockListDatesBuilder",
    "StockListDatesBuilder.timeout_ms": "(self, value: int) -> StockListDatesBuilder",
    "StockListDatesBuilder.list": "(self) -> StringList",
    "StockListDatesBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.stock_snapshot_ohlc":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "OhlcTickList",
    "MarketDataView.stock_snapshot_ohlc_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "MarketDataView.stock_snapshot_ohlc_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> StockSnapshotOhlcBuilder",
    "StockSnapshotOhlcBuilder.venue": "(self, value: str | Venue) -> StockSnapshotOhlcBuilder",
    "StockSnapshotOhlcBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockSnapshotOhlcBuilder",
    "StockSnapshotOhlcBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> StockSnapshotOhlcBuilder",
    "StockSnapshotOhlcBuilder.timeout_ms": "(self, value: int) -> StockSnapshotOhlcBuilder",
    "StockSnapshotOhlcBuilder.list": "(self) -> OhlcTickList",
    "StockSnapshotOhlcBuilder.list_async": "(self) -> typing.Awaitable[OhlcTickList]",
    "MarketDataView.stock_snapshot_trade":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "TradeTickList",
    "MarketDataView.stock_snapshot_trade_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[TradeTickList]",
    "MarketDataView.stock_snapshot_trade_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> StockSnapshotTradeBuilder",
    "StockSnapshotTradeBuilder.venue": "(self, value: str | Venue) -> StockSnapshotTradeBuilder",
    "StockSnapshotTradeBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockSnapshotTradeBuilder",
    "StockSnapshotTradeBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> StockSnapshotTradeBuilder",
    "StockSnapshotTradeBuilder.timeout_ms": "(self, value: int) -> StockSnapshotTradeBuilder",
    "StockSnapshotTradeBuilder.list": "(self) -> TradeTickList",
    "StockSnapshotTradeBuilder.list_async": "(self) -> typing.Awaitable[TradeTickList]",
    "MarketDataView.stock_snapshot_quote":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "QuoteTickList",
    "MarketDataView.stock_snapshot_quote_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "MarketDataView.stock_snapshot_quote_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> StockSnapshotQuoteBuilder",
    "StockSnapshotQuoteBuilder.venue": "(self, value: str | Venue) -> StockSnapshotQuoteBuilder",
    "StockSnapshotQuoteBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockSnapshotQuoteBuilder",
    "StockSnapshotQuoteBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> StockSnapshotQuoteBuilder",
    "StockSnapshotQuoteBuilder.timeout_ms": "(self, value: int) -> StockSnapshotQuoteBuilder",
    "StockSnapshotQuoteBuilder.list": "(self) -> QuoteTickList",
    "StockSnapshotQuoteBuilder.list_async": "(self) -> typing.Awaitable[QuoteTickList]",
    "MarketDataView.stock_snapshot_market_value":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "MarketValueTickList",
    "MarketDataView.stock_snapshot_market_value_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, venue: str | Venue | None = None, min_time: "
        "str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[MarketValueTickList]",
    "MarketDataView.stock_snapshot_market_value_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> StockSnapshotMarketValueBuilder",
    "StockSnapshotMarketValueBuilder.venue": "(self, value: str | Venue) -> StockSnapshotMarketValueBuilder",
    "StockSnapshotMarketValueBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockSnapshotMarketValueBuilder",
    "StockSnapshotMarketValueBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> StockSnapshotMarketValueBuilder",
    "StockSnapshotMarketValueBuilder.timeout_ms": "(self, value: int) -> StockSnapshotMarketValueBuilder",
    "StockSnapshotMarketValueBuilder.list": "(self) -> MarketValueTickList",
    "StockSnapshotMarketValueBuilder.list_async": "(self) -> typing.Awaitable[MarketValueTickList]",
    "MarketDataView.stock_history_eod":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, timeout_ms: "
        "int | None = None) -> EodTickList",
    "MarketDataView.stock_history_eod_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, timeout_ms: "
        "int | None = None) -> typing.Awaitable[EodTickList]",
    "MarketDataView.stock_history_eod_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date) -> "
        "StockHistoryEodBuilder",
    "StockHistoryEodBuilder.symbol": "(self, value: str) -> StockHistoryEodBuilder",
    "StockHistoryEodBuilder.start_date": "(self, value: str | datetime.date) -> StockHistoryEodBuilder",
    "StockHistoryEodBuilder.end_date": "(self, value: str | datetime.date) -> StockHistoryEodBuilder",
    "StockHistoryEodBuilder.timeout_ms": "(self, value: int) -> StockHistoryEodBuilder",
    "StockHistoryEodBuilder.list": "(self) -> EodTickList",
    "StockHistoryEodBuilder.list_async": "(self) -> typing.Awaitable[EodTickList]",
    "StockHistoryEodBuilder.stream": "(self, handler: typing.Callable[[typing.List[EodTick]], object]) -> None",
    "StockHistoryEodBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[EodTick]], object]) -> typing.Awaitable[None]",
    "MarketDataView.stock_history_ohlc":
        "(self, symbol: str, *, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, venue: str | Venue | None = None, start_date: str | "
        "datetime.date | None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "OhlcTickList",
    "MarketDataView.stock_history_ohlc_async":
        "(self, symbol: str, *, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, venue: str | Venue | None = None, start_date: str | "
        "datetime.date | None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "MarketDataView.stock_history_ohlc_builder": "(self, symbol: str) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.date": "(self, value: str | datetime.date) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.interval": "(self, value: str | Interval) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.venue": "(self, value: str | Venue) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.start_date": "(self, value: str | datetime.date) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.end_date": "(self, value: str | datetime.date) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.symbol": "(self, value: str) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.timeout_ms": "(self, value: int) -> StockHistoryOhlcBuilder",
    "StockHistoryOhlcBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "OhlcTickList",
    "StockHistoryOhlcBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "StockHistoryOhlcBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[OhlcTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "StockHistoryOhlcBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[OhlcTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.stock_history_trade":
        "(self, symbol: str, *, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "venue: str | Venue | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> TradeTickList",
    "MarketDataView.stock_history_trade_async":
        "(self, symbol: str, *, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "venue: str | Venue | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> typing.Awaitable[TradeTickList]",
    "MarketDataView.stock_history_trade_builder": "(self, symbol: str) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.date": "(self, value: str | datetime.date) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.venue": "(self, value: str | Venue) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.start_date": "(self, value: str | datetime.date) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.end_date": "(self, value: str | datetime.date) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.symbol": "(self, value: str) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.timeout_ms": "(self, value: int) -> StockHistoryTradeBuilder",
    "StockHistoryTradeBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeTickList",
    "StockHistoryTradeBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeTickList]",
    "StockHistoryTradeBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "StockHistoryTradeBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.stock_history_quote":
        "(self, symbol: str, *, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, venue: str | Venue | None = None, start_date: str | "
        "datetime.date | None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "QuoteTickList",
    "MarketDataView.stock_history_quote_async":
        "(self, symbol: str, *, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, venue: str | Venue | None = None, start_date: str | "
        "datetime.date | None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "MarketDataView.stock_history_quote_builder": "(self, symbol: str) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.date": "(self, value: str | datetime.date) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.interval": "(self, value: str | Interval) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.venue": "(self, value: str | Venue) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.start_date": "(self, value: str | datetime.date) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.end_date": "(self, value: str | datetime.date) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.symbol": "(self, value: str) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.timeout_ms": "(self, value: int) -> StockHistoryQuoteBuilder",
    "StockHistoryQuoteBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "QuoteTickList",
    "StockHistoryQuoteBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "StockHistoryQuoteBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "StockHistoryQuoteBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.stock_history_trade_quote":
        "(self, symbol: str, *, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "exclusive: bool | None = True, venue: str | Venue | None = None, start_date: str | datetime.date | "
        "None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = None, progress: "
        "bool | typing.Callable[[int, int | None, str], object] | None = None) -> TradeQuoteTickList",
    "MarketDataView.stock_history_trade_quote_async":
        "(self, symbol: str, *, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "exclusive: bool | None = None, venue: str | Venue | None = None, start_date: str | datetime.date | "
        "None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = None, progress: "
        "bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeQuoteTickList]",
    "MarketDataView.stock_history_trade_quote_builder": "(self, symbol: str) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.date": "(self, value: str | datetime.date) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.exclusive": "(self, value: bool) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.venue": "(self, value: str | Venue) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.start_date":
        "(self, value: str | datetime.date) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.end_date": "(self, value: str | datetime.date) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.symbol": "(self, value: str) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.timeout_ms": "(self, value: int) -> StockHistoryTradeQuoteBuilder",
    "StockHistoryTradeQuoteBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeQuoteTickList",
    "StockHistoryTradeQuoteBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeQuoteTickList]",
    "StockHistoryTradeQuoteBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeQuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "StockHistoryTradeQuoteBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeQuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.stock_at_time_trade":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime, *, venue: str | Venue | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeTickList",
    "MarketDataView.stock_at_time_trade_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime, *, venue: str | Venue | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeTickList]",
    "MarketDataView.stock_at_time_trade_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.venue": "(self, value: str | Venue) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.symbol": "(self, value: str) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.start_date": "(self, value: str | datetime.date) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.end_date": "(self, value: str | datetime.date) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.time_of_day":
        "(self, value: str | datetime.time | datetime.datetime) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.timeout_ms": "(self, value: int) -> StockAtTimeTradeBuilder",
    "StockAtTimeTradeBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeTickList",
    "StockAtTimeTradeBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeTickList]",
    "StockAtTimeTradeBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "StockAtTimeTradeBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.stock_at_time_quote":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime, *, venue: str | Venue | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "QuoteTickList",
    "MarketDataView.stock_at_time_quote_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime, *, venue: str | Venue | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "MarketDataView.stock_at_time_quote_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.venue": "(self, value: str | Venue) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.symbol": "(self, value: str) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.start_date": "(self, value: str | datetime.date) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.end_date": "(self, value: str | datetime.date) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.time_of_day":
        "(self, value: str | datetime.time | datetime.datetime) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.timeout_ms": "(self, value: int) -> StockAtTimeQuoteBuilder",
    "StockAtTimeQuoteBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "QuoteTickList",
    "StockAtTimeQuoteBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "StockAtTimeQuoteBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "StockAtTimeQuoteBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_list_symbols": "(self, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.option_list_symbols_async":
        "(self, *, timeout_ms: int | None = None) -> typing.Awaitable[StringList]",
    "MarketDataView.option_list_symbols_builder": "(self) -> OptionListSymbolsBuilder",
    "OptionListSymbolsBuilder.timeout_ms": "(self, value: int) -> OptionListSymbolsBuilder",
    "OptionListSymbolsBuilder.list": "(self) -> StringList",
    "OptionListSymbolsBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.option_list_dates":
        "(self, request_type: str | RequestType, symbol: str, expiration: str | datetime.date, *, strike: str "
        "| None = None, right: str | Right | None = None, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.option_list_dates_async":
        "(self, request_type: str | RequestType, symbol: str, expiration: str | datetime.date, *, strike: str "
        "| None = None, right: str | Right | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[StringList]",
    "MarketDataView.option_list_dates_builder":
        "(self, request_type: str | RequestType, symbol: str, expiration: str | datetime.date) -> "
        "OptionListDatesBuilder",
    "OptionListDatesBuilder.request_type": "(self, value: str | RequestType) -> OptionListDatesBuilder",
    "OptionListDatesBuilder.symbol": "(self, value: str) -> OptionListDatesBuilder",
    "OptionListDatesBuilder.expiration": "(self, value: str | datetime.date) -> OptionListDatesBuilder",
    "OptionListDatesBuilder.timeout_ms": "(self, value: int) -> OptionListDatesBuilder",
    "OptionListDatesBuilder.list": "(self) -> StringList",
    "OptionListDatesBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.option_list_expirations": "(self, symbol: str, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.option_list_expirations_async":
        "(self, symbol: str, *, timeout_ms: int | None = None) -> typing.Awaitable[StringList]",
    "MarketDataView.option_list_expirations_builder": "(self, symbol: str) -> OptionListExpirationsBuilder",
    "OptionListExpirationsBuilder.symbol": "(self, value: str) -> OptionListExpirationsBuilder",
    "OptionListExpirationsBuilder.timeout_ms": "(self, value: int) -> OptionListExpirationsBuilder",
    "OptionListExpirationsBuilder.list": "(self) -> StringList",
    "OptionListExpirationsBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.option_list_strikes":
        "(self, symbol: str, expiration: str | datetime.date, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.option_list_strikes_async":
        "(self, symbol: str, expiration: str | datetime.date, *, timeout_ms: int | None = None) -> "
        "typing.Awaitable[StringList]",
    "MarketDataView.option_list_strikes_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionListStrikesBuilder",
    "OptionListStrikesBuilder.symbol": "(self, value: str) -> OptionListStrikesBuilder",
    "OptionListStrikesBuilder.expiration": "(self, value: str | datetime.date) -> OptionListStrikesBuilder",
    "OptionListStrikesBuilder.timeout_ms": "(self, value: int) -> OptionListStrikesBuilder",
    "OptionListStrikesBuilder.list": "(self) -> StringList",
    "OptionListStrikesBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.option_list_contracts":
        "(self, request_type: str | RequestType, date: str | datetime.date, *, symbol: str | None = None, "
        "max_dte: int | None = None, timeout_ms: int | None = None) -> OptionContractList",
    "MarketDataView.option_list_contracts_async":
        "(self, request_type: str | RequestType, date: str | datetime.date, *, symbol: str | None = None, "
        "max_dte: int | None = None, timeout_ms: int | None = None) -> typing.Awaitable[OptionContractList]",
    "MarketDataView.option_list_contracts_builder":
        "(self, request_type: str | RequestType, date: str | datetime.date) -> OptionListContractsBuilder",
    "OptionListContractsBuilder.symbol": "(self, value: str) -> OptionListContractsBuilder",
    "OptionListContractsBuilder.max_dte": "(self, value: int) -> OptionListContractsBuilder",
    "OptionListContractsBuilder.request_type": "(self, value: str | RequestType) -> OptionListContractsBuilder",
    "OptionListContractsBuilder.date": "(self, value: str | datetime.date) -> OptionListContractsBuilder",
    "OptionListContractsBuilder.timeout_ms": "(self, value: int) -> OptionListContractsBuilder",
    "OptionListContractsBuilder.list": "(self) -> OptionContractList",
    "OptionListContractsBuilder.list_async": "(self) -> typing.Awaitable[OptionContractList]",
    "OptionListContractsBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[OptionContract]], object]) -> None",
    "OptionListContractsBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[OptionContract]], object]) -> typing.Awaitable[None]",
    "MarketDataView.option_snapshot_ohlc":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> list[OhlcTick]",
    "MarketDataView.option_snapshot_ohlc_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[list[OhlcTick]]",
    "MarketDataView.option_snapshot_ohlc_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.strike": "(self, value: str) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.right": "(self, value: str | Right) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.max_dte": "(self, value: int) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.strike_range": "(self, value: int) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.symbol": "(self, value: str) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.expiration": "(self, value: str | datetime.date) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.timeout_ms": "(self, value: int) -> OptionSnapshotOhlcBuilder",
    "OptionSnapshotOhlcBuilder.list": "(self) -> OhlcTickList",
    "OptionSnapshotOhlcBuilder.list_async": "(self) -> typing.Awaitable[OhlcTickList]",
    "MarketDataView.option_snapshot_trade":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> list[TradeTick]",
    "MarketDataView.option_snapshot_trade_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> typing.Awaitable[list[TradeTick]]",
    "MarketDataView.option_snapshot_trade_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.strike": "(self, value: str) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.right": "(self, value: str | Right) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.strike_range": "(self, value: int) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.symbol": "(self, value: str) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.expiration": "(self, value: str | datetime.date) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.timeout_ms": "(self, value: int) -> OptionSnapshotTradeBuilder",
    "OptionSnapshotTradeBuilder.list": "(self) -> TradeTickList",
    "OptionSnapshotTradeBuilder.list_async": "(self) -> typing.Awaitable[TradeTickList]",
    "MarketDataView.option_snapshot_quote":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> list[QuoteTick]",
    "MarketDataView.option_snapshot_quote_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[list[QuoteTick]]",
    "MarketDataView.option_snapshot_quote_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.strike": "(self, value: str) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.right": "(self, value: str | Right) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.max_dte": "(self, value: int) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.strike_range": "(self, value: int) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.symbol": "(self, value: str) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.expiration": "(self, value: str | datetime.date) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.timeout_ms": "(self, value: int) -> OptionSnapshotQuoteBuilder",
    "OptionSnapshotQuoteBuilder.list": "(self) -> QuoteTickList",
    "OptionSnapshotQuoteBuilder.list_async": "(self) -> typing.Awaitable[QuoteTickList]",
    "MarketDataView.option_snapshot_open_interest":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "list[OpenInterestTick]",
    "MarketDataView.option_snapshot_open_interest_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[list[OpenInterestTick]]",
    "MarketDataView.option_snapshot_open_interest_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.strike": "(self, value: str) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.right": "(self, value: str | Right) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.max_dte": "(self, value: int) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.strike_range": "(self, value: int) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.symbol": "(self, value: str) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.timeout_ms": "(self, value: int) -> OptionSnapshotOpenInterestBuilder",
    "OptionSnapshotOpenInterestBuilder.list": "(self) -> OpenInterestTickList",
    "OptionSnapshotOpenInterestBuilder.list_async": "(self) -> typing.Awaitable[OpenInterestTickList]",
    "MarketDataView.option_snapshot_market_value":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "list[MarketValueTick]",
    "MarketDataView.option_snapshot_market_value_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | "
        "datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[list[MarketValueTick]]",
    "MarketDataView.option_snapshot_market_value_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.strike": "(self, value: str) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.right": "(self, value: str | Right) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.max_dte": "(self, value: int) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.strike_range": "(self, value: int) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.symbol": "(self, value: str) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.timeout_ms": "(self, value: int) -> OptionSnapshotMarketValueBuilder",
    "OptionSnapshotMarketValueBuilder.list": "(self) -> MarketValueTickList",
    "OptionSnapshotMarketValueBuilder.list_async": "(self) -> typing.Awaitable[MarketValueTickList]",
    "MarketDataView.option_snapshot_greeks_implied_volatility":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = False, timeout_ms: int | None = "
        "None) -> list[IvTick]",
    "MarketDataView.option_snapshot_greeks_implied_volatility_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = None, timeout_ms: int | None = "
        "None) -> typing.Awaitable[list[IvTick]]",
    "MarketDataView.option_snapshot_greeks_implied_volatility_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.strike":
        "(self, value: str) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.right":
        "(self, value: str | Right) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.annual_dividend":
        "(self, value: float) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.rate_type":
        "(self, value: str | RateType) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.rate_value":
        "(self, value: float) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.stock_price":
        "(self, value: float) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.version":
        "(self, value: str | Version) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.max_dte":
        "(self, value: int) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.strike_range":
        "(self, value: int) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.use_market_value":
        "(self, value: bool) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.symbol":
        "(self, value: str) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.timeout_ms":
        "(self, value: int) -> OptionSnapshotGreeksImpliedVolatilityBuilder",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.list": "(self) -> IvTickList",
    "OptionSnapshotGreeksImpliedVolatilityBuilder.list_async": "(self) -> typing.Awaitable[IvTickList]",
    "MarketDataView.option_snapshot_greeks_all":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = False, timeout_ms: int | None = "
        "None) -> list[GreeksAllTick]",
    "MarketDataView.option_snapshot_greeks_all_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = None, timeout_ms: int | None = "
        "None) -> typing.Awaitable[list[GreeksAllTick]]",
    "MarketDataView.option_snapshot_greeks_all_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.strike": "(self, value: str) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.right": "(self, value: str | Right) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.annual_dividend": "(self, value: float) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.rate_type": "(self, value: str | RateType) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.rate_value": "(self, value: float) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.stock_price": "(self, value: float) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.version": "(self, value: str | Version) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.max_dte": "(self, value: int) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.strike_range": "(self, value: int) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.use_market_value": "(self, value: bool) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.symbol": "(self, value: str) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.timeout_ms": "(self, value: int) -> OptionSnapshotGreeksAllBuilder",
    "OptionSnapshotGreeksAllBuilder.list": "(self) -> GreeksAllTickList",
    "OptionSnapshotGreeksAllBuilder.list_async": "(self) -> typing.Awaitable[GreeksAllTickList]",
    "MarketDataView.option_snapshot_greeks_first_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = False, timeout_ms: int | None = "
        "None) -> list[GreeksFirstOrderTick]",
    "MarketDataView.option_snapshot_greeks_first_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = None, timeout_ms: int | None = "
        "None) -> typing.Awaitable[list[GreeksFirstOrderTick]]",
    "MarketDataView.option_snapshot_greeks_first_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.strike": "(self, value: str) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.right":
        "(self, value: str | Right) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.rate_value":
        "(self, value: float) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.stock_price":
        "(self, value: float) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.version":
        "(self, value: str | Version) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.max_dte": "(self, value: int) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.strike_range":
        "(self, value: int) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.use_market_value":
        "(self, value: bool) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.symbol": "(self, value: str) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionSnapshotGreeksFirstOrderBuilder",
    "OptionSnapshotGreeksFirstOrderBuilder.list": "(self) -> GreeksFirstOrderTickList",
    "OptionSnapshotGreeksFirstOrderBuilder.list_async": "(self) -> typing.Awaitable[GreeksFirstOrderTickList]",
    "MarketDataView.option_snapshot_greeks_second_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = False, timeout_ms: int | None = "
        "None) -> list[GreeksSecondOrderTick]",
    "MarketDataView.option_snapshot_greeks_second_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = None, timeout_ms: int | None = "
        "None) -> typing.Awaitable[list[GreeksSecondOrderTick]]",
    "MarketDataView.option_snapshot_greeks_second_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.strike": "(self, value: str) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.right":
        "(self, value: str | Right) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.rate_value":
        "(self, value: float) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.stock_price":
        "(self, value: float) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.version":
        "(self, value: str | Version) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.max_dte":
        "(self, value: int) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.strike_range":
        "(self, value: int) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.use_market_value":
        "(self, value: bool) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.symbol": "(self, value: str) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionSnapshotGreeksSecondOrderBuilder",
    "OptionSnapshotGreeksSecondOrderBuilder.list": "(self) -> GreeksSecondOrderTickList",
    "OptionSnapshotGreeksSecondOrderBuilder.list_async": "(self) -> typing.Awaitable[GreeksSecondOrderTickList]",
    "MarketDataView.option_snapshot_greeks_third_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = False, timeout_ms: int | None = "
        "None) -> list[GreeksThirdOrderTick]",
    "MarketDataView.option_snapshot_greeks_third_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, annual_dividend: float | None = None, rate_type: str | RateType | None = None, "
        "rate_value: float | None = None, stock_price: float | None = None, version: str | Version | None = "
        "None, max_dte: int | None = None, strike_range: int | None = None, min_time: str | datetime.time | "
        "datetime.datetime | None = None, use_market_value: bool | None = None, timeout_ms: int | None = "
        "None) -> typing.Awaitable[list[GreeksThirdOrderTick]]",
    "MarketDataView.option_snapshot_greeks_third_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.strike": "(self, value: str) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.right":
        "(self, value: str | Right) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.rate_value":
        "(self, value: float) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.stock_price":
        "(self, value: float) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.version":
        "(self, value: str | Version) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.max_dte": "(self, value: int) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.strike_range":
        "(self, value: int) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.use_market_value":
        "(self, value: bool) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.symbol": "(self, value: str) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionSnapshotGreeksThirdOrderBuilder",
    "OptionSnapshotGreeksThirdOrderBuilder.list": "(self) -> GreeksThirdOrderTickList",
    "OptionSnapshotGreeksThirdOrderBuilder.list_async": "(self) -> typing.Awaitable[GreeksThirdOrderTickList]",
    "MarketDataView.option_history_eod":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, *, strike: str | None = None, right: str | Right | None = None, max_dte: int | None "
        "= None, strike_range: int | None = None, timeout_ms: int | None = None) -> EodTickList",
    "MarketDataView.option_history_eod_async":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, *, strike: str | None = None, right: str | Right | None = None, max_dte: int | None "
        "= None, strike_range: int | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[EodTickList]",
    "MarketDataView.option_history_eod_builder":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.strike": "(self, value: str) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.right": "(self, value: str | Right) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.max_dte": "(self, value: int) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.strike_range": "(self, value: int) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.symbol": "(self, value: str) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.expiration": "(self, value: str | datetime.date) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.start_date": "(self, value: str | datetime.date) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.end_date": "(self, value: str | datetime.date) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.timeout_ms": "(self, value: int) -> OptionHistoryEodBuilder",
    "OptionHistoryEodBuilder.list": "(self) -> EodTickList",
    "OptionHistoryEodBuilder.list_async": "(self) -> typing.Awaitable[EodTickList]",
    "OptionHistoryEodBuilder.stream": "(self, handler: typing.Callable[[typing.List[EodTick]], object]) -> None",
    "OptionHistoryEodBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[EodTick]], object]) -> typing.Awaitable[None]",
    "MarketDataView.option_history_ohlc":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, strike_range: int | None = None, start_date: str | "
        "datetime.date | None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "OhlcTickList",
    "MarketDataView.option_history_ohlc_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, strike_range: int | None = None, start_date: str | "
        "datetime.date | None = None, end_date: str | datetime.date | None = None, timeout_ms: int | None = "
        "None, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "MarketDataView.option_history_ohlc_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.strike": "(self, value: str) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.right": "(self, value: str | Right) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.date": "(self, value: str | datetime.date) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.interval": "(self, value: str | Interval) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.strike_range": "(self, value: int) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.start_date": "(self, value: str | datetime.date) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.end_date": "(self, value: str | datetime.date) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.symbol": "(self, value: str) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.expiration": "(self, value: str | datetime.date) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.timeout_ms": "(self, value: int) -> OptionHistoryOhlcBuilder",
    "OptionHistoryOhlcBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "OhlcTickList",
    "OptionHistoryOhlcBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "OptionHistoryOhlcBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[OhlcTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryOhlcBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[OhlcTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "max_dte: int | None = None, strike_range: int | None = None, start_date: str | datetime.date | None "
        "= None, end_date: str | datetime.date | None = None, timeout_ms: int | None = None, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> TradeTickList",
    "MarketDataView.option_history_trade_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "max_dte: int | None = None, strike_range: int | None = None, start_date: str | datetime.date | None "
        "= None, end_date: str | datetime.date | None = None, timeout_ms: int | None = None, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[TradeTickList]",
    "MarketDataView.option_history_trade_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.strike": "(self, value: str) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.right": "(self, value: str | Right) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.date": "(self, value: str | datetime.date) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.max_dte": "(self, value: int) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.strike_range": "(self, value: int) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.start_date": "(self, value: str | datetime.date) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.end_date": "(self, value: str | datetime.date) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.symbol": "(self, value: str) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.expiration": "(self, value: str | datetime.date) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.timeout_ms": "(self, value: int) -> OptionHistoryTradeBuilder",
    "OptionHistoryTradeBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeTickList",
    "OptionHistoryTradeBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeTickList]",
    "OptionHistoryTradeBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_quote":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> QuoteTickList",
    "MarketDataView.option_history_quote_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> typing.Awaitable[QuoteTickList]",
    "MarketDataView.option_history_quote_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.strike": "(self, value: str) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.right": "(self, value: str | Right) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.date": "(self, value: str | datetime.date) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.interval": "(self, value: str | Interval) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.max_dte": "(self, value: int) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.strike_range": "(self, value: int) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.start_date": "(self, value: str | datetime.date) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.end_date": "(self, value: str | datetime.date) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.symbol": "(self, value: str) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.expiration": "(self, value: str | datetime.date) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.timeout_ms": "(self, value: int) -> OptionHistoryQuoteBuilder",
    "OptionHistoryQuoteBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "QuoteTickList",
    "OptionHistoryQuoteBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "OptionHistoryQuoteBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryQuoteBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade_quote":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "exclusive: bool | None = True, max_dte: int | None = None, strike_range: int | None = None, "
        "start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = None, "
        "timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], object] | "
        "None = None) -> TradeQuoteTickList",
    "MarketDataView.option_history_trade_quote_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "exclusive: bool | None = None, max_dte: int | None = None, strike_range: int | None = None, "
        "start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = None, "
        "timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], object] | "
        "None = None) -> typing.Awaitable[TradeQuoteTickList]",
    "MarketDataView.option_history_trade_quote_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.strike": "(self, value: str) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.right": "(self, value: str | Right) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.date": "(self, value: str | datetime.date) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.exclusive": "(self, value: bool) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.max_dte": "(self, value: int) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.strike_range": "(self, value: int) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.symbol": "(self, value: str) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.timeout_ms": "(self, value: int) -> OptionHistoryTradeQuoteBuilder",
    "OptionHistoryTradeQuoteBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeQuoteTickList",
    "OptionHistoryTradeQuoteBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeQuoteTickList]",
    "OptionHistoryTradeQuoteBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeQuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeQuoteBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeQuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_open_interest":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, max_dte: int | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None) -> OpenInterestTickList",
    "MarketDataView.option_history_open_interest_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, max_dte: int | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[OpenInterestTickList]",
    "MarketDataView.option_history_open_interest_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.strike": "(self, value: str) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.right": "(self, value: str | Right) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.max_dte": "(self, value: int) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.strike_range": "(self, value: int) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.symbol": "(self, value: str) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.timeout_ms": "(self, value: int) -> OptionHistoryOpenInterestBuilder",
    "OptionHistoryOpenInterestBuilder.list": "(self) -> OpenInterestTickList",
    "OptionHistoryOpenInterestBuilder.list_async": "(self) -> typing.Awaitable[OpenInterestTickList]",
    "OptionHistoryOpenInterestBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[OpenInterestTick]], object]) -> None",
    "OptionHistoryOpenInterestBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[OpenInterestTick]], object]) -> typing.Awaitable[None]",
    "MarketDataView.option_history_greeks_eod":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, *, strike: str | None = None, right: str | Right | None = None, annual_dividend: "
        "float | None = None, rate_type: str | RateType | None = None, rate_value: float | None = None, "
        "version: str | Version | None = None, underlyer_use_nbbo: bool | None = False, max_dte: int | None = "
        "None, strike_range: int | None = None, timeout_ms: int | None = None) -> GreeksEodTickList",
    "MarketDataView.option_history_greeks_eod_async":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, *, strike: str | None = None, right: str | Right | None = None, annual_dividend: "
        "float | None = None, rate_type: str | RateType | None = None, rate_value: float | None = None, "
        "version: str | Version | None = None, underlyer_use_nbbo: bool | None = None, max_dte: int | None = "
        "None, strike_range: int | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[GreeksEodTickList]",
    "MarketDataView.option_history_greeks_eod_builder":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.strike": "(self, value: str) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.right": "(self, value: str | Right) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.annual_dividend": "(self, value: float) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.rate_type": "(self, value: str | RateType) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.rate_value": "(self, value: float) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.version": "(self, value: str | Version) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.underlyer_use_nbbo": "(self, value: bool) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.max_dte": "(self, value: int) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.strike_range": "(self, value: int) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.symbol": "(self, value: str) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.end_date": "(self, value: str | datetime.date) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.timeout_ms": "(self, value: int) -> OptionHistoryGreeksEodBuilder",
    "OptionHistoryGreeksEodBuilder.list": "(self) -> GreeksEodTickList",
    "OptionHistoryGreeksEodBuilder.list_async": "(self) -> typing.Awaitable[GreeksEodTickList]",
    "OptionHistoryGreeksEodBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[GreeksEodTick]], object]) -> None",
    "OptionHistoryGreeksEodBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[GreeksEodTick]], object]) -> typing.Awaitable[None]",
    "MarketDataView.option_history_greeks_all":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> GreeksAllTickList",
    "MarketDataView.option_history_greeks_all_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> typing.Awaitable[GreeksAllTickList]",
    "MarketDataView.option_history_greeks_all_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.strike": "(self, value: str) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.right": "(self, value: str | Right) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.date": "(self, value: str | datetime.date) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.interval": "(self, value: str | Interval) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.annual_dividend": "(self, value: float) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.rate_type": "(self, value: str | RateType) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.rate_value": "(self, value: float) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.version": "(self, value: str | Version) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.strike_range": "(self, value: int) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.end_date": "(self, value: str | datetime.date) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.symbol": "(self, value: str) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.timeout_ms": "(self, value: int) -> OptionHistoryGreeksAllBuilder",
    "OptionHistoryGreeksAllBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "GreeksAllTickList",
    "OptionHistoryGreeksAllBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[GreeksAllTickList]",
    "OptionHistoryGreeksAllBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[GreeksAllTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryGreeksAllBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[GreeksAllTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade_greeks_all":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> TradeGreeksAllTickList",
    "MarketDataView.option_history_trade_greeks_all_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> typing.Awaitable[TradeGreeksAllTickList]",
    "MarketDataView.option_history_trade_greeks_all_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.strike": "(self, value: str) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.right": "(self, value: str | Right) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.rate_value": "(self, value: float) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.version":
        "(self, value: str | Version) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.max_dte": "(self, value: int) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.strike_range": "(self, value: int) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.symbol": "(self, value: str) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.timeout_ms": "(self, value: int) -> OptionHistoryTradeGreeksAllBuilder",
    "OptionHistoryTradeGreeksAllBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeGreeksAllTickList",
    "OptionHistoryTradeGreeksAllBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeGreeksAllTickList]",
    "OptionHistoryTradeGreeksAllBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksAllTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeGreeksAllBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksAllTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_greeks_first_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> GreeksFirstOrderTickList",
    "MarketDataView.option_history_greeks_first_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> typing.Awaitable[GreeksFirstOrderTickList]",
    "MarketDataView.option_history_greeks_first_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.strike": "(self, value: str) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.right":
        "(self, value: str | Right) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.interval":
        "(self, value: str | Interval) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.rate_value":
        "(self, value: float) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.version":
        "(self, value: str | Version) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.strike_range":
        "(self, value: int) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.symbol": "(self, value: str) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.timeout_ms": "(self, value: int) -> OptionHistoryGreeksFirstOrderBuilder",
    "OptionHistoryGreeksFirstOrderBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "GreeksFirstOrderTickList",
    "OptionHistoryGreeksFirstOrderBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[GreeksFirstOrderTickList]",
    "OptionHistoryGreeksFirstOrderBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[GreeksFirstOrderTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryGreeksFirstOrderBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[GreeksFirstOrderTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade_greeks_first_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> TradeGreeksFirstOrderTickList",
    "MarketDataView.option_history_trade_greeks_first_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> typing.Awaitable[TradeGreeksFirstOrderTickList]",
    "MarketDataView.option_history_trade_greeks_first_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.strike":
        "(self, value: str) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.right":
        "(self, value: str | Right) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.rate_value":
        "(self, value: float) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.version":
        "(self, value: str | Version) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.max_dte":
        "(self, value: int) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.strike_range":
        "(self, value: int) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.symbol":
        "(self, value: str) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionHistoryTradeGreeksFirstOrderBuilder",
    "OptionHistoryTradeGreeksFirstOrderBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeGreeksFirstOrderTickList",
    "OptionHistoryTradeGreeksFirstOrderBuilder.list_async":
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeGreeksFirstOrderTickList]",
    "OptionHistoryTradeGreeksFirstOrderBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksFirstOrderTick]], object], *, progress: bool "
        "| typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeGreeksFirstOrderBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksFirstOrderTick]], object], *, progress: bool "
        "| typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_greeks_second_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> GreeksSecondOrderTickList",
    "MarketDataView.option_history_greeks_second_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> typing.Awaitable[GreeksSecondOrderTickList]",
    "MarketDataView.option_history_greeks_second_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.strike": "(self, value: str) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.right":
        "(self, value: str | Right) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.interval":
        "(self, value: str | Interval) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.rate_value":
        "(self, value: float) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.version":
        "(self, value: str | Version) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.strike_range":
        "(self, value: int) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.symbol": "(self, value: str) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionHistoryGreeksSecondOrderBuilder",
    "OptionHistoryGreeksSecondOrderBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "GreeksSecondOrderTickList",
    "OptionHistoryGreeksSecondOrderBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[GreeksSecondOrderTickList]",
    "OptionHistoryGreeksSecondOrderBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[GreeksSecondOrderTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryGreeksSecondOrderBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[GreeksSecondOrderTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade_greeks_second_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> TradeGreeksSecondOrderTickList",
    "MarketDataView.option_history_trade_greeks_second_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> typing.Awaitable[TradeGreeksSecondOrderTickList]",
    "MarketDataView.option_history_trade_greeks_second_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.strike":
        "(self, value: str) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.right":
        "(self, value: str | Right) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.rate_value":
        "(self, value: float) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.version":
        "(self, value: str | Version) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.max_dte":
        "(self, value: int) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.strike_range":
        "(self, value: int) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.symbol":
        "(self, value: str) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionHistoryTradeGreeksSecondOrderBuilder",
    "OptionHistoryTradeGreeksSecondOrderBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeGreeksSecondOrderTickList",
    "OptionHistoryTradeGreeksSecondOrderBuilder.list_async":
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeGreeksSecondOrderTickList]",
    "OptionHistoryTradeGreeksSecondOrderBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksSecondOrderTick]], object], *, progress: "
        "bool | typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeGreeksSecondOrderBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksSecondOrderTick]], object], *, progress: "
        "bool | typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_greeks_third_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> GreeksThirdOrderTickList",
    "MarketDataView.option_history_greeks_third_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> typing.Awaitable[GreeksThirdOrderTickList]",
    "MarketDataView.option_history_greeks_third_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.strike": "(self, value: str) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.right":
        "(self, value: str | Right) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.interval":
        "(self, value: str | Interval) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.rate_value":
        "(self, value: float) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.version":
        "(self, value: str | Version) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.strike_range":
        "(self, value: int) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.symbol": "(self, value: str) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.timeout_ms": "(self, value: int) -> OptionHistoryGreeksThirdOrderBuilder",
    "OptionHistoryGreeksThirdOrderBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "GreeksThirdOrderTickList",
    "OptionHistoryGreeksThirdOrderBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[GreeksThirdOrderTickList]",
    "OptionHistoryGreeksThirdOrderBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[GreeksThirdOrderTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryGreeksThirdOrderBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[GreeksThirdOrderTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade_greeks_third_order":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> TradeGreeksThirdOrderTickList",
    "MarketDataView.option_history_trade_greeks_third_order_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> typing.Awaitable[TradeGreeksThirdOrderTickList]",
    "MarketDataView.option_history_trade_greeks_third_order_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.strike":
        "(self, value: str) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.right":
        "(self, value: str | Right) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.rate_value":
        "(self, value: float) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.version":
        "(self, value: str | Version) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.max_dte":
        "(self, value: int) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.strike_range":
        "(self, value: int) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.symbol":
        "(self, value: str) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.timeout_ms":
        "(self, value: int) -> OptionHistoryTradeGreeksThirdOrderBuilder",
    "OptionHistoryTradeGreeksThirdOrderBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeGreeksThirdOrderTickList",
    "OptionHistoryTradeGreeksThirdOrderBuilder.list_async":
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeGreeksThirdOrderTickList]",
    "OptionHistoryTradeGreeksThirdOrderBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksThirdOrderTick]], object], *, progress: bool "
        "| typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeGreeksThirdOrderBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksThirdOrderTick]], object], *, progress: bool "
        "| typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_greeks_implied_volatility":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> IvTickList",
    "MarketDataView.option_history_greeks_implied_volatility_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, annual_dividend: float | None = None, rate_type: "
        "str | RateType | None = None, rate_value: float | None = None, version: str | Version | None = None, "
        "strike_range: int | None = None, start_date: str | datetime.date | None = None, end_date: str | "
        "datetime.date | None = None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, "
        "int | None, str], object] | None = None) -> typing.Awaitable[IvTickList]",
    "MarketDataView.option_history_greeks_implied_volatility_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.strike":
        "(self, value: str) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.right":
        "(self, value: str | Right) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.interval":
        "(self, value: str | Interval) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.rate_value":
        "(self, value: float) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.version":
        "(self, value: str | Version) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.strike_range":
        "(self, value: int) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.symbol":
        "(self, value: str) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.timeout_ms":
        "(self, value: int) -> OptionHistoryGreeksImpliedVolatilityBuilder",
    "OptionHistoryGreeksImpliedVolatilityBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "IvTickList",
    "OptionHistoryGreeksImpliedVolatilityBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[IvTickList]",
    "OptionHistoryGreeksImpliedVolatilityBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[IvTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryGreeksImpliedVolatilityBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[IvTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_history_trade_greeks_implied_volatility":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> TradeGreeksImpliedVolatilityTickList",
    "MarketDataView.option_history_trade_greeks_implied_volatility_async":
        "(self, symbol: str, expiration: str | datetime.date, *, strike: str | None = None, right: str | "
        "Right | None = None, date: str | datetime.date | None = None, start_time: str | datetime.time | "
        "datetime.datetime | None = None, end_time: str | datetime.time | datetime.datetime | None = None, "
        "annual_dividend: float | None = None, rate_type: str | RateType | None = None, rate_value: float | "
        "None = None, version: str | Version | None = None, max_dte: int | None = None, strike_range: int | "
        "None = None, start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = "
        "None, timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], "
        "object] | None = None) -> typing.Awaitable[TradeGreeksImpliedVolatilityTickList]",
    "MarketDataView.option_history_trade_greeks_implied_volatility_builder":
        "(self, symbol: str, expiration: str | datetime.date) -> "
        "OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.strike":
        "(self, value: str) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.right":
        "(self, value: str | Right) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> "
        "OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> "
        "OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.annual_dividend":
        "(self, value: float) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.rate_type":
        "(self, value: str | RateType) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.rate_value":
        "(self, value: float) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.version":
        "(self, value: str | Version) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.max_dte":
        "(self, value: int) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.strike_range":
        "(self, value: int) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.start_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.end_date":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.symbol":
        "(self, value: str) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.expiration":
        "(self, value: str | datetime.date) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.timeout_ms":
        "(self, value: int) -> OptionHistoryTradeGreeksImpliedVolatilityBuilder",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeGreeksImpliedVolatilityTickList",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.list_async":
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeGreeksImpliedVolatilityTickList]",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksImpliedVolatilityTick]], object], *, "
        "progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeGreeksImpliedVolatilityTick]], object], *, "
        "progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[None]",
    "MarketDataView.option_at_time_trade":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, time_of_day: str | datetime.time | datetime.datetime, *, strike: str | None = None, "
        "right: str | Right | None = None, max_dte: int | None = None, strike_range: int | None = None, "
        "timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], object] | "
        "None = None) -> TradeTickList",
    "MarketDataView.option_at_time_trade_async":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, time_of_day: str | datetime.time | datetime.datetime, *, strike: str | None = None, "
        "right: str | Right | None = None, max_dte: int | None = None, strike_range: int | None = None, "
        "timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], object] | "
        "None = None) -> typing.Awaitable[TradeTickList]",
    "MarketDataView.option_at_time_trade_builder":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, time_of_day: str | datetime.time | datetime.datetime) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.strike": "(self, value: str) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.right": "(self, value: str | Right) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.max_dte": "(self, value: int) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.strike_range": "(self, value: int) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.symbol": "(self, value: str) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.expiration": "(self, value: str | datetime.date) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.start_date": "(self, value: str | datetime.date) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.end_date": "(self, value: str | datetime.date) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.time_of_day":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.timeout_ms": "(self, value: int) -> OptionAtTimeTradeBuilder",
    "OptionAtTimeTradeBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "TradeTickList",
    "OptionAtTimeTradeBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[TradeTickList]",
    "OptionAtTimeTradeBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionAtTimeTradeBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[TradeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.option_at_time_quote":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, time_of_day: str | datetime.time | datetime.datetime, *, strike: str | None = None, "
        "right: str | Right | None = None, max_dte: int | None = None, strike_range: int | None = None, "
        "timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], object] | "
        "None = None) -> QuoteTickList",
    "MarketDataView.option_at_time_quote_async":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, time_of_day: str | datetime.time | datetime.datetime, *, strike: str | None = None, "
        "right: str | Right | None = None, max_dte: int | None = None, strike_range: int | None = None, "
        "timeout_ms: int | None = None, progress: bool | typing.Callable[[int, int | None, str], object] | "
        "None = None) -> typing.Awaitable[QuoteTickList]",
    "MarketDataView.option_at_time_quote_builder":
        "(self, symbol: str, expiration: str | datetime.date, start_date: str | datetime.date, end_date: str "
        "| datetime.date, time_of_day: str | datetime.time | datetime.datetime) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.strike": "(self, value: str) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.right": "(self, value: str | Right) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.max_dte": "(self, value: int) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.strike_range": "(self, value: int) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.symbol": "(self, value: str) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.expiration": "(self, value: str | datetime.date) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.start_date": "(self, value: str | datetime.date) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.end_date": "(self, value: str | datetime.date) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.time_of_day":
        "(self, value: str | datetime.time | datetime.datetime) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.timeout_ms": "(self, value: int) -> OptionAtTimeQuoteBuilder",
    "OptionAtTimeQuoteBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "QuoteTickList",
    "OptionAtTimeQuoteBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[QuoteTickList]",
    "OptionAtTimeQuoteBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "OptionAtTimeQuoteBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[QuoteTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.index_list_symbols": "(self, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.index_list_symbols_async":
        "(self, *, timeout_ms: int | None = None) -> typing.Awaitable[StringList]",
    "MarketDataView.index_list_symbols_builder": "(self) -> IndexListSymbolsBuilder",
    "IndexListSymbolsBuilder.timeout_ms": "(self, value: int) -> IndexListSymbolsBuilder",
    "IndexListSymbolsBuilder.list": "(self) -> StringList",
    "IndexListSymbolsBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.index_list_dates": "(self, symbol: str, *, timeout_ms: int | None = None) -> StringList",
    "MarketDataView.index_list_dates_async":
        "(self, symbol: str, *, timeout_ms: int | None = None) -> typing.Awaitable[StringList]",
    "MarketDataView.index_list_dates_builder": "(self, symbol: str) -> IndexListDatesBuilder",
    "IndexListDatesBuilder.symbol": "(self, value: str) -> IndexListDatesBuilder",
    "IndexListDatesBuilder.timeout_ms": "(self, value: int) -> IndexListDatesBuilder",
    "IndexListDatesBuilder.list": "(self) -> StringList",
    "IndexListDatesBuilder.list_async": "(self) -> typing.Awaitable[StringList]",
    "MarketDataView.index_snapshot_ohlc":
        "(self, symbols: str | collections.abc.Sequence[str], *, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> OhlcTickList",
    "MarketDataView.index_snapshot_ohlc_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> typing.Awaitable[OhlcTickList]",
    "MarketDataView.index_snapshot_ohlc_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> IndexSnapshotOhlcBuilder",
    "IndexSnapshotOhlcBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexSnapshotOhlcBuilder",
    "IndexSnapshotOhlcBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> IndexSnapshotOhlcBuilder",
    "IndexSnapshotOhlcBuilder.timeout_ms": "(self, value: int) -> IndexSnapshotOhlcBuilder",
    "IndexSnapshotOhlcBuilder.list": "(self) -> OhlcTickList",
    "IndexSnapshotOhlcBuilder.list_async": "(self) -> typing.Awaitable[OhlcTickList]",
    "MarketDataView.index_snapshot_price":
        "(self, symbols: str | collections.abc.Sequence[str], *, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> PriceTickList",
    "MarketDataView.index_snapshot_price_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> typing.Awaitable[PriceTickList]",
    "MarketDataView.index_snapshot_price_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> IndexSnapshotPriceBuilder",
    "IndexSnapshotPriceBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexSnapshotPriceBuilder",
    "IndexSnapshotPriceBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> IndexSnapshotPriceBuilder",
    "IndexSnapshotPriceBuilder.timeout_ms": "(self, value: int) -> IndexSnapshotPriceBuilder",
    "IndexSnapshotPriceBuilder.list": "(self) -> PriceTickList",
    "IndexSnapshotPriceBuilder.list_async": "(self) -> typing.Awaitable[PriceTickList]",
    "MarketDataView.index_snapshot_market_value":
        "(self, symbols: str | collections.abc.Sequence[str], *, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> MarketValueTickList",
    "MarketDataView.index_snapshot_market_value_async":
        "(self, symbols: str | collections.abc.Sequence[str], *, min_time: str | datetime.time | "
        "datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "typing.Awaitable[MarketValueTickList]",
    "MarketDataView.index_snapshot_market_value_builder":
        "(self, symbols: str | collections.abc.Sequence[str]) -> IndexSnapshotMarketValueBuilder",
    "IndexSnapshotMarketValueBuilder.min_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexSnapshotMarketValueBuilder",
    "IndexSnapshotMarketValueBuilder.symbols":
        "(self, value: str | collections.abc.Sequence[str]) -> IndexSnapshotMarketValueBuilder",
    "IndexSnapshotMarketValueBuilder.timeout_ms": "(self, value: int) -> IndexSnapshotMarketValueBuilder",
    "IndexSnapshotMarketValueBuilder.list": "(self) -> MarketValueTickList",
    "IndexSnapshotMarketValueBuilder.list_async": "(self) -> typing.Awaitable[MarketValueTickList]",
    "MarketDataView.index_history_eod":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, timeout_ms: "
        "int | None = None) -> EodTickList",
    "MarketDataView.index_history_eod_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, timeout_ms: "
        "int | None = None) -> typing.Awaitable[EodTickList]",
    "MarketDataView.index_history_eod_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date) -> "
        "IndexHistoryEodBuilder",
    "IndexHistoryEodBuilder.symbol": "(self, value: str) -> IndexHistoryEodBuilder",
    "IndexHistoryEodBuilder.start_date": "(self, value: str | datetime.date) -> IndexHistoryEodBuilder",
    "IndexHistoryEodBuilder.end_date": "(self, value: str | datetime.date) -> IndexHistoryEodBuilder",
    "IndexHistoryEodBuilder.timeout_ms": "(self, value: int) -> IndexHistoryEodBuilder",
    "IndexHistoryEodBuilder.list": "(self) -> EodTickList",
    "IndexHistoryEodBuilder.list_async": "(self) -> typing.Awaitable[EodTickList]",
    "IndexHistoryEodBuilder.stream": "(self, handler: typing.Callable[[typing.List[EodTick]], object]) -> None",
    "IndexHistoryEodBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[EodTick]], object]) -> typing.Awaitable[None]",
    "MarketDataView.index_history_ohlc":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, interval: str "
        "| Interval | None = None, start_time: str | datetime.time | datetime.datetime | None = None, "
        "end_time: str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None, "
        "progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> OhlcTickList",
    "MarketDataView.index_history_ohlc_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, interval: str "
        "| Interval | None = None, start_time: str | datetime.time | datetime.datetime | None = None, "
        "end_time: str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None, "
        "progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "MarketDataView.index_history_ohlc_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date) -> "
        "IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.interval": "(self, value: str | Interval) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.symbol": "(self, value: str) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.start_date": "(self, value: str | datetime.date) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.end_date": "(self, value: str | datetime.date) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.timeout_ms": "(self, value: int) -> IndexHistoryOhlcBuilder",
    "IndexHistoryOhlcBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "OhlcTickList",
    "IndexHistoryOhlcBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[OhlcTickList]",
    "IndexHistoryOhlcBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[OhlcTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "IndexHistoryOhlcBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[OhlcTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.index_history_price":
        "(self, symbol: str, *, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, start_date: str | datetime.date | None = None, "
        "end_date: str | datetime.date | None = None, timeout_ms: int | None = None, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> PriceTickList",
    "MarketDataView.index_history_price_async":
        "(self, symbol: str, *, date: str | datetime.date | None = None, interval: str | Interval | None = "
        "None, start_time: str | datetime.time | datetime.datetime | None = None, end_time: str | "
        "datetime.time | datetime.datetime | None = None, start_date: str | datetime.date | None = None, "
        "end_date: str | datetime.date | None = None, timeout_ms: int | None = None, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[PriceTickList]",
    "MarketDataView.index_history_price_builder": "(self, symbol: str) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.date": "(self, value: str | datetime.date) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.interval": "(self, value: str | Interval) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.start_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.end_time":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.start_date": "(self, value: str | datetime.date) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.end_date": "(self, value: str | datetime.date) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.symbol": "(self, value: str) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.timeout_ms": "(self, value: int) -> IndexHistoryPriceBuilder",
    "IndexHistoryPriceBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "PriceTickList",
    "IndexHistoryPriceBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[PriceTickList]",
    "IndexHistoryPriceBuilder.stream": 
        "(self, handler: typing.Callable[[typing.List[PriceTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "IndexHistoryPriceBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[PriceTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.index_at_time_price":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime, *, timeout_ms: int | None = None, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> IndexPriceAtTimeTickList",
    "MarketDataView.index_at_time_price_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime, *, timeout_ms: int | None = None, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[IndexPriceAtTimeTickList]",
    "MarketDataView.index_at_time_price_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, time_of_day: str "
        "| datetime.time | datetime.datetime) -> IndexAtTimePriceBuilder",
    "IndexAtTimePriceBuilder.symbol": "(self, value: str) -> IndexAtTimePriceBuilder",
    "IndexAtTimePriceBuilder.start_date": "(self, value: str | datetime.date) -> IndexAtTimePriceBuilder",
    "IndexAtTimePriceBuilder.end_date": "(self, value: str | datetime.date) -> IndexAtTimePriceBuilder",
    "IndexAtTimePriceBuilder.time_of_day":
        "(self, value: str | datetime.time | datetime.datetime) -> IndexAtTimePriceBuilder",
    "IndexAtTimePriceBuilder.timeout_ms": "(self, value: int) -> IndexAtTimePriceBuilder",
    "IndexAtTimePriceBuilder.list": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "IndexPriceAtTimeTickList",
    "IndexAtTimePriceBuilder.list_async": 
        "(self, *, progress: bool | typing.Callable[[int, int | None, str], object] | None = None) -> "
        "typing.Awaitable[IndexPriceAtTimeTickList]",
    "IndexAtTimePriceBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[IndexPriceAtTimeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> None",
    "IndexAtTimePriceBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[IndexPriceAtTimeTick]], object], *, progress: bool | "
        "typing.Callable[[int, int | None, str], object] | None = None) -> typing.Awaitable[None]",
    "MarketDataView.calendar_open_today": "(self, *, timeout_ms: int | None = None) -> list[CalendarDay]",
    "MarketDataView.calendar_open_today_async":
        "(self, *, timeout_ms: int | None = None) -> typing.Awaitable[list[CalendarDay]]",
    "MarketDataView.calendar_open_today_builder": "(self) -> CalendarOpenTodayBuilder",
    "CalendarOpenTodayBuilder.timeout_ms": "(self, value: int) -> CalendarOpenTodayBuilder",
    "CalendarOpenTodayBuilder.list": "(self) -> CalendarDayList",
    "CalendarOpenTodayBuilder.list_async": "(self) -> typing.Awaitable[CalendarDayList]",
    "MarketDataView.calendar_on_date":
        "(self, date: str | datetime.date, *, timeout_ms: int | None = None) -> list[CalendarDay]",
    "MarketDataView.calendar_on_date_async":
        "(self, date: str | datetime.date, *, timeout_ms: int | None = None) -> "
        "typing.Awaitable[list[CalendarDay]]",
    "MarketDataView.calendar_on_date_builder": "(self, date: str | datetime.date) -> CalendarOnDateBuilder",
    "CalendarOnDateBuilder.date": "(self, value: str | datetime.date) -> CalendarOnDateBuilder",
    "CalendarOnDateBuilder.timeout_ms": "(self, value: int) -> CalendarOnDateBuilder",
    "CalendarOnDateBuilder.list": "(self) -> CalendarDayList",
    "CalendarOnDateBuilder.list_async": "(self) -> typing.Awaitable[CalendarDayList]",
    "MarketDataView.calendar_year": "(self, year: str, *, timeout_ms: int | None = None) -> list[CalendarDay]",
    "MarketDataView.calendar_year_async":
        "(self, year: str, *, timeout_ms: int | None = None) -> typing.Awaitable[list[CalendarDay]]",
    "MarketDataView.calendar_year_builder": "(self, year: str) -> CalendarYearBuilder",
    "CalendarYearBuilder.year": "(self, value: str) -> CalendarYearBuilder",
    "CalendarYearBuilder.timeout_ms": "(self, value: int) -> CalendarYearBuilder",
    "CalendarYearBuilder.list": "(self) -> CalendarDayList",
    "CalendarYearBuilder.list_async": "(self) -> typing.Awaitable[CalendarDayList]",
    "MarketDataView.interest_rate_history_eod":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, timeout_ms: "
        "int | None = None) -> InterestRateTickList",
    "MarketDataView.interest_rate_history_eod_async":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date, *, timeout_ms: "
        "int | None = None) -> typing.Awaitable[InterestRateTickList]",
    "MarketDataView.interest_rate_history_eod_builder":
        "(self, symbol: str, start_date: str | datetime.date, end_date: str | datetime.date) -> "
        "InterestRateHistoryEodBuilder",
    "InterestRateHistoryEodBuilder.symbol": "(self, value: str) -> InterestRateHistoryEodBuilder",
    "InterestRateHistoryEodBuilder.start_date":
        "(self, value: str | datetime.date) -> InterestRateHistoryEodBuilder",
    "InterestRateHistoryEodBuilder.end_date": "(self, value: str | datetime.date) -> InterestRateHistoryEodBuilder",
    "InterestRateHistoryEodBuilder.timeout_ms": "(self, value: int) -> InterestRateHistoryEodBuilder",
    "InterestRateHistoryEodBuilder.list": "(self) -> InterestRateTickList",
    "InterestRateHistoryEodBuilder.list_async": "(self) -> typing.Awaitable[InterestRateTickList]",
    "InterestRateHistoryEodBuilder.stream":
        "(self, handler: typing.Callable[[typing.List[InterestRateTick]], object]) -> None",
    "InterestRateHistoryEodBuilder.stream_async":
        "(self, handler: typing.Callable[[typing.List[InterestRateTick]], object]) -> typing.Awaitable[None]",
}

BUILDER_MEMBERS = {
    "StockListSymbolsBuilder": (
        "timeout_ms", "list", "list_async",
    ),
    "StockListDatesBuilder": (
        "request_type", "symbol", "timeout_ms", "list", "list_async",
    ),
    "StockSnapshotOhlcBuilder": (
        "venue", "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "StockSnapshotTradeBuilder": (
        "venue", "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "StockSnapshotQuoteBuilder": (
        "venue", "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "StockSnapshotMarketValueBuilder": (
        "venue", "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "StockHistoryEodBuilder": (
        "symbol", "start_date", "end_date", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "StockHistoryOhlcBuilder": (
        "date", "interval", "start_time", "end_time", "venue", "start_date", "end_date", "symbol", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "StockHistoryTradeBuilder": (
        "date", "start_time", "end_time", "venue", "start_date", "end_date", "symbol", "timeout_ms", "list",
        "list_async", "stream", "stream_async",
    ),
    "StockHistoryQuoteBuilder": (
        "date", "interval", "start_time", "end_time", "venue", "start_date", "end_date", "symbol", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "StockHistoryTradeQuoteBuilder": (
        "date", "start_time", "end_time", "exclusive", "venue", "start_date", "end_date", "symbol", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "StockAtTimeTradeBuilder": (
        "venue", "symbol", "start_date", "end_date", "time_of_day", "timeout_ms", "list", "list_async", "stream",
        "stream_async",
    ),
    "StockAtTimeQuoteBuilder": (
        "venue", "symbol", "start_date", "end_date", "time_of_day", "timeout_ms", "list", "list_async", "stream",
        "stream_async",
    ),
    "OptionListSymbolsBuilder": (
        "timeout_ms", "list", "list_async",
    ),
    "OptionListDatesBuilder": (
        "request_type", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionListExpirationsBuilder": (
        "symbol", "timeout_ms", "list", "list_async",
    ),
    "OptionListStrikesBuilder": (
        "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionListContractsBuilder": (
        "symbol", "max_dte", "request_type", "date", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionSnapshotOhlcBuilder": (
        "strike", "right", "max_dte", "strike_range", "min_time", "symbol", "expiration", "timeout_ms", "list",
        "list_async",
    ),
    "OptionSnapshotTradeBuilder": (
        "strike", "right", "strike_range", "min_time", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionSnapshotQuoteBuilder": (
        "strike", "right", "max_dte", "strike_range", "min_time", "symbol", "expiration", "timeout_ms", "list",
        "list_async",
    ),
    "OptionSnapshotOpenInterestBuilder": (
        "strike", "right", "max_dte", "strike_range", "min_time", "symbol", "expiration", "timeout_ms", "list",
        "list_async",
    ),
    "OptionSnapshotMarketValueBuilder": (
        "strike", "right", "max_dte", "strike_range", "min_time", "symbol", "expiration", "timeout_ms", "list",
        "list_async",
    ),
    "OptionSnapshotGreeksImpliedVolatilityBuilder": (
        "strike", "right", "annual_dividend", "rate_type", "rate_value", "stock_price", "version", "max_dte",
        "strike_range", "min_time", "use_market_value", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionSnapshotGreeksAllBuilder": (
        "strike", "right", "annual_dividend", "rate_type", "rate_value", "stock_price", "version", "max_dte",
        "strike_range", "min_time", "use_market_value", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionSnapshotGreeksFirstOrderBuilder": (
        "strike", "right", "annual_dividend", "rate_type", "rate_value", "stock_price", "version", "max_dte",
        "strike_range", "min_time", "use_market_value", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionSnapshotGreeksSecondOrderBuilder": (
        "strike", "right", "annual_dividend", "rate_type", "rate_value", "stock_price", "version", "max_dte",
        "strike_range", "min_time", "use_market_value", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionSnapshotGreeksThirdOrderBuilder": (
        "strike", "right", "annual_dividend", "rate_type", "rate_value", "stock_price", "version", "max_dte",
        "strike_range", "min_time", "use_market_value", "symbol", "expiration", "timeout_ms", "list", "list_async",
    ),
    "OptionHistoryEodBuilder": (
        "strike", "right", "max_dte", "strike_range", "symbol", "expiration", "start_date", "end_date",
        "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryOhlcBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "strike_range", "start_date", "end_date",
        "symbol", "expiration", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeBuilder": (
        "strike", "right", "date", "start_time", "end_time", "max_dte", "strike_range", "start_date", "end_date",
        "symbol", "expiration", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryQuoteBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "max_dte", "strike_range", "start_date",
        "end_date", "symbol", "expiration", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeQuoteBuilder": (
        "strike", "right", "date", "start_time", "end_time", "exclusive", "max_dte", "strike_range", "start_date",
        "end_date", "symbol", "expiration", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryOpenInterestBuilder": (
        "strike", "right", "date", "max_dte", "strike_range", "start_date", "end_date", "symbol", "expiration",
        "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryGreeksEodBuilder": (
        "strike", "right", "annual_dividend", "rate_type", "rate_value", "version", "underlyer_use_nbbo",
        "max_dte", "strike_range", "symbol", "expiration", "start_date", "end_date", "timeout_ms", "list",
        "list_async", "stream", "stream_async",
    ),
    "OptionHistoryGreeksAllBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "annual_dividend", "rate_type",
        "rate_value", "version", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeGreeksAllBuilder": (
        "strike", "right", "date", "start_time", "end_time", "annual_dividend", "rate_type", "rate_value",
        "version", "max_dte", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryGreeksFirstOrderBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "annual_dividend", "rate_type",
        "rate_value", "version", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeGreeksFirstOrderBuilder": (
        "strike", "right", "date", "start_time", "end_time", "annual_dividend", "rate_type", "rate_value",
        "version", "max_dte", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryGreeksSecondOrderBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "annual_dividend", "rate_type",
        "rate_value", "version", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeGreeksSecondOrderBuilder": (
        "strike", "right", "date", "start_time", "end_time", "annual_dividend", "rate_type", "rate_value",
        "version", "max_dte", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryGreeksThirdOrderBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "annual_dividend", "rate_type",
        "rate_value", "version", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeGreeksThirdOrderBuilder": (
        "strike", "right", "date", "start_time", "end_time", "annual_dividend", "rate_type", "rate_value",
        "version", "max_dte", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryGreeksImpliedVolatilityBuilder": (
        "strike", "right", "date", "interval", "start_time", "end_time", "annual_dividend", "rate_type",
        "rate_value", "version", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionHistoryTradeGreeksImpliedVolatilityBuilder": (
        "strike", "right", "date", "start_time", "end_time", "annual_dividend", "rate_type", "rate_value",
        "version", "max_dte", "strike_range", "start_date", "end_date", "symbol", "expiration", "timeout_ms",
        "list", "list_async", "stream", "stream_async",
    ),
    "OptionAtTimeTradeBuilder": (
        "strike", "right", "max_dte", "strike_range", "symbol", "expiration", "start_date", "end_date",
        "time_of_day", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "OptionAtTimeQuoteBuilder": (
        "strike", "right", "max_dte", "strike_range", "symbol", "expiration", "start_date", "end_date",
        "time_of_day", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "IndexListSymbolsBuilder": (
        "timeout_ms", "list", "list_async",
    ),
    "IndexListDatesBuilder": (
        "symbol", "timeout_ms", "list", "list_async",
    ),
    "IndexSnapshotOhlcBuilder": (
        "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "IndexSnapshotPriceBuilder": (
        "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "IndexSnapshotMarketValueBuilder": (
        "min_time", "symbols", "timeout_ms", "list", "list_async",
    ),
    "IndexHistoryEodBuilder": (
        "symbol", "start_date", "end_date", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
    "IndexHistoryOhlcBuilder": (
        "interval", "start_time", "end_time", "symbol", "start_date", "end_date", "timeout_ms", "list",
        "list_async", "stream", "stream_async",
    ),
    "IndexHistoryPriceBuilder": (
        "date", "interval", "start_time", "end_time", "start_date", "end_date", "symbol", "timeout_ms", "list",
        "list_async", "stream", "stream_async",
    ),
    "IndexAtTimePriceBuilder": (
        "symbol", "start_date", "end_date", "time_of_day", "timeout_ms", "list", "list_async", "stream",
        "stream_async",
    ),
    "CalendarOpenTodayBuilder": (
        "timeout_ms", "list", "list_async",
    ),
    "CalendarOnDateBuilder": (
        "date", "timeout_ms", "list", "list_async",
    ),
    "CalendarYearBuilder": (
        "year", "timeout_ms", "list", "list_async",
    ),
    "InterestRateHistoryEodBuilder": (
        "symbol", "start_date", "end_date", "timeout_ms", "list", "list_async", "stream", "stream_async",
    ),
}

DOCSTRINGS = {
    "MarketDataView.option_history_trade": (
        "Fetch all trades for an option contract on a given date.\n"
        "\n"
        "- Returns every trade reported by OPRA. \n"
        "- Trade condition mappings can be found here.\n"
        "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.\n"
        "- Multi-day requests are limited to 1 month of data, and must specify an expiration.\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`\n'
        '- `start_time`: `"09:30:00"`\n'
        '- `end_time`: `"16:00:00"`'
    ),
    "MarketDataView.option_history_trade_quote": (
        "Fetch combined trade + quote ticks for an option contract.\n"
        "\n"
        "- Returns every trade reported by OPRA paired with the last NBBO quote reported by OPRA at the time "
        "of trade.\n"
        "- A quote is matched with a trade if its timestamp ``<=`` the trade timestamp. \n"
        "- To match trades with quotes timestamps that are ``<`` the trade timestamp, specify the "
        "``exclusive``parameter to ``true``. After thorough testing, we have determined that using "
        "``exclusive=true`` might yield better results for various applications.\n"
        "- Multi-day requests are limited to 1 month of data, and must specify an expiration.\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`\n'
        '- `start_time`: `"09:30:00"`\n'
        '- `end_time`: `"16:00:00"`\n'
        "- `exclusive`: `true`"
    ),
    "MarketDataView.option_snapshot_market_value": (
        "Get the latest market value snapshot for an option contract.\n"
        "\n"
        "* Returns a real-time market value derived from the last NBBO quote of an option contract.\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`'
    ),
    "MarketDataView.option_list_contracts": (
        "List all option contracts traded or quoted on a given date, optionally filtered to a symbol.\n"
        "\n"
        "Lists all contracts that were traded or quoted on a particular date.\n"
        "\n"
        "If the ``symbol`` parameter is specified, the returned contracts will be filtered to match the symbol.\n"
        "When ``symbol`` is omitted the full universe of contracts for that date is returned.\n"
        "This endpoint is updated real-time."
    ),
    "MarketDataView.option_list_dates": (
        "List available dates for an option contract by request type.\n"
        "\n"
        "Lists all dates of data that are available for an option with a given symbol, request type, and "
        "expiration.\n"
        "This endpoint is updated overnight.\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`'
    ),
    "MarketDataView.option_history_greeks_eod": (
        "Fetch end-of-day Greeks history for an option contract.\n"
        "\n"
        "- Returns the data for all contracts that share the same provided symbol and expiration.\n"
        "- Uses Orvalis's EOD reports that get generated at 17:15 ET each day. The closing option price and "
        "closing underlying price are used for the greeks calculation.\n"
        "- **Any ``expiration=*`` request must be made day by day.**\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`\n'
        '- `rate_type`: `"sofr"`\n'
        '- `version`: `"latest"`\n'
        "- `underlyer_use_nbbo`: `false`"
    ),
    "OptionHistoryTradeBuilder": (
        "Fetch all trades for an option contract on a given date.\n"
        "\n"
        "- Returns every trade reported by OPRA. \n"
        "- Trade condition mappings can be found here.\n"
        "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.\n"
        "- Multi-day requests are limited to 1 month of data, and must specify an expiration.\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`\n'
        '- `start_time`: `"09:30:00"`\n'
        '- `end_time`: `"16:00:00"`'
    ),
    "OptionHistoryGreeksEodBuilder": (
        "Fetch end-of-day Greeks history for an option contract.\n"
        "\n"
        "- Returns the data for all contracts that share the same provided symbol and expiration.\n"
        "- Uses Orvalis's EOD reports that get generated at 17:15 ET each day. The closing option price and "
        "closing underlying price are used for the greeks calculation.\n"
        "- **Any ``expiration=*`` request must be made day by day.**\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`\n'
        '- `rate_type`: `"sofr"`\n'
        '- `version`: `"latest"`\n'
        "- `underlyer_use_nbbo`: `false`"
    ),
    "OptionSnapshotGreeksAllBuilder": (
        "Get all Greeks snapshot for an option contract (from Orvalis server).\n"
        "\n"
        "- Retrieve a real-time last greeks calculation for all option contracts that lie on a provided "
        "expiration.\n"
        "> This endpoint will return no data if the market was closed for the day. Orvalis resets the snapshot "
        "cache at midnight ET every night.\n"
        "\n"
        "Defaults (upstream):\n"
        '- `strike`: `"*"`\n'
        '- `right`: `"both"`\n'
        '- `rate_type`: `"sofr"`\n'
        '- `version`: `"latest"`\n'
        "- `use_market_value`: `false`"
    ),
    "MarketDataView.stock_history_eod_builder": (
        "Create a fluent-builder for `stock_history_eod`. Chain setters then call `.list()`\n"
        "(or `.list_async()`) to execute the request; the returned typed list\n"
        "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
        "/ `.to_pandas()` / `.to_polars()`.\n"
        "\n"
        "See `stock_history_eod()` for the sync signature; `stock_history_eod_async()` for the awaitable "
        "companion."
    ),
    "MarketDataView.option_history_trade_builder": (
        "Create a fluent-builder for `option_history_trade`. Chain setters then call `.list()`\n"
        "(or `.list_async()`) to execute the request; the returned typed list\n"
        "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
        "/ `.to_pandas()` / `.to_polars()`.\n"
        "\n"
        "See `option_history_trade()` for the sync signature; `option_history_trade_async()` for the awaitable "
        "companion."
    ),
    "MarketDataView.calendar_year_builder": (
        "Create a fluent-builder for `calendar_year`. Chain setters then call `.list()`\n"
        "(or `.list_async()`) to execute the request; the returned typed list\n"
        "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
        "/ `.to_pandas()` / `.to_polars()`.\n"
        "\n"
        "See `calendar_year()` for the sync signature; `calendar_year_async()` for the awaitable companion."
    ),
    "MarketDataView.option_snapshot_greeks_all_builder": (
        "Create a fluent-builder for `option_snapshot_greeks_all`. Chain setters then call `.list()`\n"
        "(or `.list_async()`) to execute the request; the returned typed list\n"
        "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
        "/ `.to_pandas()` / `.to_polars()`.\n"
        "\n"
        "See `option_snapshot_greeks_all()` for the sync signature; `option_snapshot_greeks_all_async()` for "
        "the awaitable companion."
    ),
    "OptionHistoryTradeBuilder.symbol": (
        "Replace the required `symbol` on the pending request."
    ),
    "OptionHistoryTradeBuilder.strike": (
        "Set `strike` on the pending request."
    ),
    "OptionHistoryTradeBuilder.timeout_ms": (
        "Apply a per-request deadline in milliseconds."
    ),
    "StockSnapshotOhlcBuilder.symbols": (
        "Replace the required `symbol` on the pending request."
    ),
    "OptionListContractsBuilder.symbol": (
        "Set `symbol` on the pending request."
    ),
    "OptionHistoryTradeBuilder.list": (
        "Execute the request and return a typed list wrapper.\n"
        "\n"
        "Chain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
        "on the result to convert to the downstream representation."
    ),
    "CalendarYearBuilder.list": (
        "Execute the request and return a typed list wrapper.\n"
        "\n"
        "Chain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
        "on the result to convert to the downstream representation."
    ),
    "OptionListDatesBuilder.list": (
        "Execute the request and return a typed `StringList` wrapper.\n"
        "\n"
        "Chain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
        "on the result to convert to the downstream representation."
    ),
    "OptionHistoryTradeBuilder.list_async": (
        "Async companion to `list()` — awaitable yields the typed list wrapper."
    ),
    "OptionListDatesBuilder.list_async": (
        "Async companion to `list()` — awaitable yields the `StringList` wrapper."
    ),
    "StockHistoryEodBuilder.stream": (
        "Stream chunks of `stock_history_eod` rows into `handler` without materialising the full response in "
        "memory. `handler(chunk: list[Tick]) -> None` is called once per gRPC chunk; the chunk is freed before "
        "the stream's next chunk is fetched. An exception raised by `handler` stops the stream, so no further "
        "chunk is fetched, and is raised from this call."
    ),
    "StockHistoryEodBuilder.stream_async": (
        "Async companion to `stream()` — awaitable yields `None` when the streamed response of "
        "`stock_history_eod` rows finishes. `handler(chunk: list[Tick]) -> None` runs once per gRPC chunk, one "
        "call at a time, on a worker thread; a stream's next chunk is not fetched until its handler call "
        "returns. Cancelling the awaitable drops the in-flight gRPC stream (RST_STREAM on the underlying h2 "
        "stream) and fetches no further chunks. A handler already running when cancellation lands runs to "
        "completion — Python is not interruptible mid-call — so one final `handler` call may finish after the "
        "awaitable is cancelled or its deadline expires."
    ),
    "OptionHistoryTradeBuilder.stream": (
        "Stream chunks of `option_history_trade` rows into `handler` without materialising the full response "
        "in memory. `handler(chunk: list[Tick]) -> None` is called once per gRPC chunk; the chunk is freed "
        "before the stream's next chunk is fetched. Under `bulk_fetch = \"auto\"` a large history pull may fan "
        "out across concurrent sub-requests: every chunk is still delivered exactly once, but chunks from "
        "different sub-requests interleave in arrival order rather than the single-stream order (`bulk_fetch = "
        '"off"` restores it). An exception raised by `handler` stops the stream, so no further chunk is '
        "fetched, and is raised from this call."
    ),
    "OptionHistoryTradeBuilder.stream_async": (
        "Async companion to `stream()` — awaitable yields `None` when the streamed response of "
        "`option_history_trade` rows finishes. `handler(chunk: list[Tick]) -> None` runs once per gRPC chunk, "
        "one call at a time, on a worker thread; a stream's next chunk is not fetched until its handler call "
        'returns. Under `bulk_fetch = "auto"` a large history pull may fan out across concurrent sub-requests: '
        "every chunk is still delivered exactly once, but chunks from different sub-requests interleave in "
        'arrival order rather than the single-stream order (`bulk_fetch = "off"` restores it). Cancelling the '
        "awaitable drops the in-flight gRPC stream (RST_STREAM on the underlying h2 stream) and fetches no "
        "further chunks. A handler already running when cancellation lands runs to completion — Python is not "
        "interruptible mid-call — so one final `handler` call may finish after the awaitable is cancelled or "
        "its deadline expires."
    ),
    "OptionListContractsBuilder.stream": (
        "Stream chunks of `option_list_contracts` rows into `handler` without materialising the full response "
        "in memory. `handler(chunk: list[Tick]) -> None` is called once per gRPC chunk; the chunk is freed "
        "before the stream's next chunk is fetched. An exception raised by `handler` stops the stream, so no "
        "further chunk is fetched, and is raised from this call."
    ),
    "OptionHistoryGreeksAllBuilder.stream_async": (
        "Async companion to `stream()` — awaitable yields `None` when the streamed response of "
        "`option_history_greeks_all` rows finishes. `handler(chunk: list[Tick]) -> None` runs once per gRPC "
        "chunk, one call at a time, on a worker thread; a stream's next chunk is not fetched until its handler "
        'call returns. Under `bulk_fetch = "auto"` a large history pull may fan out across concurrent '
        "sub-requests: every chunk is still delivered exactly once, but chunks from different sub-requests "
        'interleave in arrival order rather than the single-stream order (`bulk_fetch = "off"` restores it). '
        "Cancelling the awaitable drops the in-flight gRPC stream (RST_STREAM on the underlying h2 stream) and "
        "fetches no further chunks. A handler already running when cancellation lands runs to completion — "
        "Python is not interruptible mid-call — so one final `handler` call may finish after the awaitable is "
        "cancelled or its deadline expires."
    ),
}

DOCSTRING_AFFIXES = {
    "MarketDataView.option_history_trade_async": (
        (
            "Fetch all trades for an option contract on a given date.\n"
            "\n"
            "- Returns every trade reported by OPRA. \n"
            "- Trade condition mappings can be found here.\n"
            "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.\n"
            "- Multi-day requests are limited to 1 month of data, and must specify an expiration.\n"
            "\n"
            "Defaults (upstream):\n"
            '- `strike`: `"*"`\n'
            '- `right`: `"both"`\n'
            '- `start_time`: `"09:30:00"`\n'
            '- `end_time`: `"16:00:00"`\n'
            "\n"
            "\n"
            "Async companion — returns an awaitable (`asyncio.Future`).\n"
        ),
        "; no\n"
        "second runtime is created per call.",
    ),
    "MarketDataView.option_list_contracts_async": (
        (
            "List all option contracts traded or quoted on a given date, optionally filtered to a symbol.\n"
            "\n"
            "Lists all contracts that were traded or quoted on a particular date.\n"
            "\n"
            "If the ``symbol`` parameter is specified, the returned contracts will be filtered to match the "
            "symbol.\n"
            "When ``symbol`` is omitted the full universe of contracts for that date is returned.\n"
            "This endpoint is updated real-time.\n"
            "\n"
            "\n"
            "Async companion — returns an awaitable (`asyncio.Future`).\n"
        ),
        "; no\n"
        "second runtime is created per call.",
    ),
    "MarketDataView.option_snapshot_market_value_async": (
        (
            "Get the latest market value snapshot for an option contract.\n"
            "\n"
            "* Returns a real-time market value derived from the last NBBO quote of an option contract.\n"
            "\n"
            "Defaults (upstream):\n"
            '- `strike`: `"*"`\n'
            '- `right`: `"both"`\n'
            "\n"
            "\n"
            "Async companion — returns an awaitable (`asyncio.Future`).\n"
        ),
        "; no\n"
        "second runtime is created per call.",
    ),
}


def _check():
    view = [k.split(".", 1)[1] for k in SIGNATURES if k.startswith("MarketDataView.")]
    endpoints = [k for k in view if not k.endswith(("_async", "_builder"))]
    assert len(endpoints) == 60 and sorted(view) == sorted(
        n + form for n in endpoints for form in ("", "_async", "_builder"))
    members = {f"{cls}.{m}" for cls, ms in BUILDER_MEMBERS.items() for m in ms}
    assert set(SIGNATURES) == set(TEXT_SIGNATURES) == members | {f"MarketDataView.{m}" for m in view}
    assert len(BUILDER_MEMBERS) == 60 and sum("stream" in ms for ms in BUILDER_MEMBERS.values()) == 32


_check()
