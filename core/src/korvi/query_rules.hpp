#pragma once
// How an endpoint builder's fields become its request's query: one rule per
// field, applied in field order, naming the field's member, the query member
// it fills (inside the contract message for the parts of an option
// contract), how its text takes its wire form, and whether it is checked
// before the request announces itself.
//
// The generator emits one QueryRules specialisation per fields record
// (korvi/endpoints_generated.cpp): a table, and no code of its own. What a
// rule does to a member lives once, in korvi/query_rules.cpp.
//
// Guarantees:
// - The checks run in field order and the first failure is the only one
//   reported; they read the fields as given.
// - The query is filled in field order; the first rule that refuses its
//   value (an option right, an empty symbol filter) ends the build with its
//   error, and nothing is encoded.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "korvi/request.hpp"
#include "proto/messages.hpp"

namespace vantrel::korvi::endpoints::rules {

// How a field's text reaches the wire.
enum class Wire : std::uint8_t {
  AsGiven,
  Date,        // an ISO date loses its dashes
  TimeOfDay,   // HH:MM:SS.mmm for the forms that have one
  Strike,      // "*" for every strike
  Right,       // call, put or both; anything else refused
  SymbolList,  // one text with commas, split into symbols; none left refused
};

// What a field's value must be before the request announces or counts
// itself.
enum class Check : std::uint8_t { None, Date };

// One field of a fields record. `Target` is the query message, or
// proto::ContractSpec for a member of the query's contract.
template <class Fields, class From, class Target, class To>
struct FieldRule {
  std::string_view name;
  From Fields::*from;
  To Target::*to;
  Wire wire = Wire::AsGiven;
  Check check = Check::None;
};

// How the built query is handed to the request: encoded as it is (a text
// list), also shown to the planner, or also splittable into bands.
enum class Prepare : std::uint8_t { Encoded, Planned, Shardable };

// Specialised for every fields record:
//   using Query = proto::...RequestQuery;
//   static constexpr Prepare prepare = ...;
//   static constexpr auto fields = std::make_tuple(FieldRule{...}, ...);
template <class Fields>
struct QueryRules;

// A field's member and the query member it fills, as the walk sees them:
// one alternative for every pair of member types a rule may join. `to` is
// null in the slots of the checks, which read the fields only.
template <class From, class To>
struct Join {
  const From* from;
  To* to;
};
using Members = std::variant<Join<std::string, std::string>, Join<std::string, std::optional<std::string>>,
                             Join<std::string, std::vector<std::string>>,
                             Join<std::optional<std::string>, std::optional<std::string>>,
                             Join<std::optional<std::string>, std::vector<std::string>>,
                             Join<std::vector<std::string>, std::vector<std::string>>, Join<bool, std::optional<bool>>,
                             Join<std::optional<std::int32_t>, std::optional<std::int32_t>>,
                             Join<std::optional<double>, std::optional<double>>>;

// One rule over one builder's fields and one query.
struct Slot {
  std::string_view name;
  Wire wire;
  Check check;
  Members members;
};

// Whether `wire` means something for a field of type From filling a member
// of type To: a split for a symbol filter and only there, a text form for a
// text, nothing for a flag, a number or a list.
template <class From, class To>
constexpr bool valid_wire(Wire wire) {
  constexpr bool text = std::is_same_v<From, std::string> || std::is_same_v<From, std::optional<std::string>>;
  constexpr bool split = std::is_same_v<From, std::optional<std::string>> && std::is_same_v<To, std::vector<std::string>>;
  if constexpr (split) {
    return wire == Wire::SymbolList;
  } else if constexpr (text) {
    return wire != Wire::SymbolList;
  } else {
    return wire == Wire::AsGiven;
  }
}

// The checks, then the fills, of the slots in order: the first failure ends
// the walk and is the result.
std::expected<void, error::Error> check_slots(std::span<const Slot> slots);
std::expected<void, error::Error> fill_slots(std::span<const Slot> slots);

// A builder's two steps over its shared fields, behind one type for every
// record: `check` may be null.
using ErasedCheck = std::expected<void, error::Error> (*)(const void* fields);
using ErasedBuild = std::expected<request::PreparedQuery, error::Error> (*)(const void* fields);
request::QueryBuilder erased_query_builder(std::shared_ptr<const void> fields, ErasedCheck check, ErasedBuild build);

namespace detail {

template <class Target, class Query>
Target& target_of(Query& query) {
  if constexpr (std::is_same_v<Target, Query>) {
    return query;
  } else {
    return query.contract_spec;
  }
}

template <class Fields, class From, class Target, class To, class Query>
Slot slot(const FieldRule<Fields, From, Target, To>& rule, const Fields& fields, Query* query) {
  To* to = query != nullptr ? &(target_of<Target>(*query).*rule.to) : nullptr;
  return Slot{rule.name, rule.wire, rule.check, Join<From, To>{&(fields.*rule.from), to}};
}

// The slots of every rule of the record, in field order; without a query
// (for the checks), every `to` is null.
template <class Fields, class Query>
auto slots(const Fields& fields, Query* query) {
  return std::apply(
      [&](const auto&... rule) { return std::array<Slot, sizeof...(rule)>{slot(rule, fields, query)...}; },
      QueryRules<Fields>::fields);
}

template <class Fields, class From, class Target, class To>
constexpr bool valid(const FieldRule<Fields, From, Target, To>& rule) {
  // Only a text is ever checked.
  return valid_wire<From, To>(rule.wire) && (rule.check == Check::None || std::is_same_v<From, std::string>);
}

}  // namespace detail

// Whether every rule of the record means something (a pair of member types
// the walk does not join does not compile at all).
template <class Fields>
constexpr bool valid_rules() {
  return std::apply([](const auto&... rule) { return (detail::valid(rule) && ... && true); },
                    QueryRules<Fields>::fields);
}

// Whether any field of the record is checked before the request starts.
template <class Fields>
constexpr bool has_checks() {
  return std::apply([](const auto&... rule) { return ((rule.check != Check::None) || ... || false); },
                    QueryRules<Fields>::fields);
}

// The checks, in field order.
template <class Fields>
std::expected<void, error::Error> check_fields(const Fields& fields) {
  using Query = typename QueryRules<Fields>::Query;
  return check_slots(detail::slots(fields, static_cast<Query*>(nullptr)));
}

// The query, filled in field order, then prepared for the request.
template <class Fields>
std::expected<request::PreparedQuery, error::Error> build_query(const Fields& fields) {
  using Rules = QueryRules<Fields>;
  static_assert(valid_rules<Fields>(), "a wire form or check that means nothing for its field");
  typename Rules::Query query;
  if (auto filled = fill_slots(detail::slots(fields, &query)); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  if constexpr (Rules::prepare == Prepare::Encoded) {
    return proto::EncodedQuery::of(query);
  } else if constexpr (Rules::prepare == Prepare::Planned) {
    return request::prepare_planned(query);
  } else {
    return request::prepare_shardable(std::move(query));
  }
}

// The two steps of a request's arguments over one builder's fields: the
// checks (none when no field is checked), then the build.
template <class Fields>
request::QueryBuilder query_builder(Fields fields) {
  ErasedCheck check = nullptr;
  if constexpr (has_checks<Fields>()) {
    check = [](const void* f) { return check_fields(*static_cast<const Fields*>(f)); };
  }
  ErasedBuild build = [](const void* f) { return build_query(*static_cast<const Fields*>(f)); };
  return erased_query_builder(std::make_shared<const Fields>(std::move(fields)), check, build);
}

}  // namespace vantrel::korvi::endpoints::rules
