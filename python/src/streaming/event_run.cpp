#include "streaming/event_run.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "module.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/py_ref.hpp"
#include "streaming/callback_call.hpp"
#include "strave/protocol/contract.hpp"
#include "testing/testing.hpp"
#include "types/heap_type.hpp"

namespace vantrel_py {

namespace {

// The loop that calls the callback; kept for the process with its globals.
constexpr const char* kLoopSource =
    "def deliver(callback, events):\n"
    "    for event in events:\n"
    "        callback(event)\n";

PyObject* g_loop = nullptr;
PyObject* g_loop_code = nullptr;
PyTypeObject* g_cursor_type = nullptr;

// The iterator the loop walks: a pointer to its run, cleared when the run
// lets the cursor go while something else still holds it.
struct Cursor {
  EventRun* run = nullptr;
};

PyObject* cursor_next(PyObject* self) {
  EventRun* run = heap_type::value_in<Cursor>(self).run;
  return run != nullptr ? run->next_for_loop() : nullptr;
}

PyObject* cursor_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

bool ensure_loop() noexcept {
  if (g_loop != nullptr && g_cursor_type != nullptr) return true;
  try {
    if (g_cursor_type == nullptr) {
      PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&heap_type::dealloc<Cursor>)},
                             {Py_tp_iter, reinterpret_cast<void*>(&cursor_iter)},
                             {Py_tp_iternext, reinterpret_cast<void*>(&cursor_next)},
                             {0, nullptr}};
      g_cursor_type =
          heap_type::create_type("vantrel._EventRunCursor", sizeof(heap_type::Object<Cursor>), false, slots);
    }
    if (g_loop == nullptr) {
      nb::dict globals;
      globals["__builtins__"] = nb::module_::import_("builtins");
      globals["__name__"] = nb::str("vantrel._event_run");
      nb::module_::import_("builtins").attr("exec")(nb::str(kLoopSource), globals);
      nb::object loop = globals["deliver"];
      nb::object code = loop.attr("__code__");
      g_loop_code = code.release().ptr();
      g_loop = loop.release().ptr();
    }
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    return false;
  } catch (...) {
    set_error_from_current_exception();
    return false;
  }
}

// The traceback of a raise that passed through the loop starts at the
// loop's frame; the report shows the callback's, as a call from C does.
void cut_loop_entry(PyObject* exc) noexcept {
  PyObject* tb = PyException_GetTraceback(exc);
  if (tb == nullptr) return;
  PyObject* frame = PyObject_GetAttrString(tb, "tb_frame");
  PyObject* code = frame != nullptr ? PyObject_GetAttrString(frame, "f_code") : nullptr;
  if (code == g_loop_code) {
    PyObject* next = PyObject_GetAttrString(tb, "tb_next");
    if (next != nullptr) {
      PyException_SetTraceback(exc, next);
      Py_DECREF(next);
    }
  }
  PyErr_Clear();  // a failed attribute read leaves the traceback whole
  Py_XDECREF(code);
  Py_XDECREF(frame);
  Py_DECREF(tb);
}

}  // namespace

EventRun::~EventRun() {
  // Only a run cut short by a fault keeps objects; PyRef drops them now
  // with the lock held here, else defers them.
  for (std::size_t i = 0; i < size_; ++i) PyRef dropped(nb::steal(staged_[i]));
  if (cursor_ != nullptr) {
    // A cursor something else kept must not reach this run any more.
    heap_type::value_in<Cursor>(cursor_).run = nullptr;
    PyRef dropped(nb::steal(cursor_));
  }
}

bool EventRun::ensure_cursor() noexcept {
  if (cursor_ != nullptr && Py_REFCNT(cursor_) == 1) return true;
  if (!ensure_loop()) return false;
  PyObject* made = PyObject_New(PyObject, g_cursor_type);
  if (made == nullptr) return false;
  new (&heap_type::value_in<Cursor>(made)) Cursor{this};
  if (cursor_ != nullptr) {
    heap_type::value_in<Cursor>(cursor_).run = nullptr;
    Py_DECREF(cursor_);
  }
  cursor_ = made;
  return true;
}

void EventRun::report_raised() noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "streaming callback failed without an exception");
  end_forked_child_on_system_exit();
  // Taken as one exception object whose traceback is its own on every
  // Python the module builds for, so the cut is what the report shows.
  nb::python_error raised;
  cut_loop_entry(raised.value().ptr());
  raised.discard_as_unraisable(nb::handle());
}

void EventRun::stage_failed(PyObject* callback, ContractCells& cells, RaiseSink sink, LockTurns& turns) {
  try {
    throw;
  } catch (nb::python_error& e) {
    turns.after_events(deliver(callback, cells, sink));
    e.restore();
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    turns.after_events(deliver(callback, cells, sink));
    throw;
  }
}

std::size_t EventRun::deliver(PyObject* callback, ContractCells& cells, RaiseSink sink) noexcept {
  if (size_ == 0) return 0;
  next_ = 0;
  if (!may_call()) {
    recycle(cells);
    return 0;
  }
  if (!ensure_cursor()) {
    // Nothing to loop with (memory exhausted): the first event's call is
    // the one that failed; the others still go, one C call each.
    report_raised();
    if (sink.raised != nullptr) sink.raised(sink.ctx);
    next_ = 1;
    while (next_ < size_ && may_call()) {
      PyObject* args[2] = {nullptr, staged_[next_++]};
      PyObject* result = PyObject_Vectorcall(callback, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      if (result != nullptr) {
        Py_DECREF(result);
        continue;
      }
      report_raised();
      if (sink.raised != nullptr) sink.raised(sink.ctx);
    }
  } else {
    while (next_ < size_) {
      const std::size_t before = next_;
      PyObject* args[3] = {nullptr, callback, cursor_};
      PyObject* result = PyObject_Vectorcall(g_loop, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      if (result != nullptr) {
        Py_DECREF(result);
        break;  // the run is done, or it may call no more
      }
      // A raise of the callback of event next_ - 1; one before the loop
      // took an event (no stack left for its frame) fails that event, so a
      // run always moves on.
      if (next_ == before) ++next_;
      report_raised();
      if (sink.raised != nullptr) sink.raised(sink.ctx);
    }
  }
  const std::size_t delivered = next_;
  recycle(cells);
  return delivered;
}

void EventRun::recycle(ContractCells& cells) noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    PyObject* obj = std::exchange(staged_[i], nullptr);
    if (Py_REFCNT(obj) == 1) {
      cells.keep_spare(obj);
    } else {
      Py_DECREF(obj);
    }
  }
  size_ = 0;
  next_ = 0;
  show_held();
}

}  // namespace vantrel_py

namespace vantrel_py::testing {

namespace {

namespace ev = vantrel::strave::events;

void count_raise(void* raises) noexcept { ++*static_cast<std::uint64_t*>(raises); }

// `copies` trades of one contract, converted and delivered on the calling
// thread as a dispatcher's pass delivers them: a run at a time, or one C
// call each. Returns (elapsed ns, raises counted).
nb::tuple deliver_trades(std::uint64_t copies, nb::handle callback, bool one_call_each) {
  ev::StreamData::Trade trade;
  trade.size = 100;
  trade.price = 150.25;
  trade.date = 20240315;
  trade.contract = std::make_shared<const vantrel::strave::protocol::contract::Contract>(
      vantrel::strave::protocol::contract::Contract::stock("SPY"));
  ev::StreamEvent event{ev::StreamData{std::move(trade)}};
  auto& core = std::get<ev::StreamData::Trade>(std::get<ev::StreamData>(event.value).value);
  ContractCells cells;
  EventRun run;
  std::uint64_t raises = 0;
  const RaiseSink sink{&count_raise, &raises};
  PyObject* target = callback.ptr();
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < copies; ++i) {
    core.sequence = static_cast<std::int32_t>(i);
    core.received_at_ns = static_cast<std::int64_t>(i);
    if (one_call_each) {
      nb::object obj = strave_event_to_typed(event, cells);
      PyObject* result = call_with_event(target, obj.ptr());
      if (result == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        ++raises;
        continue;
      }
      Py_DECREF(result);
      cells.offer_spare(std::move(obj));
      continue;
    }
    if (run.full()) run.deliver(target, cells, sink);
    run.push(strave_event_to_typed(event, cells));
  }
  run.deliver(target, cells, sink);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return nb::make_tuple(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), raises);
}

}  // namespace

void add_delivery_functions(nb::module_ t) {
  t.def("deliver_trades", &deliver_trades, nb::arg("copies"), nb::arg("callback"), nb::arg("one_call_each"),
        "`copies` trades of SPY (sequence and received_at_ns counting from 0) converted and handed to\n"
        "`callback` on this thread as a dispatcher's pass does: a run at a time, or with one_call_each\n"
        "one C call each. A raise is reported through sys.unraisablehook and counted. Returns\n"
        "(elapsed ns, raises).");
}

}  // namespace vantrel_py::testing
