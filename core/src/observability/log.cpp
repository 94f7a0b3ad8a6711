#include "observability/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>

#include "util/fork.hpp"

namespace vantrel::observability::log {

struct ScopedCapture::State {
  Level min_level;
  mutable std::mutex mu;
  std::vector<Event> events;
};

namespace {

struct LogCaptureRegistry {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<ScopedCapture::State>> captures;
};

LogCaptureRegistry& log_capture_registry() {
  static auto* r = [] {
    auto* made = new LogCaptureRegistry();  // leaked: events may be emitted during exit
    // A thread of a forked child's parent may have held the lock; the
    // captures are the parent's tests'.
    util::fork::renew_in_child(made->mu);
    util::fork::renew_in_child(made->captures);
    return made;
  }();
  return *r;
}

// Set once, never cleared: the subscriber outlives every thread that logs.
std::atomic<Subscriber*> g_subscriber{nullptr};
// Owns the subscriber; reachable from here so leak checkers see it as live.
std::atomic<std::shared_ptr<Subscriber>*> g_subscriber_holder{nullptr};

}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

bool enabled_slow(Level level, std::string_view target) noexcept {
  if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) {
    if (level >= s->max_level() && s->enabled(level, target)) return true;
  }
  auto& r = log_capture_registry();
  std::shared_lock lock(r.mu);
  return std::any_of(r.captures.begin(), r.captures.end(),
                     [&](const auto& c) { return level >= c->min_level; });
}

void dispatch(Event&& event) noexcept {
  try {
    auto& r = log_capture_registry();
    {
      std::shared_lock lock(r.mu);
      for (const auto& c : r.captures) {
        if (event.level < c->min_level) continue;
        std::lock_guard g(c->mu);
        c->events.push_back(event);
      }
    }
    if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) {
      if (event.level >= s->max_level() && s->enabled(event.level, event.target)) {
        s->on_event(event);
      }
    }
  } catch (...) {
  }
}
}  // namespace detail

void refresh_max_level() noexcept {
  auto lowest = static_cast<std::uint8_t>(Level::Off);
  if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) {
    lowest = std::min(lowest, static_cast<std::uint8_t>(s->max_level()));
  }
  auto& r = log_capture_registry();
  std::shared_lock lock(r.mu);
  for (const auto& c : r.captures) lowest = std::min(lowest, static_cast<std::uint8_t>(c->min_level));
  detail::g_max_level.store(lowest, std::memory_order_relaxed);
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

const Value* Event::field(std::string_view name) const noexcept {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string to_string(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) noexcept {
  if (!subscriber) return false;
  auto* keep = new std::shared_ptr<Subscriber>(std::move(subscriber));
  std::shared_ptr<Subscriber>* expected = nullptr;
  if (!g_subscriber_holder.compare_exchange_strong(expected, keep, std::memory_order_acq_rel)) {
    delete keep;
    return false;
  }
  g_subscriber.store(keep->get(), std::memory_order_release);
  refresh_max_level();
  return true;
}

bool has_global_subscriber() noexcept { return g_subscriber.load(std::memory_order_acquire) != nullptr; }

ScopedCapture::ScopedCapture(Level min_level) : state_(std::make_shared<State>()) {
  state_->min_level = min_level;
  auto& r = log_capture_registry();
  {
    std::unique_lock lock(r.mu);
    r.captures.push_back(state_);
  }
  refresh_max_level();
}

ScopedCapture::~ScopedCapture() {
  auto& r = log_capture_registry();
  {
    std::unique_lock lock(r.mu);
    std::erase(r.captures, state_);
  }
  refresh_max_level();
}

std::vector<Event> ScopedCapture::events() const {
  std::lock_guard g(state_->mu);
  return state_->events;
}

std::vector<Event> ScopedCapture::events_with_target(std::string_view target) const {
  std::lock_guard g(state_->mu);
  std::vector<Event> out;
  for (const auto& e : state_->events) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard g(state_->mu);
  state_->events.clear();
}

}  // namespace vantrel::observability::log
