#pragma once
// The Python Client: one connected core client behind a lock, and the
// callback slot its streaming views share. AsyncClient and MarketDataClient
// wrap a Client object and reuse its connect and close.

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>

#include "auth/creds.hpp"
#include "client/client.hpp"
#include "config/config.hpp"

namespace vantrel_py {

namespace nb = nanobind;

using CoreClient = vantrel::client::Client;

// The streaming callback registered through a client; shared, not copied,
// with every stream view made from it, so close releases it.
struct CallbackSlot {
  std::mutex mutex;
  nb::object callback;  // released with the interpreter lock held
};

class Client {
 public:
  explicit Client(std::shared_ptr<CoreClient> core)
      : inner_(std::move(core)), callback_slot_(std::make_shared<CallbackSlot>()) {}

  // Logs in and opens the channel pool with the interpreter lock released,
  // interruptible by signals. Creates the process runtime from `config` when
  // none exists yet. Raises the mapped exception on failure.
  static std::shared_ptr<CoreClient> connect_blocking(vantrel::auth::creds::Credentials credentials,
                                                      vantrel::config::DirectConfig config);

  // A new reference to the core client; RuntimeError once closed.
  std::shared_ptr<CoreClient> client_arc() const;
  // Stops streaming, waits for the dispatcher to drain and releases the
  // callback. Idempotent. Called with the interpreter lock held.
  void close_impl();
  bool closed() const;

  const std::shared_ptr<CallbackSlot>& callback_slot() const noexcept { return callback_slot_; }

 private:
  mutable std::mutex inner_mutex_;  // held only to copy or take the reference
  std::shared_ptr<CoreClient> inner_;
  std::shared_ptr<CallbackSlot> callback_slot_;
};

// The view over one core client that `Client.market_data` returns.
struct MarketDataView {
  std::shared_ptr<CoreClient> client;
};

inline constexpr const char* kClosedClient = "client is closed; construct a new client to make further calls";

// The endpoint methods of MarketDataView (blocking, _async and _builder) and
// the builder classes, from the endpoint table.
void bind_market_data_view_methods(nb::class_<MarketDataView>& view);

// Client's streaming members (`stream`, `streaming`; stream_view.cpp) and its
// flat-file members (`flat_files`, `flatfile_to_path`,
// `flatfile_to_path_async`; flatfiles.cpp).
void bind_client_streaming_methods(nb::class_<Client>& cls);
void bind_client_flatfile_methods(nb::class_<Client>& cls);

}  // namespace vantrel_py
