#include "strave/io_loop/login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_byte_stream.hpp"

namespace strave_login_test {

namespace {

using namespace std::chrono_literals;
namespace login = vantrel::strave::io_loop::login;
using vantrel::error::Error;
using vantrel::error::IoErrorKind;
using vantrel::error::StreamErrorKind;
using vantrel::strave::clock::ManualClock;
using vantrel::strave::events::RemoveReason;
using vantrel::strave::events::StreamControl;
using vantrel::test::MemoryByteStream;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t code, Bytes payload = {}) {
  Bytes out;
  out.reserve(2 + payload.size());
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(code);
  for (std::uint8_t b : payload) out.push_back(b);
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::uint8_t METADATA = 3, CONNECTED = 4, PING = 10, ERROR = 11, DISCONNECTED = 12, RECONNECTED = 13,
                       CONTRACT = 20, TRADE = 22, RESTART = 31, REQ_RESPONSE = 40, UNKNOWN = 99;

// What a wait ended in, as one comparable text.
std::string outcome(const std::expected<login::LoginOutcome, Error>& r) {
  if (r) {
    if (auto* a = std::get_if<login::Accepted>(&*r)) return "accepted " + a->permissions;
    return "rejected " + std::string(vantrel::zelko::types::enums::to_string(std::get<login::Rejected>(*r).reason));
  }
  if (auto* s = r.error().get_if<Error::Stream>()) return "stream " + std::to_string(int(s->kind)) + " " + s->message;
  if (auto* io = r.error().get_if<Error::Io>()) return "io " + std::to_string(int(io->error.kind)) + " " + io->error.message;
  return "other";
}

std::string names(const std::vector<StreamControl>& events) {
  std::string out;
  for (const auto& e : events) out += std::string(e.name()) + " ";
  return out;
}

struct Script {
  const char* label;
  std::vector<Bytes> frames;  // sent in order, then
  std::size_t then_timeouts;  // empty read slices, then the end of the stream
  std::string want;
  std::string control;
};

std::string io(IoErrorKind kind, std::string m) { return "io " + std::to_string(int(kind)) + " " + m; }
std::string stream(StreamErrorKind kind, std::string m) { return "stream " + std::to_string(int(kind)) + " " + m; }

TEST(StraveLogin, AFirstConnectEndsAtTheVerdictOrTheFirstEmptyRead) {
  const std::vector<Script> scripts = {
      {"metadata", {frame(METADATA, text("perm\xff!"))}, 0, "accepted perm\xEF\xBF\xBD!", ""},
      {"connected ping metadata",
       {frame(CONNECTED), frame(PING, {0}), frame(RECONNECTED), frame(RESTART), frame(METADATA, text("p"))}, 0,
       "accepted p", "Connected Ping ReconnectedServer Restart "},
      {"early frames dropped",
       {frame(CONTRACT, Bytes(10, 1)), frame(TRADE, {1, 2}), frame(REQ_RESPONSE, {0, 0, 0, 1, 0}), frame(METADATA)},
       0, "accepted ", ""},
      {"silent", {}, 1, io(IoErrorKind::TimedOut,
                           "the server accepted the connection and sent no login response within 10000ms: timed out"),
       ""},
      {"one ping then silent", {frame(PING, {0})}, 1,
       io(IoErrorKind::TimedOut, "the server accepted the connection and answered with 1 frame but no METADATA "
                                 "(last: Ping) within 10000ms: timed out"),
       "Ping "},
      {"unknown codes then silent", {frame(UNKNOWN), frame(UNKNOWN, {1})}, 1,
       io(IoErrorKind::TimedOut, "the server accepted the connection and answered with 2 unrecognised frames but no "
                                 "METADATA within 10000ms: timed out"),
       ""},
      {"ping, unknown, contract then silent", {frame(PING, {0}), frame(UNKNOWN), frame(CONTRACT, {})}, 1,
       io(IoErrorKind::TimedOut, "the server accepted the connection and answered with 3 frames but no METADATA "
                                 "(last: Contract) within 10000ms: timed out"),
       "Ping "},
      {"invalid credentials", {frame(DISCONNECTED, {0, 0})}, 0, "rejected InvalidCredentials", ""},
      {"unknown user", {frame(DISCONNECTED, {0, 17})}, 0, "rejected ServerUserDoesNotExist", ""},
      {"too many requests", {frame(DISCONNECTED, {0, 12})}, 0, "rejected TooManyRequests", ""},
      {"empty reason", {frame(DISCONNECTED)}, 0, "rejected Unspecified", ""},
      {"server error", {frame(ERROR, text("bad\xc3("))}, 0,
       stream(StreamErrorKind::ConnectionRefused, "server error during login: bad\xEF\xBF\xBD("), ""},
      {"server error breaking lines", {frame(ERROR, text("down\nfor\xc2\x85maint \xe2\x80\x93 \"x\""))}, 0,
       stream(StreamErrorKind::ConnectionRefused,
              "server error during login: down\\nfor\\u{85}maint \xe2\x80\x93 \\\"x\\\""),
       ""},
      {"closed at once", {}, 0, stream(StreamErrorKind::Disconnected, "connection closed during login handshake"), ""},
  };
  for (const auto& s : scripts) {
    ManualClock clock;
    MemoryByteStream peer;
    peer.set_clock(&clock, 10s);  // the read timeout is the login timeout
    for (const auto& f : s.frames) peer.push_bytes(f, 3);
    peer.push_timeouts(s.then_timeouts);
    std::vector<StreamControl> control;
    EXPECT_EQ(outcome(login::wait_for_login(peer, control, 10s, nullptr, clock)), s.want) << s.label;
    EXPECT_EQ(names(control), s.control) << s.label;
  }
}

TEST(StraveLogin, APingPayloadIsKept) {
  ManualClock clock;
  MemoryByteStream peer;
  peer.push_bytes(frame(PING, {7, 8}));
  peer.push_bytes(frame(METADATA));
  std::vector<StreamControl> control;
  ASSERT_TRUE(login::wait_for_login(peer, control, 10s, nullptr, clock).has_value());
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(std::get<StreamControl::Ping>(control[0].value).payload, (Bytes{7, 8}));
}

TEST(StraveLogin, AHeaderCutShortIsTheFrameReadersError) {
  ManualClock clock;
  MemoryByteStream peer;
  peer.push_bytes({5});
  peer.push_end();
  std::vector<StreamControl> control;
  auto r = login::wait_for_login(peer, control, 10s, nullptr, clock);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<Error::Stream>());
  EXPECT_EQ(r.error().get_if<Error::Stream>()->kind, StreamErrorKind::ProtocolError);
}

TEST(StraveLogin, FramesWithoutAVerdictEndAtTheDeadline) {
  // A reconnect reads in 100 ms slices: a server that keeps pinging and
  // never decides runs into the deadline, not into an empty read.
  ManualClock clock;
  MemoryByteStream peer;
  peer.set_clock(&clock, 100ms);
  for (int i = 0; i < 200; ++i) {
    peer.push_bytes(frame(PING, {0}));
    peer.push_timeouts(1);
  }
  std::atomic<bool> shutdown{false};
  std::vector<StreamControl> control;
  EXPECT_EQ(outcome(login::wait_for_login(peer, control, 10s, &shutdown, clock)),
            stream(StreamErrorKind::Timeout, "login handshake timed out after 10000ms without METADATA: the server "
                                             "answered with 100 frames but no METADATA (last: Ping)"));
}

// Every login reads in 100 ms slices, a first connect without a flag as
// much as a reconnect: an empty slice is no silent server until nothing
// came for the whole timeout.
TEST(StraveLogin, ALoginWaitsOutEmptySlicesWithOrWithoutAFlagAndSeesTheShutdown) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "with a flag" : "without a flag");
    std::atomic<bool> shutdown{false};
    const vantrel::util::AbortFlag abort = flag ? &shutdown : nullptr;
    {
      ManualClock clock;
      MemoryByteStream peer;
      peer.set_clock(&clock, 100ms);
      peer.push_timeouts(30);
      peer.push_bytes(frame(METADATA, text("late")));
      std::vector<StreamControl> control;
      EXPECT_EQ(outcome(login::wait_for_login(peer, control, 10s, abort, clock)), "accepted late");
    }
    {
      ManualClock clock;
      MemoryByteStream peer;
      peer.set_clock(&clock, 100ms);
      peer.push_timeouts(200);
      std::vector<StreamControl> control;
      // Silent for the whole timeout: the same report as one long read.
      EXPECT_EQ(outcome(login::wait_for_login(peer, control, 2s, abort, clock)),
                io(IoErrorKind::TimedOut,
                   "the server accepted the connection and sent no login response within 2000ms: timed out"));
      EXPECT_EQ(peer.reads(), 20u) << "one read per 100 ms slice";
    }
  }
  {
    ManualClock clock;
    MemoryByteStream peer;
    std::atomic<bool> shutdown{true};
    peer.push_bytes(frame(METADATA));
    // Set before the wait starts: nothing is read.
    std::vector<StreamControl> control;
    EXPECT_EQ(outcome(login::wait_for_login(peer, control, 10s, &shutdown, clock)),
              stream(StreamErrorKind::Disconnected, "login aborted: client shutting down"));
    EXPECT_EQ(peer.reads(), 0u);
  }
}

// Empty slices until the session shuts down during the wait.
class ShutdownAfter final : public vantrel::strave::framing::ByteReader {
 public:
  ShutdownAfter(std::atomic<bool>& flag, int reads) : flag_(flag), left_(reads) {}
  std::expected<std::size_t, vantrel::error::IoError> read_some(std::span<std::uint8_t>) override {
    ++reads;
    if (--left_ == 0) flag_ = true;
    return std::unexpected(vantrel::error::IoError{IoErrorKind::WouldBlock, "would block"});
  }
  int reads = 0;

 private:
  std::atomic<bool>& flag_;
  int left_;
};

TEST(StraveLogin, AShutdownDuringTheWaitEndsItAtTheNextSlice) {
  ManualClock clock;
  std::atomic<bool> shutdown{false};
  ShutdownAfter peer(shutdown, 3);
  std::vector<StreamControl> control;
  EXPECT_EQ(outcome(login::wait_for_login(peer, control, 10s, &shutdown, clock)),
            stream(StreamErrorKind::Disconnected, "login aborted: client shutting down"));
  EXPECT_EQ(peer.reads, 3);
}

// A frame the server has begun does not hold the wait past its flag or its
// deadline: both are looked at between the frame's reads, whether the rest
// of it never comes or comes a byte at a time. Reads are 100 ms slices;
// the flag is raised by the wait's own check once the clock reaches
// `raise_at`.
TEST(StraveLogin, AFrameBegunEndsAtTheFlagOrTheDeadline) {
  struct Case {
    const char* label;
    std::function<void(MemoryByteStream&)> script;
    std::optional<std::chrono::milliseconds> raise_at;  // none: no flag
    std::string want;
  };
  const auto trickled = [](MemoryByteStream& s, const Bytes& bytes) {
    for (std::uint8_t b : bytes) {
      s.push_bytes({b});
      s.push_timeouts(1);
    }
  };
  const Bytes metadata = frame(METADATA, Bytes(200, 'p'));
  const std::string aborted = stream(StreamErrorKind::Disconnected, "login aborted: client shutting down");
  const std::vector<Case> cases = {
      {"one header byte, then silence, and the flag",
       [](MemoryByteStream& s) {
         s.push_bytes({5});
         s.push_timeouts(400);
       },
       1s, aborted},
      {"the header, then silence, and the flag",
       [](MemoryByteStream& s) {
         s.push_bytes({5, METADATA});
         s.push_timeouts(400);
       },
       1s, aborted},
      {"a frame trickled, and the flag", [&](MemoryByteStream& s) { trickled(s, metadata); }, 1s, aborted},
      {"a frame trickled past the deadline", [&](MemoryByteStream& s) { trickled(s, metadata); }, std::nullopt,
       stream(StreamErrorKind::Timeout,
              "login handshake timed out after 2000ms without METADATA: the server sent only part of a frame")},
      {"a ping, then a frame trickled past the deadline, with a flag never raised",
       [&](MemoryByteStream& s) {
         s.push_bytes(frame(PING, {0}));
         trickled(s, metadata);
       },
       1h,
       stream(StreamErrorKind::Timeout, "login handshake timed out after 2000ms without METADATA: the server "
                                        "answered with 1 frame but no METADATA (last: Ping), then part of a frame")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ManualClock clock;
    MemoryByteStream peer;
    peer.set_clock(&clock, 100ms);
    c.script(peer);
    std::atomic<bool> flag{false};
    const std::function<void()> check = [&] {
      if (c.raise_at && clock.monotonic_now().time_since_epoch() >= *c.raise_at) flag.store(true);
    };
    const vantrel::util::AbortFlag abort =
        c.raise_at ? vantrel::util::AbortFlag(flag, check) : vantrel::util::AbortFlag();
    std::vector<StreamControl> control;
    EXPECT_EQ(outcome(login::wait_for_login(peer, control, 2s, abort, clock)), c.want);
    // Within one slice of what ended it.
    const auto ends = std::min<std::chrono::nanoseconds>(c.raise_at.value_or(2s), 2s);
    EXPECT_GE(clock.monotonic_now().time_since_epoch(), ends);
    EXPECT_LE(clock.monotonic_now().time_since_epoch(), ends + 100ms);
  }
}

TEST(StraveLogin, ProgressDescriptions) {
  EXPECT_EQ((login::HandshakeProgress{0, std::nullopt}).describe(), "sent no login response");
  EXPECT_EQ((login::HandshakeProgress{1, std::nullopt}).describe(), "answered with 1 unrecognised frame but no METADATA");
  EXPECT_EQ((login::HandshakeProgress{2, std::uint8_t{4}}).describe(),
            "answered with 2 frames but no METADATA (last: Connected)");
  EXPECT_EQ((login::HandshakeProgress{0, std::nullopt}).describe(true), "sent only part of a frame");
  EXPECT_EQ((login::HandshakeProgress{1, std::nullopt}).describe(true),
            "answered with 1 unrecognised frame but no METADATA, then part of a frame");
  EXPECT_EQ((login::HandshakeProgress{2, std::uint8_t{4}}).describe(true),
            "answered with 2 frames but no METADATA (last: Connected), then part of a frame");
}

}  // namespace

}  // namespace strave_login_test
