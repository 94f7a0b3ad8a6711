#pragma once
// The clocks of the streaming layer, behind one small interface so that the
// timing rules (read stalls, the quiet period after a market close, receive
// stamps) run on a fake clock in tests. Production code uses system_clock().

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vantrel::strave::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: deadlines and elapsed time.
  virtual std::chrono::steady_clock::time_point monotonic_now() const noexcept = 0;
  // Wall-clock time; may lie before the Unix epoch on a misconfigured host.
  virtual std::chrono::system_clock::time_point wall_now() const noexcept = 0;
};

// The operating system's clocks. Lives for the whole process.
const Clock& system_clock() noexcept;

// Another clock's reading, taken at refresh() and given back until the next
// one. The I/O thread refreshes it once per socket read: the frames of one
// read share the time their bytes arrived, and a frame costs no clock read.
// One thread's alone.
class ReadTimeClock final : public Clock {
 public:
  explicit ReadTimeClock(const Clock& source) noexcept : source_(&source) { refresh(); }

  void refresh() noexcept {
    monotonic_ = source_->monotonic_now();
    wall_ = source_->wall_now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const noexcept override { return monotonic_; }
  std::chrono::system_clock::time_point wall_now() const noexcept override { return wall_; }

 private:
  const Clock* source_;
  std::chrono::steady_clock::time_point monotonic_;
  std::chrono::system_clock::time_point wall_;
};

// A clock that moves only when told to. Safe to read and advance from several
// threads at once.
class ManualClock final : public Clock {
 public:
  ManualClock() noexcept = default;
  ManualClock(std::chrono::steady_clock::time_point monotonic, std::chrono::system_clock::time_point wall) noexcept
      : monotonic_ns_(monotonic.time_since_epoch().count()), wall_ns_(to_ns(wall.time_since_epoch())) {}

  std::chrono::steady_clock::time_point monotonic_now() const noexcept override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(monotonic_ns_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const noexcept override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
  }

  // Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d) noexcept {
    monotonic_ns_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
    wall_ns_.fetch_add(d.count());
  }
  // Sets the wall clock alone (it may jump, also before the epoch).
  void set_wall(std::chrono::system_clock::time_point t) noexcept { wall_ns_.store(to_ns(t.time_since_epoch())); }

 private:
  template <class D>
  static std::int64_t to_ns(D d) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  std::atomic<std::chrono::steady_clock::rep> monotonic_ns_{0};
  std::atomic<std::int64_t> wall_ns_{0};
};

}  // namespace vantrel::strave::clock
