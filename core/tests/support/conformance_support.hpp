#pragma once
// What the endpoint conformance suites share: a row's terminals run against
// the fake market-data service (the buffered result, and for a streamed
// builder both stream forms), canned two-chunk answers, the date-check
// error texts, and a fixture holding the fake service scripted with every
// row's answer and a client of it.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../decode_test_util.hpp"
#include "../grpc_test_support.hpp"
#include "columns.hpp"
#include "error.hpp"
#include "korvi/endpoints.hpp"
#include "market_data_fixture.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/blocking.hpp"

namespace vantrel::korvi::conformance {

using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

// The contract a decoded row names: OptionContract's own symbol (empty for
// the tick records), its expiration, strike and right.
struct ContractCells {
  std::string symbol;
  std::int32_t expiration = 0;
  double strike = 0;
  char32_t right = 0;
  friend bool operator==(const ContractCells&, const ContractCells&) = default;
};
inline std::ostream& operator<<(std::ostream& o, const ContractCells& c) {
  return o << "{" << c.symbol << " " << c.expiration << " " << c.strike << " " << static_cast<std::uint32_t>(c.right)
           << "}";
}

// What one row's requests gave: the buffered result, and for a streamed row
// what each stream form handed its handler.
struct Outcome {
  std::size_t rows = 0;
  columns::ColumnPresence presence;
  Strings texts;                           // a result that is a list of texts
  std::vector<ContractCells> contracts;    // per row, when the record has contract columns
  std::vector<std::size_t> blocking_chunks;  // rows per handler call
  std::vector<std::size_t> async_chunks;
  bool streams_match_buffered = true;  // both forms gave the buffered rows, in order
  std::size_t requests = 0;            // calls made: 1, or 3 with the stream forms
};
using Run = std::function<asio::awaitable<std::expected<Outcome, error::Error>>(MarketDataClient, Args)>;

template <class Builder>
concept Streamable = requires(Builder b, request::ChunkHandler<typename Builder::Tick> h) {
  std::move(b).stream_ticks(std::move(h));
};

namespace detail {

// A builder's record type; void for a list of texts.
template <class Builder>
struct TickOf {
  using type = void;
};
template <class Builder>
  requires requires { typename Builder::Tick; }
struct TickOf<Builder> {
  using type = typename Builder::Tick;
};

// The terminals of the builders `make` returns, each called on a fresh
// builder, behind one type per record type: the coroutines that drive them
// are compiled once per record type rather than once per row. R is what
// into_future yields; the stream forms are empty for a builder without them.
template <class R, class T>
struct Terminals {
  std::function<asio::awaitable<std::expected<R, error::Error>>(MarketDataClient, Args)> buffered;
  std::function<asio::awaitable<std::expected<void, error::Error>>(MarketDataClient, Args, request::ChunkHandler<T>)>
      blocking;
  std::function<asio::awaitable<std::expected<void, error::Error>>(MarketDataClient, Args,
                                                                   request::AsyncChunkHandler<T>)>
      async;
};
template <class R>
struct Terminals<R, void> {
  std::function<asio::awaitable<std::expected<R, error::Error>>(MarketDataClient, Args)> buffered;
};

// A row's builder maker: the rows' makers capture nothing, so each is a
// plain function and the terminals below are compiled once per builder type
// rather than once per maker.
template <class Builder>
using MakeFn = Builder (*)(MarketDataClient, Args);

// A fresh builder from `make`, with `right` set when given.
template <class Builder>
Builder build(MakeFn<Builder> make, MarketDataClient c, Args a, const std::optional<std::string>& right) {
  if constexpr (requires(Builder b) { std::move(b).right(std::string()); }) {
    if (right) return Builder(make(std::move(c), std::move(a)).right(*right));
  }
  return make(std::move(c), std::move(a));
}

template <class Builder>
auto terminals_over(MakeFn<Builder> make, std::optional<std::string> right = std::nullopt) {
  using R = typename decltype(std::declval<Builder&&>().into_future())::value_type::value_type;
  using T = typename TickOf<Builder>::type;
  Terminals<R, T> t;
  t.buffered = [make, right](MarketDataClient c, Args a) { return build(make, c, a, right).into_future(); };
  if constexpr (Streamable<Builder>) {
    t.blocking = [make, right](MarketDataClient c, Args a, request::ChunkHandler<T> h) {
      return build(make, c, a, right).stream_ticks(std::move(h));
    };
    t.async = [make, right](MarketDataClient c, Args a, request::AsyncChunkHandler<T> h) {
      return build(make, c, a, right).stream_ticks_async(std::move(h));
    };
  }
  return t;
}

template <class Make>
auto terminals_of(Make make) {
  using Builder = decltype(make(std::declval<MarketDataClient>(), std::declval<Args>()));
  return terminals_over<Builder>(+make);
}

template <class R, class T>
Run runs_over(Terminals<R, T> terminals) {
  return [terminals](MarketDataClient c, Args a) -> asio::awaitable<std::expected<Outcome, error::Error>> {
    // g++ 12 may destroy a temporary awaitable twice: await it by name.
    auto buffering = terminals.buffered(c, a);
    auto buffered = co_await std::move(buffering);
    if (!buffered) co_return std::unexpected(std::move(buffered.error()));
    Outcome out;
    out.requests = 1;
    if constexpr (std::is_same_v<R, Strings>) {
      out.rows = buffered->size();
      out.texts = std::move(*buffered);
    } else {
      out.rows = buffered->rows.size();
      out.presence = buffered->presence;
      if constexpr (requires(const T& t) {
                      t.expiration;
                      t.strike;
                      t.right;
                    }) {
        for (const T& t : buffered->rows) {
          ContractCells cells{{}, t.expiration, t.strike, t.right};
          if constexpr (requires { t.symbol; }) cells.symbol = t.symbol;
          out.contracts.push_back(std::move(cells));
        }
      }
      if (terminals.blocking) {
        std::vector<T> seen;
        auto streaming = terminals.blocking(c, a, [&](columns::Ticks<T> chunk) {
          out.blocking_chunks.push_back(chunk.rows.size());
          seen.insert(seen.end(), chunk.rows.begin(), chunk.rows.end());
          return request::ChunkControl::Continue;
        });
        auto blocking = co_await std::move(streaming);
        if (!blocking) co_return std::unexpected(std::move(blocking.error()));
        out.streams_match_buffered = seen == buffered->rows;
        seen.clear();
        auto awaiting = terminals.async(c, a, [&](columns::Ticks<T> chunk) -> asio::awaitable<bool> {
          out.async_chunks.push_back(chunk.rows.size());
          seen.insert(seen.end(), chunk.rows.begin(), chunk.rows.end());
          co_return false;
        });
        auto async = co_await std::move(awaiting);
        if (!async) co_return std::unexpected(std::move(async.error()));
        out.streams_match_buffered = out.streams_match_buffered && seen == buffered->rows;
        out.requests = 3;
      }
    }
    co_return out;
  };
}

}  // namespace detail

// The terminals of the builder `make` returns: awaited, then (when it has
// them) both stream forms, each on a fresh builder. The returned function
// holds `make`, so it must outlive every run of it.
template <class Make>
Run runs(Make make) {
  return detail::runs_over(detail::terminals_of(std::move(make)));
}

// A canned answer: two chunks, the second without headers, three rows.
struct Answer {
  Strings headers;
  std::vector<std::vector<decode_test::Bytes>> rows;
};

inline nlohmann::json script_of(const Answer& a) {
  using decode_test::chunk_hex;
  return {{"messages", {chunk_hex(a.headers, {a.rows[0], a.rows[1]}), chunk_hex({}, {a.rows[2]})}}};
}

// The symbol cell of each row, when the answer has a symbol column.
inline std::vector<decode_test::Bytes> with(std::vector<decode_test::Bytes> cells, std::string_view symbol) {
  if (!symbol.empty()) cells.push_back(decode_test::text(symbol));
  return cells;
}

// The symbols a result's presence carries: one for every row, or one per row.
struct Symbols {
  std::optional<std::string> common;
  std::optional<Strings> per_row;
};

// The texts of a required date that fails its check.
inline std::string shape_error(std::string_view name, std::string_view value) {
  return error::Error::config_invalid("endpoint.params", "'" + std::string(name) +
                                                             "' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '" +
                                                             std::string(value) + "'")
      .to_string();
}
inline std::string calendar_error(std::string_view name, std::string_view value) {
  return error::Error::config_invalid("endpoint.params",
                                      "'" + std::string(name) +
                                          "' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month "
                                          "including 4/100/400 leap rule), got: '" +
                                          std::string(value) + "'")
      .to_string();
}

// The required dates of a row checked before anything is sent: (argument
// index, name).
using RequiredDates = std::vector<std::pair<std::size_t, std::string_view>>;

// Runs `attempt` with the k-th required date set to `value` and every later
// one to another bad date: only the k-th is reported, with its exact text,
// and nothing is logged or counted.
template <class Attempt>
void expect_first_bad_date_alone(const Attempt& attempt, const MarketDataClient& client, const Args& good,
                                 const RequiredDates& dates, std::size_t k, std::string_view value, bool calendar) {
  Args args = good;
  args[dates[k].first] = std::string(value);
  for (std::size_t j = k + 1; j < dates.size(); ++j) args[dates[j].first] = "2024-02-30";
  observability::log::ScopedCapture logs;
  observability::metrics::ScopedCapture m;
  auto outcome = runtime::run_blocking(attempt(client, args));
  ASSERT_FALSE(outcome);
  const auto name = dates[k].second;
  EXPECT_EQ(outcome.error().to_string(), calendar ? calendar_error(name, value) : shape_error(name, value));
  EXPECT_TRUE(logs.events().empty()) << logs.events().front().message;
  EXPECT_EQ(m.counter_total(observability::metrics::GRPC_REQUESTS), 0u);
}

// A fake market-data service answering every row's method with the row's
// canned answer, and a client of it.
class ConformanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::schema_path().empty()) GTEST_SKIP() << "the generated schema is not built";
  }

  // `table` holds rows with a bare method name and a canned answer.
  template <class Table>
  void start(const Table& table, config::korvi::BulkFetchPolicy bulk) {
    nlohmann::json methods = nlohmann::json::object();
    for (const auto& c : table) methods[std::string(c.method)] = nlohmann::json::array({script_of(c.reply)});
    peer_.emplace("fake_market_data.py", nlohmann::json{{"calls", {nlohmann::json::object()}}, {"methods", methods}},
                  test::schema_path());
    connect(bulk, 0);
  }

  // A fresh client of the same peer.
  void connect(config::korvi::BulkFetchPolicy bulk, std::uint64_t warn_bytes) {
    client_.reset();
    login_.script(nlohmann::json::array({test::login_answer(test::kFirstSession)}));
    auto config = test::client_config(login_, peer_->port(), 1);
    config.market_data.bulk_fetch = bulk;
    config.market_data.warn_on_buffered_threshold_bytes = warn_bytes;
    config.market_data.request_timeout_secs = 20;  // a watchdog only
    auto client = test::connect_client(std::move(config));
    ASSERT_TRUE(client) << client.error().to_string();
    client_.emplace(std::move(*client));
  }

  test::FakeLogin login_{false};
  std::optional<test::Peer> peer_;
  std::optional<MarketDataClient> client_;
};

}  // namespace vantrel::korvi::conformance
