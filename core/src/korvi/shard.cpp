#include "korvi/shard.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace vantrel::korvi::shard {

std::string_view ShardBand::start_text() const noexcept {
  if (const auto* d = std::get_if<Date>(&value)) return d->start_date;
  return std::get<Time>(value).start_time;
}

std::string_view ShardBand::end_text() const noexcept {
  if (const auto* d = std::get_if<Date>(&value)) return d->end_date;
  return std::get<Time>(value).end_time;
}

const std::optional<std::string>& ShardBand::right() const noexcept {
  if (const auto* d = std::get_if<Date>(&value)) return d->right;
  return std::get<Time>(value).right;
}

std::string ShardBand::debug() const {
  const bool is_date = std::holds_alternative<Date>(value);
  const auto& r = right();
  return fmt::format("{} {{ {}: {}, {}: {}, right: {} }}", is_date ? "Date" : "Time",
                     is_date ? "start_date" : "start_time", util::quoted(start_text()),
                     is_date ? "end_date" : "end_time", util::quoted(end_text()),
                     r ? fmt::format("Some({})", util::quoted(*r)) : std::string("None"));
}

}  // namespace vantrel::korvi::shard
