#pragma once
// The request messages of every method of BetaEndpoints.BetaOrvalisTerminal.
// One query message struct and one envelope alias per method
// (StockHistoryTradeRequestQuery, StockHistoryTradeRequest, ...), their
// descriptors and the method table are generated from
// codegen/endpoint_table.py; endpoints fill a query by member name and wrap
// it in its envelope with a fresh QueryInfo per attempt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.hpp"
#include "proto/wire_writer.hpp"

namespace vantrel::proto {

// Who issues a method: a list method of the market-data client (with a
// _with_deadline twin), an endpoint builder, or a builder with streamed forms.
enum class EndpointKind : std::uint8_t { List, Builder, BuilderStreamed };

// One method of the service.
struct MethodInfo {
  std::string_view endpoint;  // stock_history_trade
  std::string_view method;    // GetStockHistoryTrade
  std::string_view path;      // /BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade
  std::string_view request;   // StockHistoryTradeRequest
  std::string_view query;     // StockHistoryTradeRequestQuery
  EndpointKind kind;
};

}  // namespace vantrel::proto

#include "proto/beta_endpoints_generated.hpp"
