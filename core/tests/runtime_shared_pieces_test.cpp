// share_pieces: every piece once, the caller sees what the pieces wrote,
// the board's waiter and (with CPUs to spare) the pool's workers join in,
// and callers on every worker at once all finish.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/shared_pieces.hpp"

namespace runtime_shared_pieces_test {

namespace rt = vantrel::runtime;
using namespace std::chrono_literals;

namespace {

// Runs `pieces` pieces; each writes its own slot (plainly, so a missing
// hand-over of what helpers wrote shows under the thread sanitizer) and
// counts its runs. True when every piece ran once and wrote its value.
bool every_piece_once(std::size_t pieces, rt::PieceBoard* board = nullptr) {
  std::vector<std::size_t> written(pieces, 0);
  std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[pieces]);
  for (std::size_t i = 0; i < pieces; ++i) runs[i] = 0;
  auto piece = [&](std::size_t i) noexcept {
    written[i] = i * 7 + 1;
    runs[i].fetch_add(1);
  };
  rt::share_pieces(pieces, piece, board);
  for (std::size_t i = 0; i < pieces; ++i) {
    if (runs[i].load() != 1 || written[i] != i * 7 + 1) return false;
  }
  return true;
}

// Pieces that hold the caller's first piece until one ran on another
// thread, or the cap passes (which only keeps a missing helper finite).
struct WaitForAnother {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  std::atomic<int> on_worker{0};
  std::atomic<bool> held{false};
  void operator()(std::size_t) noexcept {
    if (std::this_thread::get_id() != caller) {
      if (rt::Runtime::on_runtime_thread()) ++on_worker;
      ++elsewhere;
      return;
    }
    if (held.exchange(true)) return;
    const auto cap = std::chrono::steady_clock::now() + 2s;
    while (elsewhere == 0 && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(100us);
  }
};

}  // namespace

TEST(RuntimeSharedPieces, EveryPieceRunsOnceAndTheCallerSeesItsWrites) {
  rt::PieceBoard board;
  for (const std::size_t pieces : {0u, 1u, 2u, 7u, 4096u}) {
    SCOPED_TRACE(pieces);
    EXPECT_TRUE(every_piece_once(pieces));
    EXPECT_TRUE(every_piece_once(pieces, &board));
  }
}

TEST(RuntimeSharedPieces, TheBoardsWaiterTakesPieces) {
  rt::PieceBoard board;
  WaitForAnother pieces;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done) {
      board.help();
      std::this_thread::yield();
    }
  });
  rt::share_pieces(64, pieces, &board);
  done = true;
  waiter.join();
  EXPECT_GT(pieces.elsewhere.load(), 0);
  // Nothing is on offer once the call returned.
  board.help();
}

TEST(RuntimeSharedPieces, PoolWorkersHelpOnlyWithCPUsToSpare) {
  const std::size_t workers = rt::Runtime::instance().worker_count();
  WaitForAnother pieces;
  rt::share_pieces(64, pieces);
  if (workers > 2) {
    EXPECT_GT(pieces.on_worker.load(), 0);
  } else {
    // A third thread on two CPUs would only take turns with the caller.
    EXPECT_EQ(pieces.on_worker.load(), 0);
  }
}

TEST(RuntimeSharedPieces, CallersOnEveryWorkerAtOnceAllFinish) {
  auto& runtime = rt::Runtime::instance();
  const std::size_t callers = runtime.worker_count();
  auto done = std::make_shared<std::vector<std::promise<bool>>>(callers);
  std::vector<std::future<bool>> ends;
  for (auto& d : *done) ends.push_back(d.get_future());
  // Each caller occupies a worker that the others' helpers then cannot
  // have: the pieces left over must be run by their own callers.
  for (std::size_t c = 0; c < callers; ++c) {
    asio::post(runtime.executor(), [done, c] { (*done)[c].set_value(every_piece_once(256)); });
  }
  for (auto& end : ends) {
    ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(end.get());
  }
}

}  // namespace runtime_shared_pieces_test
