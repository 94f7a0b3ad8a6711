#pragma once
// The endpoint builders: one value record per endpoint of the market-data
// service, created by a MarketDataClient factory (or, for the snapshot and
// calendar-today builders, by the host-language layer), adjusted by setters
// and consumed by one terminal operation: into_future() (the whole result),
// or stream_ticks / stream_ticks_async (chunk by chunk to a handler).
//
// Guarantees:
// - Factories and setters do no I/O and no validation: texts are stored as
//   given; the request checks and normalises them (dates lose their dashes,
//   rights and strikes take their wire form) and reports a bad one as a
//   configuration error on "endpoint.params" or "right".
// - A builder shares ownership of its client's state, so a request made
//   from it can never outlive what it reads.
// - Nothing is sent until the terminal operation's awaitable first runs;
//   dropping it cancels the request.
//
// The records, setters and query rules are generated from
// codegen/endpoint_table.py (korvi/endpoints_generated.hpp and .cpp).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "error.hpp"
#include "korvi/client.hpp"
#include "korvi/request.hpp"
#include "proto/messages.hpp"
#include "util/duration.hpp"
#include "util/progress.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi::endpoints {

// The terminals of a builder: into_future, and for a row that streams also
// stream_ticks and stream_ticks_async; a streamed-only builder has the two
// stream forms alone.
enum class Terminals : std::uint8_t { Buffered, BufferedAndStreamed, Streamed };

// What every builder holds (its client, its fields and its own deadline)
// and its terminal operations over records of type TickT (void: a list of
// texts). The terminals are defined once, in korvi/builder_terminals.hpp,
// and instantiated for every builder by korvi/endpoints_generated.cpp; a
// builder adds its setters and what its row says (endpoint, path, row_size,
// and for a list of texts its column).
template <class Derived, class FieldsT, class TickT = void, Terminals kTerminals = Terminals::Buffered>
class BuilderBase {
  using Result = std::conditional_t<std::is_void_v<TickT>, std::vector<std::string>, columns::Ticks<TickT>>;

 public:
  using Fields = FieldsT;

  BuilderBase(std::shared_ptr<const client::ClientState> client, Fields fields) noexcept
      : client_(std::move(client)), fields_(std::move(fields)) {}

  const Fields& fields() const noexcept { return fields_; }
  // Absent: the client's request_timeout_secs; zero: no deadline.
  const std::optional<util::Duration>& deadline() const noexcept { return deadline_; }

  Derived with_deadline(util::Duration deadline) && {
    deadline_ = deadline;
    return static_cast<Derived&&>(*this);
  }
  Derived with_deadline(util::Duration deadline) const& { return Derived(static_cast<const Derived&>(*this)).with_deadline(deadline); }
  // The counter the request reports its bands to (request::EndpointCall).
  Derived with_progress(util::progress::CounterPtr progress) && {
    progress_ = std::move(progress);
    return static_cast<Derived&&>(*this);
  }

  // The whole result.
  asio::awaitable<std::expected<Result, error::Error>> into_future() &&
    requires(kTerminals != Terminals::Streamed);
  // The result chunk by chunk, to a blocking handler called on the thread
  // that drives the request, or to an asynchronous one awaited before the
  // next chunk is read.
  asio::awaitable<std::expected<void, error::Error>> stream_ticks(request::ChunkHandler<TickT> handler) &&
    requires(kTerminals != Terminals::Buffered);
  asio::awaitable<std::expected<void, error::Error>> stream_ticks_async(request::AsyncChunkHandler<TickT> handler) &&
    requires(kTerminals != Terminals::Buffered);

 protected:
  std::shared_ptr<const client::ClientState> client_;
  Fields fields_;
  std::optional<util::Duration> deadline_;
  util::progress::CounterPtr progress_;
};

}  // namespace vantrel::korvi::endpoints

#include "korvi/endpoints_generated.hpp"
