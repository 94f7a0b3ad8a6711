#pragma once
// How a use of secrets leaves the thread it ran on: called on a fresh
// thread in no unit of work, then inside a unit, then after that unit.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "util/secret_traces.hpp"

namespace vantrel::test_support {

// Runs `use` on a thread of its own twice, alone and inside a Boundary, and
// expects the thread unmarked alone, marked inside the unit (for its end to
// wipe) and unmarked once the unit ended.
inline void expect_wiped_by_each_way_out(const std::function<void()>& use) {
  namespace traces = util::secret_traces;
  bool alone = true, inside = false, after = true;
  std::thread([&] {
    use();
    alone = traces::marked();
    {
      const traces::Boundary unit;
      use();
      inside = traces::marked();
    }
    after = traces::marked();
  }).join();
  EXPECT_FALSE(alone) << "on a thread in no unit of work";
  EXPECT_TRUE(inside) << "inside a unit, before its end";
  EXPECT_FALSE(after) << "once the unit ended";
}

}  // namespace vantrel::test_support
