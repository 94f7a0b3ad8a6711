#include "config/origin.hpp"

#include <fmt/format.h>

namespace vantrel::config {

std::string Origin::describe() const {
  switch (where) {
    case Where::environment: return fmt::format("{}, read from the environment", name);
    case Where::dotenv: return fmt::format("{}, read from {}", name, path);
    case Where::file: return fmt::format("the credentials file {}", path);
    case Where::code: break;
  }
  return fmt::format("{}, set in code", name);
}

std::string_view to_string(Origin::Where where) noexcept {
  switch (where) {
    case Origin::Where::environment: return "environment";
    case Origin::Where::dotenv: return "dotenv";
    case Origin::Where::file: return "file";
    case Origin::Where::code: break;
  }
  return "code";
}

std::optional<Origin::Where> parse_where(std::string_view text) noexcept {
  for (Origin::Where w : {Origin::Where::environment, Origin::Where::dotenv, Origin::Where::file, Origin::Where::code}) {
    if (text == to_string(w)) return w;
  }
  return std::nullopt;
}

std::string came_from(std::string_view what, const Origin& origin) {
  return fmt::format("the {} came from {}", what, origin.describe());
}

std::string naming_origin(std::string message, std::string_view what, const std::optional<Origin>& origin) {
  if (!origin) return message;
  return fmt::format("{} ({})", message, came_from(what, *origin));
}

}  // namespace vantrel::config
