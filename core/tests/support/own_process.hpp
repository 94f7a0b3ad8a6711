#pragma once
// Runs a test's body in a process of its own, for a test whose effect is
// process-wide and for good (the TLS gate's closing parks every later
// token): the sanitizer build runs a whole suite in one process, where the
// next test would meet the closed gate. gtest's threadsafe death-test style
// runs the test again in a fresh child up to this call; the child's failed
// expectations make its exit status 1, which fails the test here, and go to
// its stderr, which the failure here shows (gtest prints none of a death
// test child's results).
//
//   TEST_F(Suite, ClosesTheGate) {
//     vantrel::test::in_own_process([&] { ... ASSERT_/EXPECT_ as usual ... });
//   }

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace vantrel::test {

template <class Body>
void in_own_process(Body&& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
          const ::testing::TestResult& result = *test->result();
          for (int i = 0; i < result.total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result.GetTestPartResult(i);
            if (!part.failed()) continue;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "?",
                         part.line_number(), part.message());
          }
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // Without exit handlers: the threads the body parked stay asleep.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace vantrel::test
