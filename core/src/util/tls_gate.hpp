#pragma once
// The gate in front of the library's OpenSSL work on threads that the
// process's exit does not stop. OpenSSL's own exit handler frees its tables
// in exit(); it is registered whenever another part of the program (Python's
// `ssl`, say) initialised OpenSSL first, and then a thread still inside
// OpenSSL crashes the process. The one rule: once the gate is closed, no
// library thread touches OpenSSL again, and the closer waits, bounded, for
// the touches in progress.
//
//   {
//     util::tls_gate::Token token;  // parks for good once the gate is closed
//     ... build a TLS context, connect, handshake, read, write ...
//   }                                // parks too, had the exit closed it meanwhile
//
// Synchronous OpenSSL work runs inside a token scope, and its waits end once
// closed() is true. Work that awaits (a coroutine's handshake on an
// io_context) cannot hold a token across its suspension: the thread running
// the context holds one while it runs, and registers an on_close hook that
// stops the context, so that the thread leaves the handler it is in, gives
// its token back and parks.
//
// Guarantees:
// - A token costs two atomic operations and a thread-local count; it
//   allocates nothing and never fails. Tokens nest.
// - Once the gate is closed, a thread taking or giving back a token never
//   returns: it gives back every token it holds and sleeps until the process
//   ends. The thread that closed it is exempt (it goes on to end the
//   process itself).
// - `close_and_wait` runs the on_close hooks and returns once every token
//   held by a thread that is not parked is given back, or when `bound` has
//   passed.
// - Nothing closes the gate unless the program asks for it (close_at_exit
//   or close_and_wait): a program that never does is never parked.

#include <chrono>
#include <cstddef>
#include <functional>

namespace vantrel::util::tls_gate {

class Token {
 public:
  Token() noexcept;
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
};

// Whether the gate is closed.
bool closed() noexcept;

// Closes the gate, runs the on_close hooks, and waits up to `bound` for the
// tokens held to be given back; true when they all were. Call without any
// lock held that TLS work may take.
bool close_and_wait(std::chrono::milliseconds bound) noexcept;

// Runs `hook` on the closing thread when the gate closes, before the wait;
// a hook must not block. A hook registered once the gate is closed is not
// run (the threads it would stop park at their next token). Throws what
// allocation throws.
void on_close(std::function<void()> hook);

// Registers (once) a C exit handler that closes the gate with exit_bound().
// Exit handlers run in the reverse order of their registration: call it
// after OpenSSL's initialisation, so that it runs before an OpenSSL exit
// handler registered by whoever initialised it first.
void close_at_exit() noexcept;

// The bound of the exit's wait: 2 s unless a test made it another.
std::chrono::milliseconds exit_bound() noexcept;
void set_exit_bound(std::chrono::milliseconds bound) noexcept;

// Parks the calling thread for good, giving back every token it holds: for
// a thread that must stop where it is because the program is ending.
[[noreturn]] void park() noexcept;

// Threads parked at the gate or through park() so far.
std::size_t parked() noexcept;

}  // namespace vantrel::util::tls_gate
