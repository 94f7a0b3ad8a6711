#include "grpc/pool.hpp"


#include "util/random_id.hpp"

namespace vantrel::grpc::pool {

namespace {
error::Error empty_pool() { return error::Error::config_internal("ChannelPool must hold at least one Channel"); }
}  // namespace

std::expected<ChannelPool, error::Error> ChannelPool::from_channels_with_cursor(std::vector<channel::Channel> channels,
                                                                                std::size_t cursor) {
  if (channels.empty()) return std::unexpected(empty_pool());
  auto inner = std::make_shared<PoolInner>();
  inner->channels.reserve(channels.size());
  for (auto& c : channels) inner->channels.push_back(std::make_shared<channel::Channel>(std::move(c)));
  inner->cursor.store(cursor, std::memory_order_relaxed);
  return ChannelPool(std::move(inner));
}

std::expected<ChannelPool, error::Error> ChannelPool::from_channels(std::vector<channel::Channel> channels) {
  if (channels.empty()) return std::unexpected(empty_pool());
  const std::size_t n = channels.size();
  const auto start = static_cast<std::size_t>(util::random_id::uniform_u64(0, n - 1));
  return from_channels_with_cursor(std::move(channels), start);
}

ChannelPool::Pick ChannelPool::next() const {
  const auto& channels = inner_->channels;
  const std::size_t i = detail::select_least_loaded(
      channels.size(), [&channels](std::size_t k) -> InFlightCounter& { return *channels[k]->in_flight_counter(); },
      inner_->cursor, [](std::size_t, int) {});
  const auto& ch = *channels[i];
  return Pick{ch, i, InFlightGuard::adopt(ch.in_flight_counter())};
}

}  // namespace vantrel::grpc::pool
