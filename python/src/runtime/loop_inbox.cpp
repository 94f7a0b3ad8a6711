// The loop inboxes: the wake-up fd, the queue, the reader the loop calls,
// and the watch that hands a stopped loop's queue over.

#include "runtime/loop_inbox.hpp"

#include <Python.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/interpreter.hpp"
#include "runtime/runtime_cell.hpp"
#include "types/heap_type.hpp"
#include "util/fork.hpp"

namespace vantrel_py::async_runtime::detail {

struct LoopInbox {
  LoopInbox(int read_end, int write_end, PyRef weak_loop) noexcept
      : read_fd(read_end), write_fd(write_end), loop(std::move(weak_loop)) {}
  ~LoopInbox() { close_fds(); }
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  // The same fd twice for an eventfd. Closed at retirement, under the mutex,
  // so that no worker writes to a number the process has given to another
  // file meanwhile.
  int read_fd = -1;
  int write_fd = -1;
  PyRef loop;  // a weak reference: the inbox never keeps its loop alive
  std::mutex mutex;
  std::vector<Delivery> queue;    // `mutex`
  std::uint64_t takes = 0;        // `mutex`: how often the queue was taken
  std::uint64_t looked_takes = 0;  // `mutex`: `takes` at the watch's last look
  bool looked_waiting = false;    // `mutex`: whether the queue waited then
  // `mutex`: a take-over is on its way. It waits for the interpreter lock,
  // which the loop's thread may keep for seconds (a C call that does not
  // let it go); one sent at every look would each hold a blocking thread
  // meanwhile, and the pool keeps every thread it grows by.
  bool taking_over = false;
  std::atomic<bool> retired{false};  // set under `mutex`, for good
  // In a forked child, an inbox the parent made is the parent's: a worker
  // of the parent may have held its mutex at the fork, and its fd is shared
  // with the parent's loop. The child makes its own and never touches this.
  const vantrel::util::fork::Generation born = vantrel::util::fork::generation();

  void close_fds() noexcept {
    if (read_fd >= 0 && !vantrel::util::fork::inherited(born)) {
      ::close(read_fd);
      if (write_fd != read_fd) ::close(write_fd);
    }
    read_fd = write_fd = -1;
  }
};

namespace {

// How long queued outcomes may wait undrained before the watch asks whether
// their loop still runs: long against a busy loop's turn, short against a
// user's wait for a stopped loop's roads to be let go.
constexpr auto kInboxWatchPeriod = std::chrono::milliseconds(50);

std::atomic<std::uint64_t> g_in_loop{0};
std::atomic<std::uint64_t> g_by_pool{0};
std::atomic<std::uint64_t> g_wakeups{0};

// Every live inbox, for the watch and for a loop whose roads open on
// another thread than the one that made its inbox.
struct InboxRegistry {
  std::mutex mutex;  // held to add, copy or prune; never while calling Python
  std::vector<std::weak_ptr<LoopInbox>> inboxes;
};

InboxRegistry& registry() {
  static auto* r = [] {
    auto* made = new InboxRegistry();  // leaked: used until the process ends
    // A forked child starts with none: the parent's inboxes are the
    // parent's, and a worker of the parent may have held the mutex.
    vantrel::util::fork::renew_in_child(*made);
    return made;
  }();
  return *r;
}

// Whether a watch timer is on its way; a forked child has none.
std::atomic<bool> g_watch_armed{false};
[[maybe_unused]] const bool g_watch_renewed = vantrel::util::fork::on_child(
    [](void*) noexcept { g_watch_armed.store(false, std::memory_order_relaxed); }, nullptr);

bool open_wake_fds(int& read_end, int& write_end) noexcept {
#if defined(__linux__)
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) {
    read_end = write_end = fd;
    return true;
  }
#endif
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

// Under the inbox's mutex. A full pipe or a counter already set wakes the
// loop all the same.
void wake(LoopInbox& in) noexcept {
  if (in.write_fd < 0) return;
  if (in.write_fd == in.read_fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(in.write_fd, &one, sizeof one);
  } else {
    const char one = 1;
    [[maybe_unused]] ssize_t n = ::write(in.write_fd, &one, 1);
  }
}

// Under the inbox's mutex: the loop's reader is called until the fd reads
// empty again. One read empties an eventfd; a pipe holds a byte per wake-up.
void reset_wake(LoopInbox& in) noexcept {
  if (in.read_fd < 0) return;
  if (in.read_fd == in.write_fd) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(in.read_fd, &count, sizeof count);
    return;
  }
  char buf[64];
  while (::read(in.read_fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
  }
}

// The loop of `in`, or None once it is gone (a new reference); needs the lock.
nb::object loop_of(const LoopInbox& in) {
  PyObject* target = PyWeakref_GetObject(in.loop.get().ptr());
  return nb::borrow(target == nullptr ? Py_None : target);
}

bool serves(const LoopInbox& in, nb::handle loop) noexcept {
  if (vantrel::util::fork::inherited(in.born) || in.retired.load(std::memory_order_acquire)) return false;
  return PyWeakref_GetObject(in.loop.get().ptr()) == loop.ptr();
}

// Takes what waits and marks the inbox retired, its fd closed. The
// deliveries are handed over the other way, which prints a closed loop's
// failed delivery once per road and queues a live one's.
void retire(LoopInbox& in) noexcept {
  std::vector<Delivery> left;
  {
    std::lock_guard lock(in.mutex);
    if (in.retired.load(std::memory_order_relaxed)) return;
    in.retired.store(true, std::memory_order_release);
    in.close_fds();
    left.swap(in.queue);
  }
  if (!left.empty()) hand_over_by_pool(std::move(left));
}

// ---- The watch: a stopped loop's queue is handed over the other way.

void arm_watch() noexcept;

// On the blocking pool, once the queue of `in` waited a whole period
// undrained: with the lock, asks its loop whether it runs, and if not,
// hands what waits over (a running loop, however busy, drains it itself).
void take_over_if_stopped(const std::shared_ptr<LoopInbox>& in) noexcept {
  // However this ends, the next look may send another.
  struct Arrived {
    LoopInbox& in;
    ~Arrived() {
      std::lock_guard lock(in.mutex);
      in.taking_over = false;
    }
  } arrived{*in};
  GilAcquire gil;
  if (!gil.acquired()) return;  // finalising: the outcomes are leaked with everything else
  try {
    nb::object loop = loop_of(*in);
    if (!loop.is_none()) {
      PyObject* running = or_park_at_exit([&] { return PyObject_CallMethod(loop.ptr(), "is_running", nullptr); });
      if (running == nullptr) throw nb::python_error();
      const int yes = PyObject_IsTrue(running);
      Py_DECREF(running);
      if (yes < 0) throw nb::python_error();
      if (yes > 0) return;
    }
  } catch (nb::python_error&) {
    // A loop that cannot tell is taken for a stopped one.
  }
  std::vector<Delivery> taken;
  {
    std::lock_guard lock(in->mutex);
    taken.swap(in->queue);
    ++in->takes;
  }
  if (!taken.empty()) hand_over_by_pool(std::move(taken));
}

// On a worker: an inbox whose queue waited at the last look and still waits,
// with no take between, is looked at from the blocking pool, unless a look
// is on its way there already. The watch goes on while anything waits
// anywhere.
void watch_inboxes() noexcept {
  // Cleared first: an inbox that fills after this look arms the next one.
  g_watch_armed.store(false, std::memory_order_release);
  std::vector<std::shared_ptr<LoopInbox>> stale;
  bool waiting = false;
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.inboxes, [&](const std::weak_ptr<LoopInbox>& w) {
      auto in = w.lock();
      if (!in) return true;
      std::lock_guard inbox_lock(in->mutex);
      if (in->retired.load(std::memory_order_relaxed)) return true;
      const bool now = !in->queue.empty();
      if (now && in->looked_waiting && in->looked_takes == in->takes && !in->taking_over) {
        stale.push_back(in);
        in->taking_over = true;
      }
      in->looked_waiting = now;
      in->looked_takes = in->takes;
      waiting = waiting || now;
      return false;
    });
  } catch (...) {
  }
  auto* rt = vantrel_py::detail::built_runtime();
  for (auto& in : stale) {
    bool posted = false;
    try {
      if (rt != nullptr) {
        rt->post_blocking([in]() noexcept { take_over_if_stopped(in); });
        posted = true;
      }
    } catch (...) {
    }
    if (!posted) {
      std::lock_guard lock(in->mutex);
      in->taking_over = false;
    }
  }
  if (waiting) arm_watch();
}

void arm_watch() noexcept {
  if (g_watch_armed.load(std::memory_order_acquire) || g_watch_armed.exchange(true, std::memory_order_acq_rel)) return;
  try {
    auto* rt = vantrel_py::detail::built_runtime();
    if (rt == nullptr) throw std::runtime_error("no runtime");
    auto timer = std::make_shared<asio::steady_timer>(rt->executor(), kInboxWatchPeriod);
    timer->async_wait([timer](const std::error_code&) noexcept { watch_inboxes(); });
  } catch (...) {
    g_watch_armed.store(false, std::memory_order_release);
  }
}

// ---- The reader the loop calls: one call drains the whole queue.

struct InboxReader {
  std::shared_ptr<LoopInbox> inbox;
  InboxReader(std::shared_ptr<LoopInbox> in) noexcept : inbox(std::move(in)) {}
  InboxReader(InboxReader&&) noexcept = default;
  // The loop let go of its reader: it closed, went away, or removed it.
  ~InboxReader() {
    if (inbox && !vantrel::util::fork::inherited(inbox->born)) retire(*inbox);
  }
};

// Puts deliveries back at the head of the queue and wakes the loop for
// them, for its next turn or its next run.
void put_back(LoopInbox& in, std::vector<Delivery>& items, std::size_t from) noexcept {
  if (from >= items.size()) return;
  bool handed = false;
  try {
    std::lock_guard lock(in.mutex);
    if (!in.retired.load(std::memory_order_relaxed)) {
      in.queue.insert(in.queue.begin(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(from)),
                      std::make_move_iterator(items.end()));
      wake(in);
      handed = true;
    }
  } catch (...) {
  }
  if (!handed) {
    std::vector<Delivery> rest(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(from)),
                               std::make_move_iterator(items.end()));
    hand_over_by_pool(std::move(rest));
  }
  items.clear();
}

bool is_interrupt(nb::python_error& e) noexcept { return !e.matches(PyExc_Exception); }

PyObject* drain(std::shared_ptr<LoopInbox> in) {
  std::vector<Delivery> items;
  {
    std::lock_guard lock(in->mutex);
    reset_wake(*in);
    // Exiting: the roads' references are leaked with everything else.
    if (interpreter_finalizing()) Py_RETURN_NONE;
    items.swap(in->queue);
    ++in->takes;
  }
  if (items.empty()) Py_RETURN_NONE;
  g_wakeups.fetch_add(1, std::memory_order_relaxed);
  std::optional<nb::python_error> first;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A Ctrl-C pending since the last delivery is raised here, between two
    // of them, rather than into the next one's Python work.
    if (PyErr_CheckSignals() != 0) {
      put_back(*in, items, i);
      return nullptr;
    }
    try {
      complete_on_loop(items[i]);
    } catch (nb::python_error& e) {
      if (is_interrupt(e)) {
        // The loop stops with it; what is left waits for its next run.
        put_back(*in, items, items[i].produce ? i : i + 1);
        e.restore();
        return nullptr;
      }
      // The others are still completed; the loop reports the first.
      if (!first) first.emplace(std::move(e));
    }
    items[i] = Delivery{};
    g_in_loop.fetch_add(1, std::memory_order_relaxed);
  }
  if (first) {
    first->restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* inbox_reader_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if ((kwargs != nullptr && PyDict_Size(kwargs) != 0) || PyTuple_Size(args) != 0) {
    PyErr_SetString(PyExc_TypeError, "_vantrel_inbox takes no arguments");
    return nullptr;
  }
  const auto& in = heap_type::value_in<InboxReader>(self).inbox;
  // Called in a forked child on a loop it inherited: the fd is the
  // parent's, whose loop must still be woken by it.
  if (!in || vantrel::util::fork::inherited(in->born)) Py_RETURN_NONE;
  try {
    return drain(in);
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "asynchronous bridge: the loop's inbox failed");
    return nullptr;
  }
}

PyTypeObject* inbox_reader_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&inbox_reader_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&heap_type::dealloc<InboxReader>)},
        {0, nullptr},
    };
    return heap_type::create_type("vantrel._vantrel_inbox", sizeof(heap_type::Object<InboxReader>), false, slots);
  }();
  return type;
}

// Made on the loop's thread: its fd registered with the loop. Null when the
// loop takes no weak reference or no reader, or no fd is left.
std::shared_ptr<LoopInbox> make_inbox(nb::handle loop) {
  PyObject* weak = PyWeakref_NewRef(loop.ptr(), nullptr);
  if (weak == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyRef weak_loop(nb::steal(weak));
  int read_end = -1, write_end = -1;
  if (!open_wake_fds(read_end, write_end)) return nullptr;
  std::shared_ptr<LoopInbox> in(new LoopInbox(read_end, write_end, std::move(weak_loop)),
                                vantrel::util::fork::DeleteInMakerOnly{});
  nb::object reader = heap_type::make_instance(inbox_reader_type(), InboxReader(in));
  PyObject* fd = PyLong_FromLong(read_end);
  if (fd == nullptr) throw nb::python_error();
  PyObject* added = or_park_at_exit([&] { return PyObject_CallMethod(loop.ptr(), "add_reader", "NO", fd, reader.ptr()); });
  if (added == nullptr) {
    // NotImplementedError (a proactor loop), or a loop object without
    // add_reader: its roads keep the blocking pool's way. The reader goes
    // with this frame, and retires the inbox.
    PyErr_Clear();
    return in;
  }
  Py_DECREF(added);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.inboxes.push_back(in);
  return in;
}

}  // namespace

std::shared_ptr<LoopInbox> inbox_of(nb::handle loop) noexcept {
  // The last loop this thread opened a road on: nearly always the one
  // asked for. Kept strongly, so that a refused loop is not tried again
  // at every call; a retired one holds no fd.
  thread_local std::shared_ptr<LoopInbox> last;
  thread_local bool last_refused = false;
  try {
    if (last && !vantrel::util::fork::inherited(last->born) &&
        PyWeakref_GetObject(last->loop.get().ptr()) == loop.ptr()) {
      if (last_refused) return nullptr;
      if (!last->retired.load(std::memory_order_acquire)) return last;
    }
    std::vector<std::shared_ptr<LoopInbox>> live;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      live.reserve(r.inboxes.size());
      for (auto& w : r.inboxes) {
        if (auto in = w.lock()) live.push_back(std::move(in));
      }
    }
    std::shared_ptr<LoopInbox> found;
    for (auto& in : live) {
      if (serves(*in, loop)) {
        found = std::move(in);
        break;
      }
    }
    if (!found) found = make_inbox(loop);
    live.clear();
    if (!found) return nullptr;  // no weak reference, or no fd: nothing to remember
    // The inherited one is let go without being destroyed (its deleter).
    last = found;
    last_refused = found->retired.load(std::memory_order_acquire);
    return last_refused ? nullptr : found;
  } catch (nb::python_error&) {
    PyErr_Clear();
  } catch (...) {
  }
  return nullptr;
}

bool leave_in_inbox(LoopInbox& inbox, Delivery& d) noexcept {
  bool first = false;
  try {
    std::lock_guard lock(inbox.mutex);
    if (inbox.retired.load(std::memory_order_relaxed)) return false;
    first = inbox.queue.empty();
    inbox.queue.push_back(std::move(d));
    if (first) wake(inbox);
  } catch (...) {
    return false;  // out of memory: `d` was not moved from
  }
  if (first) arm_watch();
  return true;
}

}  // namespace vantrel_py::async_runtime::detail

namespace vantrel_py::testing_hooks {

void count_pool_deliveries(std::uint64_t n) noexcept {
  async_runtime::detail::g_by_pool.fetch_add(n, std::memory_order_relaxed);
}

LoopDeliveries loop_deliveries() noexcept {
  using namespace async_runtime::detail;
  return {g_in_loop.load(std::memory_order_relaxed), g_by_pool.load(std::memory_order_relaxed),
          g_wakeups.load(std::memory_order_relaxed)};
}

std::size_t inbox_waiting() noexcept {
  using namespace async_runtime::detail;
  std::size_t n = 0;
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& w : r.inboxes) {
      if (auto in = w.lock()) {
        std::lock_guard inbox_lock(in->mutex);
        n += in->queue.size();
      }
    }
  } catch (...) {
  }
  return n;
}

}  // namespace vantrel_py::testing_hooks
