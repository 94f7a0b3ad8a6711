#pragma once
// The gate in front of the library's OpenSSL and libcurl work. Two events
// need every library thread kept out of that work:
// - The process's exit. OpenSSL's own exit handler frees its tables in
//   exit(); it is registered whenever another part of the program (Python's
//   `ssl`, say) initialised OpenSSL first, and then a thread still inside
//   OpenSSL crashes the process. Once the gate is closed no library thread
//   touches OpenSSL again, and the closer waits, bounded, for the work in
//   progress.
// - A fork(). The child has one thread; a lock of OpenSSL's or libcurl's
//   (the store of OpenSSL's algorithms, its table of extra data, libcurl's
//   initialisation) that another thread of the parent held at the fork stays
//   held there for good, and the child's first TLS set-up waits for it
//   without end. The fork's prepare handler holds the gate shut for the
//   fork's length: it waits, bounded, for the work in progress, and keeps
//   any other from starting until the fork is over.
//
//   {
//     util::tls_gate::Token token;  // waits out a fork; parks for good once closed
//     SSL_CTX_new(...);             // one step of OpenSSL or libcurl work
//   }                               // parks too, had the exit closed it meanwhile
//
// A token marks one step: a piece of OpenSSL or libcurl work that returns
// promptly on its own, never a wait. A thread that waits (for the network,
// a timer, another thread, the interpreter lock) holds no token meanwhile:
// the exit and a fork would wait on it for nothing, and a fork made by the
// thread that holds what the waiter waits for (Python's os.fork() holds the
// interpreter lock) would wait out its whole bound. Nor does a thread hold
// one for a whole handler, which may wait as well (a Python callback on the
// blocking pool waits for the interpreter lock). So the steps are:
// - every step of a TLS session's engine (util/tls_stream.hpp: a handshake
//   step, the encryption of a record, the decryption of one, the close
//   alert), the making and freeing of its SSL object, and its settings (the
//   server name, the pinned verifier's binding);
// - the making of a TLS context (its store, its roots, the pinned verifier)
//   and its freeing; the pinned verifier's checks;
// - OpenSSL's and libcurl's initialisation, and each libcurl step of a
//   login: the handles' making and freeing, and each turn of its multi
//   interface (auth/pellam.cpp), whose waits for the service run between
//   the turns, and whose name lookup runs on a thread of libcurl's that no
//   step waits for;
// - a draw of OpenSSL's generator, the trust policy's parsing and freeing of
//   PEM roots, an error text read from OpenSSL's tables, and the streaming
//   I/O thread's own OpenSSL state given back before the thread ends.
// OpenSSL's pure functions, which touch nothing shared (OPENSSL_cleanse,
// EVP_DecodeBlock), are no steps. The threads of the runtime's pools and
// the callers' driven contexts hold no token while they serve: their
// handlers take one per step. A step never logs, never calls into Python,
// and takes no lock that a thread may hold while it takes a token.
//
// Guarantees:
// - A token costs two atomic read-modify-writes, three loads and a
//   thread-local count; it allocates nothing and never fails. Tokens nest.
// - Fork: the prepare handler (a guard of util/fork.hpp) returns once every
//   token held by another thread is given back, or when fork_bound() has
//   passed; a thread taking its first token meanwhile waits until the fork
//   is over (a nested token does not wait: its thread is in a step the fork
//   waits for). The forking thread's own tokens are not waited for (a fork
//   from a callback run inside a step does not wait on itself). A wait that
//   ran out of its bound is logged, as a WARN in the parent, by the parent
//   handler (a log record may call into Python, which a prepare handler
//   must not); once defer_fork_reports() was called, by
//   report_fork_overrun() instead, one WARN for the forks that ran out since
//   the last one (its `forks` field counts them). The child counts the
//   forking thread's tokens only, and reports none of its parent's forks.
// - Exit: once the gate is closed, a thread taking or giving back a token
//   never returns: it gives back every token it holds and sleeps until the
//   process ends. The thread that closed it is exempt (it goes on to end the
//   process itself). `close_and_wait` runs the on_close hooks and returns
//   once every token held by a thread that is not parked is given back, or
//   when `bound` has passed.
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

// Parks the calling thread, as a token would, when the gate is closed (the
// thread that closed it excepted): for a thread that ends a wait because
// the gate closed, before it goes on to anything of its TLS work.
void park_if_closed() noexcept;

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

// For a log subscriber that must not be called from inside fork() at all (an
// interpreter holds locks of its own there that the subscriber's code may
// take): from now on a fork whose wait ran out of its bound only counts
// that, and report_fork_overrun(), called anywhere outside fork() (once a
// fork has fully returned; a fork made by C code, which no hook of the
// interpreter's follows, is reported at the next such call), logs one WARN
// for the forks counted since the last one, if any. Costs one relaxed load
// when there are none.
void defer_fork_reports() noexcept;
void report_fork_overrun() noexcept;

// The bound of a fork's wait for the steps in progress: 2 s unless a test
// made it another.
std::chrono::milliseconds fork_bound() noexcept;
void set_fork_bound(std::chrono::milliseconds bound) noexcept;

// Parks the calling thread for good, giving back every token it holds: for
// a thread that must stop where it is because the program is ending.
[[noreturn]] void park() noexcept;

// Threads parked at the gate or through park() so far.
std::size_t parked() noexcept;

}  // namespace vantrel::util::tls_gate
