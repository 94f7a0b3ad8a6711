#pragma once
// Compact cells (proto/compact_cells.hpp) straight into a record's fields.
//
// A CellPlan is built once per header list from a parser's column positions:
// a table indexed by header position that says, for the cell found there,
// which field it fills and how it converts. A row is then read in one pass,
// each cell converted into its field as soon as it is read, with no array of
// cells between the scan and the conversion. The conversions are the cell
// readers' (korvi/decode/cell.hpp): the usual kinds of the usual fields (a
// Number into a 32-bit field, a Price into a double) are written inline, and
// every other case calls the field's own reader. A row the readers would
// refuse, or one too short for a found column, is refused here without a
// reason: the caller reads that payload again with the general decoder,
// which names the failure.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "korvi/decode/cell.hpp"
#include "korvi/decode/parse.hpp"
#include "proto/compact_cells.hpp"
#include "zelko/types/price.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi::decode::compact {

template <class T>
class CellPlan {
 public:
  // The plan of `columns` (with no required column missing); nothing when
  // one header position feeds more than two fields, which the general parse
  // then reads.
  static std::optional<CellPlan> build(const parse::ColumnIndex<T>& columns);

  // The cells of `row` into `record`, a default record; false at any cell
  // that is not compact or does not convert, or when the row has too few
  // cells for a found column. Not const: it remembers the last date it
  // accepted.
  [[gnu::flatten]] bool convert(const proto::CompactRow& row, T& record) noexcept;

 private:
  // Fast: a 32-bit field (plain or optional) from a Number cell, a double
  // from a Price cell. Reader: any other pairing, through the field's reader.
  // Readers: a cell that feeds two fields (one "timestamp" header may give
  // both the time of day and the date), through both readers.
  // Date: a date field from a Number cell equal to the last date accepted.
  enum class Op : std::uint8_t { Skip, I32, OptI32, F64, Date, Reader, Readers };
  using ReadFn = bool (*)(proto::CellKind kind, std::uint64_t slot, T& record) noexcept;
  struct Slot {
    Op op = Op::Skip;
    std::uint32_t offset = 0;  // of the field in the record
    ReadFn read = nullptr;
    ReadFn also = nullptr;  // the second field's reader, for Readers
  };

  template <std::size_t K>
  static bool read_field(proto::CellKind kind, std::uint64_t slot, T& record) noexcept;

  std::vector<Slot> slots_;  // by header position, up to the last one used
  // The last Number the date reader accepted; none before the first, so the
  // plan's first date cell, whatever its value, goes through the reader.
  std::optional<std::int64_t> last_date_;
};

template <class T>
template <std::size_t K>
bool CellPlan<T>::read_field(proto::CellKind kind, std::uint64_t slot, T& record) noexcept {
  const auto& c = std::get<K>(parse::ParserColumns<T>::list);
  using ColumnDesc = std::remove_cvref_t<decltype(c)>;
  using Member = typename ColumnDesc::member_type;
  const proto::RowView one{&kind, &slot, 1, nullptr};
  cell::Fault f;
  if constexpr (std::is_same_v<Member, zelko::types::tick::OptionalI32>) {
    std::int32_t v = 0;
    switch (ColumnDesc::reader::read(one, 0, v, f)) {
      case cell::Read::Value: record.*c.member = {v, true}; return true;
      case cell::Read::Absent: record.*c.member = {0, false}; return true;
      case cell::Read::Fail: return false;
    }
  } else {
    Member v{};
    switch (ColumnDesc::reader::read(one, 0, v, f)) {
      case cell::Read::Value: record.*c.member = v; return true;
      case cell::Read::Absent: record.*c.member = Member{}; return true;
      case cell::Read::Fail: return false;
    }
  }
  return false;
}

template <class T>
std::optional<CellPlan<T>> CellPlan<T>::build(const parse::ColumnIndex<T>& columns) {
  constexpr auto& cols = parse::ParserColumns<T>::list;
  using Seq = std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(cols)>>>;
  using Columns = parse::ColumnIndex<T>;
  CellPlan plan;
  std::size_t used = 0;
  for (const std::size_t at : columns.index) {
    if (at != Columns::npos && at + 1 > used) used = at + 1;
  }
  plan.slots_.resize(used);
  static const T probe{};
  const bool unique = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t K>() {
      const std::size_t at = columns.index[K];
      if (at == Columns::npos) return true;
      Slot& s = plan.slots_[at];
      if (s.op == Op::Readers) return false;
      if (s.op != Op::Skip) {
        s.op = Op::Readers;
        s.also = &read_field<K>;
        return true;
      }
      const auto& c = std::get<K>(cols);
      using ColumnDesc = std::remove_cvref_t<decltype(c)>;
      using Member = typename ColumnDesc::member_type;
      using Reader = typename ColumnDesc::reader;
      s.offset = static_cast<std::uint32_t>(reinterpret_cast<const unsigned char*>(&(probe.*c.member)) -
                                            reinterpret_cast<const unsigned char*>(&probe));
      s.read = &read_field<K>;
      if constexpr (std::is_same_v<Reader, cell::RowNumber> && std::is_same_v<Member, std::int32_t>) {
        s.op = Op::I32;
      } else if constexpr (std::is_same_v<Reader, cell::RowNumber> &&
                           std::is_same_v<Member, zelko::types::tick::OptionalI32>) {
        s.op = Op::OptI32;
      } else if constexpr (std::is_same_v<Reader, cell::RowPriceF64> && std::is_same_v<Member, double>) {
        s.op = Op::F64;
      } else if constexpr (std::is_same_v<Reader, cell::RowDate> && std::is_same_v<Member, std::int32_t>) {
        s.op = Op::Date;
      } else {
        s.op = Op::Reader;
      }
      return true;
    };
    return (one.template operator()<I>() && ...);
  }(Seq{});
  if (!unique) return std::nullopt;
  return plan;
}

template <class T>
bool CellPlan<T>::convert(const proto::CompactRow& row, T& record) noexcept {
  unsigned char* const base = reinterpret_cast<unsigned char*>(&record);
  const std::uint8_t* p = row.begin;
  const std::uint8_t* const end = row.end;
  const std::uint8_t* const src_end = row.src_end;
  // The cells up to the last one a field reads, each into its field.
  for (const Slot& s : slots_) {
    // A row too short for a found column: the reader's missing cell.
    if (p >= end) return false;
    // The usual cell of the usual field first, with no dispatch on the cell's
    // kind or the slot's op: a Number of one to eight value bytes, within
    // the row and with eight bytes readable from its value, for a 32-bit
    // field. Anything else, or a value that does not fit, takes the general
    // path below, which converts it the same way or refuses it.
    // Read before any field is written: as far as the compiler knows, a
    // store through the record's bytes could change the plan.
    const Op op = s.op;
    unsigned char* const field = base + s.offset;
    if ((op == Op::I32 || op == Op::OptI32) && end - p >= 3 && p[0] == 0x0A && p[2] == 0x10) {
      const std::size_t value_bytes = static_cast<std::size_t>(p[1]) - 1;  // the tag takes one
      const std::uint8_t* const value = p + 3;
      if (value_bytes - 1 < 8 && static_cast<std::size_t>(end - value) >= value_bytes && src_end - value >= 8) {
        std::uint64_t v;
        if (proto::compact::number_of_length(value, value_bytes, v) && v <= INT32_MAX) {
          const std::int32_t n = static_cast<std::int32_t>(v);
          std::memcpy(field, &n, sizeof n);
          if (op == Op::OptI32) field[offsetof(zelko::types::tick::OptionalI32, present)] = 1;
          p = value + value_bytes;
          continue;
        }
      }
    }
    // The usual price the same way: a Price cell of a value of one to eight
    // bytes and then a one-byte type, in that order, for a double field.
    if (op == Op::F64 && end - p >= 7 && p[0] == 0x0A && p[2] == 0x1A && p[1] < 0x80 && p[3] + 2 == p[1] &&
        p[4] == 0x08) {
      const std::size_t value_bytes = static_cast<std::size_t>(p[3]) - 3;  // the value's key, the type's two
      const std::uint8_t* const value = p + 5;
      const std::uint8_t* const cell_end = p + 2 + p[1];
      std::uint64_t v;
      if (value_bytes - 1 < 8 && cell_end <= end && src_end - value >= 8 && value[value_bytes] == 0x10 &&
          value[value_bytes + 1] <= zelko::types::price::MAX_PRICE_TYPE &&
          proto::compact::number_of_length(value, value_bytes, v)) {
        const std::int32_t n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        const double d = zelko::types::price::Price{n, value[value_bytes + 1]}.to_f64();
        std::memcpy(field, &d, sizeof d);
        p = cell_end;
        continue;
      }
    }
    proto::CellKind kind;
    std::uint64_t slot;
    if (!proto::read_compact_cell(p, end, src_end, kind, slot)) return false;
    // The inline cases convert exactly as their readers do for those kinds;
    // the readers take the rest (null cells included).
    switch (op) {
      case Op::Skip:
        break;
      case Op::I32:
      case Op::OptI32: {
        // A Number cell's slot is the value as a signed 64-bit integer.
        const std::int64_t n = static_cast<std::int64_t>(slot);
        if (kind != proto::CellKind::Number || n < INT32_MIN || n > INT32_MAX) {
          if (!s.read(kind, slot, record)) return false;
          break;
        }
        const std::int32_t v = static_cast<std::int32_t>(n);
        std::memcpy(field, &v, sizeof v);
        if (op == Op::OptI32) field[offsetof(zelko::types::tick::OptionalI32, present)] = 1;
        break;
      }
      case Op::Date: {
        // One response carries few dates: the last one accepted is known good.
        const std::int64_t n = static_cast<std::int64_t>(slot);
        if (kind != proto::CellKind::Number || last_date_ != n) {
          if (!s.read(kind, slot, record)) return false;
          if (kind == proto::CellKind::Number) last_date_ = n;
          break;
        }
        const std::int32_t v = static_cast<std::int32_t>(n);
        std::memcpy(field, &v, sizeof v);
        break;
      }
      case Op::F64: {
        const proto::PriceCell price{static_cast<std::int32_t>(static_cast<std::uint32_t>(slot)),
                                     static_cast<std::int32_t>(static_cast<std::uint32_t>(slot >> 32))};
        if (kind != proto::CellKind::Price || !cell::detail::price_type_ok(price.type)) {
          if (!s.read(kind, slot, record)) return false;
          break;
        }
        const double v = zelko::types::price::Price{price.value, static_cast<std::uint8_t>(price.type)}.to_f64();
        std::memcpy(field, &v, sizeof v);
        break;
      }
      case Op::Reader:
        if (!s.read(kind, slot, record)) return false;
        break;
      case Op::Readers:
        if (!s.read(kind, slot, record) || !s.also(kind, slot, record)) return false;
        break;
    }
  }
  // The rest are read only to be checked.
  while (p < end) {
    proto::CellKind kind;
    std::uint64_t slot;
    if (!proto::read_compact_cell(p, end, src_end, kind, slot)) return false;
  }
  return true;
}

}  // namespace vantrel::korvi::decode::compact
