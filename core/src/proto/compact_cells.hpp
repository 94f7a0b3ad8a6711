#pragma once
// The compact cells of a DataTable payload, and a scan of a payload made of
// nothing else.
//
// Nearly every cell a server sends is a lone Number, Price or Null member
// with one-byte keys and lengths. read_compact_cell reads exactly those, and
// gives for each the kind and slot the general table decoder gives; anything
// else, well formed or not, it leaves for the general decoder to read with
// its exact errors. scan_compact_rows walks a whole payload row by row for a
// consumer that reads each row's cells that way and turns them into records
// without a table between them; it gives up at the first thing outside the
// compact forms, so a payload it reads whole is one the general decoder
// decodes to the same headers and cells.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "proto/response.hpp"
#include "proto/wire_reader.hpp"

namespace vantrel::proto {

namespace compact {

// A varint that must end before `end`; false for anything else.
inline bool varint_to(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) noexcept {
  v = 0;
  for (unsigned i = 0; i < 10 && p < end; ++i) {
    const std::uint8_t b = *p++;
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return true;
  }
  return false;
}

// The same for varints of up to eight bytes, with one load and no branch
// per byte: cell values vary in length from one cell to the next, and a
// byte loop mispredicts its exit. Needs eight readable bytes at `p` (they
// may lie past `end`, inside the source); longer varints are refused.
inline bool varint8_to(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
  const std::uint64_t stops = ~w & 0x8080808080808080ull;
  if (stops == 0) return false;
  const unsigned bits = static_cast<unsigned>(std::countr_zero(stops)) + 1;  // 8 * length
  const std::size_t len = bits >> 3;
  if (len > static_cast<std::size_t>(end - p)) return false;
  std::uint64_t x = bits == 64 ? w : w & ((std::uint64_t{1} << bits) - 1);
  x &= 0x7F7F7F7F7F7F7F7Full;
  x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
  x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
  x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
  v = x;
  p += len;
  return true;
}

// A varint inside a cell ending at `end`, with `src_end` the end of the
// whole source: the one-load form where eight bytes can be read.
inline bool cell_varint(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t* src_end,
                        std::uint64_t& v) noexcept {
  if (src_end - p >= 8) return varint8_to(p, end, v);
  return varint_to(p, end, v);
}

// The varint of exactly `len` bytes (1 to 8) at `p`, with eight bytes
// readable there: checked and decoded from one load with masks that depend
// on that length alone, not on the bytes loaded. False unless every byte but
// the last carries the continuation bit and the last does not.
inline bool number_of_length(const std::uint8_t* p, std::size_t len, std::uint64_t& v) noexcept {
  static constexpr std::uint64_t KEEP[9] = {0,
                                            0xFFull,
                                            0xFFFFull,
                                            0xFFFFFFull,
                                            0xFFFFFFFFull,
                                            0xFFFFFFFFFFull,
                                            0xFFFFFFFFFFFFull,
                                            0xFFFFFFFFFFFFFFull,
                                            ~std::uint64_t{0}};
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap64(w);
  const std::uint64_t keep = KEEP[len];
  if ((w & keep & 0x8080808080808080ull) != ((keep >> 8) & 0x8080808080808080ull)) return false;
  std::uint64_t x = w & keep & 0x7F7F7F7F7F7F7F7Full;
  x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
  x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
  x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
  v = x;
  return true;
}

// The varint that fills a Number cell from `p` to `end` exactly, with
// `src_end` the end of the source: number_of_length where the cell's length
// allows it, else cell_varint, with the same outcome.
inline bool cell_number(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t* src_end,
                        std::uint64_t& v) noexcept {
  const std::ptrdiff_t len = end - p;
  if (len >= 1 && len <= 8 && src_end - p >= 8) {
    if (!number_of_length(p, static_cast<std::size_t>(len), v)) return false;
    p = end;
    return true;
  }
  return cell_varint(p, end, src_end, v) && p == end;
}

}  // namespace compact

// One compact cell at `p`, inside a row ending at `limit` (within the source
// ending at `src_end`): its kind and slot, and `p` moved past it. False, with
// `p` unmoved, for any other cell. Inlined into the loops over the cells,
// where it runs once per cell.
[[gnu::always_inline]] inline bool read_compact_cell(const std::uint8_t*& p, const std::uint8_t* limit, const std::uint8_t* src_end,
                              CellKind& kind, std::uint64_t& slot) noexcept {
  // The shortest compact cell takes four bytes.
  if (limit - p < 4 || p[0] != 0x0A || p[1] >= 0x80) return false;
  const std::uint8_t* const cell_end = p + 2 + p[1];
  if (cell_end > limit) return false;
  const std::uint8_t* q = p + 3;
  if (p[2] == 0x10) {
    // One load decodes any length: values vary in length from one cell to
    // the next, and a test per length mispredicts.
    std::uint64_t v;
    if (!compact::cell_number(q, cell_end, src_end, v)) return false;
    kind = CellKind::Number;
    slot = v;
  } else if (p[2] == 0x1A) {
    if (q >= cell_end || *q >= 0x80 || q + 1 + *q != cell_end) return false;
    ++q;
    std::uint64_t value = 0, type = 0, v;
    // The usual order first: the value, then a one-byte type.
    if (q < cell_end && *q == 0x08) {
      ++q;
      if (!compact::cell_varint(q, cell_end, src_end, value)) return false;
      if (cell_end - q == 2 && q[0] == 0x10 && q[1] < 0x80) {
        type = q[1];
        q = cell_end;
      }
    }
    while (q < cell_end) {
      const std::uint8_t k = *q++;
      if ((k != 0x08 && k != 0x10) || !compact::cell_varint(q, cell_end, src_end, v)) return false;
      (k == 0x08 ? value : type) = v;
    }
    kind = CellKind::Price;
    slot = DataTable::pack_price(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)),
                                 static_cast<std::int32_t>(static_cast<std::uint32_t>(type)));
  } else if (p[2] == 0x28 && p[1] == 2 && p[3] < 0x80) {
    // The null member's value is read and dropped, as the general decoder does.
    kind = CellKind::Null;
    slot = 0;
  } else {
    return false;
  }
  p = cell_end;
  return true;
}

// The bytes of one row's cells, [begin, end), inside a source ending at
// `src_end`: read with read_compact_cell by a consumer that converts each
// cell as it is read, with no array of cells between them.
struct CompactRow {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  const std::uint8_t* src_end;
};

namespace detail {
// The row whose key (field 2) was just read from `r`: its bytes, with `r`
// moved past it. False when the entry is not a length-delimited message.
inline bool take_compact_row(Reader& r, const Key& key, const std::uint8_t* src_end, WireError& err,
                             CompactRow& row) {
  const std::uint8_t* limit;
  if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(limit, err)) return false;
  row = CompactRow{r.position(), limit, src_end};
  r = Reader(limit, src_end);
  return true;
}
}  // namespace detail

// Scans `bytes` as a DataTable whose header list comes whole before its
// first row: each header is appended to `headers`, `on_headers()` is called
// once (before the first row, or at the end when there is none), then
// `on_row(const CompactRow&)` for every row in order, which reads the row's
// cells and returns false at anything outside the compact forms. Either may
// return false to stop. False when the scan stopped or met anything else
// (another field, a header after a row, malformed bytes), whatever the
// callbacks were already given; true when the whole payload was read.
template <class OnHeaders, class OnRow>
bool scan_compact_rows(std::span<const std::uint8_t> bytes, std::vector<std::string>& headers, OnHeaders&& on_headers,
                       OnRow&& on_row) {
  Reader r(bytes);
  const std::uint8_t* const src_end = r.end();
  WireError err;
  bool in_rows = false;
  while (!r.at_end()) {
    Key key;
    if (!r.key(key, err)) return false;
    if (key.field == 1 && !in_rows) {
      std::span<const std::uint8_t> s;
      if (!read_string(r, key.type, s, err)) return false;
      headers.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      continue;
    }
    if (key.field != 2) return false;
    if (!in_rows) {
      in_rows = true;
      if (!on_headers()) return false;
    }
    CompactRow row;
    if (!detail::take_compact_row(r, key, src_end, err, row) || !on_row(row)) return false;
  }
  return in_rows || on_headers();
}

// `count` rows of a payload that scan_compact_rows read whole, from `first`,
// one of the rows it gave: on_row for `first` and each row after it, in
// order. False when on_row returns false or a row is missing, as in a
// payload not read whole first.
template <class OnRow>
bool scan_compact_rows_from(const CompactRow& first, std::size_t count, OnRow&& on_row) {
  if (count == 0) return true;
  if (!on_row(first)) return false;
  Reader r(first.end, first.src_end);
  WireError err;
  for (std::size_t k = 1; k < count; ++k) {
    Key key;
    CompactRow row;
    if (!r.key(key, err) || key.field != 2 || !detail::take_compact_row(r, key, first.src_end, err, row) ||
        !on_row(row)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::proto
