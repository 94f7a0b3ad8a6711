#pragma once
// Running market-data requests: the request deadline and the generic
// request bodies every endpoint builder runs, over the attempt loops of
// korvi/retry_loop.hpp and the chunk delivery of korvi/chunk_delivery.hpp.
//
// Guarantees:
// - A request holds one permit of its client's semaphore from before its
//   first attempt until its loop returns, back-off sleeps and session
//   refreshes included; every attempt takes a fresh session snapshot and a
//   fresh channel, and no attempt sets a timeout of its own: only the
//   request deadline bounds the request. Its expiry drops whatever the body
//   waits for (permit, channel guard, open stream) and yields Timeout with
//   the deadline itself.
// - Metrics: "vantrel.grpc.requests" once per request, "vantrel.grpc.errors"
//   per failed attempt (not for an Unauthenticated one the refresh
//   answered), "vantrel.grpc.retries" per back-off, "vantrel.grpc.latency_ms"
//   once per successful request; all labelled `endpoint`.
// - Nothing here starts a thread: the bodies are coroutines on the awaiting
//   executor. A blocking handler runs on the thread that drives the request.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "columns.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "error_conversions.hpp"
#include "korvi/chunk_delivery.hpp"
#include "korvi/chunk_source.hpp"
#include "korvi/client.hpp"
#include "korvi/macros.hpp"
#include "korvi/shard/plan.hpp"
#include "korvi/shard/query.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "proto/messages.hpp"
#include "proto/response.hpp"
#include "runtime/deadline.hpp"
#include "util/duration.hpp"
#include "util/progress.hpp"

namespace vantrel::korvi::request {

inline constexpr std::string_view kEndpointsTarget = "vantrel::korvi::endpoints";

// What an endpoint supplies to the generic bodies besides its query.
struct EndpointCall {
  std::string_view endpoint;  // "stock_history_trade": label and event field
  std::string_view path;      // "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade"
  // Bytes per row for the buffered-size warning: the endpoint's own figure,
  // so the warning reads the same whatever the record's layout.
  std::uint64_t row_size = 0;
  // What the request's caller watches, in bands: the planner's bands are the
  // total and each counts once it has ended; a request run as one stream is
  // one band. Null: nothing is counted.
  util::progress::CounterPtr progress = nullptr;
};

// A request's query, encoded, and for a row the planner may split, its
// planner view and the query each band sends.
struct PreparedQuery {
  PreparedQuery(proto::EncodedQuery query) : unsplit(std::move(query)) {}  // NOLINT: every row's plain form

  proto::EncodedQuery unsplit;
  std::optional<shard::ShardQuery> planner_view;
  std::move_only_function<proto::EncodedQuery(const shard::ShardBand&) const> for_band;
};

// A query the planner is asked about but never cuts: it only says why not
// (bulk fetch on) and the request runs as one stream.
template <class Query>
PreparedQuery prepare_planned(const Query& query) {
  PreparedQuery prepared(proto::EncodedQuery::of(query));
  prepared.planner_view = shard::shard_query_of(query);
  return prepared;
}

// The form of a query whose request may be cut into bands.
template <class Query>
PreparedQuery prepare_shardable(Query query) {
  PreparedQuery prepared(proto::EncodedQuery::of(query));
  prepared.planner_view = shard::shard_query_of(query);
  prepared.for_band = [q = std::move(query)](const shard::ShardBand& band) {
    return proto::EncodedQuery::of(shard::band_query(q, band));
  };
  return prepared;
}

// A request's arguments in two steps. `check` runs first, before the
// request announces or counts itself, so arguments it rejects (dates that
// are not dates) leave no trace; the build then normalises and encodes the
// query once the request has been counted, and may still refuse a value it
// cannot put on the wire (an option right).
class QueryBuilder {
 public:
  using Check = std::move_only_function<std::expected<void, error::Error>()>;
  using Build = std::move_only_function<std::expected<PreparedQuery, error::Error>()>;

  template <class F>
    requires std::is_invocable_r_v<std::expected<PreparedQuery, error::Error>, F&>
  QueryBuilder(F build) : build_(std::move(build)) {}  // NOLINT: a build with nothing to check
  QueryBuilder(Check check, Build build) : check_(std::move(check)), build_(std::move(build)) {}

  std::expected<void, error::Error> check() { return check_ ? check_() : std::expected<void, error::Error>(); }
  std::expected<PreparedQuery, error::Error> operator()() { return build_(); }

 private:
  Check check_;
  Build build_;
};

// ---------------------------------------------------------------------------
// Deadline

// The deadline a request runs under: none asked for means the configured
// request_timeout_secs (0 read as 300 s); a zero duration means none.
std::optional<util::Duration> effective_deadline(std::optional<util::Duration> requested,
                                                 const config::MarketDataConfig& market_data) noexcept;

// Timeout carrying the deadline in whole milliseconds (saturating).
error::Error deadline_error(util::Duration deadline) noexcept;

// Runs `body` under `deadline`. The body's result is the result when it
// finishes first; otherwise the body is dropped and the result is Timeout.
// An expiry past the clock's range never comes.
template <class T>
asio::awaitable<std::expected<T, error::Error>> run_with_optional_deadline(
    std::optional<util::Duration> deadline, asio::awaitable<std::expected<T, error::Error>> body) {
  using Clock = std::chrono::steady_clock;
  if (deadline) {
    const std::chrono::nanoseconds length = deadline->to_chrono();
    if (length < Clock::time_point::max() - Clock::now()) {
      auto raced = runtime::with_deadline(std::move(body), std::chrono::duration_cast<Clock::duration>(length));
      auto outcome = co_await std::move(raced);
      if (!outcome) co_return std::unexpected(deadline_error(*deadline));
      co_return std::move(*outcome);
    }
  }
  co_return co_await std::move(body);
}

// One WARN when a buffered result is estimated above the threshold (0: off).
void warn_buffered_response_size(std::string_view endpoint, std::uint64_t row_count, std::uint64_t record_size,
                                 std::uint64_t threshold_bytes);

// ---------------------------------------------------------------------------
// The generic bodies

struct ShardRoad;

// The typed half of a buffered request: a fresh collection per attempt, the
// response folded chunk by chunk, and its outcome once the loop is done.
class BufferedCollection {
 public:
  virtual ~BufferedCollection() = default;
  virtual void begin_attempt() = 0;
  // One decoded chunk; only the header rule (or memory) fails here.
  virtual std::expected<void, error::Error> fold(proto::DataTable&& chunk) = 0;
  // One chunk's restored payload, with the outcome of fold() of its decoded
  // table, a decode failure first. This one decodes and folds; a collection
  // that can read the bytes itself overrides it.
  virtual std::expected<void, error::Error> fold_payload(stream::ChunkPayload& chunk);
  // After a clean end: the parse of the whole response.
  virtual std::expected<void, error::Error> finish() = 0;
  // Whether a chunk folded so far is already known not to parse.
  virtual bool parse_failed() const noexcept { return false; }
  virtual std::uint64_t row_count() const noexcept = 0;
  // Rows folded by the current attempt so far.
  virtual std::size_t rows_folded() const noexcept = 0;

  // The sharded road: one band task per band of `road`'s plan, joined in
  // plan order and merged into this collection's result. Only collections
  // of rows the planner can split support it.
  virtual asio::awaitable<std::expected<void, error::Error>> run_sharded(std::shared_ptr<const ShardRoad> road);
};

// What the bands of one split request share: the client, the endpoint, the
// plan and the query of each band.
struct ShardRoad {
  std::shared_ptr<const client::ClientState> client;
  EndpointCall call;
  shard::ShardPlan plan;
  std::move_only_function<proto::EncodedQuery(const shard::ShardBand&) const> for_band;
  std::chrono::steady_clock::time_point start;  // of the request
  // Set once the request no longer wants its bands (failed, or dropped): a
  // band that gets its permit after that opens no call.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  // Once the bands are joined and merged: the request's latency sample.
  void record_joined() const noexcept;

  // One band, start to end: its own permit and retry loop, each attempt
  // folding the band's response into `collection` (a fresh one per attempt)
  // and ending with its finish(). `rows_seen` becomes true once an attempt
  // has folded a row, and stays so.
  asio::awaitable<std::expected<void, error::Error>> run_band(std::size_t index, BufferedCollection& collection,
                                                              bool& rows_seen) const;
};

namespace detail {

// The delivery scopes of the blocking handlers running on this thread.
std::vector<std::uintptr_t> captured_blocking_scopes();

}  // namespace detail

// The buffered request of an endpoint under its deadline: event, counter,
// query, permit, attempt loop folding into `collection`, latency, parse,
// size warning. `collection` must outlive the operation. Called inside a
// blocking chunk handler, the request runs in that handler's delivery scope.
asio::awaitable<std::expected<void, error::Error>> run_buffered_into(std::shared_ptr<const client::ClientState> client,
                                                                     EndpointCall call, QueryBuilder build,
                                                                     std::optional<util::Duration> requested_deadline,
                                                                     BufferedCollection& collection);

// The streamed request of an endpoint under its deadline, with the typed
// delivery it owns.
asio::awaitable<std::expected<void, error::Error>> run_streamed(std::shared_ptr<const client::ClientState> client,
                                                                EndpointCall call, QueryBuilder build,
                                                                std::optional<util::Duration> requested_deadline,
                                                                std::unique_ptr<ChunkDelivery> delivery);

// The request of an endpoint whose result is one text column (the list
// methods, and the option list-dates builder): the column's texts in row
// order, rows without a text skipped. `build` (the argument rules) runs
// first, so a bad argument ends the call before anything is logged,
// counted, waited for or sent, and no list is ever reported as a large
// buffered response.
asio::awaitable<std::expected<std::vector<std::string>, error::Error>> run_list(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, QueryBuilder build,
    std::optional<util::Duration> requested_deadline, std::string_view column);

// The typed entry points an endpoint builder calls: the bodies above with
// the collection or delivery of record type T. Defined in
// korvi/typed_request.hpp and instantiated there once per record type by the
// generated typed_requests sources, so a caller needs only these
// declarations and never compiles the typed halves itself.

// The buffered request of an endpoint with record type T.
template <class T>
asio::awaitable<std::expected<columns::Ticks<T>, error::Error>> run_buffered(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, QueryBuilder build,
    std::optional<util::Duration> requested_deadline);

// The streamed request with a blocking handler, called on the thread that
// drives the request.
template <class T>
asio::awaitable<std::expected<void, error::Error>> run_stream_ticks(std::shared_ptr<const client::ClientState> client,
                                                                    EndpointCall call, QueryBuilder build,
                                                                    std::optional<util::Duration> requested_deadline,
                                                                    ChunkHandler<T> handler);

// The streamed request with an asynchronous handler, awaited in the
// client's delivery scope.
template <class T>
asio::awaitable<std::expected<void, error::Error>> run_stream_ticks_async(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, QueryBuilder build,
    std::optional<util::Duration> requested_deadline, AsyncChunkHandler<T> handler);

}  // namespace vantrel::korvi::request
