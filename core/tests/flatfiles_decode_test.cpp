// Flat-file blocks and rows: FIT rows with delta undo and skip rows, the
// rows road (decode_to_memory), the file road (decode_to_file) and the day
// in bounded Arrow batches (DayBatches), over hand-built files.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "arrow/c_export.hpp"
#include "arrow_c_consumer.h"
#include "flatfiles/arrow.hpp"
#include "flatfiles/batches.hpp"
#include "flatfiles/decode.hpp"
#include "flatfiles/decoded_row.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/types.hpp"
#include "support/flatfile_bytes.hpp"
#include "util/quote.hpp"

namespace flatfiles_decode_test {

namespace {

using vantrel::flatfiles::decode::RowBuffer;
using vantrel::flatfiles::decoded_row::DecodedFlatFile;
using vantrel::flatfiles::decoded_row::FlatFileRow;
using vantrel::flatfiles::decoded_row::FlatFileValue;
using vantrel::flatfiles::format::FlatFileFormat;
using vantrel::flatfiles::types::SecType;
using namespace vantrel::test::flatfile;  // NOLINT: the fixture vocabulary
namespace decode = vantrel::flatfiles::decode;
using Row = std::vector<std::int32_t>;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) put(out, p);
  return out;
}

// decode_block's rows, or its error as a tag.
struct Blocked {
  std::vector<Row> rows;
  std::optional<std::string> error;
};

Blocked run_block(const Bytes& block, std::size_t columns, RowBuffer& buf) {
  Blocked b;
  const auto r = decode::decode_block(block, columns, buf);
  if (!r) {
    b.error = tag(r.error());
    return b;
  }
  EXPECT_EQ(buf.columns(), columns);
  for (std::size_t i = 0; i < buf.size(); ++i) b.rows.emplace_back(buf.row(i).begin(), buf.row(i).end());
  return b;
}

TEST(FlatFilesDecode, FitRowEncoderWritesTheNibblesByHand) {
  // The fixtures' encoder against bytes written out nibble by nibble.
  EXPECT_EQ(fit_row({12, 34}), (Bytes{0x12, 0xB3, 0x4D}));
  EXPECT_EQ(fit_row({-5}), (Bytes{0xE5, 0xDF}));
  EXPECT_EQ(fit_row({0, 7, 100}), (Bytes{0x0B, 0x7B, 0x10, 0x0D}));
}

TEST(FlatFilesDecode, BlockCases) {
  struct Case {
    const char* name;
    std::size_t columns;
    Bytes block;
    std::vector<Row> rows;
    const char* error;  // nullptr: rows expected
  };
  const char* truncated = "codec: flatfiles: FIT block truncated mid-row";
  const char* wider = "codec: flatfiles: FIT row wider than header column count";
  const std::vector<Case> cases = {
      {"empty block", 3, {}, {}, nullptr},
      {"empty block, no columns", 0, {}, {}, nullptr},
      {"rows without columns", 0, fit_row({1}), {}, "codec: flatfiles: zero-column header with non-empty data"},
      {"one absolute row, literal bytes", 2, Bytes{0x12, 0xB3, 0x4D}, {{12, 34}}, nullptr},
      {"short first row is zero-filled", 5, fit_row({7, -8}), {{7, -8, 0, 0, 0}}, nullptr},
      {"second row is a delta, rest copied", 5, cat({fit_row({10, 20, 30, 40, 50}), fit_row({5})}),
       {{10, 20, 30, 40, 50}, {15, 20, 30, 40, 50}}, nullptr},
      {"deltas accumulate", 3, cat({fit_row({100, 1, 2}), fit_row({1, 1}), fit_row({-3, 0, 5})}),
       {{100, 1, 2}, {101, 2, 2}, {98, 2, 7}}, nullptr},
      {"delta wraps past the top", 2, cat({fit_row({I32_MAX, 0}), fit_row({1})}), {{I32_MAX, 0}, {I32_MIN, 0}},
       nullptr},
      {"delta wraps past the bottom", 1, cat({fit_row({I32_MIN}), fit_row({-1})}), {{I32_MIN}, {I32_MAX}}, nullptr},
      {"only a skip row", 3, Bytes{0xCE, 0x12, 0x34, 0xD0}, {}, nullptr},
      {"skip row ends on a low end nibble", 2, cat({Bytes{0xCE, 0x0D}, fit_row({4, 4})}), {{4, 4}}, nullptr},
      {"skip row between rows keeps the delta base", 2,
       cat({fit_row({10, 20}), Bytes{0xCE, 0x99, 0xD0}, fit_row({1, 2})}), {{10, 20}, {11, 22}}, nullptr},
      {"skip row before the first row: it stays absolute", 2, cat({Bytes{0xCE, 0xD0}, fit_row({3, 4}), fit_row({1})}),
       {{3, 4}, {4, 4}}, nullptr},
      {"a bare end mark is one zero field", 2, cat({fit_row({6, 7}), Bytes{0xDF}}), {{6, 7}, {6, 7}}, nullptr},
      {"zero-fill nibble", 6, Bytes{0x1C, 0x5D}, {{1, 0, 0, 0, 0, 5}}, nullptr},
      {"row exactly as wide as the header", 3, fit_row({1, 2, 3}), {{1, 2, 3}}, nullptr},
      {"row one wider than the header", 3, fit_row({1, 2, 3, 4}), {}, wider},
      {"wide row after good rows", 2, cat({fit_row({1}), fit_row({1, 2, 3})}), {}, wider},
      {"skip marker without end mark", 2, Bytes{0xCE, 0x12, 0x34}, {}, truncated},
      {"row without end mark", 2, Bytes{0x12, 0xB3, 0x4F}, {}, truncated},
      {"last row cut short", 2, cat({fit_row({1, 2}), Bytes{0x12}}), {}, truncated},
      {"eleven digits in a field", 1, Bytes{0x12, 0x34, 0x56, 0x78, 0x90, 0x1D}, {}, truncated},
  };
  RowBuffer buf;  // reused across cases, as across blocks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blocked b = run_block(c.block, c.columns, buf);
    if (c.error != nullptr) {
      EXPECT_EQ(b.error, std::optional<std::string>(c.error));
    } else {
      ASSERT_FALSE(b.error.has_value()) << *b.error;
      EXPECT_EQ(b.rows, c.rows);
    }
  }
}

TEST(FlatFilesDecode, EveryBlockStartsAbsolute) {
  RowBuffer buf;
  const Blocked first = run_block(cat({fit_row({50, 60}), fit_row({1, 1})}), 2, buf);
  EXPECT_EQ(first.rows, (std::vector<Row>{{50, 60}, {51, 61}}));
  const Blocked second = run_block(fit_row({1}), 2, buf);
  EXPECT_EQ(second.rows, (std::vector<Row>{{1, 0}}));
}

// --- whole files ---------------------------------------------------------

// A file from column codes, and per entry its INDEX bytes builder and its
// block; blocks are laid out in order in DATA.
struct FileBuilder {
  std::vector<std::uint32_t> codes;
  Bytes index;
  Bytes data;

  explicit FileBuilder(std::vector<std::uint32_t> c) : codes(std::move(c)) {}

  FileBuilder& stock(std::string_view root, const Bytes& block) {
    const auto start = static_cast<std::int64_t>(data.size());
    put(data, block);
    put(index, stock_entry(root, 20240102, start, static_cast<std::int64_t>(data.size())));
    return *this;
  }
  FileBuilder& option(std::string_view root, std::int32_t exp, char right, std::int32_t strike, const Bytes& block) {
    const auto start = static_cast<std::int64_t>(data.size());
    put(data, block);
    put(index, option_entry(root, exp, static_cast<std::uint8_t>(right), strike, 20240102, start,
                            static_cast<std::int64_t>(data.size())));
    return *this;
  }
  Bytes bytes() const {
    Bytes f;
    put_be32(f, static_cast<std::uint32_t>(codes.size()));
    for (auto c : codes) put_be32(f, c);
    put_be64(f, index.size());
    put_be64(f, data.size());
    put(f, index);
    put(f, data);
    return f;
  }
};

FlatFileValue I(std::int32_t v) { return FlatFileValue{FlatFileValue::Int{v}}; }
FlatFileValue P(double v) { return FlatFileValue{FlatFileValue::Price{v}}; }

FlatFileRow srow(std::string sym, std::vector<FlatFileValue> values) {
  FlatFileRow r;
  r.symbol = std::move(sym);
  r.values = std::move(values);
  return r;
}

FlatFileRow orow(std::string sym, std::int32_t exp, double strike, char right, std::vector<FlatFileValue> values) {
  FlatFileRow r = srow(std::move(sym), std::move(values));
  r.expiration = exp;
  r.strike = strike;
  r.right = right;
  return r;
}

std::expected<DecodedFlatFile, std::string> to_memory(const TempDir& dir, const Bytes& file, SecType sec) {
  const auto path = dir.write("day.raw", file);
  auto r = decode::decode_to_memory(path, sec);
  if (!r) return std::unexpected(tag(r.error()));
  return std::move(*r);
}

TEST(FlatFilesDecode, StockRowsWithPrices) {
  TempDir dir;
  // ms_of_day, price_type, price, size, bid (price-like), unknown 250.
  FileBuilder f{{1, 4, 134, 132, 103, 250}};
  f.stock("AAPL", cat({fit_row({34200000, 8, 18525, 100, 18520, -1}), fit_row({1, 0, 5, -99})}))
      .stock("MSFT", {})  // an empty block: no rows
      .stock("IBM", fit_row({600, 10, 7}));
  const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got->column_names, (std::vector<std::string>{"ms_of_day", "price", "size", "bid", "unknown_250"}));
  const std::vector<FlatFileRow> want = {
      srow("AAPL", {I(34200000), P(185.25), I(100), P(185.2), I(-1)}),
      // A delta row: price type 8 + 0, price 18525 + 5, size 100 - 99; bid
      // and the unknown column copied.
      srow("AAPL", {I(34200001), P(185.3), I(1), P(185.2), I(-1)}),
      // A new block starts absolute; the columns its row lacks are 0.
      srow("IBM", {I(600), P(7.0), I(0), P(0.0), I(0)}),
  };
  EXPECT_EQ(got->rows, want);
  for (const FlatFileRow& r : got->rows) {
    EXPECT_FALSE(r.expiration.has_value());
    EXPECT_FALSE(r.strike.has_value());
    EXPECT_FALSE(r.right.has_value());
  }
}

TEST(FlatFilesDecode, PriceTypeScaling) {
  struct Case {
    std::int32_t price_type;
    std::int32_t raw;
    std::optional<double> price;  // nullopt: refused
  };
  const Case cases[] = {
      {0, 12345, 0.0}, {0, I32_MIN, 0.0}, {10, 12345, 12345.0}, {8, 12345, 123.45}, {1, 7, 7e-9},
      {9, -5, -0.5},   {19, 7, 7e9},      {20, 1, std::nullopt}, {-1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price_type);
    TempDir dir;
    FileBuilder f{{4, 107}};
    f.stock("X", fit_row({c.price_type, c.raw}));
    const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
    if (!c.price) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(),
                fmt::format("codec: flatfile price_type {} outside valid range [0, 19]", c.price_type));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_EQ(got->rows[0].values, (std::vector<FlatFileValue>{P(*c.price)}));
  }
}

TEST(FlatFilesDecode, PricesStayIntegersWithoutPriceTypeColumn) {
  TempDir dir;
  FileBuilder f{{103, 107, 1}};
  f.stock("SPY", fit_row({47512, 47515, 9}));
  const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->rows.size(), 1u);
  EXPECT_EQ(got->rows[0].values, (std::vector<FlatFileValue>{I(47512), I(47515), I(9)}));
  EXPECT_EQ(*got->column_names, (std::vector<std::string>{"bid", "ask", "ms_of_day"}));
}

TEST(FlatFilesDecode, BadPriceTypeMattersOnlyWithAPriceColumn) {
  TempDir dir;
  // Price type 99, but no price-like column: nothing is scaled, no error.
  FileBuilder f{{1, 4, 132}};
  f.stock("X", fit_row({5, 99, 6}));
  const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->rows[0].values, (std::vector<FlatFileValue>{I(5), I(6)}));
}

TEST(FlatFilesDecode, OnlyAPriceTypeColumnGivesEmptyValues) {
  TempDir dir;
  FileBuilder f{{4}};
  f.stock("X", cat({fit_row({8}), fit_row({1})}));
  const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->column_names->empty());
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_TRUE(got->rows[0].values.empty());
  EXPECT_EQ(got->rows[1].symbol, "X");
}

TEST(FlatFilesDecode, RepeatedCodesGiveRepeatedNames) {
  TempDir dir;
  // Two code-4 columns: the first is the price type, the second an integer
  // column named price_type; two code-134 columns are both prices.
  FileBuilder f{{4, 134, 4, 134}};
  f.stock("X", fit_row({9, 15, 3, 25}));
  const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got->column_names, (std::vector<std::string>{"price", "price_type", "price"}));
  EXPECT_EQ(got->rows[0].values, (std::vector<FlatFileValue>{P(1.5), I(3), P(2.5)}));
}

TEST(FlatFilesDecode, OptionRowsCarryTheContract) {
  TempDir dir;
  FileBuilder f{{1, 4, 134}};
  f.option("AAPL", 20240119, 'C', 152500, cat({fit_row({100, 8, 250}), fit_row({1, 0, 1})}))
      .option("SPXW", 20241220, 'P', 4750000, fit_row({7, 10, 3}));
  const auto got = to_memory(dir, f.bytes(), SecType::OPTION);
  ASSERT_TRUE(got.has_value()) << got.error();
  const std::vector<FlatFileRow> want = {
      orow("AAPL", 20240119, 152.5, 'C', {I(100), P(2.5)}),
      orow("AAPL", 20240119, 152.5, 'C', {I(101), P(2.51)}),
      // The first row of the second block is absolute.
      orow("SPXW", 20241220, 4750.0, 'P', {I(7), P(3.0)}),
  };
  EXPECT_EQ(got->rows, want);
  EXPECT_EQ(*got->column_names, (std::vector<std::string>{"ms_of_day", "price"}));
}

TEST(FlatFilesDecode, EmptyIndexGivesNoRows) {
  TempDir dir;
  FileBuilder f{{1, 134}};
  const auto got = to_memory(dir, f.bytes(), SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->rows.empty());
  EXPECT_EQ(*got->column_names, (std::vector<std::string>{"ms_of_day", "price"}));
  const auto none = to_memory(dir, header({}, 0, 0), SecType::OPTION);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->rows.empty());
  ASSERT_NE(none->column_names, nullptr);
}

TEST(FlatFilesDecode, FirstErrorDiscardsEverything) {
  struct Case {
    const char* name;
    Bytes file;
    SecType sec;
    std::string error;
  };
  FileBuilder late_bad{{1, 2}};
  late_bad.stock("A", fit_row({1, 2})).stock("B", Bytes{0x12});
  FileBuilder late_wide{{1}};
  late_wide.stock("A", fit_row({1})).stock("B", fit_row({1, 2}));
  FileBuilder bad_price{{4, 134}};
  bad_price.stock("A", fit_row({8, 1})).stock("B", cat({fit_row({8, 1}), fit_row({12, 0})}));
  FileBuilder no_columns{{}};
  no_columns.stock("A", fit_row({1}));
  FileBuilder out_of_data{{1}};
  out_of_data.stock("A", fit_row({1}));
  Bytes oob = out_of_data.bytes();
  // Point the entry's block_end past DATA (the last 8 INDEX bytes).
  const std::size_t end_at = 4 + 4 + 16 + out_of_data.index.size() - 8;
  oob[end_at + 7] = 0x40;
  const std::vector<Case> cases = {
      {"bad block in the second entry", late_bad.bytes(), SecType::STOCK,
       "codec: flatfiles: FIT block truncated mid-row"},
      {"wide row in the second entry", late_wide.bytes(), SecType::STOCK,
       "codec: flatfiles: FIT row wider than header column count"},
      {"price type 20 on a later row", bad_price.bytes(), SecType::STOCK,
       "codec: flatfile price_type 20 outside valid range [0, 19]"},
      {"rows without columns", no_columns.bytes(), SecType::STOCK,
       "codec: flatfiles: zero-column header with non-empty data"},
      {"block past DATA", oob, SecType::STOCK,
       "internal: flatfiles: INDEX block bounds [0, 64) escape DATA section (1 bytes)"},
      {"STOCK file read as OPTION", late_bad.bytes(), SecType::OPTION, "io UnexpectedEof: failed to fill whole buffer"},
      {"three bytes", Bytes{1, 2, 3}, SecType::STOCK, "io UnexpectedEof: failed to fill whole buffer"},
      {"empty file", Bytes{}, SecType::STOCK, "io UnexpectedEof: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto got = to_memory(dir, c.file, c.sec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// Each I/O error names the file it met.
TEST(FlatFilesDecode, MissingSourceIsAnIoError) {
  TempDir dir;
  const std::string absent = vantrel::util::quoted((dir.path() / "absent.raw").native());
  const auto r = decode::decode_to_memory(dir.path() / "absent.raw", SecType::STOCK);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()), "io NotFound: " + absent + ": No such file or directory (os error 2)");
  const auto f = decode::decode_to_file(dir.path() / "absent.raw", SecType::STOCK, dir.path() / "out.csv",
                                        FlatFileFormat::Csv);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(tag(f.error()), "io NotFound: " + absent + ": No such file or directory (os error 2)");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(FlatFilesDecode, SourceThatIsADirectoryIsAnIoError) {
  TempDir dir;
  const auto r = decode::decode_to_memory(dir.path(), SecType::STOCK);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()), "io Other: " + vantrel::util::quoted(dir.path().native()) + ": Is a directory (os error 21)");
}

// A FIFO put at a day's scratch name (by another user who may write its
// folder) is read without waiting for a writer: each way of reading a day
// ends with an error. Read in a process of its own, killed where it does
// not end within a deadline that only a hang meets.
TEST(FlatFilesDecode, AFifoAtTheSourcesNameIsAnErrorWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "day.raw";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    const bool failed = !decode::decode_to_memory(fifo, SecType::STOCK) &&
                        !decode::decode_to_file(fifo, SecType::STOCK, dir.path() / "out.csv", FlatFileFormat::Csv) &&
                        !vantrel::flatfiles::batches::DayBatches::open(fifo, SecType::STOCK);
    (void)!::write(told[1], failed ? "failed" : "read", failed ? 6 : 4);
    ::_exit(0);
  }
  ::close(told[1]);
  pollfd readable{told[0], POLLIN, 0};
  const bool ended = ::poll(&readable, 1, 30'000) == 1;
  char said[8] = {};
  const ssize_t n = ended ? ::read(told[0], said, sizeof said - 1) : 0;
  ::close(told[0]);
  if (!ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(ended) << "a read of a FIFO waited for its writer";
  EXPECT_EQ(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0), "failed");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"day.raw"});
}

// The rename onto the destination fails when a directory stands there; the
// error names the destination and the written file is removed.
TEST(FlatFilesDecode, ToFileOntoADirectoryNamesTheDestination) {
  TempDir dir;
  FileBuilder f{{1}};
  f.stock("A", fit_row({5}));
  const auto src = dir.write("day.raw", f.bytes());
  const auto dest = dir.path() / "out.csv";
  std::filesystem::create_directory(dest);
  dir.write("out.csv/kept", Bytes{});
  const auto r = decode::decode_to_file(src, SecType::STOCK, dest, FlatFileFormat::Csv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()), "io Other: " + vantrel::util::quoted(dest.native()) + ": Is a directory (os error 21)");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"day.raw", "out.csv"}));
}

// Enough rows to outgrow the row buffer's first allocation many times over
// and the writers' 1 MiB output buffer.
constexpr std::int32_t LONG_ROWS = 100000;

FileBuilder long_file() {
  Bytes block = fit_row({0, 5});
  for (std::int32_t i = 1; i < LONG_ROWS; ++i) put(block, fit_row({1, 1}));
  FileBuilder f{{1, 132}};
  f.stock("LONG", block).stock("NEXT", cat({fit_row({7, 8}), fit_row({-7})}));
  return f;
}

TEST(FlatFilesDecode, LongBlockThroughBothRoads) {
  TempDir dir;
  const FileBuilder f = long_file();
  const auto src = dir.write("day.raw", f.bytes());
  const auto got = decode::decode_to_memory(src, SecType::STOCK);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->rows.size(), static_cast<std::size_t>(LONG_ROWS) + 2);
  for (std::int32_t i = 0; i < LONG_ROWS; ++i) {
    ASSERT_EQ(got->rows[i].values, (std::vector<FlatFileValue>{I(i), I(5 + i)})) << i;
  }
  EXPECT_EQ(got->rows[LONG_ROWS], srow("NEXT", {I(7), I(8)}));
  EXPECT_EQ(got->rows[LONG_ROWS + 1], srow("NEXT", {I(0), I(8)}));

  const auto dest = dir.path() / "long.csv";
  ASSERT_TRUE(decode::decode_to_file(src, SecType::STOCK, dest, FlatFileFormat::Csv).has_value());
  std::string want = "symbol,ms_of_day,size\n";
  for (std::int32_t i = 0; i < LONG_ROWS; ++i) want += fmt::format("LONG,{},{}\n", i, 5 + i);
  want += "NEXT,7,8\nNEXT,0,8\n";
  ASSERT_GT(want.size(), std::size_t{1} << 20);
  EXPECT_TRUE(read_text(dest) == want);
}

TEST(FlatFilesDecode, FromDecodedReadsMissingPositionsAsZero) {
  using vantrel::flatfiles::datatype::DataType;
  const std::vector<DataType> cols = {DataType::from_code(4), DataType::from_code(134), DataType::from_code(1)};
  const std::vector<std::size_t> idx = {1, 2};
  const Row short_row = {10};
  const auto r = FlatFileRow::from_decoded("Q", 20240119, 1000, 'C', cols, short_row, idx, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, orow("Q", 20240119, 1.0, 'C', {P(0.0), I(0)}));
}

// --- the file road -------------------------------------------------------

FileBuilder small_stock_file() {
  FileBuilder f{{1, 4, 134}};
  f.stock("AAPL", cat({fit_row({600, 8, 18525}), fit_row({1, 0, 100})})).stock("MSFT", fit_row({700, 10, 42}));
  return f;
}

TEST(FlatFilesDecode, ToFileWritesEachFormat) {
  struct Case {
    FlatFileFormat format;
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {FlatFileFormat::Csv, "out.csv", "symbol,ms_of_day,price\nAAPL,600,185.25\nAAPL,601,186.25\nMSFT,700,42\n"},
      {FlatFileFormat::Jsonl, "out.jsonl",
       "{\"ms_of_day\":600,\"price\":185.25,\"symbol\":\"AAPL\"}\n"
       "{\"ms_of_day\":601,\"price\":186.25,\"symbol\":\"AAPL\"}\n"
       "{\"ms_of_day\":700,\"price\":42.0,\"symbol\":\"MSFT\"}\n"},
      {FlatFileFormat::Json, "out.json",
       "[{\"ms_of_day\":600,\"price\":185.25,\"symbol\":\"AAPL\"},"
       "{\"ms_of_day\":601,\"price\":186.25,\"symbol\":\"AAPL\"},"
       "{\"ms_of_day\":700,\"price\":42.0,\"symbol\":\"MSFT\"}]"},
      {FlatFileFormat::Html, "out.html",
       "<table>\n<thead><tr><th>symbol</th><th>ms_of_day</th><th>price</th></tr></thead>\n<tbody>\n"
       "<tr><td>AAPL</td><td>600</td><td>185.25</td></tr>\n"
       "<tr><td>AAPL</td><td>601</td><td>186.25</td></tr>\n"
       "<tr><td>MSFT</td><td>700</td><td>42</td></tr>\n"
       "</tbody>\n</table>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto src = dir.write("day.raw", small_stock_file().bytes());
    const auto dest = dir.path() / c.name;
    const auto r = decode::decode_to_file(src, SecType::STOCK, dest, c.format);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_text(dest), c.text);
    // Only the source and the output remain: the temporary file was renamed.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"day.raw", c.name}));
  }
}

TEST(FlatFilesDecode, ToFileOptionCsv) {
  TempDir dir;
  FileBuilder f{{1, 4, 134}};
  f.option("SPY", 20240119, 'P', 475000, fit_row({7, 8, 250}));
  const auto src = dir.write("day.raw", f.bytes());
  const auto dest = dir.path() / "o.csv";
  ASSERT_TRUE(decode::decode_to_file(src, SecType::OPTION, dest, FlatFileFormat::Csv).has_value());
  EXPECT_EQ(read_text(dest), "symbol,expiration,strike,right,ms_of_day,price\nSPY,20240119,475,P,7,2.5\n");
}

TEST(FlatFilesDecode, ToFileWithEmptyIndexWritesHeaderAndTrailer) {
  TempDir dir;
  const auto src = dir.write("day.raw", FileBuilder{{1, 134}}.bytes());
  ASSERT_TRUE(decode::decode_to_file(src, SecType::STOCK, dir.path() / "e.csv", FlatFileFormat::Csv).has_value());
  EXPECT_EQ(read_text(dir.path() / "e.csv"), "symbol,ms_of_day,price\n");
  ASSERT_TRUE(decode::decode_to_file(src, SecType::STOCK, dir.path() / "e.json", FlatFileFormat::Json).has_value());
  EXPECT_EQ(read_text(dir.path() / "e.json"), "[]");
}

TEST(FlatFilesDecode, ToFileFailureLeavesTheDestinationAlone) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  FileBuilder late_bad = small_stock_file();
  late_bad.stock("BAD", Bytes{0x12, 0x34});
  FileBuilder bad_price = small_stock_file();
  bad_price.stock("BAD", fit_row({1, 42, 1}));
  const std::vector<Case> cases = {
      {"malformed block after good rows", late_bad.bytes(), "codec: flatfiles: FIT block truncated mid-row"},
      {"price type out of range", bad_price.bytes(), "codec: flatfile price_type 42 outside valid range [0, 19]"},
      {"bad header", header({}, -1, 0), "internal: flatfiles: negative section length(s) \u2014 index=-1, data=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FlatFileFormat format : {FlatFileFormat::Csv, FlatFileFormat::Jsonl, FlatFileFormat::Json,
                                  FlatFileFormat::Html}) {
      TempDir dir;
      const auto src = dir.write("day.raw", c.file);
      const Bytes old = {'o', 'l', 'd'};
      const auto dest = dir.write("out", old);
      const auto r = decode::decode_to_file(src, SecType::STOCK, dest, format);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(tag(r.error()), c.error);
      EXPECT_EQ(read_text(dest), "old");
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"day.raw", "out"}));
    }
  }
}

TEST(FlatFilesDecode, ToFileReplacesAnExistingDestination) {
  TempDir dir;
  const auto src = dir.write("day.raw", small_stock_file().bytes());
  const auto dest = dir.write("out.csv", Bytes(5000, 'x'));
  ASSERT_TRUE(decode::decode_to_file(src, SecType::STOCK, dest, FlatFileFormat::Csv).has_value());
  EXPECT_EQ(read_text(dest), "symbol,ms_of_day,price\nAAPL,600,185.25\nAAPL,601,186.25\nMSFT,700,42\n");
}

TEST(FlatFilesDecode, ToFileIntoMissingDirectoryFailsBeforeDecoding) {
  TempDir dir;
  // The block is malformed: an error from it would mean rows were decoded.
  FileBuilder f{{1}};
  f.stock("A", Bytes{0x12});
  const auto src = dir.write("day.raw", f.bytes());
  const auto r = decode::decode_to_file(src, SecType::STOCK, dir.path() / "no" / "such" / "out.csv",
                                        FlatFileFormat::Csv);
  ASSERT_FALSE(r.has_value());
  // The first file made beside the destination, the owner's lock, under
  // its random name: the file that could not be made.
  const std::string prefix = "io NotFound: \"" + (dir.path() / "no" / "such" / ".vantrel-owner.").native();
  EXPECT_TRUE(tag(r.error()).starts_with(prefix)) << tag(r.error());
  EXPECT_TRUE(tag(r.error()).ends_with(".tmp\": No such file or directory (os error 2)")) << tag(r.error());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"day.raw"}));
}

TEST(FlatFilesDecode, ToFileStopsWhenCancelled) {
  struct Case {
    const char* name;
    Bytes file;
  };
  // With entries the check before the first block fires; with none, the one
  // before the rename.
  const std::vector<Case> cases = {
      {"with entries", small_stock_file().bytes()},
      {"empty INDEX", FileBuilder{{1}}.bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto src = dir.write("day.raw", c.file);
    const auto dest = dir.write("out.csv", Bytes{'o', 'l', 'd'});
    std::stop_source stop;
    stop.request_stop();
    const auto r = decode::decode_to_file(src, SecType::STOCK, dest, FlatFileFormat::Csv, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tag(r.error()), "io Interrupted: flatfiles: decode cancelled");
    EXPECT_EQ(read_text(dest), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"day.raw", "out.csv"}));
  }
}

TEST(FlatFilesDecode, ToFileOutputIsNotGroupWritableUnderUmask022) {
  TempDir dir;
  const auto src = dir.write("day.raw", small_stock_file().bytes());
  const auto dest = dir.path() / "m.csv";
  const mode_t old = ::umask(022);
  const auto r = decode::decode_to_file(src, SecType::STOCK, dest, FlatFileFormat::Csv);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// --- the day in batches ----------------------------------------------------

// A batch as a foreign reader of the C data interface sees it: its schema,
// then its rows.
std::string rendered(const vantrel::arrow::RecordBatch& batch) {
  ArrowSchema schema{};
  ArrowArray array{};
  vantrel::arrow::export_schema(batch, &schema);
  vantrel::arrow::export_array(batch, &array);
  char* s = cc_render_schema(&schema);
  char* b = cc_render_batch(&schema, &array);
  std::string out = std::string(s != nullptr ? s : "(null)") + (b != nullptr ? b : "(null)");
  cc_free(s);
  cc_free(b);
  EXPECT_EQ(cc_release_array(&array), 0);
  EXPECT_EQ(cc_release_schema(&schema), 0);
  return out;
}

// Every batch DayBatches yields at `max_rows`, rendered; or its error's tag.
std::expected<std::vector<std::string>, std::string> batches_of(const std::filesystem::path& path, SecType sec,
                                                                std::size_t max_rows) {
  auto opened = vantrel::flatfiles::batches::DayBatches::open(path, sec);
  if (!opened) return std::unexpected(tag(opened.error()));
  std::vector<std::string> out;
  while (true) {
    auto next = opened->next(max_rows);
    if (!next) {
      // The walk stays failed.
      auto again = opened->next(max_rows);
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(tag(again.error()), tag(next.error()));
      }
      return std::unexpected(tag(next.error()));
    }
    if (!next->has_value()) break;
    EXPECT_LE(static_cast<std::size_t>((*next)->num_rows()), max_rows);
    out.push_back(rendered(**next));
  }
  EXPECT_FALSE(out.empty()) << "the first next() yields a batch";
  return out;
}

// rows_to_arrow's batches of the whole day's rows cut every `max_rows`:
// what DayBatches must yield.
std::expected<std::vector<std::string>, std::string> whole_day_cut(const std::filesystem::path& path, SecType sec,
                                                                   std::size_t max_rows) {
  auto day = decode::decode_to_memory(path, sec);
  if (!day) return std::unexpected(tag(day.error()));
  std::vector<std::string> out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(max_rows, day->rows.size() - at);
    auto batch = vantrel::flatfiles::arrow::rows_to_arrow(std::span(day->rows).subspan(at, n), *day->column_names);
    if (!batch) return std::unexpected(tag(batch.error()));
    out.push_back(rendered(*batch));
    at += n;
  } while (at < day->rows.size());
  return out;
}

TEST(FlatFilesDecode, TheDayInBatchesIsTheWholeDaysBatchCut) {
  struct Case {
    std::string what;
    SecType sec;
    FileBuilder file;
  };
  FileBuilder prices{{1, 4, 134, 132, 103, 250}};
  prices.stock("AAPL", cat({fit_row({34200000, 8, 18525, 100, 18520, -1}), fit_row({1, 0, 5, -99})}))
      .stock("MSFT", {})
      .stock("IBM", cat({fit_row({600, 10, 7}), fit_row({1}), fit_row({1}), fit_row({1})}));
  FileBuilder options{{1, 4, 134, 132}};
  options.option("SPXW", 20240119, 'C', 4800000, cat({fit_row({1, 10, 5, 1}), fit_row({1, 0, 1, 1})}))
      .option("SPXW", 20240119, 'P', 4750000, fit_row({2, 8, 7, 3}));
  FileBuilder plain{{1, 103}};  // no price type: integers only
  plain.stock("QQQ", cat({fit_row({1, 40000}), fit_row({1, 1}), fit_row({1, 1})}));
  FileBuilder empty{{1, 4, 103}};
  empty.stock("MSFT", {});
  const Case cases[] = {
      {"stock rows with prices", SecType::STOCK, prices},
      {"option rows", SecType::OPTION, options},
      {"no price type", SecType::STOCK, plain},
      {"a day without rows", SecType::STOCK, empty},
      {"no entry at all", SecType::STOCK, FileBuilder{{1, 4}}},
      {"a block longer than many batches", SecType::STOCK, long_file()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.write("day.raw", c.file.bytes());
    for (const std::size_t max_rows : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096},
                                       std::size_t{1} << 20}) {
      // A batch of a row or two of a long block: the small files tell as much.
      if (max_rows < 4096 && c.what.starts_with("a block longer")) continue;
      SCOPED_TRACE(fmt::format("{}, {} rows a batch", c.what, max_rows));
      const auto want = whole_day_cut(path, c.sec, max_rows);
      ASSERT_TRUE(want.has_value()) << want.error();
      const auto got = batches_of(path, c.sec, max_rows);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(FlatFilesDecode, TheDayInBatchesEndsAtItsFirstError) {
  TempDir dir;
  // The second block's price type is out of range: the first batch of the
  // good rows comes, then the error, for good.
  FileBuilder f{{4, 107}};
  f.stock("OK", cat({fit_row({8, 1}), fit_row({0, 1})})).stock("BAD", fit_row({25, 7}));
  const auto path = dir.write("day.raw", f.bytes());
  auto day = vantrel::flatfiles::batches::DayBatches::open(path, SecType::STOCK);
  ASSERT_TRUE(day.has_value());
  auto first = day->next(2);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->num_rows(), 2);
  EXPECT_EQ(batches_of(path, SecType::STOCK, 2).error(), "codec: flatfile price_type 25 outside valid range [0, 19]");
  // A file that is not one fails at open, as the other roads do.
  const auto garbage = dir.write("garbage.raw", Bytes(7, 0));
  EXPECT_EQ(batches_of(garbage, SecType::STOCK, 2).error(),
            tag(decode::decode_to_memory(garbage, SecType::STOCK).error()));
}

}  // namespace

}  // namespace flatfiles_decode_test
