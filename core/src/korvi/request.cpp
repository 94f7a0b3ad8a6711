#include "korvi/request.hpp"

#include <limits>
#include <variant>

#include "korvi/decode/extract.hpp"
#include "korvi/retry_loop.hpp"
#include "korvi/shard/stream.hpp"
#include "korvi/stream.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::request {

namespace log = observability::log;
namespace metrics = observability::metrics;
using error::Error;

std::optional<util::Duration> effective_deadline(std::optional<util::Duration> requested,
                                                 const config::MarketDataConfig& market_data) noexcept {
  if (!requested) {
    const std::uint64_t secs = market_data.request_timeout_secs == 0 ? 300 : market_data.request_timeout_secs;
    return util::Duration{secs, 0};
  }
  if (*requested == util::Duration{}) return std::nullopt;
  return requested;
}

Error deadline_error(util::Duration deadline) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t nanos_ms = deadline.nanos / 1'000'000u;
  std::uint64_t ms = kMax;
  if (deadline.seconds <= (kMax - nanos_ms) / 1000u) ms = deadline.seconds * 1000u + nanos_ms;
  return Error(Error::Timeout{ms});
}

namespace detail {

std::vector<std::uintptr_t> captured_blocking_scopes() { return client::BlockingDeliveryScope::current(); }

}  // namespace detail

void warn_buffered_response_size(std::string_view endpoint, std::uint64_t row_count, std::uint64_t record_size,
                                 std::uint64_t threshold_bytes) {
  if (threshold_bytes == 0) return;
  std::uint64_t estimate = std::numeric_limits<std::uint64_t>::max();
  if (record_size == 0 || row_count <= estimate / record_size) estimate = row_count * record_size;
  if (estimate <= threshold_bytes) return;
  VANTREL_WARN(macros::kLogTarget,
               "buffered .await returned a large response — consider .stream(handler) for this workload (see "
               "docs-site/docs/streaming/index.md)",
               log::field("endpoint", endpoint), log::field("row_count", row_count),
               log::field("bytes_est", estimate), log::field("threshold_bytes", threshold_bytes));
}

// ---------------------------------------------------------------------------
// The bodies

namespace {

void count_request(std::string_view endpoint) noexcept {
  metrics::increment_counter(metrics::GRPC_REQUESTS, {{"endpoint", endpoint}});
}

void record_latency(std::string_view endpoint, std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  metrics::record_histogram(metrics::GRPC_LATENCY_MS, {{"endpoint", endpoint}}, ms);
}

// One attempt's call: the endpoint's method on the least-loaded channel,
// its query wrapped in the snapshot's QueryInfo, no timeout of its own. The
// channel's guard lives as long as the stream.
class CallSource {
 public:
  CallSource(grpc::pool::InFlightGuard guard, grpc::stream::ServerStreaming<proto::ResponseData> stream)
      : guard_(std::move(guard)), stream_(std::move(stream)) {}
  asio::awaitable<std::optional<stream::ChunkItem>> next() { return stream_.next(); }
  std::size_t max_message_size() const noexcept { return stream_.max_message_size(); }

 private:
  grpc::pool::InFlightGuard guard_;
  grpc::stream::ServerStreaming<proto::ResponseData> stream_;
};

asio::awaitable<std::expected<CallSource, Error>> open_call(const client::ClientState& client, std::string_view path,
                                                            const proto::EncodedQuery& query,
                                                            const auth::session::SessionSnapshot& snapshot) {
  using Result = std::expected<CallSource, Error>;
  proto::EncodedRequest request{client.build_query_info(snapshot.session_uuid), query};
  grpc::pool::ChannelPool::Pick pick = client.pool.next();
  auto opening = pick.channel.server_streaming_inner<proto::ResponseData>(std::move(request), path, std::nullopt);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(std::unexpected(error::from(std::move(opened.error()))));
  co_return Result(CallSource(std::move(pick.guard), std::move(*opened)));
}

// Runs `body` inside the delivery scopes captured from a blocking handler
// running on the thread that created the request (none: unchanged).
asio::awaitable<std::expected<void, Error>> in_captured_scopes(std::vector<std::uintptr_t> captured,
                                                               asio::awaitable<std::expected<void, Error>> body) {
  if (captured.empty()) co_return co_await std::move(body);
  auto read = client::DELIVERY_HANDLER_SEMAPHORES.get();
  std::optional<std::vector<std::uintptr_t>> current = co_await std::move(read);
  std::vector<std::uintptr_t> scopes = current ? std::move(*current) : std::vector<std::uintptr_t>{};
  scopes.insert(scopes.end(), captured.begin(), captured.end());
  auto scoped = client::DELIVERY_HANDLER_SEMAPHORES.scope(std::move(scopes), std::move(body));
  co_return co_await std::move(scoped);
}

// The attempt loop of one buffered response, each attempt folding into a
// fresh `collection`. With `rows_seen` (a band) the attempt also finishes the
// collection, so a band whose table the parser refuses fails that attempt,
// at the first chunk known not to parse: the band reads no further, and a
// stream error after it cannot turn the refusal into a retry. Without it
// the caller finishes once the loop is done.
asio::awaitable<std::expected<void, Error>> collect_with_retries(const client::ClientState& client,
                                                                 EndpointCall call, const proto::EncodedQuery& query,
                                                                 BufferedCollection& collection, bool* rows_seen) {
  BufferedAttempt<std::monostate> attempt =
      [&client, &call, &query, &collection,
       rows_seen](auth::session::SessionSnapshot snapshot) -> asio::awaitable<std::expected<std::monostate, Error>> {
    collection.begin_attempt();
    auto opening = open_call(client, call.path, query, snapshot);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto drain =
        stream::detail::drain_chunks(std::move(*opened), [&collection, rows_seen](stream::ChunkPayload& chunk) {
          auto folded = collection.fold_payload(chunk);
          if (!folded || rows_seen == nullptr) return folded;
          if (collection.parse_failed()) return collection.finish();
          if (collection.rows_folded() != 0) *rows_seen = true;
          return folded;
        });
    auto drained = co_await std::move(drain);
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    if (rows_seen) {
      if (auto finished = collection.finish(); !finished) co_return std::unexpected(std::move(finished.error()));
    }
    co_return std::monostate{};
  };
  auto looping = run_buffered_retry_loop<std::monostate>(std::move(attempt), client.session, client.config.retry,
                                                         call.endpoint);
  auto looped = co_await std::move(looping);
  if (!looped) co_return std::unexpected(std::move(looped.error()));
  co_return std::expected<void, Error>();
}

// Where the two kinds of buffered request differ. A builder of records
// announces and counts itself before its arguments are checked; a request
// for a list of texts checks them first, so a rejected call leaves no
// trace. Only builders of records warn about a large result: a list of
// texts is what the caller asked for, whatever its size, and has no
// streamed form to point to.
enum class Frame { Builder, List };

asio::awaitable<std::expected<void, Error>> buffered_body(std::shared_ptr<const client::ClientState> client,
                                                          EndpointCall call, QueryBuilder build,
                                                          BufferedCollection& collection, Frame frame) {
  using Result = std::expected<void, Error>;
  if (auto here = client->usable_here(); !here) co_return Result(std::unexpected(std::move(here.error())));
  if (auto checked = build.check(); !checked) co_return Result(std::unexpected(std::move(checked.error())));
  std::optional<std::expected<PreparedQuery, Error>> built;
  if (frame == Frame::List) {
    built.emplace(build());
    if (!*built) co_return Result(std::unexpected(std::move(built->error())));
  }
  VANTREL_DEBUG(kEndpointsTarget, "gRPC request", log::field("endpoint", call.endpoint));
  count_request(call.endpoint);
  const auto start = std::chrono::steady_clock::now();
  if (!built) built.emplace(build());
  auto& prepared = *built;
  if (!prepared) co_return Result(std::unexpected(std::move(prepared.error())));

  if (prepared->planner_view) {
    auto planning = shard::auto_plan(*client, call.endpoint, *prepared->planner_view);
    // The planner only cuts rows that can be cut; the others hear its reason.
    if (auto plan = co_await std::move(planning); plan && prepared->for_band) {
      if (call.progress) call.progress->set_total(plan->size());
      // Each band takes a permit of its own; the request holds none.
      auto road = std::make_shared<ShardRoad>(
          ShardRoad{client, call, std::move(*plan), std::move(prepared->for_band), start});
      auto running = collection.run_sharded(std::move(road));
      if (auto ran = co_await std::move(running); !ran) co_return ran;
      warn_buffered_response_size(call.endpoint, collection.row_count(), call.row_size,
                                  client->config.market_data.warn_on_buffered_threshold_bytes);
      co_return Result();
    }
  }
  const proto::EncodedQuery* query = &prepared->unsplit;
  if (call.progress) call.progress->set_total(1);

  auto acquiring = client::acquire_request_permit(*client->request_semaphore);
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return Result(std::unexpected(std::move(permit.error())));

  auto looping = collect_with_retries(*client, call, *query, collection, nullptr);
  auto looped = co_await std::move(looping);
  permit->release();
  if (!looped) co_return looped;
  record_latency(call.endpoint, start);
  // A table the parser refuses is no failed attempt: it is reported after
  // the latency, and nothing retries it.
  if (auto parsed = collection.finish(); !parsed) co_return parsed;
  if (call.progress) call.progress->add(1);
  if (frame == Frame::List) co_return Result();
  warn_buffered_response_size(call.endpoint, collection.row_count(), call.row_size,
                              client->config.market_data.warn_on_buffered_threshold_bytes);
  co_return Result();
}

// The bands of a split streamed call, each with its own permit, its own
// retry loop and its own `delivered`, all handing chunks to the one handler
// of `state`.
asio::awaitable<std::expected<void, Error>> streamed_bands(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, shard::ShardPlan plan,
    const std::move_only_function<proto::EncodedQuery(const shard::ShardBand&) const>& for_band, StreamCall& state,
    ChunkDelivery& delivery) {
  using Result = std::expected<void, Error>;
  const std::uintptr_t semaphore = client::semaphore_identity(*client->request_semaphore);
  std::vector<shard::StreamBand> bands;
  bands.reserve(plan.size());
  for (const shard::ShardBand& band : plan) {
    bands.push_back([&client, &call, &state, &delivery, semaphore, &band,
                     query = for_band(band)](bool& delivered) -> asio::awaitable<Result> {
      const auto band_start = std::chrono::steady_clock::now();
      const shard::BandSpan span = shard::band_span(band);
      auto acquiring = client::acquire_request_permit(*client->request_semaphore);
      auto permit = co_await std::move(acquiring);
      Result result;
      if (!permit) {
        result = Result(std::unexpected(std::move(permit.error())));
      } else {
        std::unique_ptr<ChunkDelivery> own = delivery.for_band();
        StreamAttempt attempt = [&client, &call, &query, &state, &delivered, semaphore,
                                 &own](auth::session::SessionSnapshot snapshot) -> asio::awaitable<Result> {
          // A stopped call opens nothing more, also for a band that was
          // still waiting for its permit or backing off.
          if (state.handler_stopped) co_return Result();
          auto opening = open_call(*client, call.path, query, snapshot);
          auto opened = co_await std::move(opening);
          if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
          auto walking = for_each_chunk_control(AnyChunkSource(std::move(*opened)), state, delivered, semaphore, *own);
          co_return co_await std::move(walking);
        };
        auto looping = macros::BAND_LOG_FIELDS.scope(
            span.fields,
            run_streaming_retry_loop(client->session, client->config.retry, call.endpoint, delivered, std::move(attempt)));
        result = co_await std::move(looping);
        permit->release();
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - band_start).count();
      if (log::enabled(log::Level::Debug, kEndpointsTarget)) {
        log::emit_fields(log::Level::Debug, kEndpointsTarget, "shard band finished",
                         span.with({log::field("delivered", delivered), log::field("ok", result.has_value()),
                                    log::field("elapsed_ms", static_cast<std::uint64_t>(elapsed))}));
      }
      if (call.progress) call.progress->add(1);
      co_return result;
    });
  }
  auto joining = shard::join_streaming_shards(std::move(bands), plan, [&state] { return state.handler_stopped; });
  co_return co_await std::move(joining);
}

asio::awaitable<std::expected<void, Error>> streamed_body(std::shared_ptr<const client::ClientState> client,
                                                          EndpointCall call, QueryBuilder build,
                                                          std::unique_ptr<ChunkDelivery> delivery) {
  using Result = std::expected<void, Error>;
  if (auto here = client->usable_here(); !here) co_return Result(std::unexpected(std::move(here.error())));
  if (auto checked = build.check(); !checked) co_return Result(std::unexpected(std::move(checked.error())));
  VANTREL_DEBUG(kEndpointsTarget, "gRPC streaming request", log::field("endpoint", call.endpoint));
  count_request(call.endpoint);
  const auto start = std::chrono::steady_clock::now();
  auto query = build();
  if (!query) co_return Result(std::unexpected(std::move(query.error())));
  StreamCall state;
  bool chunks_delivered = false;
  const std::uintptr_t semaphore = client::semaphore_identity(*client->request_semaphore);

  if (query->planner_view) {
    auto planning = shard::auto_plan(*client, call.endpoint, *query->planner_view);
    if (auto plan = co_await std::move(planning); plan && query->for_band) {
      if (call.progress) call.progress->set_total(plan->size());
      auto running = streamed_bands(client, call, std::move(*plan), query->for_band, state, *delivery);
      auto joined = co_await std::move(running);
      // As on the one-stream road, a call its handler's failure stopped
      // counts its latency (whatever a sibling band reported meanwhile, so
      // the sample does not depend on which finished first); the handler's
      // own failure is then what the caller needs to hear first: it is why
      // the bands stopped.
      if (joined || state.handler_failure) record_latency(call.endpoint, start);
      if (state.handler_failure) co_return Result(std::unexpected(std::move(*state.handler_failure)));
      if (!joined) co_return joined;
      co_return Result();
    }
  }

  if (call.progress) call.progress->set_total(1);
  auto acquiring = client::acquire_request_permit(*client->request_semaphore);
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return Result(std::unexpected(std::move(permit.error())));

  StreamAttempt attempt = [&client, &call, &query, &state, &chunks_delivered, semaphore,
                           &delivery](auth::session::SessionSnapshot snapshot) -> asio::awaitable<Result> {
    auto opening = open_call(*client, call.path, query->unsplit, snapshot);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
    auto walking =
        for_each_chunk_control(AnyChunkSource(std::move(*opened)), state, chunks_delivered, semaphore, *delivery);
    co_return co_await std::move(walking);
  };
  auto looping = run_streaming_retry_loop(client->session, client->config.retry, call.endpoint, chunks_delivered,
                                          std::move(attempt));
  auto outcome = co_await std::move(looping);
  permit->release();
  if (!outcome) co_return outcome;
  // The call itself ended well (its handler stopped it): its latency
  // counts, whatever the handler's failure makes of the result.
  record_latency(call.endpoint, start);
  if (state.handler_failure) co_return Result(std::unexpected(std::move(*state.handler_failure)));
  if (call.progress) call.progress->add(1);
  co_return Result();
}

// The merged table of a response, for the results read from one column.
class TextColumnCollection final : public BufferedCollection {
 public:
  explicit TextColumnCollection(std::string_view column) : column_(column) {}
  void begin_attempt() override {
    table_ = proto::DataTable();
    chunks_ = 0;
  }
  std::expected<void, Error> fold(proto::DataTable&& chunk) override {
    auto folded = stream::detail::fold_chunk(table_, std::move(chunk), chunks_);
    if (folded) ++chunks_;
    return folded;
  }
  std::expected<void, Error> finish() override {
    for (auto& cell : decode::extract::extract_text_column(table_, column_)) {
      if (cell) texts.push_back(std::move(*cell));
    }
    table_ = proto::DataTable();
    return {};
  }
  std::uint64_t row_count() const noexcept override { return texts.size(); }
  std::size_t rows_folded() const noexcept override { return table_.row_count(); }

  std::vector<std::string> texts;

 private:
  std::string_view column_;
  proto::DataTable table_;
  std::size_t chunks_ = 0;
};

asio::awaitable<std::expected<std::vector<std::string>, Error>> take_texts(
    std::unique_ptr<TextColumnCollection> collection, asio::awaitable<std::expected<void, Error>> run) {
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(collection->texts);
}

asio::awaitable<std::expected<void, Error>> run_buffered_framed(std::shared_ptr<const client::ClientState> client,
                                                                EndpointCall call, QueryBuilder build,
                                                                std::optional<util::Duration> requested_deadline,
                                                                BufferedCollection& collection, Frame frame) {
  const auto deadline = effective_deadline(requested_deadline, client->config.market_data);
  auto body = buffered_body(std::move(client), call, std::move(build), collection, frame);
  return in_captured_scopes(detail::captured_blocking_scopes(),
                            run_with_optional_deadline<void>(deadline, std::move(body)));
}

}  // namespace

std::expected<void, Error> BufferedCollection::fold_payload(stream::ChunkPayload& chunk) {
  if (auto decoded = decode::transport::decode_payload(chunk.bytes, chunk.table); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return fold(std::move(chunk.table));
}

asio::awaitable<std::expected<void, Error>> BufferedCollection::run_sharded(std::shared_ptr<const ShardRoad>) {
  co_return std::unexpected(Error::config_internal("this response cannot be collected in bands"));
}

void ShardRoad::record_joined() const noexcept { record_latency(call.endpoint, start); }

asio::awaitable<std::expected<void, Error>> ShardRoad::run_band(std::size_t index, BufferedCollection& collection,
                                                                bool& rows_seen) const {
  const auto band_start = std::chrono::steady_clock::now();
  const shard::BandSpan span = shard::band_span(plan[index]);
  // A plain wait: the planner never splits a request made inside a delivery
  // handler, so no band can be waiting on its own stream's permit.
  auto acquiring = client->request_semaphore->acquire();
  runtime::SemaphorePermit permit = co_await std::move(acquiring);
  if (ended->load()) co_return std::unexpected(Error::config_internal("band not needed any more"));
  const proto::EncodedQuery query = for_band(plan[index]);
  auto collecting =
      macros::BAND_LOG_FIELDS.scope(span.fields, collect_with_retries(*client, call, query, collection, &rows_seen));
  auto collected = co_await std::move(collecting);
  permit.release();
  if (!collected) co_return collected;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - band_start).count();
  if (log::enabled(log::Level::Debug, kEndpointsTarget)) {
    log::emit_fields(log::Level::Debug, kEndpointsTarget, "shard band finished",
                     span.with({log::field("rows", static_cast<std::uint64_t>(collection.row_count())),
                                log::field("elapsed_ms", static_cast<std::uint64_t>(elapsed))}));
  }
  co_return collected;
}

asio::awaitable<std::expected<void, Error>> run_buffered_into(std::shared_ptr<const client::ClientState> client,
                                                              EndpointCall call, QueryBuilder build,
                                                              std::optional<util::Duration> requested_deadline,
                                                              BufferedCollection& collection) {
  return run_buffered_framed(std::move(client), call, std::move(build), requested_deadline, collection,
                             Frame::Builder);
}

asio::awaitable<std::expected<void, Error>> run_streamed(std::shared_ptr<const client::ClientState> client,
                                                         EndpointCall call, QueryBuilder build,
                                                         std::optional<util::Duration> requested_deadline,
                                                         std::unique_ptr<ChunkDelivery> delivery) {
  const auto deadline = effective_deadline(requested_deadline, client->config.market_data);
  auto body = streamed_body(std::move(client), call, std::move(build), std::move(delivery));
  return in_captured_scopes(detail::captured_blocking_scopes(),
                            run_with_optional_deadline<void>(deadline, std::move(body)));
}

asio::awaitable<std::expected<std::vector<std::string>, Error>> run_list(
    std::shared_ptr<const client::ClientState> client, EndpointCall call, QueryBuilder build,
    std::optional<util::Duration> requested_deadline, std::string_view column) {
  auto collection = std::make_unique<TextColumnCollection>(column);
  auto run = run_buffered_framed(std::move(client), call, std::move(build), requested_deadline, *collection,
                                 Frame::List);
  return take_texts(std::move(collection), std::move(run));
}

}  // namespace vantrel::korvi::request
