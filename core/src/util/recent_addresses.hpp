#pragma once
// The values of recently met addresses, direct-mapped in front of a map
// that holds every address a structure has met: a stream of a few hundred
// interleaved contracts finds most entries without hashing, and the map
// stays the one record of what is held, so two addresses that share a slot
// cost a lookup, never a second entry.
//
// Guarantees: find() gives the value last remembered for an address that
// still sits in its slot, or nothing; any address may be remembered, null
// too (an empty slot's key is an address no object has). Slots are chosen
// by Fibonacci hashing: the top bits of the product spread addresses that
// differ only in their low bits, as objects from one allocator do.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel::util {

template <class Value, int Bits = 9>
class RecentAddresses {
  static_assert(Bits > 0 && Bits < 32);

 public:
  const Value* find(const void* key) const noexcept {
    const Slot& slot = slots_[slot_of(key)];
    return slot.key == key ? &slot.value : nullptr;
  }
  void remember(const void* key, const Value& value) noexcept { slots_[slot_of(key)] = Slot{key, value}; }
  void forget_all() noexcept { slots_.fill(Slot{}); }

 private:
  static inline const char kNoAddress = 0;
  struct Slot {
    const void* key = &kNoAddress;
    Value value{};
  };
  static std::size_t slot_of(const void* key) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - Bits));
  }
  std::array<Slot, std::size_t{1} << Bits> slots_{};
};

}  // namespace vantrel::util
