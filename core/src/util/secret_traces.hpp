#pragma once
// What a thread keeps of the secrets it handled once the buffers that held
// them are wiped. A copy of a password or a session id passes through the
// vector registers (every memcpy does), and from there it reaches the
// thread's stack whenever the register file is saved there: the dynamic
// linker's lazy binding saves it whole on a function's first call, and so
// does the kernel for a signal. Such a save sits in a dead frame below the
// stack pointer until the stack grows over it again, and the registers
// themselves go on holding the bytes until something overwrites them (the
// upper registers of AVX-512, which glibc's string functions use, nothing
// else touches). No allocator hook reaches either place.
//
// The one rule: a thread that copies secret bytes marks itself, and every
// library thread wipes itself at the end of its unit of work when marked,
// whether the work returned or threw, through a Boundary in the frame that
// runs it:
//
//   - a runtime or blocking-pool thread after each handler or job it runs;
//   - the caller of a blocking call once the call's operation has ended;
//   - a streaming login (a synchronous exchange) once its credentials are
//     sent, and again as it returns (the I/O thread's copy of them is made
//     on the login's thread);
//   - a use of a secret on a thread that is in no unit of work (a
//     credential the program builds or clones on a thread of its own, a
//     call that copies them before its blocking part begins, a digest of
//     them) is one by itself: it wipes the thread as the use ends (Use).
//     Inside a unit the use leaves the wipe to the unit's end, so that a
//     request's copy of its session id costs no wipe of its own.
//
// So a thread goes back to the program unmarked from every call of the
// library, whatever the CPU leaves in its registers.
//
// The wipe clears every vector register the CPU has (the upper sixteen of
// AVX-512 included), and then a bounded region of the stack below the
// caller's frame (kStackBytes, less where the stack is shorter), where the
// dead frames of the work just done lie: a signal taken meanwhile saves
// registers already cleared. Its writes are kept by the compiler.
// It clears stack only when the caller's frame lies on the thread's own
// stack: on a stack of the program's (a fiber's, say), whose end is not
// known, it clears the registers alone.
//
// Guarantees:
// - mark() and marked() cost a thread-local store and load; a Boundary on
//   an unmarked thread costs a load.
// - wipe() never fails, allocates only on a thread's first wipe (to learn
//   its stack's extent) and takes no lock.
// - wipe() needs none of the library's initialisers to have run: a global
//   constructor of the program's may log in.

#include <cstddef>

namespace vantrel::util::secret_traces {

// The stack below the wiping frame that a wipe clears.
inline constexpr std::size_t kStackBytes = 64 * 1024;

namespace detail {
inline thread_local bool t_marked = false;
// The units of work the thread is in (Boundary scopes, nested).
inline thread_local unsigned t_units = 0;
}  // namespace detail

// The calling thread has copied secret bytes.
inline void mark() noexcept { detail::t_marked = true; }
inline bool marked() noexcept { return detail::t_marked; }

// Clears the vector registers and the stack below the caller, then unmarks
// the thread.
void wipe() noexcept;

inline void wipe_if_marked() noexcept {
  if (detail::t_marked) wipe();
}

// The end of a unit of work: wipes the thread, if marked, when the scope
// ends. Put it in the frame whose callees did the secret work, so that
// their dead frames lie below it; never in a coroutine's, which may end on
// another thread than it began.
class Boundary {
 public:
  Boundary() noexcept { ++detail::t_units; }
  ~Boundary() {
    --detail::t_units;
    wipe_if_marked();
  }
  Boundary(const Boundary&) = delete;
  Boundary& operator=(const Boundary&) = delete;
};

// Whether a Boundary encloses the calling thread's work.
inline bool in_unit() noexcept { return detail::t_units != 0; }

// The scope of one use of secret bytes (a copy of them, a digest over
// them): a unit of work by itself where the thread is in none (the uses
// nested in it leave the wipe to it, and its end wipes the thread, if
// marked), nothing where it is in one. Put it in the frame whose callees
// use the bytes.
class Use {
 public:
  Use() noexcept : alone_(!in_unit()) {
    if (alone_) ++detail::t_units;
  }
  ~Use() {
    if (!alone_) return;
    --detail::t_units;
    wipe_if_marked();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  bool alone_;
};

}  // namespace vantrel::util::secret_traces
