#include "observability/metrics.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "util/fork.hpp"

namespace vantrel::observability::metrics {

struct ScopedCapture::State {
  std::mutex mu;
  std::map<Key, std::uint64_t> counters;
  std::map<Key, std::vector<double>> histograms;
};

namespace {

ScopedCapture::Key make_key(std::string_view name, std::span<const Label> labels) {
  ScopedCapture::Key key{std::string(name), {}};
  key.second.reserve(labels.size());
  for (const auto& l : labels) key.second.emplace_back(std::string(l.key), std::string(l.value));
  std::sort(key.second.begin(), key.second.end());
  return key;
}

struct MetricCaptureRegistry {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<ScopedCapture::State>> captures;
};

MetricCaptureRegistry& metric_capture_registry() {
  static auto* r = [] {
    auto* made = new MetricCaptureRegistry();
    // A thread of a forked child's parent may have held the lock; the
    // captures are the parent's tests'.
    util::fork::renew_in_child(made->mu);
    util::fork::renew_in_child(made->captures);
    return made;
  }();
  return *r;
}

// Set once, never cleared: the recorder outlives every thread that records.
// The holder stays reachable from here, so leak checkers see it as live.
std::atomic<Recorder*> g_recorder{nullptr};
std::atomic<std::shared_ptr<Recorder>*> g_recorder_holder{nullptr};

void refresh_active() {
  auto& r = metric_capture_registry();
  std::shared_lock lock(r.mu);
  detail::g_active.store(g_recorder.load() != nullptr || !r.captures.empty(), std::memory_order_relaxed);
}

}  // namespace

namespace detail {
std::atomic<bool> g_active{false};

void increment_counter(std::string_view name, std::span<const Label> labels, std::uint64_t by) noexcept {
  try {
    if (Recorder* rec = g_recorder.load(std::memory_order_acquire)) rec->increment_counter(name, labels, by);
    auto& r = metric_capture_registry();
    std::shared_lock lock(r.mu);
    if (r.captures.empty()) return;
    auto key = make_key(name, labels);
    for (const auto& c : r.captures) {
      std::lock_guard g(c->mu);
      c->counters[key] += by;
    }
  } catch (...) {
  }
}

void record_histogram(std::string_view name, std::span<const Label> labels, double value) noexcept {
  try {
    if (Recorder* rec = g_recorder.load(std::memory_order_acquire)) rec->record_histogram(name, labels, value);
    auto& r = metric_capture_registry();
    std::shared_lock lock(r.mu);
    if (r.captures.empty()) return;
    auto key = make_key(name, labels);
    for (const auto& c : r.captures) {
      std::lock_guard g(c->mu);
      c->histograms[key].push_back(value);
    }
  } catch (...) {
  }
}
}  // namespace detail

bool set_global_recorder(std::shared_ptr<Recorder> recorder) noexcept {
  if (!recorder) return false;
  auto* keep = new std::shared_ptr<Recorder>(std::move(recorder));
  std::shared_ptr<Recorder>* expected = nullptr;
  if (!g_recorder_holder.compare_exchange_strong(expected, keep, std::memory_order_acq_rel)) {
    delete keep;
    return false;
  }
  g_recorder.store(keep->get(), std::memory_order_release);
  refresh_active();
  return true;
}

ScopedCapture::ScopedCapture() : state_(std::make_shared<State>()) {
  auto& r = metric_capture_registry();
  {
    std::unique_lock lock(r.mu);
    r.captures.push_back(state_);
  }
  refresh_active();
}

ScopedCapture::~ScopedCapture() {
  auto& r = metric_capture_registry();
  {
    std::unique_lock lock(r.mu);
    std::erase(r.captures, state_);
  }
  refresh_active();
}

std::uint64_t ScopedCapture::counter(std::string_view name, std::initializer_list<Label> labels) const {
  auto key = make_key(name, std::span<const Label>(labels.begin(), labels.size()));
  std::lock_guard g(state_->mu);
  auto it = state_->counters.find(key);
  return it == state_->counters.end() ? 0 : it->second;
}

std::uint64_t ScopedCapture::counter_total(std::string_view name) const {
  std::lock_guard g(state_->mu);
  std::uint64_t sum = 0;
  for (const auto& [k, v] : state_->counters) {
    if (k.first == name) sum += v;
  }
  return sum;
}

std::vector<double> ScopedCapture::histogram(std::string_view name, std::initializer_list<Label> labels) const {
  auto key = make_key(name, std::span<const Label>(labels.begin(), labels.size()));
  std::lock_guard g(state_->mu);
  auto it = state_->histograms.find(key);
  return it == state_->histograms.end() ? std::vector<double>{} : it->second;
}

}  // namespace vantrel::observability::metrics
