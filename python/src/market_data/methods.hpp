#pragma once
// The one template behind every endpoint method of MarketDataView. Each
// endpoint is a descriptor generated from the endpoint table (its name, its
// parameters in signature order with their kinds, surfaces and the builder
// field each fills, its result kind); the blocking and _async forms are these
// templates instantiated on the endpoint's core builder (or, for the list
// methods of MarketDataClient, on a ListCall over the method).

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "korvi/endpoints.hpp"
#include "market_data/client.hpp"
#include "market_data/view_docs.hpp"
#include "module.hpp"
#include "runtime/progress_bridge.hpp"
#include "types/coerce.hpp"
#include "types/ticks.hpp"
#include "util/duration.hpp"

namespace vantrel_py::view {

// How a parameter's Python value is read (the same kind for a name everywhere).
enum class ParamKind : std::uint8_t { Text, Date, Time, Symbols, Flag, Int, Float };

// Where a parameter exists: as a keyword of the view methods, as a setter of
// the builder class. Every parameter is on the view (the table holds the rows
// to that); a required one is everywhere, also an argument of `_builder`.
enum Surface : std::uint8_t { kOnView = 1, kOnSetter = 2, kEverywhere = kOnView | kOnSetter };

// What the view methods return; a builder's list() is always Typed. A text
// result is a StringList named by the method's column whatever the kind.
//   Typed    the typed list of the row's tick (TradeTickList ...)
//   Plain    a plain Python list of tick objects
//   Strings  a StringList
enum class ResultKind : std::uint8_t { Typed, Plain, Strings };

// One parameter: its reading and the builder field it fills. Exactly the
// setter of its kind is set (Text, Date and Time share set_text).
template <class Fields>
struct Param {
  const char* name;
  ParamKind kind;
  bool required;
  const char* py_type;  // the annotation in signatures and stubs
  std::uint8_t surfaces = kEverywhere;
  void (*set_text)(Fields&, std::string&&) = nullptr;
  void (*set_symbols)(Fields&, std::vector<std::string>&&) = nullptr;
  void (*set_flag)(Fields&, bool) = nullptr;
  void (*set_int)(Fields&, std::int32_t) = nullptr;
  void (*set_float)(Fields&, double) = nullptr;
  // A keyword whose omission still applies a value (exclusive=True); None
  // then leaves the builder's own.
  std::optional<bool> flag_default = std::nullopt;

  bool on(Surface s) const noexcept { return (surfaces & s) != 0; }
};

template <class Fields>
struct Method {
  const char* name;
  std::span<const Param<Fields>> params;  // required first, then keyword-only
  const char* doc;                        // summary, notes, "Defaults (upstream):"
  ResultKind result;                      // of the blocking and awaitable forms
  const char* result_type;                // their annotation: "TradeTickList", "list[QuoteTick]"
  const char* list_type;                  // the builder's list(): "QuoteTickList", "StringList"
  const char* item_type;                  // a stream chunk's rows ("TradeTick"); null without stream
  const char* column;                     // a text result's column name; null for ticks
  // The library may split the request into bands: the blocking and
  // awaitable forms and the builder's terminals take `progress`.
  bool progress = false;
};

// How a result becomes its Python object.
struct ResultShape {
  ResultKind kind;
  const char* column;
};

// ------------------------------------------------------------ list methods

// A list method of MarketDataClient dressed as an endpoint builder, so the
// one template serves it: its arguments as Fields, an optional deadline, and
// into_future calling the method (its _with_deadline twin when a deadline is
// set). `Fields::call(client, fields, deadline)` names the method.
using ListFuture = asio::awaitable<std::expected<std::vector<std::string>, vantrel::error::Error>>;

template <class FieldsT>
class ListCall {
 public:
  using Fields = FieldsT;

  ListCall(const vantrel::korvi::MarketDataClient& client, Fields fields)
      : client_(client), fields_(std::move(fields)) {}

  ListCall with_deadline(vantrel::util::Duration deadline) && {
    deadline_ = deadline;
    return std::move(*this);
  }
  // The list call copies what it needs: the awaitable outlives this object.
  ListFuture into_future() && { return Fields::call(client_, std::move(fields_), deadline_); }

 private:
  vantrel::korvi::MarketDataClient client_;
  Fields fields_;
  std::optional<vantrel::util::Duration> deadline_;
};

// What a builder's request yields: Ticks<T> or a vector of texts.
template <class Builder>
using Output = typename decltype(std::declval<Builder&&>().into_future())::value_type::value_type;

// The Python object of a result, the blocking wait for one and the awaitable
// of one. Instantiated once per output type in a generated source, so that
// the waits and the asyncio roads are compiled once, not once per endpoint.
template <class Out>
nb::object convert_output(Out&& out, ResultShape shape);
template <class Out>
nb::object block_on(asio::awaitable<std::expected<Out, vantrel::error::Error>> op, ResultShape shape,
                    ProgressWatch* watch = nullptr);
template <class Out>
nb::object resolve_output(asio::awaitable<std::expected<Out, vantrel::error::Error>> op, ResultShape shape);

// --------------------------------------------------------- argument binding

// The Python values of one call, by parameter position; `timeout_ms` and
// `progress` last. Unset handles stand for omitted arguments.
struct BoundArgs {
  std::vector<nb::handle> values;
  nb::handle timeout_ms;
  nb::handle progress;
};

// Fills `names` (required first) from positional and keyword arguments, with
// the interpreter's wording for missing, surplus, unexpected and doubled
// arguments, prefixed "MarketDataView.<method>()". `timeout_ms` is a keyword
// of every method but the `_builder` ones, `progress` of those whose
// request the library may split.
BoundArgs bind_arguments(const char* method, std::span<const char* const> names, std::size_t required,
                         const nb::args& args, const nb::kwargs& kwargs, bool takes_timeout = true,
                         bool takes_progress = false);

// A count of milliseconds as an unsigned 64-bit integer (OverflowError for a
// negative value, TypeError for a non-integer), with the parameter's note.
std::optional<std::uint64_t> timeout_arg(nb::handle value, const char* param = "timeout_ms");
bool flag_arg(nb::handle value, const char* param);
// An integer (or an object with __index__) in the signed 32-bit range:
// OverflowError "number too large/small to fit in target type" outside it,
// TypeError for a non-integer.
std::int32_t int32_arg(nb::handle value, const char* param);
// Anything the interpreter converts to a float (an int included); TypeError
// otherwise.
double float_arg(nb::handle value, const char* param);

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
    case ParamKind::Int:
      p.set_int(fields, int32_arg(value, p.name));
      break;
    case ParamKind::Float:
      p.set_float(fields, float_arg(value, p.name));
      break;
  }
}

template <class Fields>
struct Prepared {
  Fields fields;
  std::optional<std::uint64_t> timeout_ms;
  vantrel::util::progress::CounterPtr progress = nullptr;
};

// The most parameters of one method (the generator holds every row to it).
inline constexpr std::size_t kMaxParams = 24;

// `progress`, for a method that takes it, receives the argument's value.
template <class Fields>
Prepared<Fields> extract(const Method<Fields>& method, const nb::args& args, const nb::kwargs& kwargs,
                         nb::handle* progress = nullptr) {
  std::array<const char*, kMaxParams> names{};
  std::size_t required = 0;
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    names[i] = method.params[i].name;
    if (method.params[i].required) ++required;
  }
  BoundArgs bound =
      bind_arguments(method.name, std::span<const char* const>(names.data(), method.params.size()), required,
                     args, kwargs, true, method.progress);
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
  if (progress != nullptr) *progress = bound.progress;
  return out;
}

template <class Builder>
Builder assemble(const CoreClient& client, Prepared<typename Builder::Fields>&& prepared) {
  const auto& md = client.market_data();
  Builder builder = [&] {
    if constexpr (std::is_constructible_v<Builder, const vantrel::korvi::MarketDataClient&,
                                          typename Builder::Fields>) {
      return Builder(md, std::move(prepared.fields));
    } else {
      return Builder(md.state(), std::move(prepared.fields));
    }
  }();
  if (prepared.timeout_ms) {
    builder = std::move(builder).with_deadline(vantrel::util::Duration::from_millis(*prepared.timeout_ms));
  }
  if constexpr (requires { std::move(builder).with_progress(std::move(prepared.progress)); }) {
    if (prepared.progress) builder = std::move(builder).with_progress(std::move(prepared.progress));
  }
  return builder;
}

// The request as a future that owns its builder.
template <class Builder>
auto request_future(Builder builder) -> asio::awaitable<std::expected<Output<Builder>, vantrel::error::Error>> {
  co_return co_await std::move(builder).into_future();
}

// ---------------------------------------------------------------- methods

// The watch of a split request's bands, made from the call's `progress`
// argument; its counter goes with the request.
template <class Fields>
std::unique_ptr<ProgressWatch> band_watch(nb::handle progress, Prepared<Fields>& prepared) {
  std::unique_ptr<ProgressWatch> watch = ProgressWatch::of(progress, vantrel::util::progress::Unit::Bands);
  if (watch) prepared.progress = watch->counter();
  return watch;
}

// Tells `watch`, when there is one, the request pool of `core`, which its
// call takes its permits from.
inline void watch_permits(ProgressWatch* watch, const CoreClient& core) {
  if (watch != nullptr) watch->takes_permits_of(core.market_data().request_semaphore());
}

template <class Builder>
nb::object call_blocking(const MarketDataView& view, const Method<typename Builder::Fields>& method,
                         const nb::args& args, const nb::kwargs& kwargs) {
  nb::handle progress;
  Prepared<typename Builder::Fields> prepared = extract(method, args, kwargs, &progress);
  std::unique_ptr<ProgressWatch> watch = band_watch(progress, prepared);
  std::shared_ptr<CoreClient> core = view.core.blocking();
  watch_permits(watch.get(), *core);
  Builder builder = assemble<Builder>(*core, std::move(prepared));
  // The wait refuses inside a chunk handler before anything is sent.
  return block_on<Output<Builder>>(request_future(std::move(builder)), {method.result, method.column}, watch.get());
}

// In a forked child, a view that follows its client makes the client's
// replacement core client inside the awaitable, and builds the request on
// it there.
template <class Builder>
nb::object call_async(const MarketDataView& view, const Method<typename Builder::Fields>& method,
                      const nb::args& args, const nb::kwargs& kwargs) {
  using Out = Output<Builder>;
  nb::handle progress;
  Prepared<typename Builder::Fields> prepared = extract(method, args, kwargs, &progress);
  std::unique_ptr<ProgressWatch> watch = band_watch(progress, prepared);
  nb::object future;
  if (std::optional<Replacement> replacement = view.core.pending()) {
    CoreCall<Out> call = [prepared = std::move(prepared)](std::shared_ptr<CoreClient> core) mutable {
      Builder builder = assemble<Builder>(*core, std::move(prepared));
      return request_future(std::move(builder));
    };
    future = resolve_output<Out>(after_replacement<Out>(std::move(*replacement), std::move(call)),
                                 {method.result, method.column});
  } else {
    // A replacement's pool is not made yet: its reports then run outside
    // any pool's scope.
    watch_permits(watch.get(), *view.core.as_is());
    Builder builder = assemble<Builder>(*view.core.as_is(), std::move(prepared));
    future = resolve_output<Out>(request_future(std::move(builder)), {method.result, method.column});
  }
  return watch ? watch->follow(std::move(future)) : future;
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
  if (method.progress) out.push_back({"progress", kProgressType, "None"});
  return out;
}

template <class Builder>
void bind_view_methods(nb::class_<MarketDataView>& cls, const Method<typename Builder::Fields>& method) {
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
      nb::sig(async_sig), view_docs::async_doc(method.doc));
}

}  // namespace vantrel_py::view
