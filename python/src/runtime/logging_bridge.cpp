// Core log events become records of Python's `logging`: one `log` call per
// event on the logger named after the event's target ("::" becomes ".").
//
// A per-target cache of each logger's effective level, consulted in the
// facade's `enabled` hook, drops events Python would discard before they are
// built and without taking the interpreter lock. The cache lock is never held
// while waiting for the interpreter lock (the order is interpreter lock, then
// cache lock), and no Python error ever reaches the code that logged.

#include "runtime/logging_bridge.hpp"

#include <Python.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "observability/log.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/interpreter.hpp"
#include "testing/testing.hpp"
#include "util/fork.hpp"
#include "util/library_thread.hpp"
#include "util/quote.hpp"
#include "util/tls_gate.hpp"

namespace vantrel_py::logging_bridge {

namespace vlog = vantrel::observability::log;

namespace {

// Python's numbers for the facade's levels, TRACE first.
constexpr std::int64_t kPythonLevel[5] = {5, 10, 20, 30, 40};

std::int64_t python_level(vlog::Level level) noexcept {
  const auto i = static_cast<std::size_t>(level);
  return i < 5 ? kPythonLevel[i] : 40;
}

// Events that took the interpreter lock (read by the test module).
std::atomic<std::uint64_t> g_lock_takers{0};

// ---------------------------------------------------------------------------
// Level cache

using Clock = std::chrono::steady_clock;
constexpr auto kFresh = std::chrono::milliseconds(250);

struct CachedLevel {
  std::int64_t level;
  Clock::time_point read_at;
};

struct KeyedHash {
  using is_transparent = void;
  std::size_t seed;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s) ^ (seed + 0x9e3779b97f4a7c15ULL);
  }
};

using LevelMap = std::unordered_map<std::string, CachedLevel, KeyedHash, std::equal_to<>>;

struct LevelCache {
  std::mutex mutex;  // held for one lookup or one store, never while calling Python
  std::optional<LevelMap> map;
};

LevelCache& level_cache() {
  static auto* cache = [] {
    auto* made = new LevelCache();  // leaked: events may come during exit
    // A forked child fills a cache of its own: a thread of the parent may
    // have held the lock, halfway through a store.
    vantrel::util::fork::renew_in_child(*made);
    return made;
  }();
  return *cache;
}

// True when a fresh entry says Python discards this level for this target.
bool cache_discards(std::int64_t level, std::string_view target) noexcept {
  auto& cache = level_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.map) return false;
  auto it = cache.map->find(target);
  if (it == cache.map->end()) return false;
  if (Clock::now() - it->second.read_at >= kFresh) return false;
  return it->second.level > level;
}

void cache_store(std::string_view target, std::int64_t level) noexcept {
  try {
    auto& cache = level_cache();
    const auto now = Clock::now();
    std::lock_guard lock(cache.mutex);
    if (!cache.map) cache.map.emplace(0, KeyedHash{static_cast<std::size_t>(std::random_device{}())});
    auto it = cache.map->find(target);
    if (it == cache.map->end()) {
      cache.map->emplace(std::string(target), CachedLevel{level, now});
    } else {
      it->second = CachedLevel{level, now};
    }
  } catch (...) {
    // No cache entry: the next event asks Python again.
  }
}

// ---------------------------------------------------------------------------
// Event text

// Shortest text that reads back the same double: decimal (with a fractional
// part on whole numbers) from 1e-4 up to 1e16, an exponent outside that.
void append_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  auto e = sci.substr(epos + 1);
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);

  if (negative) out.push_back('-');
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exp);
  }
}

void append_debug(std::string& out, const vlog::Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          append_f64(out, v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

// The per-event text builder: the message, then " name=value" per field.
class EventFormatter {
 public:
  void record(std::string_view name, const vlog::Value& value) {
    if (name == "message") {
      append_debug(message_, value);
      return;
    }
    fields_.push_back(' ');
    fields_ += name;
    fields_.push_back('=');
    if (const auto* text = std::get_if<std::string>(&value)) {
      // A peer may have written it: quoted as the core's messages quote.
      vantrel::util::append_quoted(fields_, *text);
    } else {
      append_debug(fields_, value);
    }
  }
  void record_message(std::string_view text) { message_ += text; }
  std::string text() && {
    message_ += fields_;
    return std::move(message_);
  }

 private:
  std::string message_;
  std::string fields_;
};

std::string event_text(const vlog::Event& event) {
  EventFormatter f;
  f.record_message(event.message);
  for (const auto& field : event.fields) f.record(field.name, field.value);
  return std::move(f).text();
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

// ---------------------------------------------------------------------------
// The subscriber

class PythonLoggingLayer final : public vlog::Subscriber {
 public:
  // Every level may be wanted: filtering is the cache's and Python's.
  vlog::Level max_level() const noexcept override { return vlog::Level::Trace; }

  bool enabled(vlog::Level level, std::string_view target) const noexcept override {
    return !cache_discards(python_level(level), target);
  }

  void on_event(const vlog::Event& event) noexcept override {
    try {
      handle(event);
    } catch (...) {
      // Nothing reaches the code that logged.
    }
  }

 private:
  static void handle(const vlog::Event& event) {
    // Outside any fork (none logs inside one): where a C fork's overrun is
    // reported, ahead of the record.
    vantrel::util::tls_gate::report_fork_overrun();
    const std::int64_t level = python_level(event.level);
    if (cache_discards(level, event.target)) return;
    const std::string name = logger_name(event.target);

    if (interpreter_finalizing() || !Py_IsInitialized()) return;
    g_lock_takers.fetch_add(1, std::memory_order_relaxed);
    GilAcquire gil;
    if (!gil.acquired()) return;
    // An exception this thread is raising stays set aside meanwhile: an
    // object dropped while it unwinds may log its close.
    nb::error_scope raising;
    // The handlers of signals that landed while this thread waited in the
    // core run here, before any logging code, so that what they raise is
    // held for the call it waits in rather than dropped as a logging error.
    SignalHold held;
    if (check_signals() < 0) held.keep();

    nb::object logger;
    std::int64_t effective = 0;
    try {
      nb::object logging = nb::module_::import_("logging");
      logger = logging.attr("getLogger")(nb::str(name.data(), name.size()));
      nb::object e = logger.attr("getEffectiveLevel")();
      if (!PyLong_Check(e.ptr())) return;
      effective = PyLong_AsLongLong(e.ptr());
      if (effective == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
      }
    } catch (nb::python_error& e) {
      end_forked_child_on_system_exit(e);
      held.keep(e);
      return;  // otherwise dropped with the exception object
    }
    cache_store(event.target, effective);
    if (level < effective) return;

    std::string text = event_text(event);
    try {
      logger.attr("log")(nb::int_(level), nb::str(text.data(), text.size()));
    } catch (nb::python_error& e) {
      // A handler that raises loses this event only.
      end_forked_child_on_system_exit(e);
      held.keep(e);
    }
  }
};

}  // namespace

std::uint64_t lock_takers() noexcept { return g_lock_takers.load(std::memory_order_relaxed); }

// Inside os.fork() the interpreter holds locks of its own (from 3.13 on,
// its lock of the thread states, held across the fork() call), and a log
// handler that looks at threads (sys._current_frames(), a thread started and
// joined) takes them: a record of the fork's own, logged there, would never
// return. So a fork's WARN waits until the fork has returned to Python, for
// the interpreter's own after-fork hook in the parent. A fork made by C code
// (ctypes, an extension) runs no hook of the interpreter's: its WARN comes
// with the next record or at the next call's entry, which report too.
void report_fork_overruns_after_forks() {
  vantrel::util::tls_gate::defer_fork_reports();
  nb::object hook = nb::cpp_function([] { vantrel::util::tls_gate::report_fork_overrun(); },
                                     nb::name("_vantrel_report_fork_overrun"));
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_parent") = hook);
}

bool install_logging_bridge() noexcept {
  // The finalisation flag guards every later lock taker, logging included.
  install_finalization_hook();
  try {
    auto layer = std::make_shared<PythonLoggingLayer>();
    if (!vlog::set_global_subscriber(std::move(layer))) return false;
    report_fork_overruns_after_forks();
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_Clear();
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace vantrel_py::logging_bridge

// ---------------------------------------------------------------------------
// vantrel._testing: emit a log event

namespace vantrel_py::testing {

namespace {

namespace vlog = vantrel::observability::log;

vlog::Level parse_level(std::string_view text) {
  if (text == "TRACE") return vlog::Level::Trace;
  if (text == "DEBUG") return vlog::Level::Debug;
  if (text == "INFO") return vlog::Level::Info;
  if (text == "WARN" || text == "WARNING") return vlog::Level::Warn;
  if (text == "ERROR") return vlog::Level::Error;
  throw nb::value_error(fmt::format("unknown log level '{}'; expected TRACE, DEBUG, INFO, WARN or ERROR", text)
                            .c_str());
}

vlog::Value to_value(nb::handle v, std::string_view name) {
  if (PyBool_Check(v.ptr())) return vlog::Value(v.ptr() == Py_True);
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow == 0) return vlog::Value(static_cast<std::int64_t>(i));
    unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return vlog::Value(static_cast<std::uint64_t>(u));
  }
  if (PyFloat_Check(v.ptr())) return vlog::Value(PyFloat_AsDouble(v.ptr()));
  if (PyUnicode_Check(v.ptr())) return vlog::Value(nb::cast<std::string>(v));
  // Text as a peer may send it: any bytes, UTF-8 or not.
  if (PyBytes_Check(v.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v.ptr(), &data, &size) != 0) throw nb::python_error();
    return vlog::Value(std::string(data, static_cast<std::size_t>(size)));
  }
  throw nb::type_error(
      fmt::format("field '{}': expected bool, int, float, str or bytes", name).c_str());
}

void emit_now(vlog::Level level, const std::string& target, const std::string& message,
              const std::vector<vlog::Field>& fields) {
  // As VANTREL_LOG does: nothing is built when no sink wants the event.
  if (!vlog::enabled(level, target)) return;
  vlog::emit_fields(level, target, message, fields);
}

}  // namespace

void add_logging_functions(nb::module_ t) {
  t.def(
      "emit_log",
      [](std::string_view level_text, std::string target, std::string message, nb::object fields, bool thread,
         std::uint64_t repeat, bool wait) {
        const vlog::Level level = parse_level(level_text);
        std::vector<vlog::Field> converted;
        if (!fields.is_none()) {
          nb::object items = nb::hasattr(fields, "items") ? fields.attr("items")() : fields;
          for (nb::handle item : items) {
            nb::tuple pair = nb::cast<nb::tuple>(item);
            if (pair.size() != 2) throw nb::value_error("each field is a (name, value) pair");
            std::string name = nb::cast<std::string>(pair[0]);
            vlog::Value value = to_value(pair[1], name);
            converted.push_back(vlog::Field{std::move(name), std::move(value)});
          }
        }
        auto body = [level, target = std::move(target), message = std::move(message),
                     fields = std::move(converted), repeat] {
          for (std::uint64_t i = 0; i < repeat; ++i) emit_now(level, target, message, fields);
        };
        if (!thread) {
          body();
          return;
        }
        // From a thread of the library's, as the core's threads log.
        ReleasedLock released;
        std::thread worker([body = std::move(body)] {
          vantrel::util::library_thread::begin("vantrel-test-log");
          body();
        });
        if (wait) {
          worker.join();
        } else {
          worker.detach();
        }
      },
      nb::arg("level"), nb::arg("target"), nb::arg("message"), nb::arg("fields") = nb::none(), nb::kw_only(),
      nb::arg("thread") = false, nb::arg("repeat") = 1, nb::arg("wait") = true,
      "Emit a core log event `repeat` times (level TRACE..ERROR, target, message, (name, value) fields in "
      "order, a bytes value being a text field of those bytes); with thread=True from a new thread, one of "
      "the library's as the core's threads are, joined unless wait=False.");
  t.def(
      "log_lock_takers", []() { return logging_bridge::lock_takers(); },
      "How many log events so far went on to take the interpreter lock.");
}

}  // namespace vantrel_py::testing
