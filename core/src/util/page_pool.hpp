#pragma once
// Page blocks of one size kept warm between the buffers that use them in
// turn: a response's row parts are dropped when its rows are joined, and the
// next response would otherwise fault in (and have the system clear) the
// same number of fresh pages again. Only a few blocks are kept; any block
// given back beyond them goes back to the system at once, so what the pool
// holds once the rows are freed stays bounded whatever the responses' sizes.
//
// A block from the pool holds whatever its last user wrote: for buffers
// that write every byte before reading it.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "util/fork.hpp"
#include "util/page_block.hpp"

namespace vantrel::util {

class PagePool {
 public:
  // Never throws: a pool the system refuses the room for its bound keeps
  // no block.
  PagePool(std::size_t block_bytes, std::size_t max_kept) noexcept
      : block_bytes_(block_bytes), max_kept_(max_kept) {
    reserve_room();
  }
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // A kept block, or fresh pages when none is; an empty block when the
  // system refuses. Never throws.
  PageBlock take() noexcept {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        PageBlock block = std::move(kept_.back());
        kept_.pop_back();
        return block;
      }
    }
    return PageBlock::map(block_bytes_);
  }

  // Takes `block`, which is left empty whatever happens: a block of this
  // pool's size is kept while fewer than the pool's bound are, in the room
  // reserved for them; one of any other size is never kept (the pool hands
  // out blocks of its own size only), so its pages go back to the system
  // here, as do those of a block the pool has no room for. An empty block
  // is ignored.
  void give(PageBlock&& block) noexcept {
    PageBlock dropped = std::move(block);
    if (!dropped || dropped.size() != block_bytes_) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() < max_kept_ && kept_.size() < kept_.capacity()) kept_.push_back(std::move(dropped));
  }

  // For a pool that lives as long as the process: a forked child starts it
  // empty, with a lock of its own (a thread of the parent may have held this
  // one at the fork, halfway through a change of the kept blocks, which
  // stay the parent's).
  PagePool& renewed_in_child() noexcept {
    fork::renew_in_child(mutex_);
    (void)fork::on_child(
        [](void* p) noexcept {
          auto* pool = static_cast<PagePool*>(p);
          ::new (&pool->kept_) std::vector<PageBlock>();
          pool->reserve_room();
        },
        this);
    return *this;
  }

  std::size_t kept() const noexcept {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

  // Every kept block back to the system.
  void clear() noexcept {
    for (;;) {
      PageBlock dropped;
      std::lock_guard lock(mutex_);
      if (kept_.empty()) return;
      dropped = std::move(kept_.back());
      kept_.pop_back();
    }
  }

 private:
  // The room give() keeps blocks in, which it never grows (a keep must not
  // ask for memory); none when the system refuses it.
  void reserve_room() noexcept {
    try {
      kept_.reserve(max_kept_);
    } catch (...) {
      // give() then keeps no block.
    }
  }

  const std::size_t block_bytes_;
  const std::size_t max_kept_;
  mutable std::mutex mutex_;
  std::vector<PageBlock> kept_;
};

}  // namespace vantrel::util
