#include "runtime/shared_pieces.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "runtime/runtime.hpp"

namespace vantrel::runtime {

// Held by the call, the board and every queued helper, so a helper that
// arrives after the call returned still has the state to learn that it is
// closed.
struct detail::PieceWork {
  std::atomic<std::size_t> next{0};
  std::size_t pieces = 0;
  PieceFn fn = nullptr;
  void* work = nullptr;  // valid only while the call has not closed
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;  // helpers between joining and leaving
  bool closed = false;     // the call took its last piece: no helper joins
};

namespace {

using detail::PieceWork;

void take_pieces(PieceWork& w) noexcept {
  for (std::size_t i = w.next.fetch_add(1, std::memory_order_relaxed); i < w.pieces;
       i = w.next.fetch_add(1, std::memory_order_relaxed)) {
    w.fn(w.work, i);
  }
}

void join(PieceWork& w) noexcept {
  {
    std::lock_guard lock(w.mutex);
    if (w.closed) return;
    ++w.active;
  }
  take_pieces(w);
  std::lock_guard lock(w.mutex);
  if (--w.active == 0) w.idle.notify_all();
}

// The workers to ask: none unless the process may run on more CPUs than
// the caller and one waiting thread take.
std::size_t pool_helpers(std::size_t pieces, std::size_t workers) noexcept {
  if (workers <= 2) return 0;
  return std::min({pieces - 1, MAX_PIECE_HELPERS, workers - 2});
}

}  // namespace

void PieceBoard::help() noexcept {
  std::shared_ptr<PieceWork> w;
  {
    std::lock_guard lock(mutex_);
    w = offered_;
  }
  if (w) join(*w);
}

void share_pieces_on(std::size_t pieces, detail::PieceFn fn, void* work, PieceBoard* board) noexcept {
  if (pieces == 0) return;
  Runtime* runtime = nullptr;
  std::size_t helpers = 0;
  std::shared_ptr<PieceWork> w;
  if (pieces > 1) {
    try {
      runtime = &Runtime::instance();
      helpers = pool_helpers(pieces, runtime->worker_count());
    } catch (...) {
      // No runtime: the board's waiter may still help.
    }
    if (helpers != 0 || board != nullptr) {
      try {
        w = std::make_shared<PieceWork>();
        w->pieces = pieces;
        w->fn = fn;
        w->work = work;
      } catch (...) {
        // No memory: the caller runs every piece.
      }
    }
  }
  if (!w) {
    for (std::size_t i = 0; i < pieces; ++i) fn(work, i);
    return;
  }
  if (board != nullptr) {
    std::lock_guard lock(board->mutex_);
    board->offered_ = w;
  }
  try {
    for (; helpers != 0; --helpers) asio::post(runtime->executor(), [w]() noexcept { join(*w); });
  } catch (...) {
    // No memory: the helpers already asked still help.
  }
  take_pieces(*w);
  if (board != nullptr) {
    std::lock_guard lock(board->mutex_);
    board->offered_.reset();
  }
  std::unique_lock lock(w->mutex);
  w->closed = true;
  w->idle.wait(lock, [&] { return w->active == 0; });
}

}  // namespace vantrel::runtime
