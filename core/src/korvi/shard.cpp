#include "korvi/shard.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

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
    const std::optional<std::string_view> held_view =
        held ? std::optional<std::string_view>(*held) : std::optional<std::string_view>();
    if (uniform && first == held_view) return;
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
