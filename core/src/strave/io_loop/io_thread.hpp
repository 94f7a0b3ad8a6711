#pragma once
// The I/O thread's own state and steps, shared by the read loop
// (io_loop.cpp) and the reconnect path (reconnect_attempt.cpp). Internal to
// the I/O loop: nothing outside these two files uses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "strave/decode.hpp"
#include "strave/delta.hpp"
#include "strave/framing.hpp"
#include "strave/io_loop/io_loop.hpp"
#include "strave/io_loop/reconnect.hpp"

namespace vantrel::strave::io_loop::detail {

// Where one step of the loop leads.
struct Step {
  enum class Kind : std::uint8_t { Continue, Exit, Reconnect };
  Kind kind = Kind::Continue;
  events::RemoveReason reason = events::RemoveReason::Unspecified;

  static Step next() noexcept { return {}; }
  static Step exit() noexcept { return {Kind::Exit, events::RemoveReason::Unspecified}; }
  static Step reconnect(events::RemoveReason r) noexcept { return {Kind::Reconnect, r}; }
};

class IoThread {
 public:
  explicit IoThread(IoInputs& in);
  // The events' tallies reach the metrics.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // The whole life of the thread up to (not including) the exit steps.
  void run();

 private:
  // --- io_loop.cpp
  void publish_start_events();
  Step read_step();
  // A known frame read: handled, then maybe the commands.
  // `readable_after`: bytes past the payload that may be loaded.
  Step frame_step(std::uint8_t code, std::span<const std::uint8_t> payload, std::size_t readable_after);
  // A whole frame of an unknown code was read and dropped.
  Step skipped_step();
  Step handle_frame(std::uint8_t code, std::span<const std::uint8_t> payload, std::size_t readable_after);
  Step drain_commands();
  Step write_failed(const error::Error& e);
  // Clears the authenticated flag, publishes Disconnected and leads to a
  // reconnect with `reason`.
  Step disconnect(events::RemoveReason reason, std::string_view full_warning);
  void publish_control(events::StreamControl control, std::string_view full_warning);
  // Makes every staged event visible, its tallies counted first.
  void show_staged() noexcept;
  Instant now() const noexcept { return in_.seams.clock->monotonic_now(); }
  // Refreshes the read-time clock (and the session's time of the last
  // frame) when the last frame read brought bytes from the socket.
  void note_read_time() noexcept;
  std::chrono::milliseconds quiet() const noexcept;

  // --- reconnect_attempt.cpp
  // The reconnect path from a disconnect with `reason`: true once a new
  // connection is logged in and reading can go on, false when the thread
  // is to end.
  bool reconnect(events::RemoveReason reason);
  struct AttemptResult;
  AttemptResult attempt(events::RemoveReason reason, std::uint32_t number, util::Duration delay);

  IoInputs& in_;
  SessionShared& shared_;
  std::unique_ptr<framing::BufferedReader> reader_;
  std::vector<std::uint8_t> payload_;
  // The reader's look between the reads of a frame begun: the stop flag,
  // which the stall window alone would let a server hold off a byte at a
  // time. cut_off_ tells that it ended a read.
  framing::MidFrameCheck stopped_inside_frame_;
  bool cut_off_ = false;
  decode::ContractMap contracts_;
  delta::DeltaState delta_;
  // The decoded events not yet added to the metrics.
  decode::EventCounts counts_;
  // When the bytes of the frame being handled were read: frames stamp their
  // receive time and the last frame's time from it.
  clock::ReadTimeClock read_time_;
  std::uint64_t seen_fills_ = 0;
  // Frames handled since the command channel was last drained.
  static constexpr std::uint32_t FRAMES_PER_COMMAND_CHECK = 256;
  std::uint32_t frames_since_commands_ = 0;
  Instant last_frame_;
  std::optional<Instant> stable_since_;
  std::optional<std::size_t> current_host_;
  ReconnectState reconnect_state_;
  // A write failed on this connection: what the server wrote before it went
  // away is still read and published, further frames are not written, and
  // the first empty read (or the end of the stream) leads to the reconnect.
  bool write_broken_ = false;
};

}  // namespace vantrel::strave::io_loop::detail
