#pragma once
// The one template behind every endpoint method of MarketDataView. Each
// endpoint is a descriptor generated from the endpoint table (its name, its
// parameters in signature order with their kinds and the builder field each
// fills); the blocking and _async forms are these templates instantiated on
// the endpoint's core builder.

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "client.hpp"
#include "coerce.hpp"
#include "korvi/endpoints.hpp"
#include "module.hpp"
#include "ticks.hpp"
#include "util/duration.hpp"

namespace vantrel_py::view {

// How a parameter's Python value is read (the same kind for a name everywhere).
enum class ParamKind : std::uint8_t { Text, Date, Time, Symbols, Flag };

template <class Fields>
struct Param {
  const char* name;
  ParamKind kind;
  bool required;
  const char* py_type;  // the annotation in signatures and stubs
  void (*set_text)(Fields&, std::string&&) = nullptr;
  void (*set_flag)(Fields&, bool) = nullptr;
  void (*set_symbols)(Fields&, std::vector<std::string>&&) = nullptr;
  // A keyword whose omission still applies a value (exclusive=True); None
  // then leaves the builder's own.
  std::optional<bool> flag_default = std::nullopt;
};

template <class Fields>
struct Method {
  const char* name;
  std::span<const Param<Fields>> params;  // required first, then keyword-only
  const char* doc;                        // summary, notes, "Defaults (upstream):"
  const char* result_type;                // "TradeTickList"
  const char* item_type;                  // "TradeTick": a chunk's rows
};

// --------------------------------------------------------- argument binding

// The Python values of one call, by parameter position; `timeout_ms` last.
// Unset handles stand for omitted arguments.
struct BoundArgs {
  std::vector<nb::handle> values;
  nb::handle timeout_ms;
};

// Fills `names` (required first) from positional and keyword arguments, with
// the interpreter's wording for missing, surplus, unexpected and doubled
// arguments, prefixed "MarketDataView.<method>()". `timeout_ms` is a keyword
// of every method but the `_builder` ones.
BoundArgs bind_arguments(const char* method, std::span<const char* const> names, std::size_t required,
                         const nb::args& args, const nb::kwargs& kwargs, bool takes_timeout = true);

// A count of milliseconds as an unsigned 64-bit integer (OverflowError for a
// negative value, TypeError for a non-integer), with the parameter's note.
std::optional<std::uint64_t> timeout_arg(nb::handle value, const char* param = "timeout_ms");
bool flag_arg(nb::handle value, const char* param);

// Reads one given argument into its builder field, by the parameter's kind.
template <class Fields>
void extract_param(Fields& fields, const Param<Fields>& p, nb::handle value) {
  switch (p.kind) {
    case ParamKind::Text:
      p.set_text(fields, coerce::string_arg(value, p.name));
      break;
    case ParamKind::Date:
      p.set_text(fields, coerce::date_arg(value, p.name));
      break;
    case ParamKind::Time:
      p.set_text(fields, coerce::time_arg(value, p.name));
      break;
    case ParamKind::Symbols:
      p.set_symbols(fields, coerce::symbols_arg(value, p.name));
      break;
    case ParamKind::Flag:
      p.set_flag(fields, flag_arg(value, p.name));
      break;
  }
}

template <class Fields>
struct Prepared {
  Fields fields;
  std::optional<std::uint64_t> timeout_ms;
};

template <class Fields>
Prepared<Fields> extract(const Method<Fields>& method, const nb::args& args, const nb::kwargs& kwargs) {
  std::array<const char*, 16> names{};
  std::size_t required = 0;
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    names[i] = method.params[i].name;
    if (method.params[i].required) ++required;
  }
  BoundArgs bound =
      bind_arguments(method.name, std::span<const char* const>(names.data(), method.params.size()), required,
                     args, kwargs);
  Prepared<Fields> out{};
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    const Param<Fields>& p = method.params[i];
    nb::handle value = bound.values[i];
    if (p.kind == ParamKind::Flag) {
      // Omitted applies the signature's default; None leaves the builder's own.
      if (!value.is_valid()) {
        if (p.flag_default) p.set_flag(out.fields, *p.flag_default);
      } else if (!value.is_none()) {
        p.set_flag(out.fields, flag_arg(value, p.name));
      }
      continue;
    }
    if (!value.is_valid() || (!p.required && value.is_none())) continue;
    extract_param(out.fields, p, value);
  }
  if (bound.timeout_ms.is_valid() && !bound.timeout_ms.is_none()) out.timeout_ms = timeout_arg(bound.timeout_ms);
  return out;
}

template <class Builder>
Builder assemble(const MarketDataView& view, Prepared<typename Builder::Fields>&& prepared) {
  Builder builder(view.client->market_data().state(), std::move(prepared.fields));
  if (prepared.timeout_ms) {
    builder = std::move(builder).with_deadline(vantrel::util::Duration::from_millis(*prepared.timeout_ms));
  }
  return builder;
}

// The request as a future that owns its builder.
template <class Builder>
auto request_future(Builder builder)
    -> asio::awaitable<std::expected<vantrel::columns::Ticks<typename Builder::Tick>, vantrel::error::Error>> {
  co_return co_await std::move(builder).into_future();
}

// ---------------------------------------------------------------- methods

template <class Builder>
nb::object call_blocking(const MarketDataView& view, const Method<typename Builder::Fields>& method,
                         const nb::args& args, const nb::kwargs& kwargs) {
  Builder builder = assemble<Builder>(view, extract(method, args, kwargs));
  // run_blocking refuses inside a chunk handler before anything is sent.
  auto ticks = run_blocking(request_future(std::move(builder)));
  return make_tick_list(std::move(ticks));
}

template <class Builder>
nb::object call_async(const MarketDataView& view, const Method<typename Builder::Fields>& method,
                      const nb::args& args, const nb::kwargs& kwargs) {
  Builder builder = assemble<Builder>(view, extract(method, args, kwargs));
  using Ticks = vantrel::columns::Ticks<typename Builder::Tick>;
  return resolve_then_convert(request_future(std::move(builder)),
                              [](Ticks&& ticks) { return make_tick_list(std::move(ticks)); });
}

using vantrel_py::kept;

// One parameter of a rendered signature; `default_value` null for a
// required one.
struct SigParam {
  const char* name;
  const char* type;
  const char* default_value;
};

// The signature nanobind shows and the stubs carry. Kept for the life of the
// process: the bound functions point at it.
const char* signature_of(const char* name, std::span<const SigParam> params, const char* returns);

enum class SigForm { Builder, Blocking, Async };

// The parameters of `method` as a signature lists them: the required ones,
// then (but for the builder method) the keywords and `timeout_ms`. A flag's
// omission applies its default in the blocking form only; the awaitable's
// None leaves the builder's own.
template <class Fields>
std::vector<SigParam> sig_params(const Method<Fields>& method, SigForm form) {
  std::vector<SigParam> out;
  for (const auto& p : method.params) {
    if (p.required) out.push_back({p.name, p.py_type, nullptr});
  }
  if (form == SigForm::Builder) return out;
  for (const auto& p : method.params) {
    if (p.required) continue;
    const bool shown = p.flag_default && form == SigForm::Blocking;
    out.push_back({p.name, p.py_type, shown ? (*p.flag_default ? "True" : "False") : "None"});
  }
  out.push_back({"timeout_ms", "int", "None"});
  return out;
}

template <class Builder>
void bind_typed(nb::class_<MarketDataView>& cls, const Method<typename Builder::Fields>& method) {
  const char* result_type = method.result_type;
  const char* blocking_sig = signature_of(method.name, sig_params(method, SigForm::Blocking), result_type);
  const char* async_name = kept(std::string(method.name) + "_async");
  const char* async_sig = signature_of(async_name, sig_params(method, SigForm::Async),
                                       kept(std::string("typing.Awaitable[") + result_type + "]"));
  const Method<typename Builder::Fields>* m = &method;
  cls.def(
      method.name,
      [m](const MarketDataView& self, nb::args args, nb::kwargs kwargs) {
        return call_blocking<Builder>(self, *m, args, kwargs);
      },
      nb::sig(blocking_sig), method.doc);
  cls.def(
      async_name,
      [m](const MarketDataView& self, nb::args args, nb::kwargs kwargs) {
        return call_async<Builder>(self, *m, args, kwargs);
      },
      nb::sig(async_sig), method.doc);
}

}  // namespace vantrel_py::view
