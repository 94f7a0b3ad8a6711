#pragma once
// Between a request's query message and the planner: the planner's view of
// the query, and the copy of the query that one band sends. Fields are found
// by name, so every query message with the usual field names (and the
// contract of an option query) works without code of its own.

#include <optional>
#include <string>
#include <string_view>

#include "korvi/shard/bands.hpp"
#include "korvi/shard/plan.hpp"

namespace vantrel::korvi::shard {

// The two kinds of text field: plain (empty means unset) and optional.
inline std::optional<std::string> opt_str(const std::string& field) {
  if (field.empty()) return std::nullopt;
  return field;
}
inline std::optional<std::string> opt_str(const std::optional<std::string>& field) {
  if (!field || field->empty()) return std::nullopt;
  return *field;
}
inline void set_str(std::string& field, std::string_view text) { field.assign(text); }
inline void set_str(std::optional<std::string>& field, std::string_view text) { field.emplace(text); }

template <class Query>
ShardQuery shard_query_of(const Query& q) {
  ShardQuery s;
  if constexpr (requires { q.contract_spec; }) {
    s.symbol = opt_str(q.contract_spec.symbol);
    s.expiration = opt_str(q.contract_spec.expiration);
    s.strike = opt_str(q.contract_spec.strike);
    s.right = opt_str(q.contract_spec.right);
  }
  if constexpr (requires { q.symbol; }) {
    if constexpr (requires { opt_str(q.symbol); }) s.symbol = opt_str(q.symbol);
  }
  if constexpr (requires { q.date; }) s.date = opt_str(q.date);
  if constexpr (requires { q.start_date; }) s.start_date = opt_str(q.start_date);
  if constexpr (requires { q.end_date; }) s.end_date = opt_str(q.end_date);
  if constexpr (requires { q.start_time; }) s.start_time = opt_str(q.start_time);
  if constexpr (requires { q.end_time; }) s.end_time = opt_str(q.end_time);
  if constexpr (requires { q.interval; }) s.interval = opt_str(q.interval);
  return s;
}

// `q` rewritten for one band: its side on the contract, its window on the
// date or time fields; every other field as the request had it (a time band
// keeps the request's date).
template <class Query>
Query band_query(Query q, const ShardBand& band) {
  if constexpr (requires { q.contract_spec.right; }) {
    if (band.right()) set_str(q.contract_spec.right, *band.right());
  }
  if (const auto* d = std::get_if<ShardBand::Date>(&band.value)) {
    if constexpr (requires { q.start_date; q.end_date; }) {
      set_str(q.start_date, d->start_date);
      set_str(q.end_date, d->end_date);
    }
  } else {
    const auto& t = std::get<ShardBand::Time>(band.value);
    if constexpr (requires { q.start_time; q.end_time; }) {
      set_str(q.start_time, t.start_time);
      set_str(q.end_time, t.end_time);
    }
  }
  return q;
}

}  // namespace vantrel::korvi::shard
