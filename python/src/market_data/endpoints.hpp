#pragma once
// vantrel._endpoints: what the layers above the view (vantrel.dask) know of
// the view methods whose result is a tick list, generated from the endpoint
// table (codegen/gen_py_endpoints.py), so that no layer reads it back out of
// docstrings. The rows are immutable and shared by all threads.

#include <span>
#include <string_view>

namespace vantrel_py::endpoints {

struct HistoryMethod {
  std::string_view name;                    // "stock_history_trade"
  std::string_view list_class;              // "TradeTickList"
  std::span<const std::string_view> params;      // the method's parameters, in signature order
  std::span<const std::string_view> kinds;       // each one's kind: "text", "date", "time", "int", ...
  std::span<const std::string_view> required;    // those of params a call must give ("symbol", ...)
  std::span<const std::string_view> rowless;     // those of params that change no row ("timeout_ms", ...)
  std::span<const std::string_view> day_params;  // ("date",), ("start_date", "end_date") or none
  bool splits;  // the library may cut the method's range into time bands
};

// In the endpoint table's order.
extern const std::span<const HistoryMethod> HISTORY_METHODS;

}  // namespace vantrel_py::endpoints
