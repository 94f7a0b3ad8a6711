#pragma once
// The one anatomy of every tick parser; the per-type column lists are
// generated from codegen/tick_table.py (decode_generated.hpp) and this
// template is instantiated once per record type.
//
// Steps: header views; required columns in field order (a table with rows
// that lacks one is refused, an empty table is not); optional columns; the
// contract tail by exact name; one vector of default records; then blocks of
// 256 rows, within a block every found column in field order. The first
// failure in that order is returned and nothing else.

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvi/decode/column.hpp"
#include "korvi/decode/headers.hpp"

namespace vantrel::korvi::decode::parse {

using error::DecodeError;

enum class ColumnClass : std::uint8_t { Required, Optional, Tail };

// One entry of a parser's column list: the header looked up, the field it
// fills, the reader and the class.
template <class Record, class Member, class Reader, ColumnClass Class>
struct ColumnSpec {
  using record_type = Record;
  using member_type = Member;
  using reader = Reader;
  static constexpr ColumnClass column_class = Class;
  std::string_view header;
  Member Record::*member;
};

// Specialised (generated) per record type with `static constexpr auto list`,
// a tuple of ColumnSpec in field order.
template <class T>
struct ParserColumns;

inline constexpr std::size_t BLOCK_ROWS = 256;

// Header names joined with "," and no blank.
std::string join_headers(std::span<const std::string_view> headers);

// The first header equal to `name` byte for byte; no alias, no event.
std::optional<std::size_t> find_exact(std::span<const std::string_view> headers, std::string_view name) noexcept;

template <class T>
std::expected<std::vector<T>, DecodeError> parse_ticks(const proto::DataTable& table) {
  constexpr auto& cols = ParserColumns<T>::list;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(cols)>>;
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  using Seq = std::make_index_sequence<N>;

  const std::vector<std::string_view> views = headers::header_views(table.headers);
  const std::size_t rows = table.row_count();
  std::array<std::size_t, N> index;
  index.fill(npos);

  std::string_view missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto required = [&]<std::size_t K>() {
      const auto& c = std::get<K>(cols);
      if constexpr (std::remove_cvref_t<decltype(c)>::column_class == ColumnClass::Required) {
        auto i = headers::find_header(views, c.header);
        if (!i) {
          missing = c.header;
          return false;
        }
        index[K] = *i;
      }
      return true;
    };
    (required.template operator()<I>() && ...);
  }(Seq{});
  if (!missing.empty()) {
    if (rows == 0) return std::vector<T>{};
    return std::unexpected(DecodeError{DecodeError::MissingRequiredHeader{missing, rows, join_headers(views)}});
  }

  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto optional = [&]<std::size_t K>() {
      const auto& c = std::get<K>(cols);
      if constexpr (std::remove_cvref_t<decltype(c)>::column_class == ColumnClass::Optional) {
        if (auto i = headers::find_header(views, c.header)) index[K] = *i;
      }
    };
    (optional.template operator()<I>(), ...);
    auto tail = [&]<std::size_t K>() {
      const auto& c = std::get<K>(cols);
      if constexpr (std::remove_cvref_t<decltype(c)>::column_class == ColumnClass::Tail) {
        if (auto i = find_exact(views, c.header)) index[K] = *i;
      }
    };
    (tail.template operator()<I>(), ...);
  }(Seq{});

  std::vector<T> out(rows);
  std::optional<DecodeError> failure;
  for (std::size_t first = 0; first < rows; first += BLOCK_ROWS) {
    const std::size_t count = std::min(BLOCK_ROWS, rows - first);
    T* block = out.data() + first;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t K>() {
        if (index[K] == npos) return true;
        const auto& c = std::get<K>(cols);
        using Spec = std::remove_cvref_t<decltype(c)>;
        using Member = typename Spec::member_type;
        std::expected<void, DecodeError> r;
        if constexpr (std::is_same_v<Member, zelko::types::tick::OptionalI32>) {
          r = column::extract_nullable_column<typename Spec::reader>(table, block, first, count, index[K], c.member,
                                                                     c.header, 0);
        } else {
          r = column::extract_column<typename Spec::reader>(table, block, first, count, index[K], c.member,
                                                            c.header, Member{});
        }
        if (!r) {
          failure.emplace(std::move(r.error()));
          return false;
        }
        return true;
      };
      return (one.template operator()<I>() && ...);
    }(Seq{});
    if (!ok) return std::unexpected(std::move(*failure));
  }
  return out;
}

}  // namespace vantrel::korvi::decode::parse
