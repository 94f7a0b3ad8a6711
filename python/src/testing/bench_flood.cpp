// The streaming delivery benchmarks: synthetic trade events flooded through a
// private event ring to one consumer thread that hands them to a Python
// callback, per event or in batches. No network, no client: they measure the
// hand-off alone.
//
// The calling thread is the producer and releases the interpreter lock for
// the whole flood; the consumer takes it once per event (baseline) or once
// per batch. In the batched forms the consumer takes the interpreter lock
// only while it holds the buffer's mutex, and the final flush on the calling
// thread takes them in the same order. Nothing a callback raises leaves the
// benchmark: it goes to sys.unraisablehook and delivery goes on.

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "module.hpp"
#include "runtime/arrow_handoff.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/runtime_cell.hpp"
#include "strave/events.hpp"
#include "strave/protocol/contract.hpp"
#include "strave/ring.hpp"
#include "strave/ring_wait.hpp"
#include "types/events.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel_py {

namespace {

namespace ev = vantrel::strave::events;
namespace ring = vantrel::strave::ring;
using vantrel::zelko::types::tick::OptionalI32;
using vantrel::zelko::types::tick::TradeTick;

constexpr std::uint64_t kRingSlots = 131072;
constexpr const char* kConsumerName = "processor-1";

// Event i of the flood.
ev::StreamEvent synthetic_trade(std::uint64_t i, const ev::ContractPtr& contract) {
  ev::StreamData::Trade t;
  t.ms_of_day = static_cast<std::int32_t>(i % 86400000);
  t.sequence = static_cast<std::int32_t>(static_cast<std::uint32_t>(i));
  t.condition = 0;
  t.size = 100;
  t.exchange = 0;
  t.price = 150.25;
  t.date = 20240315;
  t.received_at_ns = i;
  t.contract = contract;
  return ev::StreamEvent{ev::StreamData{std::move(t)}};
}

TradeTick trade_row(const ev::StreamData::Trade& t) {
  TradeTick row{};
  row.ms_of_day = t.ms_of_day;
  row.sequence = t.sequence;
  row.condition = OptionalI32::some(t.condition);
  row.size = t.size;
  row.exchange = OptionalI32::some(t.exchange);
  row.price = t.price;
  row.date = t.date;
  return row;
}

// callback(arg); an exception is reported. Needs the interpreter lock.
void call_reporting(nb::handle callback, nb::handle arg) noexcept {
  PyObject* result = PyObject_CallFunctionObjArgs(callback.ptr(), arg.ptr(), nullptr);
  if (result == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  Py_DECREF(result);
}

// The event's Python object, or nothing after reporting the failure. Needs
// the interpreter lock.
std::optional<nb::object> convert_reporting(const ev::StreamEvent& event) noexcept {
  try {
    return strave_event_to_typed(event);
  } catch (...) {
    write_unraisable_current_exception();
    return std::nullopt;
  }
}

struct RunResult {
  std::uint64_t delivered = 0;
  std::uint64_t elapsed_ns = 0;
};

// One flood: set-up with the interpreter lock held, the pipeline without it,
// then `final_flush` (which takes the lock itself) on the calling thread.
// Raises RuntimeError when the ring or the consumer thread cannot be made.
template <class OnEventFn, class FinalFlush>
RunResult flood(std::uint64_t n, OnEventFn on_event, FinalFlush final_flush) {
  auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  const ev::ContractPtr contract =
      std::make_shared<const vantrel::strave::protocol::contract::Contract>(
          vantrel::strave::protocol::contract::Contract::stock("SPY"));
  auto parts = ring::build_poller_producer<ev::StreamEvent>(kRingSlots, nullptr, 0);
  if (!parts) detail::raise_runtime_error("benchmark ring could not be built");
  ring::StreamProducer producer = std::move(parts->producer);
  ring::RingReader<ev::StreamEvent> reader = std::move(parts->poller.reader);

  // Set when the consumer thread ends, so that a producer facing a full
  // ring it will never drain again stops instead of spinning for ever.
  auto consumer_done = std::make_shared<std::atomic<bool>>(false);
  auto consumer_failed = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  try {
    worker = std::thread([reader, delivered, consumer_done, consumer_failed, on_event]() mutable noexcept {
      try {
        pthread_setname_np(pthread_self(), kConsumerName);
        KeepThreadState keep;
        // The consumer loop of the benchmark: busy-waits without pause (the
        // run owns this core), hands every newly published slot in order to
        // the handler, then frees the whole run with one cursor store.
        auto& r = *reader.ring;
        std::int64_t next = ring::detail::seq_add(r.consumer_cursor.load(std::memory_order_relaxed), 1);
        for (;;) {
          const std::int64_t published = r.producer_cursor.load(std::memory_order_acquire);
          if (ring::detail::seq_diff(published, next) < 0) {
            if (r.ended.load(std::memory_order_acquire) &&
                r.shutdown_position.load(std::memory_order_relaxed) == next) {
              break;
            }
            continue;
          }
          for (std::int64_t s = next; ring::detail::seq_diff(published, s) >= 0; s = ring::detail::seq_add(s, 1)) {
            const ring::StreamRingEvent& slot = r.slot(s);
            if ((slot.tag != ring::RingTag::Data && slot.tag != ring::RingTag::Control) || !slot.event) continue;
            delivered->fetch_add(1, std::memory_order_relaxed);
            on_event(*slot.event);
          }
          r.consumer_cursor.store(published, std::memory_order_release);
          next = ring::detail::seq_add(published, 1);
        }
      } catch (...) {
        // Nothing may leave the thread: the call raises once it has joined.
        consumer_failed->store(true, std::memory_order_release);
      }
      consumer_done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    detail::raise_runtime_error(std::string("failed to start the benchmark consumer thread: ") + e.what());
  }

  RunResult result;
  {
    ReleasedLock released;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
      // A full ring refuses (and drops) the offered event: offer a new one
      // until the consumer has made room.
      bool published = false;
      while (!(published = producer.try_publish(ring::RingTag::Data, synthetic_trade(i, contract)))) {
        if (consumer_done->load(std::memory_order_acquire)) break;
        ring::spin_hint();
      }
      if (!published) break;
    }
    producer.release();
    worker.join();
    try {
      final_flush();
    } catch (...) {
      // The flush reports its own Python failures; a mutex failure loses
      // the last batch, which the callback count shows.
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    result.elapsed_ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }
  if (consumer_failed->load(std::memory_order_acquire)) {
    detail::raise_runtime_error("benchmark consumer thread failed after " +
                                std::to_string(delivered->load(std::memory_order_relaxed)) + " of " +
                                std::to_string(n) + " events");
  }
  result.delivered = delivered->load(std::memory_order_relaxed);
  return result;
}

nb::tuple as_tuple(const RunResult& r) { return nb::make_tuple(r.delivered, r.elapsed_ns); }

template <class T>
std::shared_ptr<std::vector<T>> reserved_buffer(std::uint64_t batch) {
  auto buffer = std::make_shared<std::vector<T>>();
  try {
    if (batch > buffer->max_size()) throw std::bad_alloc();
    buffer->reserve(static_cast<std::size_t>(batch));
  } catch (const std::exception&) {
    PyErr_Format(PyExc_MemoryError, "batch_size %llu: its buffer cannot be reserved",
                 static_cast<unsigned long long>(batch));
    throw nb::python_error();
  }
  return buffer;
}

// --- flushes: buffer mutex held, interpreter lock not held -------------------------

void emit_batch_calls(std::vector<ev::StreamEvent>& buffer, nb::handle callback) noexcept {
  if (buffer.empty()) return;
  {
    GilAcquire gil;
    if (gil.acquired()) {
      for (const ev::StreamEvent& event : buffer) {
        std::optional<nb::object> obj = convert_reporting(event);
        if (obj) call_reporting(callback, *obj);
      }
    }
  }
  buffer.clear();
}

void emit_batch_list(std::vector<ev::StreamEvent>& buffer, nb::handle callback) noexcept {
  if (buffer.empty()) return;
  {
    GilAcquire gil;
    if (gil.acquired()) {
      try {
        nb::list list;
        for (const ev::StreamEvent& event : buffer) {
          std::optional<nb::object> obj = convert_reporting(event);
          if (obj) list.append(*obj);
        }
        call_reporting(callback, list);
      } catch (...) {
        write_unraisable_current_exception();
      }
    }
  }
  buffer.clear();
}

void emit_batch_arrow(std::vector<TradeTick>& buffer, nb::handle callback) noexcept {
  if (buffer.empty()) return;
  {
    GilAcquire gil;
    if (gil.acquired()) {
      try {
        nb::object table = arrow_handoff::trade_tick_slice_to_arrow_table(std::span<const TradeTick>(buffer));
        call_reporting(callback, table);
      } catch (...) {
        write_unraisable_current_exception();
      }
    }
  }
  buffer.clear();
}

// --- the four benchmarks ---------------------------------------------------------

nb::tuple bench_per_event(std::uint64_t n, nb::object callback) {
  nb::handle cb = callback;
  auto on_event = [cb](const ev::StreamEvent& event) noexcept {
    GilAcquire gil;
    if (!gil.acquired()) return;
    std::optional<nb::object> obj = convert_reporting(event);
    if (obj) call_reporting(cb, *obj);
  };
  return as_tuple(flood(n, on_event, [] {}));
}

// The two batched-object forms: owned copies of the events (a copy shares
// the contract), flushed by `emit` once the batch is full.
template <void (*Emit)(std::vector<ev::StreamEvent>&, nb::handle)>
nb::tuple bench_batched_events(std::uint64_t n, std::uint64_t batch_size, nb::object callback) {
  const std::uint64_t batch = batch_size == 0 ? 1 : batch_size;
  auto buffer = reserved_buffer<ev::StreamEvent>(batch);
  auto mutex = std::make_shared<std::mutex>();
  nb::handle cb = callback;
  auto on_event = [buffer, mutex, batch, cb](const ev::StreamEvent& event) noexcept {
    try {
      std::lock_guard lock(*mutex);
      buffer->push_back(event);
      if (buffer->size() >= batch) Emit(*buffer, cb);
    } catch (...) {
      // A copy that could not be made: the event is counted, not delivered.
    }
  };
  auto final_flush = [buffer, mutex, cb] {
    std::lock_guard lock(*mutex);
    Emit(*buffer, cb);
  };
  return as_tuple(flood(n, on_event, final_flush));
}

nb::tuple bench_arrow(std::uint64_t n, std::uint64_t batch_size, nb::object callback) {
  const std::uint64_t batch = batch_size == 0 ? 1 : batch_size;
  auto buffer = reserved_buffer<TradeTick>(batch);
  auto mutex = std::make_shared<std::mutex>();
  nb::handle cb = callback;
  auto on_event = [buffer, mutex, batch, cb](const ev::StreamEvent& event) noexcept {
    const ev::StreamData* data = event.data();
    if (data == nullptr) return;
    const auto* trade = std::get_if<ev::StreamData::Trade>(&data->value);
    if (trade == nullptr) return;
    try {
      std::lock_guard lock(*mutex);
      buffer->push_back(trade_row(*trade));
      if (buffer->size() >= batch) emit_batch_arrow(*buffer, cb);
    } catch (...) {
    }
  };
  auto final_flush = [buffer, mutex, cb] {
    std::lock_guard lock(*mutex);
    emit_batch_arrow(*buffer, cb);
  };
  return as_tuple(flood(n, on_event, final_flush));
}

constexpr const char* kPerEventDoc =
    "PER-EVENT baseline.\n\n"
    "One interpreter-lock acquisition, one strave_event_to_typed and one callback call per delivered\n"
    "event. Returns (delivered, elapsed_ns); the caller asserts delivered == n (zero-drop).";
constexpr const char* kBatchedCallsDoc =
    "LEVER 1a \u2014 amortize the GIL acquire only.\n\n"
    "The consumer buffers batch_size borrowed events (cloned into an owned buffer so they outlive the\n"
    "ring slot), then takes the lock once and calls the callback once per event inside it: per-event\n"
    "conversion and per-event call stay as in the baseline, only the per-event lock reacquisition goes.";
constexpr const char* kBatchedListDoc =
    "LEVER 1b \u2014 amortize the GIL acquire AND the call dispatch.\n\n"
    "The consumer buffers batch_size events, turns them into one Python list of typed event objects and\n"
    "calls the callback once per batch: one boundary crossing per batch instead of per event.";
constexpr const char* kArrowDoc =
    "LEVER 3 \u2014 columnar bulk delivery over the Arrow C Stream Interface.\n\n"
    "The consumer buffers batch_size events as TradeTick rows, builds one Arrow record batch through\n"
    "trade_tick_slice_to_arrow_table (exported without copying to a pyarrow.Table over the Arrow C\n"
    "stream interface) and calls the callback once per batch with the table. A different delivery\n"
    "model: Python receives a columnar pyarrow.Table, not typed event objects, so its number is the\n"
    "columnar bulk ceiling, not a like-for-like callback rate.";

}  // namespace

void add_bench_flood_functions(nb::module_ m) {
  add(m, "__bench_flood_events",
      nb::cpp_function(&bench_per_event, nb::scope(m), nb::name("__bench_flood_events"), nb::arg("n"),
                       nb::arg("callback").none(),
                       nb::sig("def __bench_flood_events(n: int, callback: object) -> tuple[int, int]"),
                       kPerEventDoc));
  add(m, "__bench_flood_events_batched_calls",
      nb::cpp_function(&bench_batched_events<&emit_batch_calls>, nb::scope(m),
                       nb::name("__bench_flood_events_batched_calls"), nb::arg("n"), nb::arg("batch_size"),
                       nb::arg("callback").none(),
                       nb::sig("def __bench_flood_events_batched_calls(n: int, batch_size: int, callback: object) "
                               "-> tuple[int, int]"),
                       kBatchedCallsDoc));
  add(m, "__bench_flood_events_batched_list",
      nb::cpp_function(&bench_batched_events<&emit_batch_list>, nb::scope(m),
                       nb::name("__bench_flood_events_batched_list"), nb::arg("n"), nb::arg("batch_size"),
                       nb::arg("callback").none(),
                       nb::sig("def __bench_flood_events_batched_list(n: int, batch_size: int, callback: object) "
                               "-> tuple[int, int]"),
                       kBatchedListDoc));
  add(m, "__bench_flood_events_arrow",
      nb::cpp_function(&bench_arrow, nb::scope(m), nb::name("__bench_flood_events_arrow"), nb::arg("n"),
                       nb::arg("batch_size"), nb::arg("callback").none(),
                       nb::sig("def __bench_flood_events_arrow(n: int, batch_size: int, callback: object) "
                               "-> tuple[int, int]"),
                       kArrowDoc));
}

}  // namespace vantrel_py
