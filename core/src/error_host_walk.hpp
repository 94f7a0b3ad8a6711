#pragma once
// What a walk over a service's hosts reports when no host took it: each
// host's own failure, in the order tried, as one error.
//
// Every walk that tries a list of hosts until one answers (the streaming
// connect, the flat-file login) keeps its failures here, so that all of them
// read the same way:
//
//   IO error: connect to 127.0.0.1:4242 failed: Connection refused (os error
//   111); then stream2.example.invalid:20000: could not resolve to any address
//
// - The error is the first host's failure, its text widened to the whole
//   walk: the host a user sets comes first in its list (and a reconnect puts
//   the host it last held first), so its kind is the one that says what went
//   wrong, and a timeout there stays a timeout whatever the hosts after it
//   met. A failure whose kind carries no text of its own (a refusal reason
//   the service sent, a settings error) is kept as it is.
// - Each host's part is its failure's own text, led by the host ("host:port")
//   unless the text names it already.
// - At most kListed hosts are named; those after them are counted, so a long
//   list keeps the message short.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vantrel::error {

class HostWalk {
 public:
  static constexpr std::size_t kListed = 4;

  // Records the failure of `host` ("host:port", as the walk tried it).
  void failed(std::string_view host, Error cause);

  // The number of hosts recorded.
  std::size_t count() const noexcept { return count_; }

  // The walk's one error; nullopt when no host was recorded.
  std::optional<Error> error() &&;

 private:
  std::optional<Error> first_;
  std::string listed_;
  std::size_t count_ = 0;
};

// The words of one host's TCP connect, for the connectors whose walks end
// here: Io of the system error's kind, "connect to {host} failed: {text}".
Error connect_failed(std::string_view host, IoError io);

// A step on one host that its time limit ended: Io/TimedOut "{step} to
// {host} timed out after {ms} ms", where `step` says what the limit covered
// ("connect", "connect and login").
Error timed_out_at(std::string_view step, std::string_view host, std::chrono::milliseconds limit);

}  // namespace vantrel::error
