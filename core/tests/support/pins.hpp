#pragma once
// Pins for the refusal cases of the pinned connectors (the streaming
// connection, the flat-file session) and of the verifier.

#include <cstddef>
#include <cstdint>

#include "util/trust.hpp"

namespace vantrel::test {

// The pin with the bits of one byte inverted: a key that differs from the
// pinned one in that byte alone.
inline util::trust::SpkiPin flipped(util::trust::SpkiPin pin, std::size_t at) {
  pin[at] = static_cast<std::uint8_t>(~pin[at]);
  return pin;
}

}  // namespace vantrel::test
