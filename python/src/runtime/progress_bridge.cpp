#include "runtime/progress_bridge.hpp"

#include <Python.h>

#include <utility>

#include "korvi/client.hpp"
#include "util/fork.hpp"

namespace vantrel_py {

namespace {

namespace progress = vantrel::util::progress;

// How many reports this thread is running.
thread_local std::uint32_t report_depth = 0;

// A process forked from inside a report runs in none, as it runs in no
// delivery scope (korvi/client.cpp): on the forking thread, inside fork().
void leave_parents_reports(void*) noexcept { report_depth = 0; }
[[maybe_unused]] const bool g_reports_watched = vantrel::util::fork::on_child(leave_parents_reports, nullptr);

// One report: the reporter's update, run as a blocking delivery handler of
// the call's request pool.
void update(const nb::object& reporter, std::optional<std::uintptr_t> permits, nb::handle figures) {
  std::optional<vantrel::korvi::client::BlockingDeliveryScope> delivery;
  if (permits) delivery.emplace(*permits);
  struct Depth {
    Depth() noexcept { ++report_depth; }
    ~Depth() {
      if (report_depth != 0) --report_depth;
    }
  } depth;
  reporter.attr("update")(*figures);
}

const char* unit_text(progress::Unit unit) noexcept { return unit == progress::Unit::Bytes ? "bytes" : "bands"; }

nb::object figures_of(const progress::Counter::Snapshot& s) {
  nb::object total = s.total == progress::kUnknown ? nb::none() : nb::object(nb::int_(s.total));
  return nb::make_tuple(nb::int_(s.done), std::move(total), nb::str(unit_text(s.unit)));
}

nb::module_ package_module() { return nb::module_::import_("vantrel._progress"); }

}  // namespace

bool in_progress_report() noexcept { return report_depth != 0; }

std::unique_ptr<ProgressWatch> ProgressWatch::of(nb::handle progress, progress::Unit unit) {
  if (!progress.is_valid() || progress.is_none() || progress.ptr() == Py_False) return nullptr;
  nb::object made = package_module().attr("reporter")(progress);
  if (made.is_none()) return nullptr;
  return std::make_unique<ProgressWatch>(std::move(made), unit);
}

ProgressWatch::ProgressWatch(nb::object reporter, progress::Unit unit)
    : reporter_(std::move(reporter)), counter_(std::make_shared<progress::Counter>(unit)) {}

void ProgressWatch::takes_permits_of(const vantrel::runtime::AsyncSemaphore& pool) noexcept {
  permits_ = vantrel::korvi::client::semaphore_identity(pool);
}

bool ProgressWatch::report() noexcept {
  const progress::Counter::Snapshot now = counter_->read();
  if (reported_ && *reported_ == now) return true;
  reported_ = now;
  try {
    update(reporter_, permits_, figures_of(now));
  } catch (nb::python_error& e) {
    e.restore();
    return false;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return false;
  }
  return true;
}

void ProgressWatch::end(bool ok) {
  if (ok) {
    if (!report()) {
      nb::python_error raised;
      try {
        reporter_.attr("close")(false);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable(reporter_);
      }
      throw raised;
    }
    reporter_.attr("close")(true);
    return;
  }
  try {
    reporter_.attr("close")(false);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(reporter_);
  }
}

nb::object ProgressWatch::follow(nb::object future) {
  // The loop reads the counter through this function, which keeps it alive
  // for as long as the awaitable does.
  nb::object read = nb::cpp_function([counter = counter_] { return figures_of(counter->read()); });
  nb::object report = nb::cpp_function(
      [reporter = reporter_, permits = permits_](nb::handle figures) { update(reporter, permits, figures); });
  return package_module().attr("follow")(std::move(future), std::move(read), std::move(report), reporter_);
}

}  // namespace vantrel_py
