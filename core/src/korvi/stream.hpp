#pragma once
// Response chunks to tables, and the first-chunk header rule that ties the
// chunks of one response together.
//
// First-chunk headers are the header list of the earliest chunk that carries
// a non-empty one. A later chunk agrees with them when its list is empty or
// equal to them name for name, byte for byte and in order; any other list
// has drifted, which fails the response with DecodeError::ChunkHeaderDrift.
//
// Guarantees:
// - Every error is the core error: decode failures as the transport decoder
//   gives them, drift as the converted DecodeError, a failed poll as the
//   converted ChannelError. No partial table is ever returned.
// - Nothing here logs, records metrics, retries or takes a lock.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "error.hpp"
#include "error_conversions.hpp"
#include "grpc/channel_error.hpp"
#include "korvi/decode/compact_records.hpp"
#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/extract.hpp"
#include "korvi/decode/headers.hpp"
#include "korvi/chunk_source.hpp"
#include "korvi/decode/transport.hpp"
#include "korvi/row_parts.hpp"
#include "korvi/shard/bands.hpp"
#include "korvi/worker_job.hpp"
#include "runtime/shared_pieces.hpp"
#include "proto/compact_cells.hpp"
#include "proto/response.hpp"

namespace vantrel::korvi::stream {

// One chunk decoded under the cap; the chunk's payload is released before
// this returns.
std::expected<proto::DataTable, error::Error> decode_chunk(proto::ResponseData chunk, std::size_t max_message_size);

// decode_chunk, then the header rule against the caller's first-chunk
// headers, which the caller resets (to nullopt) at the start of each attempt.
// The first non-empty header list is stored there; an empty stored list
// counts as unset. On any error the state is left as it was. The returned
// table keeps its own header list, possibly empty: a caller that reads a
// headerless chunk supplies the first-chunk headers itself.
std::expected<proto::DataTable, error::Error> decode_chunk_checked(
    proto::ResponseData chunk, std::size_t max_message_size, std::optional<std::vector<std::string>>& first_headers,
    std::size_t chunk_index);

// Whether a later chunk's header list agrees with the first-chunk headers.
bool headers_consistent(std::span<const std::string> first, std::span<const std::string> chunk) noexcept;

// The converted ChunkHeaderDrift for the chunk at `chunk_index` (0-based,
// headerless chunks counted).
error::Error header_drift_error(std::size_t chunk_index, std::span<const std::string> first,
                                std::span<const std::string> chunk);

// The first-chunk header rule for one chunk, the single place every
// collector asks: true when no first-chunk headers are known yet (the
// chunk's list, if any, becomes them), false when the chunk agrees with
// them, else the drift error for `chunk_index`.
std::expected<bool, error::Error> check_chunk_headers(std::span<const std::string> first,
                                                      std::span<const std::string> chunk, std::size_t chunk_index);

namespace detail {

// Folds one decoded chunk into the merged table. The first chunk that brings
// rows gives its storage to the merged table; later rows are appended.
std::expected<void, error::Error> fold_chunk(proto::DataTable& merged, proto::DataTable&& chunk,
                                             std::size_t chunk_index);

}  // namespace detail

namespace detail {

// The smallest restored payload whose fold goes to a worker of the runtime
// while the next chunk is read and decompressed: below it the hand-over
// costs about what the overlap gains, and a response of a few rows keeps its
// latency.
inline constexpr std::size_t FOLD_ON_WORKER_MIN_BYTES = std::size_t{256} << 10;

// The smallest compact payload whose rows are converted in pieces that free
// workers share (see TypedCollect): the one that is worth a worker of its
// own is worth sharing too.
inline constexpr std::size_t FOLD_IN_PIECES_MIN_BYTES = FOLD_ON_WORKER_MIN_BYTES;

// Polls `source` to its end, decoding every chunk under the source's cap and
// handing it to `fold` in arrival order: as its restored payload when the
// fold takes a ChunkPayload&, else as a decoded table
// (expected<void, Error>(DataTable&&)). The first stream, decode or fold
// error ends the run; a chunk's error always comes before any of a later
// chunk. The source is owned here and dropped with the run.
//
// One payload buffer and one table serve every chunk of the run: a fold that
// takes the table by value owns its storage, one that takes it as
// DataTable&& and leaves the storage in place lets the next chunk be decoded
// into it without allocating (or faulting in) fresh arrays. Between chunks
// the run holds those two, sized by the largest chunk so far.
//
// A fold of a payload runs one chunk behind: a large chunk's fold goes to a
// worker of the runtime (WorkerJob) while this coroutine polls and
// decompresses the next chunk into a second buffer, so the folds still run
// one at a time and in order, and the run holds two payloads at most. When
// it would wait for the fold, the coroutine takes pieces of it instead,
// those the fold offers on the run's board (runtime::PieceBoard). The fold
// sees nothing else of this: it must only not touch what the awaiting
// coroutine's thread owns (it never did: folds are plain data work).
template <ChunkSource Source, class Fold>
asio::awaitable<std::expected<void, error::Error>> drain_chunks(Source source, Fold fold) {
  using Result = std::expected<void, error::Error>;
  const std::size_t cap = static_cast<std::size_t>(source.max_message_size());
  if constexpr (std::is_invocable_v<Fold&, ChunkPayload&>) {
    struct Lane {
      decode::transport::ChunkDecoder decoder;
      proto::DataTable table;
    };
    // The fold in flight and what it works on.
    struct Flight {
      Fold* fold;
      std::optional<ChunkPayload> chunk;
      Result result;
      runtime::PieceBoard board;
      static void run(void* self) noexcept {
        auto* f = static_cast<Flight*>(self);
        try {
          f->result = (*f->fold)(*f->chunk);
        } catch (const std::bad_alloc&) {
          f->result = std::unexpected(error::Error::config_internal("collecting typed rows ran out of memory"));
        } catch (...) {
          f->result = std::unexpected(error::Error::config_internal("a chunk's fold failed"));
        }
      }
    };
    Lane lanes[2];
    std::size_t next_lane = 0;
    Flight flight{&fold, std::nullopt, Result(), {}};
    // Declared last: dropped first, so a fold still running ends before the
    // lanes and the fold's state go.
    WorkerJob job;
    for (;;) {
      auto polled = source.next();
      std::optional<ChunkItem> item = co_await std::move(polled);
      std::optional<std::expected<std::span<const std::uint8_t>, error::Error>> bytes;
      Lane& lane = lanes[next_lane];
      if (item && item->has_value()) {
        // Decompressed while the previous chunk folds.
        bytes.emplace(lane.decoder.payload(std::move(**item), cap));
        item.reset();
      }
      if (job.started()) {
        // This thread would only wait: it takes pieces of the fold instead.
        flight.board.help();
        auto landing = job.wait();
        co_await std::move(landing);
        if (!flight.result) co_return std::move(flight.result);
      }
      if (!item && !bytes) co_return Result();
      if (item) co_return Result(std::unexpected(error::from(std::move(item->error()))));
      if (!*bytes) co_return Result(std::unexpected(std::move(bytes->error())));
      next_lane ^= 1;
      flight.chunk.emplace(ChunkPayload{**bytes, lane.table, &flight.board});
      if ((*bytes)->size() >= FOLD_ON_WORKER_MIN_BYTES && job.start(&Flight::run, &flight)) continue;
      Result folded = fold(*flight.chunk);
      if (!folded) co_return folded;
    }
  } else {
    decode::transport::ChunkDecoder decoder;
    proto::DataTable table;
    for (;;) {
      // g++ 12 may destroy a temporary awaitable twice: await it by name.
      auto polled = source.next();
      std::optional<ChunkItem> item = co_await std::move(polled);
      if (!item) co_return Result();
      if (!item->has_value()) co_return Result(std::unexpected(error::from(std::move(item->error()))));
      auto decoded = decoder.decode(std::move(**item), cap, table);
      item.reset();
      if (!decoded) co_return Result(std::unexpected(std::move(decoded.error())));
      Result folded = fold(std::move(table));
      if (!folded) co_return folded;
    }
  }
}

}  // namespace detail

// Drains `source` into one table: the first-chunk headers (none when no chunk
// carried any) and every chunk's rows in arrival order. Chunks are read one
// at a time, each decoded and folded before the next is polled, so at most
// one compressed payload is held beside the merged rows. The run ends at the
// end of the stream or at the first stream error, decode error or drift.
// Cancelling the awaiting coroutine drops the source and the rows collected.
template <ChunkSource Source>
asio::awaitable<std::expected<proto::DataTable, error::Error>> collect_stream_table(Source source) {
  using Result = std::expected<proto::DataTable, error::Error>;
  proto::DataTable merged;
  std::size_t accepted = 0;
  auto drain = detail::drain_chunks(std::move(source), [&](proto::DataTable&& table) {
    auto folded = detail::fold_chunk(merged, std::move(table), accepted);
    if (folded) ++accepted;
    return folded;
  });
  auto drained = co_await std::move(drain);
  if (!drained) co_return Result(std::unexpected(std::move(drained.error())));
  co_return Result(std::move(merged));
}

// Record types parsed by the shared block anatomy (their column list is
// generated), which the typed collection needs to parse a response chunk by
// chunk exactly as one parse of the merged table would.
template <class T>
concept BlockParsedTick = requires { decode::parse::ParserColumns<T>::list; };

// The accumulator of one response's typed rows: every decoded chunk is
// parsed as it arrives, so only one chunk's cells are held beside the
// records (none for a chunk of compact cells, read straight from its
// payload), and the drain holds the next chunk's payload at most. The
// records are written once into parts of fresh pages and copied once, into
// the result, by finish() (korvi/row_parts.hpp): the fetch holds about the
// result's bytes at its peak.
//
// Guarantee: the outcome is that of parsing the merged table once, after
// the last chunk. Row numbers and 256-row blocks count over the whole
// response, so within a block that spans chunks the first failing column
// in field order wins; a missing required column reports every row of the
// response; rows that came before any header list are parsed once one
// arrives. A parse failure is therefore only told by finish(): for one
// response read whole a later drift or stream error still takes
// precedence, as it would have stopped the merge first; a band, which must
// not read past a chunk it cannot use, asks failed() after every chunk and
// stops there. The root-column record is fed with every parsed chunk
// that has rows, before its rows count as collected, so its per-row entries
// line up with the records. After an error the accumulator is to be
// dropped: a retry starts a new one.
template <BlockParsedTick T>
class TypedCollect {
 public:
  TypedCollect() = default;

  // Folds one decoded chunk. Only the header rule fails here (and leaves
  // the accumulator as it was); parse failures wait for finish(). The rows
  // are read in place and only the header list may be taken, so the caller
  // can decode its next chunk into the same storage.
  std::expected<void, error::Error> fold_chunk(proto::DataTable&& chunk);

  // The same for a chunk's restored payload, with the same outcome as
  // fold_chunk of its decoded table (a decode failure first). A payload of
  // compact cells (proto/compact_cells.hpp) whose rows all parse is turned
  // into records straight from its bytes; any other is decoded into the
  // chunk's table and folded.
  std::expected<void, error::Error> fold_payload(ChunkPayload& chunk);

  // The band result, or the parse failure of the whole response. The root
  // index and the chunk count are dropped.
  std::expected<shard::TypedBand<T>, error::Error> finish() &&;

  const std::vector<std::string>& headers() const noexcept { return headers_; }
  // Whether a chunk folded so far failed to parse (finish() says how).
  bool failed() const noexcept { return failure_.has_value(); }
  // The count of records parsed so far (none past a recorded failure).
  std::size_t rows_collected() const noexcept { return rows_held_; }
  const shard::RootColumn& root() const noexcept { return root_; }
  std::optional<std::size_t> root_index() const noexcept { return root_index_; }
  std::size_t chunks_folded() const noexcept { return chunks_folded_; }

 private:
  using Columns = decode::parse::ColumnIndex<T>;
  struct Failure {
    std::size_t block;
    std::size_t column;  // position in the record's column list
    decode::parse::DecodeError error;
  };

  // Rows of a large compact chunk per piece of its fold.
  static constexpr std::size_t PIECE_ROWS = 4096;
  static constexpr T BLANK{};

  // A record converted from its cells over a blank one, so that the fields
  // the response lacks keep their defaults.
  [[gnu::always_inline]] static bool convert_blank(decode::compact::CellPlan<T>& plan, const proto::CompactRow& cells,
                                                   T& record) noexcept {
    std::memcpy(static_cast<void*>(&record), &BLANK, sizeof(T));
    return plan.convert(cells, record);
  }

  void resolve();
  bool fold_compact(std::span<const std::uint8_t> payload, runtime::PieceBoard* board);
  template <class OnHeaders>
  bool fold_compact_rows(std::span<const std::uint8_t> payload, OnHeaders& on_headers,
                         std::optional<decode::compact::CellPlan<T>>& plan);
  template <class OnHeaders>
  bool fold_compact_in_pieces(std::span<const std::uint8_t> payload, OnHeaders& on_headers,
                              std::optional<decode::compact::CellPlan<T>>& plan, runtime::PieceBoard* board);
  void absorb(const proto::DataTable& table);
  void note_failure(const proto::DataTable& table, std::size_t first, std::size_t count, std::size_t row_number);

  std::optional<std::size_t> root_index_;
  std::vector<std::string> headers_;
  // The records, handed to the result in place by finish().
  RowParts<T> rows_;
  std::size_t rows_held_ = 0;  // records kept (rows_ past a failure holds fewer)
  shard::RootColumn root_;
  std::size_t chunks_folded_ = 0;
  std::optional<Columns> columns_;  // resolved once, from the first-chunk headers
  proto::DataTable pending_;        // rows that arrived before any header list
  std::size_t total_rows_ = 0;      // rows absorbed, over the whole response
  std::optional<Failure> failure_;  // the earliest in merged-parse order
  // One block's records: parsed here, where they stay in cache, and then
  // appended whole, so the records are written once and never zero-filled
  // first. Fields without a column keep their defaults from the first fill:
  // a parsed block writes every found column of each of its rows.
  std::vector<T> block_;
  std::vector<std::string> compact_headers_;  // a compact payload's header list
  std::vector<proto::CompactRow> piece_starts_;  // a large chunk's first row of each piece
};

template <BlockParsedTick T>
std::expected<void, error::Error> TypedCollect<T>::fold_chunk(proto::DataTable&& chunk) {
  auto adopt = check_chunk_headers(headers_, chunk.headers, chunks_folded_);
  if (!adopt) return std::unexpected(std::move(adopt.error()));
  ++chunks_folded_;
  if (*adopt && !chunk.headers.empty()) {
    headers_ = std::move(chunk.headers);
    chunk.headers.clear();
    // Looked up once: later chunks are read with these positions.
    const std::vector<std::string_view> views = decode::headers::header_views(headers_);
    root_index_ = decode::headers::find_header(views, "root");
    resolve();
  }
  // A response has no limit on its total size, so running out of memory is
  // an outside condition that fails this response, as in the merged fold.
  try {
    if (!columns_) {
      // The merged table would read these rows with headers not yet seen.
      if (chunk.row_count() != 0) pending_.append_rows(chunk);
      return {};
    }
    if (pending_.row_count() != 0) {
      absorb(pending_);
      pending_ = proto::DataTable();
    }
    absorb(chunk);
  } catch (const std::bad_alloc&) {
    return std::unexpected(error::Error::config_internal("collecting typed rows ran out of memory"));
  }
  return {};
}

template <BlockParsedTick T>
std::expected<void, error::Error> TypedCollect<T>::fold_payload(ChunkPayload& chunk) {
  try {
    if (fold_compact(chunk.bytes, chunk.board)) return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(error::Error::config_internal("collecting typed rows ran out of memory"));
  }
  if (auto decoded = decode::transport::decode_payload(chunk.bytes, chunk.table); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return fold_chunk(std::move(chunk.table));
}

// The chunk's records straight from its bytes, when that gives what
// fold_chunk of its table would: the payload is compact whole, its header
// list agrees with the first-chunk headers (or becomes them), no earlier
// rows wait for headers or failed, no required column is missing, the
// response has no root column, and every cell converts. Otherwise nothing
// is kept and false tells the caller to decode the table.
template <BlockParsedTick T>
bool TypedCollect<T>::fold_compact(std::span<const std::uint8_t> payload, runtime::PieceBoard* board) {
  if (failure_ || pending_.row_count() != 0 || root_index_) return false;
  if (columns_ && !columns_->missing.empty()) return false;
  compact_headers_.clear();
  std::optional<Columns> adopted;
  const Columns* columns = columns_ ? &*columns_ : nullptr;
  // Where each header position's cell goes, looked up once for the chunk.
  std::optional<decode::compact::CellPlan<T>> plan;
  auto on_headers = [&] {
    auto adopt = check_chunk_headers(headers_, compact_headers_, chunks_folded_);
    if (!adopt) return false;  // drift: told by fold_chunk, after the decode
    if (*adopt && !compact_headers_.empty()) {
      const std::vector<std::string_view> views = decode::headers::header_views(compact_headers_);
      if (decode::headers::find_header(views, "root")) return false;
      adopted = decode::parse::resolve_columns<T>(views);
      if (!adopted->missing.empty()) return false;
      columns = &*adopted;
    }
    if (columns == nullptr) return false;
    plan = decode::compact::CellPlan<T>::build(*columns);
    return plan.has_value();
  };
  const std::size_t before = rows_.size();
  bool whole = false;
  try {
    whole = payload.size() >= detail::FOLD_IN_PIECES_MIN_BYTES
                ? fold_compact_in_pieces(payload, on_headers, plan, board)
                : fold_compact_rows(payload, on_headers, plan);
  } catch (...) {
    rows_.truncate(before);
    throw;
  }
  if (!whole) {
    rows_.truncate(before);
    return false;
  }
  ++chunks_folded_;
  if (adopted) {
    headers_ = std::move(compact_headers_);
    compact_headers_ = {};
    columns_ = std::move(adopted);
  }
  const std::size_t n = rows_.size() - before;
  total_rows_ += n;
  rows_held_ += n;
  return true;
}

// Each record is converted where it is kept: a row that does not convert
// is never committed, and the chunk's rows are dropped with it (by the
// caller, which truncates to where the chunk began).
template <BlockParsedTick T>
template <class OnHeaders>
bool TypedCollect<T>::fold_compact_rows(std::span<const std::uint8_t> payload, OnHeaders& on_headers,
                                        std::optional<decode::compact::CellPlan<T>>& plan) {
  std::size_t available = 0;
  T* at = nullptr;
  auto on_row = [&](const proto::CompactRow& cells) {
    if (available == 0) at = rows_.room(available);
    if (!convert_blank(*plan, cells, *at)) return false;
    ++at;
    --available;
    rows_.commit(1);
    return true;
  };
  return proto::scan_compact_rows(payload, compact_headers_, on_headers, on_row);
}

// A large chunk in two passes: the scan checks the payload's form and marks
// where each piece of rows begins, then the pieces are converted into room
// made for the whole chunk, by this thread, by the drain's coroutine when it
// would otherwise wait (on `board`) and by free workers
// (runtime::share_pieces). Nothing is committed unless every piece
// converts, so the outcome is that of the one-pass read.
template <BlockParsedTick T>
template <class OnHeaders>
bool TypedCollect<T>::fold_compact_in_pieces(std::span<const std::uint8_t> payload, OnHeaders& on_headers,
                                             std::optional<decode::compact::CellPlan<T>>& plan,
                                             runtime::PieceBoard* board) {
  piece_starts_.clear();
  std::size_t count = 0;
  auto mark = [&](const proto::CompactRow& cells) {
    if (count % PIECE_ROWS == 0) piece_starts_.push_back(cells);
    ++count;
    return true;
  };
  if (!proto::scan_compact_rows(payload, compact_headers_, on_headers, mark)) return false;
  const std::size_t base = rows_.size();
  rows_.make_room(count);
  // A plan for each piece, its date memo the piece's own, copied here: a
  // piece must not throw, and running out of memory here fails the fold.
  std::vector<decode::compact::CellPlan<T>> plans(piece_starts_.size(), *plan);
  std::atomic<bool> refused{false};
  auto convert_piece = [&](std::size_t piece) noexcept {
    if (refused.load(std::memory_order_relaxed)) return;
    decode::compact::CellPlan<T>& own = plans[piece];
    std::size_t index = base + piece * PIECE_ROWS;
    std::span<T> slots;
    auto on_row = [&](const proto::CompactRow& cells) {
      if (slots.empty()) slots = rows_.slots_from(index);
      if (!convert_blank(own, cells, slots.front())) return false;
      slots = slots.subspan(1);
      ++index;
      return true;
    };
    const std::size_t rows = std::min(PIECE_ROWS, count - piece * PIECE_ROWS);
    if (!proto::scan_compact_rows_from(piece_starts_[piece], rows, on_row)) {
      refused.store(true, std::memory_order_relaxed);
    }
  };
  runtime::share_pieces(piece_starts_.size(), convert_piece, board);
  if (refused.load(std::memory_order_relaxed)) return false;
  rows_.commit(count);
  return true;
}

template <BlockParsedTick T>
void TypedCollect<T>::resolve() {
  const std::vector<std::string_view> views = decode::headers::header_views(headers_);
  columns_ = decode::parse::resolve_columns<T>(views);
}

template <BlockParsedTick T>
void TypedCollect<T>::absorb(const proto::DataTable& table) {
  using decode::parse::BLOCK_ROWS;
  const std::size_t n = table.row_count();
  if (n == 0) return;
  const std::size_t base = total_rows_;
  total_rows_ += n;
  // With a required column missing the merged parse reads no cell at all.
  if (!columns_->missing.empty()) return;
  if (failure_ && base / BLOCK_ROWS > failure_->block) return;
  const bool keeping = !failure_;
  const std::size_t kept_before = rows_.size();
  if (block_.empty()) block_.assign(BLOCK_ROWS, T{});
  for (std::size_t local = 0; local < n;) {
    const std::size_t row = base + local;
    const std::size_t block = row / BLOCK_ROWS;
    if (failure_ && block > failure_->block) break;
    const std::size_t count = std::min(n - local, (block + 1) * BLOCK_ROWS - row);
    // Past a failure the records are never kept; the block is read only for
    // a failure that would come earlier in the merged parse.
    if (!decode::parse::parse_block<T>(table, local, count, row, *columns_, block_.data())) {
      note_failure(table, local, count, row);
    } else if (!failure_) {
      rows_.append(block_.data(), count);
    }
    local += count;
  }
  if (failure_) {
    if (keeping) rows_.truncate(kept_before);
    return;
  }
  const std::size_t before = rows_held_;
  if (root_index_) root_.observe_chunk(before, table, *root_index_);
  rows_held_ += n;
}

template <BlockParsedTick T>
void TypedCollect<T>::note_failure(const proto::DataTable& table, std::size_t first, std::size_t count,
                                   std::size_t row_number) {
  // parse_block names only its first failure; the column it belongs to is
  // what orders it against a failure from another part of the same block.
  const std::size_t block = row_number / decode::parse::BLOCK_ROWS;
  std::vector<T> scratch(count);
  for (std::size_t k = 0; k < columns_->index.size(); ++k) {
    if (columns_->index[k] == Columns::npos) continue;
    if (failure_ && (failure_->block < block || (failure_->block == block && failure_->column <= k))) return;
    Columns one = *columns_;
    one.index.fill(Columns::npos);
    one.index[k] = columns_->index[k];
    auto r = decode::parse::parse_block<T>(table, first, count, row_number, one, scratch.data());
    if (!r) {
      failure_.emplace(Failure{block, k, std::move(r.error())});
      return;
    }
  }
}

template <BlockParsedTick T>
std::expected<shard::TypedBand<T>, error::Error> TypedCollect<T>::finish() && {
  using decode::parse::DecodeError;
  if (!columns_) {
    // No chunk carried headers: the merged table has none either.
    resolve();
    try {
      absorb(pending_);
    } catch (const std::bad_alloc&) {
      return std::unexpected(error::Error::config_internal("collecting typed rows ran out of memory"));
    }
    pending_ = proto::DataTable();
  }
  if (!columns_->missing.empty() && total_rows_ != 0) {
    const std::vector<std::string_view> views = decode::headers::header_views(headers_);
    return std::unexpected(error::from(DecodeError{
        DecodeError::MissingRequiredHeader{columns_->missing, total_rows_, decode::parse::join_headers(views)}}));
  }
  if (failure_) return std::unexpected(error::from(std::move(failure_->error)));
  columns::RowSegments<T> rows;
  // Running out of memory here fails the response, as during the folds.
  try {
    rows = rows_.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(error::Error::config_internal("collecting typed rows ran out of memory"));
  }
  return shard::TypedBand<T>{std::move(headers_), std::move(rows), std::move(root_)};
}

// Drains `source` into one band: a new accumulator, every chunk decoded
// under the source's cap and folded in arrival order. `rows_received` is
// set once any row is held and never cleared, so it outlives a failed
// attempt; it must outlive the run. A stream, decode or drift error ends the
// run at once; a parse failure ends it after a clean end of the stream (see
// TypedCollect). Either way the rows are dropped. A stream without chunks
// gives no headers, no rows and an Unseen root record.
template <BlockParsedTick T, ChunkSource Source>
asio::awaitable<std::expected<shard::TypedBand<T>, error::Error>> collect_stream_typed(Source source,
                                                                                     bool& rows_received) {
  using Result = std::expected<shard::TypedBand<T>, error::Error>;
  TypedCollect<T> collect;
  auto drain = detail::drain_chunks(std::move(source), [&](ChunkPayload& chunk) {
    auto folded = collect.fold_payload(chunk);
    if (folded && collect.rows_collected() != 0) rows_received = true;
    return folded;
  });
  auto drained = co_await std::move(drain);
  if (!drained) co_return Result(std::unexpected(std::move(drained.error())));
  co_return std::move(collect).finish();
}

// The columns one decoded chunk carries for T, with the symbol of its rows
// taken from the root column when "symbol" is not among them: one shared
// symbol, or one per row when they differ.
template <class T>
columns::ColumnPresence chunk_columns(const proto::DataTable& chunk) {
  const std::vector<std::string_view> views = decode::headers::header_views(chunk.headers);
  columns::ColumnPresence presence = columns::WireColumns<T>::present_columns(views);
  if (presence.contains("symbol")) return presence;
  using RS = decode::extract::ResponseSymbol;
  RS symbol = decode::extract::response_symbol(chunk);
  if (auto* shared = std::get_if<RS::Shared>(&symbol.value)) {
    presence.common_symbol = std::move(shared->symbol);
  } else if (auto* per_row = std::get_if<RS::PerRow>(&symbol.value)) {
    presence = std::move(presence).with_symbols(std::move(per_row->symbols));
  }
  return presence;
}

// An in-memory response stream, for tests and benchmarks: yields its items in
// order and completes at once. Like a real stream it ends after its first
// error, whatever follows it.
class MemorySource {
 public:
  explicit MemorySource(std::vector<ChunkItem> items,
                        std::size_t max_message_size = decode::transport::DEFAULT_MAX_MESSAGE_SIZE);
  // A stream of chunks only.
  static MemorySource of_chunks(std::vector<proto::ResponseData> chunks,
                                std::size_t max_message_size = decode::transport::DEFAULT_MAX_MESSAGE_SIZE);

  MemorySource(MemorySource&&) noexcept = default;
  MemorySource& operator=(MemorySource&&) noexcept = default;

  asio::awaitable<std::optional<ChunkItem>> next();
  std::size_t max_message_size() const noexcept { return max_message_size_; }
  // Items not yet yielded (0 once the stream has ended).
  std::size_t remaining() const noexcept { return items_.size() - position_; }

 private:
  std::vector<ChunkItem> items_;
  std::size_t position_ = 0;
  std::size_t max_message_size_;
};

}  // namespace vantrel::korvi::stream
