#include "client/streaming_state.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "observability/log.hpp"
#include "util/join_off_thread.hpp"
#include "util/library_thread.hpp"
#include "util/threads.hpp"

namespace vantrel::client {

namespace {

using observability::log::field;

constexpr auto kDispatcherGrace = std::chrono::milliseconds(250);
constexpr auto kPollStep = std::chrono::milliseconds(1);

// a - b, or 0 when b is larger (a counter read twice never goes back, but a
// torn-down session's counters are read on two threads).
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

std::string panic_reason(const std::exception_ptr& payload) {
  constexpr const char* kNonString = "dispatcher panicked with non-string payload";
  if (!payload) return kNonString;
  try {
    std::rethrow_exception(payload);
  } catch (const char* text) {
    return text ? std::string(text) : std::string(kNonString);
  } catch (const std::string& text) {
    return text;
  } catch (const std::string_view& text) {
    return std::string(text);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return kNonString;
}

// --- state ------------------------------------------------------------------------

StreamingState::StreamingState(StreamingIdentity identity)
    : identity_(identity),
      session_(lifecycle::Idle{}),
      slot_(std::make_shared<const StreamingSlot>(StreamingSlot{})) {}

std::shared_ptr<StreamingState> StreamingState::create(StreamingIdentity identity) {
  return std::shared_ptr<StreamingState>(new StreamingState(identity), util::fork::DeleteInMakerOnly{});
}

std::shared_ptr<strave::StreamingClient> StreamingState::live() const {
  if (inherited()) return nullptr;
  const std::shared_ptr<const StreamingSlot> slot = slot_.load();
  const auto* client = slot->active();
  return client ? *client : nullptr;
}

bool StreamingState::slot_is_active() const { return !inherited() && slot_.load()->active() != nullptr; }

bool StreamingState::slot_is_stopped() const {
  return inherited() || std::holds_alternative<StreamingSlot::Stopped>(slot_.load()->value);
}

std::shared_ptr<const StreamingSlot> StreamingState::replace_slot_locked(const SessionLock&, StreamingSlot next) {
  std::shared_ptr<const StreamingSlot> old = slot_.exchange(std::make_shared<const StreamingSlot>(std::move(next)));
  // Readers hold a slot value only while they copy the client reference out
  // of it, so this wait is a few instructions long.
  while (old.use_count() > 1) std::this_thread::yield();
  return old;
}

std::optional<TeardownExtract> StreamingState::extract_for_teardown_locked(const SessionLock& lock,
                                                                           bool only_if_current,
                                                                           std::uint64_t expected_generation,
                                                                           SavedSubscriptions saved) {
  if (only_if_current && generation_.load() != expected_generation) return std::nullopt;
  // Every stop and close forgets what a failed reconnect saved. This is the
  // one place that empties them; a reconnect's own stop and an undo keep
  // them.
  if (saved == SavedSubscriptions::forget) {
    std::lock_guard saved_lock(saved_mutex_);
    saved_.reset();
  }
  const auto* running = std::get_if<lifecycle::Running>(&session_);
  const bool drain_tracked = running != nullptr ? running->drain_tracked
                                                : identity_.drain_failed_sessions &&
                                                      std::holds_alternative<lifecycle::Failed>(session_);
  // The vector grows before anything is taken, so a failed allocation leaves
  // the state untouched.
  {
    std::lock_guard retired(retired_mutex_);
    retired_drains_.reserve(retired_drains_.size() + 1);
  }
  const std::shared_ptr<const StreamingSlot> old = replace_slot_locked(lock, StreamingSlot{StreamingSlot::Stopped{}});

  TeardownExtract extract;
  if (const auto* client = old->active()) {
    extract.client = *client;
    if (drain_tracked) {
      std::lock_guard retired(retired_mutex_);
      retired_drains_.push_back(RetiredDrain{extract.client->threads_joined_flag()});
    }
    extract.panics_at_extraction = extract.client->panic_count();
    extract.drops_at_extraction = extract.client->dropped_count();
    accumulated_panics_.fetch_add(extract.panics_at_extraction);
    accumulated_drops_.fetch_add(extract.drops_at_extraction);
  }
  extract.session = std::exchange(session_, lifecycle::Idle{});
  // Last, so that whoever sees the new generation also finds the session in
  // the drain list.
  generation_.fetch_add(1);
  return extract;
}

std::optional<TeardownExtract> StreamingState::extract_for_teardown(bool only_if_current,
                                                                    std::uint64_t expected_generation,
                                                                    SavedSubscriptions saved) {
  if (inherited()) return std::nullopt;
  SessionLock lock = lock_session();
  return extract_for_teardown_locked(lock, only_if_current, expected_generation, saved);
}

void StreamingState::run_teardown(TeardownExtract extract, bool detach_join) {
  // A delivery its starter still holds is dismissed: the dispatcher goes
  // home without a drain, and the join below cannot wait for a latch that
  // nobody will open.
  if (auto* running = std::get_if<lifecycle::Running>(&extract.session); running != nullptr && running->latch) {
    running->latch->abandon();
  }
  if (extract.client) extract.client->shutdown();

  if (auto* running = std::get_if<lifecycle::Running>(&extract.session)) {
    lifecycle::DispatcherHandle& d = running->dispatcher;
    const bool on_io_thread = extract.client && extract.client->on_io_thread();
    if (on_io_thread || d.is_current_thread()) {
      // Joining would wait for ourselves: the dispatcher ends on its own once
      // the ring ends, and nobody waits for it.
      running->teardown_callback = nullptr;
      util::threads::detach_quietly(d.thread);
    } else {
      const auto started = std::chrono::steady_clock::now();
      while (!(d.exit && d.exit->finished.load())) {
        if (std::chrono::steady_clock::now() - started >= kDispatcherGrace) {
          if (running->teardown_callback) {
            auto callback = std::move(running->teardown_callback);
            running->teardown_callback = nullptr;
            try {
              callback();
            } catch (...) {
              VANTREL_WARN(kClientLogTarget, "dispatcher teardown callback threw; joining anyway");
            }
          }
          break;
        }
        std::this_thread::sleep_for(kPollStep);
      }
      // A close must not wait on a handler that does not return.
      const bool finished = d.exit && d.exit->finished.load();
      if (detach_join && !finished) {
        if (std::shared_ptr<StreamingState> self = weak_from_this().lock()) {
          std::thread dispatcher = std::move(d.thread);
          util::threads::join_off_thread(
              identity_.joiner, dispatcher, util::threads::JoinWait::too_long,
              [self, extract = std::move(extract)]() mutable noexcept { self->finish_teardown(extract); });
          return;
        }
      }
    }
  }
  finish_teardown(extract);
}

void StreamingState::finish_teardown(TeardownExtract& extract) noexcept {
  try {
    if (auto* running = std::get_if<lifecycle::Running>(&extract.session)) {
      lifecycle::DispatcherHandle& d = running->dispatcher;
      util::threads::join_quietly(d.thread);
      running->teardown_callback = nullptr;
      if (d.exit && d.exit->panic) {
        std::string reason = panic_reason(d.exit->panic);
        VANTREL_ERROR(identity_.log_target, std::string(identity_.dispatcher_panicked), field("reason", reason));
        SessionLock lock = lock_session();
        if (std::holds_alternative<lifecycle::Idle>(session_)) session_ = lifecycle::Failed{std::move(reason)};
      }
    }
    if (extract.client) {
      accumulated_panics_.fetch_add(saturating_sub(extract.client->panic_count(), extract.panics_at_extraction));
      accumulated_drops_.fetch_add(saturating_sub(extract.client->dropped_count(), extract.drops_at_extraction));
      extract.client.reset();
    }
  } catch (...) {
    // Only the failure record can throw (its text); the counts are folded.
  }
}

template <class Extract>
void StreamingState::teardown_of(Extract&& extract, bool detach_join) noexcept {
  // A forked child lets the parent's session be.
  if (inherited()) return;
  try {
    std::optional<TeardownExtract> taken = extract();
    if (taken) run_teardown(std::move(*taken), detach_join);
  } catch (const std::exception& e) {
    VANTREL_ERROR(kClientLogTarget, "streaming teardown failed", field("error", std::string(e.what())));
  } catch (...) {
    VANTREL_ERROR(kClientLogTarget, "streaming teardown failed");
  }
}

void StreamingState::stop(bool detach_join) noexcept {
  teardown_of([&] { return extract_for_teardown(false, 0); }, detach_join);
}

void StreamingState::close() noexcept {
  teardown_of(
      [&] {
        SessionLock lock = lock_session();
        auto extract = extract_for_teardown_locked(lock, false, 0);
        // Under the same lock as the extraction, so that a start publishing
        // after it sees both.
        closed_at_ = generation_.load();
        return extract;
      },
      /*detach_join=*/true);
}

std::uint64_t StreamingState::stop_for_reconnect(ContractSubscriptions per_contract, FullSubscriptions full) noexcept {
  std::optional<std::uint64_t> claimed;
  teardown_of(
      [&] {
        SessionLock lock = lock_session();
        auto extract = extract_for_teardown_locked(lock, false, 0, SavedSubscriptions::keep);
        {
          std::lock_guard saved(saved_mutex_);
          saved_.emplace(std::move(per_contract), std::move(full));
        }
        claimed = generation_.load();
        return extract;
      },
      false);
  // Without a claim the extraction failed and took nothing: a session still
  // live refuses the start.
  return claimed ? *claimed : generation_.load();
}

void StreamingState::undo_start(std::uint64_t generation) noexcept {
  teardown_of([&] { return extract_for_teardown(true, generation, SavedSubscriptions::keep); }, false);
}

void StreamingState::quiesce_detached(std::shared_ptr<StreamingState> state) noexcept {
  if (!state || state->inherited()) return;
  std::string failure;
  try {
    std::thread t([state]() noexcept {
      util::library_thread::begin("vantrel-client-");
      state->stop();
    });
    t.detach();
    return;
  } catch (const std::system_error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  VANTREL_WARN(kClientLogTarget, "failed to spawn vantrel-client-drop-detach; running teardown inline",
               field("error", failure));
  state->stop();
}

void StreamingState::record_dispatcher_failed_if_current(std::string reason) {
  if (inherited()) return;
  SessionLock lock = lock_session();
  const auto* running = std::get_if<lifecycle::Running>(&session_);
  if (running != nullptr && running->dispatcher.is_current_thread()) session_ = lifecycle::Failed{std::move(reason)};
}

bool StreamingState::current_thread_is_dispatcher() {
  if (inherited()) return false;
  SessionLock lock = lock_session();
  const auto* running = std::get_if<lifecycle::Running>(&session_);
  return running != nullptr && running->dispatcher.is_current_thread();
}

bool StreamingState::record_failed() {
  if (inherited()) return false;
  SessionLock lock = lock_session();
  return std::holds_alternative<lifecycle::Failed>(session_);
}

std::optional<std::string> StreamingState::failure_reason() {
  if (inherited()) return std::nullopt;
  SessionLock lock = lock_session();
  const auto* failed = std::get_if<lifecycle::Failed>(&session_);
  return failed ? std::optional<std::string>(failed->reason) : std::nullopt;
}

bool StreamingState::is_authenticated() {
  {
    // Let go before the session lock: the last reference to a retired
    // session joins its threads.
    auto session = live();
    if (!session || !session->is_authenticated()) return false;
  }
  return !record_failed();
}

std::uint64_t StreamingState::total_panics() const {
  auto session = live();
  return accumulated_panics() + (session ? session->panic_count() : 0);
}

std::uint64_t StreamingState::total_drops() const {
  auto session = live();
  return accumulated_drops() + (session ? session->dropped_count() : 0);
}

void StreamingState::save_subscriptions(ContractSubscriptions per_contract, FullSubscriptions full) {
  if (inherited()) return;
  std::lock_guard lock(saved_mutex_);
  saved_.emplace(std::move(per_contract), std::move(full));
}

std::optional<std::pair<ContractSubscriptions, FullSubscriptions>> StreamingState::saved_subscriptions() {
  if (inherited()) return std::nullopt;
  std::lock_guard lock(saved_mutex_);
  return saved_;
}

bool StreamingState::await_drain(std::chrono::nanoseconds timeout) { return wait_for_drains(timeout, false); }

bool StreamingState::await_drain_of_close(std::chrono::nanoseconds timeout) { return wait_for_drains(timeout, true); }

bool StreamingState::wait_for_drains(std::chrono::nanoseconds timeout, bool of_close) {
  // The parent's retired sessions drain in the parent.
  if (inherited()) return true;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout <= std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;
  for (;;) {
    {
      std::lock_guard lock(retired_mutex_);
      std::erase_if(retired_drains_, [](const RetiredDrain& d) { return !d.joined || d.joined->load(); });
      const auto waited_for = [of_close](const RetiredDrain& d) { return !(of_close && d.given_up); };
      const bool remaining = std::any_of(retired_drains_.begin(), retired_drains_.end(), waited_for);
      if (!remaining) return true;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        if (of_close) {
          for (RetiredDrain& d : retired_drains_) d.given_up = true;
        }
        return false;
      }
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace vantrel::client
