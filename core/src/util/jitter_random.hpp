#pragma once
// Draws for timing jitter (back-off delays): a small per-thread generator,
// not a cryptographic one. A delay's spread needs no secrecy, and a draw
// must not reach OpenSSL, whose tables the process's exit may free under a
// reconnecting thread.
//
// Guarantees:
// - Each thread has its own generator, seeded on its first draw from
//   std::random_device (the kernel's source); draws take no lock and never
//   fail.
// - A forked child's draws are not its parent's, nor a sibling's: the
//   forking thread's generator is seeded anew there (workers forked by one
//   thread would otherwise retry in step).
// - Nothing here calls OpenSSL.

#include <cstdint>

namespace vantrel::util::jitter_random {

// A value drawn uniformly, without bias, from the closed interval [lo, hi]
// (hi <= lo returns lo).
std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi) noexcept;

}  // namespace vantrel::util::jitter_random
