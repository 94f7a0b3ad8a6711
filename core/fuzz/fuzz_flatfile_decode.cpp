// Runs the flat-file decoder over arbitrary bytes as a whole file, the way
// decode_to_memory does but without the file system: header, sections,
// every INDEX entry, its block and its rows. The first input byte picks the
// security type (and so the INDEX layout); the rest is the file. Checks the
// decoder's guarantees: sections and blocks lie inside the input, an entry's
// offsets are ordered and non-negative, option fields are present exactly
// for OPTION, every decoded row has one value per column, and rows built
// from them have one value per emitted column.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "flatfiles/decode.hpp"
#include "flatfiles/decoded_row.hpp"
#include "flatfiles/index.hpp"
#include "flatfiles/types.hpp"

namespace ff = vantrel::flatfiles;

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void run(std::span<const std::uint8_t> file, ff::types::SecType sec) {
  auto header = ff::index::parse_header(file);
  if (!header) return;
  if (header->columns.size() > ff::index::MAX_FMT_COUNT) std::abort();
  if (header->index_byte_len < 0 || header->data_byte_len < 0) std::abort();
  if (header->price_type_col && (*header->price_type_col >= header->columns.size() ||
                                 !header->columns[*header->price_type_col].is_price_type())) {
    std::abort();
  }
  auto sections = ff::index::slice_sections(file, *header);
  if (!sections) return;
  if (!inside(sections->index, file) || !inside(sections->data, file)) std::abort();

  const std::vector<std::size_t> emitted = ff::index::data_indices(*header);
  if (emitted.size() + (header->price_type_col ? 1 : 0) != header->columns.size()) std::abort();
  ff::decode::RowBuffer rows;
  ff::index::IndexIter entries(sections->index, sec);
  std::size_t last_pos = 0;
  while (true) {
    auto next = entries.next();
    if (entries.pos() < last_pos || entries.pos() > sections->index.size()) std::abort();
    last_pos = entries.pos();
    if (!next || !next->has_value()) return;
    const ff::index::IndexEntry& entry = **next;
    if (entry.block_start < 0 || entry.block_start > entry.block_end) std::abort();
    const bool option = sec == ff::types::SecType::OPTION;
    if (entry.expiration.has_value() != option || entry.strike.has_value() != option ||
        entry.right.has_value() != option) {
      std::abort();
    }
    auto block = ff::index::locate_block(entry, sections->data);
    if (!block) return;
    if (!inside(*block, sections->data)) std::abort();
    if (!ff::decode::decode_block(*block, header->columns.size(), rows)) return;
    if (rows.columns() != header->columns.size()) std::abort();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto raw = rows.row(i);
      if (raw.size() != header->columns.size()) std::abort();
      std::optional<std::int32_t> price_type;
      if (header->price_type_col) price_type = raw[*header->price_type_col];
      auto row = ff::decoded_row::FlatFileRow::from_decoded(entry.root, entry.expiration, entry.strike, entry.right,
                                                            header->columns, raw, emitted, price_type);
      if (!row) return;
      if (row->values.size() != emitted.size()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto sec = static_cast<ff::types::SecType>(data[0] % 3);
  run(std::span<const std::uint8_t>(data + 1, size - 1), sec);
  return 0;
}
