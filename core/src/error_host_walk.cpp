#include "error_host_walk.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "util/ascii.hpp"

namespace vantrel::error {

namespace {

// The text of the kinds a connect fails with that carry one of their own;
// nullptr for the others.
struct TextOf {
  std::string* operator()(Error::Transport& x) const noexcept { return &x.message; }
  std::string* operator()(Error::Grpc& x) const noexcept { return &x.message; }
  std::string* operator()(Error::Auth& x) const noexcept { return &x.message; }
  std::string* operator()(Error::Stream& x) const noexcept { return &x.message; }
  std::string* operator()(Error::Http& x) const noexcept { return &x.error.message; }
  std::string* operator()(Error::Io& x) const noexcept { return &x.error.message; }
  std::string* operator()(Error::Tls& x) const noexcept { return &x.error.message; }
  template <class Other>
  std::string* operator()(Other&) const noexcept {
    return nullptr;
  }
};

std::string* text_of(Error& e) noexcept { return std::visit(TextOf{}, e.variant()); }

// Does `text` name `host` with its whole port ("127.0.0.1:80" is not named
// by "127.0.0.1:8080")?
bool names(std::string_view text, std::string_view host) noexcept {
  for (std::size_t at = text.find(host); at != std::string_view::npos; at = text.find(host, at + 1)) {
    const std::size_t end = at + host.size();
    if (end == text.size() || !util::is_digit(text[end])) return true;
  }
  return false;
}

}  // namespace

void HostWalk::failed(std::string_view host, Error cause) {
  ++count_;
  if (count_ > kListed) return;
  std::string* own = text_of(cause);
  const std::string text = own != nullptr ? *own : cause.to_string();
  if (!listed_.empty()) listed_ += "; then ";
  if (!names(text, host)) {
    listed_ += host;
    listed_ += ": ";
  }
  listed_ += text;
  if (!first_) first_.emplace(std::move(cause));
}

std::optional<Error> HostWalk::error() && {
  if (!first_) return std::nullopt;
  Error out = std::move(*first_);
  if (std::string* text = text_of(out)) {
    if (count_ > kListed) {
      const std::size_t more = count_ - kListed;
      listed_ += fmt::format("; and {} more host{} failed", more, more == 1 ? "" : "s");
    }
    *text = std::move(listed_);
  }
  return out;
}

Error connect_failed(std::string_view host, IoError io) {
  io.message = fmt::format("connect to {} failed: {}", host, io.message);
  return Error::Io{std::move(io)};
}

Error timed_out_at(std::string_view step, std::string_view host, std::chrono::milliseconds limit) {
  return Error::Io{IoError{IoErrorKind::TimedOut,
                           fmt::format("{} to {} timed out after {} ms", step, host, limit.count())}};
}

}  // namespace vantrel::error
