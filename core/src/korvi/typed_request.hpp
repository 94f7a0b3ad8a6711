#pragma once
// The typed halves of the generic request bodies: what one record type adds
// to a buffered or streamed request (its collection, parser and handler),
// and the definitions of the typed entry points korvi/request.hpp declares.
// Everything else of a request is compiled once, in korvi/request.cpp;
// include this header only where a record type's entry points are
// instantiated (the generated typed_requests sources).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "columns.hpp"
#include "error.hpp"
#include "error_conversions.hpp"
#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/dual_type_columns.hpp"
#include "korvi/decode/headers.hpp"
#include "korvi/request.hpp"
#include "korvi/sharded_buffered.hpp"
#include "korvi/shard/bands.hpp"
#include "korvi/shard/join.hpp"
#include "korvi/shard/merge.hpp"
#include "korvi/stream.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi::request {

// The parser of a record type.
template <class T>
std::expected<std::vector<T>, decode::error::DecodeError> parse_table(const proto::DataTable& table) {
  if constexpr (std::is_same_v<T, zelko::types::tick::CalendarDay>) {
    return decode::dual_type_columns::parse_calendar_days_v3(table);
  } else if constexpr (std::is_same_v<T, zelko::types::tick::OptionContract>) {
    return decode::dual_type_columns::parse_option_contracts_v3(table);
  } else {
    return decode::cell::decode_generated::TickParser<T>::parse(table);
  }
}

// The presence of a collected band: its headers' columns, with the symbol
// of the root column when "symbol" is not among them, as one parse of the
// merged table would give it.
template <class T>
columns::ColumnPresence band_columns(const shard::TypedBand<T>& band, bool root_column) {
  const std::vector<std::string_view> views = decode::headers::header_views(band.headers);
  columns::ColumnPresence presence = columns::WireColumns<T>::present_columns(views);
  if (presence.contains("symbol") || !root_column) return presence;
  using Root = shard::RootColumn;
  if (std::holds_alternative<Root::Unseen>(band.root.state())) {
    presence.common_symbol = std::string();  // a root column and no row
  } else if (const auto* uniform = std::get_if<Root::Uniform>(&band.root.state())) {
    if (uniform->value) presence.common_symbol = *uniform->value;
  } else {
    const auto& values = std::get<Root::PerRow>(band.root.state()).values;
    std::vector<std::string> symbols;
    symbols.reserve(values.size());
    for (const auto& v : values) symbols.push_back(v.value_or(std::string()));
    presence = std::move(presence).with_symbols(std::move(symbols));
  }
  return presence;
}

// A buffered response of record type T. Record types read block by block
// fold every chunk into records as it arrives (the outcome of one parse of
// the merged table); the others merge the chunks and parse once.
template <class T>
class TypedCollection final : public BandedCollection {
 public:
  void begin_attempt() override {
    if constexpr (stream::BlockParsedTick<T>) {
      collect_.emplace();
    } else {
      merged_ = proto::DataTable();
      chunks_ = 0;
    }
  }

  std::expected<void, error::Error> fold(proto::DataTable&& chunk) override {
    if constexpr (stream::BlockParsedTick<T>) {
      return collect_->fold_chunk(std::move(chunk));
    } else {
      auto folded = stream::detail::fold_chunk(merged_, std::move(chunk), chunks_);
      if (folded) ++chunks_;
      return folded;
    }
  }

  std::expected<void, error::Error> fold_payload(stream::ChunkPayload& chunk) override {
    if constexpr (stream::BlockParsedTick<T>) {
      return collect_->fold_payload(chunk);
    } else {
      return BufferedCollection::fold_payload(chunk);
    }
  }

  bool parse_failed() const noexcept override {
    if constexpr (stream::BlockParsedTick<T>) {
      return collect_ && collect_->failed();
    } else {
      return false;
    }
  }

  std::expected<void, error::Error> finish() override {
    if constexpr (stream::BlockParsedTick<T>) {
      const bool root_column = collect_->root_index().has_value();
      auto band = std::move(*collect_).finish();
      collect_.reset();
      if (!band) return std::unexpected(std::move(band.error()));
      if (band_mode_) {
        band_ = std::move(*band);
        return {};
      }
      ticks.presence = band_columns<T>(*band, root_column);
      ticks.rows = std::move(band->rows);
    } else {
      proto::DataTable table = std::move(merged_);
      auto rows = parse_table<T>(table);
      if (!rows) return std::unexpected(error::from(std::move(rows.error())));
      ticks.presence = stream::chunk_columns<T>(table);
      ticks.rows = std::move(*rows);
    }
    return {};
  }

  std::uint64_t row_count() const noexcept override {
    return band_mode_ ? (band_ ? band_->rows.size() : 0) : ticks.rows.size();
  }
  std::size_t rows_folded() const noexcept override {
    if constexpr (stream::BlockParsedTick<T>) {
      return collect_ ? collect_->rows_collected() : 0;
    } else {
      return merged_.row_count();
    }
  }

  asio::awaitable<std::expected<void, error::Error>> run_sharded(std::shared_ptr<const ShardRoad> road) override {
    if constexpr (stream::BlockParsedTick<T>) {
      return run_banded(std::move(road), *this);
    } else {
      return BufferedCollection::run_sharded(std::move(road));
    }
  }

  // Only block-parsed record types are collected in bands; the others have
  // no band collection.
  std::unique_ptr<BandedCollection> band_collection() const override {
    if constexpr (stream::BlockParsedTick<T>) {
      auto band = std::make_unique<TypedCollection>();
      band->band_mode_ = true;
      return band;
    } else {
      return nullptr;
    }
  }

  std::unique_ptr<shard::CollectedBand> take_band() override {
    if constexpr (stream::BlockParsedTick<T>) {
      // finish() in band mode always leaves the band; an empty one stands
      // in should it ever not have.
      auto held = shard::hold_band<T>(band_ ? std::move(*band_) : shard::TypedBand<T>());
      band_.reset();
      return held;
    } else {
      return nullptr;
    }
  }

  std::expected<void, error::Error> merge_bands(shard::JoinedBands bands) override {
    if constexpr (stream::BlockParsedTick<T>) {
      auto merged = shard::merge_typed_in_order<T>(shard::typed_bands<T>(std::move(bands)));
      if (!merged) return std::unexpected(std::move(merged.error()));
      ticks = std::move(*merged);
      return {};
    } else {
      return std::unexpected(error::Error::config_internal("this response cannot be collected in bands"));
    }
  }

  columns::Ticks<T> ticks;

 private:
  bool band_mode_ = false;
  std::optional<shard::TypedBand<T>> band_;  // in band mode, once finished

  struct NoCollect {};
  template <class U>
  static auto collect_type() {
    if constexpr (stream::BlockParsedTick<U>) {
      return std::optional<stream::TypedCollect<U>>();
    } else {
      return NoCollect();
    }
  }
  decltype(collect_type<T>()) collect_;  // block-parsed types
  proto::DataTable merged_;                         // the others
  std::size_t chunks_ = 0;
};

// The typed chunks of a streamed call, handed to a blocking or an
// asynchronous handler.
template <class T, class Handler>
class TypedDelivery final : public ChunkDelivery {
 public:
  explicit TypedDelivery(Handler handler) : handler_(std::make_shared<Handler>(std::move(handler))) {}

  std::expected<void, error::Error> parse(const proto::DataTable& table) override {
    auto rows = parse_table<T>(table);
    if (!rows) return std::unexpected(error::from(std::move(rows.error())));
    pending_.emplace(columns::Ticks<T>{std::move(*rows), stream::chunk_columns<T>(table)});
    return {};
  }
  bool pending_has_rows() const noexcept override { return pending_ && !pending_->rows.empty(); }
  void drop_pending() noexcept override { pending_.reset(); }
  bool is_async() const noexcept override { return std::is_same_v<Handler, AsyncChunkHandler<T>>; }

  bool call_blocking() override {
    if constexpr (std::is_same_v<Handler, ChunkHandler<T>>) {
      return (*handler_)(take()) == ChunkControl::Stop;
    } else {
      return true;
    }
  }
  asio::awaitable<bool> call_async() override {
    if constexpr (std::is_same_v<Handler, AsyncChunkHandler<T>>) {
      return (*handler_)(take());
    } else {
      return always_stop();
    }
  }
  std::unique_ptr<ChunkDelivery> for_band() override { return std::unique_ptr<ChunkDelivery>(new TypedDelivery(handler_)); }

 private:
  columns::Ticks<T> take() {
    columns::Ticks<T> chunk = std::move(*pending_);
    pending_.reset();
    return chunk;
  }
  static asio::awaitable<bool> always_stop() { co_return true; }
  explicit TypedDelivery(std::shared_ptr<Handler> shared) : handler_(std::move(shared)) {}

  std::shared_ptr<Handler> handler_;
  std::optional<columns::Ticks<T>> pending_;
};

namespace detail {

template <class T>
asio::awaitable<std::expected<columns::Ticks<T>, error::Error>> take_ticks(
    std::unique_ptr<TypedCollection<T>> collection, asio::awaitable<std::expected<void, error::Error>> run) {
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(collection->ticks);
}

}  // namespace detail

template <class T>
asio::awaitable<std::expected<columns::Ticks<T>, error::Error>> run_buffered(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, QueryBuilder build,
    std::optional<util::Duration> requested_deadline) {
  auto collection = std::make_unique<TypedCollection<T>>();
  auto run = run_buffered_into(std::move(client), call, std::move(build), requested_deadline, *collection);
  return detail::take_ticks<T>(std::move(collection), std::move(run));
}

template <class T>
asio::awaitable<std::expected<void, error::Error>> run_stream_ticks(std::shared_ptr<const client::ClientState> client,
                                                                    EndpointCall call, QueryBuilder build,
                                                                    std::optional<util::Duration> requested_deadline,
                                                                    ChunkHandler<T> handler) {
  return run_streamed(std::move(client), call, std::move(build), requested_deadline,
                      std::make_unique<TypedDelivery<T, ChunkHandler<T>>>(std::move(handler)));
}

template <class T>
asio::awaitable<std::expected<void, error::Error>> run_stream_ticks_async(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, QueryBuilder build,
    std::optional<util::Duration> requested_deadline, AsyncChunkHandler<T> handler) {
  return run_streamed(std::move(client), call, std::move(build), requested_deadline,
                      std::make_unique<TypedDelivery<T, AsyncChunkHandler<T>>>(std::move(handler)));
}

}  // namespace vantrel::korvi::request
