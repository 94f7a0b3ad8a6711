#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::util::net {

// Why `name` cannot be a host's DNS name, or nullopt when it can: labels of
// ASCII letters, digits and hyphens, 1 to 63 bytes, neither starting nor
// ending with a hyphen, at most 253 bytes in all. One trailing dot (the
// absolute form, "example.com.") is allowed. An underscore is not: it marks
// service labels, never host names, and publicly trusted certificates may not
// carry one. The last label may not be a number (decimal, or hexadecimal
// after "0x"): resolvers read such a name as an IPv4 address ("127.1",
// "0x7f000001"). Address literals are not names: callers try them first.
std::optional<std::string_view> dns_name_problem(std::string_view name) noexcept;

inline bool is_dns_name(std::string_view name) noexcept { return !dns_name_problem(name); }

// `host` without the brackets of an IPv6 literal ("[::1]" is "::1").
constexpr std::string_view unbracket(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// TCP keep-alive on a connected socket: the kernel's first probe after
// `idle_secs` without traffic, then one every `interval_secs`, and the
// connection dropped after `count` unanswered ones. The probes carry no byte
// of the protocol above. Linux refuses times above kMaxTcpKeepaliveSecs.
// The errno of the first refusal, or nullopt.
inline constexpr std::uint64_t kMaxTcpKeepaliveSecs = 32767;
std::optional<int> arm_tcp_keepalive(int fd, std::uint64_t idle_secs, std::uint64_t interval_secs,
                                     std::uint32_t count) noexcept;

}  // namespace vantrel::util::net
