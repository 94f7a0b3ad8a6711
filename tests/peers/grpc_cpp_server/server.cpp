// A gRPC C++ server that replays pre-encoded response messages: the fast
// peer of the benchmarks (a Python server cannot feed a client fast enough to
// measure it) and an independent gRPC implementation for the interop tests.
//
//   grpc_cpp_server [--messages FILE] [--repeat N] [--status CODE]
//                   [--message TEXT] [--retry-seconds S] [--retry-nanos NS]
//                   [--day-rows K [--days N] [--first-day YYYYMMDD]
//                    [--chunk-rows C]] [--pace-us P]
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
// With --day-rows, GetStockHistoryTrade answers from a trade history
// instead: N weekdays (default 20) from the first weekday on or after
// YYYYMMDD (default 20240102), K trades each, in messages of C rows (default
// 10000) shaped like decode_bench.py's chunks: a DataTable of the 15 trade
// columns, zstd level 3. Every day's messages are encoded once at start-up,
// so a call costs the server no more than the existing replay. A call gets,
// day by day, the messages of the days its request names (`date`, or
// `start_date` to `end_date`, YYYYMMDD, both ends included; the symbol is not
// read), then the final status above. A day without trades sends nothing.
//
// With --pace-us every call waits P microseconds after each message before
// it writes the next, as a server reading its storage would: concurrent
// calls then add up where a single one cannot.
//
// Listens on 127.0.0.1 on a port the system picks and prints one line
// {"event": "ready", "port": N} on stdout once it accepts calls, like the
// Python peers (with the trade history, also its days, rows, messages and
// their bytes). Runs until killed. On SIGUSR1 it prints one line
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

struct Options {
  std::string messages_path;
  std::uint64_t repeat = 1;
  int status = 0;
  std::string message;
  std::optional<std::int64_t> retry_seconds;
  std::int32_t retry_nanos = 0;
  std::uint64_t day_rows = 0;  // 0: no trade history
  std::uint64_t days = 20;
  std::string first_day = "20240102";
  std::uint64_t chunk_rows = 10'000;
  std::uint64_t pace_us = 0;
};

// One weekday of the trade history: its messages, encoded once.
struct Day {
  std::int32_t date = 0;                 // YYYYMMDD
  std::vector<std::string> encoded;      // the ResponseData bytes; the slices point into them
  std::vector<grpc::ByteBuffer> chunks;  // one buffer per message, over `encoded`
};

// What every call gets. Immutable once the server starts, so the calls share
// it without a lock.
struct Script {
  std::string storage;                         // the file's bytes; the slices point into it
  std::vector<grpc::ByteBuffer> messages;      // one buffer per message, over `storage`
  std::uint64_t repeat = 1;
  grpc::Status final_status;
  std::set<std::string, std::less<>> methods;  // "/package.Service/Method"
  std::vector<Day> days;                       // ascending; empty without the trade history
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

bool load_messages(const std::string& path, Script& script) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "grpc_cpp_server: cannot open %s\n", path.c_str());
    return false;
  }
  script.storage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// ---- the trade history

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

bool encode_day(Day& day, std::uint64_t rows, std::uint64_t chunk_rows) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return false;
  TradeRows source(day.date, rows);
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t n = std::min(chunk_rows, rows - done);
    google::protobuf::Arena arena;
    auto* table = google::protobuf::Arena::CreateMessage<BetaEndpoints::DataTable>(&arena);
    for (const char* h : kTradeHeaders) table->add_headers(h);
    table->mutable_data_table()->Reserve(static_cast<int>(n));
    for (std::uint64_t i = 0; i < n; ++i) source.append(*table->add_data_table());
    const std::string raw = table->SerializeAsString();
    if (raw.size() > kDefaultClientCap) {
      std::fprintf(stderr, "grpc_cpp_server: a table of %zu bytes is over a client's default cap of %zu\n",
                   raw.size(), kDefaultClientCap);
    }
    auto chunk = compressed_chunk(raw, cctx.get());
    if (!chunk) return false;
    day.encoded.push_back(std::move(*chunk));
    done += n;
  }
  return true;
}

// `n` weekdays from the first one on or after `first`, encoded on every core.
bool build_history(const Options& o, Script& script) {
  const auto first = parse_day(o.first_day);
  if (!first) {
    std::fprintf(stderr, "grpc_cpp_server: --first-day %s is not a YYYYMMDD date\n", o.first_day.c_str());
    return false;
  }
  for (auto d = *first; script.days.size() < o.days; d += std::chrono::days{1}) {
    if (weekday(d)) script.days.push_back(Day{yyyymmdd(d), {}, {}});
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < script.days.size();) {
      if (!encode_day(script.days[i], o.day_rows, o.chunk_rows)) failed = true;
    }
  };
  std::vector<std::thread> workers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, script.days.size()));
  for (auto& w : workers) w = std::thread(work);
  for (auto& w : workers) w.join();
  if (failed) {
    std::fprintf(stderr, "grpc_cpp_server: could not encode the trade history\n");
    return false;
  }
  // Only now that no string moves any more.
  for (auto& day : script.days) {
    for (const auto& e : day.encoded) day.chunks.push_back(borrowed(e.data(), e.size()));
  }
  return true;
}

// The messages of the days a trade request names, day by day.
grpc::Status trade_window(const Script& script, grpc::ByteBuffer& request,
                          std::vector<const grpc::ByteBuffer*>& out) {
  BetaEndpoints::StockHistoryTradeRequest parsed;
  grpc::ProtoBufferReader reader(&request);
  if (!parsed.ParseFromZeroCopyStream(&reader)) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "the request does not parse"};
  }
  const auto& q = parsed.params();
  const std::string& from = q.has_date() ? q.date() : q.start_date();
  const std::string& to = q.has_date() ? q.date() : q.end_date();
  const auto first = parse_day(from);
  const auto last = parse_day(to);
  if (!first || !last) return {grpc::StatusCode::INVALID_ARGUMENT, "no YYYYMMDD date or start_date/end_date"};
  if (*last < *first) return {grpc::StatusCode::INVALID_ARGUMENT, "end_date before start_date"};
  const std::int32_t lo = yyyymmdd(*first), hi = yyyymmdd(*last);
  for (const Day& day : script.days) {
    if (day.date < lo || day.date > hi) continue;
    for (const auto& chunk : day.chunks) out.push_back(&chunk);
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
    from_history_ = !script_.days.empty() && ctx.method() == kTradeMethod;
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    if (from_history_) {
      grpc::Status s = trade_window(script_, request_, order_);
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
  bool from_history_ = false;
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
    } else if (key == "--days") {
      o.days = std::strtoull(value, nullptr, 10);
    } else if (key == "--first-day") {
      o.first_day = value;
    } else if (key == "--chunk-rows") {
      o.chunk_rows = std::strtoull(value, nullptr, 10);
    } else if (key == "--pace-us") {
      o.pace_us = std::strtoull(value, nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (o.status < 0 || o.status > 16) return std::nullopt;
  // Bounds that keep the history's encoding finite and its sizes in range.
  if (o.day_rows > 0 && (o.days < 1 || o.days > 10'000 || o.chunk_rows < 1 || o.chunk_rows > 1'000'000)) {
    return std::nullopt;
  }
  if (o.pace_us > 60'000'000) return std::nullopt;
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
                 " [--retry-seconds S] [--retry-nanos NS] [--day-rows K [--days N] [--first-day YYYYMMDD]"
                 " [--chunk-rows C]] [--pace-us P]\n");
    return 2;
  }
  Script script;
  script.repeat = options->repeat;
  if (!options->messages_path.empty() && !load_messages(options->messages_path, script)) return 1;
  if (options->day_rows > 0 && !build_history(*options, script)) return 1;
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
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "grpc_cpp_server: could not listen on 127.0.0.1\n");
    return 1;
  }
  if (script.days.empty()) {
    std::printf("{\"event\": \"ready\", \"port\": %d}\n", port);
  } else {
    std::size_t chunks = 0, bytes = 0;
    for (const auto& day : script.days) {
      chunks += day.encoded.size();
      for (const auto& e : day.encoded) bytes += e.size();
    }
    std::printf("{\"event\": \"ready\", \"port\": %d, \"days\": [%d", port, script.days.front().date);
    for (std::size_t i = 1; i < script.days.size(); ++i) std::printf(", %d", script.days[i].date);
    std::printf("], \"rows\": %llu, \"chunks\": %zu, \"message_bytes\": %zu}\n",
                static_cast<unsigned long long>(options->day_rows * script.days.size()), chunks, bytes);
  }
  std::fflush(stdout);
  report_cpu_on_sigusr1(report_signals);
  server->Wait();
  return 0;
}
