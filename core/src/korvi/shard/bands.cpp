#include "korvi/shard/bands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/quote.hpp"
#include "zelko/time.hpp"

namespace vantrel::korvi::shard {

std::string_view ShardBand::start_text() const noexcept {
  if (const auto* d = std::get_if<Date>(&value)) return d->start_date;
  return std::get<Time>(value).start_time;
}

std::string_view ShardBand::end_text() const noexcept {
  if (const auto* d = std::get_if<Date>(&value)) return d->end_date;
  return std::get<Time>(value).end_time;
}

const std::optional<std::string>& ShardBand::right() const noexcept {
  if (const auto* d = std::get_if<Date>(&value)) return d->right;
  return std::get<Time>(value).right;
}

std::string ShardBand::debug() const {
  const bool is_date = std::holds_alternative<Date>(value);
  const auto& r = right();
  return fmt::format("{} {{ {}: {}, {}: {}, right: {} }}", is_date ? "Date" : "Time",
                     is_date ? "start_date" : "start_time", util::quoted(start_text()),
                     is_date ? "end_date" : "end_time", util::quoted(end_text()),
                     r ? fmt::format("Some({})", util::quoted(*r)) : std::string("None"));
}

BandSpan band_span(const ShardBand& band) {
  namespace log = observability::log;
  BandSpan span;
  // Made whatever the level: the band's retry warnings carry them too.
  const auto& r = band.right();
  span.fields = {log::field("band_start", band.start_text()), log::field("band_end", band.end_text()),
                 log::field("band_right", r ? fmt::format("Some({})", util::quoted(*r)) : std::string("None"))};
  if (log::enabled(log::Level::Debug, kShardTarget)) log::emit_fields(log::Level::Debug, kShardTarget, "shard_band", span.fields);
  return span;
}

std::vector<observability::log::Field> BandSpan::with(std::vector<observability::log::Field> more) const {
  if (fields.empty()) return more;
  std::vector<observability::log::Field> all = fields;
  all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return all;
}

std::string ChunkError::to_string() const {
  if (const auto* m = std::get_if<MalformedDate>(&value)) {
    return fmt::format("invalid YYYYMMDD date '{}': {}", m->input, m->reason);
  }
  const auto& e = std::get<EndBeforeStart>(value);
  return fmt::format("end date {} is before start date {}", e.end, e.start);
}

std::expected<Ymd, ChunkError> Ymd::from_yyyymmdd(std::string_view text) {
  const bool digits = text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(ChunkError{ChunkError::MalformedDate{std::string(text), "must be 8 ASCII digits"}});
  auto number = [&](std::size_t at, std::size_t len) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
    return v;
  };
  const Ymd d{static_cast<std::int32_t>(number(0, 4)), number(4, 2), number(6, 2)};
  if (!zelko::time::is_valid_gregorian_date(static_cast<std::uint32_t>(d.year), d.month, d.day)) {
    return std::unexpected(ChunkError{ChunkError::MalformedDate{
        std::string(text),
        fmt::format("{:04}-{:02}-{:02} is not a valid Gregorian date in 1900-2100", d.year, d.month, d.day)}});
  }
  return d;
}

std::int64_t Ymd::to_ord() const noexcept { return zelko::time::civil_to_epoch_days(year, month, day); }

Ymd Ymd::from_ord(std::int64_t ord) noexcept {
  // Days to civil over 400-year eras, so negative day numbers floor right.
  const std::int64_t z = ord + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Ymd{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day)};
}

std::string Ymd::to_yyyymmdd() const { return fmt::format("{:04}{:02}{:02}", year, month, day); }

std::string ms_of_day_text(std::int64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, (ms % 3'600'000) / 60'000, (ms % 60'000) / 1'000,
                     ms % 1'000);
}

namespace {

template <class Make>
std::vector<ShardBand> tile(std::int64_t first, std::int64_t last, std::int64_t n, Make make) {
  const std::int64_t span = last - first + 1;
  std::vector<ShardBand> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(make(first + span * i / n, first + span * (i + 1) / n - 1));
  }
  return out;
}

}  // namespace

std::vector<ShardBand> date_bands(std::int64_t first_day, std::int64_t last_day, std::int64_t n,
                                  const std::optional<std::string>& right) {
  return tile(first_day, last_day, n, [&](std::int64_t a, std::int64_t b) {
    return ShardBand{ShardBand::Date{Ymd::from_ord(a).to_yyyymmdd(), Ymd::from_ord(b).to_yyyymmdd(), right}};
  });
}

std::vector<ShardBand> time_bands(std::int64_t first_ms, std::int64_t last_ms, std::int64_t n,
                                  const std::optional<std::string>& right) {
  return tile(first_ms, last_ms, n, [&](std::int64_t a, std::int64_t b) {
    return ShardBand{ShardBand::Time{ms_of_day_text(a), ms_of_day_text(b), right}};
  });
}

std::expected<std::vector<std::pair<std::string, std::string>>, ChunkError> split_date_range(std::string_view start,
                                                                                             std::string_view end) {
  auto first = Ymd::from_yyyymmdd(start);
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = Ymd::from_yyyymmdd(end);
  if (!last) return std::unexpected(std::move(last.error()));
  const std::int64_t d = first->to_ord();
  const std::int64_t c = last->to_ord();
  if (c < d) return std::unexpected(ChunkError{ChunkError::EndBeforeStart{std::string(start), std::string(end)}});
  std::vector<std::pair<std::string, std::string>> out;
  if (c - d <= MAX_RANGE_DAYS - 1) {
    out.emplace_back(std::string(start), std::string(end));
    return out;
  }
  for (std::int64_t s = d; s <= c;) {
    const std::int64_t e = std::min(c, s + MAX_RANGE_DAYS - 1);
    out.emplace_back(Ymd::from_ord(s).to_yyyymmdd(), Ymd::from_ord(e).to_yyyymmdd());
    s = e + 1;
  }
  return out;
}

namespace {

std::optional<std::string_view> row_value(const proto::DataTable& chunk, std::size_t row, std::size_t root_index) noexcept {
  const proto::RowView r = chunk.row(row);
  if (!r.has(root_index) || r.kind(root_index) != proto::CellKind::Text) return std::nullopt;
  return r.text(root_index);
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

void append_values(std::vector<std::optional<std::string>>& out, const proto::DataTable& chunk,
                   std::size_t root_index) {
  const std::size_t rows = chunk.row_count();
  out.reserve(out.size() + rows);
  for (std::size_t i = 0; i < rows; ++i) out.push_back(owned(row_value(chunk, i, root_index)));
}

}  // namespace

void RootColumn::observe_chunk(std::size_t rows_before, const proto::DataTable& chunk, std::size_t root_index) {
  const std::size_t rows = chunk.row_count();
  if (rows == 0) return;
  if (auto* per_row = std::get_if<PerRow>(&state_)) {
    append_values(per_row->values, chunk, root_index);
    return;
  }
  // Views only: a chunk that agrees with what is held costs no allocation.
  const std::optional<std::string_view> first = row_value(chunk, 0, root_index);
  bool uniform = true;
  for (std::size_t i = 1; i < rows && uniform; ++i) uniform = row_value(chunk, i, root_index) == first;

  PerRow next;
  if (std::holds_alternative<Unseen>(state_)) {
    if (uniform && rows_before == 0) {
      state_ = Uniform{owned(first)};
      return;
    }
    next.values.resize(rows_before);
  } else {
    const std::optional<std::string>& held = std::get<Uniform>(state_).value;
    const bool same_as_held = held ? first && *first == *held : !first;
    if (uniform && same_as_held) return;
    next.values.assign(rows_before, held);
  }
  append_values(next.values, chunk, root_index);
  state_ = std::move(next);
}

std::optional<std::optional<std::string_view>> RootColumn::single_value() const noexcept {
  if (const auto* u = std::get_if<Uniform>(&state_)) {
    if (u->value) return std::optional<std::string_view>(*u->value);
    return std::optional<std::string_view>();
  }
  if (std::holds_alternative<Unseen>(state_)) return std::optional<std::string_view>();
  return std::nullopt;
}

std::optional<std::string_view> RootColumn::value_at(std::size_t row) const noexcept {
  if (const auto* u = std::get_if<Uniform>(&state_)) {
    if (u->value) return std::string_view(*u->value);
    return std::nullopt;
  }
  if (const auto* p = std::get_if<PerRow>(&state_)) {
    if (row < p->values.size() && p->values[row]) return std::string_view(*p->values[row]);
  }
  return std::nullopt;
}

}  // namespace vantrel::korvi::shard
