// A login whose name lookup is still running when its attempt ends (the
// attempt's connect limit passed, or the call was given up): the attempt
// ends at once, holding no token of the TLS gate for the lookup, so the
// login keeps its limits, and a fork or the exit meanwhile waits for
// nothing. This binary replaces the C library's getaddrinfo: a lookup of
// kSlowName is held until the test lets it go, as a name server that does
// not answer; every other name goes to the C library's.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/creds.hpp"
#include "auth/pellam.hpp"
#include "error.hpp"
#include "observability/log.hpp"
#include "runtime/blocking.hpp"
#include "support/eventually.hpp"
#include "util/tls_gate.hpp"

namespace slow_lookup {

constexpr const char* kSlowName = "slow-lookup.vantrel.test";

struct Lookups {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = true;
  std::size_t entered = 0;  // lookups of kSlowName so far
  std::size_t held = 0;     // of them, still waiting to be let go
};

// Never destroyed: a lookup that the library let go may still wait here as
// the process exits.
Lookups& lookups() {
  static auto* state = new Lookups;
  return *state;
}

// Waits until the test lets lookups go; then the name is not found.
int held_lookup() {
  Lookups& l = lookups();
  std::unique_lock lock(l.mutex);
  ++l.entered;
  ++l.held;
  l.changed.wait(lock, [&] { return !l.holding; });
  --l.held;
  return EAI_NONAME;
}

std::size_t entered() {
  std::lock_guard lock(lookups().mutex);
  return lookups().entered;
}

std::size_t held() {
  std::lock_guard lock(lookups().mutex);
  return lookups().held;
}

void hold() {
  std::lock_guard lock(lookups().mutex);
  lookups().holding = true;
}

void let_go() {
  {
    std::lock_guard lock(lookups().mutex);
    lookups().holding = false;
  }
  lookups().changed.notify_all();
}

}  // namespace slow_lookup

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) noexcept {
  if (node != nullptr && std::strcmp(node, slow_lookup::kSlowName) == 0) return slow_lookup::held_lookup();
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, found);
}

namespace slow_lookup {

namespace {

using namespace std::chrono_literals;
namespace pellam = vantrel::auth::pellam;
namespace tls_gate = vantrel::util::tls_gate;
namespace vlog = vantrel::observability::log;
using vantrel::error::Error;

const std::string kUrl = std::string("https://") + kSlowName + "/identity/terminal/auth_user";

const vantrel::auth::creds::Credentials& credentials() {
  static const auto creds = vantrel::auth::creds::Credentials::create("a@b.c", "pw");
  return creds;
}

pellam::ExchangeSettings settings(std::chrono::milliseconds connect_timeout, std::uint32_t attempts,
                                  std::chrono::milliseconds retry_pause) {
  pellam::ExchangeSettings s;
  s.terminal_key = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  s.attempt_timeout = 60s;
  s.connect_timeout = connect_timeout;
  s.attempts = attempts;
  s.retry_pause = retry_pause;
  return s;
}

// How a one-attempt login ends while its lookup is held.
struct Ending {
  const char* name;
  std::chrono::milliseconds connect_timeout;
  bool given_up;  // the call is interrupted once its lookup is held (Ctrl-C)
};

constexpr Ending kEndings[] = {
    {"its connect limit passed", 200ms, false},
    {"the call was given up", 60s, true},
};

// Starts the login on `login`, a thread of its own, and waits until the call
// has returned and its attempt has ended on the blocking pool: false when
// that did not happen within the watchdog.
bool login_ended(const Ending& e, std::thread& login) {
  const std::size_t before = entered();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  login = std::thread([&e, before, returned] {
    const vantrel::runtime::Interrupt interrupted = [&e, before]() -> std::optional<Error> {
      if (!e.given_up || entered() == before) return std::nullopt;
      return Error::config_internal("interrupted");
    };
    (void)vantrel::runtime::run_blocking(
        pellam::authenticate_at(kUrl, credentials(), std::nullopt, settings(e.connect_timeout, 1, 0ms)), interrupted);
    returned->store(true);
  });
  return vantrel::test::eventually([&] { return entered() > before; }) &&
         vantrel::test::eventually([&] { return returned->load() && pellam::detail::attempts_in_flight() == 0; });
}

// Waits for a child to end, at most a minute: its exit code, 128 and the
// signal's number when a signal ended it, or -1 (the child then killed).
int wait_for_child(pid_t pid) {
  int status = 0;
  pid_t waited = 0;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SlowLookup : public ::testing::Test {
 protected:
  void SetUp() override { hold(); }
  void TearDown() override {
    let_go();
    // The lookups the library let go end on their own threads.
    EXPECT_TRUE(vantrel::test::eventually([] { return held() == 0; }));
  }
};

}  // namespace

// Each attempt ends at its connect limit, its lookup still held: the login
// ends within its limits (three 200 ms connect limits, two 100 ms pauses)
// instead of after the name server's answers.
TEST_F(SlowLookup, ALoginKeepsItsConnectLimitsWhileItsLookupsGoUnanswered) {
  constexpr std::uint32_t kAttempts = 3;
  const auto limits = kAttempts * 200ms + (kAttempts - 1) * 100ms;
  const std::size_t before = entered();
  auto login = std::async(std::launch::async, [] {
    return vantrel::runtime::run_blocking(
        pellam::authenticate_at(kUrl, credentials(), std::nullopt, settings(200ms, kAttempts, 100ms)));
  });
  // A generous bound on a hang: the limits, and far more for a loaded machine.
  const bool ended = login.wait_for(limits + 15s) == std::future_status::ready;
  const std::size_t held_at_end = held();
  let_go();
  const auto r = login.get();
  EXPECT_TRUE(ended) << "the login waited for its lookups";
  EXPECT_EQ(entered() - before, kAttempts);
  EXPECT_EQ(held_at_end, kAttempts);
  ASSERT_FALSE(r.has_value());
  const auto* auth = r.error().get_if<Error::Auth>();
  ASSERT_NE(auth, nullptr) << r.error().to_string();
  EXPECT_EQ(auth->kind, vantrel::error::AuthErrorKind::Timeout) << auth->message;
  EXPECT_EQ(auth->message.rfind("Pellam API request failed: Resolving timed out after ", 0), 0u) << auth->message;
}

// A fork once the login has ended, its lookup still held, waits for no
// step of the login (had it, it would wait its bound and then say so).
TEST_F(SlowLookup, AForkAfterALoginEndedDuringItsLookupGoesOnAtOnce) {
  for (const Ending& e : kEndings) {
    SCOPED_TRACE(e.name);
    hold();
    std::thread login;
    EXPECT_TRUE(login_ended(e, login)) << "the login's attempt waited for its lookup";
    EXPECT_EQ(held(), 1u);
    tls_gate::set_fork_bound(10s);
    vlog::ScopedCapture warnings(vlog::Level::Warn);
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(0);
    const int child = pid == -1 ? -1 : wait_for_child(pid);
    const auto gate_warnings = warnings.events_with_target("vantrel::util::tls_gate");
    tls_gate::set_fork_bound(2000ms);
    let_go();
    login.join();
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(gate_warnings.empty()) << gate_warnings.front().message;
    EXPECT_TRUE(vantrel::test::eventually([] { return held() == 0; }));
  }
}

// The program's exit once the login has ended, its lookup still held and
// never let go: the gate's closing finds no step in progress, and the
// process ends, without waiting for the lookup, and without a crash.
TEST_F(SlowLookup, TheExitAfterALoginEndedDuringItsLookupWaitsForNoStepAndForNoLookup) {
  // Each case in a fresh process, run up to its statement: the gate's
  // closing there is for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Ending& e : kEndings) {
    SCOPED_TRACE(e.name);
    EXPECT_EXIT(
        {
          std::thread login;
          const bool ended = login_ended(e, login);
          login.detach();
          tls_gate::set_exit_bound(10s);
          // Exit handlers run in the reverse order of their registration:
          // this one after the gate's own.
          std::atexit([] {
            std::fprintf(stderr, "steps in progress after the gate's wait: %s\n",
                         tls_gate::close_and_wait(0ms) ? "none" : "some");
          });
          tls_gate::close_at_exit();
          std::fprintf(stderr, "login ended: %s, lookups held: %zu\n", ended ? "yes" : "no", held());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "login ended: yes, lookups held: 1\n.*steps in progress after the gate's wait: none\n");
  }
}

}  // namespace slow_lookup
