#include "util/secret_traces.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace vantrel::util::secret_traces {

namespace {

// Room left untouched above the stack's low end: its guard, and what the
// wipe's own frames and a signal arriving meanwhile need.
constexpr std::uintptr_t kStackMargin = 16 * 1024;

// The calling thread's own stack, [low, high); both 0 where it cannot be
// learnt. Learnt once per thread (glibc reads the main thread's from /proc).
struct Extent {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool known = false;
};

thread_local Extent t_own_stack;

// Out of the wipe's own frame, which stays small: a signal taken just before
// the wipe saves the registers just below its caller's red zone, where the
// area the wipe clears must begin.
[[gnu::noinline]] void learn_own_stack(Extent& extent) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      extent.low = reinterpret_cast<std::uintptr_t>(addr);
      extent.high = extent.low + size;
    }
    pthread_attr_destroy(&attr);
  }
  extent.known = true;
}

// Zeroes `bytes` of stack just below the caller's frame, by writes the
// compiler cannot drop (an inline string store on x86-64, volatile stores
// of general registers elsewhere; neither uses a vector register): no call
// leaves the function, so no lazy binding can save the registers below the
// area being cleared.
[[gnu::noinline]] void clear_stack_below(std::size_t bytes) noexcept {
  auto* area = static_cast<unsigned char*>(__builtin_alloca(bytes));
#if defined(__x86_64__)
  void* to = area;
  std::size_t n = bytes;
  asm volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(0) : "memory");
#else
  auto* words = reinterpret_cast<volatile std::uint64_t*>(area);
  for (std::size_t i = 0; i < bytes / sizeof(std::uint64_t); ++i) words[i] = 0;
#endif
  asm volatile("" : : "r"(area) : "memory");
}

#if defined(__x86_64__)

#define VANTREL_XMM_0_15 "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", \
  "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

[[gnu::noinline]] void clear_sse() noexcept {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
      :
      :
      : VANTREL_XMM_0_15);
}

// vzeroall clears the whole of registers 0-15, their AVX-512 upper halves
// included.
[[gnu::noinline]] void clear_avx() noexcept { asm volatile("vzeroall" : : : VANTREL_XMM_0_15); }

// Registers 16-31 exist only with AVX-512, and glibc's string functions
// work in them because nothing else does: nothing else clears them either.
[[gnu::noinline, gnu::target("avx512f")]] void clear_avx512() noexcept {
  asm volatile(
      "vzeroall\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
      :
      :
      : VANTREL_XMM_0_15, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
        "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

#undef VANTREL_XMM_0_15

using ClearRegisters = void (*)() noexcept;

// libgcc's check covers the operating system's support of each register
// state too. It takes no lock and may run before libgcc's own initialiser.
ClearRegisters pick_register_clear() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &clear_avx512;
  if (__builtin_cpu_supports("avx")) return &clear_avx;
  return &clear_sse;
}

// The clear is chosen by the first wipe, which may come before any
// initialiser of this file has run (a program's global constructor that
// logs in) and on any thread: the pointer is constant-initialised, and
// threads that race through the first choice make the same one. No lock
// and no static's guard, which a wipe in a forked child or a signal
// handler could find held.
void clear_chosen_at_first_use() noexcept;
constinit std::atomic<ClearRegisters> g_clear_registers{&clear_chosen_at_first_use};

void clear_chosen_at_first_use() noexcept {
  const ClearRegisters chosen = pick_register_clear();
  g_clear_registers.store(chosen, std::memory_order_relaxed);
  chosen();
}

void clear_vector_registers() noexcept { g_clear_registers.load(std::memory_order_relaxed)(); }

#elif defined(__aarch64__)

// A write to a NEON register clears the rest of its SVE register as well.
[[gnu::noinline]] void clear_vector_registers() noexcept {
  asm volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
      :
      :
      : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16",
        "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}

#else
#error "secret_traces: no register clear for this architecture"
#endif

}  // namespace

void wipe() noexcept {
  // The extent is learnt first: its first lookup calls into the C library,
  // and whatever that leaves on the stack lies in the area cleared next.
  Extent& stack = t_own_stack;
  if (!stack.known) learn_own_stack(stack);
  // The registers before the stack: a signal taken while the stack is
  // cleared saves them in its frame below the area being cleared, out of
  // its reach. The stack clear uses no vector register.
  clear_vector_registers();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Only on the thread's own stack: a frame on a stack of the program's
  // (a fiber's) has no known end below it, and what lies there is the
  // program's memory.
  if (here > stack.low + kStackMargin && here < stack.high) {
    const std::uintptr_t room = here - stack.low - kStackMargin;
    clear_stack_below(room < kStackBytes ? static_cast<std::size_t>(room) : kStackBytes);
  }
  detail::t_marked = false;
}

}  // namespace vantrel::util::secret_traces
