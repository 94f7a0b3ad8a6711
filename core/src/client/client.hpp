#pragma once
// The one client object of the library: the configuration, the credentials,
// the connected market-data client, the account's subscription tiers, and
// at most one streaming session at a time. The Python Client, AsyncClient
// and MarketDataClient each wrap one behind a shared reference, and the
// views made from them share it.
//
// Guarantees:
// - connect opens the market-data side only (login, channel pool, session);
//   nothing of streaming is opened until streaming starts.
// - close and stop_streaming are idempotent and never fail; reads of the
//   session and the tiers stay valid after them (views obtained earlier
//   keep working).
// - Destruction never waits: the streaming teardown runs on a thread of its
//   own ("vantrel-client-drop-detach").
// - Stopping from the dispatcher thread (a handler) neither waits for nor
//   joins that thread.
// - In a forked child, a client inherited from the parent is let go without
//   touching the parent's connections or threads: its requests and starts
//   fail at once with the fork error, its session is not live there, its
//   stops and its destruction do nothing; a client the child connects with
//   its credentials() and config() can take its place.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <utility>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "client/dispatcher.hpp"
#include "client/restore.hpp"
#include "client/streaming_state.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "flatfiles/decoded.hpp"
#include "korvi/client.hpp"
#include "strave/client.hpp"
#include "util/fork.hpp"

namespace vantrel::client {

// "Unknown" for -1 (the login answer gave no tier), "Free" for 0 and other
// negatives, then "Value", "Standard", and "Pro" from 3 up.
std::string_view tier_label(std::int32_t tier) noexcept;

class Client {
 public:
  // Logs in and opens the market-data channel pool with `config` (validated
  // there). Any failure is returned and nothing is kept.
  static asio::awaitable<std::expected<Client, error::Error>> connect(auth::creds::Credentials credentials,
                                                                     config::DirectConfig config);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const korvi::MarketDataClient& market_data() const noexcept { return market_data_; }
  const config::DirectConfig& config() const noexcept { return market_data_.config(); }

  const auth::creds::Credentials& credentials() const noexcept { return credentials_; }

  // True in a forked child of the process that connected the client.
  bool inherited() const noexcept { return util::fork::inherited(market_data_.state()->born); }

  // The current session id, as the latest session refresh left it.
  asio::awaitable<std::expected<std::string, error::Error>> session_uuid() const;

  // The tier labels of stock, options, indices and interest rate, in that order.
  std::array<std::string_view, 4> subscription_info() const noexcept;
  const std::array<std::int32_t, 4>& subscription_tiers() const noexcept {
    return market_data_.subscription_tiers();
  }

  // --- flat files ----------------------------------------------------------------
  // One day's flat file, downloaded with this client's credentials and
  // flat-file settings and decoded into rows. `before_request`, when given,
  // is asked before each request of the download.
  asio::awaitable<std::expected<flatfiles::decoded_row::DecodedFlatFile, error::Error>> flatfile_request_decoded(
      flatfiles::types::SecType sec, flatfiles::types::ReqType req, std::string date,
      util::progress::CounterPtr progress = nullptr, flatfiles::download::BeforeRequest before_request = {}) const {
    return flatfiles::decoded::flatfile_request_decoded_with_config(credentials_.clone(), config().flatfiles, sec,
                                                                    req, std::move(date), std::move(progress),
                                                                    std::move(before_request));
  }
  // The same day written to `path` in `format`; yields the final path.
  // `progress`, when given, counts the download's bytes.
  asio::awaitable<std::expected<std::filesystem::path, error::Error>> flatfile_request(
      flatfiles::types::SecType sec, flatfiles::types::ReqType req, std::string date, std::filesystem::path path,
      flatfiles::format::FlatFileFormat format, util::progress::CounterPtr progress = nullptr) const {
    return flatfiles::decoded::flatfile_request_with_config(credentials_.clone(), config().flatfiles, sec, req,
                                                            std::move(date), std::move(path), format,
                                                            std::move(progress));
  }

  // The same day downloaded beside `path` for a writer of the caller's own
  // (Parquet), its place prepared as flatfile_request's is; yields the
  // scratch file's armed guard; `before_request` as above.
  asio::awaitable<std::expected<flatfiles::scratch::ScratchGuard, error::Error>> flatfile_pull_beside(
      flatfiles::types::SecType sec, flatfiles::types::ReqType req, std::string date, std::filesystem::path path,
      util::progress::CounterPtr progress = nullptr, flatfiles::download::BeforeRequest before_request = {}) const {
    return flatfiles::decoded::pull_beside(credentials_.clone(), config().flatfiles, sec, req, std::move(date),
                                           std::move(path), std::move(progress), std::move(before_request));
  }

  // --- streaming ----------------------------------------------------------------
  // Opens a streaming session (blocking through connect and login) and starts
  // its dispatcher, which calls `scope` once per drain pass and, inside it,
  // `handler` for every event. An empty scope just runs the pass. Fails with
  // "streaming already started" while a session is live, and with
  // start_closed when a close came while it connected. Every start ends its
  // connect and login once `abort` is raised (the flag, and its check,
  // outlive the call), and then keeps nothing. Returns the generation the
  // session was published in, which undo_start names. With `hold`, the
  // dispatcher delivers nothing until the caller opens it (after a last look
  // of its own); an undo dismisses it.
  std::expected<std::uint64_t, error::Error> start_streaming_scoped(EventHandler handler, PassScope scope = nullptr,
                                                                    util::AbortFlag abort = {},
                                                                    HeldDelivery* hold = nullptr);
  // The batch form: the dispatcher feeds a record-batch sink over `shared`
  // instead of a handler. Returns the session and the generation it started
  // in, with which the reader later stops it (and no newer one). `hold` as
  // for start_streaming_scoped.
  std::expected<std::pair<std::shared_ptr<strave::StreamingClient>, std::uint64_t>, error::Error>
  start_streaming_batches(std::shared_ptr<strave::batch_reader::Shared> shared, std::size_t batch_size,
                          std::chrono::nanoseconds linger, strave::batch_reader::Backpressure backpressure,
                          util::AbortFlag abort = {}, HeldDelivery* hold = nullptr);
  // Stops the live session (if any), starts a new one and re-subscribes what
  // the old one had. Those subscriptions stay saved for the next reconnect
  // until a stop or a close, so a failed or undone start keeps them; a
  // restore with failures is PartialReconnect and the session stays up. A
  // close anywhere between the reconnect's own stop and its publication
  // fails it with start_closed. `published`, when given, receives the
  // generation of the new session (none when it did not start); with
  // `hold`, its delivery stays held through the restore, for the caller to
  // open.
  std::expected<void, error::Error> reconnect_streaming_scoped(EventHandler handler, PassScope scope = nullptr,
                                                               util::AbortFlag abort = {},
                                                               std::optional<std::uint64_t>* published = nullptr,
                                                               HeldDelivery* hold = nullptr);

  // Through the live session; "streaming not started -- call
  // start_streaming() first" without one.
  std::expected<void, error::Error> subscribe(const strave::Subscription& subscription);
  std::expected<void, error::Error> unsubscribe(const strave::Subscription& subscription);
  // Re-subscribes on whatever session is live at each step, paced by the
  // configuration's replay settings; failures come back as PartialReconnect.
  std::expected<void, error::Error> restore_subscriptions(const ContractSubscriptions& per_contract,
                                                          const FullSubscriptions& full);

  // Tears the session down (waits for its dispatcher unless called on it);
  // with `bounded`, waits at most a short grace for a dispatcher busy in a
  // handler (a detached thread joins it; await_drain tells when).
  // Idempotent.
  void stop_streaming(bool bounded = false) noexcept;
  // The bounded stop, which also ends every start and reconnect in flight:
  // each fails with start_closed and leaves no session. A start begun after
  // it returns is not refused. Idempotent.
  void close() noexcept;
  // Stops the session a start or reconnect published in `generation`, if it
  // is still live, and no other (an interrupted start's undo); a reconnect's
  // saved subscriptions stay saved.
  void undo_start(std::uint64_t generation) noexcept;
  // A live session whose dispatcher has not failed.
  bool is_streaming() const;

  static error::Error already_streaming() { return client::already_streaming(); }

  const std::shared_ptr<StreamingState>& streaming_state() const noexcept { return streaming_; }

  // Replaces the session's thread seams and the dispatcher's thread starter
  // (tests).
  void set_streaming_seams(strave::SessionSeams seams, strave::io_loop::SpawnThread dispatcher_spawn = nullptr) {
    seams_ = std::move(seams);
    dispatcher_spawn_ = std::move(dispatcher_spawn);
  }

 private:
  Client(korvi::MarketDataClient market_data, auth::creds::Credentials credentials);

  StartInputs start_inputs(util::AbortFlag abort, HeldDelivery* hold) const;
  std::expected<std::uint64_t, error::Error> start_scoped(EventHandler handler, PassScope scope,
                                                          util::AbortFlag abort, std::optional<std::uint64_t> claimed,
                                                          HeldDelivery* hold);

  korvi::MarketDataClient market_data_;
  auth::creds::Credentials credentials_;
  std::shared_ptr<StreamingState> streaming_;
  strave::SessionSeams seams_;
  strave::io_loop::SpawnThread dispatcher_spawn_;
};

}  // namespace vantrel::client
