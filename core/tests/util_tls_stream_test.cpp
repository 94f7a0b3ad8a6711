// A TLS session's engine steps are steps of the TLS gate: a fork or the
// exit made while one runs waits for it, whatever the step does inside
// OpenSSL (here the certificate's check, which OpenSSL calls back inside a
// handshake step).

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/verify_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <system_error>
#include <thread>

#include "observability/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_login.hpp"
#include "util/tls_gate.hpp"
#include "util/tls_stream.hpp"

namespace util_tls_stream_test {

using namespace std::chrono_literals;
namespace tls_gate = vantrel::util::tls_gate;
namespace vlog = vantrel::observability::log;

// A handshake whose certificate check waits until the test lets it go: a
// fork meanwhile waits for the step the check runs in, runs out of its
// bound, and says so. The fork's own thread is in no step.
TEST(UtilTlsStream, AForkWaitsForAHandshakeStepInProgress) {
  vantrel::test::FakeLogin peer(true);  // any TLS service
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), peer.port()});
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_peer);
  std::atomic<bool> checking{false};
  std::latch let_go(1);
  // Each certificate of the chain is checked; the first check waits.
  context.set_verify_callback([&](bool, asio::ssl::verify_context&) {
    checking.store(true);
    let_go.wait();
    return true;
  });
  vantrel::util::TlsStream<asio::ip::tcp::socket> tls(std::move(socket), context);
  std::error_code handshake{asio::error::would_block};
  std::atomic<bool> done{false};
  tls.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& ec) {
    handshake = ec;
    done.store(true);
  });
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(vantrel::test::eventually([&] { return checking.load() || done.load(); }));
  ASSERT_TRUE(checking.load()) << "the handshake ended without a certificate check: " << handshake.message();

  tls_gate::set_fork_bound(100ms);
  vlog::ScopedCapture warnings(vlog::Level::Warn);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) std::_Exit(0);
  let_go.count_down();
  runner.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  tls_gate::set_fork_bound(2000ms);
  EXPECT_FALSE(handshake) << handshake.message();
  const auto events = warnings.events_with_target("vantrel::util::tls_gate");
  ASSERT_EQ(events.size(), 1u) << "the fork did not wait for the handshake step";
  const vlog::Value* left = events[0].field("steps_in_progress");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(vlog::to_string(*left), "1");
}

}  // namespace util_tls_stream_test
