#pragma once
// The Python streaming event classes: one small immutable class per event
// kind plus ContractRef, the contract payload of the events that carry one.
// Every delivery path turns a core event into its Python object through
// strave_event_to_typed, once per delivered event.

#include <nanobind/nanobind.h>

#include "strave/events.hpp"

namespace vantrel_py {

namespace nb = nanobind;

// A new object of the event's class, its attributes copied from the event
// (the contract's root text shared, not copied). The event is only read, so
// a ring slot can be converted in place; two calls give two objects.
// Needs the interpreter lock; raises nb::python_error when the object cannot
// be made (memory exhausted, or the classes were never registered). No
// half-built object is ever returned.
nb::object strave_event_to_typed(const vantrel::strave::events::StreamEvent& event);

// Adds the 24 classes to the module under their names: ContractRef first,
// then the event classes alphabetically. The class objects are made once per
// process; a later import adds the same ones again. Raises on the first
// class that cannot be made, leaving the ones before it on the module.
void register_strave_event_classes(nb::module_ m);

}  // namespace vantrel_py
