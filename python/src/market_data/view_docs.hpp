#pragma once
// The docstrings of the endpoint family that follow from an endpoint's own:
// the awaitable method's (the blocking method's text and the awaitable's
// paragraph), and the builder class's members. Their fixed texts are those
// of codegen/py_view_docs.py, emitted once (view_docs_generated.cpp); each
// endpoint's descriptor carries only its blocking docstring.
//
// Every returned text is kept for the life of the process.

#include <string_view>

namespace vantrel_py::view_docs {

// How a builder's stream and stream_async describe themselves: not at all
// (no such methods), or with the sentence on a bulk fetch's fan-out for the
// rows a request may be cut into.
enum class StreamDoc { None, Plain, Sharded };

// The awaitable method's docstring from the blocking method's.
const char* async_doc(const char* blocking_doc);
// The view's `<name>_builder` method.
const char* builder_method_doc(std::string_view name);
// A builder's list and list_async, by what list() returns.
const char* list_doc(bool string_list);
const char* list_async_doc(bool string_list);
// A builder's stream and stream_async (form: Plain or Sharded).
const char* stream_doc(std::string_view name, StreamDoc form);
const char* stream_async_doc(std::string_view name, StreamDoc form);
// A builder's setter of `name`, and its timeout_ms.
const char* setter_doc(std::string_view name, bool required);
const char* timeout_doc();

// The fixed texts; `{name}` stands for the endpoint's or the field's name.
namespace texts {
extern const char* const kAsyncParagraph;  // after the blocking text and two empty lines
extern const char* const kBuilderMethod;
extern const char* const kListTyped;
extern const char* const kListStrings;
extern const char* const kListAsyncTyped;
extern const char* const kListAsyncStrings;
extern const char* const kStreamPlain;
extern const char* const kStreamSharded;
extern const char* const kStreamAsyncPlain;
extern const char* const kStreamAsyncSharded;
extern const char* const kSetterRequired;
extern const char* const kSetterOptional;
extern const char* const kTimeoutSetter;
}  // namespace texts

}  // namespace vantrel_py::view_docs
