#pragma once
// What a process made by fork() inherits of the library. The child has a
// copy of the parent's memory and one thread, the one that forked: every
// runtime, session and joiner thread of the parent is missing there, and a
// lock that one of them held at the fork stays held for good. So the child
// lets go of what it inherited without touching it (never joined, never
// awaited, never destroyed when that would touch the parent's sockets or
// event loops) and builds what it uses anew.
//
//   const util::fork::Generation born = util::fork::generation();  // at creation
//   ...
//   if (util::fork::inherited(born)) return fork_error();            // before use
//
// Guarantees:
// - generation() is the same on every thread of a process; a child of a
//   fork() that came after its first call has another one. The first call
//   registers the pthread_atfork child handler that moves it (once per
//   process), so an object that records its generation at creation is told
//   apart from the child's own.
// - A generation carries its process too: a child made without the fork
//   handlers (the async-signal-safe _Fork(), a fork or clone system call)
//   tells what it inherited by its process id, read from memory the kernel
//   wipes in every child (where it cannot, from getpid()). Such a child runs
//   no on_child hook.
// - on_child hooks run in the child, inside fork(), on its only thread,
//   after the generation moved and before anything else of the child runs;
//   in their registration order. A hook may allocate, and must not take a
//   lock that another thread could have held at the fork.
// - around_fork guards run around each fork() in the process that forks:
//   `prepare` in the forking thread before the fork (the latest
//   registered first), `parent` there after it (in their registration
//   order). A guard keeps the library's other threads from what the child
//   could not take over half-done; its prepare must not wait without bound.
// - Registration allocates nothing and never fails up to kMaxHooks (and
//   kMaxGuards).
// - A fork of a child counts again: every fork moves the generation.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace vantrel::util::fork {

// The count of forks with handlers this process's line came through (its
// high half, wrapping) and the process it was taken in (its low half): an
// object's generation is equal to the process's only in the process that
// made it.
using Generation = std::uint64_t;

Generation generation() noexcept;

namespace detail {
// The count the child handler moves.
extern std::atomic<std::uint64_t> g_generation;
// This process's id, in a page the kernel zeroes in every child; null
// until generation()'s first call, and where the kernel cannot wipe it.
extern std::atomic<std::atomic<pid_t>*> g_pid;
pid_t pid_asked() noexcept;
inline pid_t this_process() noexcept {
  const std::atomic<pid_t>* const cell = g_pid.load(std::memory_order_acquire);
  const pid_t pid = cell != nullptr ? cell->load(std::memory_order_relaxed) : 0;
  return pid != 0 ? pid : pid_asked();
}
inline Generation now() noexcept {
  return (g_generation.load(std::memory_order_relaxed) << 32) | static_cast<std::uint32_t>(this_process());
}
}  // namespace detail

// Whether an object made in generation `born` was inherited from a parent
// process, rather than made in this one. Two relaxed loads, inline: cheap
// enough for a check after each callback of a hot loop (a ring's handler
// calls), any of which may fork. `born` came from generation(), whose call
// registered the handler and the wiped page, so none is needed here.
inline bool inherited(Generation born) noexcept {
  return born != detail::now();
}

// Runs `hook(arg)` in each child made by a later fork(). False, and nothing
// registered, past kMaxHooks.
inline constexpr std::size_t kMaxHooks = 128;
bool on_child(void (*hook)(void*), void* arg) noexcept;

// Runs `prepare(arg)` before, and `parent(arg)` in the parent after, each
// later fork(); the child's side is an on_child hook. False, and nothing
// registered, past kMaxGuards.
inline constexpr std::size_t kMaxGuards = 8;
bool around_fork(void (*prepare)(void*), void (*parent)(void*), void* arg) noexcept;

// Makes `object` (a part of a process-wide object that lives as long as
// the process) anew, default-constructed, in each child, the inherited one
// leaked: a lock that a thread of the parent held at the fork would never be
// given back there, and what it guarded may be half-changed.
template <class T>
void renew_in_child(T& object) noexcept {
  (void)on_child([](void* o) noexcept { ::new (o) T(); }, &object);
}

// The deleter of what a child must let go of without destroying: in the
// process that made the object it deletes it; in a forked child it leaks
// it, since its destructor would join threads that exist only in the
// parent, or close the parent's connections through event loops the two
// processes share.
struct DeleteInMakerOnly {
  Generation born = generation();
  template <class T>
  void operator()(T* p) const noexcept {
    if (!inherited(born)) delete p;
  }
};

}  // namespace vantrel::util::fork
