// The Python class Config: one DirectConfig behind a lock, built by one of
// four presets, with its properties installed from the generated descriptor
// table; and the routines through which client constructors copy it.
//
// Locking: every property access holds the Config's mutex only to copy a
// value in or out. Conversions from and to Python happen outside it, and a
// replaced reconnect policy (which may hold the last reference to a Python
// callable) is destroyed after the mutex is released, so no Python code ever
// runs under it and taking it with the interpreter lock held cannot deadlock.
// The collector's traverse and clear take it only to read the hold of the
// reconnect callable.

#include "config/config_class.hpp"

#include <fmt/format.h>

#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/creds.hpp"
#include "auth/dotenv.hpp"
#include "backoff.hpp"
#include "module.hpp"
#include "python/config_properties.hpp"
#include "runtime/errors.hpp"
#include "runtime/gc_slots.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/py_ref.hpp"
#include "types/coerce.hpp"
#include "util/duration.hpp"
#include "util/quote.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel_py {

namespace props = config_properties;
using vantrel::config::DirectConfig;
using vantrel::config::ReconnectAttemptLimits;
using vantrel::config::ReconnectPolicy;
using vantrel::util::Duration;

// ---------------------------------------------------------------------------
// Argument conversion

namespace detail {

[[noreturn]] void raise_for_argument(const char* argument) {
  nb::python_error error;  // takes over the exception currently set
  if (argument != nullptr) {
    const std::string note = fmt::format("while processing '{}'", argument);
    PyObject* add_note = PyObject_GetAttrString(error.value().ptr(), "add_note");
    if (add_note != nullptr) {
      PyObject* done = PyObject_CallFunction(add_note, "s", note.c_str());
      Py_XDECREF(done);
      Py_DECREF(add_note);
    }
    PyErr_Clear();  // an interpreter without notes raises the error as it is
  }
  throw error;
}

[[noreturn]] void raise_argument_error(PyObject* type, const std::string& message, const char* argument) {
  PyErr_SetString(type, message.c_str());
  raise_for_argument(argument);
}

std::string_view str_argument(nb::handle value, const char* argument) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_argument_error(PyExc_TypeError, fmt::format("expected str, got {}", coerce::type_name_of(value)), argument);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) raise_for_argument(argument);
  return {data, static_cast<std::size_t>(size)};
}

std::filesystem::path path_argument(nb::handle value, const char* argument) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_argument_error(PyExc_TypeError, fmt::format("expected str, got {}", coerce::type_name_of(value)), argument);
  }
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(value.ptr()));
  if (!encoded.is_valid()) raise_for_argument(argument);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) raise_for_argument(argument);
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The reconnect callable's holds

namespace {

// The decision of a custom policy whose callable is Python's: what
// reconnect_hold finds in a policy.
struct PythonDecision {
  ReconnectHold hold;
  std::optional<Duration> operator()(vantrel::zelko::types::enums::RemoveReason reason,
                                     std::uint32_t attempt) const noexcept {
    return hold->decide(reason, attempt);
  }
};

ReconnectPolicy policy_of(ReconnectHold hold) { return ReconnectPolicy::custom(PythonDecision{std::move(hold)}); }

ReconnectPolicy custom_policy(nb::handle callable) {
  return policy_of(std::make_shared<ReconnectCallable>(nb::borrow(callable)));
}

}  // namespace

ReconnectHold reconnect_hold(const vantrel::config::ReconnectConfig& reconnect) noexcept {
  const auto* custom = std::get_if<ReconnectPolicy::Custom>(&reconnect.policy.value);
  if (custom == nullptr || !custom->decide) return nullptr;
  const auto* decision = custom->decide->target<PythonDecision>();
  return decision != nullptr ? decision->hold : nullptr;
}

void ReconnectCallable::release() noexcept { PyRef taken = std::move(callable_); }

std::optional<Duration> ReconnectCallable::decide(vantrel::zelko::types::enums::RemoveReason reason,
                                                  std::uint32_t attempt) const noexcept {
  GilAcquire gil;
  if (!gil.acquired()) return std::nullopt;
  // Held for the call: a release meanwhile (its owner collected while the
  // call let the interpreter lock go) frees nothing under it, and a
  // callable in the middle of a call is reachable from it, which keeps its
  // cycle alive.
  nb::object callable = callable_.object();
  if (!callable.is_valid()) return std::nullopt;
  const long code = static_cast<long>(static_cast<std::int16_t>(reason));
  PyObject* result = PyObject_CallFunction(callable.ptr(), "lk", code, static_cast<unsigned long>(attempt));
  if (result == nullptr) {
    end_forked_child_on_system_exit();
    PyErr_WriteUnraisable(nullptr);
    return std::nullopt;
  }
  if (result == Py_None) {
    Py_DECREF(result);
    return std::nullopt;
  }
  PyObject* index = PyNumber_Index(result);
  Py_DECREF(result);
  if (index == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    return std::nullopt;
  }
  const unsigned long long ms = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_WriteUnraisable(nullptr);
    return std::nullopt;
  }
  return Duration::from_millis(ms);
}

int Config::traverse(visitproc visit, void* arg) const noexcept {
  const ReconnectHold hold = reconnect_callable();
  if (hold) Py_VISIT(hold->get().ptr());
  return 0;
}

void Config::release_reconnect_callable() noexcept {
  // Outside the lock: the release may run Python code.
  if (const ReconnectHold hold = reconnect_callable()) hold->release();
}

ReconnectHold Config::reconnect_callable() const {
  std::lock_guard lock(mutex);
  return reconnect_hold(config.reconnect);
}

namespace {

using detail::raise_argument_error;
using detail::raise_for_argument;
using detail::str_argument;

// An int (or an object with __index__) from 0 to 2^bits - 1.
std::uint64_t unsigned_argument(nb::handle value, unsigned bits, const char* argument) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));  // TypeError for float, str, ...
  if (!index.is_valid()) raise_for_argument(argument);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());  // OverflowError when < 0 or too big
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) raise_for_argument(argument);
  if (bits < 64 && (number >> bits) != 0) {
    raise_argument_error(PyExc_OverflowError,
                         fmt::format("{} is out of range for an unsigned {}-bit integer", number, bits), argument);
  }
  return number;
}

bool bool_argument(nb::handle value, const char* argument) {
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  raise_argument_error(PyExc_TypeError, fmt::format("expected bool, got {}", coerce::type_name_of(value)), argument);
}

nb::object to_py(std::uint64_t value) { return nb::steal(PyLong_FromUnsignedLongLong(value)); }

template <typename T>
nb::object to_py(const std::optional<T>& value) {
  return value ? to_py(static_cast<std::uint64_t>(*value)) : nb::none();
}

nb::object to_py(std::string_view text) { return nb::str(text.data(), text.size()); }

// ---------------------------------------------------------------------------
// The reconnect policy

// Swaps in a new policy under the lock; the old one (perhaps the last holder
// of a Python callable) is destroyed by the caller's scope, after unlocking.
ReconnectPolicy exchange_policy(Config& self, ReconnectPolicy policy) {
  std::lock_guard lock(self.mutex);
  return std::exchange(self.config.reconnect.policy, std::move(policy));
}

// ---------------------------------------------------------------------------
// Enumerated settings

[[noreturn]] void raise_unknown(const char* property, std::string_view text, const char* expected) {
  errors::invalid_parameter_err(
      fmt::format("unknown {}: {} (expected {})", property, vantrel::util::quoted(text), expected))
      .raise();
}

// ---------------------------------------------------------------------------
// Properties

using props::Kind;

template <typename F>
auto locked(Config& self, F&& read) {
  std::lock_guard lock(self.mutex);
  return read(self.config);
}

nb::object get_property(const props::Property& p, Config& self) {
  switch (p.kind) {
    case Kind::U64: return to_py(locked(self, [&](DirectConfig& c) { return p.u64(c); }));
    case Kind::U32: return to_py(locked(self, [&](DirectConfig& c) { return std::uint64_t{p.u32(c)}; }));
    case Kind::U16: return to_py(locked(self, [&](DirectConfig& c) { return std::uint64_t{p.u16(c)}; }));
    case Kind::OptU64: return to_py(locked(self, [&](DirectConfig& c) { return p.opt_u64(c); }));
    case Kind::OptU32: return to_py(locked(self, [&](DirectConfig& c) { return p.opt_u32(c); }));
    case Kind::Bool: return nb::bool_(locked(self, [&](DirectConfig& c) { return p.flag(c); }));
    case Kind::Str: return to_py(locked(self, [&](DirectConfig& c) { return std::string(p.text(c)); }));
    case Kind::MsDuration: return to_py(locked(self, [&](DirectConfig& c) { return p.duration(c).as_millis(); }));
    case Kind::SecsDuration: return to_py(locked(self, [&](DirectConfig& c) { return p.duration(c).seconds; }));
    case Kind::LimitU32:
    case Kind::LimitSecs: {
      // Outside the automatic policy the limits read as their defaults.
      ReconnectAttemptLimits limits = locked(self, [](DirectConfig& c) {
        const ReconnectAttemptLimits* stored = c.reconnect.policy.limits();
        return stored ? *stored : ReconnectAttemptLimits{};
      });
      if (p.kind == Kind::LimitU32) return to_py(std::uint64_t{p.limit_u32(limits)});
      return to_py(p.limit_duration(limits).seconds);
    }
    case Kind::WaitMode:
      return to_py(vantrel::config::strave::to_string(locked(self, [](DirectConfig& c) { return c.streaming.wait_mode; })));
    case Kind::BulkFetch:
      return to_py(vantrel::config::korvi::to_string(locked(self, [](DirectConfig& c) { return c.market_data.bulk_fetch; })));
    case Kind::ReconnectJitter:
      return to_py(vantrel::backoff::to_string(locked(self, [](DirectConfig& c) { return c.reconnect.jitter; })));
    case Kind::ReconnectPolicy: {
      // The copy may end up the last holder of a custom callable: it goes
      // after the lock is released, with the interpreter lock held.
      const ReconnectPolicy policy = locked(self, [](DirectConfig& c) { return c.reconnect.policy; });
      return to_py(vantrel::config::reconnect::to_string(policy));
    }
    case Kind::MarketDataHost: return to_py(locked(self, [](DirectConfig& c) { return c.market_data.host; }));
    case Kind::MarketDataEnvironment:
      return to_py(vantrel::config::environment::to_string(
          locked(self, [](DirectConfig& c) { return c.market_data_environment; })));
    case Kind::StreamingEnvironment:
      return to_py(vantrel::config::environment::to_string(
          locked(self, [](DirectConfig& c) { return c.streaming_environment; })));
    case Kind::ReconnectCallback: break;
  }
  PyErr_Format(PyExc_AttributeError, "property '%s' of 'Config' object has no getter", p.name);
  throw nb::python_error();
}

void set_property(const props::Property& p, Config& self, nb::handle value) {
  const char* arg = p.argument;
  switch (p.kind) {
    case Kind::U64: {
      const std::uint64_t v = unsigned_argument(value, 64, arg);
      locked(self, [&](DirectConfig& c) { p.u64(c) = v; });
      return;
    }
    case Kind::U32: {
      const auto v = static_cast<std::uint32_t>(unsigned_argument(value, 32, arg));
      locked(self, [&](DirectConfig& c) { p.u32(c) = v; });
      return;
    }
    case Kind::U16: {
      const auto v = static_cast<std::uint16_t>(unsigned_argument(value, 16, arg));
      locked(self, [&](DirectConfig& c) { p.u16(c) = v; });
      return;
    }
    case Kind::OptU64: {
      std::optional<std::uint64_t> v;
      if (!value.is_none()) v = unsigned_argument(value, 64, arg);
      locked(self, [&](DirectConfig& c) { p.opt_u64(c) = v; });
      return;
    }
    case Kind::OptU32: {
      std::optional<std::uint32_t> v;
      if (!value.is_none()) v = static_cast<std::uint32_t>(unsigned_argument(value, 32, arg));
      locked(self, [&](DirectConfig& c) { p.opt_u32(c) = v; });
      return;
    }
    case Kind::Bool: {
      const bool v = bool_argument(value, arg);
      locked(self, [&](DirectConfig& c) { p.flag(c) = v; });
      return;
    }
    case Kind::Str: {
      std::string v(str_argument(value, arg));
      // The login URL's errors name the property a program set it through.
      const bool login_url = std::string_view(p.name) == "pellam_url";
      locked(self, [&](DirectConfig& c) {
        p.text(c).swap(v);
        if (login_url) c.auth.pellam_url_origin = vantrel::config::Origin::code("Config.pellam_url");
      });
      return;
    }
    case Kind::MsDuration: {
      const Duration v = Duration::from_millis(unsigned_argument(value, 64, arg));
      locked(self, [&](DirectConfig& c) { p.duration(c) = v; });
      return;
    }
    case Kind::SecsDuration: {
      const Duration v{unsigned_argument(value, 64, arg), 0};
      locked(self, [&](DirectConfig& c) { p.duration(c) = v; });
      return;
    }
    case Kind::LimitU32:
    case Kind::LimitSecs: {
      const std::uint64_t v = unsigned_argument(value, p.kind == Kind::LimitU32 ? 32 : 64, arg);
      locked(self, [&](DirectConfig& c) {
        // Outside the automatic policy the limits are not kept: ignored.
        auto* automatic = std::get_if<ReconnectPolicy::Auto>(&c.reconnect.policy.value);
        if (automatic == nullptr) return;
        if (p.kind == Kind::LimitU32) {
          p.limit_u32(automatic->limits) = static_cast<std::uint32_t>(v);
        } else {
          p.limit_duration(automatic->limits) = Duration{v, 0};
        }
      });
      return;
    }
    case Kind::WaitMode: {
      const std::string_view text = str_argument(value, arg);
      const auto mode = vantrel::config::strave::parse_wait_mode(text);
      if (!mode) raise_unknown("wait_mode", text, R"("spin", "busyspin", "park" or "backoff")");
      locked(self, [&](DirectConfig& c) { c.streaming.wait_mode = *mode; });
      return;
    }
    case Kind::BulkFetch: {
      const std::string_view text = str_argument(value, arg);
      const auto policy = vantrel::config::korvi::parse_bulk_fetch_policy(text);
      if (!policy) raise_unknown("bulk_fetch", text, R"("auto" or "off")");
      locked(self, [&](DirectConfig& c) { c.market_data.bulk_fetch = *policy; });
      return;
    }
    case Kind::ReconnectJitter: {
      const std::string_view text = str_argument(value, arg);
      const auto mode = vantrel::backoff::parse_jitter_mode(text);
      if (!mode) raise_unknown("reconnect_jitter", text, R"("full" or "none")");
      locked(self, [&](DirectConfig& c) { c.reconnect.jitter = *mode; });
      return;
    }
    case Kind::ReconnectPolicy: {
      const std::string lower = vantrel::auth::creds::to_lower_unicode(str_argument(value, arg));
      ReconnectPolicy policy;
      if (lower == "auto") {
        policy = ReconnectPolicy::automatic();
      } else if (lower == "manual") {
        policy = ReconnectPolicy::manual();
      } else {
        raise_unknown("reconnect_policy", lower, R"("auto" or "manual")");
      }
      ReconnectPolicy old = exchange_policy(self, std::move(policy));
      return;  // `old` goes here, outside the lock
    }
    case Kind::ReconnectCallback: {
      ReconnectPolicy policy;
      if (value.is_none()) {
        policy = ReconnectPolicy::automatic();
      } else if (PyCallable_Check(value.ptr()) != 0) {
        install_finalization_hook();
        policy = custom_policy(value);
      } else {
        errors::invalid_parameter_err("reconnect_callback must be callable").raise();
      }
      ReconnectPolicy old = exchange_policy(self, std::move(policy));
      return;
    }
    case Kind::MarketDataHost: {
      std::string host(str_argument(value, arg));
      locked(self, [&](DirectConfig& c) {
        c.market_data_host_override = std::move(host);
        c.market_data_host_origin = vantrel::config::Origin::code("Config.market_data_host");
        c.reapply_overrides_to_live_fields();
      });
      return;
    }
    case Kind::MarketDataEnvironment:
    case Kind::StreamingEnvironment: break;
  }
  PyErr_Format(PyExc_AttributeError, "property '%s' of 'Config' object has no setter", p.name);
  throw nb::python_error();
}

// ---------------------------------------------------------------------------
// The origins of the hosts, as plain values

// The settings whose origin a copy carries, and where the configuration
// keeps it.
struct OriginSlot {
  const char* setting;
  std::optional<vantrel::config::Origin>& (*field)(DirectConfig&);
};
constexpr OriginSlot kOriginSlots[] = {
    {"pellam_url", [](DirectConfig& c) -> std::optional<vantrel::config::Origin>& { return c.auth.pellam_url_origin; }},
    {"market_data_host",
     [](DirectConfig& c) -> std::optional<vantrel::config::Origin>& { return c.market_data_host_origin; }},
};

nb::tuple origins_of(Config& self) {
  std::vector<std::array<std::string, 4>> rows;
  locked(self, [&](DirectConfig& c) {
    for (const OriginSlot& slot : kOriginSlots) {
      if (const auto& o = slot.field(c)) {
        rows.push_back({slot.setting, std::string(vantrel::config::to_string(o->where)), o->name, o->path});
      }
    }
  });
  nb::list out;
  for (const auto& row : rows) out.append(nb::make_tuple(row[0], row[1], row[2], row[3]));
  return nb::tuple(out);
}

void set_origins(Config& self, nb::handle value) {
  std::vector<std::pair<const OriginSlot*, vantrel::config::Origin>> given;
  for (nb::handle row : nb::iter(value)) {
    const auto parts = nb::cast<std::array<std::string, 4>>(row);
    const OriginSlot* slot = nullptr;
    for (const OriginSlot& s : kOriginSlots) {
      if (parts[0] == s.setting) slot = &s;
    }
    const auto where = vantrel::config::parse_where(parts[1]);
    if (slot == nullptr || !where) {
      errors::invalid_parameter_err(fmt::format("_origins: {} is not an origin of a setting", vantrel::util::quoted(parts[0])))
          .raise();
    }
    given.emplace_back(slot, vantrel::config::Origin{*where, parts[2], parts[3]});
  }
  locked(self, [&](DirectConfig& c) {
    for (const OriginSlot& slot : kOriginSlots) slot.field(c).reset();
    for (auto& [slot, origin] : given) slot->field(c) = std::move(origin);
    c.reapply_overrides_to_live_fields();
  });
}

// ---------------------------------------------------------------------------
// Presets and the class

Config* new_config(std::expected<DirectConfig, vantrel::error::Error> built) {
  if (!built) errors::to_py_err(std::move(built.error())).raise();
  return new Config(std::move(*built));
}

DirectConfig production_or_raise() {
  auto built = DirectConfig::try_production();
  if (!built) errors::to_py_err(std::move(built.error())).raise();
  return std::move(*built);
}

template <typename F>
DirectConfig switched_or_raise(DirectConfig config, F&& switch_environment) {
  auto built = switch_environment(std::move(config));
  if (!built) errors::to_py_err(std::move(built.error())).raise();
  return std::move(*built);
}

nb::str config_repr(Config& self) {
  const std::string text = locked(self, [](DirectConfig& c) {
    return fmt::format("Config(market_data={}:{}, streaming_hosts={})", c.market_data.host, c.market_data.port,
                       c.streaming.hosts.size());
  });
  return nb::str(text.data(), text.size());
}

// The environment texts are matched whole: the core's parsers trim, which
// the client keywords must not.
bool untrimmed(std::string_view text) {
  return vantrel::auth::dotenv::trim_whitespace(text).size() == text.size();
}

constexpr const char* kConfigDoc =
    "The client configuration: the settings of the market-data channel, streaming,\n"
    "reconnection, retries, flat files and authentication.\n\n"
    "Build one with Config.production(), Config.dev(), Config.stage() or\n"
    "Config.from_dotenv(path); calling Config() raises TypeError. Every client\n"
    "copies the configuration when it is constructed, so later changes reach only\n"
    "clients built afterwards. Properties are checked for their Python type when\n"
    "set; ranges are checked when a client connects. Safe to share between threads:\n"
    "each property access is atomic.";

constexpr const char* kProductionDoc =
    "The production configuration, with the ORVALIS_* variables of the process\n"
    "environment applied (hosts, ports, login URL, client type, environments).";
constexpr const char* kDevDoc =
    "As production(), then the streaming side switched to the dev environment\n"
    "(one streaming server).";
constexpr const char* kStageDoc =
    "As production(), then the market-data side switched to the staging cluster\n"
    "(unless a market-data host override is set).";
constexpr const char* kConfigFromDotenvDoc =
    "The production defaults, then the ORVALIS_* configuration keys of the .env file\n"
    "at path (a str); the process environment is not read. The same file can carry\n"
    "the credentials for Credentials.from_dotenv.";

// A reconnect callable that refers back to its Config makes a cycle that
// only the collector can end. A Config starts no decision of its own (each
// client decides through its copy's hold), so its clear lets the callable go
// without a finaliser first.
PyType_Slot kConfigSlots[] = {gc_slots::traverse<Config>(),
                              gc_slots::clear<Config, &Config::release_reconnect_callable>(), {0, nullptr}};

void register_config_class(nb::module_ m) {
  if (add_existing<Config>(m, "Config")) return;
  nb::class_<Config> cls(m, "Config", kConfigDoc, nb::type_slots(kConfigSlots));
  cls.def_static("production", [] { return new_config(DirectConfig::try_production()); },
                 nb::sig("def production() -> Config"), kProductionDoc);
  cls.def_static(
      "dev",
      [] {
        return new Config(switched_or_raise(production_or_raise(), [](DirectConfig c) {
          return std::move(c).with_streaming_environment(vantrel::config::StreamingEnvironment::Dev);
        }));
      },
      nb::sig("def dev() -> Config"), kDevDoc);
  cls.def_static(
      "stage",
      [] {
        return new Config(switched_or_raise(production_or_raise(), [](DirectConfig c) {
          return std::move(c).with_market_data_environment(vantrel::config::MarketDataEnvironment::Stage);
        }));
      },
      nb::sig("def stage() -> Config"), kStageDoc);
  cls.def_static(
      "from_dotenv",
      [](nb::handle path) { return new_config(DirectConfig::from_dotenv(detail::path_argument(path, "path"))); },
      nb::arg("path").none(), nb::sig("def from_dotenv(path: str) -> Config"), kConfigFromDotenvDoc);
  cls.def("__repr__", &config_repr);

  nb::object property = nb::module_::import_("builtins").attr("property");
  for (const props::Property& p : props::kProperties) {
    const props::Property* row = &p;
    nb::object getter = nb::none();
    nb::object setter = nb::none();
    if (p.getter_signature != nullptr) {
      // The getter carries the text too: the stubs take a property's text
      // from its getter.
      getter = nb::cpp_function([row](Config& self) { return get_property(*row, self); }, nb::name(p.name),
                                nb::is_method(), nb::sig(p.getter_signature), p.doc);
    }
    if (p.setter_signature != nullptr) {
      setter = nb::cpp_function([row](Config& self, nb::handle value) { set_property(*row, self, value); },
                                nb::name(p.name), nb::is_method(), nb::arg("value").none(),
                                nb::sig(p.setter_signature));
    }
    cls.attr(p.name) = property(getter, setter, nb::none(), p.doc);
  }
  // Where the login URL and the market-data host came from, as plain values
  // ((setting, where, name, path), ...): what a copy rebuilt from the
  // settings (a backfill's processes) sets last, so that its errors still
  // name where the values were read rather than the properties it set.
  cls.attr("_origins") = property(nb::cpp_function(&origins_of, nb::is_method()),
                                  nb::cpp_function(&set_origins, nb::is_method(), nb::arg("value").none()), nb::none(),
                                  nb::none());
  add(m, "Config", cls);
}

}  // namespace

// ---------------------------------------------------------------------------
// What the clients use

bool is_config(nb::handle obj) { return nb::isinstance<Config>(obj); }

DirectConfig config_copy(nb::handle config) {
  if (!is_config(config)) {
    raise_argument_error(PyExc_TypeError, fmt::format("expected Config, got {}", coerce::type_name_of(config)),
                         "config");
  }
  DirectConfig copy = nb::cast<Config&>(config).snapshot();
  // The copy's own hold on the callable: its owner alone shows it to the
  // collector, and a Config collected (its hold let go) leaves the copy's
  // callable in place.
  hold_reconnect_callable_anew(copy);
  return copy;
}

void hold_reconnect_callable_anew(DirectConfig& copy) {
  if (const ReconnectHold shared = reconnect_hold(copy.reconnect)) {
    copy.reconnect.policy = policy_of(std::make_shared<ReconnectCallable>(nb::borrow(shared->get())));
  }
}

DirectConfig resolve_direct_config(std::optional<nb::handle> config, std::optional<std::string> market_data_type,
                                   std::optional<std::string> streaming_type) {
  if (config && !config->is_none()) return config_copy(*config);
  return apply_env_overrides(production_or_raise(), std::move(market_data_type), std::move(streaming_type));
}

DirectConfig apply_env_overrides(DirectConfig config, std::optional<std::string> market_data_type,
                                 std::optional<std::string> streaming_type) {
  namespace env = vantrel::config::environment;
  if (market_data_type) {
    const auto parsed = untrimmed(*market_data_type) ? env::parse_market_data_environment(*market_data_type)
                                                      : std::nullopt;
    if (!parsed) {
      errors::config_err(
          fmt::format(R"(market_data_type must be "PROD" or "STAGE" (case-insensitive); got {})",
                      vantrel::util::quoted(*market_data_type)))
          .raise();
    }
    config = switched_or_raise(std::move(config), [&](DirectConfig c) {
      return std::move(c).with_market_data_environment(*parsed);
    });
  }
  if (streaming_type) {
    const auto parsed =
        untrimmed(*streaming_type) ? env::parse_streaming_environment(*streaming_type) : std::nullopt;
    if (!parsed) {
      errors::config_err(
          fmt::format(R"(streaming_type must be "PROD", "STAGE" or "DEV" (case-insensitive); got {})",
                      vantrel::util::quoted(*streaming_type)))
          .raise();
    }
    config = switched_or_raise(std::move(config), [&](DirectConfig c) {
      return std::move(c).with_streaming_environment(*parsed);
    });
  }
  return config;
}

void register_config_classes(nb::module_ m) {
  detail::register_credentials_class(m);
  register_config_class(m);
}

}  // namespace vantrel_py
