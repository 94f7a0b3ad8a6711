#pragma once
// The runtime cell RT: the one process-wide core runtime every bridge runs
// on, built on first use (import builds none).

#include <expected>
#include <string>

#include "config/runtime.hpp"
#include "runtime/runtime.hpp"

namespace vantrel_py {

// The process-wide runtime, built from the default settings when RT is empty.
// Needs the interpreter lock (released while the runtime is built); raises
// RuntimeError when the runtime cannot be built, leaving RT empty.
vantrel::runtime::Runtime& runtime();
// The same, building from `config` when RT is empty; a later configuration
// changes nothing. Same lock rule and failure.
vantrel::runtime::Runtime& runtime_from_config(const vantrel::config::runtime::RuntimeConfig& config);
// Once per process: makes RT the runtime the asyncio bridge runs on.
void register_async_runtime() noexcept;

namespace detail {
// The runtime without touching Python: RT, or the text of the build failure.
std::expected<vantrel::runtime::Runtime*, std::string> ensure_runtime(
    const vantrel::config::runtime::RuntimeConfig& config) noexcept;
// RT once it is built, else nullptr; needs no lock.
vantrel::runtime::Runtime* built_runtime() noexcept;
// Raises RuntimeError with `message`; needs the lock.
[[noreturn]] void raise_runtime_error(const std::string& message);
}  // namespace detail

}  // namespace vantrel_py
