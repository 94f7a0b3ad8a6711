// TLS channels against the raw HTTP/2 peer with a test certificate authority
// installed through the in-process trust seam.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "grpc/channel.hpp"
#include "grpc/connector.hpp"
#include "grpc/tls.hpp"
#include "grpc_test_support.hpp"
#include "support/eventually.hpp"
#include "support/host_names.hpp"
#include "support/own_process.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"

namespace vantrel::grpc::grpc_tls_test {
namespace {

using channel::Channel;
using nlohmann::json;
using test::block_on;
using test::Peer;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh authority and server certificate for `names`, in a temporary
// directory removed at the end.
class TestCa {
 public:
  explicit TestCa(std::vector<std::string> names) {
    char tmpl[] = "/tmp/vantrel-grpc-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> argv{VANTREL_TEST_PYTHON, std::string(VANTREL_TEST_PEERS_DIR) + "/test_ca.py", dir_};
    argv.insert(argv.end(), names.begin(), names.end());
    test::Subprocess p(argv);
    if (!p.read_line(test::kPeerWait)) throw std::runtime_error("test CA was not made");
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string ca_pem() const { return read_file(std::filesystem::path(dir_) / "ca.pem"); }
  json tls() const { return {{"cert", dir_ + "/server.pem"}, {"key", dir_ + "/server.key"}}; }

 private:
  std::string dir_;
};

class GrpcTls : public ::testing::Test {
 protected:
  void TearDown() override { util::trust::restore_production_trust(); }
};

asio::awaitable<std::expected<std::size_t, std::string>> count_messages(const Channel& ch) {
  auto s = co_await ch.server_streaming_bytes("/BetaEndpoints.BetaOrvalisTerminal/GetCalendarYear", {});
  if (!s) co_return std::unexpected(s.error().to_string());
  std::size_t n = 0;
  for (;;) {
    auto item = co_await s->next();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error().to_string());
    ++n;
  }
  co_return n;
}

TEST_F(GrpcTls, TrustedThroughTheSeamByIpAndByName) {
  TestCa ca({"localhost", "127.0.0.1"});
  ASSERT_TRUE(util::trust::install_trust_policy({{ca.ca_pem()}}));
  Peer peer("raw_h2_peer.py", {{"tls", ca.tls()}, {"calls", json::array({{{"messages", {"01", "02"}}}})}});
  auto config = channel::build_tls_config();
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ((*config)->trusted_roots, channel::builtin_root_count() + 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto ch = block_on(Channel::connect_tls_tuned(host, peer.port(), *config, 1 << 20, test::test_tuning(),
                                                  std::chrono::seconds(10)));
    ASSERT_TRUE(ch) << ch.error().to_string();
    EXPECT_EQ(ch->endpoint(), fmt::format("https://{}:{}", host, peer.port()));
    auto n = block_on(count_messages(*ch));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    auto req = peer.next_event("request");
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["headers"][":scheme"], "https");
  }
}

TEST_F(GrpcTls, UntrustedAuthorityAndWrongNameFailTheHandshake) {
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    bool install;
  };
  const Case cases[] = {
      {"authority not trusted", {"127.0.0.1"}, false},
      {"name not in the certificate", {"other.test"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCa ca(c.cert_names);
    util::trust::restore_production_trust();
    if (c.install) {
      ASSERT_TRUE(util::trust::install_trust_policy({{ca.ca_pem()}}));
    }
    Peer peer("raw_h2_peer.py", {{"tls", ca.tls()}});
    auto config = channel::build_tls_config();
    ASSERT_TRUE(config);
    auto ch = block_on(Channel::connect_tls_tuned("127.0.0.1", peer.port(), *config, 1024, test::test_tuning(),
                                                  std::chrono::seconds(10)));
    ASSERT_FALSE(ch);
    const auto* t = ch.error().get_if<error::Error::Transport>();
    ASSERT_NE(t, nullptr) << ch.error().to_string();
    EXPECT_EQ(t->kind, error::TransportErrorKind::Tls);
    EXPECT_EQ(t->message.rfind("tls handshake to 127.0.0.1: ", 0), 0u) << t->message;
  }
}

TEST_F(GrpcTls, AServerNameTheRuleRefusesIsRefusedBeforeAnyTraffic) {
  TestCa ca({"localhost"});
  ASSERT_TRUE(util::trust::install_trust_policy({{ca.ca_pem()}}));
  Peer peer("raw_h2_peer.py", {{"tls", ca.tls()}});
  auto config = channel::build_tls_config();
  ASSERT_TRUE(config) << config.error().to_string();
  for (const auto& c : test::host_name_cases()) {
    SCOPED_TRACE(c.label);
    auto ch = block_on(Channel::connect_tls_tuned(c.name, peer.port(), *config, 1024, test::test_tuning(),
                                                  std::chrono::seconds(10)));
    const auto* t = ch ? nullptr : ch.error().get_if<error::Error::Transport>();
    if (c.problem == nullptr) {
      // Past the name check: connected, or failed further on.
      EXPECT_TRUE(t == nullptr || t->kind != error::TransportErrorKind::InvalidServerName) << t->message;
      continue;
    }
    ASSERT_NE(t, nullptr) << (ch ? std::string("connected") : ch.error().to_string());
    EXPECT_EQ(t->kind, error::TransportErrorKind::InvalidServerName) << t->message;
    EXPECT_EQ(t->message, fmt::format("invalid server name \"{}\" for TLS", c.name));
  }
}

TEST_F(GrpcTls, StalledHandshakeTimesOutAsAClosedConnection) {
  Peer peer("raw_h2_peer.py", {{"mode", "tls_stall"}});
  auto config = channel::build_tls_config();
  ASSERT_TRUE(config);
  auto ch = block_on(Channel::connect_tls_tuned("127.0.0.1", peer.port(), *config, 1024, test::test_tuning(),
                                                std::chrono::seconds(1)));
  ASSERT_FALSE(ch);
  const auto* t = ch.error().get_if<error::Error::Transport>();
  ASSERT_NE(t, nullptr) << ch.error().to_string();
  EXPECT_EQ(t->kind, error::TransportErrorKind::ConnectionClosed);
  EXPECT_EQ(t->message,
            fmt::format("h2 connection closed: connect to 127.0.0.1:{} timed out: deadline has elapsed", peer.port()));
}

TEST_F(GrpcTls, BuiltInRootsOnlyWithoutAPolicy) {
  auto config = channel::build_tls_config();
  ASSERT_TRUE(config);
  EXPECT_GT(channel::builtin_root_count(), 100u);
  EXPECT_EQ((*config)->trusted_roots, channel::builtin_root_count());
}

// Decrypted records are wiped once read: a response may echo what a request
// carried.
TEST_F(GrpcTls, ContextCleansesPlaintext) {
  auto config = channel::build_tls_config();
  ASSERT_TRUE(config);
  EXPECT_NE(SSL_CTX_get_options((*config)->context.native_handle()) & SSL_OP_CLEANSE_PLAINTEXT, 0u);
}

// A TLS error's text comes from OpenSSL's tables, which the exit frees: once
// the exit has closed the TLS gate, a connection's thread that turns such an
// error into its I/O error parks before it reads them. The closing thread
// itself reads the text.
TEST_F(GrpcTls, AHandshakeErrorsTextIsNotReadOnceTheExitClosedTheGate) {
  // The gate closes for good: in a process of its own.
  test::in_own_process([&] {
    namespace tls_gate = util::tls_gate;
    const std::error_code ec(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                             asio::error::get_ssl_category());
    // OpenSSL's tables hold the error texts once the library set it up.
    ASSERT_TRUE(channel::build_tls_config());
    ASSERT_TRUE(tls_gate::close_and_wait(tls_gate::exit_bound()));
    EXPECT_EQ(channel::detail::io_from(ec).message, "certificate verify failed (SSL routines)");
    std::atomic<bool> returned{false};
    std::thread connection([&] {
      (void)channel::detail::io_from(ec);
      returned.store(true);
    });
    // Either ends the wait; a watchdog far above either.
    ASSERT_TRUE(test::eventually([&] { return returned.load() || tls_gate::parked() >= 1; }, std::chrono::seconds(20)));
    EXPECT_FALSE(returned.load()) << "the error's text was read past the closed gate";
    EXPECT_EQ(tls_gate::parked(), 1u);
    connection.detach();
  });
}

}  // namespace
}  // namespace vantrel::grpc::grpc_tls_test
