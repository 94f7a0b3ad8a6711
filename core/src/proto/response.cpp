#include "proto/response.hpp"

#include <cstring>
#include <utility>

#include "proto/compact_cells.hpp"

namespace vantrel::proto {

namespace {

constexpr PathElement kResponseCompressedData{"ResponseData", "compressed_data"};
constexpr PathElement kResponseDescription{"ResponseData", "compression_description"};
constexpr PathElement kResponseOriginalSize{"ResponseData", "original_size"};
constexpr PathElement kDescriptionAlgo{"CompressionDescription", "algo"};
constexpr PathElement kDescriptionLevel{"CompressionDescription", "level"};
constexpr PathElement kTableHeaders{"DataTable", "headers"};
constexpr PathElement kTableRows{"DataTable", "data_table"};
constexpr PathElement kRowValues{"DataValueList", "values"};
constexpr PathElement kValueDataType{"DataValue", "data_type"};
constexpr PathElement kPriceValue{"Price", "value"};
constexpr PathElement kPriceType{"Price", "type"};
constexpr PathElement kTimestampEpoch{"ZonedDateTime", "epoch_ms"};
constexpr PathElement kTimestampZone{"ZonedDateTime", "zone"};

// The failure of `err` with the given elements, innermost first.
template <class... E>
std::unexpected<DecodeFailure> fail(const WireError& err, const E&... elements) {
  DecodeFailure f(err);
  (f.push(elements.message, elements.field), ...);
  return std::unexpected(std::move(f));
}

bool read_int32(Reader& r, WireType type, std::int32_t& out, WireError& err) noexcept {
  std::uint64_t v;
  if (!Reader::expect(type, WireType::Varint, err) || !r.varint(v, err)) return false;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

bool read_int64(Reader& r, WireType type, std::int64_t& out, WireError& err) noexcept {
  std::uint64_t v;
  if (!Reader::expect(type, WireType::Varint, err) || !r.varint(v, err)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}


}  // namespace

std::string_view cell_kind_name(CellKind kind) noexcept {
  switch (kind) {
    case CellKind::Unset: return "Unset";
    case CellKind::Text: return "Text";
    case CellKind::Number: return "Number";
    case CellKind::Price: return "Price";
    case CellKind::Timestamp: return "Timestamp";
    case CellKind::Null: return "Null";
  }
  return "Unset";
}

void DataTable::add_text(std::string_view s) {
  texts_.push_back({arena_.size(), s.size()});
  arena_.append(s);
  add(CellKind::Text, texts_.size() - 1);
}

void DataTable::append_rows(const DataTable& other) {
  const std::size_t cell_base = kinds_.size();
  const std::size_t text_base = texts_.size();
  const std::size_t arena_base = arena_.size();
  kinds_.append(other.kinds_.data(), other.kinds_.size());
  slots_.reserve_more(other.slots_.size());
  for (std::size_t i = 0; i < other.slots_.size(); ++i) {
    std::uint64_t s = other.slots_[i];
    if (other.kinds_[i] == CellKind::Text) s += text_base;
    slots_.push_back(s);
  }
  for (const Text& t : other.texts_) texts_.push_back({t.offset + arena_base, t.size});
  arena_.append(other.arena_);
  row_start_.reserve(row_start_.size() + other.row_count());
  for (std::size_t i = 1; i < other.row_start_.size(); ++i) row_start_.push_back(cell_base + other.row_start_[i]);
}

void DataTable::clear_rows() {
  row_start_.assign(1, 0);
  kinds_.clear();
  slots_.clear();
  texts_.clear();
  arena_.clear();
}

std::expected<ResponseData, DecodeFailure> decode_response_data(std::span<const std::uint8_t> bytes) {
  ResponseData out;
  Reader r(bytes);
  WireError err;
  constexpr std::uint32_t depth = DEFAULT_RECURSION_LIMIT;
  while (!r.at_end()) {
    Key key;
    if (!r.key(key, err)) return fail(err);
    switch (key.field) {
      case 1: {
        std::span<const std::uint8_t> body;
        if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.length_delimited(body, err)) {
          return fail(err, kResponseCompressedData);
        }
        out.compressed_data.assign(body.begin(), body.end());
        break;
      }
      case 2: {
        // A repeated occurrence merges into the description held so far.
        CompressionDescription desc = out.compression_description.value_or(CompressionDescription{});
        const std::uint8_t* limit;
        if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(limit, err)) {
          return fail(err, kResponseDescription);
        }
        while (r.before(limit)) {
          Key inner;
          if (!r.key(inner, err)) return fail(err, kResponseDescription);
          if (inner.field == 1) {
            if (!read_int32(r, inner.type, desc.algo, err)) return fail(err, kDescriptionAlgo, kResponseDescription);
          } else if (inner.field == 2) {
            if (!read_int32(r, inner.type, desc.level, err)) return fail(err, kDescriptionLevel, kResponseDescription);
          } else if (!r.skip(inner, depth - 1, err)) {
            return fail(err, kResponseDescription);
          }
        }
        if (!r.finish_nested(limit, err)) return fail(err, kResponseDescription);
        out.compression_description = desc;
        break;
      }
      case 3:
        if (!read_int32(r, key.type, out.original_size, err)) return fail(err, kResponseOriginalSize);
        break;
      default:
        if (!r.skip(key, depth, err)) return fail(err);
    }
  }
  return out;
}

// Friend of DataTable: fills its arrays directly.
struct DataTableDecoder {
  static constexpr std::uint32_t kTableDepth = DEFAULT_RECURSION_LIMIT;
  static constexpr std::uint32_t kRowDepth = kTableDepth - 1;
  static constexpr std::uint32_t kCellDepth = kTableDepth - 2;
  static constexpr std::uint32_t kMemberDepth = kTableDepth - 3;

  DataTable& t;
  Reader r;
  WireError err;

  // Result of a failed step, with the elements above the row added by the
  // caller: 0 = cell member level, 1 = cell level, 2 = row level.
  enum class Level : std::uint8_t { Member, Cell, Row };

  // The compact cells (read_compact_cell) as a run, without the general
  // loop, into room the row reserved. Stops before anything else, or
  // anything malformed, which the general path then reads from the same
  // position. The room is written only through its pointers, once a cell
  // was read: a row too short for any cell may have reserved none, and its
  // pointers are then null.
  void fast_cells(const std::uint8_t* limit) noexcept {
    const std::uint8_t* p = r.position();
    CellKind* kd = t.kinds_.end_ptr();
    std::uint64_t* sd = t.slots_.end_ptr();
    CellKind kind;
    std::uint64_t slot;
    while (read_compact_cell(p, limit, r.end(), kind, slot)) {
      *kd++ = kind;
      *sd++ = slot;
    }
    t.kinds_.commit(kd);
    t.slots_.commit(sd);
    r = Reader(p, r.end());
  }

  // Reads one row's body up to its limit. On failure `err` and the level of
  // the innermost element are set; member-field elements go to `member_path`.
  bool row(const std::uint8_t* limit, Level& level, PathElement& member_path) {
    t.row_start_.push_back(t.kinds_.size());
    // A cell takes at least two bytes, so half the row's length bounds its
    // cells (and the row lies within the checked source).
    const std::size_t room = static_cast<std::size_t>(limit - r.position()) / 2;
    t.kinds_.reserve_more(room);
    t.slots_.reserve_more(room);
    while (r.before(limit)) {
      fast_cells(limit);
      if (!r.before(limit)) break;
      Key key;
      if (!r.key(key, err)) return (level = Level::Row, false);
      if (key.field != 1) {
        if (!r.skip(key, kRowDepth, err)) return (level = Level::Row, false);
        continue;
      }
      const std::uint8_t* cell_limit;
      if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(cell_limit, err)) {
        return (level = Level::Cell, false);
      }
      CellKind kind = CellKind::Unset;
      std::uint64_t slot = 0;
      if (!cell(cell_limit, kind, slot, level, member_path)) return false;
      t.kinds_.push_back(kind);
      t.slots_.push_back(slot);
    }
    t.row_start_.back() = t.kinds_.size();
    if (!r.finish_nested(limit, err)) return (level = Level::Row, false);
    return true;
  }

  bool cell(const std::uint8_t* limit, CellKind& kind, std::uint64_t& slot, Level& level, PathElement& member_path) {
    member_path = {};
    while (r.before(limit)) {
      Key key;
      if (!r.key(key, err)) return (level = Level::Cell, false);
      switch (key.field) {
        case 1: {
          std::span<const std::uint8_t> s;
          if (!read_string(r, key.type, s, err)) return (level = Level::Member, false);
          t.texts_.push_back({t.arena_.size(), s.size()});
          t.arena_.append(reinterpret_cast<const char*>(s.data()), s.size());
          kind = CellKind::Text;
          slot = t.texts_.size() - 1;
          break;
        }
        case 2: {
          std::int64_t v;
          if (!read_int64(r, key.type, v, err)) return (level = Level::Member, false);
          kind = CellKind::Number;
          slot = static_cast<std::uint64_t>(v);
          break;
        }
        case 3: {
          // The member in force is merged into; another member starts fresh.
          std::int32_t value = 0, type = 0;
          if (kind == CellKind::Price) {
            value = static_cast<std::int32_t>(static_cast<std::uint32_t>(slot));
            type = static_cast<std::int32_t>(static_cast<std::uint32_t>(slot >> 32));
          }
          const std::uint8_t* plimit;
          if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(plimit, err)) {
            return (level = Level::Member, false);
          }
          while (r.before(plimit)) {
            Key f;
            if (!r.key(f, err)) return (level = Level::Member, false);
            if (f.field == 1) {
              if (!read_int32(r, f.type, value, err)) return (member_path = kPriceValue, level = Level::Member, false);
            } else if (f.field == 2) {
              if (!read_int32(r, f.type, type, err)) return (member_path = kPriceType, level = Level::Member, false);
            } else if (!r.skip(f, kMemberDepth, err)) {
              return (level = Level::Member, false);
            }
          }
          if (!r.finish_nested(plimit, err)) return (level = Level::Member, false);
          kind = CellKind::Price;
          slot = DataTable::pack_price(value, type);
          break;
        }
        case 4: {
          std::int64_t epoch = kind == CellKind::Timestamp ? static_cast<std::int64_t>(slot) : 0;
          const std::uint8_t* zlimit;
          if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(zlimit, err)) {
            return (level = Level::Member, false);
          }
          while (r.before(zlimit)) {
            Key f;
            if (!r.key(f, err)) return (level = Level::Member, false);
            if (f.field == 1) {
              if (!read_int64(r, f.type, epoch, err)) {
                return (member_path = kTimestampEpoch, level = Level::Member, false);
              }
            } else if (f.field == 2) {
              std::int32_t zone;
              if (!read_int32(r, f.type, zone, err)) return (member_path = kTimestampZone, level = Level::Member, false);
            } else if (!r.skip(f, kMemberDepth, err)) {
              return (level = Level::Member, false);
            }
          }
          if (!r.finish_nested(zlimit, err)) return (level = Level::Member, false);
          kind = CellKind::Timestamp;
          slot = static_cast<std::uint64_t>(epoch);
          break;
        }
        case 5: {
          std::int32_t ignored;
          if (!read_int32(r, key.type, ignored, err)) return (level = Level::Member, false);
          kind = CellKind::Null;
          slot = 0;
          break;
        }
        default:
          if (!r.skip(key, kCellDepth, err)) return (level = Level::Cell, false);
      }
    }
    if (!r.finish_nested(limit, err)) return (level = Level::Cell, false);
    return true;
  }

  std::unexpected<DecodeFailure> row_failure(Level level, const PathElement& member_path) const {
    DecodeFailure f(err);
    if (level == Level::Member) {
      if (!member_path.message.empty()) f.push(member_path.message, member_path.field);
      f.push(kValueDataType.message, kValueDataType.field);
    }
    if (level == Level::Member || level == Level::Cell) f.push(kRowValues.message, kRowValues.field);
    f.push(kTableRows.message, kTableRows.field);
    return std::unexpected(std::move(f));
  }

  // Window mode (window_rows > 0): the rows go to the consumer a window at
  // a time; `stopped` tells that it asked to stop.
  std::size_t window_rows = 0;
  WindowConsumer consume = nullptr;
  void* context = nullptr;
  bool stopped = false;

  std::expected<void, DecodeFailure> run() {
    if (window_rows == 0) {
      // A cell takes at least two bytes on the wire; start from a guess that
      // follows the actual payload and let the arrays grow from there.
      const std::size_t guess = r.remaining() / 6;
      t.kinds_.reserve_more(guess);
      t.slots_.reserve_more(guess);
    }
    while (!r.at_end()) {
      Key key;
      if (!r.key(key, err)) return fail(err);
      if (key.field == 1) {
        std::span<const std::uint8_t> s;
        if (!read_string(r, key.type, s, err)) return fail(err, kTableHeaders);
        t.headers.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      } else if (key.field == 2) {
        const std::uint8_t* limit;
        if (!Reader::expect(key.type, WireType::LengthDelimited, err) || !r.begin_nested(limit, err)) {
          return fail(err, kTableRows);
        }
        Level level = Level::Row;
        PathElement member_path{};
        if (!row(limit, level, member_path)) return row_failure(level, member_path);
        if (window_rows != 0 && t.row_count() == window_rows) {
          if (!consume(context, t)) return (stopped = true, std::expected<void, DecodeFailure>{});
          t.clear_rows();
        }
      } else if (!r.skip(key, kTableDepth, err)) {
        return fail(err);
      }
    }
    if (window_rows != 0) {
      if (!consume(context, t)) stopped = true;
      t.clear_rows();
    }
    return {};
  }
};

std::expected<DataTable, DecodeFailure> decode_data_table(std::span<const std::uint8_t> bytes) {
  DataTable table;
  DataTableDecoder d{table, Reader(bytes), {}};
  if (auto ok = d.run(); !ok) return std::unexpected(std::move(ok.error()));
  return table;
}

std::expected<void, DecodeFailure> decode_data_table_into(std::span<const std::uint8_t> bytes, DataTable& table) {
  table.headers.clear();
  table.clear_rows();
  DataTableDecoder d{table, Reader(bytes), {}};
  return d.run();
}

std::expected<bool, DecodeFailure> decode_data_table_windows(std::span<const std::uint8_t> bytes, DataTable& window,
                                                             std::size_t window_rows, WindowConsumer consume,
                                                             void* context) {
  DataTableDecoder d{window, Reader(bytes), {}};
  d.window_rows = window_rows == 0 ? 1 : window_rows;
  d.consume = consume;
  d.context = context;
  if (auto ok = d.run(); !ok) return std::unexpected(std::move(ok.error()));
  return !d.stopped;
}

}  // namespace vantrel::proto
