// Running out of memory where the library must turn it into an error. This
// binary replaces the global operator new/delete: while a failure is armed,
// the allocations of one chosen size fail after the first few of them, so a
// test makes exactly the allocation it aims at throw std::bad_alloc.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "decode_test_util.hpp"
#include "grpc_test_support.hpp"
#include "korvi/stream.hpp"

namespace alloc_failure {

std::atomic<std::size_t> failing_size{0};  // 0: nothing fails
std::atomic<int> passes_left{0};           // allocations of that size that still succeed
std::atomic<int> failures{0};

void* acquire(std::size_t n) noexcept {
  if (n == failing_size.load(std::memory_order_relaxed) && passes_left.fetch_sub(1) <= 0) {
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

}  // namespace
}  // namespace vantrel
