#include <gtest/gtest.h>

#include "config/config.hpp"
#include "observability/exporter.hpp"
#include "observability/log.hpp"
#include "runtime/runtime.hpp"

using namespace vantrel;
namespace vlog = observability::log;

TEST(ConfigExporter, WarnsOncePerCallOnlyWhenAPortIsSet) {
  vlog::ScopedCapture cap(vlog::Level::Trace);
  config::DirectConfig c = config::DirectConfig::production_defaults();
  EXPECT_TRUE(observability::try_install_exporter(c).has_value());
  EXPECT_TRUE(cap.events().empty());

  c.metrics_port = 9100;
  EXPECT_TRUE(observability::try_install_exporter(c).has_value());
  EXPECT_TRUE(observability::try_install_exporter(c).has_value());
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

// ctest runs every test in its own process: this configuration is the first
// to reach the runtime, so a stored 0 gives one worker.
TEST(ConfigRuntime, ZeroWorkersBuildsOneWorker) {
  config::runtime::RuntimeConfig rc;
  rc.worker_threads = 0;
  auto rt = rc.build_runtime();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->worker_count(), 1u);
  config::runtime::RuntimeConfig later;
  later.worker_threads = 5;
  EXPECT_EQ(*later.build_runtime(), *rt);
}
