// The runtime cell: RT is built once, under a lock never taken with the
// interpreter lock held, and read without one from then on.

#include "runtime/runtime_cell.hpp"
#include "runtime/interpreter.hpp"

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "util/fork.hpp"

namespace vantrel_py {

namespace nb = nanobind;

namespace {

std::atomic<vantrel::runtime::Runtime*> g_rt{nullptr};
std::mutex g_rt_mutex;  // serialises first builds; never taken with the interpreter lock held
std::atomic<bool> g_async_registered{false};

// A forked child builds a runtime of its own (the core's cell forgets the
// parent's there too); the lock may have been held by a thread of the
// parent.
void forget_rt_in_child(void*) noexcept { g_rt.store(nullptr, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_rt_cell_watched = [] {
  vantrel::util::fork::renew_in_child(g_rt_mutex);
  return vantrel::util::fork::on_child(forget_rt_in_child, nullptr);
}();

}  // namespace

namespace detail {

std::expected<vantrel::runtime::Runtime*, std::string> ensure_runtime(
    const vantrel::config::runtime::RuntimeConfig& config) noexcept {
  if (auto* rt = g_rt.load(std::memory_order_acquire)) return rt;
  try {
    std::lock_guard lock(g_rt_mutex);
    if (auto* rt = g_rt.load(std::memory_order_acquire)) return rt;
    auto built = config.build_runtime();
    if (!built) {
      return std::unexpected(
          fmt::format("the asynchronous runtime could not be created: {}", built.error().to_string()));
    }
    g_rt.store(*built, std::memory_order_release);
    return *built;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the asynchronous runtime could not be created: {}", e.what()));
  }
}

vantrel::runtime::Runtime* built_runtime() noexcept { return g_rt.load(std::memory_order_acquire); }

void raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw nb::python_error();
}

}  // namespace detail

vantrel::runtime::Runtime& runtime_from_config(const vantrel::config::runtime::RuntimeConfig& config) {
  if (auto* rt = g_rt.load(std::memory_order_acquire)) return *rt;
  std::expected<vantrel::runtime::Runtime*, std::string> rt;
  {
    // Building starts threads and may log: never with the lock held.
    ReleasedLock released;
    rt = detail::ensure_runtime(config);
  }
  if (!rt) detail::raise_runtime_error(rt.error());
  return **rt;
}

vantrel::runtime::Runtime& runtime() { return runtime_from_config({}); }

void register_async_runtime() noexcept {
  // The asyncio bridge always runs on RT; the flag records that the first
  // runtime user has handed it over, once.
  (void)g_async_registered.exchange(true, std::memory_order_acq_rel);
}

}  // namespace vantrel_py
