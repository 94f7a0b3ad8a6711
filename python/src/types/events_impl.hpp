#pragma once
// The one implementation of a streaming event class, instantiated once per
// event kind by the generated sources (python/events_generated.cpp), whose
// header holds each kind's descriptor `Py<C>`: its attributes, their
// types and the core members they come from. Everything that does not depend
// on the kind lives in events.cpp and works on an EventDesc.
//
// The classes are heap types of the module's kit (types/heap_type.hpp), like
// the tick classes: the value inline after the object header, no
// constructor, final, immutable; getters by slot, so an attribute costs no
// function object.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "module.hpp"
#include "strave/events.hpp"
#include "strave/protocol/contract.hpp"
#include "types/events.hpp"
#include "types/heap_type.hpp"

namespace vantrel_py::events {

namespace ev = vantrel::strave::events;
using Contract = vantrel::strave::protocol::contract::Contract;
using heap_type::Object;

// The Python class with no core variant: registered so dispatch code can
// name it, never produced by a conversion.
struct UnknownControl {};

// The types of stored attributes. Integers read as int, F64 as float, Str as
// str, Bytes as a new bytes object per read.
enum class FieldKind : std::uint8_t { I32, I64, U64, U8, F64, Str, Bytes };

struct EventField {
  const char* name;
  FieldKind kind;
  std::uint8_t slot;  // among the scalars (numbers) or among the texts (Str, Bytes)
};

struct EventDesc {
  const char* name;      // "Quote"
  const char* qualname;  // "vantrel.Quote"
  const char* kind;      // what `kind` returns
  const char* doc;
  std::span<const EventField> fields;
  std::uint8_t repr_shown;  // leading fields the repr shows
  bool contract;            // has the `contract` getter
  int reason;               // field read by `reason_name`, -1 without one
};

// Per kind, generated: `desc`, `fields` (the same array, constexpr),
// `scalars`, `texts`, `has_contract` and `members`, the core members in
// field order (empty for UnknownControl).
template <class C>
struct Py;

union Scalar {
  std::int64_t i;
  std::uint64_t u;
  double f;
};

// One object's values, seen without its kind.
struct EventRef {
  const Scalar* v;
  const std::string* text;
  const Contract* contract;  // null without one
};

struct NoContract {};

// The held copy of a contract: a Python object of a private class, so that
// the events of one contract share it by the interpreter's own count (no
// atomic count per event). Its symbol pointer shares the core contract's
// root text.
using ContractCell = heap_type::Object<Contract>;

// A new cell holding a copy of `contract`; raises nb::python_error.
nb::object make_contract_cell(const Contract& contract);

// An event's strong reference to its contract cell, dropped with the event
// (whose dealloc runs with the interpreter lock).
class CellRef {
 public:
  CellRef() noexcept = default;
  explicit CellRef(nb::object cell) noexcept : cell_(cell.release().ptr()) {}
  CellRef(CellRef&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  CellRef& operator=(CellRef&& other) noexcept {
    std::swap(cell_, other.cell_);
    return *this;
  }
  CellRef(const CellRef&) = delete;
  ~CellRef() { Py_XDECREF(cell_); }
  // Makes this hold `cell` (borrowed): a refilled object that held it
  // already counts no reference in or out.
  void hold(PyObject* cell) noexcept {
    if (cell == cell_) return;
    Py_INCREF(cell);
    Py_XDECREF(std::exchange(cell_, cell));
  }
  const Contract& contract() const noexcept { return reinterpret_cast<const ContractCell*>(cell_)->value; }

 private:
  PyObject* cell_ = nullptr;
};

template <class C>
struct EventValue {
  // The kind's text, borrowed from event_kind<C>. Held in the object, not
  // made by a getter, so that `kind` is a plain member the interpreter reads
  // inline: a callback that tests the kind of every event pays no
  // descriptor call for it.
  PyObject* kind = nullptr;
  std::array<Scalar, Py<C>::scalars> v{};
  std::array<std::string, Py<C>::texts> text{};
  std::conditional_t<Py<C>::has_contract, CellRef, NoContract> contract{};

  EventRef ref() const noexcept {
    if constexpr (Py<C>::has_contract) {
      return {v.data(), text.data(), &contract.contract()};
    } else {
      return {v.data(), text.data(), nullptr};
    }
  }
};

// The class objects and their kind texts (interned), set once at
// registration and kept for the process.
template <class C>
inline PyTypeObject* event_type = nullptr;
template <class C>
inline PyObject* event_kind = nullptr;

// ---- Kind-independent pieces (events.cpp). The getters return a new
// reference, or null with the Python error set.

PyObject* field_to_python(const EventDesc& d, std::size_t i, EventRef v);
PyObject* kind_to_python(const EventDesc& d);
PyObject* contract_to_python(EventRef v);
PyObject* reason_name_to_python(const EventDesc& d, EventRef v);
PyObject* event_repr(const EventDesc& d, EventRef v);
// Generated from the event table: the getters' docstrings, and ContractRef's
// docstring and attribute names in declaration order.
extern const char* const kContractDoc;
extern const char* const kReasonNameDoc;
extern const char* const kContractRefDoc;
extern const std::span<const char* const> kContractRefAttributes;
void register_contract_ref(nb::module_ m);
// The contract a test hook asks for: a dict with symbol, sec_type (int),
// expiration, is_call and strike_thousandths, each optional.
ev::ContractPtr contract_from_python(nb::handle fields);

// ---- Core member <-> stored value.

// Which table type holds a core member's type.
template <class M>
constexpr bool stored_as(FieldKind k) {
  if constexpr (std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::uint32_t> ||
                std::is_same_v<M, ev::RemoveReason> || std::is_same_v<M, ev::StreamResponseType>) {
    return k == FieldKind::I32;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return k == FieldKind::I64;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return k == FieldKind::U64;
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    return k == FieldKind::U8;
  } else if constexpr (std::is_same_v<M, double>) {
    return k == FieldKind::F64;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return k == FieldKind::Str;
  } else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
    return k == FieldKind::Bytes;
  } else {
    return false;
  }
}

template <class C, std::size_t I>
void store_member(const C& core, EventValue<C>& out) {
  constexpr EventField f = Py<C>::fields[I];
  const auto& x = core.*std::get<I>(Py<C>::members);
  using M = std::decay_t<decltype(x)>;
  static_assert(stored_as<M>(f.kind), "the event table's type of a field differs from the core member's");
  if constexpr (std::is_same_v<M, std::string>) {
    out.text[f.slot] = x;
  } else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
    out.text[f.slot].assign(reinterpret_cast<const char*>(x.data()), x.size());
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    // Attempt counts: Python sees a signed 32-bit value, saturated.
    constexpr auto top = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    out.v[f.slot].i = static_cast<std::int64_t>(std::min(x, top));
  } else if constexpr (std::is_same_v<M, ev::RemoveReason>) {
    out.v[f.slot].i = static_cast<std::int16_t>(x);  // sign-extended
  } else if constexpr (std::is_same_v<M, ev::StreamResponseType>) {
    out.v[f.slot].i = static_cast<std::uint8_t>(x);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    out.v[f.slot].u = x;
  } else if constexpr (std::is_same_v<M, double>) {
    out.v[f.slot].f = x;
  } else {
    out.v[f.slot].i = static_cast<std::int64_t>(x);
  }
}

// The stored attributes; the contract is the caller's.
template <class C>
void core_to_value(const C& core, EventValue<C>& out) {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Py<C>::members)>>;
  static_assert(n == Py<C>::fields.size(), "one core member per stored attribute");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (store_member<C, I>(core, out), ...);
  }(std::make_index_sequence<n>{});
}

// The test hook's direction: a core member from a Python value.
template <class C, std::size_t I>
void load_member(C& core, nb::handle value) {
  auto& x = core.*std::get<I>(Py<C>::members);
  using M = std::decay_t<decltype(x)>;
  if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
    nb::bytes b = nb::cast<nb::bytes>(value);
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    x.assign(p, p + b.size());
  } else if constexpr (std::is_same_v<M, ev::RemoveReason>) {
    x = static_cast<ev::RemoveReason>(nb::cast<std::int16_t>(value));
  } else if constexpr (std::is_same_v<M, ev::StreamResponseType>) {
    x = static_cast<ev::StreamResponseType>(nb::cast<std::uint8_t>(value));
  } else {
    x = nb::cast<M>(value);
  }
}

// ---- Class slots.

template <class C>
constexpr Py_ssize_t kind_offset() noexcept {
  return heap_type::value_offset<EventValue<C>>() + static_cast<Py_ssize_t>(offsetof(EventValue<C>, kind));
}

template <class C>
const EventValue<C>& value_of(PyObject* self) noexcept {
  return heap_type::value_in<EventValue<C>>(self);
}

template <class C>
PyObject* get_field(PyObject* self, void* closure) {
  return field_to_python(Py<C>::desc, reinterpret_cast<std::uintptr_t>(closure), value_of<C>(self).ref());
}

template <class C>
PyObject* get_contract(PyObject* self, void*) {
  return contract_to_python(value_of<C>(self).ref());
}

template <class C>
PyObject* get_reason_name(PyObject* self, void*) {
  return reason_name_to_python(Py<C>::desc, value_of<C>(self).ref());
}

template <class C>
PyObject* repr_slot(PyObject* self) {
  return event_repr(Py<C>::desc, value_of<C>(self).ref());
}

// ---- The instantiated entry points.

template <class C>
void register_event_type(nb::module_ m) {
  const EventDesc& d = Py<C>::desc;
  if (event_type<C> == nullptr) {
    // Kept for the process: the class object points into this table.
    static std::vector<PyGetSetDef> getset = [&] {
      std::vector<PyGetSetDef> g;
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        g.push_back({d.fields[i].name, &get_field<C>, nullptr, nullptr,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))});
      }
      if (d.contract) g.push_back({"contract", &get_contract<C>, nullptr, kContractDoc, nullptr});
      if (d.reason >= 0) g.push_back({"reason_name", &get_reason_name<C>, nullptr, kReasonNameDoc, nullptr});
      g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      return g;
    }();
    if (event_kind<C> == nullptr) {
      event_kind<C> = kind_to_python(d);
      if (event_kind<C> == nullptr) throw nb::python_error();
    }
    static PyMemberDef members[] = {
        {"kind", heap_type::kObjectMember, kind_offset<C>(), heap_type::kReadOnlyMember, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(d.doc)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&heap_type::dealloc<EventValue<C>>)},
                           {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<C>)},
                           {Py_tp_getset, getset.data()},
                           {Py_tp_members, members},
                           {0, nullptr}};
    event_type<C> = heap_type::create_type(d.qualname, sizeof(Object<EventValue<C>>), false, slots);
  }
  add(m, d.name, reinterpret_cast<PyObject*>(event_type<C>));
}

// A new event object; its contract cell from `cells` when given, else a
// cell of its own; the object is the spare one of `cells` when it has one
// of this class. Built in the object itself: the cell first (the one step
// that may fail before the object exists), then the object, then its values
// in place; a copy that fails (only kinds with texts copy anything that
// allocates) drops the object. Inline, so that the conversion a dispatcher
// calls per event takes each kind's body in despite its one instantiation.
template <class C>
[[gnu::flatten]] inline nb::object make_event(const C& core, ContractCells* cells) {
  PyTypeObject* type = event_type<C>;
  if (type == nullptr) heap_type::require_type(type, Py<C>::desc.name);
  // The cell from `cells` is borrowed from its cache, which keeps it past
  // this call; an own cell is held here until the object takes it.
  PyObject* shared_cell = nullptr;
  CellRef own_cell;
  if constexpr (Py<C>::has_contract) {
    if (cells != nullptr) {
      shared_cell = cells->cell_for(core.contract);
    } else {
      own_cell = CellRef(make_contract_cell(core.contract ? *core.contract : Contract{}));
    }
  }
  // A spare object is refilled whole: every stored attribute is written
  // below, and its old cell is replaced (kept when it is the same).
  PyObject* spare = cells != nullptr ? cells->take_spare(type) : nullptr;
  nb::object obj = spare != nullptr ? nb::steal(spare) : heap_type::make_instance<EventValue<C>>(type);
  EventValue<C>& value = heap_type::value_in<EventValue<C>>(obj.ptr());
  value.kind = event_kind<C>;
  core_to_value(core, value);  // throws only for a text that cannot be copied, dropping obj
  if constexpr (Py<C>::has_contract) {
    if (shared_cell != nullptr) {
      value.contract.hold(shared_cell);
    } else {
      std::swap(value.contract, own_cell);
    }
  }
  return obj;
}

// A core variant from keyword values (any subset of the stored attributes,
// plus `contract` for the kinds with one); the others keep their defaults.
template <class C>
C core_from_python(nb::dict values) {
  C core{};
  for (auto [key, value] : values) {
    const std::string name = nb::cast<std::string>(key);
    if constexpr (Py<C>::has_contract) {
      if (name == "contract") {
        core.contract = contract_from_python(value);
        continue;
      }
    }
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!found && name == Py<C>::fields[I].name ? (load_member<C, I>(core, value), found = true) : false), ...);
    }(std::make_index_sequence<Py<C>::fields.size()>{});
    if (!found) {
      throw nb::type_error((std::string(Py<C>::desc.name) + " has no attribute '" + name + "'").c_str());
    }
  }
  return core;
}

}  // namespace vantrel_py::events
