// A gRPC C++ server that replays pre-encoded response messages: the fast
// peer of the benchmarks (a Python server cannot feed a client fast enough to
// measure it) and an independent gRPC implementation for the interop tests.
//
//   grpc_cpp_server [--messages FILE] [--repeat N] [--status CODE]
//                   [--message TEXT] [--retry-seconds S] [--retry-nanos NS]
//                   [--day-rows K] [--chain-expirations E [--chain-strikes S]
//                    [--chain-bars B]] [--days N] [--first-day YYYYMMDD]
//                   [--weekends 0|1] [--chunk-rows C] [--pace-us P]
//                   [--tls-cert PEM --tls-key PEM]
//
// FILE holds the messages, each prefixed by its length as a 4-byte
// little-endian integer (the format bench/decode_bench.py and
// tests/peers/fixtures.py write). They are read once into memory and sent as
// they are, never parsed or re-encoded, so what goes on the wire is exactly
// the file's bytes. Every call of every server-streaming method of
// BetaEndpoints.BetaOrvalisTerminal (the method list comes from the generated
// schema) reads its one request, gets the file's messages in order (the whole
// list N times over with --repeat, default 1), then the final status:
// CODE (default 0, OK) with TEXT, and with --retry-seconds a
// google.rpc.RetryInfo of S seconds and NS nanoseconds in the status details
// (grpc-status-details-bin). Any other method is answered UNIMPLEMENTED.
//
// Two methods may answer from a history of N weekdays (default 20) from the
// first weekday on or after YYYYMMDD (default 20240102) instead (with
// --weekends 1, N days from YYYYMMDD, Saturdays and Sundays included, so
// that a window of N days holds N days of rows), each day's
// messages encoded once at start-up (zstd level 3, C rows per message,
// default 10000, every message carrying its headers), so that a call costs
// the server no more than the replay. A call gets, day by day, the messages
// of the days its request names (`date`, or `start_date` to `end_date`,
// YYYYMMDD, both ends included), then the final status above; the symbol,
// the times and the interval are not read.
// - With --day-rows, GetStockHistoryTrade: K trades a day, shaped like
//   decode_bench.py's chunks (a DataTable of the 15 trade columns).
// - With --chain-expirations, GetOptionHistoryGreeksAll: a chain of E
//   expirations (the first E Fridays after the last day) by S strikes
//   (default 40, from 400.00 by 5.00) by both rights, each contract with B
//   one-minute bars a day (default 391: 09:30 to 16:00). A row holds the
//   columns of GreeksAllTick (codegen/tick_table.py) and the contract's
//   root, expiration, strike and right. A day sends expiration by
//   expiration, calls then puts, strikes ascending, bars in time. The
//   request's contract picks the rows: expiration "*" (every one) or a
//   YYYYMMDD date (that expiration; nothing for a date outside the chain),
//   strike "*" or none (every one; a single strike is not served), right
//   "call", "put", or "both" or none.
//
// With --pace-us every call waits P microseconds after each message before
// it writes the next, as a server reading its storage would: concurrent
// calls then add up where a single one cannot.
//
// With --tls-cert and --tls-key (the server's certificate chain and its
// key, PEM files) it serves TLS, as the service does, so that the Python
// module, which only speaks TLS, can call it; plain HTTP/2 otherwise.
//
// Listens on 127.0.0.1 on a port the system picks and prints one line
// {"event": "ready", "port": N} on stdout once it accepts calls, like the
// Python peers; with a history, also its "days", with the trade history its
// "rows", "chunks" (messages) and "message_bytes", and with the chain a
// "chain" object of the same three and its "expirations", "strikes" and
// "bars". Runs until killed. On SIGUSR1 it prints one line
// {"event": "cpu", "user_seconds": U, "system_seconds": S, "calls": C}: its
// own CPU time so far and the calls it has accepted, so that a harness can
// tell how much of a run the server itself cost.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <signal.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "beta_endpoints.pb.h"

namespace {

constexpr std::string_view kTradeMethod = "/BetaEndpoints.BetaOrvalisTerminal/GetStockHistoryTrade";
constexpr std::string_view kGreeksMethod = "/BetaEndpoints.BetaOrvalisTerminal/GetOptionHistoryGreeksAll";

struct Options {
  std::string messages_path;
  std::uint64_t repeat = 1;
  int status = 0;
  std::string message;
  std::optional<std::int64_t> retry_seconds;
  std::int32_t retry_nanos = 0;
  std::uint64_t day_rows = 0;  // 0: no trade history
  std::uint64_t chain_expirations = 0;  // 0: no greeks chain
  std::uint64_t chain_strikes = 40;
  std::uint64_t chain_bars = 391;
  std::uint64_t days = 20;
  std::string first_day = "20240102";
  bool weekends = false;  // the history's days include Saturdays and Sundays
  std::uint64_t chunk_rows = 10'000;
  std::uint64_t pace_us = 0;
  std::string tls_cert_path;
  std::string tls_key_path;
};

// Messages encoded once: the ResponseData bytes, and one buffer per message
// borrowing them.
struct Encoded {
  std::vector<std::string> bytes;
  std::vector<grpc::ByteBuffer> chunks;  // filled once no string moves any more
};

// One weekday of the histories.
struct Day {
  std::int32_t date = 0;                      // YYYYMMDD
  Encoded trades;                             // empty without the trade history
  std::vector<std::array<Encoded, 2>> chain;  // per expiration of the chain: calls, puts
};

// What every call gets. Immutable once the server starts, so the calls share
// it without a lock.
struct Script {
  std::string storage;                         // the file's bytes; the slices point into it
  std::vector<grpc::ByteBuffer> messages;      // one buffer per message, over `storage`
  std::uint64_t repeat = 1;
  grpc::Status final_status;
  std::set<std::string, std::less<>> methods;  // "/package.Service/Method"
  std::vector<Day> days;                       // ascending; empty without a history
  bool trades = false;                         // the days hold the trade history
  std::vector<std::int32_t> expirations;       // the chain's, ascending; empty without it
};

// Calls accepted so far, for the SIGUSR1 report.
std::atomic<std::uint64_t> g_calls{0};

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes_field(std::string& out, std::uint32_t number, std::string_view body) {
  put_varint(out, (std::uint64_t{number} << 3) | 2);
  put_varint(out, body.size());
  out.append(body);
}

// google.rpc.Status {code = 1, message = 2, details = 3 (Any)} with one
// google.rpc.RetryInfo {retry_delay = 1 (Duration)}. The two googleapis
// messages are written field by field (their schema is not packaged); the
// well-known Duration and Any come from the protobuf library.
std::string retry_status_details(int code, const std::string& message, std::int64_t seconds,
                                 std::int32_t nanos) {
  google::protobuf::Duration delay;
  delay.set_seconds(seconds);
  delay.set_nanos(nanos);
  std::string retry_info;
  put_bytes_field(retry_info, 1, delay.SerializeAsString());
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.rpc.RetryInfo");
  any.set_value(retry_info);
  std::string status;
  if (code != 0) {
    put_varint(status, 1 << 3);
    // int32 on the wire: a negative value is sign-extended to 64 bits.
    put_varint(status, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)));
  }
  if (!message.empty()) put_bytes_field(status, 2, message);
  put_bytes_field(status, 3, any.SerializeAsString());
  return status;
}

// A static slice borrows the bytes: the storage outlives the server, so
// sending a message never copies or reference-counts its payload.
grpc::ByteBuffer borrowed(const char* data, std::size_t len) {
  grpc::Slice slice(data, len, grpc::Slice::STATIC_SLICE);
  return grpc::ByteBuffer(&slice, 1);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool load_messages(const std::string& path, Script& script) {
  auto bytes = read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "grpc_cpp_server: cannot open %s\n", path.c_str());
    return false;
  }
  script.storage = std::move(*bytes);
  const std::string& s = script.storage;
  std::size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 4) {
      std::fprintf(stderr, "grpc_cpp_server: %s: truncated length prefix at byte %zu\n", path.c_str(), at);
      return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    const std::size_t len = std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 |
                            std::size_t{p[3]} << 24;
    at += 4;
    if (len > s.size() - at) {
      std::fprintf(stderr, "grpc_cpp_server: %s: message of %zu bytes past the end at byte %zu\n", path.c_str(), len,
                   at);
      return false;
    }
    script.messages.push_back(borrowed(s.data() + at, len));
    at += len;
  }
  return true;
}

// The server-streaming methods of the service, from the descriptor the
// generated code registers.
std::set<std::string, std::less<>> streaming_methods() {
  std::set<std::string, std::less<>> out;
  const auto* file = BetaEndpoints::ResponseData::descriptor()->file();
  const auto* service = file->FindServiceByName("BetaOrvalisTerminal");
  if (service == nullptr) return out;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (m->server_streaming() && !m->client_streaming()) out.insert("/" + service->full_name() + "/" + m->name());
  }
  return out;
}

// ---- the histories

// Exactly eight digits forming a valid calendar date.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(number(0, 4))},
                                        std::chrono::month{number(4, 2)}, std::chrono::day{number(6, 2)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::int32_t yyyymmdd(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return static_cast<std::int32_t>(int{ymd.year()} * 10000 + static_cast<int>(unsigned{ymd.month()}) * 100 +
                                   static_cast<int>(unsigned{ymd.day()}));
}

bool weekday(std::chrono::sys_days day) {
  const std::chrono::weekday wd{day};
  return wd != std::chrono::Saturday && wd != std::chrono::Sunday;
}

// The columns of decode_bench.py's trade chunks, in the same order.
constexpr std::array<const char*, 15> kTradeHeaders = {
    "ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4", "condition",
    "size", "exchange", "price", "condition_flags", "price_flags", "volume_type", "records_back", "date"};
constexpr int kZstdLevel = 3;
// The client's default message cap; a larger table is still sent, with a
// warning, since a client may raise its cap.
constexpr std::size_t kDefaultClientCap = 4'194'304;

// The made-up trades of one day. Values vary like decode_bench.py's rows so
// that zstd has as much to do; the times spread evenly over 09:30 to 16:00.
class TradeRows {
 public:
  TradeRows(std::int32_t date, std::uint64_t rows) : date_(date), rows_(rows), rnd_(static_cast<std::uint64_t>(date)) {}

  void append(BetaEndpoints::DataValueList& row) {
    constexpr std::uint64_t kOpen = 34'200'000, kSession = 23'400'000;
    const std::uint64_t ms = kOpen + at_ * kSession / rows_;
    ++at_;
    price_ = std::max<std::int32_t>(1, price_ + pick(-50, 50));
    static constexpr std::int64_t kExt[] = {255, 0, 12}, kCond[] = {0, 0, 0, 115, 95}, kExch[] = {1, 4, 7, 57, 65},
                                  kSize[] = {1, 5, 10, 100, 200};
    const std::int64_t size = pick(0, 5) < 5 ? kSize[pick(0, 4)] : pick(1, 5000);
    number(row, static_cast<std::int64_t>(ms));
    number(row, static_cast<std::int64_t>(1'000'000 + at_));
    number(row, kExt[pick(0, 2)]);
    number(row, 255);
    number(row, 255);
    number(row, 255);
    number(row, kCond[pick(0, 4)]);
    number(row, size);
    number(row, kExch[pick(0, 4)]);
    auto* price = row.add_values()->mutable_price();
    price->set_value(price_);
    price->set_type(6);
    for (int i = 0; i < 4; ++i) number(row, 0);
    number(row, date_);
  }

 private:
  static void number(BetaEndpoints::DataValueList& row, std::int64_t v) { row.add_values()->set_number(v); }
  std::int32_t pick(std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rnd_); }

  std::int32_t date_;
  std::uint64_t rows_;
  std::uint64_t at_ = 0;
  std::int32_t price_ = 1'502'500;
  std::mt19937_64 rnd_;
};

// GreeksAllTick's columns in the tick table's order, then the contract's
// root, expiration, strike and right.
constexpr std::array<const char*, 32> kGreeksHeaders = {
    "ms_of_day", "bid", "ask", "implied_volatility", "delta", "gamma", "theta", "vega", "rho", "iv_error", "vanna",
    "charm", "vomma", "veta", "speed", "zomma", "color", "ultima", "d1", "d2", "dual_delta", "dual_gamma", "epsilon",
    "lambda", "vera", "underlying_ms_of_day", "underlying_price", "date", "root", "expiration", "strike", "right"};
constexpr const char* kChainRoot = "SPY";
constexpr std::int32_t kFirstStrikeCents = 40'000, kStrikeStepCents = 500;

// The greeks of one contract's first bar, in millionths, drawn from [lo, hi]
// and signed by the contract's side: a call's by call_sign, a put's by
// put_sign (so a put's delta and rho come out negative, a theta always).
struct GreekRange {
  std::int32_t lo, hi;
  std::int32_t call_sign, put_sign;
};
constexpr std::array<GreekRange, 22> kGreekRanges = {{
    {120'000, 450'000, 1, 1},         // implied_volatility
    {10'000, 990'000, 1, -1},         // delta
    {100, 60'000, 1, 1},              // gamma
    {50'000, 900'000, -1, -1},        // theta
    {10'000, 600'000, 1, 1},          // vega
    {1'000, 300'000, 1, -1},          // rho
    {0, 2'000, 1, 1},                 // iv_error
    {-50'000, 50'000, 1, 1},          // vanna
    {-20'000, 20'000, 1, 1},          // charm
    {0, 400'000, 1, 1},               // vomma
    {-100'000, 100'000, 1, 1},        // veta
    {-2'000, 2'000, 1, 1},            // speed
    {-5'000, 5'000, 1, 1},            // zomma
    {-3'000, 3'000, 1, 1},            // color
    {-500'000, 500'000, 1, 1},        // ultima
    {-2'500'000, 2'500'000, 1, 1},    // d1
    {-2'500'000, 2'500'000, 1, 1},    // d2
    {10'000, 990'000, -1, 1},         // dual_delta
    {100, 60'000, 1, 1},              // dual_gamma
    {1'000, 300'000, -1, 1},          // epsilon
    {1'000'000, 30'000'000, 1, -1},   // lambda
    {-10'000, 10'000, 1, 1},          // vera
}};

// The made-up one-minute greeks of one expiration's calls or puts on one
// day: strike by strike, each strike's bars in time. Every contract starts
// from its own draw and drifts a little from bar to bar, so that zstd has
// about as much to do as with real greeks; the underlying's minute prices
// are the day's, the same for every contract.
class GreeksRows {
 public:
  GreeksRows(std::int32_t date, std::int32_t expiration, bool put, std::uint64_t strikes, std::uint64_t bars)
      : date_(date),
        expiration_(expiration),
        put_(put),
        strikes_(strikes),
        bars_(bars),
        rnd_(static_cast<std::uint64_t>(date) * 1'000'003 + static_cast<std::uint64_t>(expiration) * 2 + put) {
    std::mt19937_64 day_rnd(static_cast<std::uint64_t>(date));
    std::int32_t cents = kFirstStrikeCents + kStrikeStepCents * static_cast<std::int32_t>(strikes / 2);
    underlying_.reserve(bars);
    for (std::uint64_t b = 0; b < bars; ++b) {
      cents = std::max<std::int32_t>(100, cents + std::uniform_int_distribution<std::int32_t>(-25, 25)(day_rnd));
      underlying_.push_back(cents);
    }
  }

  std::uint64_t rows() const { return strikes_ * bars_; }

  void append(BetaEndpoints::DataValueList& row) {
    constexpr std::int64_t kOpen = 34'200'000, kMinute = 60'000;
    const std::uint64_t strike = at_ / bars_, bar = at_ % bars_;
    ++at_;
    const std::int32_t strike_cents = kFirstStrikeCents + kStrikeStepCents * static_cast<std::int32_t>(strike);
    if (bar == 0) {
      for (std::size_t k = 0; k < kGreekRanges.size(); ++k) {
        const GreekRange& r = kGreekRanges[k];
        greeks_[k] = pick(r.lo, r.hi) * (put_ ? r.put_sign : r.call_sign);
      }
    } else {
      for (auto& g : greeks_) g += pick(-1 - std::abs(g) / 200, 1 + std::abs(g) / 200);
    }
    const std::int32_t under = underlying_[bar];
    const std::int32_t intrinsic = std::max(0, put_ ? strike_cents - under : under - strike_cents);
    const std::int32_t bid = intrinsic + pick(5, 800);
    const std::int64_t ms = kOpen + static_cast<std::int64_t>(bar) * kMinute;
    number(row, ms);
    price(row, bid, 8);
    price(row, bid + pick(1, 20), 8);
    for (const std::int32_t g : greeks_) price(row, g, 4);
    number(row, ms);
    price(row, under, 8);
    number(row, date_);
    row.add_values()->set_text(kChainRoot);
    number(row, expiration_);
    price(row, strike_cents * 10, 7);
    row.add_values()->set_text(put_ ? "P" : "C");
  }

 private:
  static void number(BetaEndpoints::DataValueList& row, std::int64_t v) { row.add_values()->set_number(v); }
  static void price(BetaEndpoints::DataValueList& row, std::int32_t value, std::int32_t type) {
    auto* p = row.add_values()->mutable_price();
    p->set_value(value);
    p->set_type(type);
  }
  std::int32_t pick(std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rnd_); }

  std::int32_t date_;
  std::int32_t expiration_;
  bool put_;
  std::uint64_t strikes_;
  std::uint64_t bars_;
  std::uint64_t at_ = 0;
  std::array<std::int32_t, kGreekRanges.size()> greeks_{};
  std::vector<std::int32_t> underlying_;  // cents, one per bar
  std::mt19937_64 rnd_;
};

// One ResponseData: `table` zstd-compressed, with its algorithm, level and
// original size.
std::optional<std::string> compressed_chunk(const std::string& table, ZSTD_CCtx* cctx) {
  if (table.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::string frame(ZSTD_compressBound(table.size()), '\0');
  const std::size_t n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), table.data(), table.size(), kZstdLevel);
  if (ZSTD_isError(n)) return std::nullopt;
  frame.resize(n);
  BetaEndpoints::ResponseData out;
  out.set_compressed_data(std::move(frame));
  out.mutable_compression_description()->set_algo(1);
  out.mutable_compression_description()->set_level(kZstdLevel);
  out.set_original_size(static_cast<std::int32_t>(table.size()));
  return out.SerializeAsString();
}

// `rows` rows of `source` into `out`, in messages of up to `chunk_rows`
// rows, each a DataTable carrying every header (a message may come first
// in one call and later in another).
template <class Rows, std::size_t N>
bool encode_rows(Encoded& out, const std::array<const char*, N>& headers, Rows& source, std::uint64_t rows,
                 std::uint64_t chunk_rows, ZSTD_CCtx* cctx) {
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t n = std::min(chunk_rows, rows - done);
    google::protobuf::Arena arena;
    auto* table = google::protobuf::Arena::CreateMessage<BetaEndpoints::DataTable>(&arena);
    for (const char* h : headers) table->add_headers(h);
    table->mutable_data_table()->Reserve(static_cast<int>(n));
    for (std::uint64_t i = 0; i < n; ++i) source.append(*table->add_data_table());
    const std::string raw = table->SerializeAsString();
    if (raw.size() > kDefaultClientCap) {
      std::fprintf(stderr, "grpc_cpp_server: a table of %zu bytes is over a client's default cap of %zu\n",
                   raw.size(), kDefaultClientCap);
    }
    auto chunk = compressed_chunk(raw, cctx);
    if (!chunk) return false;
    out.bytes.push_back(std::move(*chunk));
    done += n;
  }
  return true;
}

// `n` weekdays (or days) from the first one on or after `first`, the chain's
// Fridays after them, then every day's messages, encoded on every core.
bool build_histories(const Options& o, Script& script) {
  const auto first = parse_day(o.first_day);
  if (!first) {
    std::fprintf(stderr, "grpc_cpp_server: --first-day %s is not a YYYYMMDD date\n", o.first_day.c_str());
    return false;
  }
  auto last = *first;
  for (auto d = *first; script.days.size() < o.days; d += std::chrono::days{1}) {
    if (o.weekends || weekday(d)) {
      script.days.push_back(Day{yyyymmdd(d), {}, {}});
      last = d;
    }
  }
  for (auto d = last + std::chrono::days{1}; script.expirations.size() < o.chain_expirations;
       d += std::chrono::days{1}) {
    if (std::chrono::weekday{d} == std::chrono::Friday) script.expirations.push_back(yyyymmdd(d));
  }
  script.trades = o.day_rows > 0;

  // One job per day's trades and per day, expiration and side of the chain;
  // the days are in place, so the jobs' references hold.
  std::vector<std::function<bool(ZSTD_CCtx*)>> jobs;
  for (Day& day : script.days) {
    day.chain.resize(script.expirations.size());
    if (script.trades) {
      jobs.emplace_back([&day, &o](ZSTD_CCtx* cctx) {
        TradeRows source(day.date, o.day_rows);
        return encode_rows(day.trades, kTradeHeaders, source, o.day_rows, o.chunk_rows, cctx);
      });
    }
    for (std::size_t e = 0; e < script.expirations.size(); ++e) {
      for (const bool put : {false, true}) {
        jobs.emplace_back([&day, &o, e, put, expiration = script.expirations[e]](ZSTD_CCtx* cctx) {
          GreeksRows source(day.date, expiration, put, o.chain_strikes, o.chain_bars);
          return encode_rows(day.chain[e][put ? 1 : 0], kGreeksHeaders, source, source.rows(), o.chunk_rows, cctx);
        });
      }
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!cctx) {
      failed = true;
      return;
    }
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      if (!jobs[i](cctx.get())) failed = true;
    }
  };
  std::vector<std::thread> workers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                                           std::max<std::size_t>(jobs.size(), 1)));
  for (auto& w : workers) w = std::thread(work);
  for (auto& w : workers) w.join();
  if (failed) {
    std::fprintf(stderr, "grpc_cpp_server: could not encode the histories\n");
    return false;
  }
  // Only now that no string moves any more.
  auto borrow = [](Encoded& e) {
    for (const auto& b : e.bytes) e.chunks.push_back(borrowed(b.data(), b.size()));
  };
  for (Day& day : script.days) {
    borrow(day.trades);
    for (auto& sides : day.chain) {
      for (auto& side : sides) borrow(side);
    }
  }
  return true;
}

template <class Request>
grpc::Status parse_request(grpc::ByteBuffer& buffer, Request& out) {
  grpc::ProtoBufferReader reader(&buffer);
  if (!out.ParseFromZeroCopyStream(&reader)) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "the request does not parse"};
  }
  return grpc::Status::OK;
}

// The days a history query names: its `date`, or `start_date` to
// `end_date`, both ends included.
template <class Query>
grpc::Status day_range(const Query& q, std::int32_t& lo, std::int32_t& hi) {
  const std::string& from = q.has_date() ? q.date() : q.start_date();
  const std::string& to = q.has_date() ? q.date() : q.end_date();
  const auto first = parse_day(from);
  const auto last = parse_day(to);
  if (!first || !last) return {grpc::StatusCode::INVALID_ARGUMENT, "no YYYYMMDD date or start_date/end_date"};
  if (*last < *first) return {grpc::StatusCode::INVALID_ARGUMENT, "end_date before start_date"};
  lo = yyyymmdd(*first);
  hi = yyyymmdd(*last);
  return grpc::Status::OK;
}

// The messages of the days a trade request names, day by day.
grpc::Status trade_window(const Script& script, grpc::ByteBuffer& request,
                          std::vector<const grpc::ByteBuffer*>& out) {
  BetaEndpoints::StockHistoryTradeRequest parsed;
  if (grpc::Status s = parse_request(request, parsed); !s.ok()) return s;
  std::int32_t lo = 0, hi = 0;
  if (grpc::Status s = day_range(parsed.params(), lo, hi); !s.ok()) return s;
  for (const Day& day : script.days) {
    if (day.date < lo || day.date > hi) continue;
    for (const auto& chunk : day.trades.chunks) out.push_back(&chunk);
  }
  return grpc::Status::OK;
}

// The messages of the chain's contracts a greeks request names, on the days
// it names: day by day, expiration by expiration, calls then puts.
grpc::Status greeks_window(const Script& script, grpc::ByteBuffer& request,
                           std::vector<const grpc::ByteBuffer*>& out) {
  BetaEndpoints::OptionHistoryGreeksAllRequest parsed;
  if (grpc::Status s = parse_request(request, parsed); !s.ok()) return s;
  const auto& q = parsed.params();
  std::int32_t lo = 0, hi = 0;
  if (grpc::Status s = day_range(q, lo, hi); !s.ok()) return s;
  const auto& contract = q.contract_spec();
  const std::string right = contract.has_right() ? contract.right() : std::string();
  bool sides[2] = {true, true};
  if (right == "call") {
    sides[1] = false;
  } else if (right == "put") {
    sides[0] = false;
  } else if (!right.empty() && right != "both") {
    return {grpc::StatusCode::INVALID_ARGUMENT, "right must be call, put or both, not " + right};
  }
  if (contract.has_strike() && !contract.strike().empty() && contract.strike() != "*") {
    return {grpc::StatusCode::INVALID_ARGUMENT, "this chain is served for every strike (\"*\") only"};
  }
  std::optional<std::int32_t> only;
  if (contract.expiration() != "*") {
    const auto day = parse_day(contract.expiration());
    if (!day) return {grpc::StatusCode::INVALID_ARGUMENT, "expiration must be \"*\" or YYYYMMDD"};
    only = yyyymmdd(*day);
  }
  for (const Day& day : script.days) {
    if (day.date < lo || day.date > hi) continue;
    for (std::size_t e = 0; e < script.expirations.size(); ++e) {
      if (only && *only != script.expirations[e]) continue;
      for (int side = 0; side < 2; ++side) {
        if (!sides[side]) continue;
        for (const auto& chunk : day.chain[e][side].chunks) out.push_back(&chunk);
      }
    }
  }
  return grpc::Status::OK;
}

// ---- calls

// Runs callbacks a fixed gap after they were handed in, on a thread of its
// own, so that a paced call never holds one of gRPC's callback threads while
// it waits. The gap is the same for every callback, so they fall due in the
// order they came.
class Pacer {
 public:
  explicit Pacer(std::chrono::microseconds gap) : gap_(gap), thread_([this] { run(); }) {}
  ~Pacer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  void after_gap(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      due_.emplace_back(std::chrono::steady_clock::now() + gap_, std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !due_.empty(); });
      if (stop_) return;
      const auto when = due_.front().first;
      if (cv_.wait_until(lock, when, [&] { return stop_; })) return;
      auto f = std::move(due_.front().second);
      due_.pop_front();
      // The callback starts a write, which may call back into after_gap.
      lock.unlock();
      f();
      lock.lock();
    }
  }

  const std::chrono::microseconds gap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> due_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

// The messages a request gets from a history, in order; a request the
// history cannot answer gets the status instead.
using Window = grpc::Status (*)(const Script&, grpc::ByteBuffer&, std::vector<const grpc::ByteBuffer*>&);

// One call: read the request, write its messages one at a time (each write
// starts when the previous one is done, as the callback API requires; with a
// pacer, a gap later), then finish with the script's status. A failed write
// means the client went away.
class Replay final : public grpc::ServerGenericBidiReactor {
 public:
  Replay(const grpc::GenericCallbackServerContext& ctx, const Script& script, Pacer* pacer)
      : script_(script), pacer_(pacer) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (!script_.methods.contains(ctx.method())) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx.method()));
      return;
    }
    if (script_.trades && ctx.method() == kTradeMethod) {
      window_ = &trade_window;
    } else if (!script_.expirations.empty() && ctx.method() == kGreeksMethod) {
      window_ = &greeks_window;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    if (window_ != nullptr) {
      grpc::Status s = window_(script_, request_, order_);
      if (!s.ok()) {
        Finish(std::move(s));
        return;
      }
      total_ = order_.size();
    } else if (!script_.messages.empty()) {
      for (const auto& m : script_.messages) order_.push_back(&m);
      total_ = order_.size() * script_.repeat;
    }
    write_next();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    // No gap after the last message: the status goes at once.
    if (pacer_ != nullptr && sent_ < total_) {
      pacer_->after_gap([this] { write_next(); });
    } else {
      write_next();
    }
  }

  void OnDone() override { delete this; }

 private:
  void write_next() {
    if (sent_ == total_) {
      Finish(script_.final_status);
      return;
    }
    const grpc::ByteBuffer* next = order_[sent_ % order_.size()];
    ++sent_;
    StartWrite(next);
  }

  const Script& script_;
  Pacer* pacer_;
  Window window_ = nullptr;  // none: the script's messages
  grpc::ByteBuffer request_;
  std::vector<const grpc::ByteBuffer*> order_;  // sent in turn, round after round
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
};

class ReplayService final : public grpc::CallbackGenericService {
 public:
  ReplayService(const Script& script, Pacer* pacer) : script_(script), pacer_(pacer) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Replay(*ctx, script_, pacer_);
  }

 private:
  const Script& script_;
  Pacer* pacer_;
};

// Answers every SIGUSR1 with the CPU time of the whole process (every gRPC
// thread included) and the calls so far. The signal is blocked in every
// thread and taken here by sigwait, so the report is written by an ordinary
// thread, never by a signal handler.
void report_cpu_on_sigusr1(sigset_t signals) {
  std::thread([signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0 || sig != SIGUSR1) continue;
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
      std::printf("{\"event\": \"cpu\", \"user_seconds\": %.6f, \"system_seconds\": %.6f, \"calls\": %llu}\n",
                  seconds(u.ru_utime), seconds(u.ru_stime),
                  static_cast<unsigned long long>(g_calls.load(std::memory_order_relaxed)));
      std::fflush(stdout);
    }
  }).detach();
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[i + 1];
    if (key == "--messages") {
      o.messages_path = value;
    } else if (key == "--repeat") {
      o.repeat = std::strtoull(value, nullptr, 10);
    } else if (key == "--status") {
      o.status = std::atoi(value);
    } else if (key == "--message") {
      o.message = value;
    } else if (key == "--retry-seconds") {
      o.retry_seconds = std::strtoll(value, nullptr, 10);
    } else if (key == "--retry-nanos") {
      o.retry_nanos = static_cast<std::int32_t>(std::strtol(value, nullptr, 10));
    } else if (key == "--day-rows") {
      o.day_rows = std::strtoull(value, nullptr, 10);
    } else if (key == "--chain-expirations") {
      o.chain_expirations = std::strtoull(value, nullptr, 10);
    } else if (key == "--chain-strikes") {
      o.chain_strikes = std::strtoull(value, nullptr, 10);
    } else if (key == "--chain-bars") {
      o.chain_bars = std::strtoull(value, nullptr, 10);
    } else if (key == "--days") {
      o.days = std::strtoull(value, nullptr, 10);
    } else if (key == "--first-day") {
      o.first_day = value;
    } else if (key == "--weekends") {
      if (std::string_view(value) != "0" && std::string_view(value) != "1") return std::nullopt;
      o.weekends = std::string_view(value) == "1";
    } else if (key == "--chunk-rows") {
      o.chunk_rows = std::strtoull(value, nullptr, 10);
    } else if (key == "--pace-us") {
      o.pace_us = std::strtoull(value, nullptr, 10);
    } else if (key == "--tls-cert") {
      o.tls_cert_path = value;
    } else if (key == "--tls-key") {
      o.tls_key_path = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.status < 0 || o.status > 16) return std::nullopt;
  // Bounds that keep the histories' encoding finite and their sizes in range
  // (a chain's strikes stay inside a price cell).
  if ((o.day_rows > 0 || o.chain_expirations > 0) &&
      (o.days < 1 || o.days > 10'000 || o.chunk_rows < 1 || o.chunk_rows > 1'000'000)) {
    return std::nullopt;
  }
  if (o.chain_expirations > 0 && (o.chain_expirations > 100 || o.chain_strikes < 1 || o.chain_strikes > 10'000 ||
                                  o.chain_bars < 1 || o.chain_bars > 1'440)) {
    return std::nullopt;
  }
  if (o.pace_us > 60'000'000) return std::nullopt;
  if (o.tls_cert_path.empty() != o.tls_key_path.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the reporter ever takes the signal.
  sigset_t report_signals;
  sigemptyset(&report_signals);
  sigaddset(&report_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &report_signals, nullptr);

  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: grpc_cpp_server [--messages FILE] [--repeat N] [--status CODE] [--message TEXT]"
                 " [--retry-seconds S] [--retry-nanos NS] [--day-rows K] [--chain-expirations E"
                 " [--chain-strikes S] [--chain-bars B]] [--days N] [--first-day YYYYMMDD] [--weekends 0|1]"
                 " [--chunk-rows C] [--pace-us P] [--tls-cert PEM --tls-key PEM]\n");
    return 2;
  }
  Script script;
  script.repeat = options->repeat;
  if (!options->messages_path.empty() && !load_messages(options->messages_path, script)) return 1;
  if ((options->day_rows > 0 || options->chain_expirations > 0) && !build_histories(*options, script)) return 1;
  const auto code = static_cast<grpc::StatusCode>(options->status);
  if (options->retry_seconds) {
    script.final_status = grpc::Status(
        code, options->message,
        retry_status_details(options->status, options->message, *options->retry_seconds, options->retry_nanos));
  } else {
    script.final_status = grpc::Status(code, options->message);
  }
  script.methods = streaming_methods();
  if (script.methods.empty()) {
    std::fprintf(stderr, "grpc_cpp_server: the schema has no streaming method of BetaOrvalisTerminal\n");
    return 1;
  }

  std::optional<Pacer> pacer;
  if (options->pace_us > 0) pacer.emplace(std::chrono::microseconds(options->pace_us));
  ReplayService service(script, pacer ? &*pacer : nullptr);
  grpc::ServerBuilder builder;
  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options->tls_cert_path.empty()) {
    const auto cert = read_file(options->tls_cert_path), key = read_file(options->tls_key_path);
    if (!cert || !key) {
      std::fprintf(stderr, "grpc_cpp_server: cannot read %s or %s\n", options->tls_cert_path.c_str(),
                   options->tls_key_path.c_str());
      return 1;
    }
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(tls);
  }
  builder.AddListeningPort("127.0.0.1:0", credentials, &port);
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "grpc_cpp_server: could not listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("{\"event\": \"ready\", \"port\": %d", port);
  if (!script.days.empty()) {
    std::printf(", \"days\": [%d", script.days.front().date);
    for (std::size_t i = 1; i < script.days.size(); ++i) std::printf(", %d", script.days[i].date);
    std::printf("]");
  }
  // Messages and their bytes over every day of one history.
  auto sizes = [&script](auto&& each_day) {
    std::size_t chunks = 0, bytes = 0;
    for (const Day& day : script.days) {
      each_day(day, [&](const Encoded& e) {
        chunks += e.bytes.size();
        for (const auto& b : e.bytes) bytes += b.size();
      });
    }
    return std::pair{chunks, bytes};
  };
  if (script.trades) {
    const auto [chunks, bytes] = sizes([](const Day& day, auto&& add) { add(day.trades); });
    std::printf(", \"rows\": %llu, \"chunks\": %zu, \"message_bytes\": %zu",
                static_cast<unsigned long long>(options->day_rows * script.days.size()), chunks, bytes);
  }
  if (!script.expirations.empty()) {
    const auto [chunks, bytes] = sizes([](const Day& day, auto&& add) {
      for (const auto& sides : day.chain) {
        for (const auto& side : sides) add(side);
      }
    });
    const std::uint64_t rows =
        script.days.size() * script.expirations.size() * 2 * options->chain_strikes * options->chain_bars;
    std::printf(", \"chain\": {\"rows\": %llu, \"chunks\": %zu, \"message_bytes\": %zu, \"expirations\": [%d",
                static_cast<unsigned long long>(rows), chunks, bytes, script.expirations.front());
    for (std::size_t i = 1; i < script.expirations.size(); ++i) std::printf(", %d", script.expirations[i]);
    std::printf("], \"strikes\": %llu, \"bars\": %llu}", static_cast<unsigned long long>(options->chain_strikes),
                static_cast<unsigned long long>(options->chain_bars));
  }
  std::printf("}\n");
  std::fflush(stdout);
  report_cpu_on_sigusr1(report_signals);
  server->Wait();
  return 0;
}
