#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "observability/exporter.hpp"
#include "observability/log.hpp"
#include "runtime/runtime.hpp"

namespace config_hooks_test {

using namespace vantrel;
namespace vlog = observability::log;

TEST(ConfigExporter, WarnsOncePerCallOnlyWhenAPortIsSet) {
  vlog::ScopedCapture cap(vlog::Level::Trace);
  config::DirectConfig c = config::DirectConfig::production_defaults();
  EXPECT_TRUE(observability::try_install_exporter({c.metrics_port}).has_value());
  EXPECT_TRUE(cap.events().empty());

  c.metrics_port = 9100;
  EXPECT_TRUE(observability::try_install_exporter({c.metrics_port}).has_value());
  EXPECT_TRUE(observability::try_install_exporter({c.metrics_port}).has_value());
  const auto events = cap.events_with_target("vantrel::observability");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, vlog::Level::Warn);
  ASSERT_NE(events[0].field("port"), nullptr);
  EXPECT_EQ(vlog::to_string(*events[0].field("port")), "9100");
}

TEST(ConfigRuntime, WorkerCount) {
  config::runtime::RuntimeConfig rc;
  EXPECT_EQ(rc.worker_count(), std::nullopt);
  rc.worker_threads = 0;
  EXPECT_EQ(rc.worker_count(), std::optional<std::size_t>(1));
  rc.worker_threads = 6;
  EXPECT_EQ(rc.worker_count(), std::optional<std::size_t>(6));
}

// Needs a process of its own: the runtime of this test binary may already
// exist, and only the first configuration to reach it fixes the worker count.
TEST(ConfigRuntimeDeathTest, ZeroWorkersBuildsOneWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        config::runtime::RuntimeConfig rc;
        rc.worker_threads = 0;
        auto rt = rc.build_runtime();
        config::runtime::RuntimeConfig later;
        later.worker_threads = 5;
        auto again = later.build_runtime();
        const bool built = rt.has_value() && again.has_value();
        const std::size_t workers = built ? (*rt)->worker_count() : 0;
        const bool same = built && *again == *rt;
        std::fprintf(stderr, "built=%d workers=%zu same=%d\n", int(built), workers, int(same));
        std::_Exit(built && workers == 1 && same ? 0 : 1);
      },
      testing::ExitedWithCode(0), "built=1 workers=1 same=1");
}

}  // namespace config_hooks_test
