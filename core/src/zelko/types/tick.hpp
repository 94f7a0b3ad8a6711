#pragma once
// The 23 tick records. Their fields, column lists and header maps are
// generated from codegen/tick_table.py; this header holds the column kinds
// they are made of and the descriptor shapes the generator fills in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace vantrel::zelko::types::tick {

// An i32 column the service may omit per row: absent reads as 0, and the
// presence is kept so that a real 0 can be told apart from a missing value.
struct OptionalI32 {
  std::int32_t value = 0;
  bool present = false;

  static constexpr OptionalI32 some(std::int32_t v) noexcept { return {v, true}; }
  constexpr std::int32_t get() const noexcept { return present ? value : 0; }
  constexpr bool has_value() const noexcept { return present; }
  friend constexpr bool operator==(const OptionalI32& a, const OptionalI32& b) noexcept {
    return a.present == b.present && a.get() == b.get();
  }
};

// Kind of a calendar day; the texts are the service's vocabulary.
enum class CalendarStatus : std::int32_t { Open = 0, EarlyClose = 1, FullClose = 2, Weekend = 3 };

constexpr std::string_view calendar_status_text(CalendarStatus s) noexcept {
  switch (s) {
    case CalendarStatus::Open: return "open";
    case CalendarStatus::EarlyClose: return "early_close";
    case CalendarStatus::FullClose: return "full_close";
    case CalendarStatus::Weekend: return "weekend";
  }
  return "open";
}

enum class ColumnKind : std::uint8_t { I32, OptI32, I64, F64, Char, CalendarStatus, String };

// One (wire header name, column name) pair of a record's header map.
struct HeaderMapEntry {
  std::string_view wire;
  std::string_view column;
};

// A column of record R held in a member of type M.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*ptr;
  ColumnKind kind;
};

template <class... Ts>
struct TypeList {
  static constexpr std::size_t size = sizeof...(Ts);
};

// Per-record descriptors: name, columns, header map, contract-tail flag and
// the field list; specialised by the generated header for every record.
template <class T>
struct TickTraits;

}  // namespace vantrel::zelko::types::tick

#include "zelko/types/tick_generated.hpp"

namespace vantrel::zelko::types::tick {

template <class T>
concept TickRecord = requires { TickTraits<T>::name; };

// Calls f(field) for every field descriptor of T, in column order.
template <TickRecord T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, TickTraits<T>::fields);
}

// Calls f.template operator()<T>() for every record type, in table order.
template <class F, class... Ts>
constexpr void for_each_tick_type(F&& f, TypeList<Ts...>) {
  (f.template operator()<Ts>(), ...);
}

}  // namespace vantrel::zelko::types::tick
