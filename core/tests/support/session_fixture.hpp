#pragma once
// A session token logged in against the fake login service, and a driver
// for core awaitables, shared by the suites that refresh sessions.

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "auth/creds.hpp"
#include "auth/pellam.hpp"
#include "auth/session.hpp"
#include "error.hpp"
#include "runtime/blocking.hpp"

namespace vantrel::test {

inline constexpr const char* kSessionTerminalKey = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
inline constexpr const char* kFirstSession = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kRenewedSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr const char* kSessionPassword = "correct horse battery staple";

// A login answer of the fake service carrying `session`, after `delay` seconds.
inline nlohmann::json login_answer(const char* session, double delay = 0) {
  return {{"status", 200}, {"delay", delay}, {"body", std::string(R"({"sessionId":")") + session + R"("})"}};
}

// A token holding kFirstSession that re-logs in at `url`.
inline auth::session::SessionToken make_session_token(const std::string& url,
                                                      std::chrono::milliseconds failure_memory = std::chrono::milliseconds(0),
                                                      std::chrono::milliseconds retry_pause = std::chrono::milliseconds(50)) {
  auth::pellam::ExchangeSettings s;
  s.terminal_key = kSessionTerminalKey;
  s.attempt_timeout = std::chrono::seconds(5);
  s.connect_timeout = std::chrono::seconds(2);
  s.retry_pause = retry_pause;
  return auth::session::SessionToken::create(auth::creds::SecretString(std::string_view(kFirstSession)), url,
                                             std::nullopt, auth::creds::Credentials::create("a@b.c", kSessionPassword),
                                             std::move(s), failure_memory);
}

// Runs `op` to its end through the runtime's blocking driver.
template <typename T>
T run(asio::awaitable<T> op) {
  auto r = runtime::run_blocking(
      [](asio::awaitable<T> op) -> asio::awaitable<std::expected<T, error::Error>> { co_return co_await std::move(op); }(
          std::move(op)));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

}  // namespace vantrel::test
