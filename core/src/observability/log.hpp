#pragma once
// The log facade: structured events with a level, a target (the emitting
// module, "vantrel::auth::pellam"), a message and ordered fields, sent to one
// process-wide subscriber and to any in-process captures (tests).
//
// Guarantees:
// - An event below every sink's level is never built: VANTREL_LOG checks
//   `enabled` before it evaluates its message or field arguments.
// - `emit` never throws and may be called from any thread. Sinks are called
//   on the emitting thread; callers must not hold a core lock while logging.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantrel::observability::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  Value value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;  // in the order the emitter gave them

  // The value of the first field with this name, or nullptr.
  const Value* field(std::string_view name) const noexcept;
};

// Text form of a field value: integers in decimal, booleans as true/false,
// doubles in their shortest round-trip form, texts unchanged.
std::string to_string(const Value& value);

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level this subscriber may want; events below it are
  // never built.
  virtual Level max_level() const noexcept = 0;
  // Finer filter (per target), consulted only for events at or above max_level.
  virtual bool enabled(Level level, std::string_view target) const noexcept {
    (void)level;
    (void)target;
    return true;
  }
  virtual void on_event(const Event& event) noexcept = 0;
};

// Installs the process-wide subscriber. The first installation wins and stays
// for the life of the process; later calls leave it in place and return false.
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) noexcept;
bool has_global_subscriber() noexcept;
// Call after a subscriber's max_level changed, so the fast check follows it.
void refresh_max_level() noexcept;

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
void dispatch(Event&& event) noexcept;
}  // namespace detail

// True when some sink wants events of this level and target.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

template <class T>
Field field(std::string_view name, T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Field{std::string(name), Value(value)};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Field{std::string(name), Value(static_cast<std::int64_t>(value))};
  } else if constexpr (std::is_integral_v<D>) {
    return Field{std::string(name), Value(static_cast<std::uint64_t>(value))};
  } else if constexpr (std::is_floating_point_v<D>) {
    return Field{std::string(name), Value(static_cast<double>(value))};
  } else {
    return Field{std::string(name), Value(std::string(std::string_view(value)))};
  }
}

template <class... Fs>
void emit(Level level, std::string_view target, std::string message, Fs&&... fields) noexcept {
  try {
    Event ev{level, std::string(target), std::move(message), {}};
    ev.fields.reserve(sizeof...(Fs));
    (ev.fields.push_back(std::forward<Fs>(fields)), ...);
    detail::dispatch(std::move(ev));
  } catch (...) {
    // Logging never fails its caller.
  }
}

// The same with fields gathered beforehand, in order.
inline void emit_fields(Level level, std::string_view target, std::string message,
                        std::vector<Field> fields) noexcept {
  try {
    detail::dispatch(Event{level, std::string(target), std::move(message), std::move(fields)});
  } catch (...) {
  }
}

// An in-process sink that keeps every event at or above `min_level` while it
// lives. Used by tests to assert on what was logged (and on what was not).
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Event> events() const;
  std::vector<Event> events_with_target(std::string_view target) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::observability::log

#define VANTREL_LOG(level, target, message, ...)                                           \
  do {                                                                                     \
    if (::vantrel::observability::log::enabled((level), (target))) {                       \
      ::vantrel::observability::log::emit((level), (target), (message) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                      \
  } while (0)

#define VANTREL_TRACE(target, ...) VANTREL_LOG(::vantrel::observability::log::Level::Trace, target, __VA_ARGS__)
#define VANTREL_DEBUG(target, ...) VANTREL_LOG(::vantrel::observability::log::Level::Debug, target, __VA_ARGS__)
#define VANTREL_INFO(target, ...) VANTREL_LOG(::vantrel::observability::log::Level::Info, target, __VA_ARGS__)
#define VANTREL_WARN(target, ...) VANTREL_LOG(::vantrel::observability::log::Level::Warn, target, __VA_ARGS__)
#define VANTREL_ERROR(target, ...) VANTREL_LOG(::vantrel::observability::log::Level::Error, target, __VA_ARGS__)
