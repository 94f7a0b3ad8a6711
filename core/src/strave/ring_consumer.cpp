#include "strave/ring_consumer.hpp"

#include "observability/log.hpp"

namespace vantrel::strave::ring {

namespace detail {

void log_handler_panic(std::uint64_t panic_count) noexcept {
  VANTREL_WARN(kLogTarget, "user poller handler panicked; event skipped, drain continuing",
               observability::log::field("panic_count", panic_count));
}

}  // namespace detail

template class Consumer<events::StreamEvent>;

}  // namespace vantrel::strave::ring
