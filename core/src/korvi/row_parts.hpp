#pragma once
// The records of one response while it is collected, before its total is
// known: a small first part from the heap, then parts of pages of a fixed
// size, filled in order; when the response ends the parts become the
// result's rows where they are (see take()). Most responses are a few rows:
// the first part holds them without touching the pool, so requests in
// flight at once never fault in (and have the system clear) a fresh part
// each when they outnumber the pool's blocks.
//
// Guarantees: a record never moves while the response is collected, and a
// large response's records stay where they were written: they are held
// once, never joined into a second buffer (take() copies out at most a
// small response, or a last part less than half used). The parts past
// the first come from a small pool shared by all responses (see
// util/page_pool.hpp) and go back to it, so back-to-back responses reuse
// pages the system already cleared once; past the pool's few blocks they
// go back to the system. Running out of memory while collecting throws
// std::bad_alloc and leaves the records held as they were.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "row_segments.hpp"
#include "util/page_block.hpp"
#include "util/page_pool.hpp"

namespace vantrel::korvi::stream {

// The bytes of one part: a few megabytes, small beside a large response
// (which keeps one run per part) and large beside the system's cost of
// handing out pages.
inline constexpr std::size_t ROW_PART_BYTES = std::size_t{4} << 20;

// The parts kept warm once their rows are gone: 16 MiB at most, whatever
// the responses' sizes.
inline constexpr std::size_t ROW_PART_POOL_BLOCKS = 4;

// The first part: below the C library's threshold for mapping an allocation
// of its own, so it is reused from the heap rather than mapped and cleared.
inline constexpr std::size_t ROW_FIRST_PART_BYTES = std::size_t{64} << 10;

// The pool of every response's parts. Never destroyed, so a collection that
// ends during the program's exit still has it to give its parts back to.
inline util::PagePool& row_part_pool() {
  static util::PagePool& pool = (new util::PagePool(ROW_PART_BYTES, ROW_PART_POOL_BLOCKS))->renewed_in_child();
  return pool;
}

template <class T>
class RowParts {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "records are copied as bytes into and out of the parts");
  static_assert(ROW_PART_BYTES % alignof(T) == 0 && sizeof(T) <= ROW_PART_BYTES);

 public:
  static constexpr std::size_t PART_ROWS = ROW_PART_BYTES / sizeof(T);
  static constexpr std::size_t FIRST_ROWS =
      ROW_FIRST_PART_BYTES / sizeof(T) == 0 ? 1 : ROW_FIRST_PART_BYTES / sizeof(T);

  RowParts() = default;
  RowParts(RowParts&& other) noexcept
      : first_(std::move(other.first_)), parts_(std::move(other.parts_)), size_(std::exchange(other.size_, 0)) {}
  RowParts& operator=(RowParts&& other) noexcept {
    if (this != &other) {
      give_back(0);
      first_ = std::move(other.first_);
      parts_ = std::move(other.parts_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~RowParts() { give_back(0); }

  std::size_t size() const noexcept { return size_; }

  // Room for records past the end: the first free slot of the last part, a
  // fresh part when that one is full, with the count of free slots in
  // `available` (at least one). Records written there are counted by
  // commit().
  T* room(std::size_t& available) {
    make_room(1);
    const std::span<T> slots = slots_from(size_);
    available = slots.size();
    return slots.data();
  }
  void commit(std::size_t n) noexcept { size_ += n; }

  // Room for `n` records past the end taken at once, so that several
  // threads can write the slots [size(), size() + n) together, each through
  // slots_from(); commit() counts them. Parts left unwritten stay for later
  // records, or go back with truncate() and the parts' owner.
  void make_room(std::size_t n) {
    if (n == 0) return;
    if (!first_) first_.reset(static_cast<T*>(::operator new(FIRST_ROWS * sizeof(T), std::align_val_t{alignof(T)})));
    const std::size_t need = parts_for(size_ + n);
    if (parts_.size() >= need) return;
    parts_.reserve(need);
    while (parts_.size() < need) {
      util::PageBlock part = row_part_pool().take();
      if (!part) throw std::bad_alloc();
      parts_.push_back(std::move(part));
    }
  }

  // The slots from index `i` to the end of its part, inside the room made
  // by room() or make_room(). Only reads the parts' list: safe from several
  // threads while nothing grows or truncates the parts.
  std::span<T> slots_from(std::size_t i) const noexcept {
    if (i < FIRST_ROWS) return {first_.get() + i, FIRST_ROWS - i};
    const std::size_t past = i - FIRST_ROWS;
    const std::size_t used = past % PART_ROWS;
    return {static_cast<T*>(parts_[past / PART_ROWS].data()) + used, PART_ROWS - used};
  }

  void append(const T* rows, std::size_t n) {
    while (n != 0) {
      std::size_t available = 0;
      T* at = room(available);
      const std::size_t k = std::min(n, available);
      std::memcpy(static_cast<void*>(at), rows, k * sizeof(T));
      commit(k);
      rows += k;
      n -= k;
    }
  }

  // Back to the first `n` records; parts left empty are given back.
  void truncate(std::size_t n) noexcept {
    if (n >= size_) return;
    size_ = n;
    give_back(parts_for(n));
  }

  // Every record in order, as the result's rows; the collection is empty
  // afterwards. No result holds much more memory than its records: a
  // response that fits in the first part is copied into a vector of its
  // exact size (at most ROW_FIRST_PART_BYTES). A larger one keeps its full
  // parts as its runs, with no record copied; its last part is copied out
  // the same way when less than half of it is used (at most half a part),
  // and otherwise kept, cut back to the pages its records use. Parts left
  // unwritten go back at once, and each kept part goes back to the pool
  // when the rows go. Running out of memory throws std::bad_alloc and drops
  // the records.
  columns::RowSegments<T> take() {
    std::unique_ptr<T, FreeFirst> first = std::move(first_);
    std::vector<util::PageBlock> parts = std::move(parts_);
    parts_.clear();
    std::size_t left = std::exchange(size_, 0);
    columns::RowSegments<T> rows;
    if (left == 0) return rows;
    if (left <= FIRST_ROWS) {
      rows = std::vector<T>(first.get(), first.get() + left);
      for (util::PageBlock& part : parts) row_part_pool().give(std::move(part));
      return rows;
    }
    T* const first_rows = first.release();
    rows.append_run(first_rows, FIRST_ROWS, columns::RunOwner(first_rows, &free_first));
    left -= FIRST_ROWS;
    for (util::PageBlock& part : parts) {
      const std::size_t k = std::min(left, PART_ROWS);
      if (k == 0) {
        row_part_pool().give(std::move(part));
        continue;
      }
      T* data = static_cast<T*>(part.data());
      if (k < PART_ROWS / 2) {
        // A last part mostly unused: its records are copied out, and the
        // part goes back to the pool whole, still warm.
        rows.splice(columns::RowSegments<T>(std::vector<T>(data, data + k)));
        row_part_pool().give(std::move(part));
        left = 0;
        continue;
      }
      if (k < PART_ROWS) part.shrink(k * sizeof(T));
      auto held = std::make_unique<util::PageBlock>(std::move(part));
      rows.append_run(data, k, columns::RunOwner(held.release(), &give_part));
      left -= k;
    }
    return rows;
  }

 private:
  struct FreeFirst {
    void operator()(T* p) const noexcept { ::operator delete(p, std::align_val_t{alignof(T)}); }
  };
  static void free_first(void* p) noexcept { FreeFirst()(static_cast<T*>(p)); }
  static void give_part(void* p) noexcept {
    std::unique_ptr<util::PageBlock> part(static_cast<util::PageBlock*>(p));
    row_part_pool().give(std::move(*part));
  }

  // The pool parts that the first `n` records use.
  static std::size_t parts_for(std::size_t n) noexcept {
    return n <= FIRST_ROWS ? 0 : (n - FIRST_ROWS + PART_ROWS - 1) / PART_ROWS;
  }

  // Every pool part past the first `keep` to the pool.
  void give_back(std::size_t keep) noexcept {
    while (parts_.size() > keep) {
      row_part_pool().give(std::move(parts_.back()));
      parts_.pop_back();
    }
  }

  std::unique_ptr<T, FreeFirst> first_;  // FIRST_ROWS records, raw storage
  std::vector<util::PageBlock> parts_;
  std::size_t size_ = 0;
};

}  // namespace vantrel::korvi::stream
