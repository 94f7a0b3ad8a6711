#include "strave/ring.hpp"

namespace vantrel::strave::ring {

RingTag tag_of(const events::StraveEventInternal& result) noexcept {
  switch (result.value.index()) {
    case events::StraveEventInternal::DATA_TAG: return RingTag::Data;
    case events::StraveEventInternal::CONTROL_TAG: return RingTag::Control;
    default: return RingTag::Unparseable;
  }
}

bool publish_result(StreamGuardedProducer& producer, events::StraveEventInternal result,
                    std::string_view full_warning) {
  const RingTag tag = tag_of(result);
  return producer.publish(tag, std::move(result).to_event(), full_warning);
}

bool stage_result(StreamGuardedProducer& producer, events::StraveEventInternal result) {
  const RingTag tag = tag_of(result);
  std::optional<events::StreamEvent> event = std::move(result).to_event();
  return producer.stage(tag, std::move(event));
}

template class SequencedProducer<events::StreamEvent>;
template class GuardedProducer<events::StreamEvent>;
template std::expected<RingParts<events::StreamEvent>, error::Error> build_poller_producer<events::StreamEvent>(
    std::uint64_t, std::shared_ptr<RingCursors>, std::int64_t);

}  // namespace vantrel::strave::ring
