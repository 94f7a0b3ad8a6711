#pragma once
// The metrics facade: labelled counters and histograms, recorded only once a
// recorder is installed (no exporter is built in). Recording with no recorder
// and no capture costs one atomic load.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::observability::metrics {

// The metric names of the library.
inline constexpr std::string_view GRPC_REQUESTS = "vantrel.grpc.requests";
inline constexpr std::string_view GRPC_ERRORS = "vantrel.grpc.errors";
inline constexpr std::string_view GRPC_RETRIES = "vantrel.grpc.retries";
inline constexpr std::string_view GRPC_LATENCY_MS = "vantrel.grpc.latency_ms";
inline constexpr std::string_view AUTH_REQUESTS = "vantrel.auth.requests";
inline constexpr std::string_view AUTH_REFRESH = "vantrel.auth.refresh";
inline constexpr std::string_view AUTH_LATENCY_MS = "vantrel.auth.latency_ms";
inline constexpr std::string_view STRAVE_EVENTS = "vantrel.strave.events";
inline constexpr std::string_view STRAVE_DECODE_FAILURES = "vantrel.strave.decode_failures";
inline constexpr std::string_view STRAVE_INVALID_PRICE_TYPE = "vantrel.strave.invalid_price_type";
inline constexpr std::string_view STRAVE_DISCONNECTS = "vantrel.strave.disconnects";
inline constexpr std::string_view STRAVE_RECONNECTS = "vantrel.strave.reconnects";

struct Label {
  std::string_view key;
  std::string_view value;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void increment_counter(std::string_view name, std::span<const Label> labels,
                                 std::uint64_t by) noexcept = 0;
  virtual void record_histogram(std::string_view name, std::span<const Label> labels,
                                double value) noexcept = 0;
};

// Installs the process-wide recorder (the metrics hook of a host process).
// The first installation wins; later calls return false.
bool set_global_recorder(std::shared_ptr<Recorder> recorder) noexcept;

namespace detail {
extern std::atomic<bool> g_active;
void increment_counter(std::string_view name, std::span<const Label> labels, std::uint64_t by) noexcept;
void record_histogram(std::string_view name, std::span<const Label> labels, double value) noexcept;
}  // namespace detail

inline void increment_counter(std::string_view name, std::initializer_list<Label> labels = {},
                              std::uint64_t by = 1) noexcept {
  if (detail::g_active.load(std::memory_order_relaxed)) {
    detail::increment_counter(name, std::span<const Label>(labels.begin(), labels.size()), by);
  }
}

inline void record_histogram(std::string_view name, std::initializer_list<Label> labels,
                             double value) noexcept {
  if (detail::g_active.load(std::memory_order_relaxed)) {
    detail::record_histogram(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
}

// An in-process recorder for tests: sums counters and keeps histogram samples
// per (name, labels) while it lives.
class ScopedCapture {
 public:
  using Key = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // Sum of the counter over the given labels exactly (order-insensitive).
  std::uint64_t counter(std::string_view name, std::initializer_list<Label> labels = {}) const;
  // Sum of the counter over every label set.
  std::uint64_t counter_total(std::string_view name) const;
  std::vector<double> histogram(std::string_view name, std::initializer_list<Label> labels = {}) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::observability::metrics
