#include "strave/batch_schema.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <tuple>

#include "strave/batch_columns_generated.hpp"

namespace vantrel::strave::batch_schema {

namespace gen = generated;

namespace {

// A text column that grows with its rows: a batch's symbols are not known
// when it starts. Copied into an Arrow Utf8 column at finish.
class TextColumn {
 public:
  TextColumn(std::size_t capacity, std::size_t bytes_per_row) {
    offsets_.reserve(capacity + 1);
    offsets_.push_back(0);
    data_.reserve(capacity * bytes_per_row);
  }
  void append(std::string_view text) {
    data_.append(text);
    offsets_.push_back(data_.size());
  }
  void append_null() {
    nulls_.push_back(offsets_.size() - 1);
    offsets_.push_back(data_.size());
  }
  void append_nulls(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) append_null();
  }
  std::expected<arrow::Array, std::string> finish(std::string_view name) && {
    if (auto refused = arrow::utf8_capacity_error(name, data_.size())) return std::unexpected(*refused);
    const std::size_t rows = offsets_.size() - 1;
    arrow::Utf8Builder builder(rows, data_.size());
    std::size_t next_null = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      if (next_null < nulls_.size() && nulls_[next_null] == i) {
        builder.append_null();
        ++next_null;
      } else {
        builder.append(std::string_view(data_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]));
      }
    }
    return std::move(builder).finish();
  }

 private:
  std::string data_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> nulls_;  // ascending row indices
};

using Column = std::variant<arrow::Int32Builder, arrow::Int64Builder, arrow::UInt64Builder, arrow::Float64Builder,
                            TextColumn>;

Column make_column(const gen::ColumnDesc& desc, std::size_t capacity) {
  switch (desc.type) {
    case arrow::Type::Int32: return Column(std::in_place_type<arrow::Int32Builder>, capacity);
    case arrow::Type::Int64: return Column(std::in_place_type<arrow::Int64Builder>, capacity);
    case arrow::Type::UInt64: return Column(std::in_place_type<arrow::UInt64Builder>, capacity);
    case arrow::Type::Float64: return Column(std::in_place_type<arrow::Float64Builder>, capacity);
    case arrow::Type::Utf8:
      // The kind and the symbol take about 8 bytes a row, the right one.
      return Column(std::in_place_type<TextColumn>, capacity, desc.name == "right" ? 1 : 8);
  }
  return Column(std::in_place_type<arrow::Int32Builder>, capacity);
}

template <class T>
using BuilderOf = arrow::NumericBuilder<T>;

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

}  // namespace

// The columns of one batch. A row writes only the cells it has values for;
// a column it leaves out is brought up to the row with nulls when it is next
// written (or at finish), in one step for the whole gap, so a batch of one
// kind costs nothing per row for the other kinds' columns.
struct StreamBatchBuilder::Columns {
  std::vector<Column> columns;
  std::array<void*, gen::kColumnCount> builders{};   // each column's builder, of its column's type
  std::array<std::size_t, gen::kColumnCount> filled{};  // the rows each column holds

  template <class T>
  BuilderOf<T>& numeric(std::size_t i) {
    return *static_cast<BuilderOf<T>*>(builders[i]);
  }
  TextColumn& text(std::size_t i) { return *static_cast<TextColumn*>(builders[i]); }

  // Nulls in column `i` up to `rows` rows.
  void pad(std::size_t i, std::size_t rows) {
    if (filled[i] >= rows) return;
    const std::size_t missing = rows - filled[i];
    std::visit([missing](auto& c) { c.append_nulls(missing); }, columns[i]);
    filled[i] = rows;
  }
  template <class T>
  void put(std::size_t i, std::size_t row, T value) {
    if (filled[i] != row) pad(i, row);
    numeric<T>(i).append(value);
    filled[i] = row + 1;
  }
  void put_text(std::size_t i, std::size_t row, std::string_view value) {
    if (filled[i] != row) pad(i, row);
    text(i).append(value);
    filled[i] = row + 1;
  }
};

const std::vector<arrow::Field>& stream_batch_schema() {
  static const std::vector<arrow::Field> fields = [] {
    std::vector<arrow::Field> out;
    for (const auto& c : gen::kColumns) out.push_back(arrow::Field{std::string(c.name), c.type, c.nullable});
    return out;
  }();
  return fields;
}

StreamBatchBuilder::StreamBatchBuilder(std::size_t capacity)
    : capacity_(capacity), columns_(std::make_unique<Columns>()) {
  columns_->columns.reserve(gen::kColumnCount);
  for (const auto& desc : gen::kColumns) columns_->columns.push_back(make_column(desc, capacity));
  // The vector is not resized again: the builders stay where they are.
  for (std::size_t i = 0; i < gen::kColumnCount; ++i) {
    columns_->builders[i] = std::visit([](auto& c) { return static_cast<void*>(&c); }, columns_->columns[i]);
  }
}

StreamBatchBuilder StreamBatchBuilder::with_capacity_and_schema(std::size_t capacity) {
  return StreamBatchBuilder(capacity);
}

StreamBatchBuilder::StreamBatchBuilder(StreamBatchBuilder&&) noexcept = default;
StreamBatchBuilder& StreamBatchBuilder::operator=(StreamBatchBuilder&&) noexcept = default;
StreamBatchBuilder::~StreamBatchBuilder() = default;

namespace {

// The contract's columns of one row; the option fields only for a contract
// that has them (null otherwise).
void put_contract(StreamBatchBuilder::Columns& c, std::size_t row, const events::ContractRef& contract) {
  if (!contract) {
    // Every data event carries a contract; an empty one still makes a full row.
    c.put_text(kSymbol, row, "");
    c.put<std::int32_t>(kSecType, row, static_cast<std::int32_t>(zelko::types::enums::SecType::Unknown));
    return;
  }
  c.put_text(kSymbol, row, contract->symbol_text());
  c.put<std::int32_t>(kSecType, row, static_cast<std::int32_t>(contract->sec_type));
  if (contract->expiration) c.put<std::int32_t>(kExpiration, row, *contract->expiration);
  if (contract->strike_thousandths) c.put<double>(kStrike, row, *contract->strike_thousandths / 1000.0);
  if (contract->is_call) c.put_text(kRight, row, *contract->is_call ? "C" : "P");
}

}  // namespace

bool StreamBatchBuilder::append_data(const events::StreamData& data) {
  if (rows_ >= capacity_) return false;
  Columns& c = *columns_;
  const std::size_t row = rows_;
  std::visit(
      [&c, row]<class K>(const K& event) {
        using Cells = gen::KindCells<K>;
        c.put_text(kEventType, row, Cells::kind);
        put_contract(c, row, event.contract);
        c.put<std::int32_t>(kMsOfDay, row, event.ms_of_day);
        c.put<std::int32_t>(kDateColumn, row, event.date);
        c.put<std::uint64_t>(kReceivedAt, row, event.received_at_ns);
        std::apply(
            [&](const auto&... cell) {
              (c.put<std::remove_cvref_t<decltype(event.*cell.member)>>(cell.column, row, event.*cell.member), ...);
            },
            Cells::cells);
      },
      data.value);
  ++rows_;
  return true;
}

std::expected<std::optional<arrow::RecordBatch>, std::string> StreamBatchBuilder::finish() {
  if (rows_ == 0) return std::optional<arrow::RecordBatch>{};
  for (std::size_t i = 0; i < gen::kColumnCount; ++i) columns_->pad(i, rows_);
  StreamBatchBuilder fresh(capacity_);
  std::swap(columns_, fresh.columns_);
  const auto rows = static_cast<std::int64_t>(rows_);
  rows_ = 0;
  std::vector<arrow::Array> arrays;
  arrays.reserve(gen::kColumnCount);
  for (std::size_t i = 0; i < gen::kColumnCount; ++i) {
    auto& column = fresh.columns_->columns[i];
    if (auto* text = std::get_if<TextColumn>(&column)) {
      auto array = std::move(*text).finish(gen::kColumns[i].name);
      if (!array) return std::unexpected(std::move(array.error()));
      arrays.push_back(std::move(*array));
    } else {
      arrays.push_back(std::visit(
          [](auto& b) -> arrow::Array {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b)>, TextColumn>) return {};
            else return std::move(b).finish();
          },
          column));
    }
  }
  auto batch = arrow::make_record_batch(stream_batch_schema(), std::move(arrays), rows);
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::optional<arrow::RecordBatch>(std::move(*batch));
}

}  // namespace vantrel::strave::batch_schema
