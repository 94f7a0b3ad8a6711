#pragma once
// The completion token of an awaited operation that reports its error code
// in the result instead of throwing it.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vantrel::runtime {

inline constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vantrel::runtime
