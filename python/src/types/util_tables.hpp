#pragma once
// The code tables of vantrel.util, generated from codegen/util_tables.py.
// Row k describes code k; the tables are immutable and shared by all threads.

#include <span>
#include <string_view>

namespace vantrel_py::util_tables {

struct TradeCondition {
  std::string_view name;
  std::string_view description;  // empty where the feed documents none
  bool cancel;                   // the trade cancels an earlier report
  bool volume;                   // the trade counts toward volume
};

struct QuoteCondition {
  std::string_view name;
  std::string_view description;
  bool firm;
  bool halted;
};

struct Exchange {
  std::string_view name;
  std::string_view symbol;
};

extern const std::span<const TradeCondition> TRADE_CONDITIONS;
extern const std::span<const QuoteCondition> QUOTE_CONDITIONS;
extern const std::span<const Exchange> EXCHANGES;
extern const std::span<const std::string_view> CALENDAR_STATUSES;

}  // namespace vantrel_py::util_tables
