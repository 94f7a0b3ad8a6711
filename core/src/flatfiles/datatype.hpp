#pragma once
// Column kinds of a flat file, by the 32-bit column code in its header.
//
// NAMED_COLUMNS below is the one table of codes, names and roles; every
// lookup (name, price-like, price type) reads it. Codes 0..244 index a
// 245-entry table built from it at compile time; unassigned codes there and
// every code from 245 up (all values with the top bit set included) are
// unknown kinds that keep their code and read as plain integers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::flatfiles::datatype {

enum class Role : std::uint8_t {
  Unknown,    // no name in the table: a plain integer named unknown_{code}
  Integer,    // a plain signed 32-bit integer
  PriceType,  // the row's price scale; the file's first such column is never emitted
  PriceLike,  // fixed point, scaled by the row's price type when the file has one
};

struct NamedColumn {
  std::uint32_t code;
  std::string_view name;
  Role role;
};

inline constexpr std::array<NamedColumn, 43> NAMED_COLUMNS = {{
    {0, "date", Role::Integer},
    {1, "ms_of_day", Role::Integer},
    {2, "correction", Role::Integer},
    {4, "price_type", Role::PriceType},
    {5, "ms_of_day2", Role::Integer},
    {101, "bid_size", Role::Integer},
    {102, "bid_exchange", Role::Integer},
    {103, "bid", Role::PriceLike},
    {104, "bid_condition", Role::Integer},
    {105, "ask_size", Role::Integer},
    {106, "ask_exchange", Role::Integer},
    {107, "ask", Role::PriceLike},
    {108, "ask_condition", Role::Integer},
    {111, "midpoint", Role::PriceLike},
    {112, "vwap", Role::PriceLike},
    {113, "qwap", Role::PriceLike},
    {114, "wap", Role::PriceLike},
    {121, "open_interest", Role::Integer},
    {131, "sequence", Role::Integer},
    {132, "size", Role::Integer},
    {133, "condition", Role::Integer},
    {134, "price", Role::PriceLike},
    {135, "exchange", Role::Integer},
    {136, "condition_flags", Role::Integer},
    {137, "price_flags", Role::Integer},
    {138, "volume_type", Role::Integer},
    {139, "records_back", Role::Integer},
    {141, "volume", Role::Integer},
    {142, "count", Role::Integer},
    {191, "open", Role::PriceLike},
    {192, "high", Role::PriceLike},
    {193, "low", Role::PriceLike},
    {194, "close", Role::PriceLike},
    {195, "net_change", Role::PriceLike},
    {201, "implied_vol", Role::PriceLike},
    {202, "bid_implied_vol", Role::PriceLike},
    {203, "ask_implied_vol", Role::PriceLike},
    {204, "underlying_price", Role::PriceLike},
    {205, "iv_error", Role::PriceLike},
    {241, "ext_condition1", Role::Integer},
    {242, "ext_condition2", Role::Integer},
    {243, "ext_condition3", Role::Integer},
    {244, "ext_condition4", Role::Integer},
}};

// Size of the code table: codes 0..TABLE_SIZE-1 are looked up, all others
// are unknown.
inline constexpr std::size_t TABLE_SIZE = 245;

namespace detail {

struct Slot {
  std::string_view name;  // empty for an unassigned code
  Role role = Role::Unknown;
};

consteval std::array<Slot, TABLE_SIZE> build_table() {
  std::array<Slot, TABLE_SIZE> t{};
  for (const NamedColumn& c : NAMED_COLUMNS) t[c.code] = Slot{c.name, c.role};
  return t;
}

inline constexpr std::array<Slot, TABLE_SIZE> TABLE = build_table();

}  // namespace detail

// One column kind. Holds the raw code, so an unknown kind keeps it.
class DataType {
 public:
  constexpr DataType() noexcept = default;
  static constexpr DataType from_code(std::uint32_t code) noexcept { return DataType(code); }

  constexpr std::uint32_t code() const noexcept { return code_; }
  constexpr Role role() const noexcept { return code_ < TABLE_SIZE ? detail::TABLE[code_].role : Role::Unknown; }
  constexpr bool is_known() const noexcept { return role() != Role::Unknown; }
  constexpr bool is_price_type() const noexcept { return role() == Role::PriceType; }
  // One of the 17 kinds scaled by the row's price type (when the file has a
  // price-type column; otherwise they stay integers).
  constexpr bool is_price_like() const noexcept { return role() == Role::PriceLike; }

  // The table's name, or "unknown_{code}" with the code read as a signed
  // 32-bit number (0xFFFFFFFF is unknown_-1). Writers compute it once per
  // column, not per row.
  std::string name() const;
  // The table's name; empty for an unknown kind.
  constexpr std::string_view known_name() const noexcept {
    return code_ < TABLE_SIZE ? detail::TABLE[code_].name : std::string_view{};
  }

  friend constexpr bool operator==(DataType, DataType) noexcept = default;

 private:
  constexpr explicit DataType(std::uint32_t code) noexcept : code_(code) {}
  std::uint32_t code_ = 0;
};

}  // namespace vantrel::flatfiles::datatype
