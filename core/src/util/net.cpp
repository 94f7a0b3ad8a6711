#include "util/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/ascii.hpp"

namespace vantrel::util::net {

namespace {

bool is_hex_digit(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ldh(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A label an IPv4 parser (inet_aton) reads as a number.
bool is_number(std::string_view label) noexcept {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  for (char c : label) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> dns_name_problem(std::string_view name) noexcept {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return "empty name";
  if (name.size() > 253) return "name longer than 253 bytes";
  std::string_view label;
  for (std::string_view rest = name;;) {
    const std::size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty()) return "empty label";
    if (label.size() > 63) return "label longer than 63 bytes";
    if (label.front() == '-' || label.back() == '-') return "label starts or ends with a hyphen";
    for (char c : label) {
      if (!is_ldh(c)) return "invalid character in label";
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (is_number(label)) return "last label is numeric";
  return std::nullopt;
}

std::optional<int> arm_tcp_keepalive(int fd, std::uint64_t idle_secs, std::uint64_t interval_secs,
                                     std::uint32_t count) noexcept {
  auto as_int = [](std::uint64_t v) {
    return static_cast<int>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(std::numeric_limits<int>::max())));
  };
  const int on = 1;
  const int idle = as_int(idle_secs);
  const int interval = as_int(interval_secs);
  const int probes = as_int(count);
  struct Opt {
    int level;
    int name;
    const int* value;
  };
  const Opt opts[] = {{SOL_SOCKET, SO_KEEPALIVE, &on},
                      {IPPROTO_TCP, TCP_KEEPIDLE, &idle},
                      {IPPROTO_TCP, TCP_KEEPINTVL, &interval},
                      {IPPROTO_TCP, TCP_KEEPCNT, &probes}};
  for (const auto& o : opts) {
    if (::setsockopt(fd, o.level, o.name, o.value, sizeof(int)) != 0) return errno;
  }
  return std::nullopt;
}

}  // namespace vantrel::util::net
