// The kind-independent half of the streaming event classes: attribute values,
// reprs, reason names, ContractRef, the conversion of a core event and the
// registration of the 24 classes; plus the test hooks that build core events.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "module.hpp"
#include "python/events_generated.hpp"
#include "testing/testing.hpp"
#include "types/events.hpp"
#include "types/events_impl.hpp"
#include "types/fluent.hpp"
#include "types/heap_type.hpp"
#include "types/text.hpp"
#include "util/decimal.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel_py::events {

namespace enums = vantrel::zelko::types::enums;

namespace {

// The disconnect-reason name of a `reason` value: its low 16 bits read
// unsigned name a code of the table up to 18; every other value (the
// negative Unspecified on the wire, the unassigned 10 and 11, anything from
// 19 up) is "Unspecified".
std::string_view reason_name(std::int64_t reason) noexcept {
  const auto code = static_cast<std::uint16_t>(reason);
  if (code <= 18) {
    const std::string_view name = enums::to_string(static_cast<enums::RemoveReason>(code));
    if (!name.empty()) return name;
  }
  return "Unspecified";
}

}  // namespace

PyObject* field_to_python(const EventDesc& d, std::size_t i, EventRef v) {
  const EventField& f = d.fields[i];
  switch (f.kind) {
    case FieldKind::I32:
    case FieldKind::I64:
    case FieldKind::U8: return PyLong_FromLongLong(v.v[f.slot].i);
    case FieldKind::U64: return PyLong_FromUnsignedLongLong(v.v[f.slot].u);
    case FieldKind::F64: return PyFloat_FromDouble(v.v[f.slot].f);
    case FieldKind::Str: return text_to_python(v.text[f.slot]);
    case FieldKind::Bytes:
      return PyBytes_FromStringAndSize(v.text[f.slot].data(), static_cast<Py_ssize_t>(v.text[f.slot].size()));
  }
  Py_RETURN_NONE;
}

PyObject* kind_to_python(const EventDesc& d) { return PyUnicode_InternFromString(d.kind); }

PyObject* reason_name_to_python(const EventDesc& d, EventRef v) {
  const EventField& f = d.fields[static_cast<std::size_t>(d.reason)];
  return text_to_python(reason_name(v.v[f.slot].i));
}

PyObject* event_repr(const EventDesc& d, EventRef v) {
  try {
    std::string out = d.name;
    out += '(';
    for (std::size_t i = 0; i < d.repr_shown; ++i) {
      const EventField& f = d.fields[i];
      if (i > 0) out += ", ";
      out += f.name;
      out += '=';
      switch (f.kind) {
        case FieldKind::I32:
        case FieldKind::I64:
        case FieldKind::U8: out += std::to_string(v.v[f.slot].i); break;
        case FieldKind::U64: out += std::to_string(v.v[f.slot].u); break;
        case FieldKind::F64: out += vantrel::util::shortest_decimal(v.v[f.slot].f); break;
        case FieldKind::Str: append_quoted(out, v.text[f.slot]); break;
        case FieldKind::Bytes: break;  // never shown (the table keeps payloads out of the repr)
      }
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// ---- ContractRef: made on every read of `contract`, owning its texts.

namespace {

struct ContractRefValue {
  std::string symbol;
  enums::SecType sec_type = enums::SecType::Unknown;
  std::optional<std::int32_t> expiration;
  std::optional<bool> is_call;
  std::optional<std::int32_t> strike_thousandths;
};

PyTypeObject* g_contract_ref = nullptr;

const ContractRefValue& contract_ref_of(PyObject* self) { return heap_type::value_in<ContractRefValue>(self); }

double strike_dollars(std::int32_t thousandths) { return static_cast<double>(thousandths) / 1000.0; }

PyObject* optional_int(const std::optional<std::int32_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLong(*v);
}

const char* right_text(const std::optional<bool>& is_call) {
  if (!is_call) return nullptr;
  return *is_call ? "C" : "P";
}

PyObject* cr_symbol(PyObject* self, void*) { return text_to_python(contract_ref_of(self).symbol); }
PyObject* cr_sec_type(PyObject* self, void*) {
  const std::string_view name = fluent::upper_name(contract_ref_of(self).sec_type);
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}
PyObject* cr_expiration(PyObject* self, void*) { return optional_int(contract_ref_of(self).expiration); }
PyObject* cr_right(PyObject* self, void*) {
  const char* r = right_text(contract_ref_of(self).is_call);
  if (r == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromString(r);
}
PyObject* cr_strike(PyObject* self, void*) {
  const auto& s = contract_ref_of(self).strike_thousandths;
  if (!s) Py_RETURN_NONE;
  return PyFloat_FromDouble(strike_dollars(*s));
}
PyObject* cr_strike_thousandths(PyObject* self, void*) {
  return optional_int(contract_ref_of(self).strike_thousandths);
}

struct NamedGetter {
  std::string_view name;
  getter get;
};
constexpr NamedGetter kContractRefGetters[] = {
    {"symbol", &cr_symbol}, {"sec_type", &cr_sec_type},
    {"expiration", &cr_expiration}, {"right", &cr_right},
    {"strike", &cr_strike}, {"strike_thousandths", &cr_strike_thousandths},
};

// Some(…) or None around a value, as the optional fields of the repr read.
template <class F>
void append_optional(std::string& out, bool present, F&& value) {
  if (!present) {
    out += "None";
    return;
  }
  out += "Some(";
  value();
  out += ')';
}

// A float inside Some(…) keeps at least one fractional digit (450.0).
void append_float_with_fraction(std::string& out, double x) {
  const std::size_t start = out.size();
  out += vantrel::util::shortest_decimal(x);
  const std::string_view digits = std::string_view(out).substr(start);
  if (digits.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

void append_contract_ref_field(std::string& out, std::string_view name, const ContractRefValue& c) {
  if (name == "symbol") {
    append_quoted(out, c.symbol);
  } else if (name == "sec_type") {
    append_quoted(out, fluent::upper_name(c.sec_type));
  } else if (name == "expiration") {
    append_optional(out, c.expiration.has_value(), [&] { out += std::to_string(*c.expiration); });
  } else if (name == "right") {
    const char* r = right_text(c.is_call);
    append_optional(out, r != nullptr, [&] { append_quoted(out, r); });
  } else if (name == "strike") {
    append_optional(out, c.strike_thousandths.has_value(),
                    [&] { append_float_with_fraction(out, strike_dollars(*c.strike_thousandths)); });
  } else if (name == "strike_thousandths") {
    append_optional(out, c.strike_thousandths.has_value(), [&] { out += std::to_string(*c.strike_thousandths); });
  }
}

PyObject* contract_ref_repr(PyObject* self) {
  try {
    const ContractRefValue& c = contract_ref_of(self);
    std::string out = "ContractRef(";
    for (std::size_t i = 0; i < kContractRefAttributes.size(); ++i) {
      if (i > 0) out += ", ";
      out += kContractRefAttributes[i];
      out += '=';
      append_contract_ref_field(out, kContractRefAttributes[i], c);
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace

// ---- The contract cells the events hold.

namespace {

PyTypeObject* g_contract_cell = nullptr;

}  // namespace

nb::object make_contract_cell(const Contract& contract) {
  PyTypeObject* type = heap_type::require_type(g_contract_cell, "the contract cell");
  return heap_type::make_instance(type, Contract(contract));
}

PyObject* contract_to_python(EventRef v) {
  try {
    PyTypeObject* type = heap_type::require_type(g_contract_ref, "ContractRef");
    const Contract& c = *v.contract;
    ContractRefValue value{std::string(c.symbol_text()), c.sec_type, c.expiration, c.is_call,
                           c.strike_thousandths};
    return heap_type::make_instance(type, std::move(value)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

void register_contract_ref(nb::module_ m) {
  if (g_contract_ref == nullptr) {
    // The getters in the table's attribute order; kept for the process.
    static std::vector<PyGetSetDef> getset = [] {
      std::vector<PyGetSetDef> g;
      for (const char* name : kContractRefAttributes) {
        getter get = nullptr;
        for (const auto& candidate : kContractRefGetters) {
          if (candidate.name == name) get = candidate.get;
        }
        if (get == nullptr) throw std::logic_error(std::string("ContractRef has no getter for ") + name);
        g.push_back({name, get, nullptr, nullptr, nullptr});
      }
      g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      return g;
    }();
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kContractRefDoc)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&heap_type::dealloc<ContractRefValue>)},
                           {Py_tp_repr, reinterpret_cast<void*>(&contract_ref_repr)},
                           {Py_tp_getset, getset.data()},
                           {0, nullptr}};
    g_contract_ref = heap_type::create_type("vantrel.ContractRef", sizeof(Object<ContractRefValue>), false, slots);
  }
  if (g_contract_cell == nullptr) {
    // Private: only the events hold its objects, and nothing reads them from Python.
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&heap_type::dealloc<Contract>)}, {0, nullptr}};
    g_contract_cell = heap_type::create_type("vantrel._ContractCell", sizeof(ContractCell), false, slots);
  }
  add(m, "ContractRef", reinterpret_cast<PyObject*>(g_contract_ref));
}

// ---- Contracts from the test hooks.

ev::ContractPtr contract_from_python(nb::handle fields) {
  nb::dict d = nb::cast<nb::dict>(fields);
  Contract c;
  for (auto [key, value] : d) {
    const std::string name = nb::cast<std::string>(key);
    if (name == "symbol") {
      c.symbol = std::make_shared<const std::string>(nb::cast<std::string>(value));
    } else if (name == "sec_type") {
      c.sec_type = static_cast<enums::SecType>(nb::cast<std::int32_t>(value));
    } else if (name == "expiration") {
      if (!value.is_none()) c.expiration = nb::cast<std::int32_t>(value);
    } else if (name == "is_call") {
      if (!value.is_none()) c.is_call = nb::cast<bool>(value);
    } else if (name == "strike_thousandths") {
      if (!value.is_none()) c.strike_thousandths = nb::cast<std::int32_t>(value);
    } else {
      throw nb::type_error(("a contract has no field '" + name + "'").c_str());
    }
  }
  return std::make_shared<const Contract>(std::move(c));
}

namespace {

// Calls f.template operator()<C>() for every alternative C of the variant V.
template <class V, class F>
void for_each_alternative(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f.template operator()<std::variant_alternative_t<I, V>>(), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

using DataVariant = decltype(ev::StreamData::value);
using ControlVariant = decltype(ev::StreamControl::value);

// The core event of the class named `name`, from keyword values.
ev::StreamEvent event_from_python(const std::string& name, nb::dict values) {
  std::optional<ev::StreamEvent> out;
  for_each_alternative<DataVariant>([&]<class C>() {
    if (!out && name == Py<C>::desc.name) out = ev::StreamEvent{ev::StreamData{core_from_python<C>(values)}};
  });
  for_each_alternative<ControlVariant>([&]<class C>() {
    if (!out && name == Py<C>::desc.name) out = ev::StreamEvent{ev::StreamControl{core_from_python<C>(values)}};
  });
  if (!out) throw nb::value_error(("no core event is named '" + name + "'").c_str());
  return std::move(*out);
}

}  // namespace

}  // namespace vantrel_py::events

namespace vantrel_py {

namespace {

nb::object to_typed(const vantrel::strave::events::StreamEvent& event, ContractCells* cells) {
  return std::visit(
      [cells](const auto& outer) {
        return std::visit([cells](const auto& core) { return events::make_event(core, cells); }, outer.value);
      },
      event.value);
}

}  // namespace

nb::object strave_event_to_typed(const vantrel::strave::events::StreamEvent& event) {
  return to_typed(event, nullptr);
}

// Flattened: a dispatcher converts every event through this one call, each
// kind's conversion inline behind the variants' jump, with a cache known.
[[gnu::flatten]] nb::object strave_event_to_typed(const vantrel::strave::events::StreamEvent& event,
                                                  ContractCells& cells) {
  return to_typed(event, &cells);
}

PyObject* ContractCells::cell_for_unseen(const vantrel::strave::events::ContractPtr& contract) {
  const void* key = contract.get();
  PyObject* cell = nullptr;
  if (auto it = cells_.find(key); it != cells_.end()) {
    cell = it->second.cell.get().ptr();
  } else {
    // A cache cleared now and then instead of one that grows with every
    // contract a long session names.
    if (cells_.size() >= kMaxCached) {
      recent_.forget_all();
      cells_.clear();
    }
    nb::object made = events::make_contract_cell(contract ? *contract : events::Contract{});
    cell = made.ptr();
    cells_.emplace(key, Entry{contract.shared(), PyRef(std::move(made))});
  }
  recent_.remember(key, cell);
  return cell;
}

ContractCells::~ContractCells() {
  for (Shelf& shelf : shelves_) {
    for (std::size_t i = 0; i < shelf.count; ++i) PyRef dropped(nb::steal(shelf.spares[i]));
  }
}

ContractCells::Shelf& ContractCells::shelf_for(PyTypeObject* type) noexcept {
  Shelf* oldest = &shelves_[0];
  for (Shelf& shelf : shelves_) {
    if (shelf.type == type) return shelf;
    if (shelf.used < oldest->used) oldest = &shelf;
  }
  // The least recently offered class gives up its shelf (the lock is held).
  for (std::size_t i = 0; i < oldest->count; ++i) Py_DECREF(oldest->spares[i]);
  oldest->count = 0;
  oldest->type = type;
  return *oldest;
}

PyObject* ContractCells::take_spare_elsewhere(PyTypeObject* type) noexcept {
  for (Shelf& shelf : shelves_) {
    if (shelf.type != type) continue;
    return shelf.count == 0 ? nullptr : shelf.spares[--shelf.count];
  }
  return nullptr;
}

void register_strave_event_classes(nb::module_ m) { events::register_in_order(m); }

namespace testing {

namespace ev = vantrel::strave::events;

void add_event_functions(nb::module_ t) {
  t.def(
      "stream_event",
      [](const std::string& name, nb::kwargs fields) {
        return strave_event_to_typed(events::event_from_python(name, fields));
      },
      nb::arg("name"), nb::arg("fields"),
      "The Python object of a core streaming event built from keyword values: `name` is the class name\n"
      "(\"Quote\", \"Reconnecting\", ...), each keyword a stored attribute given in the core's own type\n"
      "(`reason` an int16 code, `attempt` a uint32 count, `result` a uint8 code, payloads as bytes),\n"
      "`contract` a dict of symbol, sec_type (int), expiration, is_call, strike_thousandths. Unnamed\n"
      "attributes keep the core's defaults.");
  t.def(
      "stream_event_copies",
      [](std::size_t copies, const std::string& name, nb::kwargs fields) {
        const ev::StreamEvent event = events::event_from_python(name, fields);
        nb::list out;
        for (std::size_t i = 0; i < copies; ++i) out.append(strave_event_to_typed(event));
        return out;
      },
      nb::arg("copies"), nb::arg("name"), nb::arg("fields"),
      "`copies` conversions of one core event built as `stream_event` builds it; the core event is gone\n"
      "when this returns.");
  t.def(
      "event_symbol_owners",
      [](nb::handle obj) -> long {
        long owners = -1;
        events::for_each_alternative<events::DataVariant>([&]<class C>() {
          if (Py_TYPE(obj.ptr()) == events::event_type<C>) {
            owners = events::value_of<C>(obj.ptr()).contract.contract().symbol.use_count();
          }
        });
        using Assigned = ev::StreamControl::ContractAssigned;
        if (Py_TYPE(obj.ptr()) == events::event_type<Assigned>) {
          owners = events::value_of<Assigned>(obj.ptr()).contract.contract().symbol.use_count();
        }
        if (owners < 0) throw nb::type_error("not a streaming event with a contract");
        return owners;
      },
      nb::arg("event"),
      "How many owners share the root text of the event's inline contract (the event objects made from\n"
      "one core event share one text).");
}

}  // namespace testing

}  // namespace vantrel_py
