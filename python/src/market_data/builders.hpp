#pragma once
// The one template behind every fluent builder class: `<Endpoint>Builder`
// holds the arguments of one request, its setters change them, and its
// terminals (list, list_async, stream, stream_async) run the request from a
// copy, as often as they are called. Each endpoint instantiates it on its core
// builder with the descriptor of methods.hpp.

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "market_data/methods.hpp"
#include "market_data/view_docs.hpp"
#include "module.hpp"
#include "runtime/bridge_error.hpp"
#include "runtime/progress_bridge.hpp"
#include "runtime/py_ref.hpp"

namespace vantrel_py::builders {

// The borrow rule of a builder: any number of shared users (the terminals)
// or one exclusive user (a setter); a user that cannot get its access fails
// at once and never waits.
class BorrowState {
 public:
  class Shared {
   public:
    explicit Shared(BorrowState& state);
    ~Shared() { state_->count_.fetch_sub(1, std::memory_order_acq_rel); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowState* state_;
  };
  class Exclusive {
   public:
    explicit Exclusive(BorrowState& state);
    ~Exclusive() { state_->count_.store(0, std::memory_order_release); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowState* state_;
  };

 private:
  std::atomic<int> count_{0};  // >0 shared users, -1 one exclusive user
};

// ------------------------------------------------------------ chunk handlers

// The Python handler of one stream call and the first exception its
// deliveries stored. Shared by the call, its stream body and (for
// stream_async) every handler task.
struct HandlerState {
  PyRef handler;
  std::mutex mutex;                // held for one store or take, never while waiting for the GIL
  std::optional<BridgeError> error;
  std::atomic<bool> abandoned{false};  // the awaitable was cancelled or its stream ended
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t deadline_ms = 0;  // its length, for the timeout error

  bool has_error();
  void store(BridgeError error);
  std::optional<BridgeError> take();
  // Whether the deadline has passed, in which case no handler call may start
  // and the request's timeout error is stored (unless a failure already is):
  // a chunk dropped for it must not end the stream as a success.
  bool deadline_passed();
};
using HandlerStatePtr = std::shared_ptr<HandlerState>;

// Calls the handler with one chunk's list, with the interpreter lock held.
// Returns false when the handler failed (its exception is stored): a raised
// exception, or a coroutine returned (closed, and a TypeError stored: it
// would never run).
bool call_handler(HandlerState& state, nb::object chunk);

// Sets the deadline a handler call must not start after: the request's own,
// or the configured request timeout (0 counting as 300 s); none for 0.
void arm_handler_deadline(HandlerState& state, std::optional<std::uint64_t> timeout_ms,
                          std::uint64_t request_timeout_secs);

// The chunk handlers of a stream of T rows: each chunk becomes a plain list
// handed to the Python handler (on the calling thread for `stream`, on the
// blocking pool one call at a time for `stream_async`). Instantiated once per
// tick type in a generated source.
template <class T>
vantrel::korvi::request::ChunkHandler<T> chunk_handler(HandlerStatePtr state);
template <class T>
vantrel::korvi::request::AsyncChunkHandler<T> async_chunk_handler(HandlerStatePtr state);

// One chunk of a stream_async: the handler runs on the blocking pool, one
// call at a time; a true result stops the stream.
asio::awaitable<bool> deliver_async_chunk(HandlerStatePtr state, std::move_only_function<nb::object()> convert);

// How a stream_async body ends: the stream's own error, or true. Every
// outcome reaches the converter, so a stored handler exception wins.
using AsyncStreamOutcome = std::expected<bool, vantrel::error::Error>;

// The waits of the two stream terminals, one for every builder: `stream`
// blocks on its body, then raises a stored handler exception ahead of the
// request's own; `stream_async` resolves to None likewise.
// With a watch, the request's bands are reported as run_blocking and
// ProgressWatch::follow do it.
void run_stream(asio::awaitable<std::expected<void, vantrel::error::Error>> body, HandlerState& state,
                ProgressWatch* watch);
nb::object resolve_stream(asio::awaitable<std::expected<AsyncStreamOutcome, vantrel::error::Error>> body,
                          HandlerStatePtr state, ProgressWatch* watch);

// ------------------------------------------------------------------ builder

template <class Builder>
struct PyBuilder {
  using Fields = typename Builder::Fields;

  std::shared_ptr<CoreClient> client;
  Fields fields;
  std::optional<std::uint64_t> timeout_ms;
  BorrowState borrow;

  // A core builder from a copy of the current settings, reporting to
  // `watch` when there is one.
  Builder snapshot(const ProgressWatch* watch = nullptr) const {
    return view::assemble<Builder>(*client,
                                   view::Prepared<Fields>{fields, timeout_ms, watch ? watch->counter() : nullptr});
  }
};

// A terminal's watch: none where the method takes no `progress`.
inline std::unique_ptr<ProgressWatch> terminal_watch(nb::handle progress, const CoreClient& core) {
  std::unique_ptr<ProgressWatch> watch = ProgressWatch::of(progress, vantrel::util::progress::Unit::Bands);
  view::watch_permits(watch.get(), core);
  return watch;
}

// Whether the core builder streams (the Python class then has stream and
// stream_async).
template <class Builder>
concept Streams = requires { typename Builder::Tick; } &&
                  requires(Builder b, vantrel::korvi::request::ChunkHandler<typename Builder::Tick> h) {
                    std::move(b).stream_ticks(std::move(h));
                  };

template <class Builder>
nb::object builder_list(PyBuilder<Builder>& self, const char* column, nb::handle progress) {
  BorrowState::Shared borrowed(self.borrow);
  std::unique_ptr<ProgressWatch> watch = terminal_watch(progress, *self.client);
  Builder builder = self.snapshot(watch.get());
  return view::block_on<view::Output<Builder>>(view::request_future(std::move(builder)),
                                               {view::ResultKind::Typed, column}, watch.get());
}

template <class Builder>
nb::object builder_list_async(PyBuilder<Builder>& self, const char* column, nb::handle progress) {
  std::unique_ptr<ProgressWatch> watch = terminal_watch(progress, *self.client);
  Builder builder = [&] {
    BorrowState::Shared borrowed(self.borrow);
    return self.snapshot(watch.get());
  }();
  nb::object future = view::resolve_output<view::Output<Builder>>(view::request_future(std::move(builder)),
                                                                  {view::ResultKind::Typed, column});
  return watch ? watch->follow(std::move(future)) : future;
}

// Coroutines here take their arguments as xvalues of named locals: g++ 12
// destroys a by-value coroutine argument made from a temporary or a copy a
// second time.
template <class Builder>
asio::awaitable<std::expected<void, vantrel::error::Error>> stream_body(Builder builder, HandlerStatePtr state) {
  auto deliver = chunk_handler<typename Builder::Tick>(std::move(state));
  co_return co_await std::move(builder).stream_ticks(std::move(deliver));
}

template <class Builder>
nb::object builder_stream(PyBuilder<Builder>& self, nb::handle handler, nb::handle progress) {
  BorrowState::Shared borrowed(self.borrow);
  std::unique_ptr<ProgressWatch> watch = terminal_watch(progress, *self.client);
  auto state = std::make_shared<HandlerState>();
  state->handler = PyRef::borrow(handler);
  arm_handler_deadline(*state, self.timeout_ms, self.client->config().market_data.request_timeout_secs);
  Builder builder = self.snapshot(watch.get());
  HandlerStatePtr shared = state;
  run_stream(stream_body(std::move(builder), std::move(shared)), *state, watch.get());
  return nb::none();
}

template <class Builder>
asio::awaitable<std::expected<AsyncStreamOutcome, vantrel::error::Error>> async_stream_body(Builder builder,
                                                                                            HandlerStatePtr state) {
  // However the body ends (done, failed or dropped by a cancellation), no
  // handler call starts after it.
  struct Abandon {
    HandlerState* s;
    ~Abandon() { s->abandoned.store(true, std::memory_order_release); }
  } abandon{state.get()};
  auto deliver = async_chunk_handler<typename Builder::Tick>(std::move(state));
  auto result = co_await std::move(builder).stream_ticks_async(std::move(deliver));
  if (!result) co_return AsyncStreamOutcome(std::unexpected(std::move(result.error())));
  co_return AsyncStreamOutcome(true);
}

template <class Builder>
nb::object builder_stream_async(PyBuilder<Builder>& self, nb::handle handler, nb::handle progress) {
  std::unique_ptr<ProgressWatch> watch = terminal_watch(progress, *self.client);
  auto state = std::make_shared<HandlerState>();
  Builder builder = [&] {
    BorrowState::Shared borrowed(self.borrow);
    return self.snapshot(watch.get());
  }();
  state->handler = PyRef::borrow(handler);
  arm_handler_deadline(*state, self.timeout_ms, self.client->config().market_data.request_timeout_secs);
  HandlerStatePtr shared = state;
  return resolve_stream(async_stream_body(std::move(builder), std::move(shared)), std::move(state), watch.get());
}

// ----------------------------------------------------------------- binding

// Sets one parameter from a setter's `value`: the parameter's own reading,
// with the note naming `value`.
template <class Fields>
void set_param(Fields& fields, const view::Param<Fields>& p, nb::handle value) {
  view::Param<Fields> as_value = p;
  as_value.name = "value";
  view::extract_param(fields, as_value, value);
}

// Binds the setters (the optional ones the class has, in parameter order,
// then the required ones, then timeout_ms), list and list_async, and unless
// `stream_doc` is None stream and stream_async; adds the `_builder` method to
// the view. The class is described by the view method's docstring, its
// members by the family's texts (view_docs.hpp).

template <class Builder>
void bind_builder(nb::module_ m, nb::handle view_type, const view::Method<typename Builder::Fields>& method,
                  const char* class_name, view_docs::StreamDoc stream_doc) {
  using Py = PyBuilder<Builder>;
  using Fields = typename Builder::Fields;
  // A later import reuses the class, and the view's `_builder` method exists.
  if (add_existing<Py>(m, class_name)) return;
  nb::class_<Py> cls(m, class_name, method.doc, nb::is_final());
  const view::Method<Fields>* md = &method;
  auto bind_setter = [&](const view::Param<Fields>* p) {
    cls.def(
        p->name,
        [p](nb::handle self, nb::handle value) {
          Py& b = nb::cast<Py&>(self);
          BorrowState::Exclusive borrowed(b.borrow);
          set_param(b.fields, *p, value);
          return nb::borrow(self);
        },
        nb::arg("value").none(),
        nb::sig(kept(std::string("def ") + p->name + "(self, value: " + p->py_type + ") -> " + class_name)),
        view_docs::setter_doc(p->name, p->required));
  };
  // The optional setters in parameter order, then the required ones.
  for (const auto& p : md->params) {
    if (!p.required && p.on(view::kOnSetter)) bind_setter(&p);
  }
  for (const auto& p : md->params) {
    if (p.required) bind_setter(&p);
  }
  cls.def(
      "timeout_ms",
      [](nb::handle self, nb::handle value) {
        Py& b = nb::cast<Py&>(self);
        BorrowState::Exclusive borrowed(b.borrow);
        b.timeout_ms = view::timeout_arg(value, "value");
        return nb::borrow(self);
      },
      nb::arg("value").none(), nb::sig(kept(std::string("def timeout_ms(self, value: int) -> ") + class_name)),
      view_docs::timeout_doc());
  const char* list_type = md->list_type;
  const char* column = md->column;
  const bool string_list = std::string_view(list_type) == "StringList";
  // The terminals of a request the library may split take `progress`, a
  // keyword after their own parameters.
  const std::string progress_param =
      md->progress ? std::string(", *, progress: ") + kProgressType + " | None = None" : std::string();
  auto terminal_sig = [&](const char* name, const std::string& params, const std::string& returns) {
    return kept(std::string("def ") + name + "(self" + params + progress_param + ") -> " + returns);
  };
  if (md->progress) {
    cls.def(
        "list", [column](Py& self, nb::handle progress) { return builder_list<Builder>(self, column, progress); },
        nb::kw_only(), nb::arg("progress").none() = nb::none(), nb::sig(terminal_sig("list", "", list_type)),
        view_docs::list_doc(string_list));
    cls.def(
        "list_async",
        [column](Py& self, nb::handle progress) { return builder_list_async<Builder>(self, column, progress); },
        nb::kw_only(), nb::arg("progress").none() = nb::none(),
        nb::sig(terminal_sig("list_async", "", std::string("typing.Awaitable[") + list_type + "]")),
        view_docs::list_async_doc(string_list));
  } else {
    cls.def(
        "list", [column](Py& self) { return builder_list<Builder>(self, column, nb::handle()); },
        nb::sig(terminal_sig("list", "", list_type)), view_docs::list_doc(string_list));
    cls.def(
        "list_async", [column](Py& self) { return builder_list_async<Builder>(self, column, nb::handle()); },
        nb::sig(terminal_sig("list_async", "", std::string("typing.Awaitable[") + list_type + "]")),
        view_docs::list_async_doc(string_list));
  }
  if constexpr (Streams<Builder>) {
    if (stream_doc != view_docs::StreamDoc::None) {
      const std::string handler = std::string(", handler: typing.Callable[[typing.List[") + md->item_type +
                                  "]], object]";
      if (md->progress) {
        cls.def("stream", &builder_stream<Builder>, nb::arg("handler").none(), nb::kw_only(),
                nb::arg("progress").none() = nb::none(), nb::sig(terminal_sig("stream", handler, "None")),
                view_docs::stream_doc(md->name, stream_doc));
        cls.def("stream_async", &builder_stream_async<Builder>, nb::arg("handler").none(), nb::kw_only(),
                nb::arg("progress").none() = nb::none(),
                nb::sig(terminal_sig("stream_async", handler, "typing.Awaitable[None]")),
                view_docs::stream_async_doc(md->name, stream_doc));
      } else {
        cls.def(
            "stream",
            [](Py& self, nb::handle handler) { return builder_stream<Builder>(self, handler, nb::handle()); },
            nb::arg("handler").none(), nb::sig(terminal_sig("stream", handler, "None")),
            view_docs::stream_doc(md->name, stream_doc));
        cls.def(
            "stream_async",
            [](Py& self, nb::handle handler) { return builder_stream_async<Builder>(self, handler, nb::handle()); },
            nb::arg("handler").none(), nb::sig(terminal_sig("stream_async", handler, "typing.Awaitable[None]")),
            view_docs::stream_async_doc(md->name, stream_doc));
      }
    }
  }
  add(m, class_name, cls);

  // The view's `_builder` method: the required parameters only.
  const auto required = view::sig_params(*md, view::SigForm::Builder);
  const char* name = kept(std::string(md->name) + "_builder");
  nb::object fn = nb::cpp_function(
      [md, name](const MarketDataView& self, nb::args args, nb::kwargs kwargs) {
        std::vector<const char*> names;
        for (const auto& p : md->params) {
          if (p.required) names.push_back(p.name);
        }
        view::BoundArgs bound = view::bind_arguments(name, names, names.size(), args, kwargs, false);
        auto out = std::make_unique<Py>();
        std::size_t j = 0;
        for (const auto& p : md->params) {
          if (!p.required) continue;
          view::extract_param(out->fields, p, bound.values[j++]);
        }
        // A builder holds its core client as it is: in a forked child, a
        // view that follows its client has it replaced first.
        out->client = self.core.blocking();
        return nb::cast(out.release(), nb::rv_policy::take_ownership);
      },
      nb::scope(view_type), nb::name(name), nb::is_method(),
      nb::sig(view::signature_of(name, required, class_name)), view_docs::builder_method_doc(md->name));
  nb::setattr(view_type, name, fn);
}

}  // namespace vantrel_py::builders
