// A fork() of a process whose runtime has run work and is busy: the child
// builds and runs a runtime of its own, the TLS gate waits for none of the
// parent's threads there and runs none of their close hooks, the child's
// blocking calls drive a context of its own, and the child exits at once.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "support/own_process.hpp"
#include "util/fork.hpp"
#include "util/tls_gate.hpp"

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
  // And a worker inside a handler at the fork (the handler holds the
  // worker's token while it waits).
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(parents.executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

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

}  // namespace runtime_fork_test
