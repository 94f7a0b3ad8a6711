#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::korvi::shard {

// One band of a split request; both ends inclusive. `right` is "call" or
// "put" for the bands of a side split and absent otherwise.
struct ShardBand {
  struct Date {
    std::string start_date;  // YYYYMMDD
    std::string end_date;
    std::optional<std::string> right;
  };
  struct Time {
    std::string start_time;  // HH:MM:SS.mmm
    std::string end_time;
    std::optional<std::string> right;
  };
  std::variant<Date, Time> value;

  std::string_view start_text() const noexcept;
  std::string_view end_text() const noexcept;
  const std::optional<std::string>& right() const noexcept;
  std::string debug() const;
};

}  // namespace vantrel::korvi::shard
