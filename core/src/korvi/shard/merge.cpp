#include "korvi/shard/merge.hpp"

#include <algorithm>

#include "korvi/stream.hpp"

namespace vantrel::korvi::shard::detail {

std::expected<std::vector<std::string_view>, error::Error> reference_header(
    std::span<const std::span<const std::string>> headers) {
  std::optional<std::size_t> reference;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].empty()) continue;
    if (!reference) {
      reference = i;
    } else if (!std::ranges::equal(headers[*reference], headers[i])) {
      // The joined texts are built only now, on failure.
      return std::unexpected(stream::header_drift_error(i, headers[*reference], headers[i]));
    }
  }
  if (!reference) return std::vector<std::string_view>();
  return decode::headers::header_views(headers[*reference]);
}

void sort_runs(std::vector<ChainRun>& runs) {
  // Sorting descriptors, not rows: a chain pull has one run per contract and
  // band, far fewer than its rows.
  std::ranges::stable_sort(runs, [](const ChainRun& a, const ChainRun& b) {
    if (!a.key || !b.key) return false;
    return *a.key < *b.key;
  });
}

namespace {

// A band's one root value for all its rows: Uniform's (maybe absent), absent
// when Unseen; none for PerRow.
using BandWide = std::optional<std::optional<std::string_view>>;

}  // namespace

columns::ColumnPresence attach_symbols(columns::ColumnPresence presence, std::span<const std::string_view> reference,
                                       std::span<const BandRoot> bands, std::span<const ChainRun> runs,
                                       std::size_t total_rows) {
  // OptionContract reports its root column as "symbol": its rows carry it.
  if (presence.contains("symbol")) return presence;
  // The alias rule lets a "symbol" column stand for "root" here.
  if (!decode::headers::find_header(reference, "root")) return presence;

  bool any_rows = false;
  bool uniform = true;
  std::optional<std::string_view> common;
  for (const BandRoot& band : bands) {
    if (band.rows == 0) continue;
    const BandWide value = band.root->single_value();
    if (!value || (any_rows && *value != common)) {
      uniform = false;
      break;
    }
    common = *value;
    any_rows = true;
  }
  if (uniform) {
    if (!any_rows) {
      presence.common_symbol = std::string();
    } else if (common) {
      presence.common_symbol = std::string(*common);
    }
    return presence;
  }

  std::vector<std::string> symbols;
  symbols.reserve(total_rows);
  for (const ChainRun& run : runs) {
    const RootColumn& root = *bands[run.band].root;
    for (std::size_t i = run.first; i < run.first + run.count; ++i) {
      symbols.emplace_back(root.value_at(i).value_or(std::string_view()));
    }
  }
  return std::move(presence).with_symbols(std::move(symbols));
}

}  // namespace vantrel::korvi::shard::detail
