#pragma once
// The gate in front of the library's TLS work on threads that the process's
// exit does not stop (a login, a channel's or a streaming connection's set-up
// and handshake). OpenSSL's own exit handler frees its tables in exit(); it
// is registered whenever another part of the program (Python's `ssl`, say)
// initialised OpenSSL first, and then a thread still inside OpenSSL crashes
// the process. The exit closes the gate and waits, bounded, for the work
// inside to end; from then on no such work begins or goes on.
//
//   {
//     util::tls_gate::Token token;  // parks for good once the gate is closed
//     ... build the TLS context, connect, handshake ...
//   }                                // parks too, had the exit closed it meanwhile
//
// Guarantees:
// - A token costs two atomic operations; it allocates nothing and never fails.
// - Once the gate is closed, a thread taking or giving back a token never
//   returns: it sleeps until the process ends. The thread that closed it is
//   exempt (it goes on to end the process itself).
// - `close_and_wait` returns once every token held is given back, or when
//   `bound` has passed; a wait of the work (a silent server's handshake) can
//   look at `closed()` to end early, so that the exit need not wait it out.
// - Nothing closes the gate unless the program's exit hook does: a program
//   that never closes it is never parked.
// - Established connections' reads and writes take no token.

#include <chrono>

namespace vantrel::util::tls_gate {

class Token {
 public:
  Token() noexcept;
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
};

// Whether the exit has closed the gate.
bool closed() noexcept;

// Closes the gate and waits up to `bound` for the tokens held to be given
// back; true when they all were. Call without any lock held that TLS work
// may take.
bool close_and_wait(std::chrono::milliseconds bound) noexcept;

}  // namespace vantrel::util::tls_gate
