// StreamingSession: starts streaming on enter, stops and waits for the
// delivery to drain on exit, and forwards every other attribute to the
// streaming object it wraps (a unified Client's stream view, then the
// client; or a standalone StreamingClient).

#include "streaming/streaming_session.hpp"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "market_data/client.hpp"
#include "module.hpp"
#include "streaming/stream_view.hpp"
#include "streaming/streaming_client.hpp"

namespace vantrel_py {

namespace {

constexpr const char* kConsumed = "StreamingSession callback already consumed -- one session enters at most once";
constexpr int kExitDrainLimitMs = 5000;

struct StreamingSession {
  bool standalone = false;
  nb::object target;
  nb::object callback;  // absent once an exit ran
  // The borrow state of the fields: > 0 shared holders, -1 one exclusive
  // holder. Changed only with the interpreter lock held.
  int borrows = 0;
};

// Enter and the forwarding read the session; exit changes it. A clash (an
// exit while another thread is inside enter or a forwarded lookup, or the
// other way round) is refused rather than waited for.
class SharedBorrow {
 public:
  explicit SharedBorrow(StreamingSession& s) : s_(s) {
    if (s_.borrows < 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already mutably borrowed");
    ++s_.borrows;
  }
  ~SharedBorrow() { --s_.borrows; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  StreamingSession& s_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(StreamingSession& s) : s_(s) {
    if (s_.borrows != 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already borrowed");
    s_.borrows = -1;
  }
  ~ExclusiveBorrow() { s_.borrows = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  StreamingSession& s_;
};

nb::object enter(nb::handle self) {
  StreamingSession& s = nb::cast<StreamingSession&>(self);
  SharedBorrow borrow(s);
  if (!s.callback.is_valid()) throw nb::builtin_exception(nb::exception_type::runtime_error, kConsumed);
  // Own references: the start may run Python code that drops the session's.
  nb::object callback = s.callback;
  nb::object target = s.target;
  if (s.standalone) {
    target.attr("start_streaming")(callback);
  } else {
    Client& client = nb::cast<Client&>(target);
    start_streaming_on(client.client_arc(), client.callback_slot(), callback);
  }
  return nb::borrow(self);
}

bool truthy(const nb::object& value) {
  const int v = PyObject_IsTrue(value.ptr());
  if (v < 0) throw nb::python_error();
  return v != 0;
}

// The client's stream view, or nothing when reading it raises (closed).
nb::object stream_view_or_none(const nb::object& client) {
  try {
    return client.attr("stream");
  } catch (nb::python_error&) {
    return nb::object();
  }
}

bool exit(StreamingSession& s) {
  ExclusiveBorrow borrow(s);
  nb::object target = s.target;
  bool drained = true;
  if (s.standalone) {
    // The bounded stop of the exit paths, not the joining stop_streaming().
    if (nb::isinstance<standalone::StandaloneClient>(target)) {
      streaming_client_exit_stop(target);
      drained = nb::cast<standalone::StandaloneClient&>(target).await_drain_of_close(kExitDrainLimitMs);
    } else {
      target.attr("stop_streaming")();
      drained = truthy(target.attr("await_drain")(kExitDrainLimitMs));
    }
  } else {
    if (nb::object view = stream_view_or_none(target); view.is_valid()) {
      if (nb::isinstance<StreamView>(view)) {
        stop_streaming_bounded(nb::cast<StreamView&>(view));
      } else {
        view.attr("stop_streaming")();
      }
    }
    if (nb::object view = stream_view_or_none(target); view.is_valid()) {
      drained = nb::isinstance<StreamView>(view)
                    ? await_drain_of_close(nb::cast<StreamView&>(view), std::chrono::milliseconds(kExitDrainLimitMs))
                    : truthy(view.attr("await_drain")(kExitDrainLimitMs));
    }
  }
  s.callback = nb::object();
  if (!drained) {
    nb::module_::import_("warnings")
        .attr("warn")(fmt::format("streaming drain timed out after {}ms; consumer callback may still be firing.",
                                  kExitDrainLimitMs),
                      nb::handle(PyExc_RuntimeWarning), nb::arg("stacklevel") = 2);
  }
  return false;
}

// Only reached when the ordinary lookup found nothing.
nb::object forward(StreamingSession& s, nb::handle name) {
  SharedBorrow borrow(s);
  if (!nb::isinstance<nb::str>(name)) {
    throw nb::type_error(fmt::format("__getattr__() argument 'name' must be str, not {}",
                                     nb::cast<std::string>(nb::type_name(name.type())))
                             .c_str());
  }
  nb::object target = s.target;
  if (s.standalone) return nb::getattr(target, name);
  nb::object view = target.attr("stream");
  try {
    return nb::getattr(view, name);
  } catch (nb::python_error&) {
    return nb::getattr(target, name);
  }
}

int session_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  auto* s = nb::inst_ptr<StreamingSession>(self);
  Py_VISIT(s->target.ptr());
  Py_VISIT(s->callback.ptr());
  return 0;
}

int session_clear(PyObject* self) {
  auto* s = nb::inst_ptr<StreamingSession>(self);
  nb::object target = std::move(s->target);
  nb::object callback = std::move(s->callback);
  return 0;
}

PyType_Slot kSessionSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(session_traverse)},
                               {Py_tp_clear, reinterpret_cast<void*>(session_clear)},
                               {0, nullptr}};

constexpr const char* kSessionDoc =
    "The context manager of Client.streaming(callback) and StreamingClient.streaming(callback): enter starts "
    "streaming to the callback, exit stops it and waits up to 5000 ms for the delivery to drain (warning when it "
    "does not). Other attributes are looked up on the wrapped streaming object. Not constructible.";

}  // namespace

nb::object new_streaming_session(bool standalone, nb::object target, nb::object callback) {
  return nb::cast(new StreamingSession{standalone, std::move(target), std::move(callback), 0},
                  nb::rv_policy::take_ownership);
}

void register_streaming_session_class(nb::module_ m) {
  if (add_existing<StreamingSession>(m, "StreamingSession")) return;
  nb::class_<StreamingSession> cls(m, "StreamingSession", kSessionDoc, nb::type_slots(kSessionSlots));
  cls.def("__enter__", &enter, nb::sig("def __enter__(self) -> StreamingSession"));
  cls.def(
      "__exit__", [](StreamingSession& s, nb::handle, nb::handle, nb::handle) { return exit(s); },
      nb::arg("exc_type").none() = nb::none(), nb::arg("exc_value").none() = nb::none(), nb::arg("traceback").none() = nb::none(),
      nb::sig("def __exit__(self, exc_type: object | None = None, exc_value: object | None = None, "
              "traceback: object | None = None) -> typing.Literal[False]"));
  cls.def("__getattr__", &forward, nb::arg("name").none(), nb::sig("def __getattr__(self, name: str) -> typing.Any"));
  add(m, "StreamingSession", cls);
}

}  // namespace vantrel_py
