// A fork() of a process whose runtime has run work and is busy: the child
// builds and runs a runtime of its own, the TLS gate waits for none of the
// parent's threads there and runs none of their close hooks, the child's
// blocking calls drive a context of its own, and the child exits at once. A
// fork while the parent's threads set up TLS leaves the child no lock of
// OpenSSL or libcurl held for good. A fork from inside the library's work (a
// blocking call's handler, a blocking job, a ring's delivery) leaves that
// work to the parent, and the forking thread's state of the library with it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/syscall.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "auth/pellam.hpp"
#include "error.hpp"
#include "grpc/tls.hpp"
#include "korvi/client.hpp"
#include "observability/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "strave/ring.hpp"
#include "strave/ring_consumer.hpp"
#include "support/eventually.hpp"
#include "support/fake_login.hpp"
#include "support/own_process.hpp"
#include "util/fork.hpp"
#include "util/jitter_random.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"

namespace runtime_fork_test {

namespace rt = vantrel::runtime;
using namespace std::chrono_literals;

// The child's checks, each its own exit code, so that the parent's failure
// says which one failed.
enum ChildCode : int {
  kOk = 0,
  kSameRuntime = 10,
  kWorkNotRun = 11,
  kBlockingNotRun = 12,
  kGateWaited = 13,
  kSharedContext = 14,
  kTlsConfigFailed = 15,
  kLoginFailed = 16,
  kDigestNotFetched = 17,
  kParentsThreadState = 18,
  kCallNotEnded = 19,
  kNoForkError = 20,
  kOwnCallFailed = 21,
  kDelivered = 22,
  kNotInherited = 23,
};

// Waits for a child to end, at most a minute: its exit code, 128 and the
// signal's number when a signal ended it, or -1 (the child then killed)
// when it did not end.
int wait_for_child(pid_t pid) {
  int status = 0;
  pid_t waited = 0;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int child_body(rt::Runtime* parents) {
  rt::Runtime& own = rt::Runtime::instance();
  if (&own == parents) return kSameRuntime;
  std::promise<std::thread::id> ran;
  auto ran_on = ran.get_future();
  asio::post(own.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  if (ran_on.wait_for(30s) != std::future_status::ready) return kWorkNotRun;
  std::atomic<bool> blocking_ran{false};
  std::promise<void> blocked;
  auto blocked_done = blocked.get_future();
  own.post_blocking([&] {
    blocking_ran = true;
    blocked.set_value();
  });
  if (blocked_done.wait_for(30s) != std::future_status::ready || !blocking_ran) return kBlockingNotRun;
  // The parent's runtime threads held gate tokens as it forked; only the
  // child's own count.
  if (!vantrel::util::tls_gate::close_and_wait(2s)) return kGateWaited;
  return kOk;
}

TEST(RuntimeFork, AChildOfABusyRuntimeBuildsOneOfItsOwnAndExitsAtOnce) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child that starts threads after a fork of a
  // threaded process, which is this test's very case.
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
  rt::Runtime& parents = rt::Runtime::instance();
  const auto born = vantrel::util::fork::generation();
  // Work the parent's runtime has run, on every one of its threads: none is
  // still starting at the fork (the sanitizer build's thread start holds a
  // lock of its own, which a child would never see given back).
  std::latch serving(static_cast<std::ptrdiff_t>(parents.worker_count()) + 1);
  for (std::size_t i = 0; i < parents.worker_count(); ++i) {
    asio::post(parents.executor(), [&serving] { serving.arrive_and_wait(); });
  }
  parents.post_blocking([&serving] { serving.arrive_and_wait(); });
  serving.wait();
  // And a worker inside a handler at the fork, waiting: in no step of TLS
  // work, so the fork does not wait for it.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(parents.executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  vantrel::observability::log::ScopedCapture warnings(vantrel::observability::log::Level::Warn);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    const int code = vantrel::util::fork::inherited(born) ? child_body(&parents) : 20;
    // Without exit handlers: the sanitizer build's leak check would count
    // what the child let go of without destroying as lost.
    std::_Exit(code);
  }
  release.set_value();
  EXPECT_FALSE(vantrel::util::fork::inherited(born));
  // The fork waited for no thread (it says so when its wait runs out).
  EXPECT_TRUE(warnings.events_with_target("vantrel::util::tls_gate").empty());

  EXPECT_EQ(wait_for_child(pid), kOk);
}

// A child's close runs the on-close hooks registered in the child, and none
// of its parent's: those stop contexts and pools that only the parent runs,
// through what they captured there. Each hook here writes its own byte to a
// pipe, and the parent reads what the child's close wrote once the child
// has ended.
TEST(RuntimeFork, AChildsCloseRunsItsOwnOnCloseHooksAndNoneOfTheParents) {
  // The gate closes for good in the child only; the parent's hook stays
  // registered, in a process of its own that never closes it.
  vantrel::test::in_own_process([&] {
    namespace tls_gate = vantrel::util::tls_gate;
    constexpr char kParents = 'p';
    constexpr char kChilds = 'c';
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const auto writes = [fd = fds[1]](char byte) {
      return [fd, byte] { (void)!write(fd, &byte, 1); };
    };
    tls_gate::on_close(writes(kParents));

    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      close(fds[0]);
      tls_gate::on_close(writes(kChilds));
      std::_Exit(tls_gate::close_and_wait(2s) ? kOk : kGateWaited);
    }
    close(fds[1]);
    EXPECT_EQ(wait_for_child(pid), kOk);
    // Every writing end is closed now: the read ends at what was written.
    std::string written;
    char buffer[16];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    EXPECT_EQ(written, std::string(1, kChilds));
  });
}

// A millisecond on a timer of the calling coroutine's context.
asio::awaitable<void> a_turn_of_its_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// The epoll instances the process has open.
int epoll_instances() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == "anon_inode:[eventpoll]") ++n;
  }
  return n;
}

// A blocking call keeps its thread's context for the next one. A child
// forked by that thread must not drive the parent's: the two processes (and
// every sibling forked by that thread) would share its epoll instance and
// wake-up descriptor, and a completion posted in one could wake another's
// wait instead, which then never ends. The child's first call makes a
// context, and with it an epoll instance, of its own.
TEST(RuntimeFork, AChildsBlockingCallDrivesAContextOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
  using Result = std::expected<int, vantrel::error::Error>;
  // A call that waits on a timer (which gives its context an epoll
  // instance) leaves this thread its context.
  auto quick = []() -> asio::awaitable<Result> {
    co_await a_turn_of_its_timer();
    co_return 1;
  };
  ASSERT_TRUE(rt::run_blocking(quick()).has_value());

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    rt::Runtime& own = rt::Runtime::instance();
    const int before = epoll_instances();
    // A call whose completion the runtime posts to the call's context.
    auto handed = [&own]() -> asio::awaitable<Result> {
      co_await a_turn_of_its_timer();
      auto job = own.spawn_blocking([] { return 7; });
      auto done = co_await std::move(job);
      co_return done ? Result(*done) : Result(std::unexpect, done.error());
    };
    const Result got = rt::run_blocking(handed());
    if (!got || *got != 7) std::_Exit(kWorkNotRun);
    std::_Exit(epoll_instances() == before + 1 ? kOk : kSharedContext);
  }
  EXPECT_EQ(wait_for_child(pid), kOk);
}

// What the parent's threads do over and over, and each child once: a login
// through libcurl against the TLS login peer (its CA file loaded, its
// context and handshake), and the market-data channels' TLS configuration.
vantrel::auth::pellam::ExchangeSettings login_settings() {
  vantrel::auth::pellam::ExchangeSettings s;
  s.terminal_key = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  s.attempt_timeout = 20s;
  s.connect_timeout = 20s;
  s.attempts = 1;
  return s;
}

const vantrel::auth::creds::Credentials& login_credentials() {
  static const auto creds = vantrel::auth::creds::Credentials::create("a@b.c", "pw");
  return creds;
}

struct Churn {
  std::string url;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> rounds{0};
};

asio::awaitable<void> churn(std::shared_ptr<Churn> c) {
  while (!c->stop.load()) {
    auto login = vantrel::auth::pellam::authenticate_at(c->url, login_credentials(), std::nullopt, login_settings());
    (void)co_await std::move(login);
    (void)vantrel::grpc::channel::build_tls_config();
    c->rounds.fetch_add(1);
  }
}

// A child's own TLS work. It begins with an algorithm its parent never
// looked up (no TLS set-up uses SHA3): OpenSSL then takes its store of
// algorithms for writing, which waits for good on a hold that a parent
// thread had on that store at the fork, as a child's first TLS set-up does
// whenever its look-ups miss OpenSSL's cache.
int child_tls_work(const std::string& url) {
  EVP_MD* fresh = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  if (fresh == nullptr) return kDigestNotFetched;
  EVP_MD_free(fresh);
  if (!vantrel::grpc::channel::build_tls_config()) return kTlsConfigFailed;
  auto login = rt::run_blocking(
      vantrel::auth::pellam::authenticate_at(url, login_credentials(), std::nullopt, login_settings()));
  return login ? kOk : kLoginFailed;
}

// The system call the thread `tid` of this process sleeps in, and how often
// it has left the processor so far: a thread that sleeps in the same call
// at two looks, with no switch between them, did not wake meanwhile.
struct Sleep {
  long syscall = -1;  // -1: running, or not in a system call
  long switches = -1;
  bool operator==(const Sleep&) const = default;
};

Sleep sleep_of(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  Sleep s;
  long voluntary = -1;
  long involuntary = -1;
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) voluntary = std::stol(line.substr(line.find(':') + 1));
    if (line.starts_with("nonvoluntary_ctxt_switches:")) involuntary = std::stol(line.substr(line.find(':') + 1));
  }
  if (voluntary < 0 || involuntary < 0) return s;
  s.switches = voluntary + involuntary;
  std::ifstream syscall(task + "/syscall");
  if (!(syscall >> s.syscall)) s.syscall = -1;
  return s;
}

bool in_poll(const Sleep& s) {
#if defined(SYS_poll)
  if (s.syscall == SYS_poll) return true;
#endif
  return s.syscall == SYS_ppoll;
}

// The blocking-pool thread that sleeps in a poll: a login's transfer
// waiting for its service between two turns. 0 when none does now.
pid_t transfer_waiting() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("vantrel-blockin")) continue;
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (in_poll(sleep_of(tid))) return tid;
  }
  return 0;
}

// A login whose service does not answer waits for it between the turns of
// its transfer, holding no token: a fork meanwhile waits for nothing, and
// forks far shorter than a wait's turn never run out of their bound. Had
// the wait held one, each such fork would wait its whole bound and then
// say so. The turns themselves are steps: only the forks made while the
// transfer sleeps through them, in one wait of the service, count.
TEST(RuntimeFork, AForkGoesOnAtOnceWhileALoginWaitsForItsService) {
  vantrel::test::FakeLogin fake(true);
  ASSERT_TRUE(vantrel::util::trust::install_trust_policy({{vantrel::test::read_text_file(fake.ca_pem_path())}}));
  fake.script(nlohmann::json::array({{{"action", "gate"}, {"gate", "forks"}}}));
  auto settings = login_settings();
  settings.attempt_timeout = 60s;  // a watchdog: the gate's opening ends the login
  std::thread login([&] {
    (void)rt::run_blocking(
        vantrel::auth::pellam::authenticate_at(fake.url(), login_credentials(), std::nullopt, settings));
  });
  // The request has reached the service, which holds its answer back.
  EXPECT_TRUE(vantrel::test::eventually([&] { return fake.requests().size() == 1; }));

  vantrel::util::tls_gate::set_fork_bound(20ms);
  vantrel::observability::log::ScopedCapture warnings(vantrel::observability::log::Level::Warn);
  constexpr int kForks = 3;
  int counted = 0;
  std::size_t overruns = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (counted < kForks && std::chrono::steady_clock::now() < until) {
    pid_t tid = 0;
    if (!vantrel::test::eventually([&] { return (tid = transfer_waiting()) != 0; }, 1s, 1ms)) continue;
    const Sleep before = sleep_of(tid);
    if (!in_poll(before)) continue;
    warnings.clear();
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) std::_Exit(kOk);
    const std::size_t logged = warnings.events_with_target("vantrel::util::tls_gate").size();
    const bool slept_through = sleep_of(tid) == before;
    EXPECT_EQ(wait_for_child(pid), kOk);
    if (!slept_through) continue;
    ++counted;
    overruns += logged;
  }
  fake.release("forks");
  login.join();
  vantrel::util::tls_gate::set_fork_bound(2000ms);
  vantrel::util::trust::restore_production_trust();
  EXPECT_EQ(counted, kForks) << "the transfer did not sleep through enough of the forks";
  EXPECT_EQ(overruns, 0u) << "a fork waited for a login that waits for its service";
}

// Children forked while coroutines on the parent's runtime log in and
// build TLS configurations without pause. A thread inside OpenSSL or
// libcurl at the fork held a lock of theirs, which the child, where that
// thread is missing, waited for without end at its first TLS work (about
// one child in five here). Every child does TLS work of its own under a
// watchdog and ends.
TEST(RuntimeFork, ChildrenForkedWhileTheParentsThreadsSetUpTlsDoTlsWorkOfTheirOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // Its 120 children, their logins and the churn run several times slower
  // there: on a two-core machine a child's work reaches its watchdog, and a
  // login its timeout. The regular build runs it.
  GTEST_SKIP() << "too slow under AddressSanitizer on a small machine to tell a hang from a slow child";
#endif
  vantrel::test::in_own_process([&] {
    vantrel::test::FakeLogin fake(true);
    ASSERT_TRUE(vantrel::util::trust::install_trust_policy({{vantrel::test::read_text_file(fake.ca_pem_path())}}));
    rt::Runtime& runtime = rt::Runtime::instance();
    // Left to the process's end: the churning coroutines use it to the last.
    auto state = std::make_shared<Churn>();
    state->url = fake.url();
    constexpr std::size_t kChurners = 4;
    for (std::size_t i = 0; i < kChurners; ++i) asio::co_spawn(runtime.executor(), churn(state), asio::detached);
    ASSERT_TRUE(vantrel::test::eventually([&] { return state->rounds.load() >= 2 * kChurners; }));

    constexpr int kForks = 120;
    constexpr std::size_t kAtOnce = 4;
    // Far above a child's work, which takes well under a second.
    constexpr unsigned kChildWatchdogSecs = 30;
    std::map<int, int> codes;
    std::set<pid_t> live;
    auto reap = [&] {
      int status = 0;
      const pid_t pid = ::wait(&status);
      if (pid <= 0) return;
      live.erase(pid);
      ++codes[WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)];
    };
    for (int i = 0; i < kForks; ++i) {
      while (live.size() >= kAtOnce) reap();
      const pid_t pid = fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
        ::alarm(kChildWatchdogSecs);
        std::_Exit(child_tls_work(state->url));
      }
      live.insert(pid);
    }
    while (!live.empty()) reap();
    state->stop.store(true);
    // Every child did its work and ended; one its watchdog ended (SIGALRM:
    // 128 + 14) waited for a lock held for good.
    const std::map<int, int> all_done{{kOk, kForks}};
    EXPECT_EQ(codes, all_done);
    if (codes != all_done) {
      // The body's failures are not shown by the parent process; this is.
      for (const auto& [code, n] : codes) std::fprintf(stderr, "children ending with %d: %d\n", code, n);
    }
  });
}

using IntResult = std::expected<int, vantrel::error::Error>;

asio::awaitable<IntResult> one_turn() {
  co_await a_turn_of_its_timer();
  co_return 1;
}

// A fork from inside a blocking call's handler (a chunk handler's, say):
// the child returns into the call, which is its parent's. It ends at once
// with the fork error, however long the operation would go on, and the
// child's own calls then run; the delivery scope the handler ran in is none
// of the child's.
int fork_inside_a_blocking_call() {
  pid_t pid = -1;
  int code = kOk;
  auto op = [&]() -> asio::awaitable<IntResult> {
    const vantrel::korvi::client::BlockingDeliveryScope scope(1);
    pid = fork();
    if (pid != 0) co_return 0;
    if (!vantrel::korvi::client::BlockingDeliveryScope::current().empty()) code = kParentsThreadState;
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  const IntResult got = rt::run_blocking(op());
  if (pid != 0) return got ? wait_for_child(pid) : kWorkNotRun;
  if (got) std::_Exit(kCallNotEnded);
  if (got.error().to_string().find("created before os.fork()") == std::string::npos) std::_Exit(kNoForkError);
  if (!rt::run_blocking(one_turn()).has_value()) std::_Exit(kOwnCallFailed);
  std::_Exit(code);
}

// A fork from inside a job on the blocking pool (a Python callback there):
// in the child the thread is no runtime thread, its blocking calls run, and
// once the job returns the thread ends (and with it the child, its only
// thread: the exit handler below gives its code) instead of serving its
// parent's pool.
int fork_inside_a_blocking_job() {
  rt::Runtime& parents = rt::Runtime::instance();
  std::promise<pid_t> forked;
  parents.post_blocking([&forked] {
    const pid_t pid = fork();
    if (pid != 0) {
      forked.set_value(pid);
      return;
    }
    static int code;
    code = kOk;
    if (rt::Runtime::on_runtime_thread() || !rt::Runtime::current_thread_name().empty()) code = kParentsThreadState;
    if (code == kOk && !rt::run_blocking(one_turn()).has_value()) code = kOwnCallFailed;
    // Without the other exit handlers: the sanitizer build's leak check
    // would count what the child let go of without destroying as lost.
    std::atexit([] { std::_Exit(code); });
  });
  return wait_for_child(forked.get_future().get());
}

struct Ev {
  int value = 0;
};

// A fork from inside a ring consumer's handler (a streaming callback): the
// child's drain delivers nothing more, and every drain there says it runs
// in a child; the parent's delivers on.
int fork_inside_a_ring_delivery() {
  namespace ring = vantrel::strave::ring;
  auto parts = ring::build_poller_producer<Ev>(64, nullptr);
  if (!parts) return kWorkNotRun;
  ring::Consumer<Ev> consumer(std::move(parts->poller), std::nullopt, std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::make_shared<std::atomic<bool>>(false));
  for (int i = 1; i <= 10; ++i) parts->producer.try_publish(ring::RingTag::Data, Ev{i});
  pid_t pid = -1;
  std::vector<int> seen;
  const ring::PollOutcome outcome = consumer.poll_batch([&](const Ev& e) {
    seen.push_back(e.value);
    if (e.value == 3) pid = fork();
  });
  if (pid != 0) {
    if (outcome.status != ring::PollStatus::Running || seen.size() != 10) return kWorkNotRun;
    return wait_for_child(pid);
  }
  if (seen.size() != 3) std::_Exit(kDelivered);
  if (outcome.status != ring::PollStatus::Inherited) std::_Exit(kNotInherited);
  parts->producer.try_publish(ring::RingTag::Data, Ev{11});
  const ring::PollOutcome again = consumer.poll_batch([&](const Ev& e) { seen.push_back(e.value); });
  std::_Exit(again.status != ring::PollStatus::Inherited ? kNotInherited : seen.size() != 3 ? kDelivered : kOk);
}

// The same inside the consumer loop (a session's dispatcher): the child's
// loop ends at the forking event, Inherited, instead of polling the
// parent's ring for good; the parent's loop delivers on to the ring's end.
int fork_inside_a_consumer_loop() {
  namespace ring = vantrel::strave::ring;
  auto parts = ring::build_poller_producer<Ev>(64, nullptr);
  if (!parts) return kWorkNotRun;
  ring::Consumer<Ev> consumer(std::move(parts->poller), std::nullopt, std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::make_shared<std::atomic<bool>>(false));
  for (int i = 1; i <= 10; ++i) parts->producer.try_publish(ring::RingTag::Data, Ev{i});
  parts->producer.release();
  pid_t pid = -1;
  std::vector<int> seen;
  const ring::WaitSettings park{vantrel::config::strave::WaitMode::Park, std::chrono::milliseconds(1)};
  const ring::PollOutcome outcome = consumer.for_each_scoped(
      [&](const Ev& e) {
        seen.push_back(e.value);
        if (e.value != 3) return;
        pid = fork();
        if (pid == 0) ::alarm(30);  // a loop that never ends fails by its signal
      },
      park);
  if (pid != 0) {
    if (outcome.status != ring::PollStatus::Ended || seen.size() != 10) return kWorkNotRun;
    return wait_for_child(pid);
  }
  std::_Exit(outcome.status != ring::PollStatus::Inherited ? kNotInherited : seen.size() != 3 ? kDelivered : kOk);
}

// A forked child's jitter draws are its own, not its parent's: siblings
// forked by one thread would otherwise back off in step.
int fork_after_jitter_draws() {
  namespace jitter = vantrel::util::jitter_random;
  constexpr int kDraws = 4;
  (void)jitter::uniform_u64(0, ~std::uint64_t{0});
  int fds[2];
  if (pipe(fds) != 0) return kWorkNotRun;
  const pid_t pid = fork();
  std::uint64_t draws[kDraws];
  for (auto& d : draws) d = jitter::uniform_u64(0, ~std::uint64_t{0});
  if (pid == 0) {
    const bool written = write(fds[1], draws, sizeof draws) == static_cast<ssize_t>(sizeof draws);
    std::_Exit(written ? kOk : kWorkNotRun);
  }
  close(fds[1]);
  std::uint64_t childs[kDraws];
  const bool read_all = read(fds[0], childs, sizeof childs) == static_cast<ssize_t>(sizeof childs);
  close(fds[0]);
  const int exited = wait_for_child(pid);
  if (exited != kOk) return exited;
  if (!read_all) return kWorkNotRun;
  return std::memcmp(draws, childs, sizeof draws) == 0 ? kParentsThreadState : kOk;
}

TEST(RuntimeFork, AForkFromInsideTheLibrarysWorkLeavesThatWorkToTheParent) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support a fork of a multi-threaded process";
#endif
  struct Case {
    const char* where;
    int (*fork_inside)();
  };
  const Case cases[] = {
      {"a blocking call's handler", &fork_inside_a_blocking_call},
      {"a blocking job", &fork_inside_a_blocking_job},
      {"a ring consumer's handler", &fork_inside_a_ring_delivery},
      {"a ring consumer loop's handler", &fork_inside_a_consumer_loop},
      {"a thread that drew jitter", &fork_after_jitter_draws},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.fork_inside(), kOk);
  }
}

}  // namespace runtime_fork_test
