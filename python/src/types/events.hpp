#pragma once
// The Python streaming event classes: one small immutable class per event
// kind plus ContractRef, the contract payload of the events that carry one.
// Every delivery path turns a core event into its Python object through
// strave_event_to_typed, once per delivered event.

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "runtime/py_ref.hpp"
#include "strave/events.hpp"
#include "util/recent_addresses.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// A new object of the event's class, its attributes copied from the event
// (the contract's root text shared, not copied). The event is only read, so
// a ring slot can be converted in place; two calls give two objects.
// Needs the interpreter lock; raises nb::python_error when the object cannot
// be made (memory exhausted, or the classes were never registered). No
// half-built object is ever returned.
nb::object strave_event_to_typed(const vantrel::strave::events::StreamEvent& event);

// The contract objects of one delivering session (and its spare event
// object, below): the events of one core contract share one held copy of it, made at the contract's first event,
// instead of a copy per event. A core contract stays cached (and so keeps
// its address) until the cache is cleared, at kMaxCached contracts, or
// dropped; any thread may drop it. Used with the interpreter lock held, by
// one thread at a time.
class ContractCells {
 public:
  static constexpr std::size_t kMaxCached = 1 << 16;

  // The held copy of `contract` (a borrowed reference); a null contract
  // reads as the default one. Raises nb::python_error like the conversion.
  // A contract met recently is found inline; the rest is looked up out of line.
  PyObject* cell_for(const vantrel::strave::events::ContractPtr& contract) {
    if (PyObject* const* cached = recent_.find(contract.get())) return *cached;
    return cell_for_unseen(contract);
  }

  // The session's spare event objects: after a delivery, an object the
  // callback kept no reference to (a count of one: nothing can observe it
  // any more) is offered here, and a later conversion of an event of its
  // class refills it instead of making a new object. A delivery hands out
  // up to kSpares objects at a time (a run, streaming/event_run.hpp), so as
  // many are kept per class, for the kShelves classes offered last (a stream
  // mixes a few kinds; the spares of a kind it no longer sends go when
  // another kind needs their shelf). Takes a spare of `type` (a new
  // reference; null when none).
  static constexpr std::size_t kSpares = 64;
  static constexpr std::size_t kShelves = 4;
  ContractCells() noexcept = default;
  ContractCells(const ContractCells&) = delete;
  ContractCells& operator=(const ContractCells&) = delete;
  // Without the lock too: the spares' release is then deferred.
  ~ContractCells();
  void offer_spare(nb::object&& event) noexcept {
    if (Py_REFCNT(event.ptr()) == 1) keep_spare(event.release().ptr());  // else `event` goes with the argument
  }
  // The same for a reference the caller hands over, known unshared.
  void keep_spare(PyObject* event) noexcept {
    PyTypeObject* type = Py_TYPE(event);
    Shelf& shelf = last_shelf_->type == type ? *last_shelf_ : shelf_for(type);
    last_shelf_ = &shelf;
    shelf.used = ++offers_;
    if (shelf.count < kSpares) {
      shelf.spares[shelf.count++] = event;
    } else {
      Py_DECREF(event);
    }
  }
  PyObject* take_spare(PyTypeObject* type) noexcept {
    Shelf& shelf = *last_shelf_;
    if (shelf.type == type && shelf.count > 0) return shelf.spares[--shelf.count];
    return take_spare_elsewhere(type);
  }

 private:
  struct Entry {
    std::shared_ptr<const vantrel::strave::protocol::contract::Contract> contract;  // keeps the key's address unused
    PyRef cell;
  };
  vantrel::util::RecentAddresses<PyObject*> recent_;  // in front of cells_, borrowing its cells
  std::unordered_map<const void*, Entry> cells_;
  struct Shelf {
    PyTypeObject* type = nullptr;
    std::uint64_t used = 0;  // when it last took an offer, for the choice of a shelf to clear
    std::size_t count = 0;
    std::array<PyObject*, kSpares> spares{};
  };
  [[gnu::noinline]] PyObject* cell_for_unseen(const vantrel::strave::events::ContractPtr& contract);
  Shelf& shelf_for(PyTypeObject* type) noexcept;
  PyObject* take_spare_elsewhere(PyTypeObject* type) noexcept;
  std::array<Shelf, kShelves> shelves_{};
  Shelf* last_shelf_ = &shelves_[0];  // the shelf of the last offer: a stream of one kind looks no further
  std::uint64_t offers_ = 0;
};

// The same conversion, the event's contract object taken from `cells`.
nb::object strave_event_to_typed(const vantrel::strave::events::StreamEvent& event, ContractCells& cells);

// Adds the 24 classes to the module under their names: ContractRef first,
// then the event classes alphabetically. The class objects are made once per
// process; a later import adds the same ones again. Raises on the first
// class that cannot be made, leaving the ones before it on the module.
void register_strave_event_classes(nb::module_ m);

}  // namespace vantrel_py
