#pragma once
// The threads the library starts (the runtime's pools, a streaming session's
// I/O and ping threads, the dispatchers, the joiners), as opposed to the
// program's threads that call into it. Each begins with begin(), which names
// it and marks it as the library's. Code that runs the program's Python on
// any thread (a log record's handlers) asks is_current(): a handler that
// forked on a library thread returns in the child too, where that thread's
// work (a session's reads and writes, a pool's job) is its parent's.
//
// Guarantees:
// - begin() gives the thread its name (the kernel keeps its first 15
//   characters) and the mark; it allocates nothing and never fails.
// - The mark lasts the thread's life, in a forked child's copy of it too.

#include <string_view>

namespace vantrel::util::library_thread {

void begin(std::string_view name) noexcept;

bool is_current() noexcept;

}  // namespace vantrel::util::library_thread
