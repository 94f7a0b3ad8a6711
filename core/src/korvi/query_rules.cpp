#include "korvi/query_rules.hpp"

#include "error_conversions.hpp"
#include "korvi/symbol_list.hpp"
#include "korvi/time_of_day.hpp"
#include "korvi/validate.hpp"
#include "korvi/wire_semantics.hpp"

namespace vantrel::korvi::endpoints::rules {

namespace {

// A text in its wire form. A symbol list is never one text: its fields go
// through the split below.
std::expected<std::string, error::Error> wire_text(Wire wire, std::string_view text) {
  switch (wire) {
    case Wire::Date:
      return wire_semantics::normalize_date(text);
    case Wire::TimeOfDay:
      return normalize_time_of_day(text);
    case Wire::Strike:
      return wire_semantics::wire_strike_opt(text);
    case Wire::Right:
      return wire_semantics::wire_right_opt(text);
    case Wire::AsGiven:
    case Wire::SymbolList:
      break;
  }
  return std::string(text);
}

std::expected<void, error::Error> fill(Wire wire, const std::string& from, std::string& to) {
  auto text = wire_text(wire, from);
  if (!text) return std::unexpected(std::move(text.error()));
  to = std::move(*text);
  return {};
}

std::expected<void, error::Error> fill(Wire wire, const std::string& from, std::optional<std::string>& to) {
  auto text = wire_text(wire, from);
  if (!text) return std::unexpected(std::move(text.error()));
  to = std::move(*text);
  return {};
}

std::expected<void, error::Error> fill(Wire wire, const std::string& from, std::vector<std::string>& to) {
  auto text = wire_text(wire, from);
  if (!text) return std::unexpected(std::move(text.error()));
  to.push_back(std::move(*text));
  return {};
}

std::expected<void, error::Error> fill(Wire wire, const std::optional<std::string>& from,
                                       std::optional<std::string>& to) {
  if (!from) return {};
  auto text = wire_text(wire, *from);
  if (!text) return std::unexpected(std::move(text.error()));
  to = std::move(*text);
  return {};
}

// A filter of symbols typed as one text with commas: split when the request
// runs, so an empty one fails after the request's event.
std::expected<void, error::Error> fill(Wire, const std::optional<std::string>& from, std::vector<std::string>& to) {
  if (!from) return {};
  auto split = split_symbol_list(*from);
  if (!split) return std::unexpected(std::move(split.error()));
  to = std::move(*split);
  return {};
}

std::expected<void, error::Error> fill(Wire, const std::vector<std::string>& from, std::vector<std::string>& to) {
  to = from;
  return {};
}

// Flags and numbers go as they are.
std::expected<void, error::Error> fill(Wire, const bool& from, std::optional<bool>& to) {
  to = from;
  return {};
}

std::expected<void, error::Error> fill(Wire, const std::optional<std::int32_t>& from, std::optional<std::int32_t>& to) {
  to = from;
  return {};
}

std::expected<void, error::Error> fill(Wire, const std::optional<double>& from, std::optional<double>& to) {
  to = from;
  return {};
}

}  // namespace

std::expected<void, error::Error> check_slots(std::span<const Slot> slots) {
  for (const Slot& slot : slots) {
    if (slot.check != Check::Date) continue;
    auto checked = std::visit(
        [&](const auto& join) -> std::expected<void, error::Error> {
          // Only a text is ever checked (valid_rules).
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*join.from)>, std::string>) {
            if (auto ok = validate::validate_date(*join.from, slot.name); !ok) {
              return std::unexpected(error::from(std::move(ok.error())));
            }
          }
          return {};
        },
        slot.members);
    if (!checked) return checked;
  }
  return {};
}

std::expected<void, error::Error> fill_slots(std::span<const Slot> slots) {
  for (const Slot& slot : slots) {
    auto filled = std::visit([&](const auto& join) { return fill(slot.wire, *join.from, *join.to); }, slot.members);
    if (!filled) return filled;
  }
  return {};
}

request::QueryBuilder erased_query_builder(std::shared_ptr<const void> fields, ErasedCheck check, ErasedBuild build) {
  request::QueryBuilder::Check checking;
  if (check != nullptr) checking = [fields, check] { return check(fields.get()); };
  return request::QueryBuilder(std::move(checking), [fields = std::move(fields), build] { return build(fields.get()); });
}

}  // namespace vantrel::korvi::endpoints::rules
