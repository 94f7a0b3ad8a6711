#pragma once
// An in-memory byte stream for the streaming frame reader and writers: the
// reading side plays a script of steps (bytes delivered in pieces of a given
// size, I/O errors, end of stream), the writing side records what was written
// and flushed. A timed-out read moves a manual clock forward by one read
// slice before it returns, as a socket read with a timeout would have waited.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "strave/clock.hpp"
#include "strave/framing.hpp"

namespace vantrel::test {

class MemoryByteStream final : public strave::framing::ByteStream {
 public:
  struct Step {
    enum class Kind { Bytes, Error, End } kind = Kind::Bytes;
    std::vector<std::uint8_t> bytes;  // Bytes
    error::IoErrorKind error = error::IoErrorKind::Other;  // Error
    std::string message;                                  // Error
  };

  MemoryByteStream() = default;
  // All of `bytes`, at most `piece` bytes per read, then end of stream.
  MemoryByteStream(const std::vector<std::uint8_t>& bytes, std::size_t piece) { push_bytes(bytes, piece); }

  // Reading side -----------------------------------------------------------

  void push_bytes(const std::vector<std::uint8_t>& bytes, std::size_t piece = SIZE_MAX) {
    piece = std::max<std::size_t>(piece, 1);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      steps_.push_back(Step{Step::Kind::Bytes, {bytes.begin() + at, bytes.begin() + at + n}, {}, {}});
    }
  }
  void push_error(error::IoErrorKind kind, std::string message, std::size_t times = 1) {
    for (std::size_t i = 0; i < times; ++i) steps_.push_back(Step{Step::Kind::Error, {}, kind, message});
  }
  void push_timeouts(std::size_t times) { push_error(error::IoErrorKind::TimedOut, "timed out", times); }
  void push_end() { steps_.push_back(Step{Step::Kind::End, {}, {}, {}}); }

  // Timed-out reads advance `clock` by `slice` first.
  void set_clock(strave::clock::ManualClock* clock, std::chrono::nanoseconds slice) {
    clock_ = clock;
    slice_ = slice;
  }

  std::expected<std::size_t, error::IoError> read_some(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (steps_.empty()) return 0;  // end of stream
    Step& s = steps_.front();
    switch (s.kind) {
      case Step::Kind::End:
        steps_.pop_front();
        return 0;
      case Step::Kind::Error: {
        error::IoError e{s.error, s.message};
        steps_.pop_front();
        if (clock_ && (e.kind == error::IoErrorKind::TimedOut || e.kind == error::IoErrorKind::WouldBlock)) {
          clock_->advance(slice_);
        }
        return std::unexpected(std::move(e));
      }
      case Step::Kind::Bytes: {
        const std::size_t n = std::min(buf.size(), s.bytes.size());
        std::memcpy(buf.data(), s.bytes.data(), n);
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (s.bytes.empty()) steps_.pop_front();
        return n;
      }
    }
    return 0;
  }

  // Steps not yet played (a partly read Bytes step counts as one).
  std::size_t steps_left() const noexcept { return steps_.size(); }
  std::size_t reads() const noexcept { return reads_; }

  // Writing side -----------------------------------------------------------

  std::expected<void, error::IoError> write_all(std::span<const std::uint8_t> bytes) override {
    ++writes_;
    if (fail_write_) return std::unexpected(*fail_write_);
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, error::IoError> flush() override {
    if (fail_flush_) return std::unexpected(*fail_flush_);
    ++flushes_;
    flushed_len_ = written_.size();
    return {};
  }

  void fail_writes_with(error::IoError e) { fail_write_ = std::move(e); }
  void fail_flushes_with(error::IoError e) { fail_flush_ = std::move(e); }

  const std::vector<std::uint8_t>& written() const noexcept { return written_; }
  std::size_t writes() const noexcept { return writes_; }
  std::size_t flushes() const noexcept { return flushes_; }
  // Bytes written before the last successful flush.
  std::size_t flushed_len() const noexcept { return flushed_len_; }

 private:
  std::deque<Step> steps_;
  strave::clock::ManualClock* clock_ = nullptr;
  std::chrono::nanoseconds slice_{0};
  std::size_t reads_ = 0;

  std::vector<std::uint8_t> written_;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
  std::size_t flushed_len_ = 0;
  std::optional<error::IoError> fail_write_;
  std::optional<error::IoError> fail_flush_;
};

}  // namespace vantrel::test
