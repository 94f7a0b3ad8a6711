#include "arrow/tick_batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace vantrel::arrow::slice_arrow {

namespace tick = zelko::types::tick;

namespace {

// Reads the member a descriptor addresses. The records are standard-layout
// (the generated descriptors assert it), so base + offset is the member.
template <class M>
const M& member(const std::byte* row, std::size_t offset) noexcept {
  return *std::launder(reinterpret_cast<const M*>(row + offset));
}

// A right is one code point written as UTF-8. Records only ever hold 'C',
// 'P' or 0, but a code that is no Unicode scalar value must still give valid
// UTF-8, so it becomes U+FFFD.
struct Utf8Char {
  std::array<char, 4> bytes{};
  std::size_t size = 0;
  std::string_view view() const noexcept { return {bytes.data(), size}; }
};

Utf8Char encode_utf8(char32_t code) noexcept {
  std::uint32_t c = static_cast<std::uint32_t>(code);
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  Utf8Char out;
  auto put = [&](std::uint32_t b) { out.bytes[out.size++] = static_cast<char>(static_cast<unsigned char>(b)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return out;
}

// The text a Utf8 column writes for one row (the empty text for a null).
std::string_view text_of(const ColumnDesc& col, const std::byte* row, Utf8Char& scratch) noexcept {
  switch (col.rule) {
    case Rule::Text:
      return member<std::string>(row, col.offset);
    case Rule::CalendarStatus:
      return tick::calendar_status_text(member<tick::CalendarStatus>(row, col.offset));
    case Rule::TailRight:
    case Rule::RightText: {
      char32_t code = member<char32_t>(row, col.offset);
      if (code == 0) return {};
      scratch = encode_utf8(code);
      return scratch.view();
    }
    default:
      return {};
  }
}

// a + b, or the largest value when that overflows (a total past the 32-bit
// limit is refused either way).
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

using AnyBuilder = std::variant<Int32Builder, Int64Builder, Float64Builder, Utf8Builder>;

struct ColumnBuild {
  const ColumnDesc* desc;
  AnyBuilder builder;
};

// Where the leading "symbol" column comes from, if anywhere.
struct SymbolSource {
  const std::vector<std::string>* per_row = nullptr;
  const std::string* shared = nullptr;
  bool any() const noexcept { return per_row != nullptr || shared != nullptr; }
};

// One run of the table's rows: its records, and the table row of the first.
struct RunAt {
  const std::byte* rows;
  std::size_t first;
  std::size_t n;  // at least 1
};

// The table's rows: its runs in order, none empty, and their total.
struct TableRows {
  std::vector<RunAt> runs;
  std::size_t n = 0;
};

TableRows table_rows(std::span<const RowRun> row_runs) {
  TableRows t;
  t.runs.reserve(row_runs.size());
  for (const RowRun& run : row_runs) {
    if (run.n == 0) continue;
    t.runs.push_back(RunAt{static_cast<const std::byte*>(run.rows), t.n, run.n});
    t.n += run.n;
  }
  return t;
}

SymbolSource symbol_source(const TickDesc& desc, const columns::ColumnPresence& presence) noexcept {
  SymbolSource src;
  if (desc.own_symbol) return src;
  if (presence.symbols) {
    src.per_row = &*presence.symbols;
  } else if (presence.common_symbol) {
    src.shared = &*presence.common_symbol;
  }
  return src;
}

// The values of rows [first, last) of one column, in the builder's slots:
// a loop of the column's own rule, not a dispatch per cell. The rows lie in
// one run, whose first record is row `run.first` of the table.
void fill_rows(const TickDesc& desc, const RunAt& run, ColumnBuild& cb, std::size_t first, std::size_t last,
               Utf8Char& scratch) noexcept {
  const ColumnDesc& col = *cb.desc;
  const std::byte* rows = run.rows + (first - run.first) * desc.stride;  // row `first`
  const std::size_t count = last - first;
  const auto each_row = [&](auto&& f) {
    for (std::size_t k = 0; k < count; ++k) f(rows + k * desc.stride);
  };
  // Numeric columns write the block's values straight into their slots.
  const auto fill = [&](auto& b, auto&& value_of) {
    auto* out = b.extend(count);
    if (out == nullptr) return;  // cannot happen: builders are sized to n
    for (std::size_t k = 0; k < count; ++k) out[k] = value_of(rows + k * desc.stride, first + k, b);
  };
  switch (col.rule) {
    case Rule::I32:
    case Rule::RawExpiration:
      fill(*std::get_if<Int32Builder>(&cb.builder),
           [&](const std::byte* row, std::size_t, auto&) { return member<std::int32_t>(row, col.offset); });
      break;
    case Rule::OptI32:
      fill(*std::get_if<Int32Builder>(&cb.builder), [&](const std::byte* row, std::size_t i, auto& b) {
        const auto& v = member<tick::OptionalI32>(row, col.offset);
        if (!v.has_value()) b.set_null(i);
        return v.get();
      });
      break;
    case Rule::TailExpiration:
      fill(*std::get_if<Int32Builder>(&cb.builder), [&](const std::byte* row, std::size_t i, auto& b) {
        const std::int32_t v = member<std::int32_t>(row, col.offset);
        if (v == 0) b.set_null(i);
        return v;
      });
      break;
    case Rule::I64:
      fill(*std::get_if<Int64Builder>(&cb.builder),
           [&](const std::byte* row, std::size_t, auto&) { return member<std::int64_t>(row, col.offset); });
      break;
    case Rule::F64:
    case Rule::RawStrike:
      fill(*std::get_if<Float64Builder>(&cb.builder),
           [&](const std::byte* row, std::size_t, auto&) { return member<double>(row, col.offset); });
      break;
    case Rule::TailStrike:
      // A row without a contract has no strike, whatever the member holds.
      fill(*std::get_if<Float64Builder>(&cb.builder), [&](const std::byte* row, std::size_t i, auto& b) {
        if (member<std::int32_t>(row, col.expiration_offset) == 0) {
          b.set_null(i);
          return 0.0;
        }
        return member<double>(row, col.offset);
      });
      break;
    case Rule::TailRight: {
      auto& b = *std::get_if<Utf8Builder>(&cb.builder);
      each_row([&](const std::byte* row) {
        if (member<char32_t>(row, col.offset) == 0) {
          b.append_null();
        } else {
          b.append(text_of(col, row, scratch));
        }
      });
      break;
    }
    case Rule::RightText:
    case Rule::Text:
    case Rule::CalendarStatus: {
      auto& b = *std::get_if<Utf8Builder>(&cb.builder);
      each_row([&](const std::byte* row) { b.append(text_of(col, row, scratch)); });
      break;
    }
  }
}

// Every row of a group of columns, a block of rows at a time: the block
// stays in cache while each column of the group takes its values from it.
void fill_group(const TickDesc& desc, std::span<const RunAt> runs, std::span<ColumnBuild> group) noexcept {
  constexpr std::size_t kBlockRows = 256;
  Utf8Char scratch;
  for (const RunAt& run : runs) {
    const std::size_t end = run.first + run.n;
    for (std::size_t first = run.first; first < end; first += kBlockRows) {
      const std::size_t last = std::min(end, first + kBlockRows);
      for (ColumnBuild& cb : group) fill_rows(desc, run, cb, first, last, scratch);
    }
  }
}

// Past a few threads the reads of the rows share the memory bus, and more
// only contend for it.
constexpr std::size_t kMaxBuildThreads = 4;

// Runs tasks 0 .. count - 1, each exactly once, on the calling thread and on
// up to `helpers` short-lived threads. Each builder is touched by the one
// task it belongs to, so the tasks share nothing but the claim counter. A
// thread that cannot be started is simply not there: the caller claims what
// no helper did, and waits only for tasks already running elsewhere.
template <class Task>
void run_tasks(std::size_t count, std::size_t helpers, const Task& task) noexcept {
  std::atomic<std::size_t> next{0};
  const auto work = [&]() noexcept {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      task(i);
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  } catch (...) {
    // Fewer helpers (or none): the tasks are all run all the same.
  }
  work();
  for (std::thread& t : threads) t.join();
}

// The threads that build a table of n rows and `columns` independent columns.
std::size_t build_threads(std::size_t n, std::size_t columns) noexcept {
  if (n < PARALLEL_BUILD_ROWS || columns < 2) return 1;
  return std::min({runtime::Runtime::default_worker_count(), kMaxBuildThreads, columns});
}

// Builds the arrays of `present` (and the symbol column first, when `symbols`
// names one) over n rows: text totals are summed and checked before any
// buffer exists, every builder is sized exactly once, and then the columns
// are filled. A large table's columns are split into a few groups of
// neighbouring columns (which read the same part of each row), filled in
// parallel, each group in one pass over the rows; the shared symbol is one
// repeated run. Fields and arrays are appended to `fields` and `arrays`; a
// text column past 32-bit offsets is refused.
std::optional<std::string> build_columns(const TickDesc& desc, const TableRows& rows,
                                         std::span<const ColumnDesc* const> present, SymbolSource symbols,
                                         std::vector<Field>& fields, std::vector<Array>& arrays) {
  static constexpr std::string_view kSymbol = "symbol";
  const std::span<const RunAt> runs = rows.runs;
  const std::size_t n = rows.n;

  // Text totals, in 64 bits, before anything is allocated.
  std::uint64_t symbol_bytes = 0;
  if (symbols.per_row) {
    for (const std::string& s : *symbols.per_row) symbol_bytes = saturating_add_u64(symbol_bytes, s.size());
  } else if (symbols.shared) {
    symbol_bytes = saturating_mul(symbols.shared->size(), n);
  }
  if (symbols.any()) {
    if (auto err = utf8_capacity_error(kSymbol, symbol_bytes)) return err;
  }

  std::vector<std::uint64_t> text_bytes(present.size(), 0);
  bool any_text = false;
  for (const ColumnDesc* col : present) any_text = any_text || col->type == Type::Utf8;
  if (any_text) {
    Utf8Char scratch;
    for (const RunAt& run : runs) {
      for (std::size_t r = 0; r < run.n; ++r) {
        const std::byte* row = run.rows + r * desc.stride;
        for (std::size_t i = 0; i < present.size(); ++i) {
          if (present[i]->type != Type::Utf8) continue;
          text_bytes[i] = saturating_add_u64(text_bytes[i], text_of(*present[i], row, scratch).size());
        }
      }
    }
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (present[i]->type != Type::Utf8) continue;
      if (auto err = utf8_capacity_error(present[i]->name, text_bytes[i])) return err;
    }
  }

  fields.reserve(present.size() + (symbols.any() ? 1 : 0));
  arrays.reserve(fields.capacity());

  // Every buffer is allocated here, on the calling thread, so a failure
  // throws before any column is filled.
  std::optional<Utf8Builder> symbol_builder;
  if (symbols.any()) {
    const std::size_t count = symbols.per_row ? symbols.per_row->size() : n;
    symbol_builder.emplace(count, static_cast<std::size_t>(symbol_bytes));
  }
  std::vector<ColumnBuild> builds;
  builds.reserve(present.size());
  for (std::size_t i = 0; i < present.size(); ++i) {
    const ColumnDesc* col = present[i];
    switch (col->type) {
      case Type::Int32: builds.push_back({col, AnyBuilder(std::in_place_type<Int32Builder>, n)}); break;
      case Type::Int64: builds.push_back({col, AnyBuilder(std::in_place_type<Int64Builder>, n)}); break;
      case Type::Float64: builds.push_back({col, AnyBuilder(std::in_place_type<Float64Builder>, n)}); break;
      case Type::Utf8:
        builds.push_back(
            {col, AnyBuilder(std::in_place_type<Utf8Builder>, n, static_cast<std::size_t>(text_bytes[i]))});
        break;
      case Type::UInt64:
        // No tick column is unsigned; the generated descriptors never say so.
        throw std::logic_error("tick columns have no UInt64 type");
    }
  }

  // Task 0 is the symbol column (nothing when there is none); task 1 + g is
  // the g-th group of neighbouring columns.
  const std::size_t threads = build_threads(n, builds.size() + (symbol_builder ? 1 : 0));
  const std::size_t groups = std::max<std::size_t>(1, std::min(threads, builds.size()));
  const auto fill_symbol = [&]() noexcept {
    if (!symbol_builder) return;
    if (symbols.per_row) {
      for (const std::string& s : *symbols.per_row) symbol_builder->append(s);
    } else {
      symbol_builder->append_repeated(*symbols.shared, n);
    }
  };
  const auto task = [&](std::size_t t) noexcept {
    if (t == 0) return fill_symbol();
    const std::size_t g = t - 1;
    const std::size_t begin = builds.size() * g / groups;
    const std::size_t end = builds.size() * (g + 1) / groups;
    fill_group(desc, runs, std::span<ColumnBuild>(builds.data() + begin, end - begin));
  };
  run_tasks(1 + groups, threads - 1, task);

  if (symbol_builder) {
    fields.push_back(Field{std::string(kSymbol), Type::Utf8, false});
    arrays.push_back(std::move(*symbol_builder).finish());
  }
  for (ColumnBuild& cb : builds) {
    fields.push_back(Field{std::string(cb.desc->name), cb.desc->type, cb.desc->nullable});
    arrays.push_back(std::visit([](auto& b) { return std::move(b).finish(); }, cb.builder));
  }
  return std::nullopt;
}

std::vector<Field> fields_of(const TickDesc& desc) {
  std::vector<Field> out;
  out.reserve(desc.columns.size());
  for (const ColumnDesc& col : desc.columns) out.push_back(Field{std::string(col.name), col.type, col.nullable});
  return out;
}

}  // namespace

BatchResult read_arrow_batch_projected(const TickDesc& desc, std::span<const RowRun> runs,
                                       const columns::ColumnPresence& presence) {
  // One presence test per column, before the rows are read.
  std::vector<const ColumnDesc*> present;
  present.reserve(desc.columns.size());
  for (const ColumnDesc& col : desc.columns) {
    if (presence.contains(col.name)) present.push_back(&col);
  }

  std::vector<Field> fields;
  std::vector<Array> arrays;
  const TableRows rows = table_rows(runs);
  if (auto err = build_columns(desc, rows, present, symbol_source(desc, presence), fields, arrays)) {
    return std::unexpected(std::move(*err));
  }
  // The row count is given, so a batch without any column still has n rows
  // and a per-row symbol list of another length is refused here.
  return make_record_batch(std::move(fields), std::move(arrays), static_cast<std::int64_t>(rows.n));
}

BatchResult read_arrow_batch_from_trade_tick_slice(std::span<const tick::TradeTick> rows) {
  const std::vector<Field>* schema = arrow_schema_for_qualname("TradeTick");
  if (schema == nullptr) return std::unexpected(std::string("generated schema must be present for TradeTick"));

  const TickDesc& desc = tick_desc<tick::TradeTick>();
  std::vector<const ColumnDesc*> all;
  all.reserve(desc.columns.size());
  for (const ColumnDesc& col : desc.columns) all.push_back(&col);

  std::vector<Field> descriptor_fields;  // the same fields; the lookup's are the ones used
  std::vector<Array> arrays;
  const RowRun run{rows.data(), rows.size()};
  if (auto err = build_columns(desc, table_rows(std::span<const RowRun>(&run, 1)), all, SymbolSource{},
                               descriptor_fields, arrays)) {
    return std::unexpected(std::move(*err));
  }
  // The schema as the lookup gives it, the row count from the arrays.
  return make_record_batch(*schema, std::move(arrays));
}

const std::vector<Field>* arrow_schema_for_qualname(std::string_view qualname) noexcept {
  // Exact bytes only; an unknown name touches nothing else.
  auto descs = all_tick_descs();
  std::size_t index = descs.size();
  for (std::size_t i = 0; i < descs.size(); ++i) {
    if (descs[i]->qualname == qualname) {
      index = i;
      break;
    }
  }
  if (index == descs.size()) return nullptr;
  // Built once from the descriptors, then shared read-only by every caller;
  // never destroyed: a daemon thread's batch may still look one up while
  // exit runs.
  static const auto& schemas = *new std::array<std::vector<Field>, kTickTypeCount>([] {
    std::array<std::vector<Field>, kTickTypeCount> out;
    auto all = all_tick_descs();
    for (std::size_t i = 0; i < all.size(); ++i) out[i] = fields_of(*all[i]);
    return out;
  }());
  return &schemas[index];
}

}  // namespace vantrel::arrow::slice_arrow
