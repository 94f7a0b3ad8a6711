#include "market_data/methods.hpp"

#include <nanobind/stl/string.h>

#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "util/fork.hpp"

namespace vantrel_py::view {

namespace {

[[noreturn]] void binding_error(const char* method, const std::string& what) {
  throw nb::type_error(fmt::format("MarketDataView.{}() {}", method, what).c_str());
}

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

BoundArgs bind_arguments(const char* method, std::span<const char* const> names, std::size_t required,
                         const nb::args& args, const nb::kwargs& kwargs, bool takes_timeout,
                         bool takes_progress) {
  BoundArgs out;
  out.values.resize(names.size());
  if (args.size() > required) {
    binding_error(method, fmt::format("takes {} positional argument{} but {} {} given", required + 1,
                                      required + 1 == 1 ? "" : "s", args.size() + 1,
                                      args.size() + 1 == 1 ? "was" : "were"));
  }
  for (std::size_t i = 0; i < args.size(); ++i) out.values[i] = args[i];
  for (auto [key, value] : kwargs) {
    const std::string name = nb::cast<std::string>(key);
    if (takes_timeout && name == "timeout_ms") {
      out.timeout_ms = value;
      continue;
    }
    if (takes_progress && name == "progress") {
      out.progress = value;
      continue;
    }
    std::size_t i = 0;
    while (i < names.size() && name != names[i]) ++i;
    if (i == names.size()) binding_error(method, fmt::format("got an unexpected keyword argument '{}'", name));
    if (out.values[i].is_valid()) binding_error(method, fmt::format("got multiple values for argument '{}'", name));
    out.values[i] = value;
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (!out.values[i].is_valid()) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    binding_error(method, fmt::format("missing {} required positional argument{}: {}", missing.size(),
                                      missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  return out;
}

std::optional<std::uint64_t> timeout_arg(nb::handle value, const char* param) {
  return coerce::with_param_note(param, [&]() -> std::optional<std::uint64_t> {
    if (PyBool_Check(value.ptr()) == 0 && PyIndex_Check(value.ptr()) == 0) {
      coerce::raise_type_mismatch(value, "int");
    }
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const unsigned long long ms = PyLong_AsUnsignedLongLong(index.ptr());
    if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw nb::python_error();
    return static_cast<std::uint64_t>(ms);
  });
}

bool flag_arg(nb::handle value, const char* param) {
  return coerce::with_param_note(param, [&]() -> bool {
    if (PyBool_Check(value.ptr()) != 0) return value.ptr() == Py_True;
    // NumPy booleans, without importing NumPy.
    const std::string type = nb::cast<std::string>(nb::type_name(value.type()));
    if (type == "numpy.bool_" || type == "numpy.bool") return PyObject_IsTrue(value.ptr()) == 1;
    coerce::raise_type_mismatch(value, "bool");
  });
}

std::int32_t int32_arg(nb::handle value, const char* param) {
  return coerce::with_param_note(param, [&]() -> std::int32_t {
    if (PyIndex_Check(value.ptr()) == 0) coerce::raise_type_mismatch(value, "int");
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    // Beyond 64 bits the interpreter's own OverflowError stands.
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
    if (v > std::numeric_limits<std::int32_t>::max()) {
      coerce::raise_builtin(PyExc_OverflowError, "number too large to fit in target type");
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
      coerce::raise_builtin(PyExc_OverflowError, "number too small to fit in target type");
    }
    return static_cast<std::int32_t>(v);
  });
}

double float_arg(nb::handle value, const char* param) {
  return coerce::with_param_note(param, [&]() -> double {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred() != nullptr) throw nb::python_error();
    return v;
  });
}

const char* signature_of(const char* name, std::span<const SigParam> params, const char* returns) {
  std::string sig = fmt::format("def {}(self", name);
  bool keywords = false;
  for (const SigParam& p : params) {
    if (p.default_value == nullptr) {
      sig += fmt::format(", {}: {}", p.name, p.type);
      continue;
    }
    if (!keywords) sig += ", *";
    keywords = true;
    sig += fmt::format(", {}: {} | None = {}", p.name, p.type, p.default_value);
  }
  sig += fmt::format(") -> {}", returns);
  return kept(std::move(sig));
}

}  // namespace vantrel_py::view

namespace vantrel_py {

const char* kept(std::string text) {
  static std::mutex mutex;
  static std::deque<std::string> texts;
  // The texts stay (handed-out pointers); the lock is made anew in a fork child.
  [[maybe_unused]] static const bool renewed = (vantrel::util::fork::renew_in_child(mutex), true);
  std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text)).c_str();
}

}  // namespace vantrel_py
