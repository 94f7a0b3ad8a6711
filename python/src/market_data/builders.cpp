#include "market_data/builders.hpp"

#include <nanobind/stl/string.h>

#include <deque>
#include <limits>
#include <string>

#include "korvi/request.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/delivery_depth.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/runtime.hpp"
#include "util/duration.hpp"

namespace vantrel_py::builders {

BorrowState::Shared::Shared(BorrowState& state) : state_(&state) {
  int seen = state.count_.load(std::memory_order_acquire);
  do {
    if (seen < 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already mutably borrowed");
  } while (!state.count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
}

BorrowState::Exclusive::Exclusive(BorrowState& state) : state_(&state) {
  int expected = 0;
  if (!state.count_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    throw nb::builtin_exception(nb::exception_type::runtime_error, "Already borrowed");
  }
}

bool HandlerState::has_error() {
  std::lock_guard lock(mutex);
  return error.has_value();
}

void HandlerState::store(BridgeError e) {
  std::optional<BridgeError> replaced;
  {
    std::lock_guard lock(mutex);
    if (!error) {
      error.emplace(std::move(e));
      return;
    }
  }
  // The first failure stays; a later one is dropped (outside the lock).
  replaced.emplace(std::move(e));
}

bool HandlerState::deadline_passed() {
  if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
  store(errors::to_py_err(vantrel::korvi::request::deadline_error(vantrel::util::Duration::from_millis(deadline_ms))));
  return true;
}

std::optional<BridgeError> HandlerState::take() {
  std::lock_guard lock(mutex);
  std::optional<BridgeError> out = std::move(error);
  error.reset();
  return out;
}

namespace {

// Whether the handler handed back a coroutine; nullopt with the Python error
// pending when the check itself failed (a Ctrl-C landing in it must still end
// the stream, not be swallowed or escape as an internal failure).
std::optional<bool> is_coroutine(nb::handle value) {
  // Imported on first use, never at import time; kept for the process. A
  // failed import leaves the static unset, so the next call tries again.
  static PyObject* iscoroutine = [] {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (inspect == nullptr) throw nb::python_error();
    PyObject* fn = PyObject_GetAttrString(inspect, "iscoroutine");
    Py_DECREF(inspect);
    if (fn == nullptr) throw nb::python_error();
    return fn;
  }();
  nb::object answer = nb::steal(PyObject_CallFunctionObjArgs(iscoroutine, value.ptr(), nullptr));
  if (!answer.is_valid()) return std::nullopt;
  const int truth = PyObject_IsTrue(answer.ptr());
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

}  // namespace

bool call_handler(HandlerState& state, nb::object chunk) {
  // Chunks already received may be handed over after the deadline passed
  // (a slow handler): the request has failed by then, so nobody is called.
  if (state.deadline_passed()) return false;
  PyObject* result = PyObject_CallFunctionObjArgs(state.handler.get().ptr(), chunk.ptr(), nullptr);
  chunk.reset();
  if (result == nullptr) {
    // On the blocking pool, of an awaited stream: the handler may have forked.
    end_forked_child_on_system_exit();
    state.store(BridgeError::fetch());
    return false;
  }
  nb::object returned = nb::steal(result);
  std::optional<bool> coroutine;
  try {
    coroutine = is_coroutine(returned);
  } catch (nb::python_error& e) {
    e.restore();
  }
  if (!coroutine) {
    state.store(BridgeError::fetch());
    return false;
  }
  if (*coroutine) {
    // It would never be awaited: close it (no "never awaited" warning) and
    // fail the stream, so the work is not silently skipped.
    PyObject* closed = PyObject_CallMethod(returned.ptr(), "close", nullptr);
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError,
                    "chunk handler returned a coroutine, which would never run; pass a plain function");
    state.store(BridgeError::fetch());
    return false;
  }
  return true;
}

void arm_handler_deadline(HandlerState& state, std::optional<std::uint64_t> timeout_ms,
                          std::uint64_t request_timeout_secs) {
  if (timeout_ms && *timeout_ms == 0) return;
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t secs = request_timeout_secs == 0 ? 300 : request_timeout_secs;
  const std::uint64_t ms = timeout_ms ? *timeout_ms : (secs > kMaxMs / 1000 ? kMaxMs : secs * 1000);
  state.deadline_ms = ms;
  // A deadline too far ahead to represent never passes.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return;
  state.deadline = now + std::chrono::milliseconds(ms);
}

asio::awaitable<bool> deliver_async_chunk(HandlerStatePtr state, std::move_only_function<nb::object()> convert) {
  auto& rt = vantrel::runtime::Runtime::instance();
  auto job = [state, convert = std::make_shared<std::move_only_function<nb::object()>>(std::move(convert))]() {
    GilAcquire gil;
    // Interpreter finalising: the chunk is dropped unread, and the stream stops.
    if (!gil.acquired()) return false;
    // A job queued before the awaitable was cancelled or its deadline passed
    // calls nobody.
    if (state->abandoned.load(std::memory_order_acquire)) return false;
    if (state->deadline_passed()) return false;
    nb::object list;
    try {
      list = (*convert)();
    } catch (nb::python_error& e) {
      e.restore();
      state->store(BridgeError::fetch());
      return false;
    }
    DeliveryDepthScope depth;
    return call_handler(*state, std::move(list));
  };
  auto delivered = co_await rt.spawn_blocking(std::move(job));
  if (!delivered) {
    const std::string text = delivered.error().to_string();
    state->store(BridgeError::runtime_error(text.empty() ? "stream handler panicked" : text));
    co_return true;
  }
  co_return !*delivered || state->has_error();
}

void run_stream(asio::awaitable<std::expected<void, vantrel::error::Error>> body, HandlerState& state,
                ProgressWatch* watch) {
  std::optional<nb::python_error> failed;
  try {
    run_blocking(std::move(body), watch);
  } catch (nb::python_error& e) {
    failed.emplace(std::move(e));
  }
  // A handler's exception wins over whatever the request ended with.
  if (auto stored = state.take()) std::move(*stored).raise();
  if (failed) throw std::move(*failed);
}

nb::object resolve_stream(asio::awaitable<std::expected<AsyncStreamOutcome, vantrel::error::Error>> body,
                          HandlerStatePtr state, ProgressWatch* watch) {
  nb::object future =
      resolve_then_convert(std::move(body), [state = std::move(state)](AsyncStreamOutcome&& outcome) {
        if (auto stored = state->take()) std::move(*stored).raise();
        if (!outcome) errors::to_py_err(std::move(outcome.error())).raise();
        return nb::none();
      });
  return watch != nullptr ? watch->follow(std::move(future)) : future;
}

}  // namespace vantrel_py::builders
