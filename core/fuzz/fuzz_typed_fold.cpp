// The typed collection of a response against the merged table parsed once.
// The input describes a response: a record type, a header list, then chunks
// (plain or zstd, with the header list, none, or a drifted one), each with a
// number of rows of well-formed cells and a few cells replaced by any kind
// (text, number, price, timestamp, null, unset), rows cut short or grown, and
// items that end the stream early (a stream error, an undecodable payload).
// Row counts reach past a 256-row block, so a block can span chunks and
// failures land on either side of a chunk boundary.
//
// Three collections run over the same items with the blocking driver: (A)
// collect_stream_typed<T>; (B) the buffered request's own collection, driven
// as the attempt loop drives it, which is what a caller receives (records and
// column presence); (C) collect_stream_table, then one parse of the merged
// table. They must agree exactly: the same success or failure, the same
// error (kind, text, structure), the same headers, the same records field by
// field (doubles by their bits), the root-column record equal to one
// observation of the merged table in one go, and the presence (columns and
// the symbol of the rows) equal to that of the merged table. Any
// disagreement traps.

// First, as in the library's own sources: asio decides how it allocates
// (aligned_alloc or operator new) from the standard-library macros seen when
// its config is first read, and every translation unit must decide alike,
// or a coroutine frame allocated here is freed there the other way.
#include "korvi/stream.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error_conversions.hpp"
#include "grpc/channel_error.hpp"
#include "korvi/decode/decode_generated.hpp"
#include "korvi/decode/headers.hpp"
#include "korvi/decode/parse.hpp"
#include "korvi/shard/bands.hpp"
#include "korvi/typed_request.hpp"
#include "runtime/blocking.hpp"
#include "zelko/types/tick.hpp"

namespace {

using namespace vantrel;
namespace stream = korvi::stream;
namespace parse = korvi::decode::parse;
namespace tick = zelko::types::tick;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void disagree() { __builtin_trap(); }

// The encoder's own branches say nothing about the code under test; kept out
// of the coverage feedback. Only clang's fuzzer build has that feedback; the
// sanitizer build's seed replay compiles this with g++.
#if defined(__clang__)
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define NO_COVERAGE
#endif

// The input read from the front; past its end every read gives zero, so a
// short input still describes a whole response.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const noexcept { return p_ == end_; }
  std::uint8_t u8() noexcept { return p_ == end_ ? 0 : *p_++; }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{u8()} << (8 * i);
    return v;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// --- wire encoding of a DataTable -------------------------------------------

NO_COVERAGE void put_varint(Bytes& b, std::uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

NO_COVERAGE void put_number_field(Bytes& b, std::uint32_t field, std::uint64_t v) {
  put_varint(b, std::uint64_t{field} << 3);
  put_varint(b, v);
}

NO_COVERAGE std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// One DataValue's body.
struct Cell {
  enum class Kind : std::uint8_t { Unset, Text, Number, Price, Timestamp, Null };
  Kind kind = Kind::Unset;
  std::int64_t number = 0;  // number, epoch_ms or price value
  std::int32_t type = 0;    // price type
  std::string text;

  // Appends the DataValue body.
  NO_COVERAGE void encode_into(Bytes& b) const {
    switch (kind) {
      case Kind::Unset: break;
      case Kind::Text:
        put_varint(b, (1u << 3) | 2);
        put_varint(b, text.size());
        b.insert(b.end(), text.begin(), text.end());
        break;
      case Kind::Number: put_number_field(b, 2, static_cast<std::uint64_t>(number)); break;
      case Kind::Price: {
        const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(number)));
        const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(type));
        put_varint(b, (3u << 3) | 2);
        put_varint(b, 2 + varint_size(value) + varint_size(t));
        put_number_field(b, 1, value);
        put_number_field(b, 2, t);
        break;
      }
      case Kind::Timestamp: {
        const auto epoch = static_cast<std::uint64_t>(number);
        put_varint(b, (4u << 3) | 2);
        put_varint(b, 1 + varint_size(epoch));
        put_number_field(b, 1, epoch);
        break;
      }
      case Kind::Null: put_number_field(b, 5, 0); break;
    }
  }
};

// Appends a length-delimited field whose body is `body`.
NO_COVERAGE void put_field(Bytes& out, std::uint32_t field, const Bytes& body) {
  put_varint(out, (std::uint64_t{field} << 3) | 2);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// --- the columns of a record type -------------------------------------------

// How a well-formed cell of a column looks.
enum class Good : std::uint8_t { Number, Time, Price, Date, Right, Text };

struct Column {
  std::string name;
  Good good;
  bool tail;
};

template <class Reader>
constexpr Good good_of(std::string_view header) {
  if (header == "ms_of_day" || header == "quote_ms_of_day") return Good::Time;
  if constexpr (std::is_same_v<Reader, korvi::decode::cell::RowPriceF64>) return Good::Price;
  if constexpr (std::is_same_v<Reader, korvi::decode::cell::RowDate> ||
                std::is_same_v<Reader, korvi::decode::cell::RowContractExpiration> ||
                std::is_same_v<Reader, korvi::decode::cell::RowEodDate>) {
    return Good::Date;
  }
  if constexpr (std::is_same_v<Reader, korvi::decode::cell::RowContractRight>) return Good::Right;
  return Good::Number;
}

// The parser's columns in field order (contract tail flagged), then "root".
template <class T>
std::vector<Column> columns_of() {
  std::vector<Column> out;
  std::apply(
      [&](const auto&... desc) {
        (out.push_back(Column{std::string(desc.header),
                              good_of<typename std::remove_cvref_t<decltype(desc)>::reader>(desc.header),
                              std::remove_cvref_t<decltype(desc)>::column_class == parse::ColumnClass::Tail}),
         ...);
      },
      parse::ParserColumns<T>::list);
  out.push_back(Column{"root", Good::Text, false});
  return out;
}

constexpr std::string_view NAME_POOL[] = {"root",      "symbol",          "ticker", "ms_of_day", "price", "bid",
                                          "timestamp", "trade_timestamp", "date",   "created",   "",      "open"};
constexpr std::string_view TEXT_POOL[] = {"SPY", "QQQ", "", "C", "P", "CALL", "PUT", "2024-01-05", "20240105",
                                          "x",   "+2024-1-5", "-1", "1900-01-01", "2100-12-31", "SPY "};
constexpr std::int64_t NUMBER_POOL[] = {0,           1,          -1,          255,         20240105,
                                        20241301,    2147483647, 2147483648,  -2147483649, 4133980799999,
                                        4133980800000, 67,        80,          1704466800000, INT64_MIN};
constexpr std::int32_t PRICE_TYPE_POOL[] = {0, 1, 6, 8, 9, 10, 11, 19, 20, -1};

// One edit of a header list: remove, swap, insert or rename.
void edit_headers(std::vector<Column>& cols, Input& in) {
  const std::uint8_t op = in.u8();
  const std::size_t n = cols.size();
  const std::size_t i = n ? in.u8() % n : 0;
  switch (op % 4) {
    case 0:
      if (n) cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    case 1:
      if (n) std::swap(cols[i], cols[in.u8() % n]);
      break;
    case 2: {
      const std::string_view name = NAME_POOL[in.u8() % std::size(NAME_POOL)];
      cols.insert(cols.begin() + static_cast<std::ptrdiff_t>(n ? i : 0),
                  Column{std::string(name), name == "ms_of_day" || name == "timestamp" ? Good::Time : Good::Text, false});
      break;
    }
    default:
      if (n) cols[i].name = std::string(NAME_POOL[in.u8() % std::size(NAME_POOL)]);
  }
}

Cell good_cell(Good g, std::size_t row) {
  Cell c;
  switch (g) {
    case Good::Number: c.kind = Cell::Kind::Number; c.number = static_cast<std::int64_t>(row % 7) * 3; break;
    case Good::Time: c.kind = Cell::Kind::Number; c.number = 34'200'000 + static_cast<std::int64_t>(row); break;
    case Good::Price:
      c.kind = Cell::Kind::Price;
      c.number = 1'502'500 + static_cast<std::int64_t>(row % 100);
      c.type = 6;
      break;
    case Good::Date: c.kind = Cell::Kind::Number; c.number = 20240105; break;
    case Good::Right: c.kind = Cell::Kind::Text; c.text = row % 2 ? "C" : "P"; break;
    case Good::Text: c.kind = Cell::Kind::Text; c.text = row % 50 == 49 ? "QQQ" : "SPY"; break;
  }
  return c;
}

Cell any_cell(Input& in) {
  Cell c;
  switch (in.u8() % 8) {
    case 0: c.kind = Cell::Kind::Unset; break;
    case 1: c.kind = Cell::Kind::Text; c.text = std::string(TEXT_POOL[in.u8() % std::size(TEXT_POOL)]); break;
    case 2: c.kind = Cell::Kind::Number; c.number = NUMBER_POOL[in.u8() % std::size(NUMBER_POOL)]; break;
    case 3:
      c.kind = Cell::Kind::Price;
      c.number = static_cast<std::int32_t>(NUMBER_POOL[in.u8() % std::size(NUMBER_POOL)]);
      c.type = PRICE_TYPE_POOL[in.u8() % std::size(PRICE_TYPE_POOL)];
      break;
    case 4: c.kind = Cell::Kind::Timestamp; c.number = NUMBER_POOL[in.u8() % std::size(NUMBER_POOL)]; break;
    case 5: c.kind = Cell::Kind::Null; break;
    case 6: c.kind = Cell::Kind::Number; c.number = static_cast<std::int64_t>(in.u64()); break;
    default: {
      // Raw text bytes, which may not be UTF-8: the chunk then fails to decode.
      c.kind = Cell::Kind::Text;
      const std::size_t n = in.u8() % 4;
      for (std::size_t k = 0; k < n; ++k) c.text.push_back(static_cast<char>(in.u8()));
    }
  }
  return c;
}

// --- the response -----------------------------------------------------------

struct Response {
  std::vector<stream::ChunkItem> items;
  std::size_t cap = korvi::decode::transport::DEFAULT_MAX_MESSAGE_SIZE;
};

proto::ResponseData chunk_of(Bytes payload, bool zstd) {
  proto::ResponseData r;
  r.original_size = static_cast<std::int32_t>(payload.size());
  if (zstd) {
    // One context for the process: a fresh one per chunk would dominate.
    static ZSTD_CCtx* const ctx = ZSTD_createCCtx();
    Bytes out(ZSTD_compressBound(payload.size()));
    out.resize(ZSTD_compressCCtx(ctx, out.data(), out.size(), payload.data(), payload.size(), 1));
    r.compressed_data = std::move(out);
    r.compression_description = proto::CompressionDescription{1, 1};
  } else {
    r.compressed_data = std::move(payload);
  }
  return r;
}

template <class T>
Response build(Input& in) {
  Response out;
  Bytes cell_body;
  const std::uint8_t flags = in.u8();
  if (flags & 0x80) out.cap = 64 + in.u16();  // small enough for a chunk to be refused
  std::vector<Column> base;
  for (const Column& c : columns_of<T>()) {
    if (!c.tail || (flags & 0x40)) base.push_back(c);
  }
  for (std::uint8_t e = flags & 3; e; --e) edit_headers(base, in);
  std::vector<std::string> base_names;
  for (const Column& c : base) base_names.push_back(c.name);

  std::size_t global_row = 0;
  for (std::size_t chunk = 0; chunk < 10 && !in.done(); ++chunk) {
    const std::uint8_t mode = in.u8();
    if (mode == 0xff) {
      const std::uint8_t which = in.u8();
      if (which & 1) {
        out.items.emplace_back(std::unexpected(grpc::channel::ChannelError{grpc::channel::ChannelError::Deadline{which}}));
      } else {
        proto::ResponseData garbage;
        garbage.compressed_data = {0xff, 0xff, which};
        garbage.compression_description = proto::CompressionDescription{which & 2 ? 1 : 0, 3};
        out.items.emplace_back(std::move(garbage));
      }
      continue;
    }
    // Header list: none (most chunks), the base list, or a drifted one.
    std::vector<std::string> headers;
    const std::uint8_t hmode = mode & 7;
    if (hmode == 5 || hmode == 6) {
      headers = base_names;
    } else if (hmode == 7) {
      std::vector<Column> drifted = base;
      edit_headers(drifted, in);
      for (const Column& c : drifted) headers.push_back(c.name);
    }
    const bool zstd = mode & 8;
    // Rows: a few, or enough to reach across a 256-row block.
    const std::uint8_t rmode = in.u8();
    std::size_t rows = 0;
    if (rmode < 150) {
      rows = rmode % 6;
    } else if (rmode < 230) {
      rows = 200 + in.u8();
    } else {
      rows = in.u16() % 700;
    }
    // Changed cells, placed from either end of the chunk, applied in order
    // when their row is written.
    struct Change {
      std::size_t row;
      std::uint8_t op;
      std::uint8_t col;
      Cell cell;
    };
    std::vector<Change> changes;
    const std::size_t change_count = (mode >> 4) % 8;
    for (std::size_t k = 0; k < change_count && rows != 0; ++k) {
      const std::uint8_t where = in.u8();
      std::size_t r = in.u8() % rows;
      if (where & 1) r = rows - 1 - r;
      const std::uint8_t op = (where >> 1) % 8;
      const std::uint8_t col = in.u8();
      changes.push_back(Change{r, op, col, op == 0 ? Cell{} : any_cell(in)});
    }
    Bytes payload;
    payload.reserve(64 + rows * base.size() * 8);
    for (const auto& h : headers) put_field(payload, 1, Bytes(h.begin(), h.end()));
    std::vector<Cell> row;
    Bytes body;
    for (std::size_t r = 0; r < rows; ++r) {
      row.clear();
      for (const Column& c : base) row.push_back(good_cell(c.good, global_row + r));
      for (const Change& ch : changes) {
        if (ch.row != r) continue;
        if (ch.op == 0) {
          row.resize(row.empty() ? 0 : ch.col % row.size());  // cut short
        } else if (ch.op == 1) {
          row.push_back(ch.cell);  // one cell more
        } else if (!row.empty()) {
          row[ch.col % row.size()] = ch.cell;
        }
      }
      body.clear();
      for (const Cell& c : row) {
        cell_body.clear();
        c.encode_into(cell_body);
        put_field(body, 1, cell_body);
      }
      put_field(payload, 2, body);
    }
    global_row += rows;
    out.items.emplace_back(chunk_of(std::move(payload), zstd));
  }
  return out;
}

std::vector<stream::ChunkItem> copy_items(const std::vector<stream::ChunkItem>& items) { return items; }

void same_error(const error::Error& a, const error::Error& b) {
  if (a.index() != b.index() || a.to_string() != b.to_string() || a.debug() != b.debug()) disagree();
}

template <class M>
bool same_bits(const M& a, const M& b) {
  if constexpr (std::is_same_v<M, tick::OptionalI32>) {
    return a.value == b.value && a.present == b.present;
  } else if constexpr (std::is_same_v<M, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else {
    return a == b;
  }
}

template <class T>
bool same_record(const T& a, const T& b) {
  bool same = true;
  tick::for_each_field<T>([&](const auto& field) { same = same && same_bits(a.*field.ptr, b.*field.ptr); });
  return same && a == b;
}

template <class T>
void same_records(const columns::RowSegments<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) disagree();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_record(a[i], b[i])) disagree();
  }
}

// (B): one attempt of the buffered request's collection, folding exactly as
// the attempt loop does and finishing only after a clean end.
template <class T>
std::expected<void, error::Error> buffered(const Response& response, korvi::request::TypedCollection<T>& collection) {
  collection.begin_attempt();
  auto drained = runtime::run_blocking(
      stream::detail::drain_chunks(stream::MemorySource(copy_items(response.items), response.cap),
                                   [&collection](proto::DataTable&& table) { return collection.fold(std::move(table)); }));
  if (!drained) return drained;
  return collection.finish();
}

template <class T>
void check(const Response& response) {
  bool received = false;
  auto typed = runtime::run_blocking(
      stream::collect_stream_typed<T>(stream::MemorySource(copy_items(response.items), response.cap), received));
  korvi::request::TypedCollection<T> collection;
  auto delivered = buffered(response, collection);
  auto merged = runtime::run_blocking(
      stream::collect_stream_table(stream::MemorySource(copy_items(response.items), response.cap)));

  if (!merged) {
    if (typed || delivered) disagree();
    same_error(typed.error(), merged.error());
    same_error(delivered.error(), merged.error());
    return;
  }
  auto parsed = parse::parse_ticks<T>(*merged);
  if (!parsed) {
    if (typed || delivered) disagree();
    const error::Error expected = error::from(std::move(parsed.error()));
    same_error(typed.error(), expected);
    same_error(delivered.error(), expected);
    return;
  }
  if (!typed || !delivered) disagree();
  if (typed->headers != merged->headers) disagree();
  same_records(typed->rows, *parsed);
  same_records(collection.ticks.rows, *parsed);
  if (received != !typed->rows.empty()) disagree();
  // What the buffered request reports of the columns and the rows' symbol.
  if (!(collection.ticks.presence == stream::chunk_columns<T>(*merged))) disagree();

  // The root column observed over the merged table in one go.
  korvi::shard::RootColumn root;
  if (!merged->headers.empty()) {
    const auto views = korvi::decode::headers::header_views(merged->headers);
    if (auto at = korvi::decode::headers::find_header(views, "root")) root.observe_chunk(0, *merged, *at);
  }
  if (!(typed->root == root)) disagree();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // The end-of-day record brings the readers of its own cell kinds, the
  // trade-quote one a second time column and optional prices.
  switch (in.u8() % 5) {
    case 0: check<tick::TradeTick>(build<tick::TradeTick>(in)); break;
    case 1: check<tick::QuoteTick>(build<tick::QuoteTick>(in)); break;
    case 2: check<tick::OhlcTick>(build<tick::OhlcTick>(in)); break;
    case 3: check<tick::EodTick>(build<tick::EodTick>(in)); break;
    default: check<tick::TradeQuoteTick>(build<tick::TradeQuoteTick>(in)); break;
  }
  return 0;
}
