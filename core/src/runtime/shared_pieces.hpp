#pragma once
// Work cut into pieces that several threads take one at a time: the caller,
// the thread that would otherwise only wait for the caller's work (through
// a PieceBoard), and, where the process has CPUs to spare, workers of the
// runtime. A large chunk's fold so runs on the threads free to take part,
// and on the caller alone when none is.
//
//   runtime::share_pieces(pieces, [&](std::size_t i) noexcept { convert(i); }, &board);
//   ...and on the waiting thread, before it waits:  board.help();
//
// Guarantees:
// - Every piece in [0, pieces) runs exactly once, on the calling thread or
//   on a thread that joined in; pieces may run in any order and at once.
// - The call returns once every piece has ended, and what the pieces wrote
//   is then visible to the caller. It never waits for a thread to become
//   free: pieces nobody else took are run by the caller, and a helper that
//   arrives after the last piece was taken leaves at once, never touching
//   the work (which may be gone by then).
// - Workers of the runtime are asked only when the process may run on more
//   CPUs than the caller and one waiting thread use: on two CPUs a third
//   thread would only take turns with them.
// - It starts no thread and never throws: when no helper can be asked (the
//   runtime cannot start, memory is exhausted) the caller runs every piece.
//   A piece must not throw.

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>

namespace vantrel::runtime {

// At most this many workers help one call: past a few threads, work of this
// kind (converting bytes into memory) is bound by memory, not by threads,
// and the pool's other coroutines keep their workers.
inline constexpr std::size_t MAX_PIECE_HELPERS = 3;

namespace detail {
struct PieceWork;
using PieceFn = void (*)(void* work, std::size_t piece) noexcept;
}  // namespace detail

// Where a caller of share_pieces offers its pieces to a thread that waits
// for it. The board must outlive the calls that offer on it.
class PieceBoard {
 public:
  PieceBoard() = default;
  PieceBoard(const PieceBoard&) = delete;
  PieceBoard& operator=(const PieceBoard&) = delete;

  // Takes pieces of the work on offer, if any, until none is left; returns
  // at once when nothing is offered. Never waits for the caller.
  void help() noexcept;

 private:
  friend void share_pieces_on(std::size_t, detail::PieceFn, void*, PieceBoard*) noexcept;
  std::mutex mutex_;
  std::shared_ptr<detail::PieceWork> offered_;
};

void share_pieces_on(std::size_t pieces, detail::PieceFn fn, void* work, PieceBoard* board) noexcept;

template <class Piece>
void share_pieces(std::size_t pieces, Piece& piece, PieceBoard* board = nullptr) noexcept {
  static_assert(std::is_nothrow_invocable_v<Piece&, std::size_t>, "a piece must not throw");
  share_pieces_on(
      pieces, [](void* work, std::size_t i) noexcept { (*static_cast<Piece*>(work))(i); }, &piece, board);
}

}  // namespace vantrel::runtime
