// ResponseData -> DataTable -> every parser, over arbitrary bytes. The input
// is read both as a whole chunk and as a bare table payload, so the table
// decoder sees raw bytes as well as decompressed ones. Checks: no crash, no
// out-of-bounds access, and each parser returns one record per row.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/dual_type_columns.hpp"
#include "korvi/decode/extract.hpp"
#include "korvi/decode/transport.hpp"

namespace {

using namespace vantrel;
namespace tick = zelko::types::tick;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto table = proto::decode_data_table(bytes)) {
    parse_all(*table);
  } else {
    (void)table.error().to_string();
  }
  if (auto response = proto::decode_response_data(bytes)) {
    // A small cap keeps the fuzzer from spending its time on huge buffers.
    if (auto table = korvi::decode::transport::decode_data_table_with_max(std::move(*response), 1 << 20)) {
      parse_all(*table);
    }
  }
  return 0;
}
