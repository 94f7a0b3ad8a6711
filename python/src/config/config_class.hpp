#pragma once
// The Python classes Config and Credentials, and the routines through which
// every client constructor takes its own copy of them.
//
// A client never keeps a reference to the Python objects: it copies the
// wrapped DirectConfig (with a hold of its own on a custom reconnect
// callable) and clones the wrapped credentials when it is constructed.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "config/config.hpp"
#include "runtime/py_ref.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// One owner's strong reference to the Python callable of a custom reconnect
// policy: the Config's, or one client's copy of it (config_copy gives every
// copy a hold of its own, which the copy's sessions share). The owner alone
// shows the callable to the cycle collector and lets it go when collected;
// the policy's decision reads it afresh at each call, so a decision after
// that has no callable to call and answers "stop reconnecting". Read and
// changed only with the interpreter lock; the last release of the hold may
// come on a streaming thread (PyRef).
class ReconnectCallable {
 public:
  explicit ReconnectCallable(nb::object callable) noexcept : callable_(std::move(callable)) {}
  ReconnectCallable(const ReconnectCallable&) = delete;
  ReconnectCallable& operator=(const ReconnectCallable&) = delete;

  // The callable, null once let go.
  nb::handle get() const noexcept { return callable_.get(); }
  // Lets the callable go; whatever its release runs finds the hold empty.
  void release() noexcept;
  // Runs on a streaming thread. Takes the interpreter lock for the call and
  // the conversion only; a failure of either is reported to
  // sys.unraisablehook and answers "stop", as an empty hold does. Never
  // throws.
  std::optional<vantrel::util::Duration> decide(vantrel::zelko::types::enums::RemoveReason reason,
                                                std::uint32_t attempt) const noexcept;

 private:
  PyRef callable_;
};
using ReconnectHold = std::shared_ptr<ReconnectCallable>;

// The hold of `reconnect`'s policy when that is a Python callable's custom
// policy; nullptr otherwise.
ReconnectHold reconnect_hold(const vantrel::config::ReconnectConfig& reconnect) noexcept;

// Binding type of vantrel.Config: one DirectConfig behind its own lock. Each
// property access holds the lock for that one access and never calls into
// Python while holding it, so taking it with the interpreter lock held cannot
// deadlock.
struct Config {
  explicit Config(vantrel::config::DirectConfig value) : config(std::move(value)) {}

  // A copy of the whole configuration, taken under the lock (a custom
  // reconnect callable is shared, not copied: config_copy gives the copy a
  // hold of its own).
  vantrel::config::DirectConfig snapshot() const {
    std::lock_guard lock(mutex);
    return config.clone();
  }

  // The cycle collector's view of a Config: the callable of its custom
  // reconnect policy, which no copy shares. Both need the interpreter lock.
  int traverse(visitproc visit, void* arg) const noexcept;
  // Lets that callable go (the collector's clear).
  void release_reconnect_callable() noexcept;

  mutable std::mutex mutex;
  vantrel::config::DirectConfig config;

 private:
  // The hold of the current policy, read under the lock.
  ReconnectHold reconnect_callable() const;
};

// Binding type of vantrel.Credentials: one immutable credential value.
struct Credentials {
  explicit Credentials(vantrel::auth::creds::Credentials value) : creds(std::move(value)) {}
  const vantrel::auth::creds::Credentials creds;
};

bool is_config(nb::handle obj);
bool is_credentials(nb::handle obj);

// Snapshot copies taken by client constructors (the Python objects stay
// untouched); a copy holds a custom reconnect callable through a hold of its
// own (see ReconnectCallable), which its owner shows to the collector. Raise
// TypeError when the object is not of the class.
vantrel::config::DirectConfig config_copy(nb::handle config);
// Where credentials passed in code came from, as a refused login names it:
// the api_key argument (or, with `api_key` false, the email and password
// arguments) of `callee`.
vantrel::config::Origin in_code(std::string_view callee, bool api_key = false);
vantrel::auth::creds::Credentials credentials_copy(nb::handle creds);
// Gives `copy`, a copy of a configuration that shares a custom reconnect
// callable's hold, a hold of its own on that callable (none when the shared
// hold has let it go). Needs the interpreter lock.
void hold_reconnect_callable_anew(vantrel::config::DirectConfig& copy);

// The configuration of a new client: a copy of `config` when one is given
// (the two texts are then ignored: an explicit Config wins); otherwise the
// production configuration from the process environment with the two
// environment names applied. Raises the mapped Python exception
// (nb::python_error) on failure. `config` must be a vantrel.Config when given
// (TypeError otherwise); None counts as absent.
vantrel::config::DirectConfig resolve_direct_config(std::optional<nb::handle> config,
                                                    std::optional<std::string> market_data_type,
                                                    std::optional<std::string> streaming_type);

// Switches the market-data environment, then the streaming environment, by
// their names (ASCII case folded, nothing trimmed). An unrecognised name
// raises ConfigError (nb::python_error); the market-data name is checked
// first.
vantrel::config::DirectConfig apply_env_overrides(vantrel::config::DirectConfig config,
                                                  std::optional<std::string> market_data_type,
                                                  std::optional<std::string> streaming_type);

namespace detail {

// Raises the Python error currently set, with the note
// "while processing '<argument>'" added where the interpreter has notes.
[[noreturn]] void raise_for_argument(const char* argument);
// Sets an exception of `type` with `message`, then raise_for_argument.
[[noreturn]] void raise_argument_error(PyObject* type, const std::string& message, const char* argument);
// The UTF-8 text of a str argument (TypeError for any other type, bytes and
// os.PathLike included); valid while `value` lives. Not for secrets: the text
// stays cached in the str object.
std::string_view str_argument(nb::handle value, const char* argument);
// A str argument naming a file, encoded as the file system expects it.
std::filesystem::path path_argument(nb::handle value, const char* argument);

// Adds Credentials to the module (the first half of register_config_classes).
void register_credentials_class(nb::module_ m);

}  // namespace detail

}  // namespace vantrel_py
