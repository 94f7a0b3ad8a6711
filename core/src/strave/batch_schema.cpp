#include "strave/batch_schema.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "strave/batch_columns_generated.hpp"
#include "util/recent_addresses.hpp"

namespace vantrel::strave::batch_schema {

namespace gen = generated;

namespace {

using Value = decltype(events::StreamData::value);
constexpr std::size_t kKinds = std::variant_size_v<Value>;
static_assert(gen::kColumnCount <= 64, "a kind's columns are one 64-bit mask");

// Column indices of the header, as the table orders them.
constexpr std::size_t column_index(std::string_view name) {
  for (std::size_t i = 0; i < gen::kColumnCount; ++i)
    if (gen::kColumns[i].name == name) return i;
  return gen::kColumnCount;
}
constexpr std::size_t kEventType = column_index("event_type");
constexpr std::size_t kSymbol = column_index("symbol");
constexpr std::size_t kSecType = column_index("sec_type");
constexpr std::size_t kExpiration = column_index("expiration");
constexpr std::size_t kStrike = column_index("strike");
constexpr std::size_t kRight = column_index("right");
constexpr std::size_t kMsOfDay = column_index("ms_of_day");
constexpr std::size_t kDateColumn = column_index("date");
constexpr std::size_t kReceivedAt = column_index("received_at_ns");
static_assert(kReceivedAt < gen::kHeaderCount && kEventType < gen::kHeaderCount);

// The event columns a kind fills, one bit per column.
template <class K>
constexpr std::uint64_t cells_mask() {
  return std::apply([](const auto&... cell) { return ((std::uint64_t{1} << cell.column) | ... | 0); },
                    gen::KindCells<K>::cells);
}
template <std::size_t... I>
constexpr std::array<std::uint64_t, kKinds> kind_masks(std::index_sequence<I...>) {
  return {cells_mask<std::variant_alternative_t<I, Value>>()...};
}
template <std::size_t... I>
constexpr std::array<std::string_view, kKinds> kind_texts(std::index_sequence<I...>) {
  return {gen::KindCells<std::variant_alternative_t<I, Value>>::kind...};
}
constexpr auto kKindMask = kind_masks(std::make_index_sequence<kKinds>{});
constexpr auto kKindText = kind_texts(std::make_index_sequence<kKinds>{});
// The event columns some kind fills: every other column is a header column,
// built from the runs at finish.
constexpr std::uint64_t kEventColumns = [] {
  std::uint64_t all = 0;
  for (const std::uint64_t m : kKindMask) all |= m;
  return all;
}();

using Numeric = std::variant<std::monostate, arrow::Int32Builder, arrow::Int64Builder, arrow::UInt64Builder,
                             arrow::Float64Builder>;

template <class T>
using BuilderOf = arrow::NumericBuilder<T>;

// A builder of column `i`'s type for `capacity` rows.
Numeric make_numeric(std::size_t i, std::size_t capacity) {
  switch (gen::kColumns[i].type) {
    case arrow::Type::Int32: return Numeric(std::in_place_type<arrow::Int32Builder>, capacity);
    case arrow::Type::Int64: return Numeric(std::in_place_type<arrow::Int64Builder>, capacity);
    case arrow::Type::UInt64: return Numeric(std::in_place_type<arrow::UInt64Builder>, capacity);
    case arrow::Type::Float64: return Numeric(std::in_place_type<arrow::Float64Builder>, capacity);
    case arrow::Type::Utf8: break;
  }
  return Numeric();
}

// A contract of the batch's rows, held until the batch is finished, so its
// address names it for as long as any row of the batch refers to it.
struct ContractEntry {
  std::shared_ptr<const protocol::contract::Contract> held;  // null for the rows without a contract
  std::string_view symbol;  // in `held`
  std::int32_t sec_type = 0;
  std::int32_t expiration = 0;
  std::int32_t strike_thousandths = 0;
  bool has_expiration = false;
  bool has_strike = false;
  char right = 0;  // 'C', 'P', or 0 for none
};

struct KindRun {
  std::size_t start;
  std::uint8_t kind;
};

}  // namespace

// The columns of one batch. A row writes its numeric cells straight into
// their final buffers by row index, through a typed writer of its kind (one
// dispatch per row, none per cell). The kind is kept as runs, so which cells
// are null and the kind's column are written at finish a run at a time; the
// contract as the row's entry among the batch's few contracts, so finish
// writes each contract column in one pass over the rows' entries (a stream
// of many contracts interleaves them: their runs would be a row long). An
// event column is allocated when the first kind that fills it arrives; one
// that no row of the batch fills becomes the builder's shared all-null
// column.
struct StreamBatchBuilder::Columns {
  explicit Columns(std::size_t capacity)
      : capacity(capacity), row_entries(std::make_unique_for_overwrite<std::uint32_t[]>(capacity)) {
    for (const std::size_t i : {kMsOfDay, kDateColumn, kReceivedAt}) allocate(i);
  }

  std::size_t capacity;
  std::array<Numeric, gen::kColumnCount> numeric{};
  std::array<void*, gen::kColumnCount> slots{};  // each allocated column's value buffer
  std::vector<KindRun> kinds;
  std::size_t kind = kKinds;  // the kind of the last run (none yet)
  std::unique_ptr<std::uint32_t[]> row_entries;  // each row's entry
  std::vector<ContractEntry> entries;
  // The entry of every contract address the batch has met (null for the
  // rows without a contract), so a contract is held once however the rows
  // interleave.
  std::unordered_map<const protocol::contract::Contract*, std::uint32_t> by_address;
  // 2048 slots: among a hundred interleaved contracts two or three pairs
  // share a slot, whose rows then miss it every time (with 512, about ten).
  util::RecentAddresses<std::uint32_t, 11> recent;  // in front of by_address

  void allocate(std::size_t i) {
    numeric[i] = make_numeric(i, capacity);
    slots[i] = std::visit(
        [](auto& b) -> void* {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b)>, std::monostate>) return nullptr;
          else return b.slots();
        },
        numeric[i]);
  }

  // A row of another kind than the last starts a run; the kind's columns are
  // allocated before it, so a failed allocation leaves the row unappended.
  void start_kind(std::size_t k, std::size_t row) {
    for (std::uint64_t m = kKindMask[k]; m != 0; m &= m - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      if (slots[i] == nullptr) allocate(i);
    }
    kinds.push_back(KindRun{row, static_cast<std::uint8_t>(k)});
    kind = k;
  }

  // An address is a contract's name only while the batch holds it: the
  // entry keeps it held. The recent hit is every row's road, kept inline.
  void note_contract(const events::ContractRef& ref, std::size_t row) {
    if (const std::uint32_t* cached = recent.find(ref.get())) [[likely]] {
      row_entries[row] = *cached;
      return;
    }
    note_other_contract(ref, row);
  }

  [[gnu::noinline]] void note_other_contract(const events::ContractRef& ref, std::size_t row) {
    const protocol::contract::Contract* key = ref.get();
    auto [known, fresh] = by_address.try_emplace(key, static_cast<std::uint32_t>(entries.size()));
    if (fresh) {
      try {
        add_entry(ref);
      } catch (...) {
        by_address.erase(known);
        throw;
      }
    }
    const std::uint32_t entry = known->second;
    recent.remember(key, entry);
    row_entries[row] = entry;
  }

  // An absent contract reads as the default one: no symbol, Unknown. The
  // vector grows before the entry is added, so a failure appends nothing.
  void add_entry(const events::ContractRef& ref) {
    // Never destroyed: a dispatcher may still build rows while exit runs.
    static const protocol::contract::Contract& kNone = *new protocol::contract::Contract();
    ContractEntry e;
    e.held = ref.shared();
    const protocol::contract::Contract& c = e.held ? *e.held : kNone;
    e.symbol = c.symbol_text();
    e.sec_type = static_cast<std::int32_t>(c.sec_type);
    e.has_expiration = c.expiration.has_value();
    e.expiration = e.has_expiration ? *c.expiration : 0;
    e.has_strike = c.strike_thousandths.has_value();
    e.strike_thousandths = e.has_strike ? *c.strike_thousandths : 0;
    e.right = c.is_call ? (*c.is_call ? 'C' : 'P') : 0;
    room_for_one(entries);
    entries.push_back(std::move(e));
  }

  // Room for one more element, grown geometrically by hand so the growth
  // happens here (where a failure leaves the vectors as they were) and
  // never in the push_back that follows.
  template <class T>
  static void room_for_one(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(64, v.size() * 2));
  }

  template <class T>
  T* at(std::size_t i) const noexcept {
    return static_cast<T*>(slots[i]);
  }
};

const std::vector<arrow::Field>& stream_batch_schema() {
  // Never destroyed: a dispatcher may still finish a batch while exit runs.
  static const std::vector<arrow::Field>& fields = *new std::vector<arrow::Field>([] {
    std::vector<arrow::Field> out;
    for (const auto& c : gen::kColumns) out.push_back(arrow::Field{std::string(c.name), c.type, c.nullable});
    return out;
  }());
  return fields;
}

StreamBatchBuilder::StreamBatchBuilder(std::size_t capacity)
    : capacity_(capacity), columns_(std::make_unique<Columns>(capacity)) {}

StreamBatchBuilder StreamBatchBuilder::with_capacity_and_schema(std::size_t capacity) {
  return StreamBatchBuilder(capacity);
}

StreamBatchBuilder::StreamBatchBuilder(StreamBatchBuilder&&) noexcept = default;
StreamBatchBuilder& StreamBatchBuilder::operator=(StreamBatchBuilder&&) noexcept = default;
StreamBatchBuilder::~StreamBatchBuilder() = default;

bool StreamBatchBuilder::append_data(const events::StreamData& data) {
  if (rows_ >= capacity_) return false;
  Columns& c = *columns_;
  const std::size_t row = rows_;
  if (const std::size_t k = data.value.index(); k != c.kind) [[unlikely]] c.start_kind(k, row);
  std::visit(
      [&c, row]<class K>(const K& event) {
        c.note_contract(event.contract, row);
        c.at<std::int32_t>(kMsOfDay)[row] = event.ms_of_day;
        c.at<std::int32_t>(kDateColumn)[row] = event.date;
        c.at<std::uint64_t>(kReceivedAt)[row] = event.received_at_ns;
        std::apply(
            [&](const auto&... cell) {
              ((c.at<std::remove_cvref_t<decltype(event.*cell.member)>>(cell.column)[row] = event.*cell.member), ...);
            },
            gen::KindCells<K>::cells);
      },
      data.value);
  ++rows_;
  return true;
}

namespace {

// The end of run `r` of `runs` (each begins where the last ended).
template <class Run>
std::size_t run_end(const std::vector<Run>& runs, std::size_t r, std::size_t rows) {
  return r + 1 < runs.size() ? runs[r + 1].start : rows;
}

// A contract column: row i takes `value_of(entry)` of its entry, or a null
// where `valid_of(entry)` is false.
template <class T, class ValueOf, class ValidOf>
arrow::Array from_entries(const std::vector<ContractEntry>& entries, std::span<const std::uint32_t> row_entries,
                          ValueOf value_of, ValidOf valid_of) {
  std::vector<T> values(entries.size());
  std::vector<std::uint8_t> valid(entries.size());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    valid[e] = valid_of(entries[e]) ? 1 : 0;
    values[e] = valid[e] != 0 ? value_of(entries[e]) : T{};
  }
  BuilderOf<T> b(row_entries.size());
  b.append_indexed(values, valid, row_entries);
  return std::move(b).finish();
}

template <class Builder, class... Extra>
arrow::Array nulls_of(std::size_t rows, Extra... extra) {
  Builder b(rows, extra...);
  b.append_nulls(rows);
  return std::move(b).finish();
}

}  // namespace

const arrow::Array& StreamBatchBuilder::all_null(std::size_t column, std::size_t rows) {
  const arrow::Type type = gen::kColumns[column].type;
  std::optional<arrow::Array>& cached = null_columns_[static_cast<std::size_t>(type)];
  if (cached && cached->length() == static_cast<std::int64_t>(rows)) return *cached;
  switch (type) {
    case arrow::Type::Int32: cached = nulls_of<arrow::Int32Builder>(rows); break;
    case arrow::Type::Int64: cached = nulls_of<arrow::Int64Builder>(rows); break;
    case arrow::Type::UInt64: cached = nulls_of<arrow::UInt64Builder>(rows); break;
    case arrow::Type::Float64: cached = nulls_of<arrow::Float64Builder>(rows); break;
    case arrow::Type::Utf8: cached = nulls_of<arrow::Utf8Builder>(rows, std::size_t{0}); break;
  }
  return *cached;
}

std::expected<std::optional<arrow::RecordBatch>, std::string> StreamBatchBuilder::finish() {
  if (rows_ == 0) return std::optional<arrow::RecordBatch>{};
  const std::size_t rows = rows_;
  // The next batch starts empty at once; the rows are assembled from these.
  std::unique_ptr<Columns> taken = std::exchange(columns_, std::make_unique<Columns>(capacity_));
  rows_ = 0;
  Columns& c = *taken;
  const std::vector<ContractEntry>& entries = c.entries;
  const std::span<const std::uint32_t> row_entries(c.row_entries.get(), rows);
  const std::vector<KindRun>& kinds = c.kinds;

  std::vector<arrow::Array> arrays(gen::kColumnCount);

  // The kinds' text a run at a time; the contracts' text from how many rows
  // name each entry.
  std::uint64_t kind_bytes = 0;
  for (std::size_t r = 0; r < kinds.size(); ++r)
    kind_bytes += kKindText[kinds[r].kind].size() * (run_end(kinds, r, rows) - kinds[r].start);
  std::vector<std::size_t> rows_of(entries.size());
  for (const std::uint32_t e : row_entries) ++rows_of[e];
  std::vector<std::string_view> symbols(entries.size());
  std::vector<std::string_view> right_texts(entries.size());
  std::vector<std::uint8_t> has_right(entries.size());
  std::uint64_t symbol_bytes = 0;
  std::size_t rights = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    symbols[e] = entries[e].symbol;
    symbol_bytes += symbols[e].size() * rows_of[e];
    has_right[e] = entries[e].right != 0 ? 1 : 0;
    if (has_right[e] != 0) {
      right_texts[e] = std::string_view(&entries[e].right, 1);
      rights += rows_of[e];
    }
  }
  if (auto refused = arrow::utf8_capacity_error(gen::kColumns[kEventType].name, kind_bytes))
    return std::unexpected(*refused);
  if (auto refused = arrow::utf8_capacity_error(gen::kColumns[kSymbol].name, symbol_bytes))
    return std::unexpected(*refused);
  {
    arrow::Utf8Builder b(rows, kind_bytes);
    for (std::size_t r = 0; r < kinds.size(); ++r)
      b.append_repeated(kKindText[kinds[r].kind], run_end(kinds, r, rows) - kinds[r].start);
    arrays[kEventType] = std::move(b).finish();
  }
  {
    arrow::Utf8Builder b(rows, symbol_bytes);
    b.append_indexed(symbols, {}, row_entries);
    arrays[kSymbol] = std::move(b).finish();
  }
  if (rights == 0) {
    arrays[kRight] = all_null(kRight, rows);
  } else {
    arrow::Utf8Builder b(rows, rights);
    b.append_indexed(right_texts, has_right, row_entries);
    arrays[kRight] = std::move(b).finish();
  }
  const auto always = [](const ContractEntry&) { return true; };
  arrays[kSecType] =
      from_entries<std::int32_t>(entries, row_entries, [](const ContractEntry& e) { return e.sec_type; }, always);
  const auto has_expiration = [](const ContractEntry& e) { return e.has_expiration; };
  arrays[kExpiration] =
      std::any_of(entries.begin(), entries.end(), has_expiration)
          ? from_entries<std::int32_t>(entries, row_entries, [](const ContractEntry& e) { return e.expiration; },
                                       has_expiration)
          : all_null(kExpiration, rows);
  const auto has_strike = [](const ContractEntry& e) { return e.has_strike; };
  arrays[kStrike] = std::any_of(entries.begin(), entries.end(), has_strike)
                        ? from_entries<double>(
                              entries, row_entries,
                              [](const ContractEntry& e) { return e.strike_thousandths / 1000.0; }, has_strike)
                        : all_null(kStrike, rows);

  // The columns the rows wrote: the values are in place; a run of a kind
  // that leaves a column out becomes its nulls, in one step.
  for (std::size_t i = 0; i < gen::kColumnCount; ++i) {
    const bool header = i == kMsOfDay || i == kDateColumn || i == kReceivedAt;
    if (!header && (kEventColumns >> i & 1) == 0) continue;
    if (c.slots[i] == nullptr) {
      arrays[i] = all_null(i, rows);
      continue;
    }
    arrays[i] = std::visit(
        [&](auto& b) -> arrow::Array {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b)>, std::monostate>) {
            return {};
          } else {
            if (header) {
              b.extend(rows);
            } else {
              for (std::size_t r = 0; r < kinds.size(); ++r) {
                const std::size_t n = run_end(kinds, r, rows) - kinds[r].start;
                if ((kKindMask[kinds[r].kind] >> i & 1) != 0) b.extend(n);
                else b.append_nulls(n);
              }
            }
            return std::move(b).finish();
          }
        },
        c.numeric[i]);
  }
  auto batch = arrow::make_record_batch(stream_batch_schema(), std::move(arrays), static_cast<std::int64_t>(rows));
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::optional<arrow::RecordBatch>(std::move(*batch));
}

}  // namespace vantrel::strave::batch_schema
