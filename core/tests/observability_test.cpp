#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "observability/log.hpp"
#include "observability/metrics.hpp"

namespace observability_test {

namespace vlog = vantrel::observability::log;
namespace metrics = vantrel::observability::metrics;

namespace {

int g_formatted = 0;
std::string counted_message(const char* text) {
  ++g_formatted;
  return text;
}

}  // namespace

TEST(Log, CaptureKeepsLevelTargetMessageAndOrderedFields) {
  vlog::ScopedCapture cap(vlog::Level::Debug);
  VANTREL_WARN("vantrel::observability", "metrics port set", vlog::field("port", std::uint16_t{9100}),
               vlog::field("why", "no exporter"), vlog::field("ok", false), vlog::field("ratio", 0.5));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, vlog::Level::Warn);
  EXPECT_EQ(e.target, "vantrel::observability");
  EXPECT_EQ(e.message, "metrics port set");
  ASSERT_EQ(e.fields.size(), 4u);
  EXPECT_EQ(e.fields[0].name, "port");
  EXPECT_EQ(vlog::to_string(e.fields[0].value), "9100");
  EXPECT_EQ(e.fields[1].name, "why");
  EXPECT_EQ(vlog::to_string(e.fields[1].value), "no exporter");
  EXPECT_EQ(vlog::to_string(e.fields[2].value), "false");
  EXPECT_EQ(vlog::to_string(e.fields[3].value), "0.5");
  ASSERT_NE(e.field("why"), nullptr);
  EXPECT_EQ(e.field("missing"), nullptr);
}

TEST(Log, NothingIsFormattedBelowTheActiveLevel) {
  g_formatted = 0;
  {
    vlog::ScopedCapture cap(vlog::Level::Info);
    VANTREL_DEBUG("t", counted_message("hidden"), vlog::field("n", (++g_formatted, 1)));
    VANTREL_TRACE("t", counted_message("hidden"));
    EXPECT_EQ(g_formatted, 0);
    EXPECT_TRUE(cap.events().empty());
    VANTREL_INFO("t", counted_message("shown"));
    EXPECT_EQ(g_formatted, 1);
    EXPECT_EQ(cap.events().size(), 1u);
  }
  // With no capture and no subscriber, nothing is built at any level.
  VANTREL_ERROR("t", counted_message("dropped"));
  EXPECT_EQ(g_formatted, 1);
}

TEST(Log, CapturesSeeOnlyTheirLifetimeAndLevel) {
  vlog::ScopedCapture outer(vlog::Level::Trace);
  {
    vlog::ScopedCapture inner(vlog::Level::Warn);
    VANTREL_TRACE("a", "trace");
    VANTREL_WARN("b", "warn");
    EXPECT_EQ(inner.events().size(), 1u);
    EXPECT_EQ(inner.events_with_target("b").size(), 1u);
  }
  VANTREL_INFO("c", "after");
  EXPECT_EQ(outer.events().size(), 3u);
  EXPECT_EQ(vlog::level_name(vlog::Level::Warn), "WARN");
}

TEST(Log, ConcurrentEmittersLoseNothing) {
  vlog::ScopedCapture cap(vlog::Level::Info);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 500; ++i) VANTREL_INFO("vantrel::test", "event", vlog::field("i", i));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(cap.events().size(), 2000u);
}

TEST(Metrics, NoRecorderMeansNothingRecorded) {
  metrics::increment_counter(metrics::GRPC_REQUESTS, {{"endpoint", "x"}});
  metrics::ScopedCapture cap;
  EXPECT_EQ(cap.counter_total(metrics::GRPC_REQUESTS), 0u);
}

TEST(Metrics, CaptureSumsCountersPerLabelSetAndKeepsHistogramSamples) {
  metrics::ScopedCapture cap;
  metrics::increment_counter(metrics::GRPC_REQUESTS, {{"endpoint", "stock_history_trade"}});
  metrics::increment_counter(metrics::GRPC_REQUESTS, {{"endpoint", "stock_history_trade"}}, 2);
  metrics::increment_counter(metrics::GRPC_REQUESTS, {{"endpoint", "stock_history_quote"}});
  metrics::increment_counter(metrics::AUTH_REFRESH);
  metrics::record_histogram(metrics::GRPC_LATENCY_MS, {{"endpoint", "e"}}, 12.5);
  metrics::record_histogram(metrics::GRPC_LATENCY_MS, {{"endpoint", "e"}}, 3.0);
  EXPECT_EQ(cap.counter(metrics::GRPC_REQUESTS, {{"endpoint", "stock_history_trade"}}), 3u);
  EXPECT_EQ(cap.counter(metrics::GRPC_REQUESTS, {{"endpoint", "stock_history_quote"}}), 1u);
  EXPECT_EQ(cap.counter_total(metrics::GRPC_REQUESTS), 4u);
  EXPECT_EQ(cap.counter(metrics::AUTH_REFRESH), 1u);
  EXPECT_EQ(cap.histogram(metrics::GRPC_LATENCY_MS, {{"endpoint", "e"}}), (std::vector<double>{12.5, 3.0}));
}

namespace {
struct CountingRecorder : metrics::Recorder {
  std::atomic<std::uint64_t> counted{0};
  void increment_counter(std::string_view, std::span<const metrics::Label>, std::uint64_t by) noexcept override {
    counted += by;
  }
  void record_histogram(std::string_view, std::span<const metrics::Label>, double) noexcept override {}
};
}  // namespace

TEST(Metrics, FirstGlobalRecorderWins) {
  auto first = std::make_shared<CountingRecorder>();
  auto second = std::make_shared<CountingRecorder>();
  EXPECT_TRUE(metrics::set_global_recorder(first));
  EXPECT_FALSE(metrics::set_global_recorder(second));
  metrics::increment_counter(metrics::STRAVE_EVENTS, {}, 5);
  EXPECT_EQ(first->counted.load(), 5u);
  EXPECT_EQ(second->counted.load(), 0u);
}

}  // namespace observability_test
