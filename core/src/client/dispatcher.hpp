#pragma once
// The dispatcher of a streaming session: the thread (named by the state's
// identity; the unified client's is "vantrel-strave-dispatcher", of which the
// kernel keeps "vantrel-strave-") that runs the ring's consumer loop over
// the session and hands every event to a handler, and the start that opens
// the session and publishes it. The standalone Python client builds its
// session its own way and publishes it here too.
//
// A dispatcher never drains before the slot and the record show its session
// (the ready latch), never lets an exception out of its thread, and records
// a failure only on the record of its own session. In a process forked from
// inside its handler it delivers nothing more, and its thread, the child's
// only one, ends once the handler has returned (the consumer loop reports
// the drain Inherited there).

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/creds.hpp"
#include "client/ready_latch.hpp"
#include "client/streaming_state.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "strave/batch_reader.hpp"
#include "strave/client.hpp"
#include "strave/events.hpp"
#include "strave/ring_consumer.hpp"
#include "util/abort_flag.hpp"

namespace vantrel::client {

// Called on the dispatcher thread for every event, by reference into the ring.
using EventHandler = std::function<void(const strave::events::StreamEvent&)>;
// Called once per drain pass with the pass to run (the Python scope holds
// the interpreter lock around it).
using PassScope = std::function<void(strave::ring::DrainPass&)>;

inline constexpr std::string_view kDispatcherPanicLog =
    "vantrel-strave-dispatcher panicked in event iteration machinery; failed state recorded by the dispatcher body";
inline constexpr std::string_view kIoAbnormalEnd = "strave io thread terminated abnormally";

// What a start needs besides the streaming state.
struct StartInputs {
  const auth::creds::Credentials* credentials;
  const config::DirectConfig* config;
  strave::SessionSeams seams;
  // Starts the dispatcher thread; the real one unless a test replaces it.
  strave::io_loop::SpawnThread spawn;
  // Ends the connect and the login when raised (none: they cannot be
  // aborted).
  util::AbortFlag abort;
  // When given, the new session's delivery is held here for the caller to
  // open after a last look of its own; otherwise it opens at publication.
  HeldDelivery* hold = nullptr;
};

// The body a start runs on the dispatcher thread, given its latch, session
// and state. It must not throw.
using DispatcherBody = std::function<void(const std::shared_ptr<ReadyLatch>&,
                                          std::shared_ptr<strave::StreamingClient>, std::shared_ptr<StreamingState>)>;

// With the session lock held: starts the dispatcher thread of `session`
// (through `spawn`, the real starter when empty), then publishes the slot
// and a Running record, and releases the latch, or with `hold` hands it to
// the caller. On failure, "failed to spawn streaming dispatcher thread: {}"
// with the starter's text, and the slot and the record are left as they
// were.
std::expected<void, std::string> publish_session_locked(const std::shared_ptr<StreamingState>& state,
                                                        const StreamingState::SessionLock& lock,
                                                        std::shared_ptr<strave::StreamingClient> session,
                                                        DispatcherBody body, bool drain_tracked,
                                                        std::move_only_function<void()> teardown_callback,
                                                        const strave::io_loop::SpawnThread& spawn,
                                                        HeldDelivery* hold = nullptr);

// The start shared by both forms: refuses a live session, builds and logs in
// a new one, then publishes it as above. It claims the current generation as
// it begins, or `claimed` (a reconnect's, which its own stop left). The
// connect and the login run without the session lock, so that code the
// waiting thread runs meanwhile (a Python signal handler) can read and stop
// the state; the abort flag is looked at once more before the publication,
// which takes the lock and refuses a session that went live meanwhile
// ("streaming already started"), a close since the claim (start_closed) or
// a stop since it (start_superseded), shutting the new session down. A start
// that fails has started and delivered nothing; one whose delivery is held
// (`inputs.hold`) delivers nothing before its caller opens it. Returns the new session and
// the generation it was published in. On any failure the slot and the
// record are left as they were.
std::expected<std::pair<std::shared_ptr<strave::StreamingClient>, std::uint64_t>, error::Error> start_session(
    const std::shared_ptr<StreamingState>& state, const StartInputs& inputs, DispatcherBody body, bool drain_tracked,
    std::move_only_function<void()> teardown_callback = nullptr, std::optional<std::uint64_t> claimed = std::nullopt);

// The scoped form's dispatcher body (nothing escapes it).
void start_dispatcher(const std::shared_ptr<ReadyLatch>& latch, EventHandler handler, PassScope scope,
                      std::shared_ptr<strave::StreamingClient> session, std::shared_ptr<StreamingState> state) noexcept;

// The batch form's dispatcher body: a sink over `shared` fed by the consumer
// loop, finished or failed by how the ring ended (nothing escapes it).
void start_batch_dispatcher(const std::shared_ptr<ReadyLatch>& latch,
                            std::shared_ptr<strave::batch_reader::Shared> shared, std::size_t batch_size,
                            std::chrono::nanoseconds linger, strave::batch_reader::Backpressure backpressure,
                            std::shared_ptr<strave::StreamingClient> session,
                            std::shared_ptr<StreamingState> state) noexcept;

// "streaming already started" (Stream/ConnectionRefused).
error::Error already_streaming();
// "streaming start superseded by a concurrent stop/start" (Stream/ConnectionRefused).
error::Error start_superseded();
// "streaming start overtaken by a close of the client" (Stream/ConnectionRefused).
error::Error start_closed();
// Whether `e` is one of the two refusals above, which a binding reports as
// misuse rather than as a network failure.
bool is_start_superseded(const error::Error& e) noexcept;
bool is_start_closed(const error::Error& e) noexcept;
// "streaming not started -- call start_streaming() first" (Stream/Disconnected).
error::Error streaming_not_started();

}  // namespace vantrel::client
