// ResponseData -> DataTable -> every parser, over arbitrary bytes. The input
// is read both as a whole chunk and as a bare table payload, so the table
// decoder sees raw bytes as well as decompressed ones. Checks: no crash, no
// out-of-bounds access, and each parser returns one record per row.
//
// The input is also read as a recorded response: the pieces between
// "\xff\xfe" markers are its chunks, merged in order as recorded responses
// are (one payload decoder for every chunk, the first-chunk header rule, the
// fold into one table) and then parsed whole. Checks: a chunk drifts exactly
// when it carries a header list that differs from the first non-empty one,
// and the error names that chunk; otherwise the merged table holds the
// first non-empty header list and every chunk's rows, cell for cell, in
// chunk order; each parser and each record type's presence (columns and
// root symbols) agree with the merged row count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "columns.hpp"
#include "korvi/decode/decode_error.hpp"
#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/dual_type_columns.hpp"
#include "korvi/decode/extract.hpp"
#include "korvi/decode/transport.hpp"
#include "korvi/stream.hpp"

namespace {

using namespace vantrel;
namespace tick = zelko::types::tick;
namespace transport = korvi::decode::transport;
namespace stream = korvi::stream;

// A small cap keeps the fuzzer from spending its time on huge buffers.
constexpr std::size_t kCap = 1 << 20;
constexpr std::size_t kMaxChunks = 64;

void parse_all(const proto::DataTable& table) {
  const std::size_t rows = table.row_count();
  tick::for_each_tick_type(
      [&]<class T>() {
        if constexpr (requires { korvi::decode::cell::decode_generated::TickParser<T>::parse(table); }) {
          auto r = korvi::decode::cell::decode_generated::TickParser<T>::parse(table);
          if (r && r->size() != rows) std::abort();
          if (!r) (void)r.error().to_string();
        }
      },
      tick::AllTicks{});
  namespace dtc = korvi::decode::dual_type_columns;
  if (auto d = dtc::parse_calendar_days_v3(table); d && d->size() != rows) std::abort();
  if (auto c = dtc::parse_option_contracts_v3(table); c && c->size() != rows) std::abort();
  if (auto t = korvi::decode::extract::extract_text_column(table, "root"); !t.empty() && t.size() != rows) std::abort();
  (void)korvi::decode::extract::response_symbol(table);
}

// The presence every record type gets from a merged table: per-row symbols
// line up with the rows, and a type that names its own symbol column takes
// none from the root.
void check_presence(const proto::DataTable& table) {
  const std::size_t rows = table.row_count();
  tick::for_each_tick_type(
      [&]<class T>() {
        const columns::ColumnPresence p = stream::chunk_columns<T>(table);
        if (p.symbols && p.symbols->size() != rows) std::abort();
        if (p.symbols && p.common_symbol) std::abort();
        if (p.contains("symbol") && (p.symbols || p.common_symbol)) std::abort();
      },
      tick::AllTicks{});
}

bool same_cell(const proto::RowView& a, const proto::RowView& b, std::size_t c) {
  if (a.kind(c) != b.kind(c)) return false;
  switch (a.kind(c)) {
    case proto::CellKind::Text: return a.text(c) == b.text(c);
    case proto::CellKind::Number: return a.number(c) == b.number(c);
    case proto::CellKind::Timestamp: return a.timestamp(c) == b.timestamp(c);
    case proto::CellKind::Price: return a.price(c).value == b.price(c).value && a.price(c).type == b.price(c).type;
    default: return true;
  }
}

std::vector<std::span<const std::uint8_t>> split_chunks(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < bytes.size() && out.size() + 1 < kMaxChunks; ++i) {
    if (bytes[i] == 0xff && bytes[i + 1] == 0xfe) {
      out.push_back(bytes.subspan(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  out.push_back(bytes.subspan(start));
  return out;
}

void merge_recorded(std::span<const std::uint8_t> bytes) {
  const auto pieces = split_chunks(bytes);
  if (pieces.size() < 2) return;
  transport::ChunkDecoder decoder;
  proto::DataTable merged;
  proto::DataTable table;
  std::vector<std::string> reference;  // first non-empty header list
  std::vector<proto::DataTable> kept;  // every folded chunk, for the row check
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto response = proto::decode_response_data(pieces[i]);
    if (!response) return;
    if (!decoder.decode(std::move(*response), kCap, table)) return;
    const bool drifts = !reference.empty() && !table.headers.empty() && table.headers != reference;
    auto rule = stream::check_chunk_headers(merged.headers, table.headers, i);
    if (rule.has_value() == drifts) std::abort();
    kept.push_back(table);
    auto folded = stream::detail::fold_chunk(merged, std::move(table), i);
    if (drifts) {
      // The fold refuses the same chunk, with the drift of that chunk.
      if (folded) std::abort();
      const std::string want = stream::header_drift_error(i, reference, kept.back().headers).to_string();
      if (folded.error().to_string() != want || rule.error().to_string() != want) std::abort();
      return;
    }
    if (!folded) std::abort();
    if (reference.empty()) reference = kept.back().headers;
    if (merged.headers != reference) std::abort();
  }
  std::size_t at = 0;
  for (const proto::DataTable& chunk : kept) {
    for (std::size_t r = 0; r < chunk.row_count(); ++r, ++at) {
      if (at >= merged.row_count()) std::abort();
      const proto::RowView want = chunk.row(r);
      const proto::RowView got = merged.row(at);
      if (want.size != got.size) std::abort();
      for (std::size_t c = 0; c < want.size; ++c) {
        if (!same_cell(want, got, c)) std::abort();
      }
    }
  }
  if (at != merged.row_count()) std::abort();
  parse_all(merged);
  check_presence(merged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto table = proto::decode_data_table(bytes)) {
    parse_all(*table);
  } else {
    (void)table.error().to_string();
  }
  if (auto response = proto::decode_response_data(bytes)) {
    if (auto table = transport::decode_data_table_with_max(std::move(*response), kCap)) {
      parse_all(*table);
    }
  }
  merge_recorded(bytes);
  return 0;
}
