#include "runtime/progress_bridge.hpp"

#include <Python.h>

#include <utility>

namespace vantrel_py {

namespace {

namespace progress = vantrel::util::progress;

const char* unit_text(progress::Unit unit) noexcept { return unit == progress::Unit::Bytes ? "bytes" : "bands"; }

nb::object figures_of(const progress::Counter::Snapshot& s) {
  nb::object total = s.total == progress::kUnknown ? nb::none() : nb::object(nb::int_(s.total));
  return nb::make_tuple(nb::int_(s.done), std::move(total), nb::str(unit_text(s.unit)));
}

nb::module_ package_module() { return nb::module_::import_("vantrel._progress"); }

}  // namespace

std::unique_ptr<ProgressWatch> ProgressWatch::of(nb::handle progress, progress::Unit unit) {
  if (!progress.is_valid() || progress.is_none() || progress.ptr() == Py_False) return nullptr;
  nb::object made = package_module().attr("reporter")(progress);
  if (made.is_none()) return nullptr;
  return std::make_unique<ProgressWatch>(std::move(made), unit);
}

ProgressWatch::ProgressWatch(nb::object reporter, progress::Unit unit)
    : reporter_(std::move(reporter)), counter_(std::make_shared<progress::Counter>(unit)) {}

bool ProgressWatch::report() noexcept {
  const progress::Counter::Snapshot now = counter_->read();
  if (reported_ && *reported_ == now) return true;
  reported_ = now;
  try {
    nb::object figures = figures_of(now);
    reporter_.attr("update")(*figures);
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
  return package_module().attr("follow")(std::move(future), std::move(read), reporter_);
}

}  // namespace vantrel_py
