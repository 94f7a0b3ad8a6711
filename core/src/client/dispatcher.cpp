#include "client/dispatcher.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "error_conversions.hpp"
#include "observability/log.hpp"
#include "strave/connection.hpp"
#include "util/library_thread.hpp"

namespace vantrel::client {

namespace {

error::Error refused(std::string message) {
  return error::Error::Stream{error::StreamErrorKind::ConnectionRefused, std::move(message)};
}

// Releases the latch if the start did not get that far.
struct LatchGuard {
  std::shared_ptr<ReadyLatch> latch;
  bool released = false;
  ~LatchGuard() {
    if (!released && latch) latch->abandon();
  }
};

constexpr std::string_view kSuperseded = "streaming start superseded by a concurrent stop/start";
constexpr std::string_view kClosed = "streaming start overtaken by a close of the client";

bool is_refusal(const error::Error& e, std::string_view text) noexcept {
  const auto* s = e.get_if<error::Error::Stream>();
  return s != nullptr && s->kind == error::StreamErrorKind::ConnectionRefused && s->message == text;
}

}  // namespace

error::Error already_streaming() { return refused("streaming already started"); }

error::Error start_superseded() { return refused(std::string(kSuperseded)); }

error::Error start_closed() { return refused(std::string(kClosed)); }

bool is_start_superseded(const error::Error& e) noexcept { return is_refusal(e, kSuperseded); }

bool is_start_closed(const error::Error& e) noexcept { return is_refusal(e, kClosed); }

error::Error streaming_not_started() {
  return error::Error::Stream{error::StreamErrorKind::Disconnected,
                              "streaming not started -- call start_streaming() first"};
}

// --- start ----------------------------------------------------------------------

std::expected<void, std::string> publish_session_locked(const std::shared_ptr<StreamingState>& state,
                                                        const StreamingState::SessionLock& lock,
                                                        std::shared_ptr<strave::StreamingClient> session,
                                                        DispatcherBody body, bool drain_tracked,
                                                        std::move_only_function<void()> teardown_callback,
                                                        const strave::io_loop::SpawnThread& spawn,
                                                        HeldDelivery* hold) {
  const StreamingIdentity& identity = state->identity();
  std::shared_ptr<ReadyLatch> latch;
  std::shared_ptr<lifecycle::ThreadExit> exit;
  std::expected<std::thread, std::string> spawned = std::unexpected(std::string("no thread starter"));
  // What the thread needs is made here too: a failed allocation is a failed
  // spawn, not an exception past a caller that holds the session lock.
  try {
    latch = std::make_shared<ReadyLatch>();
    exit = std::make_shared<lifecycle::ThreadExit>();
    std::function<void()> thread_fn = [exit, latch, body = std::move(body), session, state,
                                       kernel_name = identity.dispatcher_kernel]() mutable noexcept {
      util::library_thread::begin(kernel_name);
      try {
        auto s = std::move(session);
        auto st = std::move(state);
        body(latch, std::move(s), std::move(st));
      } catch (...) {
        exit->panic = std::current_exception();
      }
      // Everything the body held goes before the thread reports its end.
      body = nullptr;
      latch.reset();
      exit->finished.store(true);
    };
    spawned = spawn ? spawn(identity.dispatcher, std::move(thread_fn))
                    : strave::io_loop::default_spawn()(identity.dispatcher, std::move(thread_fn));
  } catch (const std::exception& e) {
    spawned = std::unexpected(std::string(e.what()));
  } catch (...) {
    spawned = std::unexpected(std::string("unknown failure"));
  }
  LatchGuard guard{latch};
  if (!spawned) return std::unexpected(fmt::format("failed to spawn streaming dispatcher thread: {}", spawned.error()));

  state->replace_slot_locked(lock, StreamingSlot{StreamingSlot::Active{std::move(session)}});
  lifecycle::Running running;
  running.drain_tracked = drain_tracked;
  running.teardown_callback = std::move(teardown_callback);
  running.dispatcher = lifecycle::DispatcherHandle(std::move(*spawned), std::move(exit));
  running.latch = latch;
  state->session_locked(lock) = std::move(running);
  guard.released = true;
  if (hold != nullptr) {
    *hold = HeldDelivery(std::move(latch));
  } else {
    latch->release();
  }
  return {};
}

std::expected<std::pair<std::shared_ptr<strave::StreamingClient>, std::uint64_t>, error::Error> start_session(
    const std::shared_ptr<StreamingState>& state, const StartInputs& inputs, DispatcherBody body, bool drain_tracked,
    std::move_only_function<void()> teardown_callback, std::optional<std::uint64_t> claimed) {
  if (state->inherited()) return std::unexpected(error::Error::created_before_fork("this client's streaming"));
  std::uint64_t generation = 0;
  {
    StreamingState::SessionLock lock = state->lock_session();
    if (state->slot_is_active()) return std::unexpected(already_streaming());
    generation = claimed.value_or(state->generation());
  }

  const config::DirectConfig& config = *inputs.config;
  auto built = strave::StreamingClientBuilder::with_hosts(*inputs.credentials, config.streaming.hosts,
                                                          config.streaming, config.reconnect)
                   .with_seams(inputs.seams)
                   .abort_on(inputs.abort)
                   .build();
  if (!built) return std::unexpected(error::from(std::move(built.error())));
  std::shared_ptr<strave::StreamingClient> session = std::move(*built);

  std::expected<void, error::Error> published;
  // Once more before the lock (the flag's check may run a signal handler
  // that takes it): a signal that came after the login's last look, during
  // its log record say, ends the start before anything is delivered.
  if (inputs.abort.raised()) {
    published = std::unexpected(strave::connection::connect_aborted());
  } else {
    StreamingState::SessionLock lock = state->lock_session();
    if (state->slot_is_active()) {
      published = std::unexpected(already_streaming());
    } else if (state->generation() != generation) {
      published = std::unexpected(state->closed_since_locked(lock, generation) ? start_closed() : start_superseded());
    } else if (auto p = publish_session_locked(state, lock, session, std::move(body), drain_tracked,
                                               std::move(teardown_callback), inputs.spawn, inputs.hold);
               !p) {
      published = std::unexpected(refused(std::move(p.error())));
    }
  }
  if (published) return std::pair{std::move(session), generation};
  // The new session goes with the last reference here, outside the lock: its
  // destruction stops and joins its threads.
  session->shutdown();
  return std::unexpected(std::move(published.error()));
}

// --- the scoped body --------------------------------------------------------------

void start_dispatcher(const std::shared_ptr<ReadyLatch>& latch, EventHandler handler, PassScope scope,
                      std::shared_ptr<strave::StreamingClient> session,
                      std::shared_ptr<StreamingState> state) noexcept {
  try {
    try {
      if (!latch->wait()) return;
      strave::ring::PollOutcome outcome;
      if (scope) {
        outcome = session->for_each_scoped(handler, scope);
      } else {
        outcome = session->for_each_scoped(handler);
      }
      if (outcome.status == strave::ring::PollStatus::EndedAbnormally) {
        record_dispatcher_failed_if_current(*state, std::string(kIoAbnormalEnd));
      }
      handler = nullptr;
      scope = nullptr;
      session.reset();
    } catch (...) {
      record_dispatcher_failed_if_current(*state, panic_reason(std::current_exception()));
      throw;
    }
  } catch (...) {
    try {
      handler = nullptr;
      scope = nullptr;
      session.reset();
    } catch (...) {
    }
    VANTREL_ERROR(kClientLogTarget, std::string(kDispatcherPanicLog));
  }
}

// --- the batch body ---------------------------------------------------------------

void start_batch_dispatcher(const std::shared_ptr<ReadyLatch>& latch,
                            std::shared_ptr<strave::batch_reader::Shared> shared, std::size_t batch_size,
                            std::chrono::nanoseconds linger, strave::batch_reader::Backpressure backpressure,
                            std::shared_ptr<strave::StreamingClient> session,
                            std::shared_ptr<StreamingState> state) noexcept {
  using strave::StreamError;
  try {
    std::optional<strave::batch_reader::BatchSink> sink;
    try {
      if (!latch->wait()) return;
      sink.emplace(shared, batch_size, linger, backpressure);
      auto step = [&] {
        auto outcome = sink->scope_drain([&] {
          // The sink's lock once per drained run, not per event.
          return session->poll_batch_scoped([&](const strave::events::StreamEvent& e) { sink->on_run_event(e); },
                                            [&](strave::ring::DrainPass& pass) { sink->run(pass); });
        });
        // A closed reader ends the loop like an ended ring.
        return outcome.value_or(strave::ring::PollOutcome{strave::ring::PollStatus::Ended, 0});
      };
      const strave::ring::PollOutcome outcome = strave::ring::run_consumer_loop(step, session->wait_settings());
      if (outcome.status == strave::ring::PollStatus::EndedAbnormally) {
        sink->fail(StreamError{StreamError::Kind::DispatcherFailed, std::string(kIoAbnormalEnd)});
        record_dispatcher_failed_if_current(*state, std::string(kIoAbnormalEnd));
      } else if (session->reconnects_exhausted()) {
        sink->fail(StreamError{StreamError::Kind::Disconnected, "strave session ended and will not reconnect"});
      } else {
        sink->finish();
      }
      sink.reset();
      shared.reset();
      session.reset();
    } catch (...) {
      std::string reason = panic_reason(std::current_exception());
      StreamError failure{StreamError::Kind::DispatcherFailed, reason};
      if (sink) {
        sink->fail(std::move(failure));
      } else if (shared) {
        shared->post_error(std::move(failure), true);
      }
      record_dispatcher_failed_if_current(*state, std::move(reason));
      throw;
    }
  } catch (...) {
    try {
      shared.reset();
      session.reset();
    } catch (...) {
    }
    VANTREL_ERROR(kClientLogTarget, std::string(kDispatcherPanicLog));
  }
}

}  // namespace vantrel::client
