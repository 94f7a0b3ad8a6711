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

bool stage_result(StreamGuardedProducer& producer, events::StraveEventInternal&& result) {
  // The event is moved once, from the result into its slot: ticks take this
  // road one by one, and each intermediate event would be a move and a
  // destruction of the whole variant.
  return producer.stage_in_place([&](std::optional<events::StreamEvent>& slot) -> RingTag {
    if (auto* d = std::get_if<events::StreamData>(&result.value)) {
      slot.emplace(events::StreamEvent{std::move(*d)});
      return RingTag::Data;
    }
    if (auto* c = std::get_if<events::StreamControl>(&result.value)) {
      slot.emplace(events::StreamEvent{std::move(*c)});
      return RingTag::Control;
    }
    slot.reset();
    return RingTag::Unparseable;
  });
}

template class SequencedProducer<events::StreamEvent>;
template class GuardedProducer<events::StreamEvent>;
template std::expected<RingParts<events::StreamEvent>, error::Error> build_poller_producer<events::StreamEvent>(
    std::uint64_t, std::shared_ptr<RingCursors>, std::int64_t);

}  // namespace vantrel::strave::ring
