// What a wait reads from its abort flag: the flag, and the check that runs on
// the waiting thread before each look and may raise it, or throw, which
// ends the wait as well.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include "util/abort_flag.hpp"

namespace vantrel::util::util_abort_flag_test {
namespace {

TEST(UtilAbortFlag, ReadsAsRaisedWhenTheFlagIsSetOrItsCheckSetsItOrThrows) {
  struct Case {
    const char* label;
    bool set_before;
    std::function<void(std::atomic<bool>&)> check;  // null: a flag alone
    bool raised;
  };
  const std::vector<Case> cases = {
      {"a flag alone, clear", false, nullptr, false},
      {"a flag alone, set", true, nullptr, true},
      {"a check that leaves the flag clear", false, [](std::atomic<bool>&) {}, false},
      {"a check that sets the flag", false, [](std::atomic<bool>& f) { f.store(true); }, true},
      {"a check that throws a std::exception", false,
       [](std::atomic<bool>&) { throw std::runtime_error("signal handler raised"); }, true},
      {"a check that throws something else", false, [](std::atomic<bool>&) { throw 7; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<bool> flag{c.set_before};
    int runs = 0;
    const std::function<void()> check = [&] {
      ++runs;
      c.check(flag);
    };
    const AbortFlag abort = c.check ? AbortFlag(flag, check) : AbortFlag(flag);
    EXPECT_TRUE(abort.given());
    EXPECT_EQ(abort.raised(), c.raised);
    EXPECT_EQ(runs, c.check ? 1 : 0);
  }
  EXPECT_FALSE(AbortFlag().given());
  EXPECT_FALSE(AbortFlag().raised());
}

TEST(UtilAbortFlag, TheCheckRunsNoMoreOnceTheFlagIsSet) {
  std::atomic<bool> flag{false};
  int runs = 0;
  const std::function<void()> check = [&] {
    if (++runs == 2) flag.store(true);
  };
  const AbortFlag abort(flag, check);
  EXPECT_FALSE(abort.raised());
  EXPECT_TRUE(abort.raised());
  EXPECT_TRUE(abort.raised());
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vantrel::util::util_abort_flag_test
