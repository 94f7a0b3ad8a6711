// Running out of memory where the library must turn it into an error. This
// binary replaces the global operator new/delete: while a failure is armed,
// the allocations of one chosen size fail after the first few of them, so a
// test makes exactly the allocation it aims at throw std::bad_alloc.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/stream.hpp"
#include "support/own_process.hpp"
#include "util/page_pool.hpp"

namespace alloc_failure {

std::atomic<std::size_t> failing_size{0};  // 0: nothing fails
std::atomic<int> passes_left{0};           // allocations of that size that still succeed
std::atomic<int> failures{0};

void* acquire(std::size_t n) noexcept {
  const std::size_t failing = failing_size.load(std::memory_order_relaxed);
  if (failing != 0 && n == failing && passes_left.fetch_sub(1) <= 0) {
    failures.fetch_add(1);
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* acquire_aligned(std::size_t n, std::align_val_t a) noexcept {
  const auto al = static_cast<std::size_t>(a);
  return std::aligned_alloc(al, (n + al - 1) / al * al);
}

// Allocations of `size` bytes fail after the first `passes` of them, until
// the scope ends.
struct Armed {
  Armed(std::size_t size, int passes) {
    failures = 0;
    passes_left = passes;
    failing_size = size;
  }
  ~Armed() { failing_size = 0; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace alloc_failure

void* operator new(std::size_t n) {
  if (void* p = alloc_failure::acquire(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_failure::acquire(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_failure::acquire(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = alloc_failure::acquire_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_failure::acquire_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_failure::acquire_aligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace vantrel {
namespace {

using namespace decode_test;
namespace stream = korvi::stream;
namespace tick = zelko::types::tick;

// A large chunk of compact trade rows is converted in pieces, each with a
// copy of the chunk's cell plan. The plan has a slot per header position up
// to the last one a field reads; unread headers before the trade's columns
// give its slots an allocation size nothing else in the fold asks for.
TEST(AllocFailure, ACellPlanCopyForThePiecesFailsTheResponse) {
  constexpr std::size_t kPadding = 34;
  std::vector<std::string> headers;
  for (std::size_t i = 0; i < kPadding; ++i) headers.push_back("pad" + std::to_string(i));
  for (const char* h : {"ms_of_day", "price", "size"}) headers.emplace_back(h);
  std::vector<Bytes> cells(kPadding, number(0));
  for (const Bytes& c : {number(34'200'000), price(1000, 8), number(5)}) cells.push_back(c);
  proto::ResponseData chunk;
  chunk.compressed_data = table_bytes(headers, {cells});
  const Bytes one_row = table_bytes({}, {cells});
  Bytes& payload = chunk.compressed_data;
  for (int r = 1; r < 6'000; ++r) payload.insert(payload.end(), one_row.begin(), one_row.end());
  chunk.original_size = static_cast<std::int32_t>(chunk.compressed_data.size());
  ASSERT_GE(chunk.compressed_data.size(), stream::detail::FOLD_IN_PIECES_MIN_BYTES);
  // A response of `chunks` such chunks.
  const auto collect = [&](int chunks) {
    std::vector<stream::ChunkItem> items;
    for (int c = 0; c < chunks; ++c) items.emplace_back(chunk);
    bool received = false;
    return test::block_on(stream::collect_stream_typed<tick::TradeTick>(stream::MemorySource(std::move(items)),
                                                                        received));
  };
  // The slots of one plan: a field's offset and two readers each.
  const std::size_t plan_bytes = (kPadding + 3) * 24;
  const std::string out_of_memory =
      error::Error::config_internal("collecting typed rows ran out of memory").to_string();
  {
    // The plan built for the chunk's headers is the first of that size; its
    // copies for the pieces fail.
    auto band = [&] {
      alloc_failure::Armed armed(plan_bytes, 1);
      return collect(1);
    }();
    EXPECT_GE(alloc_failure::failures.load(), 1);
    ASSERT_FALSE(band.has_value());
    EXPECT_EQ(band.error().to_string(), out_of_memory);
  }
  {
    // The first chunk's plan and its copies for its two pieces go through;
    // the next plan of that size is the second chunk's, which fails. A piece
    // that asked for memory itself would meet the failure first, where it
    // must not throw.
    auto band = [&] {
      alloc_failure::Armed armed(plan_bytes, 3);
      return collect(2);
    }();
    EXPECT_GE(alloc_failure::failures.load(), 1);
    ASSERT_FALSE(band.has_value());
    EXPECT_EQ(band.error().to_string(), out_of_memory);
  }
  // The process goes on, and with memory to spare the same responses read whole.
  for (int chunks : {1, 2}) {
    auto band = collect(chunks);
    ASSERT_TRUE(band.has_value()) << band.error().to_string();
    EXPECT_EQ(band->rows.size(), 6'000u * static_cast<std::size_t>(chunks));
  }
}

// A page pool reserves the room for its bound of kept blocks when it is
// made, and a pool that lives as long as the process anew in each forked
// child. Where the system refuses that room, a block given back must not be
// kept by asking for room then: the give never throws, so a refused
// allocation would end the process. The pool keeps no block and goes on.
namespace refused_room {

constexpr std::size_t kBound = 7;
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kRoomBytes = kBound * sizeof(util::PageBlock);

// Gives the pool its bound of fresh blocks while the first growth of a
// vector with no room is refused; the blocks the pool kept, or -1 when no
// block could be mapped.
long kept_of_a_bound_given(util::PagePool& pool) {
  std::vector<util::PageBlock> blocks;
  blocks.reserve(kBound);
  for (std::size_t i = 0; i < kBound; ++i) {
    blocks.push_back(pool.take());
    if (!blocks.back()) return -1;
  }
  alloc_failure::Armed growth(sizeof(util::PageBlock), 0);
  for (auto& block : blocks) pool.give(std::move(block));
  return static_cast<long>(pool.kept());
}

}  // namespace refused_room

TEST(AllocFailure, APoolRefusedTheRoomForItsBoundKeepsNoBlock) {
  using namespace refused_room;
  // The process's only thread arms each failure, so no other thread asks
  // for the sizes armed meanwhile.
  test::in_own_process([] {
    {
      // Made while its room is refused.
      auto made = [] {
        alloc_failure::Armed room(kRoomBytes, 0);
        auto* pool = new util::PagePool(kBlockBytes, kBound);
        EXPECT_EQ(alloc_failure::failures.load(), 1);
        return std::unique_ptr<util::PagePool>(pool);
      }();
      EXPECT_EQ(kept_of_a_bound_given(*made), 0);
    }
    // Renewed in a forked child whose room is refused. The child's exit
    // codes, each its own check.
    enum : int { kOk = 0, kReserved = 10, kUnmapped = 11, kKept = 12 };
    util::PagePool& pool = (new util::PagePool(kBlockBytes, kBound))->renewed_in_child();
    pid_t pid = -1;
    {
      alloc_failure::Armed room(kRoomBytes, 0);
      pid = fork();
      if (pid == 0) {
        alarm(60);  // a child that hangs ends, and says so
        if (alloc_failure::failures.load() == 0) std::_Exit(kReserved);
        alloc_failure::failing_size = 0;  // the parent's scope ends there, not here
        const long kept = kept_of_a_bound_given(pool);
        std::_Exit(kept == 0 ? kOk : kept < 0 ? kUnmapped : kKept);
      }
    }
    ASSERT_NE(pid, -1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), kOk);
  });
}

}  // namespace
}  // namespace vantrel
