#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "observability/log.hpp"
#include "support/eventually.hpp"
#include "support/own_process.hpp"
#include "util/tls_gate.hpp"

namespace util_tls_gate_test {

using namespace std::chrono_literals;
namespace tls_gate = vantrel::util::tls_gate;

// Waits until `n` threads have met the closed gate; false past a watchdog
// far above what parking takes.
bool parked_at_least(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (tls_gate::parked() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Another thread inside a TLS step until let go (or destroyed): what a
// fork waits for.
class StepHeld {
 public:
  StepHeld()
      : thread_([this] {
          const tls_gate::Token step;
          inside_.store(true);
          while (!let_go_.load()) std::this_thread::sleep_for(1ms);
        }) {
    while (!inside_.load()) std::this_thread::sleep_for(1ms);
  }
  StepHeld(const StepHeld&) = delete;
  StepHeld& operator=(const StepHeld&) = delete;
  ~StepHeld() { let_go(); }

  void let_go() {
    let_go_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool inside() const { return inside_.load(); }

 private:
  // Before the thread, which reads them from its start.
  std::atomic<bool> inside_{false};
  std::atomic<bool> let_go_{false};
  std::thread thread_;
};

// The gate's closing is process-wide and for good: each test that closes it
// runs in a process of its own, where the threads it parks stay asleep.
TEST(UtilTlsGate, TheExitWaitsForTheTokenHeldAndNoThreadGoesOnPastTheClosedGate) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> inside{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> holder_went_on{false};
    std::thread holder([&] {
      {
        const tls_gate::Token token;
        inside.store(true);
        while (!let_go.load()) std::this_thread::sleep_for(1ms);
      }
      holder_went_on.store(true);
    });
    while (!inside.load()) std::this_thread::sleep_for(1ms);

    EXPECT_FALSE(tls_gate::closed());
    EXPECT_FALSE(tls_gate::close_and_wait(50ms));  // the bound, with the token held
    EXPECT_TRUE(tls_gate::closed());
    let_go.store(true);
    EXPECT_TRUE(tls_gate::close_and_wait(30s));
    ASSERT_TRUE(parked_at_least(1));

    std::atomic<bool> latecomer_went_on{false};
    std::thread latecomer([&] {
      const tls_gate::Token token;
      latecomer_went_on.store(true);
    });
    ASSERT_TRUE(parked_at_least(2));
    // Neither the parked threads nor the closer's own token hold a count.
    {
      const tls_gate::Token own;  // the closing thread itself goes on
      EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    }
    EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    EXPECT_FALSE(holder_went_on.load());
    EXPECT_FALSE(latecomer_went_on.load());
    holder.detach();
    latecomer.detach();
  });
}

// A thread inside nested tokens that meets the closed gate at the inner one,
// and a thread that parks for the program's end inside a token: neither is
// waited for.
TEST(UtilTlsGate, AThreadThatParksGivesBackEveryTokenItHolds) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> inside{false};
    std::atomic<bool> go_deeper{false};
    std::thread nested([&] {
      const tls_gate::Token outer;
      inside.store(true);
      while (!go_deeper.load()) std::this_thread::sleep_for(1ms);
      const tls_gate::Token inner;  // parks: the gate is closed
    });
    std::atomic<bool> parking_inside{false};
    std::thread parking([&] {
      const tls_gate::Token held;
      parking_inside.store(true);
      while (!tls_gate::closed()) std::this_thread::sleep_for(1ms);
      tls_gate::park();
    });
    while (!inside.load() || !parking_inside.load()) std::this_thread::sleep_for(1ms);

    EXPECT_FALSE(tls_gate::close_and_wait(50ms));  // both hold their tokens
    go_deeper.store(true);
    ASSERT_TRUE(parked_at_least(2));
    EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    nested.detach();
    parking.detach();
  });
}

// What registers with the gate (the runtime, its contexts' stop) is run by
// the closing, before the wait: a thread that holds a token while it serves
// is let go by its hook and parks.
TEST(UtilTlsGate, TheClosingRunsTheHooksBeforeItWaits) {
  vantrel::test::in_own_process([&] {
    std::atomic<bool> serving{false};
    std::atomic<bool> stop{false};
    std::thread server([&] {
      const tls_gate::Token serves;
      serving.store(true);
      while (!stop.load()) std::this_thread::sleep_for(1ms);
    });
    while (!serving.load()) std::this_thread::sleep_for(1ms);
    int runs = 0;
    tls_gate::on_close([&] {
      ++runs;
      stop.store(true);
    });
    EXPECT_TRUE(tls_gate::close_and_wait(20s));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(parked_at_least(1));
    tls_gate::on_close([&] { ++runs; });  // too late: not run
    EXPECT_TRUE(tls_gate::close_and_wait(50ms));
    EXPECT_EQ(runs, 1);
    server.detach();
  });
}

TEST(UtilTlsGate, TheExitAndForkBoundsAreTwoSecondsUnlessATestMakesThemOthers) {
  EXPECT_EQ(tls_gate::exit_bound(), 2000ms);
  EXPECT_EQ(tls_gate::fork_bound(), 2000ms);
  tls_gate::set_exit_bound(60s);
  tls_gate::set_fork_bound(30s);
  EXPECT_EQ(tls_gate::exit_bound(), 60000ms);
  EXPECT_EQ(tls_gate::fork_bound(), 30000ms);
  tls_gate::set_exit_bound(2000ms);
  tls_gate::set_fork_bound(2000ms);
  EXPECT_FALSE(tls_gate::closed());
}

// --- fork() -----------------------------------------------------------------

namespace vlog = vantrel::observability::log;

constexpr std::string_view kGateTarget = "vantrel::util::tls_gate";

// A child's exit code: its checks of what it inherited, one bit each.
int child_code(std::initializer_list<bool> checks) {
  int code = 0;
  int bit = 1;
  for (const bool ok : checks) {
    if (!ok) code |= bit;
    bit <<= 1;
  }
  return code;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether thread `tid` of this process sleeps in a timed sleep's system
// call: read from its /proc entry, which says "running" while it runs.
bool in_timed_sleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#if defined(SYS_nanosleep)
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

// Steps of TLS work on two threads while the main thread forks: one in a
// long step with a nested one inside it, one taking short steps without
// pause. The fork waits for the long step (its nested token does not wait
// for the fork) and holds the short ones out, so the child finds neither
// thread inside a step; and no wait ran out, so nothing is logged.
//
// The holding out is seen while it lasts. The short thread's loop has no
// wait, and a token's only timed sleep is a first token's stepping back
// for a fork: once it sleeps inside its next token, the fork has begun and
// holds it out, and no step of its begins until the fork is over. The long
// step, which the fork waits for, counts the short thread's steps twice
// meanwhile.
TEST(UtilTlsGate, AForkWaitsForTheStepsInProgressAndHoldsNewOnesOut) {
  tls_gate::set_fork_bound(60s);  // far above the long step: the steps' ends end the fork's wait
  vlog::ScopedCapture warnings(vlog::Level::Warn);
  std::atomic<bool> long_inside{false};
  std::atomic<bool> stop{false};
  std::atomic<int> short_inside{0};
  std::atomic<std::uint64_t> short_tried{0};
  std::atomic<std::uint64_t> short_begun{0};
  std::atomic<pid_t> short_tid{0};
  std::atomic<bool> nested_taken{false};
  bool held_out = false;
  std::uint64_t begun_then = 0;
  std::uint64_t begun_later = 0;
  std::thread short_steps([&] {
    short_tid.store(::gettid());
    while (!stop.load()) {
      short_tried.fetch_add(1);
      const tls_gate::Token step;
      short_begun.fetch_add(1);
      short_inside.fetch_add(1);
      short_inside.fetch_sub(1);
    }
  });
  while (short_tid.load() == 0) std::this_thread::sleep_for(1ms);
  // Inside the same token all along, asleep in between.
  auto held_out_now = [&] {
    const std::uint64_t tried = short_tried.load();
    const std::uint64_t begun = short_begun.load();
    const bool asleep = in_timed_sleep(short_tid.load());
    return asleep && tried == begun + 1 && short_tried.load() == tried && short_begun.load() == begun;
  };
  std::thread long_step([&] {
    const tls_gate::Token outer;
    long_inside.store(true);
    held_out = vantrel::test::eventually(held_out_now, 10s, 1ms);
    begun_then = short_begun.load();
    std::this_thread::sleep_for(50ms);
    begun_later = short_begun.load();
    {
      const tls_gate::Token nested;
      nested_taken.store(true);
    }
    long_inside.store(false);
  });
  while (!long_inside.load()) std::this_thread::sleep_for(1ms);

  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::_Exit(child_code({!long_inside.load(), nested_taken.load(), short_inside.load() == 0,
                           tls_gate::close_and_wait(0ms)}));
  }
  stop.store(true);
  long_step.join();
  short_steps.join();
  EXPECT_EQ(exit_code_of(pid), 0);
  EXPECT_TRUE(held_out) << "the short steps were not held out while the fork waited";
  EXPECT_EQ(begun_later, begun_then) << "short steps began while the fork waited for the long one";
  EXPECT_TRUE(warnings.events_with_target(kGateTarget).empty());
  tls_gate::set_fork_bound(2000ms);
}

// A step that outlasts the fork's bound: the fork goes on once the bound
// has passed, and the parent's log says that a step was in progress. The
// forking thread's own step, taken before, is not waited for.
TEST(UtilTlsGate, AForkWhoseWaitRunsOutGoesOnAndSaysSoButNeverWaitsForItsOwnThread) {
  tls_gate::set_fork_bound(50ms);
  vlog::ScopedCapture warnings(vlog::Level::Warn);
  StepHeld held;

  pid_t pid = -1;
  {
    const tls_gate::Token own;  // a fork from inside a step, as a callback run in one would
    pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // The holder was inside its step at the fork; the child counts its
      // own thread's token only, which is the closer's own.
      std::_Exit(child_code({held.inside(), tls_gate::close_and_wait(0ms)}));
    }
  }
  held.let_go();
  EXPECT_EQ(exit_code_of(pid), 0);
  const auto events = warnings.events_with_target(kGateTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vlog::Level::Warn);
  const vlog::Value* left = events[0].field("steps_in_progress");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(vlog::to_string(*left), "1");

  // With no other thread in a step, the same fork from inside one waits for
  // nothing, its own step included.
  warnings.clear();
  tls_gate::set_fork_bound(60s);
  {
    const tls_gate::Token own;
    pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) std::_Exit(0);
  }
  EXPECT_EQ(exit_code_of(pid), 0);
  EXPECT_TRUE(warnings.events_with_target(kGateTarget).empty());
  tls_gate::set_fork_bound(2000ms);
}

// With the reports deferred (as under an interpreter), a fork that ran out
// of its wait is the forking process's to report, at its next call. A child
// forked before that report is made has none of it: its own first report
// logs nothing, and the parent's still logs its one fork.
TEST(UtilTlsGate, AChildForkedBeforeItsParentReportedAnOverrunReportsNoneOfIt) {
  // Deferring is for good: in a process of its own.
  vantrel::test::in_own_process([&] {
    tls_gate::defer_fork_reports();
    tls_gate::set_fork_bound(50ms);
    vlog::ScopedCapture warnings(vlog::Level::Warn);
    StepHeld held;
    pid_t pid = ::fork();  // runs out of its wait: one overrun, unreported
    ASSERT_NE(pid, -1);
    if (pid == 0) std::_Exit(0);
    held.let_go();
    EXPECT_EQ(exit_code_of(pid), 0);
    ASSERT_TRUE(warnings.events_with_target(kGateTarget).empty()) << "the overrun was reported at the fork";

    pid = ::fork();  // waits for no one: its child inherits the unreported count
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // The parent's captures are the parent's: the child's log goes to its own.
      const vlog::ScopedCapture childs(vlog::Level::Warn);
      tls_gate::report_fork_overrun();
      std::_Exit(child_code({childs.events_with_target(kGateTarget).empty()}));
    }
    EXPECT_EQ(exit_code_of(pid), 0) << "the child reported its parent's overrun";
    tls_gate::report_fork_overrun();
    const auto events = warnings.events_with_target(kGateTarget);
    ASSERT_EQ(events.size(), 1u);
    const vlog::Value* forks = events[0].field("forks");
    ASSERT_NE(forks, nullptr);
    EXPECT_EQ(vlog::to_string(*forks), "1");
  });
}

}  // namespace util_tls_gate_test
