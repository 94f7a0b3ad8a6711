// The gRPC C++ side of bench/request_bench.py: one stock_history_trade
// request written the way a C++ user of the gRPC C++ library would write it,
// from the bytes on the socket to typed rows.
//
//   grpc_cpp_client_bench --port P [--rows N] [--runs R] [--symbol S]
//
// Each run opens a fresh insecure channel and waits until it is connected,
// then starts the clock: the generated stub's GetStockHistoryTrade, every
// ResponseData read by the stub, its payload zstd-decompressed (one reused
// decompression context), parsed as a DataTable into a protobuf Arena, and
// every row copied into a plain struct of the 15 trade columns. The clock
// stops once the call's status is read. Prints one JSON line per run:
// {"rows": ..., "chunks": ..., "seconds": ..., "peak_rss_kib": ...}. With
// --rows the row count is checked. Exits non-zero on any failure.

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <zstd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beta_endpoints.grpc.pb.h"
#include "beta_endpoints.pb.h"
#include "../../../bench/harness.hpp"

namespace {

using BetaEndpoints::DataTable;
using BetaEndpoints::DataValue;

// The 15 columns a trade response carries, in wire order.
constexpr std::array<std::string_view, 15> kColumns = {
    "ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4", "condition",
    "size", "exchange", "price", "condition_flags", "price_flags", "volume_type", "records_back", "date"};
constexpr std::size_t kPriceColumn = 9;

struct TradeRow {
  std::int32_t ms_of_day = 0;
  std::int32_t sequence = 0;
  std::int32_t ext_condition1 = 0;
  std::int32_t ext_condition2 = 0;
  std::int32_t ext_condition3 = 0;
  std::int32_t ext_condition4 = 0;
  std::int32_t condition = 0;
  std::int32_t size = 0;
  std::int32_t exchange = 0;
  double price = 0;
  std::int32_t condition_flags = 0;
  std::int32_t price_flags = 0;
  std::int32_t volume_type = 0;
  std::int32_t records_back = 0;
  std::int32_t date = 0;
};

// Price types 1..9 divide by 10^(10 - type), 10..19 multiply by
// 10^(type - 10); 0 is no price.
constexpr std::array<double, 20> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                           1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

struct Options {
  std::uint16_t port = 0;
  std::optional<std::uint64_t> rows;
  int runs = 1;
  std::string symbol = "AAPL";
};

struct RunResult {
  std::uint64_t rows = 0;
  std::uint64_t chunks = 0;
  double seconds = 0;
  std::string error;  // empty on success
};

// A null cell reads as 0; any other kind than a number is a failure.
inline bool read_i32(const DataValue& v, std::int32_t& out) {
  switch (v.data_type_case()) {
    case DataValue::kNumber: {
      const std::int64_t n = v.number();
      if (n < INT32_MIN || n > INT32_MAX) return false;
      out = static_cast<std::int32_t>(n);
      return true;
    }
    case DataValue::kNull:
      out = 0;
      return true;
    default:
      return false;
  }
}

inline bool read_price(const DataValue& v, double& out) {
  switch (v.data_type_case()) {
    case DataValue::kPrice: {
      const auto& p = v.price();
      const std::int32_t type = p.type();
      if (type < 0 || type > 19) return false;
      if (type == 0) {
        out = 0;
      } else if (type < 10) {
        out = static_cast<double>(p.value()) / kPow10[10 - type];
      } else {
        out = kPow10[type - 10] * static_cast<double>(p.value());
      }
      return true;
    }
    case DataValue::kNumber:
      out = static_cast<double>(v.number());
      return true;
    case DataValue::kNull:
      out = 0;
      return true;
    default:
      return false;
  }
}

// Appends the table's rows; `index` maps each of the 15 columns to its
// position in the response's headers.
bool append_rows(const DataTable& table, const std::array<int, 15>& index, std::vector<TradeRow>& out) {
  for (const auto& list : table.data_table()) {
    const auto& cells = list.values();
    TradeRow r;
    std::int32_t* fields[15] = {&r.ms_of_day,      &r.sequence,      &r.ext_condition1, &r.ext_condition2,
                                &r.ext_condition3, &r.ext_condition4, &r.condition,     &r.size,
                                &r.exchange,       nullptr,          &r.condition_flags, &r.price_flags,
                                &r.volume_type,    &r.records_back,  &r.date};
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      const int at = index[c];
      if (at >= cells.size()) return false;
      const DataValue& v = cells.Get(at);
      const bool ok = c == kPriceColumn ? read_price(v, r.price) : read_i32(v, *fields[c]);
      if (!ok) return false;
    }
    out.push_back(r);
  }
  return true;
}

RunResult one_run(const Options& o) {
  RunResult out;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(o.port), grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    out.error = "could not connect";
    return out;
  }
  auto stub = BetaEndpoints::BetaOrvalisTerminal::NewStub(channel);

  const auto start = std::chrono::steady_clock::now();
  BetaEndpoints::StockHistoryTradeRequest request;
  request.mutable_query_info()->set_client_type("bench");
  request.mutable_params()->set_symbol(o.symbol);
  grpc::ClientContext ctx;
  auto reader = stub->GetStockHistoryTrade(&ctx, request);

  std::vector<TradeRow> rows;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  std::string plain;
  std::optional<std::array<int, 15>> index;
  BetaEndpoints::ResponseData chunk;
  while (reader->Read(&chunk)) {
    ++out.chunks;
    const std::string& payload = chunk.compressed_data();
    std::string_view table_bytes = payload;
    if (chunk.compression_description().algo() == 1) {
      if (chunk.original_size() < 0) {
        out.error = "negative original_size";
        break;
      }
      plain.resize(static_cast<std::size_t>(chunk.original_size()));
      const std::size_t n = ZSTD_decompressDCtx(dctx.get(), plain.data(), plain.size(), payload.data(), payload.size());
      if (ZSTD_isError(n) || n != plain.size()) {
        out.error = "zstd: bad frame";
        break;
      }
      table_bytes = plain;
    }
    google::protobuf::Arena arena;
    auto* table = google::protobuf::Arena::CreateMessage<DataTable>(&arena);
    if (!table->ParseFromArray(table_bytes.data(), static_cast<int>(table_bytes.size()))) {
      out.error = "DataTable does not parse";
      break;
    }
    // The first chunk with headers names the columns; later chunks may
    // carry none.
    if (!index && table->headers_size() != 0) {
      std::array<int, 15> found;
      for (std::size_t c = 0; c < kColumns.size(); ++c) {
        found[c] = -1;
        for (int h = 0; h < table->headers_size(); ++h) {
          if (table->headers(h) == kColumns[c]) {
            found[c] = h;
            break;
          }
        }
        if (found[c] < 0) {
          out.error = "no column " + std::string(kColumns[c]);
          break;
        }
      }
      if (!out.error.empty()) break;
      index = found;
    }
    if (table->data_table_size() != 0) {
      if (!index) {
        out.error = "rows before any headers";
        break;
      }
      if (!append_rows(*table, *index, rows)) {
        out.error = "a cell of an unexpected kind";
        break;
      }
    }
  }
  if (!out.error.empty()) {
    ctx.TryCancel();
    reader->Finish();
    return out;
  }
  const grpc::Status status = reader->Finish();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status.ok()) {
    out.error = "status " + std::to_string(status.error_code()) + ": " + status.error_message();
    return out;
  }
  out.rows = rows.size();
  if (o.rows && out.rows != *o.rows) out.error = "got " + std::to_string(out.rows) + " rows";
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  const bool read = vantrel::bench::parse_pairs(argc, argv, [&o](std::string_view key, const char* value) {
    if (key == "--port") {
      o.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
    } else if (key == "--rows") {
      o.rows = std::strtoull(value, nullptr, 10);
    } else if (key == "--runs") {
      o.runs = std::atoi(value);
    } else if (key == "--symbol") {
      o.symbol = value;
    } else {
      return false;
    }
    return true;
  });
  if (!read || o.port == 0 || o.runs < 1) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  return vantrel::bench::run_main(
      "grpc_cpp_client_bench", "usage: grpc_cpp_client_bench --port P [--rows N] [--runs R] [--symbol S]",
      parse(argc, argv), argc, [](const Options& o) -> std::expected<std::string, std::string> {
        const RunResult res = one_run(o);
        if (!res.error.empty()) return std::unexpected(res.error);
        return "{\"rows\": " + std::to_string(res.rows) + ", \"chunks\": " + std::to_string(res.chunks) +
               ", \"seconds\": " + std::to_string(res.seconds) +
               ", \"peak_rss_kib\": " + std::to_string(vantrel::bench::peak_rss_kib()) + "}";
      });
}
