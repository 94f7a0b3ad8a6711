// vantrel._endpoints: the look-up of HISTORY_METHODS by name.

#include "market_data/endpoints.hpp"

#include <string>

#include "module.hpp"

namespace vantrel_py {
namespace {

using endpoints::HistoryMethod;

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::tuple texts(std::span<const std::string_view> items) {
  nb::list out;
  for (std::string_view item : items) out.append(text(item));
  return nb::tuple(out);
}

const HistoryMethod* find(nb::handle name) {
  if (!nb::isinstance<nb::str>(name)) return nullptr;
  const std::string wanted = nb::cast<std::string>(name);
  for (const HistoryMethod& row : endpoints::HISTORY_METHODS) {
    if (row.name == wanted) return &row;
  }
  return nullptr;
}

}  // namespace

void register_endpoints_submodule(nb::module_ m) {
  nb::module_ e = m.def_submodule("_endpoints", "The view methods whose result is a tick list; not part of the public API.");
  if (!nb::type<HistoryMethod>().is_valid()) {
    nb::class_<HistoryMethod>(e, "HistoryMethod", "A view method whose result is a tick list, as the endpoint table has it.")
        .def_prop_ro("name", [](const HistoryMethod& r) { return text(r.name); })
        .def_prop_ro("list_class", [](const HistoryMethod& r) { return text(r.list_class); })
        .def_prop_ro("params", [](const HistoryMethod& r) { return texts(r.params); })
        .def_prop_ro("kinds", [](const HistoryMethod& r) { return texts(r.kinds); })
        .def_prop_ro("required", [](const HistoryMethod& r) { return texts(r.required); })
        .def_prop_ro("rowless", [](const HistoryMethod& r) { return texts(r.rowless); })
        .def_prop_ro("day_params", [](const HistoryMethod& r) { return texts(r.day_params); })
        .def_prop_ro("splits", [](const HistoryMethod& r) { return r.splits; })
        .def("__repr__", [](const HistoryMethod& r) {
          return nb::str("HistoryMethod({!r})").format(text(r.name));
        });
  } else {
    e.attr("HistoryMethod") = nb::type<HistoryMethod>();
  }
  e.def(
      "history_method",
      [](nb::handle name) -> nb::object {
        const HistoryMethod* row = find(name);
        if (row == nullptr) return nb::none();
        return nb::cast(row, nb::rv_policy::reference);
      },
      nb::arg("name").none(), "The row of the method named `name`, or None where no such method returns ticks.");
  e.def(
      "history_methods",
      []() {
        nb::list out;
        for (const HistoryMethod& row : endpoints::HISTORY_METHODS) out.append(nb::cast(&row, nb::rv_policy::reference));
        return nb::tuple(out);
      },
      "Every row, in the endpoint table's order.");
  nb::module_::import_("sys").attr("modules")["vantrel._endpoints"] = e;
}

}  // namespace vantrel_py
