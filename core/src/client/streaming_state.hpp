#pragma once
// The streaming half of a client: at most one live session at a time,
// published in a slot that readers load without a lock, with the record of
// its dispatcher thread behind the session lock. The unified client holds
// one, and so does the standalone Python StreamingClient, each under its own
// names (StreamingIdentity), so that the teardown rule lives here once.
//
// Every stop (close, stop_streaming, reconnect, destruction, a record-batch
// reader's close, an interrupted start's undo) takes the session out under
// the session lock and tears it down outside it, so a dispatcher that needs
// the lock to record its failure never deadlocks with the teardown that
// waits for it.
//
// Each start, reconnect, stop and close acts on its own session, told apart
// by generation: every teardown advances the generation, a start publishes
// only in the generation it claimed when it began (a reconnect's claim is
// the one its own stop left), and an undo or a reader's close stops only the
// session of its generation. A close also records the generation it left, so
// that a start it overtook fails as lost to the close rather than as
// superseded.
//
// Lock order: the session lock before the saved-subscriptions lock or the
// retired-drains lock; neither of those two is held while taking another.
//
// A forked child's copy of a state is the parent's: its session's threads
// exist only in the parent, and a thread of the parent may have held any of
// its locks at the fork. There the state takes no lock and shows no session
// (nothing live, nothing to drain, nothing saved); every stop lets go at
// once, a start fails with the fork error, and the state itself is never
// destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/lifecycle.hpp"
#include "client/restore.hpp"
#include "strave/client.hpp"
#include "util/fork.hpp"

namespace vantrel::client {

inline constexpr std::string_view kClientLogTarget = "vantrel::client";

// Who owns a streaming state, as its threads and log lines show it; the
// defaults are the unified client's. The owner's names tell its threads
// apart in /proc and its log lines apart in a log.
struct StreamingIdentity {
  // The dispatcher thread's name, as a thread starter is told it.
  std::string_view dispatcher = "vantrel-strave-dispatcher";
  // The name the dispatcher thread gives itself: what the kernel keeps (15
  // characters), distinct from every other thread of the library.
  const char* dispatcher_kernel = "vantrel-strave-";
  // The thread that joins a dispatcher a bounded stop stopped waiting for.
  std::string_view joiner = "vantrel-joiner";
  std::string_view log_target = kClientLogTarget;
  // Logged, with the field `reason`, when a teardown's join finds that the
  // dispatcher thread ended by a fault.
  std::string_view dispatcher_panicked = "vantrel-strave-dispatcher panicked; session marked as failed";
  // Whether await_drain also waits for a retired session whose dispatcher
  // had recorded a failure (the standalone client's rule: every stopped
  // session counts); otherwise only for one whose record was Running with
  // its drain tracked.
  bool drain_failed_sessions = false;
};

// The slot: NotStarted (no session ever), Active (the live session),
// Stopped (torn down, or a teardown found nothing live).
struct StreamingSlot {
  struct NotStarted {};
  struct Active {
    std::shared_ptr<strave::StreamingClient> client;
  };
  struct Stopped {};
  std::variant<NotStarted, Active, Stopped> value;

  const std::shared_ptr<strave::StreamingClient>* active() const noexcept {
    const auto* a = std::get_if<Active>(&value);
    return a ? &a->client : nullptr;
  }
};

// What extraction hands to the teardown.
struct TeardownExtract {
  lifecycle::DispatcherSession session;
  std::shared_ptr<strave::StreamingClient> client;  // absent unless the slot was Active
  std::uint64_t panics_at_extraction = 0;
  std::uint64_t drops_at_extraction = 0;
};

// What a teardown does with the subscriptions a failed reconnect saved: a
// stop or a close forgets them; a reconnect's own stop and an undo keep them.
enum class SavedSubscriptions { forget, keep };

// The wait of a drain given in milliseconds, as the bindings take it: whole
// seconds plus the remaining milliseconds; a span beyond the clock's range
// means no limit (nanoseconds::max).
inline std::chrono::nanoseconds drain_timeout(std::uint64_t timeout_ms) noexcept {
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (timeout_ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(timeout_ms / 1000) + std::chrono::milliseconds(timeout_ms % 1000);
}

// The reason text of a panic payload: the text of a thrown C string,
// std::string or std::string_view, or of a std::exception's what(); else
// "dispatcher panicked with non-string payload".
std::string panic_reason(const std::exception_ptr& payload);

class StreamingState : public std::enable_shared_from_this<StreamingState> {
 public:
  // Slot NotStarted, record Idle, nothing saved or retired, generation and
  // both accumulated counters 0.
  static std::shared_ptr<StreamingState> create(StreamingIdentity identity = {});

  // True in a forked child of the process that created the state.
  bool inherited() const noexcept { return util::fork::inherited(born_); }

  StreamingState(const StreamingState&) = delete;
  StreamingState& operator=(const StreamingState&) = delete;

  using SessionLock = std::unique_lock<std::mutex>;
  SessionLock lock_session() { return SessionLock(session_mutex_); }
  // The record; only with the session lock held.
  lifecycle::DispatcherSession& session_locked(const SessionLock&) noexcept { return session_; }

  // --- the slot ------------------------------------------------------------
  // The live session, if the slot is Active. Lock-free for the caller; the
  // slot value itself is let go before this returns.
  std::shared_ptr<strave::StreamingClient> live() const;
  bool slot_is_active() const;
  bool slot_is_stopped() const;
  // Replaces the slot and waits until no reader still holds the old value.
  // Returns the old value. Only with the session lock held.
  std::shared_ptr<const StreamingSlot> replace_slot_locked(const SessionLock&, StreamingSlot next);

  // --- teardown --------------------------------------------------------------
  // Takes the session out: with `only_if_current`, nothing happens (absent)
  // unless the generation still equals `expected_generation`. The caller
  // holds the session lock.
  std::optional<TeardownExtract> extract_for_teardown_locked(
      const SessionLock& lock, bool only_if_current, std::uint64_t expected_generation,
      SavedSubscriptions saved = SavedSubscriptions::forget);
  // The same, taking the session lock itself.
  std::optional<TeardownExtract> extract_for_teardown(bool only_if_current, std::uint64_t expected_generation,
                                                      SavedSubscriptions saved = SavedSubscriptions::forget);
  // Shuts the extracted session down, waits up to 250 ms for its dispatcher,
  // runs the teardown callback if it still runs, then joins it; never waits
  // for or joins the calling thread. With `detach_join` (the close paths) a
  // dispatcher still running after the 250 ms is joined by a detached thread
  // (the identity's joiner) instead, which also folds the session's counts;
  // the drain list tells when it is done. Outside the session lock.
  void run_teardown(TeardownExtract extract, bool detach_join = false);
  // Extraction and teardown: stop_streaming joins, a bounded stop detaches
  // the join.
  void stop(bool detach_join = false) noexcept;
  // A bounded stop that a start begun before it cannot outlive: such a start
  // finds at publication that the client was closed since it claimed its
  // generation. Later starts are not refused.
  void close() noexcept;
  // A reconnect's stop: the live session (if any) is stopped and joined, and
  // `per_contract` and `full` stay saved for the next reconnect until a stop
  // or a close forgets them. Returns the generation the reconnect's start
  // claims.
  std::uint64_t stop_for_reconnect(ContractSubscriptions per_contract, FullSubscriptions full) noexcept;
  // Stops and joins the session a start published in `generation`, if it is
  // still the live one, and nothing else; saved subscriptions stay saved.
  void undo_start(std::uint64_t generation) noexcept;

  // --- starts -----------------------------------------------------------------
  // Under the session lock: whether a close came after a start claimed
  // `generation`.
  bool closed_since_locked(const SessionLock&, std::uint64_t generation) const noexcept {
    return closed_at_ > generation;
  }
  // Extraction and teardown on a thread "vantrel-client-drop-detach" that is
  // not waited for; inline (with a warning) when it cannot start.
  static void quiesce_detached(std::shared_ptr<StreamingState> state) noexcept;

  // If the record is Running and its dispatcher is the calling thread, it
  // becomes Failed with `reason`; otherwise the reason is dropped.
  void record_dispatcher_failed_if_current(std::string reason);
  // Under the session lock: Running, and its dispatcher is the calling thread.
  bool current_thread_is_dispatcher();
  // Under the session lock: the record is Failed.
  bool record_failed();
  // Under the session lock: the reason of a Failed record.
  std::optional<std::string> failure_reason();
  // Live, logged in, and the record is not Failed.
  bool is_authenticated();

  // --- saved subscriptions -----------------------------------------------------
  void save_subscriptions(ContractSubscriptions per_contract, FullSubscriptions full);
  // A copy; they stay saved until the next stop or close empties them.
  std::optional<std::pair<ContractSubscriptions, FullSubscriptions>> saved_subscriptions();

  // --- retired drains ----------------------------------------------------------
  // True once every tracked retired session has drained; false when the
  // timeout passes first. A zero timeout still reports a finished drain.
  bool await_drain(std::chrono::nanoseconds timeout);
  // The bounded wait of a close or of a session's exit, which warns when it
  // runs out: as await_drain, but a session that such a wait already gave
  // up on is over for it (its delivery was warned about then) and is not
  // waited for again, and the sessions still draining when `timeout`
  // passes are given up on. So an exit that waited out a slow callback and
  // the close right after it wait for that dispatcher once between them,
  // from whichever thread each runs on. True when every session it waited
  // for drained.
  bool await_drain_of_close(std::chrono::nanoseconds timeout);

  std::uint64_t generation() const noexcept { return generation_.load(); }
  std::uint64_t accumulated_panics() const noexcept { return accumulated_panics_.load(); }
  std::uint64_t accumulated_drops() const noexcept { return accumulated_drops_.load(); }
  // Over every session: the retired ones' accumulated counts plus the live
  // one's. The live read may drop the last reference to a session.
  std::uint64_t total_panics() const;
  std::uint64_t total_drops() const;

  const StreamingIdentity& identity() const noexcept { return identity_; }

 private:
  explicit StreamingState(StreamingIdentity identity);
  // The join of the dispatcher, the record of its panic and the fold of the
  // session's counts.
  void finish_teardown(TeardownExtract& extract) noexcept;
  // run_teardown of what `extract()` takes, if anything; failures logged (an
  // extraction that throws, only on a failed allocation of the drain list,
  // has taken nothing).
  template <class Extract>
  void teardown_of(Extract&& extract, bool detach_join) noexcept;

  const StreamingIdentity identity_;
  const util::fork::Generation born_ = util::fork::generation();

  std::mutex session_mutex_;
  lifecycle::DispatcherSession session_;  // guarded by session_mutex_
  // The generation the latest close left (0: none); guarded by session_mutex_.
  std::uint64_t closed_at_ = 0;

  std::mutex saved_mutex_;
  std::optional<std::pair<ContractSubscriptions, FullSubscriptions>> saved_;

  std::atomic<std::shared_ptr<const StreamingSlot>> slot_;

  // A retired session whose drain is tracked: its threads-joined flag, and
  // whether a close's wait has given up on it.
  struct RetiredDrain {
    std::shared_ptr<const std::atomic<bool>> joined;
    bool given_up = false;
  };
  // The wait of both await_drain forms; `of_close` skips and marks the
  // sessions given up on.
  bool wait_for_drains(std::chrono::nanoseconds timeout, bool of_close);

  std::mutex retired_mutex_;
  std::vector<RetiredDrain> retired_drains_;

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> accumulated_panics_{0};
  std::atomic<std::uint64_t> accumulated_drops_{0};
};

// The record's failure, recorded by a dispatcher body on its own thread.
inline void record_dispatcher_failed_if_current(StreamingState& state, std::string reason) {
  state.record_dispatcher_failed_if_current(std::move(reason));
}

}  // namespace vantrel::client
