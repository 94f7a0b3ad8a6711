#pragma once
// merge_typed_in_order: the one Ticks<T> of a sharded buffered request, made
// from the band list the buffered join returned.
//
// Guarantees:
// - Every band with a header must carry the same names in the same order;
//   the first that differs fails the merge with the converted
//   ChunkHeaderDrift (its position in the list, headerless bands counted).
// - Every row of every band appears exactly once. For record types with the
//   option-contract tail the rows of one contract are contiguous, contracts
//   in key order, and a contract's rows keep band order, then row order; the
//   other types are the bands concatenated in band order.
// - The presence is what an unsplit request would compute from the same
//   header; the symbol comes from the bands' root-column records: none, one
//   for every row, or one per row.
// - Synchronous; no lock, no log, no metric. The band list is consumed and
//   released before the call returns, on success and on failure.
//
// The work that does not depend on the record type lives in merge.cpp:
// this template is instantiated for every record type.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "error.hpp"
#include "korvi/decode/headers.hpp"
#include "korvi/shard/bands.hpp"
#include "zelko/types/tick.hpp"

namespace vantrel::korvi::shard {

// Where a row's contract sorts. Members compare in declaration order, each
// ascending, which is the merge's key order: a set expiration before a zero
// one, then by expiration; a non-zero strike before a zero one, then by
// strike in IEEE 754 totalOrder; calls, puts, then anything else.
struct ContractKey {
  bool expiration_zero = false;
  std::int32_t expiration = 0;
  bool strike_zero = false;
  std::uint64_t strike_order = 0;
  std::uint8_t right_class = 0;

  friend auto operator<=>(const ContractKey&, const ContractKey&) = default;
};

// Equal keys mean the same contract: identical strike bits (so +0.0 and
// -0.0 differ, and so do NaN payloads), and rights other than C and P are
// not told apart.
inline ContractKey contract_key(std::int32_t expiration, double strike, char32_t right) noexcept {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &strike, sizeof bits);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const std::uint64_t order = (bits & kSign) != 0 ? ~bits : (bits | kSign);
  const std::uint8_t right_class = right == U'C' ? 0 : right == U'P' ? 1 : 2;
  return ContractKey{expiration == 0, expiration, strike == 0.0, order, right_class};
}

// A stretch of consecutive rows of one band, moved as a unit.
struct ChainRun {
  std::optional<ContractKey> key;  // none for record types without the contract tail
  std::size_t band = 0;            // position in the band list
  std::size_t first = 0;           // index of its first row in the band
  std::size_t count = 0;           // at least 1
};

namespace detail {

// The reference header (the first non-empty one) as views into `headers`,
// empty when no band has one, or the drift error of the first band that
// differs from it.
std::expected<std::vector<std::string_view>, error::Error> reference_header(
    std::span<const std::span<const std::string>> headers);

// Stable sort by key; runs without a key compare equal to every run.
void sort_runs(std::vector<ChainRun>& runs);

// One band as the symbol decision sees it.
struct BandRoot {
  const RootColumn* root = nullptr;
  std::size_t rows = 0;
};

// Attaches the symbols to `presence` (already holding the present columns of
// `reference`): none, a single symbol, or the per-row list laid out along the
// sorted `runs`.
columns::ColumnPresence attach_symbols(columns::ColumnPresence presence, std::span<const std::string_view> reference,
                                       std::span<const BandRoot> bands, std::span<const ChainRun> runs,
                                       std::size_t total_rows);

}  // namespace detail

template <class T>
std::expected<columns::Ticks<T>, error::Error> merge_typed_in_order(std::vector<TypedBand<T>> band_list) {
  // Held in a local so that the bands go before the call returns.
  std::vector<TypedBand<T>> bands = std::move(band_list);

  std::vector<std::span<const std::string>> headers;
  headers.reserve(bands.size());
  for (const auto& band : bands) headers.emplace_back(band.headers);
  auto reference = detail::reference_header(headers);
  if (!reference) return std::unexpected(std::move(reference.error()));

  std::vector<detail::BandRoot> roots;
  roots.reserve(bands.size());
  std::vector<ChainRun> runs;
  std::size_t total = 0;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const columns::RowSegments<T>& rows = bands[b].rows;
    roots.push_back(detail::BandRoot{&bands[b].root, rows.size()});
    total += rows.size();
    if (rows.empty()) continue;
    if constexpr (zelko::types::tick::TickTraits<T>::contract_tail) {
      std::size_t start = 0;
      std::size_t i = 0;
      ContractKey key = contract_key(rows.front().expiration, rows.front().strike, rows.front().right);
      for (const T& row : rows) {
        const ContractKey next = contract_key(row.expiration, row.strike, row.right);
        if (next != key) {
          runs.push_back(ChainRun{key, b, start, i - start});
          start = i;
          key = next;
        }
        ++i;
      }
      runs.push_back(ChainRun{key, b, start, rows.size() - start});
    } else {
      runs.push_back(ChainRun{std::nullopt, b, 0, rows.size()});
    }
  }

  columns::Ticks<T> out;
  if constexpr (zelko::types::tick::TickTraits<T>::contract_tail) {
    detail::sort_runs(runs);
    // A band's rows are released as soon as its last run is copied, so the
    // merge holds about one band beside the result rather than all of them.
    std::vector<std::size_t> runs_left(bands.size(), 0);
    for (const ChainRun& run : runs) ++runs_left[run.band];
    std::vector<T> merged;
    merged.reserve(total);
    for (const ChainRun& run : runs) {
      // Moved: the bands are ours, and an OptionContract row owns its text.
      auto& rows = bands[run.band].rows;
      const auto from = std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(run.first));
      merged.insert(merged.end(), from, from + static_cast<std::ptrdiff_t>(run.count));
      if (--runs_left[run.band] == 0) rows.clear();
    }
    out.rows = std::move(merged);
  } else {
    // The bands in order: their runs are taken as they are, no record copied.
    for (TypedBand<T>& band : bands) out.rows.splice(std::move(band.rows));
  }
  out.presence = detail::attach_symbols(columns::WireColumns<T>::present_columns(*reference), *reference, roots,
                                        runs, total);
  return out;
}

}  // namespace vantrel::korvi::shard
