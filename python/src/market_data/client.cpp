// Client, AsyncClient and MarketDataClient: the three Python faces of one
// connected core client, and the MarketDataView they hand out.

#include "market_data/client.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "auth/creds.hpp"
#include "client/stream_surface.hpp"
#include "client/streaming_state.hpp"
#include "config/config_class.hpp"
#include "module.hpp"
#include "python/async_surface_generated.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/delivery_depth.hpp"
#include "runtime/errors.hpp"
#include "runtime/gc_slots.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/py_ref.hpp"
#include "runtime/runtime_cell.hpp"
#include "strave/io_loop/io_loop.hpp"
#include "testing/testing.hpp"
#include "types/coerce.hpp"
#include "util/secret_traces.hpp"
#include "util/trust.hpp"

namespace vantrel_py {

namespace creds = vantrel::auth::creds;
using vantrel::config::DirectConfig;

namespace {

// ---------------------------------------------------------------- arguments



bool absent(nb::handle value) { return !value.is_valid() || value.is_none(); }

std::optional<std::string> optional_text(nb::handle value, const char* method, const char* name) {
  if (absent(value)) return std::nullopt;
  if (!nb::isinstance<nb::str>(value)) coerce::wrong_type(method, name, "str or None", value);
  return nb::cast<std::string>(value);
}

std::string required_text(nb::handle value, const char* method, const char* name) {
  if (absent(value) || !nb::isinstance<nb::str>(value)) coerce::wrong_type(method, name, "str", value);
  return nb::cast<std::string>(value);
}

std::optional<nb::handle> optional_config(nb::handle value, const char* method) {
  if (absent(value)) return std::nullopt;
  if (!is_config(value)) coerce::wrong_type(method, "config", "Config or None", value);
  return value;
}

void require_credentials(nb::handle value, const char* method, const char* name) {
  if (absent(value) || !is_credentials(value)) coerce::wrong_type(method, name, "Credentials", value);
}

void require_config(nb::handle value, const char* method) {
  if (absent(value) || !is_config(value)) coerce::wrong_type(method, "config", "Config", value);
}

// A login URL or market-data host still at a placeholder can only fail, and
// the login would first wait out its retries: refused before any of it,
// naming the variable to set. A configuration the connect refuses anyway
// is left to that refusal, which comes first.
void refuse_placeholder_hosts(const DirectConfig& config) {
  auto validated = config.validate();
  if (!validated) return;
  if (auto why = vantrel::config::placeholder_service_setting(*validated)) {
    errors::config_err(std::move(*why)).raise();
  }
}


// The secret texts go straight from the str's UTF-8 buffer into a wiped
// SecretString, never through a std::string.
creds::SecretString secret_of(nb::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return creds::SecretString(std::string_view(data, static_cast<std::size_t>(size)));
}

// ------------------------------------------------------------------ Client

constexpr const char* kMissingSource =
    "no authentication argument given \u2014 pass api_key=..., the email=... and password=... pair, or "
    "credentials=...";
constexpr const char* kConflict =
    "conflicting authentication arguments \u2014 pass exactly one of api_key, the email/password pair, or "
    "credentials";
constexpr const char* kIncompletePair = "email/password authentication needs both email= and password=";

creds::Credentials pick_credentials(nb::handle credentials, nb::handle api_key, nb::handle email,
                                    nb::handle password) {
  const bool has_creds = !absent(credentials), has_key = !absent(api_key), has_email = !absent(email),
             has_password = !absent(password);
  if (has_email) {
    if (has_key || has_creds) errors::config_err(kConflict).raise();
    if (!has_password) errors::config_err(kIncompletePair).raise();
    Py_ssize_t size = 0;
    const char* address = PyUnicode_AsUTF8AndSize(email.ptr(), &size);
    if (address == nullptr) throw nb::python_error();
    return creds::Credentials::create(std::string_view(address, static_cast<std::size_t>(size)), secret_of(password))
        .with_origin(in_code("Client"));
  }
  const int sources = int(has_creds) + int(has_key) + int(has_password);
  if (sources == 0) errors::config_err(kMissingSource).raise();
  if (sources > 1) errors::config_err(kConflict).raise();
  if (has_key) return creds::Credentials::api_key(secret_of(api_key)).with_origin(in_code("Client", true));
  if (has_password) errors::config_err(kIncompletePair).raise();
  return credentials_copy(credentials);
}

nb::object wrap_client(std::shared_ptr<CoreClient> core) {
  return nb::cast(new Client(std::move(core)), nb::rv_policy::take_ownership);
}

Client& as_client(nb::handle obj) { return nb::cast<Client&>(obj); }

void client_init(Client* self, nb::args args, nb::kwargs kwargs) {
  static constexpr const char* kMethod = "Client";
  // Client(credentials=None, config=None, *, api_key=None, email=None,
  //        password=None, market_data_type=None, streaming_type=None)
  static constexpr std::array<const char*, 2> kPositional{"credentials", "config"};
  static constexpr std::array<const char*, 7> kNames{"credentials",      "config",        "api_key", "email",
                                                     "password",         "market_data_type", "streaming_type"};
  std::array<nb::handle, 7> values{};
  if (args.size() > kPositional.size()) {
    throw nb::type_error(fmt::format("{}() takes at most {} positional arguments ({} given)", kMethod,
                                     kPositional.size(), args.size())
                             .c_str());
  }
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto [key, value] : kwargs) {
    const std::string name = nb::cast<std::string>(key);
    std::size_t i = 0;
    while (i < kNames.size() && name != kNames[i]) ++i;
    if (i == kNames.size()) {
      throw nb::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", kMethod, name).c_str());
    }
    if (values[i].is_valid()) {
      throw nb::type_error(fmt::format("{}() got multiple values for argument '{}'", kMethod, name).c_str());
    }
    values[i] = value;
  }
  auto [credentials, config, api_key, email, password, md_type, st_type] = values;
  if (!absent(credentials) && !is_credentials(credentials)) {
    coerce::wrong_type(kMethod, "credentials", "Credentials or None", credentials);
  }
  auto cfg = optional_config(config, kMethod);
  (void)optional_text(api_key, kMethod, "api_key");
  (void)optional_text(email, kMethod, "email");
  (void)optional_text(password, kMethod, "password");
  auto md = optional_text(md_type, kMethod, "market_data_type");
  auto st = optional_text(st_type, kMethod, "streaming_type");

  creds::Credentials picked = pick_credentials(credentials, api_key, email, password);
  DirectConfig effective = resolve_direct_config(cfg, std::move(md), std::move(st));
  new (self) Client(Client::connect_blocking(std::move(picked), std::move(effective)));
}

nb::object client_from_env(nb::handle config, nb::handle market_data_type, nb::handle streaming_type) {
  auto cfg = optional_config(config, "from_env");
  auto md = optional_text(market_data_type, "from_env", "market_data_type");
  auto st = optional_text(streaming_type, "from_env", "streaming_type");
  creds::Credentials credentials = errors::or_raise(creds::Credentials::from_env());
  DirectConfig effective = resolve_direct_config(cfg, std::move(md), std::move(st));
  return wrap_client(Client::connect_blocking(std::move(credentials), std::move(effective)));
}

// The from_file of the three clients: the two-line credentials file, then
// the given configuration (or the production one), connected blocking.
std::shared_ptr<CoreClient> blocking_from_file(nb::handle path, nb::handle config) {
  const std::string file = required_text(path, "from_file", "path");
  auto cfg = optional_config(config, "from_file");
  creds::Credentials credentials = errors::or_raise(creds::Credentials::from_file(file));
  DirectConfig effective = resolve_direct_config(cfg, std::nullopt, std::nullopt);
  return Client::connect_blocking(std::move(credentials), std::move(effective));
}

nb::object client_from_file(nb::handle path, nb::handle config) { return wrap_client(blocking_from_file(path, config)); }

// The constructor of AsyncClient and MarketDataClient: both arguments
// required, the configuration resolved, connected blocking.
std::shared_ptr<CoreClient> blocking_from_arguments(nb::handle creds_obj, nb::handle config_obj, const char* cls) {
  require_credentials(creds_obj, cls, "creds");
  require_config(config_obj, cls);
  DirectConfig config = resolve_direct_config(config_obj, std::nullopt, std::nullopt);
  creds::Credentials credentials = credentials_copy(creds_obj);
  return Client::connect_blocking(std::move(credentials), std::move(config));
}

nb::object client_from_dotenv(nb::handle path, nb::handle config, nb::handle market_data_type,
                              nb::handle streaming_type) {
  const std::string file = required_text(path, "from_dotenv", "path");
  auto cfg = optional_config(config, "from_dotenv");
  auto md = optional_text(market_data_type, "from_dotenv", "market_data_type");
  auto st = optional_text(streaming_type, "from_dotenv", "streaming_type");
  creds::Credentials credentials = errors::or_raise(creds::Credentials::from_dotenv(file));
  DirectConfig effective = cfg ? resolve_direct_config(cfg, std::move(md), std::move(st))
                               : apply_env_overrides(errors::or_raise(DirectConfig::from_dotenv(file)), std::move(md),
                                                     std::move(st));
  return wrap_client(Client::connect_blocking(std::move(credentials), std::move(effective)));
}

std::string client_repr(const Client& self) {
  if (self.closed()) return "Client(closed)";
  std::shared_ptr<CoreClient> core = self.current_core();
  bool streaming = false;
  {
    // is_streaming takes the session lock, which a start holds through its
    // login (which logs through Python).
    ReleasedLock unlocked;
    streaming = core->is_streaming();
    core.reset();
  }
  return fmt::format("Client(market_data=connected, {})", streaming ? "streaming=connected" : "streaming=none");
}

nb::list subscription_info(const Client& self) {
  std::shared_ptr<CoreClient> core = self.current_core();
  static constexpr std::array<const char*, 4> kClasses{"stock", "options", "indices", "interest_rate"};
  const auto labels = core->subscription_info();
  nb::list out;
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    out.append(nb::make_tuple(kClasses[i], nb::str(labels[i].data(), labels[i].size())));
  }
  return out;
}

// The request semaphore has one permit per channel of the pool, whose size
// connect worked out once from the configured limit or the login's tier.
std::size_t max_concurrent_requests(const Client& self) {
  return self.current_core()->market_data().pool().size();
}

// Who this client's requests count against, for vantrel.dask's leases:
// the identity of its credentials (never the secret) and what the account
// may hold open at once.
nb::tuple account(const Client& self) {
  std::shared_ptr<CoreClient> core = self.current_core();
  return nb::make_tuple(vantrel::auth::creds::account_identity(core->credentials()),
                        core->market_data().account_allowance());
}

std::string session_uuid(const Client& self) {
  std::shared_ptr<CoreClient> core = self.client_arc();
  return run_blocking<std::string>(core->session_uuid());
}

// An awaitable that runs the close on the blocking pool, so the event-loop
// thread never waits for the drain, and resolves to `result`. The captures
// are PyRefs: a cancelled road drops them on a thread without the
// interpreter lock.
nb::object closing_with(nb::object client, nb::object result) {
  return resolve_on_pool([client = PyRef(std::move(client)), result = PyRef(std::move(result))]() mutable {
    as_client(client.get()).close_impl();
    return std::move(result).take();
  });
}

// ------------------------------------------------------------- AsyncClient

struct AsyncClient {
  nb::object client;  // a Python Client
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string attribute_name(nb::handle name) {
  if (!nb::isinstance<nb::str>(name)) coerce::wrong_type("__getattr__", "name", "str", name);
  return nb::cast<std::string>(name);
}

nb::object async_getattr(AsyncClient& self, nb::handle name_obj) {
  const std::string name = attribute_name(name_obj);
  nb::object client = self.client;
  if (name.size() >= 6 && name.ends_with("_async")) {
    nb::object view = client.attr("market_data");
    if (nb::hasattr(view, name.c_str())) return view.attr(name.c_str());
    nb::object files = client.attr("flat_files");
    if (nb::hasattr(files, name.c_str())) return files.attr(name.c_str());
    return client.attr(name.c_str());
  }
  if (one_of(async_surface::kClientAttributes, name)) return client.attr(name.c_str());
  if (one_of(async_surface::kStreamLifecycle, name)) return client.attr("stream").attr(name.c_str());
  throw nb::attribute_error(fmt::format("AsyncClient surfaces only `*_async` market-data methods plus streaming "
                                        "lifecycle helpers; `{}` is not on the async surface. Use `Client` for the "
                                        "synchronous market-data methods.",
                                        name)
                                .c_str());
}

// dir() of an AsyncClient: its own names and every name async_getattr
// forwards, read off the classes it forwards to rather than their objects, so
// a closed client lists them too.
nb::list async_dir(nb::handle self) {
  nb::set names;
  for (nb::handle name : nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__dir__")(self)) {
    names.add(name);
  }
  for (nb::handle target : {nb::type<MarketDataView>(), flat_files_namespace_type(), nb::type<Client>()}) {
    nb::object listed = nb::steal(PyObject_Dir(target.ptr()));
    if (!listed.is_valid()) throw nb::python_error();
    for (nb::handle name : listed) {
      if (nb::cast<std::string>(name).ends_with("_async")) names.add(name);
    }
  }
  for (auto name : async_surface::kClientAttributes) names.add(nb::str(name.data(), name.size()));
  for (auto name : async_surface::kStreamLifecycle) names.add(nb::str(name.data(), name.size()));
  return nb::steal<nb::list>(PySequence_List(names.ptr()));
}

nb::object async_client_object(std::shared_ptr<CoreClient> core) {
  return nb::cast(new AsyncClient{wrap_client(std::move(core))}, nb::rv_policy::take_ownership);
}

nb::object async_connect(nb::handle creds_obj, nb::handle config_obj) {
  DirectConfig config = config_copy(config_obj);
  runtime_from_config(config.runtime);
  register_async_runtime();
  refuse_placeholder_hosts(config);
  creds::Credentials credentials = credentials_copy(creds_obj);
  return resolve_then_convert<CoreClient>(CoreClient::connect(std::move(credentials), std::move(config)),
                                          [](CoreClient&& core) {
                                            return async_client_object(std::make_shared<CoreClient>(std::move(core)));
                                          });
}

// ------------------------------------------------------- MarketDataClient

struct MarketDataClient {
  nb::object client;  // a Python Client
};

// ------------------------------------------------- the cycle collector

// AsyncClient and MarketDataClient show the collector their Python Client.
// They are never cleared: every cycle through one runs through its client,
// whose clear ends it (client_gc.cpp).
PyType_Slot kAsyncClientSlots[] = {gc_slots::traverse_field<AsyncClient, &AsyncClient::client>(), {0, nullptr}};
PyType_Slot kMarketDataClientSlots[] = {gc_slots::traverse_field<MarketDataClient, &MarketDataClient::client>(),
                                        {0, nullptr}};

constexpr std::array<std::string_view, 17> kStraveTouchingMethods{
    "start_streaming", "stop_streaming", "shutdown",         "reconnect",           "is_streaming",
    "batches",         "await_drain",    "subscribe",        "subscribe_many",      "unsubscribe",
    "unsubscribe_many", "active_subscriptions", "active_full_subscriptions", "dropped_event_count",
    "panic_count",     "streaming",      "stream"};

nb::object market_data_getattr(MarketDataClient& self, nb::handle name_obj) {
  const std::string name = attribute_name(name_obj);
  if (one_of(kStraveTouchingMethods, name)) {
    throw nb::attribute_error(fmt::format("MarketDataClient is the standalone market-data surface and does not "
                                          "expose `{}`. Use StreamingClient(creds, config) for streaming, or "
                                          "Client(creds, config) for the unified handle.",
                                          name)
                                  .c_str());
  }
  nb::object view = self.client.attr("market_data");
  if (nb::hasattr(view, name.c_str())) return view.attr(name.c_str());
  return self.client.attr(name.c_str());
}

nb::object market_data_client_object(std::shared_ptr<CoreClient> core) {
  return nb::cast(new MarketDataClient{wrap_client(std::move(core))}, nb::rv_policy::take_ownership);
}

constexpr const char* kClientDoc =
    "Client(credentials=None, config=None, *, api_key=None, email=None, password=None, market_data_type=None, "
    "streaming_type=None)\n--\n\n"
    "The unified client. Constructing one logs in and opens the market-data channel pool at once; pass exactly\n"
    "one authentication source: api_key, the email/password pair, or a Credentials object.";

constexpr const char* kAsyncClientDoc =
    "AsyncClient(creds, config)\n--\n\n"
    "The asyncio face of the unified client: *_async market-data methods and the streaming lifecycle helpers.\n"
    "Use `await AsyncClient.connect(creds, config)` inside a running event loop.";

constexpr const char* kMarketDataClientDoc =
    "MarketDataClient(creds, config)\n--\n\n"
    "The market-data-only client: the endpoint methods directly on the object, no streaming.";

constexpr const char* kMarketDataViewDoc =
    "The market-data namespace returned by `client.market_data`. It holds a cheap shared clone of the inner\n"
    "unified client; making one performs no authentication exchange and changes no streaming state. Every\n"
    "market-data endpoint method (blocking, _async and _builder) is generated onto it from one endpoint table.";

// `with` and `async with` for a client class: `close(self)` ends it;
// `aexit(self)` gives the awaitable `__aexit__` returns.
template <class T, class Close, class AsyncExit>
void bind_context_protocol(nb::class_<T>& cls, const char* name, Close close, AsyncExit aexit) {
  cls.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig(kept(fmt::format("def __enter__(self) -> {}", name))));
  cls.def(
      "__exit__",
      [close](T& self, nb::handle, nb::handle, nb::handle) {
        close(self);
        return false;
      },
      nb::arg("_exc_type") = nb::none(), nb::arg("_exc_value") = nb::none(), nb::arg("_traceback") = nb::none(),
      nb::sig(kExitSignature));
  cls.def(
      "__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
      nb::sig(kept(fmt::format("def __aenter__(self) -> typing.Awaitable[{}]", name))));
  cls.def(
      "__aexit__", [aexit](nb::handle self, nb::handle, nb::handle, nb::handle) { return aexit(self); },
      nb::arg("_exc_type") = nb::none(), nb::arg("_exc_value") = nb::none(), nb::arg("_traceback") = nb::none(),
      nb::sig(kAsyncExitSignature));
}

}  // namespace

// ------------------------------------------------------------ Client core

std::shared_ptr<CoreClient> Client::connect_blocking(creds::Credentials credentials, DirectConfig config) {
  runtime_from_config(config.runtime);
  register_async_runtime();
  // The refusal inside a delivery handler comes first, as for every blocking call.
  refuse_inside_delivery_handler();
  refuse_placeholder_hosts(config);
  CoreClient core = run_blocking<CoreClient>(CoreClient::connect(std::move(credentials), std::move(config)));
  return std::make_shared<CoreClient>(std::move(core));
}

Client::~Client() {
  core_->let_go_inherited_callable();
  Registration left = callback_slot_->take();
}

std::shared_ptr<CoreClient> Client::core_now() const { return core_->now(); }

std::shared_ptr<CoreClient> Client::current_core() const {
  std::shared_ptr<CoreClient> core = core_now();
  if (!core) throw nb::builtin_exception(nb::exception_type::runtime_error, kClosedClient);
  return core;
}

std::shared_ptr<CoreClient> Client::client_arc() const { return core_ref().blocking(); }

bool Client::closed() const { return core_->now() == nullptr; }

void Client::close_impl() {
  std::shared_ptr<CoreClient> core = core_->take();
  if (!core) return;
  bool drained = true;
  std::shared_ptr<const std::atomic<bool>> io_ended;
  {
    // The stop, the drain wait and the release of what may be the last
    // reference to the core client (its channels close) run without the
    // interpreter lock: the dispatcher needs it to finish its pass, and
    // runtime threads logging meanwhile need it too.
    ReleasedLock unlocked;
    {
      // The live session's own end, for the warning: its reference is let
      // go at once, so the session's state alone outlives the close.
      if (auto live = core->streaming_state()->live()) {
        io_ended = std::shared_ptr<const std::atomic<bool>>(live->shared(), &live->shared()->io_ended);
      }
      vantrel::client::StreamSurface surface(*core);
      // Asked before the stop: afterwards no session is current.
      const bool on_dispatcher = surface.current_thread_is_dispatcher();
      core->close();
      // A dispatcher that a session's exit (or an earlier close) already gave
      // up on is not waited for a second time.
      if (!on_dispatcher) drained = surface.await_drain_of_close(std::chrono::milliseconds(kCloseDrainLimitMs));
    }
    core.reset();
  }
  // Dropped here, with the interpreter lock held and outside the slot lock.
  Registration released = callback_slot_->take();
  released.reset();
  if (!drained) {
    // What did not end: the I/O thread (a server holding it) or, once it
    // has, the delivery to the callback.
    const char* left = io_ended && !io_ended->load() ? "the streaming I/O thread has not ended"
                                                      : "the streaming consumer callback may still be firing";
    nb::module_::import_("warnings")
        .attr("warn")(fmt::format("client close drain timed out after {}ms; {}.", kCloseDrainLimitMs, left),
                      nb::handle(PyExc_RuntimeWarning), nb::arg("stacklevel") = 2);
  }
}

void register_client_classes(nb::module_ m) {
  if (add_existing<Client>(m, "Client")) {
    add_existing<MarketDataView>(m, "MarketDataView");
    register_stream_view_class(m);
    register_record_batch_stream_class(m);
    return;
  }
  nb::class_<Client> client(m, "Client", kClientDoc, nb::type_slots(client_gc_slots()));
  client.def("__init__", &client_init,
             nb::sig("def __init__(self, credentials: Credentials | None = None, config: Config | None = None, *, "
                     "api_key: str | None = None, email: str | None = None, password: str | None = None, "
                     "market_data_type: str | None = None, streaming_type: str | None = None) -> None"));
  client.def_static(
      "from_env",
      [](nb::handle config, nb::handle md, nb::handle st) { return client_from_env(config, md, st); },
      nb::arg("config") = nb::none(), nb::kw_only(), nb::arg("market_data_type") = nb::none(),
      nb::arg("streaming_type") = nb::none(),
      nb::sig("def from_env(config: Config | None = None, *, market_data_type: str | None = None, "
              "streaming_type: str | None = None) -> Client"),
      "Connect with the API key of ORVALIS_API_KEY.");
  client.def_static(
      "from_dotenv",
      [](nb::handle path, nb::handle config, nb::handle md, nb::handle st) {
        return client_from_dotenv(path, config, md, st);
      },
      nb::arg("path"), nb::arg("config") = nb::none(), nb::kw_only(), nb::arg("market_data_type") = nb::none(),
      nb::arg("streaming_type") = nb::none(),
      nb::sig("def from_dotenv(path: str, config: Config | None = None, *, market_data_type: str | None = None, "
              "streaming_type: str | None = None) -> Client"),
      "Connect with the credentials (and, without config, the settings) of a .env file.");
  client.def_static(
      "from_file", [](nb::handle path, nb::handle config) { return client_from_file(path, config); },
      nb::arg("path"), nb::arg("config") = nb::none(), nb::sig("def from_file(path: str, config: Config | None = None) -> Client"),
      "Connect with the e-mail and password of a two-line file.");
  client.def_prop_ro(
      "market_data", [](const Client& self) { return MarketDataView{self.core_ref()}; },
      "A new MarketDataView over this client; sends nothing.");
  bind_client_streaming_methods(client);
  bind_client_flatfile_methods(client);
  client.def("session_uuid", &session_uuid, nb::sig("def session_uuid(self) -> str"),
             "The current session id, as the latest session refresh left it.");
  client.def_prop_ro("max_concurrent_requests", &max_concurrent_requests,
                     nb::sig("def max_concurrent_requests(self) -> int"),
                     "The most market-data requests this client keeps in flight at once: the configured "
                     "max_concurrent_requests, or the allowance of the login's subscription tier.");
  client.def("_account", &account, nb::sig("def _account(self) -> tuple[str, int]"));
  client.def("subscription_info", &subscription_info, nb::sig("def subscription_info(self) -> list[tuple[str, str]]"),
             "The account's tier per asset class: stock, options, indices, interest_rate.");
  client.def(
      "close", [](Client& self) { self.close_impl(); }, nb::sig("def close(self) -> None"),
      "Stop streaming, wait for the delivery to drain and release the callback. Idempotent.");
  bind_context_protocol(
      client, "Client", [](Client& self) { self.close_impl(); },
      [](nb::handle self) { return closing_with(nb::borrow(self), nb::bool_(false)); });
  client.def("__repr__", &client_repr);
  add(m, "Client", client);

  nb::class_<MarketDataView> view(m, "MarketDataView", kMarketDataViewDoc);
  bind_market_data_view_methods(view);
  add(m, "MarketDataView", view);
  register_stream_view_class(m);
  register_record_batch_stream_class(m);
}

void register_async_client_classes(nb::module_ m) {
  if (add_existing<AsyncClient>(m, "AsyncClient")) {
    register_streaming_client_class(m);
    add_existing<MarketDataClient>(m, "MarketDataClient");
    register_streaming_session_class(m);
    return;
  }
  nb::class_<AsyncClient> async_client(m, "AsyncClient", kAsyncClientDoc,
                                       nb::type_slots(kAsyncClientSlots));
  async_client.def(
      "__init__",
      [](AsyncClient* self, nb::handle creds_obj, nb::handle config_obj) {
        new (self) AsyncClient{wrap_client(blocking_from_arguments(creds_obj, config_obj, "AsyncClient"))};
      },
      nb::arg("creds").none(), nb::arg("config").none(), nb::sig("def __init__(self, creds: Credentials, config: Config) -> None"));
  async_client.def_static(
      "connect",
      [](nb::handle creds_obj, nb::handle config_obj) {
        require_credentials(creds_obj, "connect", "creds");
        require_config(config_obj, "connect");
        return async_connect(creds_obj, config_obj);
      },
      nb::arg("creds").none(), nb::arg("config").none(),
      nb::sig("def connect(creds: Credentials, config: Config) -> typing.Awaitable[AsyncClient]"),
      "An awaitable that logs in without blocking the running loop.");
  async_client.def_static(
      "from_file",
      [](nb::handle path, nb::handle config_obj) { return async_client_object(blocking_from_file(path, config_obj)); },
      nb::arg("path").none(), nb::arg("config") = nb::none(),
      nb::sig("def from_file(path: str, config: Config | None = None) -> AsyncClient"),
      "Log in, blocking, with the e-mail and password of a two-line file; the settings of config or the "
      "environment.");
  async_client.def_static(
      "connect_from_file",
      [](nb::handle path, nb::handle config_obj) {
        const std::string file = required_text(path, "connect_from_file", "path");
        auto cfg = optional_config(config_obj, "connect_from_file");
        creds::Credentials credentials = errors::or_raise(creds::Credentials::from_file(file));
        DirectConfig config = cfg ? config_copy(*cfg) : errors::or_raise(DirectConfig::try_production());
        runtime_from_config(config.runtime);
        register_async_runtime();
        refuse_placeholder_hosts(config);
        return resolve_then_convert<CoreClient>(CoreClient::connect(std::move(credentials), std::move(config)),
                                                [](CoreClient&& core) {
                                                  return async_client_object(
                                                      std::make_shared<CoreClient>(std::move(core)));
                                                });
      },
      nb::arg("path").none(), nb::arg("config") = nb::none(),
      nb::sig("def connect_from_file(path: str, config: Config | None = None) -> typing.Awaitable[AsyncClient]"),
      "An awaitable that logs in, without blocking the running loop, with the e-mail and password of a "
      "two-line file.");
  async_client.def(
      "close", [](AsyncClient& self) { return closing_with(self.client, nb::none()); },
      nb::sig("def close(self) -> typing.Awaitable[None]"),
      "An awaitable that stops streaming, waits for the delivery to drain and releases the callback. "
      "Idempotent.");
  async_client.def(
      "__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
      nb::sig("def __aenter__(self) -> typing.Awaitable[AsyncClient]"));
  async_client.def(
      "__aexit__",
      [](AsyncClient& self, nb::handle, nb::handle, nb::handle) { return closing_with(self.client, nb::bool_(false)); },
      nb::arg("_exc_type") = nb::none(), nb::arg("_exc_value") = nb::none(), nb::arg("_traceback") = nb::none(),
      nb::sig(kAsyncExitSignature));
  async_client.def("__repr__", [](AsyncClient& self) {
    std::string text = nb::cast<std::string>(nb::repr(self.client));
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 6, "Client") == 0) {
        out += "AsyncClient";
        i += 6;
      } else {
        out += text[i++];
      }
    }
    return out;
  });
  async_client.def("__getattr__", &async_getattr, nb::arg("name"), nb::sig("def __getattr__(self, name: str) -> typing.Any"));
  async_client.def("__dir__", &async_dir, nb::sig("def __dir__(self) -> list[str]"));
  add(m, "AsyncClient", async_client);
  register_streaming_client_class(m);

  nb::class_<MarketDataClient> md_client(m, "MarketDataClient", kMarketDataClientDoc,
                                         nb::type_slots(kMarketDataClientSlots));
  md_client.def(
      "__init__",
      [](MarketDataClient* self, nb::handle creds_obj, nb::handle config_obj) {
        new (self) MarketDataClient{wrap_client(blocking_from_arguments(creds_obj, config_obj, "MarketDataClient"))};
      },
      nb::arg("creds").none(), nb::arg("config").none(), nb::sig("def __init__(self, creds: Credentials, config: Config) -> None"));
  md_client.def_static(
      "from_file",
      [](nb::handle path, nb::handle config_obj) {
        return market_data_client_object(blocking_from_file(path, config_obj));
      },
      nb::arg("path").none(), nb::arg("config") = nb::none(),
      nb::sig("def from_file(path: str, config: Config | None = None) -> MarketDataClient"),
      "Log in with the e-mail and password of a two-line file; the settings of config or the environment.");
  md_client.def(
      "close", [](MarketDataClient& self) { as_client(self.client).close_impl(); },
      nb::sig("def close(self) -> None"), "Close the client: its requests end and it sends nothing more. Idempotent.");
  bind_context_protocol(
      md_client, "MarketDataClient", [](MarketDataClient& self) { as_client(self.client).close_impl(); },
      [](nb::handle self) {
        // The close runs here, on the calling thread; only its result is awaited.
        as_client(nb::cast<MarketDataClient&>(self).client).close_impl();
        return resolved_awaitable(nb::bool_(false));
      });
  md_client.def("__repr__", [](MarketDataClient& self) {
    return as_client(self.client).closed() ? "MarketDataClient(closed)" : "MarketDataClient(connected)";
  });
  // Explicit, not through the forwarding below: the namespace belongs to
  // the market-data surface.
  md_client.def_prop_ro(
      "flat_files", [](MarketDataClient& self) { return self.client.attr("flat_files"); },
      nb::sig("def flat_files(self) -> FlatFilesNamespace"), "A new FlatFilesNamespace over this client; sends nothing.");
  md_client.def("__getattr__", &market_data_getattr, nb::arg("name"), nb::sig("def __getattr__(self, name: str) -> typing.Any"));
  add(m, "MarketDataClient", md_client);
  register_streaming_session_class(m);
}

void add_blocked_strave_methods(nb::module_ m) {
  add(m, "_blocked_strave_methods",
      nb::cpp_function(
          [] {
            nb::list out;
            for (auto name : kStraveTouchingMethods) out.append(nb::str(name.data(), name.size()));
            return out;
          },
          nb::scope(m), nb::name("_blocked_strave_methods"), nb::sig("def _blocked_strave_methods() -> list[str]"),
          "The streaming names MarketDataClient refuses."));
}

namespace testing {

void add_client_functions(nb::module_ t) {
  // Each hook keeps what the other installed (roots replace roots, pins
  // replace pins), so roots and pins can be trusted in either order.
  t.def(
      "trust_extra_roots",
      [](std::string pem) {
        vantrel::util::trust::TrustPolicy policy;
        if (auto current = vantrel::util::trust::current_trust_policy()) policy = current->policy();
        policy.extra_root_pems = {std::move(pem)};
        auto installed = vantrel::util::trust::install_trust_policy(std::move(policy));
        if (!installed) errors::to_py_err(std::move(installed.error())).raise();
      },
      nb::arg("pem"),
      "Trust these PEM root certificates beside the system store, for every later connection. Logs a WARN.");
  t.def(
      "trust_streaming_pin",
      [](std::vector<std::string> hosts, std::string pin_hex) {
        vantrel::util::trust::TrustPolicy policy;
        if (auto current = vantrel::util::trust::current_trust_policy()) policy = current->policy();
        policy.streaming_hosts = std::move(hosts);
        policy.spki_sha256_pin = vantrel::util::trust::parse_spki_pin(pin_hex);
        if (!policy.spki_sha256_pin) {
          errors::to_py_err(vantrel::error::Error::config_invalid(
                                "trust_policy", "the SPKI SHA-256 pin must be 64 hexadecimal digits"))
              .raise();
        }
        auto installed = vantrel::util::trust::install_trust_policy(std::move(policy));
        if (!installed) errors::to_py_err(std::move(installed.error())).raise();
      },
      nb::arg("hosts"), nb::arg("pin"),
      "Accept these streaming server names (as connected to: a DNS name or an IP address text) when their leaf "
      "key's SHA-256 SubjectPublicKeyInfo digest is `pin` (64 hex digits), for every later connection. Logs a WARN.");
  t.def("restore_production_trust", [] { vantrel::util::trust::restore_production_trust(); });
  t.def(
      "secret_traces_marked", [] { return vantrel::util::secret_traces::marked(); },
      "Whether the calling thread copied a secret that no wipe has cleared since.");
}

}  // namespace testing

}  // namespace vantrel_py
