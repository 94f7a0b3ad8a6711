// Streaming frames over an in-memory byte stream: frames delivered in pieces
// of every size, clean and unclean ends, the stall rule on a manual clock,
// unknown codes skipped without losing alignment, and the writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "observability/log.hpp"
#include "strave/clock.hpp"
#include "strave/framing.hpp"
#include "support/memory_byte_stream.hpp"

namespace strave_framing_test {

using namespace vantrel;
using namespace std::chrono_literals;
using strave::framing::BufferedReader;
using strave::framing::FrameRead;
using test::MemoryByteStream;
using Bytes = std::vector<std::uint8_t>;
using error::IoErrorKind;

namespace {

// The 23 codes of the protocol's message table, written out here.
const std::vector<std::uint8_t> kKnownCodes = {0,  1,  2,  3,  4,  10, 11, 12, 13, 20, 21, 22,
                                               23, 24, 25, 30, 31, 32, 40, 51, 52, 53, 54};

Bytes frame(std::uint8_t code, const Bytes& payload) {
  Bytes out{static_cast<std::uint8_t>(payload.size()), code};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes counting(std::size_t n, std::uint8_t start = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

std::string protocol_text(const std::string& message) {
  return "stream error (ProtocolError): " + message;
}

void expect_protocol_error(const std::expected<FrameRead, error::Error>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* s = r.error().get_if<error::Error::Stream>();
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->kind, error::StreamErrorKind::ProtocolError);
  EXPECT_EQ(s->message, message);
  EXPECT_EQ(r.error().to_string(), protocol_text(message));
}

void expect_io_error(const std::expected<FrameRead, error::Error>& r, IoErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get_if<error::Error::Io>();
  ASSERT_NE(io, nullptr) << r.error().to_string();
  EXPECT_EQ(io->error.kind, kind);
  EXPECT_EQ(io->error.message, message);
}

auto read(strave::framing::ByteReader& reader, Bytes& payload, std::chrono::nanoseconds stall = 100ms,
          const strave::clock::Clock& clock = strave::clock::system_clock()) {
  return strave::framing::read_frame_into_with_stall_timeout(reader, payload, stall, clock);
}

struct Expected {
  std::optional<std::uint8_t> code;  // a Frame with this code; none: Skipped
  Bytes payload;
};

// A run of frames: known codes with empty, short and full payloads, unknown
// codes around them (below and above the highest known code), then the end.
const std::vector<std::pair<Bytes, Expected>>& mixed_frames() {
  static const std::vector<std::pair<Bytes, Expected>> frames = {
      {frame(3, {}), {3, {}}},
      {frame(21, counting(5)), {21, counting(5)}},
      {frame(55, counting(9)), {std::nullopt, {}}},
      {frame(5, {}), {std::nullopt, {}}},
      {frame(54, {0xAA}), {54, {0xAA}}},
      {frame(22, counting(255, 0)), {22, counting(255, 0)}},
      {frame(255, counting(255, 7)), {std::nullopt, {}}},
      {frame(0, {0x00, 0x00}), {0, {0x00, 0x00}}},
  };
  return frames;
}

}  // namespace

// The same run of frames, delivered in pieces of 1, 2, 3, 7, 256 and all
// bytes at once, read directly and through a buffered reader, gives the same
// results and ends with Eof.
TEST(StraveFraming, FramesInAnyPiecesStayAligned) {
  Bytes all;
  for (const auto& [bytes, _] : mixed_frames()) all.insert(all.end(), bytes.begin(), bytes.end());
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{256},
                            all.size()}) {
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << (buffered ? " buffered" : " direct"));
      MemoryByteStream stream(all, piece);
      BufferedReader buffer(stream, 64);
      strave::framing::ByteReader& reader = buffered ? static_cast<strave::framing::ByteReader&>(buffer) : stream;
      Bytes payload = {0xEE, 0xEE, 0xEE};  // stale content must not survive
      for (const auto& [bytes, want] : mixed_frames()) {
        auto r = read(reader, payload);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        if (want.code) {
          ASSERT_NE(r->frame(), nullptr);
          EXPECT_EQ(r->frame()->code, *want.code);
          EXPECT_EQ(r->frame()->payload_len, want.payload.size());
          EXPECT_EQ(payload, want.payload);
        } else {
          EXPECT_TRUE(r->skipped());
        }
      }
      auto end = read(reader, payload);
      ASSERT_TRUE(end.has_value());
      EXPECT_TRUE(end->eof());
    }
  }
}

// Every one of the 256 codes: the 23 known ones give a Frame, every other a
// Skipped, with an empty and a non-empty payload.
TEST(StraveFraming, KnownCodesAreExactlyTheProtocolTable) {
  for (unsigned code = 0; code < 256; ++code) {
    const bool known = std::find(kKnownCodes.begin(), kKnownCodes.end(), code) != kKnownCodes.end();
    EXPECT_EQ(strave::framing::is_known_code(static_cast<std::uint8_t>(code)), known) << code;
    for (const Bytes& p : {Bytes{}, Bytes{1, 2, 3}}) {
      MemoryByteStream stream(frame(static_cast<std::uint8_t>(code), p), 1);
      Bytes payload;
      auto r = read(stream, payload);
      ASSERT_TRUE(r.has_value());
      if (known) {
        ASSERT_NE(r->frame(), nullptr) << code;
        const FrameRead::Frame want{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(p.size())};
        EXPECT_EQ(*r->frame(), want);
        EXPECT_EQ(payload, p);
      } else {
        EXPECT_TRUE(r->skipped()) << code;
      }
      EXPECT_EQ(stream.steps_left(), 0u) << "the whole frame is consumed";
    }
  }
}

TEST(StraveFraming, UnknownCodeIsLoggedAtDebug) {
  observability::log::ScopedCapture logs(observability::log::Level::Debug);
  MemoryByteStream stream(frame(55, counting(4)), 2);
  Bytes payload;
  auto r = read(stream, payload);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->skipped());
  const auto events = logs.events_with_target("vantrel::strave::framing");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, observability::log::Level::Debug);
  EXPECT_EQ(events[0].message, "skipping unknown STRAVE message code");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "code");
  EXPECT_EQ(observability::log::to_string(events[0].fields[0].value), "55");
  EXPECT_EQ(events[0].fields[1].name, "payload_len");
  EXPECT_EQ(observability::log::to_string(events[0].fields[1].value), "4");
}

// How the stream may end, and what each ending gives.
TEST(StraveFraming, EndsOfStream) {
  struct Case {
    const char* name;
    std::function<void(MemoryByteStream&)> script;
    std::optional<std::string> protocol_error;  // else: the Io error below, else Eof
    std::optional<std::pair<IoErrorKind, std::string>> io_error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", [](MemoryByteStream&) {}, std::nullopt, std::nullopt},
      {"explicit end before a frame", [](MemoryByteStream& s) { s.push_end(); }, std::nullopt, std::nullopt},
      {"unexpected-eof error before a frame",
       [](MemoryByteStream& s) { s.push_error(IoErrorKind::UnexpectedEof, "early eof"); }, std::nullopt, std::nullopt},
      {"one header byte then end", [](MemoryByteStream& s) { s.push_bytes({10}); },
       "truncated STRAVE header: got 1 byte(s), expected 2", std::nullopt},
      {"one header byte then unexpected-eof error",
       [](MemoryByteStream& s) {
         s.push_bytes({10});
         s.push_error(IoErrorKind::UnexpectedEof, "early eof");
       },
       "truncated STRAVE header: got 1 byte(s), expected 2", std::nullopt},
      {"header for 10, 4 payload bytes, end", [](MemoryByteStream& s) { s.push_bytes({10, 21, 1, 2, 3, 4}, 1); },
       "EOF mid-payload: got 4 of 10 bytes", std::nullopt},
      {"header for 10, nothing more", [](MemoryByteStream& s) { s.push_bytes({10, 21}); },
       "EOF mid-payload: got 0 of 10 bytes", std::nullopt},
      {"unexpected-eof error inside the payload is an I/O error",
       [](MemoryByteStream& s) {
         s.push_bytes({10, 21, 1});
         s.push_error(IoErrorKind::UnexpectedEof, "early eof");
       },
       std::nullopt, std::pair{IoErrorKind::UnexpectedEof, std::string("early eof")}},
      {"reset before a frame is returned unchanged",
       [](MemoryByteStream& s) { s.push_error(IoErrorKind::ConnectionReset, "connection reset by peer"); },
       std::nullopt, std::pair{IoErrorKind::ConnectionReset, std::string("connection reset by peer")}},
      {"reset after one header byte",
       [](MemoryByteStream& s) {
         s.push_bytes({3});
         s.push_error(IoErrorKind::ConnectionReset, "connection reset by peer");
       },
       std::nullopt, std::pair{IoErrorKind::ConnectionReset, std::string("connection reset by peer")}},
      {"reset inside the payload",
       [](MemoryByteStream& s) {
         s.push_bytes({3, 21, 9});
         s.push_error(IoErrorKind::BrokenPipe, "broken pipe");
       },
       std::nullopt, std::pair{IoErrorKind::BrokenPipe, std::string("broken pipe")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteStream stream;
    c.script(stream);
    Bytes payload;
    auto r = read(stream, payload);
    if (c.protocol_error) {
      expect_protocol_error(r, *c.protocol_error);
    } else if (c.io_error) {
      expect_io_error(r, c.io_error->first, c.io_error->second);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(r->eof());
    }
  }
}

// A timed-out read before the first header byte is the caller's idle slice:
// returned as the I/O error itself, every time, with the clock far past any
// stall window.
TEST(StraveFraming, IdleTimeoutBeforeAFrameIsReturnedAsIs) {
  strave::clock::ManualClock clock;
  MemoryByteStream stream;
  stream.set_clock(&clock, 25ms);
  for (IoErrorKind kind : {IoErrorKind::TimedOut, IoErrorKind::WouldBlock}) {
    for (int i = 0; i < 50; ++i) {
      stream.push_error(kind, "resource temporarily unavailable");
      Bytes payload;
      auto r = read(stream, payload, 100ms, clock);
      expect_io_error(r, kind, "resource temporarily unavailable");
    }
  }
  // The stream is still usable afterwards.
  stream.push_bytes(frame(10, {0}), 1);
  Bytes payload;
  auto r = read(stream, payload, 100ms, clock);
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->frame(), nullptr);
  EXPECT_EQ(r->frame()->code, 10);
}

// Interrupted reads are retried at once, in both phases, without touching
// the stall window.
TEST(StraveFraming, InterruptedReadsAreRetried) {
  strave::clock::ManualClock clock;
  MemoryByteStream stream;
  stream.push_error(IoErrorKind::Interrupted, "interrupted", 3);
  stream.push_bytes({2});
  stream.push_error(IoErrorKind::Interrupted, "interrupted", 3);
  stream.push_bytes({21, 7});
  stream.push_error(IoErrorKind::Interrupted, "interrupted", 3);
  stream.push_bytes({8});
  Bytes payload;
  auto r = read(stream, payload, 0ns, clock);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_NE(r->frame(), nullptr);
  EXPECT_EQ(payload, (Bytes{7, 8}));
}

// The stall rule, on a manual clock where each timed-out read has waited one
// 25 ms slice: with a 100 ms window a frame that stops mid-way fails on the
// timed-out read that finds the window passed since the first timed-out read
// after the last byte; a byte in between starts the wait again.
TEST(StraveFraming, StallRuleMidFrame) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds stall;
    std::function<void(MemoryByteStream&)> script;
    std::optional<std::string> error;  // none: the frame is read
    std::size_t timeouts_consumed;    // timed-out reads the reader made
  };
  const std::string msg = "timed out";
  const std::vector<Case> cases = {
      {"header: fails on the fifth timeout", 100ms,
       [](MemoryByteStream& s) {
         s.push_bytes({1});
         s.push_timeouts(10);
       },
       "mid-header read timeout after 1 of 2 byte(s) without progress for 100 ms: timed out", 5},
      {"header: four timeouts are survived", 100ms,
       [](MemoryByteStream& s) {
         s.push_bytes({1});
         s.push_timeouts(4);
         s.push_bytes({21, 9});
       },
       std::nullopt, 4},
      {"payload: fails on the fifth timeout", 100ms,
       [](MemoryByteStream& s) {
         s.push_bytes({3, 21, 1});
         s.push_timeouts(10);
       },
       "mid-payload read timeout after 1 of 3 byte(s) without progress for 100 ms: timed out", 5},
      {"payload: a byte restarts the wait", 100ms,
       [](MemoryByteStream& s) {
         s.push_bytes({3, 21});
         s.push_timeouts(4);
         s.push_bytes({1});
         s.push_timeouts(4);
         s.push_bytes({2});
         s.push_timeouts(4);
         s.push_bytes({3});
       },
       std::nullopt, 12},
      {"payload: the wait of the header phase does not carry over", 100ms,
       [](MemoryByteStream& s) {
         s.push_bytes({2});
         s.push_timeouts(4);
         s.push_bytes({21});
         s.push_timeouts(4);
         s.push_bytes({1, 2});
       },
       std::nullopt, 8},
      {"zero window fails on the first timeout", 0ns,
       [](MemoryByteStream& s) {
         s.push_bytes({1});
         s.push_timeouts(3);
       },
       "mid-header read timeout after 1 of 2 byte(s) without progress for 0 ms: timed out", 1},
      {"window shown in whole milliseconds", 1500us,
       [](MemoryByteStream& s) {
         s.push_bytes({4, 21, 1, 2});
         s.push_timeouts(3);
       },
       "mid-payload read timeout after 2 of 4 byte(s) without progress for 1 ms: timed out", 2},
      {"would-block counts as a timeout", 50ms,
       [](MemoryByteStream& s) {
         s.push_bytes({1});
         s.push_error(IoErrorKind::WouldBlock, "would block", 5);
       },
       "mid-header read timeout after 1 of 2 byte(s) without progress for 50 ms: would block", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    strave::clock::ManualClock clock;
    MemoryByteStream stream;
    stream.set_clock(&clock, 25ms);
    c.script(stream);
    const std::size_t steps_before = stream.steps_left();
    Bytes payload;
    auto r = read(stream, payload, c.stall, clock);
    if (c.error) {
      expect_protocol_error(r, *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_NE(r->frame(), nullptr);
    }
    EXPECT_EQ(clock.monotonic_now().time_since_epoch(), c.timeouts_consumed * 25ms);
    EXPECT_LE(stream.steps_left(), steps_before);
  }
}

// A caller's mid-frame look runs before every read after a frame's first
// byte, never before that byte, and an error it returns ends the read at
// once, stall window or not.
TEST(StraveFraming, AMidFrameCheckRunsBetweenTheReadsOfAFrameBegun) {
  struct Case {
    const char* name;
    std::function<void(MemoryByteStream&)> script;
    int fails_at;               // the look that returns an error; 0: none does
    int looks;                  // the looks made
    std::optional<Bytes> read;  // the payload read; none: the read failed
  };
  const std::vector<Case> cases = {
      {"an idle slice before a frame", [](MemoryByteStream& s) { s.push_timeouts(1); }, 1, 0, std::nullopt},
      {"an empty frame in one read", [](MemoryByteStream& s) { s.push_bytes(frame(3, {})); }, 1, 0, Bytes{}},
      {"a header and a payload read whole", [](MemoryByteStream& s) { s.push_bytes(frame(21, {1, 2, 3})); }, 0, 1,
       Bytes{1, 2, 3}},
      {"a frame a byte at a time", [](MemoryByteStream& s) { s.push_bytes(frame(21, {1, 2, 3}), 1); }, 0, 4,
       Bytes{1, 2, 3}},
      {"ended before the payload", [](MemoryByteStream& s) { s.push_bytes(frame(21, {1, 2, 3})); }, 1, 1,
       std::nullopt},
      {"ended inside the header, the stall window far off",
       [](MemoryByteStream& s) {
         s.push_bytes({1});
         s.push_timeouts(10);
       },
       3, 3, std::nullopt},
      {"ended inside the payload", [](MemoryByteStream& s) { s.push_bytes(frame(21, {1, 2, 3}), 1); }, 3, 3,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    strave::clock::ManualClock clock;
    MemoryByteStream stream;
    stream.set_clock(&clock, 25ms);
    c.script(stream);
    int looks = 0;
    const strave::framing::MidFrameCheck check = [&]() -> std::optional<error::Error> {
      if (++looks == c.fails_at) return error::Error::Stream{error::StreamErrorKind::Disconnected, "ended"};
      return std::nullopt;
    };
    Bytes payload;
    auto r = strave::framing::read_frame_into_with_stall_timeout(stream, payload, 10s, clock, &check);
    EXPECT_EQ(looks, c.looks);
    if (c.read) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_NE(r->frame(), nullptr);
      EXPECT_EQ(payload, *c.read);
    } else if (c.looks == 0) {
      expect_io_error(r, IoErrorKind::TimedOut, "timed out");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "stream error (Disconnected): ended");
    }
  }
}

// A window so large that the deadline would overflow the clock never fires.
TEST(StraveFraming, HugeStallWindowDoesNotOverflow) {
  strave::clock::ManualClock clock;
  MemoryByteStream stream;
  stream.set_clock(&clock, 25ms);
  stream.push_bytes({1});
  stream.push_timeouts(20);
  stream.push_bytes({21, 5});
  Bytes payload;
  auto r = read(stream, payload, std::chrono::nanoseconds::max(), clock);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(payload, (Bytes{5}));
}

// Writers: the exact bytes, one flush for write_raw_frame and none for the
// no-flush form; a payload over 255 bytes is refused with nothing written.
TEST(StraveFraming, WritersPutExactBytes) {
  struct Case {
    std::uint8_t code;
    std::size_t len;
  };
  for (const Case c : {Case{10, 0}, Case{0, 1}, Case{21, 17}, Case{22, 255}}) {
    for (bool flush : {true, false}) {
      SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " len " << c.len << " flush " << flush);
      MemoryByteStream stream;
      const Bytes payload = counting(c.len, 3);
      auto w = flush ? strave::framing::write_raw_frame(stream, c.code, payload)
                     : strave::framing::write_raw_frame_no_flush(stream, c.code, payload);
      ASSERT_TRUE(w.has_value()) << w.error().to_string();
      Bytes want{static_cast<std::uint8_t>(c.len), c.code};
      want.insert(want.end(), payload.begin(), payload.end());
      EXPECT_EQ(stream.written(), want);
      EXPECT_EQ(stream.flushes(), flush ? 1u : 0u);
      if (flush) {
        EXPECT_EQ(stream.flushed_len(), want.size());
      }
    }
  }
}

TEST(StraveFraming, OversizedPayloadIsRefusedBeforeWriting) {
  for (std::size_t len : {std::size_t{256}, std::size_t{1000}}) {
    for (bool flush : {true, false}) {
      MemoryByteStream stream;
      const Bytes payload(len, 1);
      auto w = flush ? strave::framing::write_raw_frame(stream, 21, payload)
                     : strave::framing::write_raw_frame_no_flush(stream, 21, payload);
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().to_string(),
                protocol_text("frame payload too large: " + std::to_string(len) + " bytes (max 255)"));
      EXPECT_EQ(stream.writes(), 0u);
      EXPECT_EQ(stream.flushes(), 0u);
    }
  }
}

TEST(StraveFraming, WriteAndFlushFailuresAreIoErrors) {
  {
    MemoryByteStream stream;
    stream.fail_writes_with(error::IoError{IoErrorKind::BrokenPipe, "broken pipe"});
    auto w = strave::framing::write_raw_frame(stream, 10, Bytes{0});
    ASSERT_FALSE(w.has_value());
    const auto* io = w.error().get_if<error::Error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, IoErrorKind::BrokenPipe);
    EXPECT_EQ(w.error().to_string(), "IO error: broken pipe");
    EXPECT_EQ(stream.flushes(), 0u);
  }
  {
    MemoryByteStream stream;
    stream.fail_flushes_with(error::IoError{IoErrorKind::ConnectionReset, "reset"});
    auto w = strave::framing::write_raw_frame(stream, 10, Bytes{0});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), "IO error: reset");
    // The no-flush form never flushes, so it does not see the failure.
    EXPECT_TRUE(strave::framing::write_raw_frame_no_flush(stream, 10, Bytes{0}).has_value());
  }
}

// What the writers put down, the reader takes back, frame by frame.
TEST(StraveFraming, WrittenFramesReadBack) {
  MemoryByteStream out;
  const std::vector<std::pair<std::uint8_t, Bytes>> frames = {
      {0, counting(40)}, {10, {0}}, {21, counting(255)}, {32, {0}}, {54, {}}};
  for (const auto& [code, p] : frames) ASSERT_TRUE(strave::framing::write_raw_frame_no_flush(out, code, p));
  MemoryByteStream in(out.written(), 5);
  BufferedReader reader(in);
  Bytes payload;
  for (const auto& [code, p] : frames) {
    auto r = read(reader, payload);
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(r->frame(), nullptr);
    EXPECT_EQ(r->frame()->code, code);
    EXPECT_EQ(payload, p);
  }
  auto end = read(reader, payload);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->eof());
}

// The buffered reader hands out buffered bytes before asking again, and
// passes the inner reader's errors and end through.
TEST(StraveFraming, BufferedReaderPassesErrorsThrough) {
  MemoryByteStream inner;
  inner.push_bytes({1, 2, 3, 4, 5});
  inner.push_error(IoErrorKind::TimedOut, "timed out");
  inner.push_bytes({6});
  BufferedReader reader(inner, 4);
  std::uint8_t buf[3];
  auto a = reader.read_some(buf);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 3u);
  EXPECT_EQ(reader.buffered(), 1u);
  auto b = reader.read_some(buf);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, 1u);
  EXPECT_EQ(buf[0], 4);
  auto c = reader.read_some(buf);  // 5 is still in the inner step
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(buf[0], 5);
  auto d = reader.read_some(buf);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, IoErrorKind::TimedOut);
  auto e = reader.read_some(buf);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(buf[0], 6);
  auto f = reader.read_some(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, 0u);
}

// A stream that claims more bytes than it was given room for is refused.
TEST(StraveFraming, OverreportingStreamIsRefused) {
  struct Liar final : strave::framing::ByteReader {
    std::expected<std::size_t, error::IoError> read_some(std::span<std::uint8_t> buf) override {
      return buf.size() + 1;
    }
  } liar;
  Bytes payload;
  auto r = read(liar, payload);
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get_if<error::Error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
}

}  // namespace strave_framing_test
