// The Python face of flat files: the `flat_files` namespace of a client with
// its pulls (a blocking and an awaitable form each, the shortcuts generated
// from the served-datasets table), the row list they return with its
// conversions, `Client.flatfile_to_path` for writing a day to disk, and the
// private day a Python writer (the command line's Parquet) fills a batch at
// a time.
//
// Arguments are read and parsed at call time in both forms, so a bad
// argument never becomes an awaitable. Blocking pulls run through
// run_blocking (interpreter lock released, refused inside a delivery
// handler); awaitable ones through the asyncio bridge, whose conversion runs
// on the blocking pool with the lock taken there.

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "flatfiles/arrow.hpp"
#include "flatfiles/batches.hpp"
#include "flatfiles/decoded_row.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/io_errno.hpp"
#include "flatfiles/scratch.hpp"
#include "flatfiles/staged_output.hpp"
#include "flatfiles/types.hpp"
#include "market_data/client.hpp"
#include "module.hpp"
#include "python/flatfile_shortcuts_generated.hpp"
#include "runtime/arrow_handoff.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/bridge_error.hpp"
#include "runtime/errors.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/progress_bridge.hpp"
#include "runtime/py_ref.hpp"
#include "testing/testing.hpp"
#include "util/quote.hpp"
#include "util/trust.hpp"

namespace vantrel_py {

namespace {

namespace ff = vantrel::flatfiles;
using ff::decoded_row::DecodedFlatFile;
using ff::format::FlatFileFormat;
using ff::types::ReqType;
using ff::types::SecType;
using vantrel::error::Error;
using vantrel::util::progress::CounterPtr;

// Holds the core client itself, not the Python Client: a namespace taken
// before Client.close keeps pulling afterwards. After Client.close it may
// hold the last reference, which goes without the interpreter lock (CoreRef),
// as close_impl lets it go, since runtime threads winding down may need the
// lock meanwhile.
struct FlatFilesNamespace {
  CoreRef client;
};

// One pull's rows, never changed after creation.
struct FlatFileRowList {
  DecodedFlatFile file;
};

constexpr const char* kNamespaceRepr =
    "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)";

// ---------------------------------------------------------------- arguments

std::string text_arg(nb::handle value, const char* method, const char* name) {
  if (!value.is_valid() || !nb::isinstance<nb::str>(value)) {
    throw nb::type_error(fmt::format("{}() argument '{}' must be str, not {}", method, name,
                                     nb::cast<std::string>(nb::type_name(value.type())))
                             .c_str());
  }
  return nb::cast<std::string>(value);
}

template <class T>
T parsed_or_raise(std::expected<T, std::string> parsed) {
  if (!parsed) errors::invalid_parameter_err(std::move(parsed.error())).raise();
  return *parsed;
}

struct Dataset {
  SecType sec;
  ReqType req;
};

Dataset parse_dataset(const std::string& sec, const std::string& req) {
  const SecType s = parsed_or_raise(ff::types::parse_sec_type(sec));
  return {s, parsed_or_raise(ff::types::parse_req_type(req))};
}

// request's three texts, all read before anything is parsed: a wrongly
// typed argument is a TypeError whatever the others hold.
struct RequestArgs {
  Dataset dataset;
  std::string date;
};

RequestArgs request_args(nb::handle sec_type, nb::handle req_type, nb::handle date, const char* method) {
  const std::string sec = text_arg(sec_type, method, "sec_type");
  const std::string req = text_arg(req_type, method, "req_type");
  std::string day = text_arg(date, method, "date");
  return {parse_dataset(sec, req), std::move(day)};
}

// The output must name a file: the empty path, a root, "." or ".." (after
// trailing separators and "." components) would send the final rename onto
// a directory, and a NUL byte would cut the path short. Refused before
// anything connects or touches the disk.
void require_file_name(const std::filesystem::path& path) {
  if (auto named = ff::format::require_file_name(path); !named) errors::to_py_err(std::move(named.error())).raise();
}

// ------------------------------------------------------ the request gate

// A private pull's `before_request`: a Python callable the download asks
// before each request it sends (a store's worker asks its span there). It
// is called on the runtime's blocking pool with the interpreter lock taken
// there, never under a core lock; what it raises refuses the request, ends
// the pull, and is raised by the pull as it came.
struct RequestGate {
  PyRef callable;
  std::mutex mutex;  // held for one store or take, never while waiting for the interpreter lock
  std::optional<BridgeError> raised;

  void keep(BridgeError error) {
    std::lock_guard lock(mutex);
    if (!raised) raised.emplace(std::move(error));
  }
  std::optional<BridgeError> take() {
    std::lock_guard lock(mutex);
    return std::exchange(raised, std::nullopt);
  }
};
using RequestGatePtr = std::shared_ptr<RequestGate>;

Error request_refused(std::string_view why) {
  return Error::Io{vantrel::error::IoError{vantrel::error::IoErrorKind::Interrupted,
                                           fmt::format("flat-file request not sent: {}", why)}};
}

// Called with the lock held; none for None.
RequestGatePtr gate_of(nb::handle before_request, const char* method) {
  if (!before_request.is_valid() || before_request.is_none()) return nullptr;
  if (!PyCallable_Check(before_request.ptr())) {
    throw nb::type_error(fmt::format("{}() argument 'before_request' must be callable", method).c_str());
  }
  auto gate = std::make_shared<RequestGate>();
  gate->callable = PyRef(nb::borrow(before_request));
  return gate;
}

vantrel::flatfiles::download::BeforeRequest before_request_of(const RequestGatePtr& gate) {
  if (!gate) return {};
  return [gate]() -> std::expected<void, Error> {
    GilAcquire gil;
    if (!gil.acquired()) return std::unexpected(request_refused("the interpreter is finalizing"));
    try {
      gate->callable.object()();
      return {};
    } catch (nb::python_error& e) {
      e.restore();
      gate->keep(BridgeError::fetch());
      return std::unexpected(request_refused("before_request raised"));
    } catch (const std::exception& e) {
      return std::unexpected(request_refused(e.what()));
    }
  };
}

// Runs a blocking pull; where its gate raised, raises that instead of the
// pull's error (a signal handler's, Ctrl-C's, still goes first). Needs the
// lock.
template <class F>
auto gated(const RequestGatePtr& gate, F&& pull) {
  try {
    return pull();
  } catch (nb::python_error& e) {
    if (gate && e.matches(PyExc_Exception)) {
      if (std::optional<BridgeError> raised = gate->take()) std::move(*raised).raise();
    }
    throw;
  }
}

// --------------------------------------------------------------- the roads

// Each road owns its client reference for as long as it runs.
asio::awaitable<std::expected<DecodedFlatFile, Error>> rows_road(
    std::shared_ptr<CoreClient> client, SecType sec, ReqType req, std::string date, CounterPtr progress,
    vantrel::flatfiles::download::BeforeRequest before_request = {}) {
  co_return co_await client->flatfile_request_decoded(sec, req, std::move(date), std::move(progress),
                                                      std::move(before_request));
}

asio::awaitable<std::expected<std::filesystem::path, Error>> file_road(std::shared_ptr<CoreClient> client,
                                                                       SecType sec, ReqType req, std::string date,
                                                                       std::filesystem::path path,
                                                                       FlatFileFormat format, CounterPtr progress) {
  co_return co_await client->flatfile_request(sec, req, std::move(date), std::move(path), format,
                                              std::move(progress));
}

// A pull's watch, made from its `progress` argument before anything runs.
std::unique_ptr<ProgressWatch> watch_of(nb::handle progress) {
  return ProgressWatch::of(progress, vantrel::util::progress::Unit::Bytes);
}

CounterPtr counter_of(const std::unique_ptr<ProgressWatch>& watch) { return watch ? watch->counter() : nullptr; }

// An awaitable pull's future, or with a watch the awaitable following it.
nb::object followed(nb::object future, const std::unique_ptr<ProgressWatch>& watch) {
  return watch ? watch->follow(std::move(future)) : future;
}

nb::object row_list_object(DecodedFlatFile&& file) { return nb::cast(FlatFileRowList{std::move(file)}); }

// The final path as text; bytes that are not UTF-8 become U+FFFD.
nb::object path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  PyObject* text = PyUnicode_DecodeUTF8(native.data(), static_cast<Py_ssize_t>(native.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  return nb::steal(text);
}

nb::object pull_blocking(const FlatFilesNamespace& ns, Dataset d, std::string date, nb::handle progress,
                         const RequestGatePtr& gate = nullptr) {
  std::unique_ptr<ProgressWatch> watch = watch_of(progress);
  std::shared_ptr<CoreClient> client = ns.client.blocking();
  DecodedFlatFile file = gated(gate, [&] {
    return run_blocking<DecodedFlatFile>(
        rows_road(std::move(client), d.sec, d.req, std::move(date), counter_of(watch), before_request_of(gate)),
        watch.get());
  });
  return row_list_object(std::move(file));
}

// In a forked child, a namespace that follows its client makes the client's
// replacement core client inside the awaitable.
asio::awaitable<std::expected<DecodedFlatFile, Error>> rows_road_of(const CoreRef& ref, Dataset d, std::string date,
                                                                    CounterPtr progress) {
  if (std::optional<Replacement> replacement = ref.pending()) {
    CoreCall<DecodedFlatFile> road = [d, date = std::move(date),
                                      progress = std::move(progress)](std::shared_ptr<CoreClient> client) mutable {
      return rows_road(std::move(client), d.sec, d.req, std::move(date), std::move(progress));
    };
    return after_replacement<DecodedFlatFile>(std::move(*replacement), std::move(road));
  }
  std::shared_ptr<CoreClient> client = ref.as_is();
  return rows_road(std::move(client), d.sec, d.req, std::move(date), std::move(progress));
}

nb::object pull_async(const FlatFilesNamespace& ns, Dataset d, std::string date, nb::handle progress) {
  std::unique_ptr<ProgressWatch> watch = watch_of(progress);
  nb::object future = resolve_then_convert<DecodedFlatFile>(
      rows_road_of(ns.client, d, std::move(date), counter_of(watch)),
      [](DecodedFlatFile&& file) { return row_list_object(std::move(file)); });
  return followed(std::move(future), watch);
}

// Everything flatfile_to_path checks at the call, in its order.
struct FileCall {
  Dataset dataset;
  std::string date;
  std::filesystem::path path;
  FlatFileFormat format;
  CoreRef client{nullptr};
  CounterPtr progress;
};

FileCall prepare_file_call(const Client& self, const char* method, nb::handle sec_type, nb::handle req_type,
                           nb::handle date, nb::handle path, nb::handle format) {
  const std::string sec = text_arg(sec_type, method, "sec_type");
  const std::string req = text_arg(req_type, method, "req_type");
  std::string day = text_arg(date, method, "date");
  std::string out = text_arg(path, method, "path");
  std::optional<std::string> fmt_name;
  if (format.is_valid() && !format.is_none()) fmt_name = text_arg(format, method, "format");

  FileCall call{};
  call.dataset = parse_dataset(sec, req);
  call.format = fmt_name ? parsed_or_raise(ff::format::parse_format(*fmt_name)) : FlatFileFormat::Csv;
  call.client = self.core_ref();
  call.date = std::move(day);
  call.path = std::filesystem::path(std::move(out));
  require_file_name(call.path);
  return call;
}

nb::object flatfile_to_path(const Client& self, nb::handle sec_type, nb::handle req_type, nb::handle date,
                            nb::handle path, nb::handle format, nb::handle progress) {
  FileCall c = prepare_file_call(self, "flatfile_to_path", sec_type, req_type, date, path, format);
  std::unique_ptr<ProgressWatch> watch = watch_of(progress);
  std::shared_ptr<CoreClient> client = c.client.blocking();
  std::filesystem::path written = run_blocking<std::filesystem::path>(
      file_road(std::move(client), c.dataset.sec, c.dataset.req, std::move(c.date), std::move(c.path), c.format,
                counter_of(watch)),
      watch.get());
  return path_text(written);
}

// As rows_road_of.
asio::awaitable<std::expected<std::filesystem::path, Error>> file_road_of(FileCall c) {
  if (std::optional<Replacement> replacement = c.client.pending()) {
    CoreCall<std::filesystem::path> road = [d = c.dataset, date = std::move(c.date), path = std::move(c.path),
                                            format = c.format, progress = std::move(c.progress)](
                                               std::shared_ptr<CoreClient> client) mutable {
      return file_road(std::move(client), d.sec, d.req, std::move(date), std::move(path), format,
                       std::move(progress));
    };
    return after_replacement<std::filesystem::path>(std::move(*replacement), std::move(road));
  }
  std::shared_ptr<CoreClient> client = c.client.as_is();
  return file_road(std::move(client), c.dataset.sec, c.dataset.req, std::move(c.date), std::move(c.path), c.format,
                   std::move(c.progress));
}

nb::object flatfile_to_path_async(const Client& self, nb::handle sec_type, nb::handle req_type, nb::handle date,
                                  nb::handle path, nb::handle format, nb::handle progress) {
  FileCall c = prepare_file_call(self, "flatfile_to_path_async", sec_type, req_type, date, path, format);
  std::unique_ptr<ProgressWatch> watch = watch_of(progress);
  c.progress = counter_of(watch);
  nb::object future = resolve_then_convert<std::filesystem::path>(
      file_road_of(std::move(c)), [](std::filesystem::path&& written) { return path_text(written); });
  return followed(std::move(future), watch);
}

// ------------------------------------------------------- the day in batches

// A downloaded day beside its final path, read a batch at a time into the
// output a Python writer fills through write() (a binary file for it): the
// Parquet road, whose memory is a batch and not the day. The day and the
// output go on discard() or when the object goes; the output reaches its
// path only by commit(). Its calls let the interpreter lock go while they
// decode or write, one at a time.
struct FlatFileDay {
  std::mutex mutex;
  ff::scratch::ScratchGuard raw;
  std::optional<ff::batches::DayBatches> batches;
  std::optional<ff::staged_output::StagedOutput> output;
  std::filesystem::path dest;
};

template <class T>
T value_or_raise(std::expected<T, Error> result) {
  if (!result) errors::to_py_err(std::move(result.error())).raise();
  return std::move(*result);
}

void raise_if_failed(std::expected<void, Error> result) {
  if (!result) errors::to_py_err(std::move(result.error())).raise();
}

FlatFileDay* flatfile_day(const Client& self, nb::handle sec_type, nb::handle req_type, nb::handle date,
                          nb::handle path, nb::handle progress, nb::handle before_request) {
  const char* method = "_flatfile_day";
  const std::string sec = text_arg(sec_type, method, "sec_type");
  const std::string req = text_arg(req_type, method, "req_type");
  std::string day = text_arg(date, method, "date");
  std::filesystem::path dest(text_arg(path, method, "path"));
  const Dataset d = parse_dataset(sec, req);
  require_file_name(dest);
  const RequestGatePtr gate = gate_of(before_request, method);
  std::unique_ptr<ProgressWatch> watch = watch_of(progress);
  std::shared_ptr<CoreClient> client = self.core_ref().blocking();
  auto out = std::make_unique<FlatFileDay>();
  out->dest = dest;
  out->raw = gated(gate, [&] {
    return run_blocking<ff::scratch::ScratchGuard>(
        client->flatfile_pull_beside(d.sec, d.req, std::move(day), dest, counter_of(watch), before_request_of(gate)),
        watch.get());
  });
  std::expected<void, Error> opened;
  {
    nb::gil_scoped_release released;
    auto batches = ff::batches::DayBatches::open(out->raw.path(), d.sec);
    if (batches) {
      out->batches.emplace(std::move(*batches));
      auto output = ff::staged_output::StagedOutput::create(dest);
      if (output)
        out->output.emplace(std::move(*output));
      else
        opened = std::unexpected(std::move(output.error()));
    } else {
      opened = std::unexpected(std::move(batches.error()));
    }
  }
  raise_if_failed(std::move(opened));
  return out.release();
}

nb::object day_next_table(FlatFileDay& self, std::size_t max_rows) {
  std::expected<std::optional<vantrel::arrow::RecordBatch>, Error> next;
  {
    nb::gil_scoped_release released;
    std::lock_guard lock(self.mutex);
    if (!self.batches || !self.output || !self.output->open())
      next = std::unexpected(ff::io_errno(EBADF, self.dest));
    else
      next = self.batches->next(max_rows);
  }
  std::optional<vantrel::arrow::RecordBatch> batch = value_or_raise(std::move(next));
  if (!batch) return nb::none();
  return arrow_handoff::record_batch_to_pyarrow_table(std::move(*batch));
}

std::size_t day_write(FlatFileDay& self, nb::handle data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  std::expected<void, Error> written;
  {
    nb::gil_scoped_release released;
    std::lock_guard lock(self.mutex);
    if (!self.output)
      written = std::unexpected(ff::io_errno(EBADF, self.dest));
    else
      written = self.output->write({static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)});
  }
  const auto len = static_cast<std::size_t>(view.len);
  PyBuffer_Release(&view);
  raise_if_failed(std::move(written));
  return len;
}

nb::object day_commit(FlatFileDay& self) {
  std::expected<void, Error> committed;
  {
    nb::gil_scoped_release released;
    std::lock_guard lock(self.mutex);
    if (!self.output)
      committed = std::unexpected(ff::io_errno(EBADF, self.dest));
    else
      committed = self.output->commit();
    self.batches.reset();
    self.raw.remove_now();
  }
  raise_if_failed(std::move(committed));
  return path_text(self.dest);
}

void day_discard(FlatFileDay& self) {
  nb::gil_scoped_release released;
  std::lock_guard lock(self.mutex);
  if (self.output) self.output->discard();
  self.batches.reset();
  self.raw.remove_now();
}

void bind_day_methods(nb::class_<FlatFileDay>& cls) {
  cls.def("next_table", &day_next_table, nb::arg("max_rows"),
          nb::sig("def next_table(self, max_rows: int) -> pyarrow.Table | None"),
          "The day's next rows, at most `max_rows`, as a pyarrow.Table of one batch; None after the last. The first "
          "call always gives one (a day without rows: a table of no columns).");
  cls.def("write", &day_write, nb::arg("data"), nb::sig("def write(self, data: typing.Any) -> int"),
          "Appends the bytes of `data` to the output; fails naming the output's path.");
  cls.def("flush", [](FlatFileDay&) {}, "Nothing to do: commit writes out what is buffered.");
  cls.def("writable", [](FlatFileDay&) { return true; });
  cls.def(
      "tell",
      [](FlatFileDay& self) {
        std::lock_guard lock(self.mutex);
        return self.output ? self.output->written() : 0;
      },
      "The bytes written so far.");
  // A writer closes its file when done; the output waits for commit.
  cls.def("close", [](FlatFileDay&) {}, "Nothing to do: the output waits for commit or discard.");
  cls.def_prop_ro("closed", [](FlatFileDay& self) {
    std::lock_guard lock(self.mutex);
    return !self.output || !self.output->open();
  });
  cls.def("commit", &day_commit, nb::sig("def commit(self) -> str"),
          "Puts the output at its path, complete, and lets the day go; returns the path.");
  cls.def("discard", &day_discard, "Removes the output and the day; the path is left as it was.");
  cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); });
  cls.def(
      "__exit__",
      [](FlatFileDay& self, nb::handle, nb::handle, nb::handle) {
        day_discard(self);
        return false;
      },
      nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());
}

// ------------------------------------------------------------ the row list

nb::object int_or_none(const std::optional<std::int32_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

nb::list row_list_to_list(const FlatFileRowList& self) {
  const auto& names = *self.file.column_names;
  // One key object per column, shared by every row's dict.
  std::vector<nb::str> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.emplace_back(n.data(), n.size());
  const nb::str k_symbol("symbol"), k_expiration("expiration"), k_strike("strike"), k_right("right");

  nb::list out;
  for (const auto& row : self.file.rows) {
    nb::dict d;
    d[k_symbol] = nb::str(row.symbol.data(), row.symbol.size());
    d[k_expiration] = int_or_none(row.expiration);
    d[k_strike] = row.strike ? nb::object(nb::float_(*row.strike)) : nb::none();
    d[k_right] = row.right ? nb::object(nb::str(&*row.right, 1)) : nb::none();
    const std::size_t n = std::min(row.values.size(), keys.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& v = row.values[i];
      d[keys[i]] = v.is_int() ? nb::object(nb::int_(v.as_int())) : nb::object(nb::float_(v.as_price()));
    }
    out.append(std::move(d));
  }
  return out;
}

nb::object row_list_to_arrow(const FlatFileRowList& self) {
  auto batch = ff::arrow::rows_to_arrow(self.file);
  if (!batch) errors::to_py_err(std::move(batch.error())).raise();
  return arrow_handoff::record_batch_to_pyarrow_table(std::move(*batch));
}

// ---------------------------------------------------------------- binding

// The signature of a pull: its parameters, then the keyword `progress`.
const char* pull_sig(const char* name, const char* params, const char* returns) {
  return kept(
      fmt::format("def {}(self, {}, *, progress: {} | None = None) -> {}", name, params, kProgressType, returns));
}

const char* with_progress_doc(const char* doc) {
  return kept(fmt::format("{} {}", doc, flatfiles_shortcuts::PROGRESS_DOC));
}

void bind_namespace_methods(nb::class_<FlatFilesNamespace>& cls) {
  cls.def(
      "request",
      [](const FlatFilesNamespace& self, nb::handle sec_type, nb::handle req_type, nb::handle date,
         nb::handle progress) {
        RequestArgs a = request_args(sec_type, req_type, date, "request");
        return pull_blocking(self, a.dataset, std::move(a.date), progress);
      },
      nb::arg("sec_type").none(), nb::arg("req_type").none(), nb::arg("date").none(), nb::kw_only(),
      nb::arg("progress").none() = nb::none(),
      nb::sig(pull_sig("request", "sec_type: str, req_type: str, date: str", "FlatFileRowList")),
      with_progress_doc("Decoded flat file of any served (`sec_type`, `req_type`) pair for `date` (YYYYMMDD)."));
  cls.def(
      "_request",
      [](const FlatFilesNamespace& self, nb::handle sec_type, nb::handle req_type, nb::handle date,
         nb::handle before_request) {
        RequestArgs a = request_args(sec_type, req_type, date, "_request");
        const RequestGatePtr gate = gate_of(before_request, "_request");
        return pull_blocking(self, a.dataset, std::move(a.date), nb::none(), gate);
      },
      nb::arg("sec_type").none(), nb::arg("req_type").none(), nb::arg("date").none(), nb::kw_only(),
      nb::arg("before_request").none() = nb::none(),
      "request, with `before_request` as Client._flatfile_day takes it (private).");
  cls.def(
      "request_async",
      [](const FlatFilesNamespace& self, nb::handle sec_type, nb::handle req_type, nb::handle date,
         nb::handle progress) {
        RequestArgs a = request_args(sec_type, req_type, date, "request_async");
        return pull_async(self, a.dataset, std::move(a.date), progress);
      },
      nb::arg("sec_type").none(), nb::arg("req_type").none(), nb::arg("date").none(), nb::kw_only(),
      nb::arg("progress").none() = nb::none(),
      nb::sig(pull_sig("request_async", "sec_type: str, req_type: str, date: str",
                       "typing.Awaitable[FlatFileRowList]")),
      with_progress_doc("Awaitable flat file of any served (`sec_type`, `req_type`) pair for `date` (YYYYMMDD)."));
  for (const auto& shortcut : flatfiles_shortcuts::SHORTCUTS) {
    const auto* s = &shortcut;
    cls.def(
        s->name,
        [s](const FlatFilesNamespace& self, nb::handle date, nb::handle progress) {
          return pull_blocking(self, {s->sec, s->req}, text_arg(date, s->name, "date"), progress);
        },
        nb::arg("date").none(), nb::kw_only(), nb::arg("progress").none() = nb::none(),
        nb::sig(pull_sig(s->name, "date: str", "FlatFileRowList")), s->doc);
    cls.def(
        s->async_name,
        [s](const FlatFilesNamespace& self, nb::handle date, nb::handle progress) {
          return pull_async(self, {s->sec, s->req}, text_arg(date, s->async_name, "date"), progress);
        },
        nb::arg("date").none(), nb::kw_only(), nb::arg("progress").none() = nb::none(),
        nb::sig(pull_sig(s->async_name, "date: str", "typing.Awaitable[FlatFileRowList]")), s->async_doc);
  }
  cls.def("__repr__", [](const FlatFilesNamespace&) { return kNamespaceRepr; });
  // The served pairs in the table's order, as ("STOCK", "EOD"): what the
  // package's own texts name (the command's refusal and help).
  nb::list served;
  for (const auto& shortcut : flatfiles_shortcuts::SHORTCUTS) {
    const std::string_view sec = ff::types::to_string(shortcut.sec);
    const std::string_view req = ff::types::to_string(shortcut.req);
    served.append(nb::make_tuple(nb::str(sec.data(), sec.size()), nb::str(req.data(), req.size())));
  }
  cls.attr("_served") = nb::tuple(served);
}

void bind_row_list_methods(nb::class_<FlatFileRowList>& cls) {
  cls.def("__len__", [](const FlatFileRowList& self) { return self.file.rows.size(); });
  cls.def("__bool__", [](const FlatFileRowList& self) { return !self.file.rows.empty(); });
  cls.def("__repr__",
          [](const FlatFileRowList& self) { return fmt::format("FlatFileRowList({} rows)", self.file.rows.size()); });
  cls.def("to_list", &row_list_to_list, nb::sig("def to_list(self) -> list[dict[str, typing.Any]]"),
          "One new dict per row, in file order: symbol, expiration, strike, right, then the file's columns.");
  cls.def("to_arrow", &row_list_to_arrow, nb::sig("def to_arrow(self) -> pyarrow.Table"),
          "The rows as one pyarrow.Table: the four contract columns, then the file's columns.");
  cls.def(
      "to_pandas",
      [](const FlatFileRowList& self) { return arrow_handoff::pyarrow_table_to_pandas(row_list_to_arrow(self)); },
      nb::sig("def to_pandas(self) -> pandas.DataFrame"), "The rows as a pandas.DataFrame (through to_arrow).");
  cls.def(
      "to_polars",
      [](const FlatFileRowList& self) { return arrow_handoff::pyarrow_table_to_polars(row_list_to_arrow(self)); },
      nb::sig("def to_polars(self) -> polars.DataFrame"), "The rows as a polars.DataFrame (through to_arrow).");
}

// ------------------------------------------------------------ test trust

// "host:port" with a port in 1..65535; the host may not be empty.
vantrel::util::trust::PinnedEndpoint endpoint_of(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  unsigned port = 0;
  bool ok = colon != std::string::npos && colon > 0 && colon + 1 < text.size() && text.size() - colon - 1 <= 5;
  for (std::size_t i = colon + 1; ok && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    port = port * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (!ok || port == 0 || port > 65535) {
    errors::to_py_err(Error::config_invalid("trust_policy", fmt::format("flat-file endpoint {} is not host:port",
                                                                        vantrel::util::quoted(text))))
        .raise();
  }
  return {text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

void install_or_raise(vantrel::util::trust::TrustPolicy policy) {
  auto installed = vantrel::util::trust::install_trust_policy(std::move(policy));
  if (!installed) errors::to_py_err(std::move(installed.error())).raise();
}

// The pin that was in force before the flat-file hook replaced it (there is
// one pin for every pinned service), put back by the forget hook.
struct SavedPin {
  bool saved = false;
  std::optional<vantrel::util::trust::SpkiPin> before;
  std::optional<vantrel::util::trust::SpkiPin> installed;
};
SavedPin& saved_pin() {
  static SavedPin cell;  // touched only with the interpreter lock held
  return cell;
}

}  // namespace

void register_flatfile_classes(nb::module_ m) {
  if (add_existing<FlatFilesNamespace>(m, "FlatFilesNamespace")) {
    add_existing<FlatFileRowList>(m, "FlatFileRowList");
    return;
  }
  nb::class_<FlatFilesNamespace> ns(m, "FlatFilesNamespace",
                                    "Flat-file pulls of one client (from `Client.flat_files`): each call downloads "
                                    "and decodes one day's file.");
  bind_namespace_methods(ns);
  add(m, "FlatFilesNamespace", ns);

  nb::class_<FlatFileRowList> rows(m, "FlatFileRowList",
                                   "The decoded rows of one flat-file pull, in file order. Reach single rows "
                                   "through to_list().");
  bind_row_list_methods(rows);
  add(m, "FlatFileRowList", rows);

  nb::class_<FlatFileDay> day(m, "_FlatFileDay",
                              "A downloaded day read a batch at a time into an output beside its path (private).");
  bind_day_methods(day);
}

nb::handle flat_files_namespace_type() { return nb::type<FlatFilesNamespace>(); }

void bind_client_flatfile_methods(nb::class_<Client>& cls) {
  cls.def_prop_ro(
      "flat_files", [](const Client& self) { return FlatFilesNamespace{self.core_ref()}; },
      nb::sig("def flat_files(self) -> FlatFilesNamespace"), "A new FlatFilesNamespace over this client; sends nothing.");
  const char* params = "sec_type: str, req_type: str, date: str, path: str, format: str | None = None";
  cls.def("flatfile_to_path", &flatfile_to_path, nb::arg("sec_type").none(), nb::arg("req_type").none(),
          nb::arg("date").none(), nb::arg("path").none(), nb::arg("format") = nb::none(), nb::kw_only(),
          nb::arg("progress").none() = nb::none(), nb::sig(pull_sig("flatfile_to_path", params, "str")),
          with_progress_doc("Write the day's flat file to `path` as csv (default), json, jsonl/ndjson or html; the "
                            "format's extension is added when `path` has none. Returns the final path."));
  cls.def("flatfile_to_path_async", &flatfile_to_path_async, nb::arg("sec_type").none(), nb::arg("req_type").none(),
          nb::arg("date").none(), nb::arg("path").none(), nb::arg("format") = nb::none(), nb::kw_only(),
          nb::arg("progress").none() = nb::none(),
          nb::sig(pull_sig("flatfile_to_path_async", params, "typing.Awaitable[str]")),
          with_progress_doc("Awaitable flatfile_to_path: yields the final path."));
  cls.def("_flatfile_day", &flatfile_day, nb::arg("sec_type").none(), nb::arg("req_type").none(),
          nb::arg("date").none(), nb::arg("path").none(), nb::kw_only(), nb::arg("progress").none() = nb::none(),
          nb::arg("before_request").none() = nb::none(), nb::rv_policy::take_ownership,
          "The day downloaded beside `path`, its place prepared as flatfile_to_path's, for a writer of the "
          "caller's own: a _FlatFileDay (private). `before_request`: a callable asked before each request the "
          "download sends, retries included; what it raises ends the download and is raised as it came.");
}

namespace testing {

void add_flatfile_functions(nb::module_ t) {
  // Keeps what the other hooks installed (roots, streaming names); the pin
  // is shared, so the one in force before is kept aside for the forget hook.
  t.def(
      "trust_flatfile_pin",
      [](std::vector<std::string> endpoints, std::string pin_hex) {
        namespace trust = vantrel::util::trust;
        trust::TrustPolicy policy;
        if (auto current = trust::current_trust_policy()) policy = current->policy();
        auto pin = trust::parse_spki_pin(pin_hex);
        if (!pin) {
          errors::to_py_err(Error::config_invalid("trust_policy", "the SPKI SHA-256 pin must be 64 hexadecimal digits"))
              .raise();
        }
        std::vector<trust::PinnedEndpoint> walk;
        std::vector<std::string> hosts;
        for (const auto& text : endpoints) {
          walk.push_back(endpoint_of(text));
          if (std::find(hosts.begin(), hosts.end(), walk.back().host) == hosts.end()) hosts.push_back(walk.back().host);
        }
        const bool first = policy.flatfile_hosts.empty();
        const auto before = policy.spki_sha256_pin;
        policy.flatfile_hosts = std::move(hosts);
        policy.flatfile_endpoints = std::move(walk);
        policy.spki_sha256_pin = pin;
        install_or_raise(std::move(policy));
        if (first) saved_pin() = {true, before, pin};
        saved_pin().installed = pin;
      },
      nb::arg("endpoints"), nb::arg("pin"),
      "Walk these flat-file endpoints (\"host:port\" texts, in order) and accept their hosts when the leaf key's "
      "SHA-256 SubjectPublicKeyInfo digest is `pin` (64 hex digits), for every later connection. Logs a WARN.");
  t.def(
      "forget_flatfile_trust",
      [] {
        namespace trust = vantrel::util::trust;
        auto current = trust::current_trust_policy();
        if (!current) return;
        trust::TrustPolicy policy = current->policy();
        if (policy.flatfile_hosts.empty()) return;
        policy.flatfile_hosts.clear();
        policy.flatfile_endpoints.clear();
        // A pin installed since (by the streaming hook) stays.
        if (saved_pin().saved && policy.spki_sha256_pin == saved_pin().installed) {
          policy.spki_sha256_pin = saved_pin().before;
        }
        saved_pin() = {};
        if (policy.streaming_hosts.empty()) policy.spki_sha256_pin.reset();
        if (policy.extra_root_pems.empty() && policy.streaming_hosts.empty()) {
          trust::restore_production_trust();
          return;
        }
        install_or_raise(std::move(policy));
      },
      "Drop the flat-file endpoints and names, and put back the pin in force before trust_flatfile_pin.");
}

}  // namespace testing

}  // namespace vantrel_py
