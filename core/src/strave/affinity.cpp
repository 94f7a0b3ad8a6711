#include "strave/affinity.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "observability/log.hpp"

namespace vantrel::strave::affinity {

namespace {

constexpr std::string_view kAffinityTarget = "vantrel::strave::affinity";

// A dynamically sized CPU set (machines may have more cores than CPU_SETSIZE).
class CpuSet {
 public:
  explicit CpuSet(std::size_t count) noexcept : count_(count), set_(CPU_ALLOC(count)) {
    if (set_ != nullptr) CPU_ZERO_S(bytes(), set_);
  }
  ~CpuSet() {
    if (set_ != nullptr) CPU_FREE(set_);
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;

  bool ok() const noexcept { return set_ != nullptr; }
  std::size_t bytes() const noexcept { return CPU_ALLOC_SIZE(count_); }
  std::size_t count() const noexcept { return count_; }
  cpu_set_t* get() noexcept { return set_; }

 private:
  std::size_t count_;
  cpu_set_t* set_;
};

}  // namespace

std::optional<std::vector<std::size_t>> available_cores() noexcept {
  try {
    // The kernel refuses a mask smaller than its own with EINVAL: grow.
    for (std::size_t count = CPU_SETSIZE; count <= (std::size_t{1} << 20); count *= 2) {
      CpuSet set(count);
      if (!set.ok()) return std::nullopt;
      if (sched_getaffinity(getpid(), set.bytes(), set.get()) == 0) {
        std::vector<std::size_t> cores;
        for (std::size_t i = 0; i < count; ++i) {
          if (CPU_ISSET_S(i, set.bytes(), set.get())) cores.push_back(i);
        }
        return cores;
      }
      if (errno != EINVAL) return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

PinOutcome pin_calling_thread(std::optional<std::size_t> core) noexcept {
  if (!core) return PinOutcome::NotRequested;
  const auto cores = available_cores();
  if (!cores || !std::binary_search(cores->begin(), cores->end(), *core)) return PinOutcome::Unavailable;
  CpuSet set(*core + 1);
  if (!set.ok()) return PinOutcome::Failed;
  CPU_SET_S(*core, set.bytes(), set.get());
  // pid 0: the calling thread.
  return sched_setaffinity(0, set.bytes(), set.get()) == 0 ? PinOutcome::Pinned : PinOutcome::Failed;
}

void log_pin_outcome(std::size_t core, PinOutcome outcome) noexcept {
  using observability::log::field;
  const auto value = static_cast<std::uint64_t>(core);
  switch (outcome) {
    case PinOutcome::NotRequested:
      return;
    case PinOutcome::Unavailable:
      VANTREL_WARN(kAffinityTarget, "requested consumer core is not available; continuing unpinned", field("core", value));
      return;
    case PinOutcome::Pinned:
      VANTREL_DEBUG(kAffinityTarget, "pinned streaming consumer thread to core", field("core", value));
      return;
    case PinOutcome::Failed:
      VANTREL_WARN(kAffinityTarget, "failed to pin streaming consumer thread; continuing unpinned", field("core", value));
      return;
  }
}

PinOutcome pin_consumer_thread(std::optional<std::size_t> core) noexcept {
  const PinOutcome outcome = pin_calling_thread(core);
  if (core) log_pin_outcome(*core, outcome);
  return outcome;
}

}  // namespace vantrel::strave::affinity
