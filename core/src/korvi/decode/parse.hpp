#pragma once
// The one anatomy of every tick parser; the per-type column lists are
// generated from codegen/tick_table.py (decode_generated.hpp) and this
// template is instantiated once per record type.
//
// Steps: header views; required columns in field order (a table with rows
// that lacks one is refused, an empty table is not); optional columns; the
// contract tail by exact name; one vector of default records; then blocks of
// 256 rows, within a block every found column in field order. The first
// failure in that order is returned and nothing else. append_payload_ticks
// gives the same results straight from a payload, parsing each block as
// soon as it is decoded.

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
#include <variant>
#include <vector>

#include "korvi/decode/column.hpp"
#include "korvi/decode/headers.hpp"
#include "proto/response.hpp"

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

// The table positions of a parser's columns (npos: not found) and, when a
// required one is absent, its header.
template <class T>
struct ColumnIndex {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::array<std::size_t, std::tuple_size_v<std::remove_cvref_t<decltype(ParserColumns<T>::list)>>> index;
  std::string_view missing;
};

template <class T>
ColumnIndex<T> resolve_columns(std::span<const std::string_view> views) {
  constexpr auto& cols = ParserColumns<T>::list;
  using Seq = std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(cols)>>>;
  ColumnIndex<T> out;
  out.index.fill(ColumnIndex<T>::npos);
  auto& index = out.index;

  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto required = [&]<std::size_t K>() {
      const auto& c = std::get<K>(cols);
      if constexpr (std::remove_cvref_t<decltype(c)>::column_class == ColumnClass::Required) {
        auto i = headers::find_header(views, c.header);
        if (!i) {
          out.missing = c.header;
          return false;
        }
        index[K] = *i;
      }
      return true;
    };
    (required.template operator()<I>() && ...);
  }(Seq{});
  if (!out.missing.empty()) return out;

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
  return out;
}

// One block: rows [first, first + count) of `table` (count <= BLOCK_ROWS)
// into the default records out[0, count), every found column in field
// order. Failures name rows from `row_number` on.
template <class T>
std::expected<void, DecodeError> parse_block(const proto::DataTable& table, std::size_t first, std::size_t count,
                                             std::size_t row_number, const ColumnIndex<T>& columns, T* out) {
  constexpr auto& cols = ParserColumns<T>::list;
  using Seq = std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(cols)>>>;
  std::optional<DecodeError> failure;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t K>() {
      const std::size_t at = columns.index[K];
      if (at == ColumnIndex<T>::npos) return true;
      const auto& c = std::get<K>(cols);
      using ColumnDesc = std::remove_cvref_t<decltype(c)>;
      using Member = typename ColumnDesc::member_type;
      std::expected<void, DecodeError> r;
      if constexpr (std::is_same_v<Member, zelko::types::tick::OptionalI32>) {
        r = column::extract_nullable_column<typename ColumnDesc::reader>(table, out, first, count, row_number, at,
                                                                   c.member, c.header, 0);
      } else {
        r = column::extract_column<typename ColumnDesc::reader>(table, out, first, count, row_number, at, c.member,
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
  return {};
}

template <class T>
std::expected<std::vector<T>, DecodeError> parse_ticks(const proto::DataTable& table) {
  const std::vector<std::string_view> views = headers::header_views(table.headers);
  const std::size_t rows = table.row_count();
  const ColumnIndex<T> columns = resolve_columns<T>(views);
  if (!columns.missing.empty()) {
    if (rows == 0) return std::vector<T>{};
    return std::unexpected(DecodeError{DecodeError::MissingRequiredHeader{columns.missing, rows, join_headers(views)}});
  }
  std::vector<T> out(rows);
  for (std::size_t first = 0; first < rows; first += BLOCK_ROWS) {
    const std::size_t count = std::min(BLOCK_ROWS, rows - first);
    if (auto r = parse_block<T>(table, first, count, first, columns, out.data() + first); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

// Why a payload gave no records: its bytes (the table decode) or its cells
// (the parser).
struct PayloadFailure {
  std::variant<proto::DecodeFailure, DecodeError> value;
};

// decode_data_table then parse_ticks, with the records appended to `out`
// and the table's header list left in `headers`; the results and the first
// failure are theirs. The table is never held whole: the rows are parsed a
// block at a time as they are decoded, so the memory beside `out` stays one
// block's cells whatever the payload's size. On failure `out` keeps its
// previous rows (its capacity may have grown).
template <class T>
std::expected<void, PayloadFailure> append_payload_ticks(std::span<const std::uint8_t> payload, std::vector<T>& out,
                                                         std::vector<std::string>& headers) {
  struct State {
    std::vector<T>& out;
    std::size_t rows = 0;
    std::size_t header_count = 0;
    bool resolved = false;
    ColumnIndex<T> columns{};
    std::optional<DecodeError> failure;
  };
  const std::size_t base = out.size();
  State st{out, 0, 0, false, {}, std::nullopt};
  proto::DataTable window;
  // Blocks are parsed as soon as a window holds one; a later cell failure
  // never outranks an earlier one, and a table failure found later still
  // wins because the parse result is only reported after the whole decode.
  const proto::WindowConsumer consume = [](void* context, proto::DataTable& w) {
    State& s = *static_cast<State*>(context);
    if (!s.resolved) {
      const std::vector<std::string_view> views = headers::header_views(w.headers);
      s.columns = resolve_columns<T>(views);
      s.header_count = w.headers.size();
      s.resolved = true;
    } else if (w.headers.size() != s.header_count) {
      // A header after rows already parsed: the column positions may
      // change, so the caller starts over on the whole table.
      return false;
    }
    const std::size_t n = w.row_count();
    if (!s.failure && s.columns.missing.empty() && n != 0) {
      const std::size_t at = s.out.size();
      s.out.resize(at + n);
      if (auto r = parse_block<T>(w, 0, n, s.rows, s.columns, s.out.data() + at); !r) {
        s.failure.emplace(std::move(r.error()));
      }
    }
    s.rows += n;
    return true;
  };
  auto done = proto::decode_data_table_windows(payload, window, BLOCK_ROWS, consume, &st);
  if (!done) {
    out.resize(base);
    return std::unexpected(PayloadFailure{std::move(done.error())});
  }
  if (!*done) {
    out.resize(base);
    auto table = proto::decode_data_table(payload);
    if (!table) return std::unexpected(PayloadFailure{std::move(table.error())});
    auto rows = parse_ticks<T>(*table);
    if (!rows) return std::unexpected(PayloadFailure{std::move(rows.error())});
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    headers = std::move(table->headers);
    return {};
  }
  if (!st.columns.missing.empty() && st.rows != 0) {
    out.resize(base);
    const std::vector<std::string_view> views = headers::header_views(window.headers);
    return std::unexpected(PayloadFailure{
        DecodeError{DecodeError::MissingRequiredHeader{st.columns.missing, st.rows, join_headers(views)}}});
  }
  if (st.failure) {
    out.resize(base);
    return std::unexpected(PayloadFailure{std::move(*st.failure)});
  }
  headers = std::move(window.headers);
  return {};
}

}  // namespace vantrel::korvi::decode::parse
