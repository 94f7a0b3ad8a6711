#include "client/stream_surface.hpp"

namespace vantrel::client {

bool StreamSurface::is_streaming() const { return client_->is_streaming(); }

bool StreamSurface::is_authenticated() const { return state().is_authenticated(); }

std::uint64_t StreamSurface::ring_capacity() const {
  auto live = state().live();
  return live ? live->ring_capacity() : 0;
}

std::uint64_t StreamSurface::ring_occupancy() const {
  auto live = state().live();
  return live ? live->ring_occupancy() : 0;
}

std::uint64_t StreamSurface::dropped_event_count() const { return state().total_drops(); }

std::uint64_t StreamSurface::panic_count() const { return state().total_panics(); }

void StreamSurface::record_panic() const {
  if (auto live = state().live()) live->record_panic();
}

std::optional<std::string> StreamSurface::last_connected_addr() const {
  auto live = state().live();
  if (!live) return std::nullopt;
  return live->last_connected_addr();
}

std::int64_t StreamSurface::last_event_received_at_unix_nanos() const {
  auto live = state().live();
  return live ? live->last_event_received_at_unix_nanos() : 0;
}

std::optional<std::uint64_t> StreamSurface::millis_since_last_event() const {
  auto live = state().live();
  if (!live) return std::nullopt;
  return live->millis_since_last_event();
}

std::expected<ContractSubscriptions, error::Error> StreamSurface::active_subscriptions() const {
  auto live = state().live();
  if (!live) return std::unexpected(streaming_not_started());
  return live->active_subscriptions();
}

std::expected<FullSubscriptions, error::Error> StreamSurface::active_full_subscriptions() const {
  auto live = state().live();
  if (!live) return std::unexpected(streaming_not_started());
  return live->active_full_subscriptions();
}

bool StreamSurface::current_thread_is_dispatcher() const { return state().current_thread_is_dispatcher(); }

bool StreamSurface::await_drain(std::chrono::nanoseconds timeout) const { return state().await_drain(timeout); }

bool StreamSurface::await_drain_of_close(std::chrono::nanoseconds timeout) const {
  return state().await_drain_of_close(timeout);
}

}  // namespace vantrel::client
