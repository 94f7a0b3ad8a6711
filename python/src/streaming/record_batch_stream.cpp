// RecordBatchStream: Arrow record batches of a batch streaming session,
// pulled one at a time into pyarrow.
//
// A pull holds the reader's async lock from before it asks the core reader
// until Python has the batch (or gave up on it), so pulls from several
// threads and coroutines take batches strictly one after the other. A batch
// taken off the core reader is parked in the `held` cell until pyarrow has
// imported it and the caller has it: a pull abandoned by Ctrl+C or a
// cancelled await, or an import that failed, leaves it there and the next
// pull returns it first, so no batch is ever lost between the core and
// Python. An asynchronous pull hands its batch over only in the awaiting
// coroutine's own step (see PyBatchPull). pyarrow is imported as the reader
// is made, on its maker's thread, so a missing pyarrow starts no session and
// no pull ever imports; its import entry is looked up on that module before
// a pull starts, so a missing entry takes nothing.
//
// pyarrow gets every batch of a reader through one pyarrow RecordBatchReader
// over a stream fed a batch per pull: the 32-field schema is imported once,
// not once per batch, and a pull costs the batch's columns alone.
//
// `close` takes none of this: it only signals the core reader, which wakes
// the waiting pull.
//
// A forked child's copy of a reader is the parent's: a pull of the parent's
// may hold the reader's lock there for good, and its waiters and pending
// pulls belong to the parent's runtime. So every pull in the child, of the
// reader or one the child inherited, fails with the fork error before it
// touches the lock or anything of Python's import; an inherited pull given up forgets its hold rather than
// hand the lock on; and the child never destroys the reader's state.
//
// The cycle collector: a task awaiting a pull is held by the pull's future
// alone (its callbacks), and the future, until it completes, by the core side
// too. That reference stands for the reader's session, which will complete
// it: the reader shows it to the collector for each of its pending pulls,
// and a pull holds its Python reader. So a task awaiting a pull of a reader
// that the program keeps lives on, as one awaiting an asyncio queue does,
// and a task that is the last holder of its reader, or of its pull, is
// collected with them once the program lets go: the pull given up, it ends
// the session as a dropped reader does.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/batch.hpp"
#include "arrow/c_export.hpp"
#include "error_conversions.hpp"
#include "module.hpp"
#include "runtime/arrow_handoff.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/errors.hpp"
#include "runtime/gc_slots.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime_cell.hpp"
#include "strave/batch_reader.hpp"
#include "strave/batch_schema.hpp"
#include "streaming/record_batch_stream.hpp"
#include "streaming/streaming_session.hpp"
#include "util/fork.hpp"
#include "util/quote.hpp"

namespace vantrel_py {

namespace {

namespace br = vantrel::strave::batch_reader;
namespace varrow = vantrel::arrow;
using vantrel::error::Error;

// What every pull of one reader shares.
struct ReaderState {
  explicit ReaderState(br::RecordBatchStream reader) : inner(std::make_shared<br::RecordBatchStream>(std::move(reader))) {}

  bool inherited() const noexcept { return inner->inherited(); }

  std::shared_ptr<br::RecordBatchStream> inner;
  // One pull at a time, synchronous or asynchronous.
  vantrel::runtime::AsyncMutex next_lock;
  // A batch taken off the core reader that Python does not have yet. Locked
  // only to move the batch in or out, never across a wait.
  std::mutex held_mutex;
  std::optional<varrow::RecordBatch> held;

  void park(varrow::RecordBatch batch) {
    std::lock_guard lock(held_mutex);
    held.emplace(std::move(batch));
  }
  std::optional<varrow::RecordBatch> take_held() {
    std::lock_guard lock(held_mutex);
    return std::exchange(held, std::nullopt);
  }
  bool has_held() {
    std::lock_guard lock(held_mutex);
    return held.has_value();
  }
};

// The answer of one pull. The batch itself waits in ReaderState::held; the
// guard keeps other pulls out until the batch reached Python.
struct Pulled {
  enum class Kind : std::uint8_t { Batch, End };
  Kind kind = Kind::End;
  vantrel::runtime::MutexGuard guard;
};

// Wakes a pull parked on its timer, from whichever thread the core reader
// calls the waker. The timer lives in the pull's frame and is cancelled on
// the pull's own executor; the frame forgets it before it goes, so a late
// wake-up finds nothing to touch.
struct WakeCell {
  std::mutex mutex;
  bool woken = false;
  asio::steady_timer* timer = nullptr;
  asio::any_io_executor executor;
};

void wake(const std::shared_ptr<WakeCell>& cell) {
  std::lock_guard lock(cell->mutex);
  cell->woken = true;
  if (cell->timer == nullptr) return;
  try {
    asio::post(cell->executor, [cell] {
      std::lock_guard inner(cell->mutex);
      if (cell->timer != nullptr) cell->timer->cancel();
    });
  } catch (...) {
    // Out of memory: this wake-up is lost; nothing else can be done here.
  }
}

Error pull_abandoned() {
  return Error::Stream{vantrel::error::StreamErrorKind::Disconnected, "batch pull abandoned"};
}

Error fork_error() { return vantrel::error::from(br::RecordBatchStream::fork_error()); }

// The pull both iterators share.
asio::awaitable<std::expected<Pulled, Error>> next_batch(std::shared_ptr<ReaderState> st) {
  if (st->inherited()) co_return std::unexpected(fork_error());
  Pulled pulled;
  pulled.guard = co_await st->next_lock.lock(asio::use_awaitable);
  if (st->has_held()) {
    pulled.kind = Pulled::Kind::Batch;
    co_return pulled;
  }

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto cell = std::make_shared<WakeCell>();
  cell->executor = executor;
  cell->timer = &timer;
  struct Forget {
    WakeCell& cell;
    ~Forget() {
      std::lock_guard lock(cell.mutex);
      cell.timer = nullptr;
    }
  } forget{*cell};
  const br::Waker waker = [cell] { wake(cell); };

  for (;;) {
    {
      std::lock_guard lock(cell->mutex);
      cell->woken = false;
    }
    br::Poll polled = st->inner->poll_next_batch(waker);
    if (auto* batch = std::get_if<varrow::RecordBatch>(&polled)) {
      st->park(std::move(*batch));
      pulled.kind = Pulled::Kind::Batch;
      co_return pulled;
    }
    if (auto* failure = std::get_if<vantrel::strave::StreamError>(&polled)) {
      co_return std::unexpected(vantrel::error::from(std::move(*failure)));
    }
    if (std::holds_alternative<br::EndOfStream>(polled)) {
      pulled.kind = Pulled::Kind::End;
      co_return pulled;
    }
    {
      std::lock_guard lock(cell->mutex);
      if (cell->woken) continue;
    }
    timer.expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(pull_abandoned());
  }
}

using Importer = arrow_handoff::StreamImporter;

// The pyarrow reader of a reader's fed stream, shared by its pulls. Made by
// the first hand-over; a pull that found another reader class (pyarrow's
// replaced meanwhile) or whose hand-over failed starts a fresh one. Touched
// and dropped only with the interpreter lock held.
struct PyArrowFeed {
  nb::object reader_class;  // what `reader` was imported through
  nb::object reader;        // a pyarrow.RecordBatchReader over `feed`
  std::shared_ptr<varrow::StreamFeed> feed;
};

void open_feed(PyArrowFeed& feed, const Importer& importer, const std::vector<varrow::Field>& fields) {
  auto next = std::make_shared<varrow::StreamFeed>();
  nb::object reader = arrow_handoff::import_exported_stream(
      [&](ArrowArrayStream* out) { varrow::export_fed_stream(fields, next, out); }, importer);
  feed = PyArrowFeed{importer.reader_class, std::move(reader), std::move(next)};
}

// Hands the parked batch to pyarrow; a failed import parks it again for the
// next pull. Needs the interpreter lock and the pull's guard.
nb::object hand_over(ReaderState& st, const Importer& importer, PyArrowFeed& feed) {
  std::optional<varrow::RecordBatch> batch = st.take_held();
  if (!batch) detail::raise_runtime_error("record batch pull lost its batch");
  try {
    if (!feed.reader.is_valid() || !feed.reader_class.is(importer.reader_class)) {
      feed = PyArrowFeed{};
      open_feed(feed, importer, batch->fields());
    }
    // A copy (its columns shared): the parked batch is ours until Python has it.
    feed.feed->next.emplace(*batch);
    // pyarrow lets the interpreter lock go while it reads the batch.
    PyObject* reader = feed.reader.ptr();
    PyObject* read = or_park_at_exit([reader] { return PyObject_CallMethod(reader, "read_next_batch", nullptr); });
    if (read == nullptr) throw nb::python_error();
    return nb::steal(read);
  } catch (...) {
    feed = PyArrowFeed{};
    st.park(std::move(*batch));
    throw;
  }
}

// The empty batch of the streaming schema: `schema` imports it to read the
// schema without any session.
varrow::RecordBatch empty_schema_batch() {
  const std::vector<varrow::Field>& fields = vantrel::strave::batch_schema::stream_batch_schema();
  std::vector<varrow::Array> columns;
  columns.reserve(fields.size());
  for (const varrow::Field& f : fields) {
    switch (f.type) {
      case varrow::Type::Int32: columns.push_back(varrow::Int32Builder(0).finish()); break;
      case varrow::Type::Int64: columns.push_back(varrow::Int64Builder(0).finish()); break;
      case varrow::Type::UInt64: columns.push_back(varrow::UInt64Builder(0).finish()); break;
      case varrow::Type::Float64: columns.push_back(varrow::Float64Builder(0).finish()); break;
      case varrow::Type::Utf8: columns.push_back(varrow::Utf8Builder(0, 0).finish()); break;
    }
  }
  auto made = varrow::make_record_batch(fields, std::move(columns), 0);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// What one asynchronous pull's conversion leaves for its awaitable: the
// answer with its guard. Touched only with the interpreter lock held (by the
// conversion on the blocking pool, by the awaitable on the loop's thread);
// it holds nothing of Python, so it may be dropped on any thread.
struct PullCell {
  std::optional<Pulled> answer;
  bool given_up = false;
};

// The awaitable of one `reader.__anext__()`, its own iterator. Its asyncio
// future only says that the answer is ready; the batch is imported and taken
// off the reader in the step of the awaiting coroutine that the await returns
// it to. asyncio may drop a future's result (a task cancelled after its
// future completed, a timeout's cancellation, a future cancelled while its
// result travels to the loop), so a batch travelling in a future could be
// lost; a pull given up here (thrown into, closed or dropped before it
// returned) lets its guard go instead and leaves its batch for the next pull.
class PyRecordBatchStream;

class PyBatchPull {
 public:
  PyBatchPull(nb::object reader, std::shared_ptr<ReaderState> st, std::shared_ptr<PullCell> cell,
              nb::object future, PendingRoad road, Importer entry, std::shared_ptr<PyArrowFeed> feed) noexcept
      : reader_(std::move(reader)),
        state_(std::move(st)),
        cell_(std::move(cell)),
        future_(std::move(future)),
        road_(std::move(road)),
        entry_(std::move(entry)),
        feed_(std::move(feed)) {}
  PyBatchPull(PyBatchPull&& other) noexcept = default;
  PyBatchPull(const PyBatchPull&) = delete;
  PyBatchPull& operator=(const PyBatchPull&) = delete;
  PyBatchPull& operator=(PyBatchPull&&) = delete;
  // The reader may be gone already, which makes this pull its last holder:
  // the reader object goes after the state, and lets go of it as its own.
  ~PyBatchPull() {
    give_up();
    release_unlocked(state_);
  }

  // One step: the future to wait for until it is done, then the answer,
  // raised as StopIteration(batch) or StopAsyncIteration.
  nb::object send() {
    if (state_->inherited()) {
      give_up();
      errors::to_py_err(fork_error()).raise();
    }
    if (!future_.is_valid()) detail::raise_runtime_error("cannot reuse an already awaited record batch pull");
    if (!nb::cast<bool>(future_.attr("done")())) {
      future_.attr("_asyncio_future_blocking") = nb::bool_(true);
      return future_;
    }
    nb::object future = std::move(future_);
    forget_road();  // delivered
    std::optional<Pulled> answer = std::exchange(cell_->answer, std::nullopt);
    cell_->given_up = true;
    future.attr("result")();  // the pull's failure, raised as it is
    if (!answer) detail::raise_runtime_error("record batch pull lost its answer");
    if (answer->kind == Pulled::Kind::End) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw nb::python_error();
    }
    nb::object done = nb::handle(PyExc_StopIteration)(hand_over(*state_, entry_, *feed_));
    PyErr_SetObject(PyExc_StopIteration, done.ptr());
    throw nb::python_error();
  }

  // The awaiting coroutine was thrown into (cancelled, say): the pull is
  // given up and the exception goes on.
  [[noreturn]] void throw_in(nb::handle type, nb::handle value) {
    give_up();
    if (PyExceptionInstance_Check(type.ptr())) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())), type.ptr());
    } else if (PyExceptionClass_Check(type.ptr())) {
      PyErr_SetObject(type.ptr(), value.is_none() ? nullptr : value.ptr());
    } else {
      PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    throw nb::python_error();
  }

  void close() noexcept { give_up(); }

  // What the collector sees: the Python objects this pull holds alone (the
  // pyarrow feed is its reader's, and refers to nothing of ours).
  int traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(reader_.ptr());
    Py_VISIT(future_.ptr());
    Py_VISIT(entry_.reader_class.ptr());
    Py_VISIT(entry_.import_stream.ptr());
    return 0;
  }

 private:
  // Lets the guard go and cancels a pull still in flight; needs the lock.
  void give_up() noexcept {
    if (!cell_) return;
    cell_->given_up = true;
    if (cell_->answer && state_->inherited()) cell_->answer->guard.leave();
    cell_->answer.reset();
    // Its outcome unwanted, the road lets its future go now, with the lock.
    road_.let_go();
    forget_road();
    nb::object future = std::move(future_);
    if (!future.is_valid() || interpreter_finalizing()) return;
    // The cancel schedules the future's callbacks through the loop's
    // call_soon, Python code.
    PyObject* pending = future.ptr();
    if (PyObject* cancelled = or_park_at_exit([pending] { return PyObject_CallMethod(pending, "cancel", nullptr); })) {
      Py_DECREF(cancelled);
    } else {
      PyErr_Clear();  // a closed loop: the pull ends with the reader
    }
  }

  // Takes the road off the reader's pending ones; needs the lock.
  void forget_road() noexcept;

  nb::object reader_;  // the Python RecordBatchStream, dropped after state_
  std::shared_ptr<ReaderState> state_;
  std::shared_ptr<PullCell> cell_;
  nb::object future_;  // none once the pull returned or was given up
  PendingRoad road_;   // the reader shows it to the collector until it is forgotten
  Importer entry_;
  std::shared_ptr<PyArrowFeed> feed_;  // the reader's
};

// The Python object. Nothing needs stopping at interpreter exit: the batch
// session calls no Python code, and waking a pull parked on a daemon thread
// then would only make that thread take the interpreter lock during
// finalisation.
class PyRecordBatchStream {
 public:
  PyRecordBatchStream(std::shared_ptr<ReaderState> st, nb::object pyarrow)
      : state_(std::move(st)), pyarrow_(std::move(pyarrow)), feed_(std::make_shared<PyArrowFeed>()) {}
  PyRecordBatchStream(PyRecordBatchStream&& other) noexcept = default;
  PyRecordBatchStream(const PyRecordBatchStream&) = delete;
  PyRecordBatchStream& operator=(const PyRecordBatchStream&) = delete;
  PyRecordBatchStream& operator=(PyRecordBatchStream&&) = delete;

  // The last reference closes the core reader, which stops its session.
  ~PyRecordBatchStream() { release_unlocked(state_); }

  const std::shared_ptr<ReaderState>& state() const noexcept { return state_; }

  nb::object next() {
    refuse_if_inherited();
    Importer entry = arrow_handoff::stream_importer_of(pyarrow_);
    std::shared_ptr<ReaderState> st = state_;
    std::shared_ptr<PyArrowFeed> feed = feed_;
    Pulled pulled = run_blocking<Pulled>(next_batch(st));
    if (pulled.kind == Pulled::Kind::End) throw nb::stop_iteration();
    return hand_over(*st, entry, *feed);
  }

  nb::object anext(nb::handle self) {
    refuse_if_inherited();
    Importer entry = arrow_handoff::stream_importer_of(pyarrow_);
    auto cell = std::make_shared<PullCell>();
    auto [future, road] =
        resolve_then_convert_pending<Pulled>(next_batch(state_), [cell](Pulled pulled) -> nb::object {
          // A pull given up meanwhile lets its guard go here, its batch parked.
          if (!cell->given_up) cell->answer.emplace(std::move(pulled));
          return nb::none();
        });
    PendingRoad shown = road;
    nb::object pull = nb::cast(
        PyBatchPull(nb::borrow(self), state_, std::move(cell), std::move(future), std::move(road), std::move(entry),
                    feed_),
        nb::rv_policy::move);
    pending_.push_back(std::move(shown));
    return pull;
  }

  // The core side's references of the pending pulls' roads (the module's
  // comment at the top); needs the lock.
  int traverse(visitproc visit, void* arg) const noexcept {
    for (const PendingRoad& road : pending_) {
      if (int r = road.traverse(visit, arg)) return r;
    }
    return 0;
  }
  void forget(const PendingRoad& road) noexcept {
    std::erase_if(pending_, [&](const PendingRoad& p) { return p.is(road); });
  }

  void close() {
    std::shared_ptr<br::RecordBatchStream> inner = state_->inner;
    ReleasedLock released;
    inner->close_shared();
  }

  nb::object schema() const {
    varrow::RecordBatch empty;
    try {
      empty = empty_schema_batch();
    } catch (...) {
      set_error_from_current_exception();
      throw nb::python_error();
    }
    return arrow_handoff::import_record_batch_stream(std::move(empty), arrow_handoff::stream_importer_of(pyarrow_))
        .attr("schema");
  }

  std::uint64_t dropped() const noexcept { return state_->inner->dropped(); }

 private:
  void refuse_if_inherited() const {
    if (state_->inherited()) errors::to_py_err(fork_error()).raise();
  }

  std::shared_ptr<ReaderState> state_;
  nb::object pyarrow_;
  std::shared_ptr<PyArrowFeed> feed_;  // dropped with the interpreter lock held, after state_
  // The roads of the pulls not yet answered or given up; each pull holds
  // this reader, and takes its road off here itself.
  std::vector<PendingRoad> pending_;
};

void PyBatchPull::forget_road() noexcept {
  if (reader_.is_valid() && nb::inst_ready(reader_)) nb::inst_ptr<PyRecordBatchStream>(reader_)->forget(road_);
  road_ = PendingRoad();
}

// A pull's clear gives it up, as its close does: its road lets the future go.
// A reader is never cleared: each of its pending pulls holds it, and every
// cycle through it runs through one of them.
PyType_Slot kReaderSlots[] = {gc_slots::traverse<PyRecordBatchStream>(), {0, nullptr}};
PyType_Slot kPullSlots[] = {gc_slots::traverse<PyBatchPull>(), gc_slots::clear<PyBatchPull, &PyBatchPull::close>(),
                            {0, nullptr}};

br::Backpressure parse_backpressure(const std::optional<std::string>& text, std::optional<std::size_t> capacity) {
  if (!text) return br::Backpressure::block();
  std::string lowered = *text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "drop_oldest") return br::Backpressure::drop_oldest(capacity ? std::max<std::size_t>(*capacity, 1) : 4);
  if (lowered == "block") return br::Backpressure::block();
  std::string message = "unknown backpressure " + vantrel::util::quoted(lowered) +
                        "; expected \"block\" or \"drop_oldest\"";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw nb::python_error();
}

std::chrono::nanoseconds linger_of(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000000);
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

constexpr const char* kRecordBatchStreamClassDoc =
    "Arrow record batches of a live streaming session, pulled one at a time.\n\n"
    "Returned by `client.stream.batches(...)`. Iterate it (`for` or `async for`) to receive\n"
    "`pyarrow.RecordBatch` objects of the fixed streaming schema; the iteration ends once the\n"
    "session has stopped and every queued batch was taken. Use it as a context manager (`with`\n"
    "or `async with`) or call `close()` to stop its session.";

}  // namespace

nb::object open_reader(std::shared_ptr<vantrel::client::Client> client, std::optional<std::size_t> batch_size,
                       std::optional<std::uint64_t> linger_ms, std::optional<std::string> backpressure,
                       std::optional<std::size_t> capacity) {
  const br::Backpressure mode = parse_backpressure(backpressure, capacity);
  nb::object pyarrow = arrow_handoff::import_pyarrow();
  br::BatchReaderBuilder builder(*client);
  builder.backpressure(mode);
  if (batch_size) builder.batch_size(*batch_size);
  if (linger_ms) builder.linger(linger_of(*linger_ms));
  SignalAbort abort;
  builder.abort_on(abort.flag());
  // Opened once the last look below has passed; the undo's close dismisses it.
  vantrel::client::HeldDelivery held;
  builder.hold_delivery(&held);

  std::optional<std::expected<br::RecordBatchStream, Error>> built;
  std::optional<std::string> internal;
  {
    ReleasedLock released;
    try {
      built.emplace(builder.build());
    } catch (const std::exception& e) {
      internal.emplace(e.what());
    } catch (...) {
      internal.emplace("unknown exception");
    }
  }
  if (abort.raised()) {
    // Nothing stays streaming: the reader that may have started is closed,
    // which stops its own session and no other, before the handler's
    // exception goes out.
    if (built && built->has_value()) {
      ReleasedLock released;
      built->value().close();
      built.reset();
    }
    abort.raise();
  }
  if (internal) detail::raise_runtime_error("failed to open the batch reader: " + *internal);
  if (!built->has_value()) raise_start_error(std::move(built->error()));
  std::shared_ptr<ReaderState> st(new ReaderState(std::move(built->value())),
                                  vantrel::util::fork::DeleteInMakerOnly{});
  built.reset();
  held.open();
  return nb::cast(PyRecordBatchStream(std::move(st), std::move(pyarrow)), nb::rv_policy::move);
}

void register_record_batch_stream_class(nb::module_ m) {
  if (add_existing<PyRecordBatchStream>(m, "RecordBatchStream")) return;
  nb::class_<PyRecordBatchStream> cls(m, "RecordBatchStream", kRecordBatchStreamClassDoc,
                                      nb::type_slots(kReaderSlots));
  cls.def(
      "__iter__", [](nb::handle self) { return nb::borrow(self); }, nb::sig("def __iter__(self) -> RecordBatchStream"));
  cls.def(
      "__next__", [](PyRecordBatchStream& self) { return self.next(); },
      nb::sig("def __next__(self) -> pyarrow.RecordBatch"));
  cls.def(
      "__aiter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __aiter__(self) -> RecordBatchStream"));
  cls.def(
      "__anext__", [](nb::handle self) { return nb::cast<PyRecordBatchStream&>(self).anext(self); },
      nb::sig("def __anext__(self) -> typing.Awaitable[pyarrow.RecordBatch]"));
  cls.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> RecordBatchStream"));
  cls.def(
      "__exit__",
      [](PyRecordBatchStream& self, nb::handle, nb::handle, nb::handle) {
        self.close();
        return false;
      },
      nb::arg("_exc_type") = nb::none(), nb::arg("_exc_value") = nb::none(), nb::arg("_traceback") = nb::none(),
      nb::sig(kExitSignature));
  cls.def(
      "__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
      nb::sig("def __aenter__(self) -> typing.Awaitable[RecordBatchStream]"));
  cls.def(
      "__aexit__",
      [](PyRecordBatchStream& self, nb::handle, nb::handle, nb::handle) {
        self.close();
        return resolved_awaitable(nb::bool_(false));
      },
      nb::arg("_exc_type") = nb::none(), nb::arg("_exc_value") = nb::none(), nb::arg("_traceback") = nb::none(),
      nb::sig(kAsyncExitSignature));
  cls.def(
      "close", [](PyRecordBatchStream& self) { self.close(); }, nb::sig("def close(self) -> None"),
      "Closes the reader and stops its streaming session; batches already queued can still be read. "
      "Idempotent.");
  cls.def_prop_ro(
      "schema", [](const PyRecordBatchStream& self) { return self.schema(); },
      nb::sig("def schema(self) -> pyarrow.Schema"), "The fixed schema of every batch, as a pyarrow.Schema.");
  cls.def_prop_ro(
      "dropped", [](const PyRecordBatchStream& self) { return self.dropped(); }, nb::sig("def dropped(self) -> int"),
      "Batches discarded so far by the drop-oldest back-pressure policy (always 0 in block mode).");
  add(m, "RecordBatchStream", cls);

  nb::class_<PyBatchPull> pull(cls, "_Pull", "One pending `__anext__` of a RecordBatchStream. Not constructible.",
                               nb::type_slots(kPullSlots));
  pull.def(
      "__await__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __await__(self) -> typing.Generator[typing.Any, None, pyarrow.RecordBatch]"));
  pull.def(
      "__iter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __iter__(self) -> typing.Generator[typing.Any, None, pyarrow.RecordBatch]"));
  pull.def(
      "__next__", [](PyBatchPull& self) { return self.send(); }, nb::sig("def __next__(self) -> typing.Any"));
  pull.def(
      "send", [](PyBatchPull& self, nb::handle) { return self.send(); }, nb::arg("value").none(),
      nb::sig("def send(self, value: None) -> typing.Any"));
  pull.def(
      "throw", [](PyBatchPull& self, nb::handle type, nb::handle value, nb::handle) { self.throw_in(type, value); },
      nb::arg("type"), nb::arg("value").none() = nb::none(), nb::arg("traceback").none() = nb::none(),
      nb::sig("def throw(self, type: typing.Any, value: typing.Any = None, traceback: typing.Any = None) -> "
              "typing.Any"));
  pull.def("close", [](PyBatchPull& self) { self.close(); }, nb::sig("def close(self) -> None"));
}

}  // namespace vantrel_py
