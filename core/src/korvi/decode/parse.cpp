#include "korvi/decode/parse.hpp"

namespace vantrel::korvi::decode::parse {

std::string join_headers(std::span<const std::string_view> headers) {
  std::string out;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out.push_back(',');
    out.append(headers[i]);
  }
  return out;
}

std::optional<std::size_t> find_exact(std::span<const std::string_view> headers, std::string_view name) noexcept {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace vantrel::korvi::decode::parse
