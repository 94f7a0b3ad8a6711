#include "runtime/shard_task.hpp"

#include <fmt/format.h>

#include <exception>

#include "util/quote.hpp"

namespace vantrel::runtime::detail {

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

AbnormalEnd task_aborted(std::uint64_t task_id) {
  return AbnormalEnd{AbnormalEnd::Kind::Aborted, task_id, fmt::format("task {} was aborted", task_id)};
}

AbnormalEnd task_taken(std::uint64_t task_id) {
  if (task_id == 0) return AbnormalEnd{AbnormalEnd::Kind::Taken, 0, "empty task handle has no output"};
  return AbnormalEnd{AbnormalEnd::Kind::Taken, task_id,
                     fmt::format("task {}: output already taken by another wait", task_id)};
}

AbnormalEnd task_threw(std::uint64_t task_id, std::exception_ptr failure, bool abort_requested) {
  if (abort_requested) return task_aborted(task_id);
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The message may quote a peer; keep it on one line.
    what = util::escaped(e.what());
  } catch (...) {
    return AbnormalEnd{AbnormalEnd::Kind::Failed, task_id,
                       fmt::format("task {} ended with an unhandled exception of unknown type", task_id)};
  }
  return AbnormalEnd{AbnormalEnd::Kind::Failed, task_id,
                     fmt::format("task {} ended with an unhandled exception: {}", task_id, what)};
}

}  // namespace vantrel::runtime::detail
