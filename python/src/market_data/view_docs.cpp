#include "market_data/view_docs.hpp"

#include <string>

#include "module.hpp"

namespace vantrel_py::view_docs {

namespace {

// `text` with every `{name}` replaced by `name`.
const char* with_name(std::string_view text, std::string_view name) {
  constexpr std::string_view kHole = "{name}";
  std::string out;
  for (std::size_t at = text.find(kHole); at != std::string_view::npos; at = text.find(kHole)) {
    out.append(text.substr(0, at)).append(name);
    text.remove_prefix(at + kHole.size());
  }
  out.append(text);
  return kept(std::move(out));
}

}  // namespace

const char* async_doc(const char* blocking_doc) {
  return kept(std::string(blocking_doc) + "\n\n\n" + texts::kAsyncParagraph);
}

const char* builder_method_doc(std::string_view name) { return with_name(texts::kBuilderMethod, name); }

const char* list_doc(bool string_list) { return string_list ? texts::kListStrings : texts::kListTyped; }

const char* list_async_doc(bool string_list) {
  return string_list ? texts::kListAsyncStrings : texts::kListAsyncTyped;
}

const char* stream_doc(std::string_view name, StreamDoc form) {
  return with_name(form == StreamDoc::Sharded ? texts::kStreamSharded : texts::kStreamPlain, name);
}

const char* stream_async_doc(std::string_view name, StreamDoc form) {
  return with_name(form == StreamDoc::Sharded ? texts::kStreamAsyncSharded : texts::kStreamAsyncPlain, name);
}

const char* setter_doc(std::string_view name, bool required) {
  // The symbols setter is described as setting `symbol`.
  return with_name(required ? texts::kSetterRequired : texts::kSetterOptional, name == "symbols" ? "symbol" : name);
}

const char* timeout_doc() { return texts::kTimeoutSetter; }

}  // namespace vantrel_py::view_docs
