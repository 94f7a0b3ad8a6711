#pragma once
// The terminal operations of every endpoint builder, written once: the
// builder's query rules make its request's two argument steps, and the
// generic bodies of korvi/request.hpp run it. Include this header only where
// the builders are instantiated (korvi/endpoints_generated.cpp).

#include <asio/awaitable.hpp>

#include <expected>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "korvi/endpoints.hpp"
#include "korvi/query_rules.hpp"
#include "korvi/request.hpp"

namespace vantrel::korvi::endpoints {

namespace detail {

template <class Derived>
request::EndpointCall call_of(util::progress::CounterPtr progress) {
  return request::EndpointCall{Derived::endpoint, Derived::path, Derived::row_size, std::move(progress)};
}

}  // namespace detail

template <class Derived, class FieldsT, class TickT, Terminals kTerminals>
auto BuilderBase<Derived, FieldsT, TickT, kTerminals>::into_future() && -> asio::awaitable<std::expected<Result, error::Error>>
  requires(kTerminals != Terminals::Streamed)
{
  if constexpr (std::is_void_v<TickT>) {
    return request::run_list(std::move(client_), detail::call_of<Derived>(std::move(progress_)),
                             rules::query_builder(std::move(fields_)), deadline_, Derived::column);
  } else {
    return request::run_buffered<TickT>(std::move(client_), detail::call_of<Derived>(std::move(progress_)),
                                        rules::query_builder(std::move(fields_)), deadline_);
  }
}

template <class Derived, class FieldsT, class TickT, Terminals kTerminals>
asio::awaitable<std::expected<void, error::Error>> BuilderBase<Derived, FieldsT, TickT, kTerminals>::stream_ticks(
    request::ChunkHandler<TickT> handler) &&
  requires(kTerminals != Terminals::Buffered)
{
  return request::run_stream_ticks<TickT>(std::move(client_), detail::call_of<Derived>(std::move(progress_)),
                                          rules::query_builder(std::move(fields_)), deadline_, std::move(handler));
}

template <class Derived, class FieldsT, class TickT, Terminals kTerminals>
asio::awaitable<std::expected<void, error::Error>> BuilderBase<Derived, FieldsT, TickT, kTerminals>::stream_ticks_async(
    request::AsyncChunkHandler<TickT> handler) &&
  requires(kTerminals != Terminals::Buffered)
{
  return request::run_stream_ticks_async<TickT>(std::move(client_), detail::call_of<Derived>(std::move(progress_)),
                                                rules::query_builder(std::move(fields_)), deadline_,
                                                std::move(handler));
}

}  // namespace vantrel::korvi::endpoints
