// A streaming session's threads can outlive exit(): its shutdown is only
// queued there, and a joiner thread may still be at work. What they read
// of the library's own statics must survive the destructors exit runs.
// So must what a reconnecting I/O thread uses (OpenSSL's tables, the
// installed trust policy) and the tick classes' schemas, which a daemon
// thread's batch may still look up.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arrow/tick_batch.hpp"
#include "strave/batch_schema.hpp"
#include "strave/clock.hpp"
#include "strave/ring_wait.hpp"
#include "support/strave_io_harness.hpp"
#include "util/crypto_provider.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"

namespace strave_exit_test {

namespace {

namespace strave = vantrel::strave;

std::atomic<std::uint64_t> g_rounds{0};
std::atomic<bool> g_wrong{false};

// What the session's threads do with those statics: a batch row of a tick
// whose contract is not known (the schema's fields and the empty contract),
// a read of the system clock and a turn of the system idler. False when the
// batch comes out other than as `names` describe it.
bool one_round(const std::vector<std::string>& names) {
  using strave::events::StreamData;
  auto builder = strave::batch_schema::StreamBatchBuilder::with_capacity_and_schema(1);
  if (!builder.append_data(StreamData{StreamData::Trade{1, 1, 0, 1, 0, 1.0, 20240102, 1, {}}})) return false;
  auto batch = builder.finish();
  if (!batch || !batch->has_value() || (*batch)->num_rows() != 1) return false;
  const auto& fields = (*batch)->fields();
  if (fields.size() != names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (fields[i].name != names[i]) return false;
  }
  (void)strave::clock::system_clock().monotonic_now();
  strave::ring::system_idler().spin_hint();
  return true;
}

// Lets the reader do a few more rounds, then ends the process with its
// verdict.
void let_the_reader_run_on() {
  const std::uint64_t before = g_rounds.load();
  while (g_rounds.load() < before + 3 && !g_wrong.load()) std::this_thread::yield();
  std::fprintf(stderr, "after exit: %s\n", g_wrong.load() ? "wrong" : "intact");
  std::_Exit(g_wrong.load() ? 1 : 0);
}

// Set by a test that needs an exit handler older than every static of the
// program, namespace-scope ones included (the library's, Asio's): this one
// is registered before the program's own static initialisers run, so exit()
// runs it after all their destructors, and after an OpenSSL exit handler
// registered in the test. The other tests leave it unset and it does
// nothing.
std::atomic<void (*)()> g_after_the_statics{nullptr};

__attribute__((constructor(101))) void register_the_early_exit_handler() {
  std::atexit([] {
    if (auto* then = g_after_the_statics.load()) then();
  });
}

constexpr std::string_view kPinnedHost = "stream.exit-test.invalid";

// What a reconnect does with OpenSSL's tables (a TLS context built and
// freed) and reads of the trust policy (the pinned names), and what a batch
// looks up of a tick class's schema. False when any of them fails or comes
// out other than as installed and as `trade_names` describe it.
bool one_lookup_round(const std::vector<std::string>& trade_names) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return false;
  SSL_CTX_free(context);
  const auto pinned = vantrel::util::trust::streaming_pinning({});
  if (pinned.production || pinned.hosts.size() != 1 || pinned.hosts[0] != kPinnedHost) return false;
  const auto* schema = vantrel::arrow::slice_arrow::arrow_schema_for_qualname("TradeTick");
  if (schema == nullptr || schema->size() != trade_names.size()) return false;
  for (std::size_t i = 0; i < trade_names.size(); ++i) {
    if ((*schema)[i].name != trade_names[i]) return false;
  }
  return true;
}

// The reconnect test's hold: the I/O thread waits in its reconnect
// decision until the early handler, which runs after OpenSSL's exit
// handler, lets it go on; it then reports that its draw returned.
std::atomic<bool> g_deciding{false};
std::atomic<bool> g_let_decide{false};
std::atomic<bool> g_drew{false};

void let_the_decision_run_on() {
  g_let_decide.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!g_drew.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Time for the thread to go on to its reconnect, where it must stop short
  // of OpenSSL too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "after exit: %s\n", g_drew.load() ? "drew" : "no draw");
  std::_Exit(g_drew.load() ? 0 : 1);
}

constexpr char kGoodListener[] = "good";

}  // namespace

class StraveReconnectExitDeathTest : public vantrel::test::IoSessionSuite<kGoodListener> {};

// A program that initialised OpenSSL with its exit handler (as Python's
// `ssl` does) and closes the TLS gate from an exit handler of its own
// registered after that, as the Python module does at import: exit() while
// a session's I/O thread decides a reconnect. The I/O thread is held in its
// decision until OpenSSL's exit handler has run; its draw and what follows
// must not touch OpenSSL.
TEST_F(StraveReconnectExitDeathTest, AReconnectDecidedWhileTheProcessExitsTouchesNoOpenSsl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        (void)OPENSSL_init_ssl(0, nullptr);  // with OpenSSL's exit handler
        vantrel::util::install_crypto_provider();
        std::atexit([] { (void)vantrel::util::tls_gate::close_and_wait(std::chrono::seconds(2)); });
        auto o = options();
        o.settings.reconnect.jitter = vantrel::backoff::JitterMode::Full;
        o.seams.random = [product = vantrel::strave::io_loop::default_random()](vantrel::util::Duration lo,
                                                                               vantrel::util::Duration hi) {
          g_deciding.store(true);
          while (!g_let_decide.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const auto drawn = product(lo, hi);
          g_drew.store(true);
          return drawn;
        };
        auto* session = new vantrel::test::IoSession(std::move(o));  // left to the exit
        if (!session->running() || !session->wait_for("LoginSuccess(default permissions)")) std::_Exit(2);
        g_after_the_statics.store(let_the_decision_run_on);
        fake_->close_all("abort");
        while (!g_deciding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "after exit: drew");
}

// As below, with the early handler: the trust policy's state would be
// destroyed, and OpenSSL's exit handler run, before any handler the test
// body registers.
TEST(StraveExitDeathTest, AReconnectStillSetsUpTlsAndReadsTheTrustPolicyAndABatchItsTickSchemaWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        vantrel::util::install_crypto_provider();
        vantrel::util::trust::TrustPolicy policy;
        policy.streaming_hosts = {std::string(kPinnedHost)};
        policy.spki_sha256_pin = vantrel::util::trust::SpkiPin{1};
        if (!vantrel::util::trust::install_trust_policy(std::move(policy))) std::_Exit(2);
        std::vector<std::string> names;
        for (const auto& f : *vantrel::arrow::slice_arrow::arrow_schema_for_qualname("TradeTick")) {
          names.push_back(f.name);
        }
        g_after_the_statics.store(let_the_reader_run_on);
        std::thread([names] {
          for (;;) {
            if (!one_lookup_round(names)) g_wrong.store(true);
            g_rounds.fetch_add(1);
          }
        }).detach();
        while (g_rounds.load() < 3) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "after exit: intact");
}

// A system TLS policy, as openssl.cnf sets one, whose setting a context
// built without it would not have.
constexpr std::string_view kSystemTlsPolicy =
    "openssl_conf = init\n"
    "[init]\nssl_conf = ssl\n"
    "[ssl]\nsystem_default = defaults\n"
    "[defaults]\nMinProtocol = TLSv1.3\n";

// Makes `policy` the configuration OpenSSL reads when it is first set up,
// within this object's life (ok() says whether it could be written); the
// file is removed with the object.
class SystemTlsPolicy {
 public:
  explicit SystemTlsPolicy(std::string_view policy) {
    std::string path = (std::filesystem::temp_directory_path() / "vantrel-openssl-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return;
    const bool written = ::write(fd, policy.data(), policy.size()) == static_cast<ssize_t>(policy.size());
    ::close(fd);
    path_ = path;
    ok_ = written && ::setenv("OPENSSL_CONF", path_.c_str(), 1) == 0;
  }
  ~SystemTlsPolicy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  SystemTlsPolicy(const SystemTlsPolicy&) = delete;
  SystemTlsPolicy& operator=(const SystemTlsPolicy&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Whether a TLS context built now has the policy's setting.
bool a_context_follows_the_system_policy() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return false;
  const bool follows = SSL_CTX_get_min_proto_version(context) == TLS1_3_VERSION;
  SSL_CTX_free(context);
  return follows;
}

void build_a_context_after_the_statics() {
  const bool follows = a_context_follows_the_system_policy();
  std::fprintf(stderr, "after exit: %s\n", follows ? "configured" : "unconfigured");
  std::_Exit(follows ? 0 : 1);
}

// What the reconnect above reads of OpenSSL's configuration, the system's
// TLS policy, is still there once exit() has destroyed every static of the
// program, Asio's OpenSSL set-up among them: a context built then follows
// the policy as before. A configuration unloaded there would be freed under
// a thread reading it, as the reconnect above does at any moment.
TEST(StraveExitDeathTest, TheSystemTlsPolicyStillConfiguresAReconnectsContextOnceTheStaticsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        {
          const SystemTlsPolicy policy(kSystemTlsPolicy);
          if (!policy.ok()) std::_Exit(2);
          vantrel::util::install_crypto_provider();
        }
        if (!a_context_follows_the_system_policy()) std::_Exit(3);
        g_after_the_statics.store(build_a_context_after_the_statics);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "after exit: configured");
}

// The reader runs on while exit() destroys the statics: an exit handler
// registered before any of them existed runs after their destructors and
// lets it do a few more rounds before the process ends.
TEST(StraveExitDeathTest, SessionThreadsStillBuildBatchesAndReadTheirClockWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        std::atexit(let_the_reader_run_on);
        std::vector<std::string> names;
        for (const auto& f : strave::batch_schema::stream_batch_schema()) names.push_back(f.name);
        std::thread([names] {
          for (;;) {
            if (!one_round(names)) g_wrong.store(true);
            g_rounds.fetch_add(1);
          }
        }).detach();
        while (g_rounds.load() < 3) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "after exit: intact");
}

}  // namespace strave_exit_test
