#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "flatfiles/datatype.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/index.hpp"
#include "flatfiles/types.hpp"
#include "flatfiles/writer.hpp"
#include "support/flatfile_bytes.hpp"
#include "util/quote.hpp"
#include "util/random_id.hpp"

namespace flatfiles_writers_test {

namespace {

namespace fs = std::filesystem;
using vantrel::error::Error;
using vantrel::flatfiles::datatype::DataType;
using vantrel::flatfiles::format::FlatFileFormat;
using vantrel::flatfiles::index::IndexEntry;
using vantrel::flatfiles::types::SecType;
using namespace vantrel::flatfiles;

constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Column codes used below.
constexpr std::uint32_t kDate = 0, kMsOfDay = 1, kPriceType = 4, kBid = 103, kAsk = 107, kSize = 132,
                        kPrice = 134;

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() / ("vantrel-ffw-" + vantrel::util::random_id::random_id_hex())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct Row {
  IndexEntry entry;
  std::vector<std::int32_t> values;
};

IndexEntry stock(std::string root) {
  return IndexEntry{std::move(root), std::nullopt, std::nullopt, std::nullopt, 0, 0};
}
IndexEntry option(std::string root, std::int32_t exp, std::int32_t strike, char right) {
  return IndexEntry{std::move(root), exp, strike, right, 0, 0};
}

std::vector<DataType> kinds(const std::vector<std::uint32_t>& codes) {
  std::vector<DataType> out;
  for (std::uint32_t c : codes) out.push_back(DataType::from_code(c));
  return out;
}

std::optional<std::size_t> first_price_type(const std::vector<std::uint32_t>& codes) {
  for (std::size_t k = 0; k < codes.size(); ++k)
    if (codes[k] == kPriceType) return k;
  return std::nullopt;
}

std::string slurp(const fs::path& p) { return vantrel::test::flatfile::read_text(p); }

// Drives one sink through the whole call order and returns the file's bytes.
std::expected<std::string, Error> produce(const fs::path& path, FlatFileFormat format, SecType sec,
                                          const std::vector<std::uint32_t>& codes, const std::vector<Row>& rows) {
  const std::vector<DataType> columns = kinds(codes);
  auto sink = writer::RowSink::create(format, path, sec, columns, first_price_type(codes));
  if (!sink) return std::unexpected(sink.error());
  if (auto r = sink->write_header(); !r) return std::unexpected(r.error());
  for (const Row& row : rows)
    if (auto r = sink->write_row(writer::RawRow{row.entry, row.values}); !r) return std::unexpected(r.error());
  if (auto r = std::move(*sink).finish(); !r) return std::unexpected(r.error());
  return slurp(path);
}

std::string json_array(const std::vector<std::string>& objects) {
  std::string s = "[";
  for (std::size_t i = 0; i < objects.size(); ++i) s += (i ? "," : "") + objects[i];
  return s + "]";
}
std::string json_lines(const std::vector<std::string>& objects) {
  std::string s;
  for (const auto& o : objects) s += o + "\n";
  return s;
}

const char* name_of(FlatFileFormat f) {
  switch (f) {
    case FlatFileFormat::Csv: return "csv";
    case FlatFileFormat::Jsonl: return "jsonl";
    case FlatFileFormat::Json: return "json";
    case FlatFileFormat::Html: return "html";
  }
  return "?";
}

// One file written in every format, with the exact bytes of each.
struct FileCase {
  std::string what;
  SecType sec;
  std::vector<std::uint32_t> codes;
  std::vector<Row> rows;
  std::string csv;
  std::vector<std::string> json_objects;
  std::string html;
};

const std::string kHtmlOpen = "<table>\n<thead><tr>";
const std::string kHtmlHeadEnd = "</tr></thead>\n<tbody>\n";
const std::string kHtmlClose = "</tbody>\n</table>\n";

const std::string kEscapedRoot = std::string("q\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9<&>',x");

std::vector<FileCase> file_cases() {
  return {
      {"stock prices of three price types",
       SecType::STOCK,
       {kMsOfDay, kPriceType, kPrice, kSize},
       {{stock("AAPL"), {600, 8, 18525, 100}}, {stock("AAPL"), {601, 10, 100, 7}}, {stock("MSFT"), {602, 0, 999, 3}}},
       "symbol,ms_of_day,price,size\nAAPL,600,185.25,100\nAAPL,601,100,7\nMSFT,602,0,3\n",
       {R"({"ms_of_day":600,"price":185.25,"size":100,"symbol":"AAPL"})",
        R"({"ms_of_day":601,"price":100.0,"size":7,"symbol":"AAPL"})",
        R"({"ms_of_day":602,"price":0.0,"size":3,"symbol":"MSFT"})"},
       kHtmlOpen + "<th>symbol</th><th>ms_of_day</th><th>price</th><th>size</th>" + kHtmlHeadEnd +
           "<tr><td>AAPL</td><td>600</td><td>185.25</td><td>100</td></tr>\n"
           "<tr><td>AAPL</td><td>601</td><td>100</td><td>7</td></tr>\n"
           "<tr><td>MSFT</td><td>602</td><td>0</td><td>3</td></tr>\n" +
           kHtmlClose},
      {"option contracts, members in name order",
       SecType::OPTION,
       {kMsOfDay, kBid, kAsk, kDate, kPriceType},
       {{option("SPY", 20240119, 475000, 'P'), {34200000, 12345, 12400, 20240102, 8}},
        {option("QQQ", 20240216, 152500, 'C'), {1, 1, -2, 20240102, 10}}},
       "symbol,expiration,strike,right,ms_of_day,bid,ask,date\n"
       "SPY,20240119,475,P,34200000,123.45,124,20240102\n"
       "QQQ,20240216,152.5,C,1,1,-2,20240102\n",
       {R"({"ask":124.0,"bid":123.45,"date":20240102,"expiration":20240119,"ms_of_day":34200000,)"
        R"("right":"P","strike":475.0,"symbol":"SPY"})",
        R"({"ask":-2.0,"bid":1.0,"date":20240102,"expiration":20240216,"ms_of_day":1,)"
        R"("right":"C","strike":152.5,"symbol":"QQQ"})"},
       kHtmlOpen +
           "<th>symbol</th><th>expiration</th><th>strike</th><th>right</th><th>ms_of_day</th><th>bid</th>"
           "<th>ask</th><th>date</th>" +
           kHtmlHeadEnd +
           "<tr><td>SPY</td><td>20240119</td><td>475</td><td>P</td><td>34200000</td><td>123.45</td><td>124</td>"
           "<td>20240102</td></tr>\n"
           "<tr><td>QQQ</td><td>20240216</td><td>152.5</td><td>C</td><td>1</td><td>1</td><td>-2</td>"
           "<td>20240102</td></tr>\n" +
           kHtmlClose},
      {"an option entry without its contract fields",
       SecType::OPTION,
       {kSize},
       {{stock("X"), {5}}},
       "symbol,expiration,strike,right,size\nX,0,0,?,5\n",
       {R"({"expiration":0,"right":"?","size":5,"strike":0.0,"symbol":"X"})"},
       kHtmlOpen + "<th>symbol</th><th>expiration</th><th>strike</th><th>right</th><th>size</th>" + kHtmlHeadEnd +
           "<tr><td>X</td><td>0</td><td>0</td><td>?</td><td>5</td></tr>\n" + kHtmlClose},
      {"stock file without rows",
       SecType::STOCK,
       {kMsOfDay, kPriceType, kPrice},
       {},
       "symbol,ms_of_day,price\n",
       {},
       kHtmlOpen + "<th>symbol</th><th>ms_of_day</th><th>price</th>" + kHtmlHeadEnd + kHtmlClose},
      {"option file without columns or rows",
       SecType::OPTION,
       {},
       {},
       "symbol,expiration,strike,right,\n",
       {},
       kHtmlOpen + "<th>symbol</th><th>expiration</th><th>strike</th><th>right</th>" + kHtmlHeadEnd + kHtmlClose},
      {"only a price-type column: nothing but the symbol",
       SecType::INDEX,
       {kPriceType},
       {{stock("SPX"), {8}}, {stock(""), {99}}},
       "symbol,\nSPX,\n,\n",
       {R"({"symbol":"SPX"})", R"({"symbol":""})"},
       kHtmlOpen + "<th>symbol</th>" + kHtmlHeadEnd + "<tr><td>SPX</td></tr>\n<tr><td></td></tr>\n" + kHtmlClose},
      {"no price-type column: bid and ask stay integers",
       SecType::STOCK,
       {kBid, kAsk},
       {{stock("IBM"), {12345, -7}}},
       "symbol,bid,ask\nIBM,12345,-7\n",
       {R"({"ask":-7,"bid":12345,"symbol":"IBM"})"},
       kHtmlOpen + "<th>symbol</th><th>bid</th><th>ask</th>" + kHtmlHeadEnd +
           "<tr><td>IBM</td><td>12345</td><td>-7</td></tr>\n" + kHtmlClose},
      {"unknown codes, a repeated code and a second price-type column",
       SecType::STOCK,
       {kPriceType, kBid, 250, kBid, kPriceType, 0xFFFFFFFFu},
       {{stock("Z"), {10, 5, 6, 7, 99, -1}}},
       "symbol,bid,unknown_250,bid,price_type,unknown_-1\nZ,5,6,7,99,-1\n",
       {R"({"bid":7.0,"price_type":99,"symbol":"Z","unknown_-1":-1,"unknown_250":6})"},
       kHtmlOpen +
           "<th>symbol</th><th>bid</th><th>unknown_250</th><th>bid</th><th>price_type</th><th>unknown_-1</th>" +
           kHtmlHeadEnd + "<tr><td>Z</td><td>5</td><td>6</td><td>7</td><td>99</td><td>-1</td></tr>\n" + kHtmlClose},
      {"a row shorter than the header reads zeros, the price type included",
       SecType::STOCK,
       {kSize, kPrice, kPriceType},
       {{stock("S"), {4}}, {stock("T"), {}}},
       "symbol,size,price\nS,4,0\nT,0,0\n",
       {R"({"price":0.0,"size":4,"symbol":"S"})", R"({"price":0.0,"size":0,"symbol":"T"})"},
       kHtmlOpen + "<th>symbol</th><th>size</th><th>price</th>" + kHtmlHeadEnd +
           "<tr><td>S</td><td>4</td><td>0</td></tr>\n<tr><td>T</td><td>0</td><td>0</td></tr>\n" + kHtmlClose},
      {"extreme values and price scales",
       SecType::STOCK,
       {kPriceType, kPrice, kSize},
       {{stock("A"), {19, kI32Max, kI32Min}},
        {stock("B"), {19, kI32Min, kI32Max}},
        {stock("C"), {1, 1, 0}},
        {stock("D"), {2, 15, 0}},
        {stock("E"), {3, 99, 0}},
        {stock("F"), {5, 1, 0}},
        {stock("G"), {19, 10000000, 0}},
        {stock("H"), {19, 9999999, 0}},
        {stock("I"), {9, 123456789, 0}},
        {stock("J"), {11, -7, 0}}},
       "symbol,price,size\n"
       "A,2147483647000000000,-2147483648\n"
       "B,-2147483648000000000,2147483647\n"
       "C,0.000000001,0\n"
       "D,0.00000015,0\n"
       "E,0.0000099,0\n"
       "F,0.00001,0\n"
       "G,10000000000000000,0\n"
       "H,9999999000000000,0\n"
       "I,12345678.9,0\n"
       "J,-70,0\n",
       {R"({"price":2.147483647e18,"size":-2147483648,"symbol":"A"})",
        R"({"price":-2.147483648e18,"size":2147483647,"symbol":"B"})",
        R"({"price":1e-9,"size":0,"symbol":"C"})",
        R"({"price":1.5e-7,"size":0,"symbol":"D"})",
        R"({"price":9.9e-6,"size":0,"symbol":"E"})",
        R"({"price":0.00001,"size":0,"symbol":"F"})",
        R"({"price":1e16,"size":0,"symbol":"G"})",
        R"({"price":9999999000000000.0,"size":0,"symbol":"H"})",
        R"({"price":12345678.9,"size":0,"symbol":"I"})",
        R"({"price":-70.0,"size":0,"symbol":"J"})"},
       kHtmlOpen + "<th>symbol</th><th>price</th><th>size</th>" + kHtmlHeadEnd +
           "<tr><td>A</td><td>2147483647000000000</td><td>-2147483648</td></tr>\n"
           "<tr><td>B</td><td>-2147483648000000000</td><td>2147483647</td></tr>\n"
           "<tr><td>C</td><td>0.000000001</td><td>0</td></tr>\n"
           "<tr><td>D</td><td>0.00000015</td><td>0</td></tr>\n"
           "<tr><td>E</td><td>0.0000099</td><td>0</td></tr>\n"
           "<tr><td>F</td><td>0.00001</td><td>0</td></tr>\n"
           "<tr><td>G</td><td>10000000000000000</td><td>0</td></tr>\n"
           "<tr><td>H</td><td>9999999000000000</td><td>0</td></tr>\n"
           "<tr><td>I</td><td>12345678.9</td><td>0</td></tr>\n"
           "<tr><td>J</td><td>-70</td><td>0</td></tr>\n" +
           kHtmlClose},
      {"a root with a comma and a double quote, of a stock and of an option",
       SecType::OPTION,
       {kSize},
       {{stock("A,B\"C"), {7}}, {option("X\"", 20240119, 1000, 'C'), {8}}, {option("Y", 20240119, 1000, 'P'), {9}}},
       "symbol,expiration,strike,right,size\n\"A,B\"\"C\",0,0,?,7\n\"X\"\"\",20240119,1,C,8\nY,20240119,1,P,9\n",
       {R"({"expiration":0,"right":"?","size":7,"strike":0.0,"symbol":"A,B\"C"})",
        R"({"expiration":20240119,"right":"C","size":8,"strike":1.0,"symbol":"X\""})",
        R"({"expiration":20240119,"right":"P","size":9,"strike":1.0,"symbol":"Y"})"},
       kHtmlOpen + "<th>symbol</th><th>expiration</th><th>strike</th><th>right</th><th>size</th>" + kHtmlHeadEnd +
           "<tr><td>A,B&quot;C</td><td>0</td><td>0</td><td>?</td><td>7</td></tr>\n"
           "<tr><td>X&quot;</td><td>20240119</td><td>1</td><td>C</td><td>8</td></tr>\n"
           "<tr><td>Y</td><td>20240119</td><td>1</td><td>P</td><td>9</td></tr>\n" +
           kHtmlClose},
      {"texts needing escapes: CSV quoted, JSON and HTML escaped",
       SecType::STOCK,
       {kSize},
       {{stock(kEscapedRoot), {1}}},
       "symbol,size\n\"q\"\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9<&>',x\",1\n",
       {"{\"size\":1,\"symbol\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9<&>',x\"}"},
       kHtmlOpen + "<th>symbol</th><th>size</th>" + kHtmlHeadEnd +
           "<tr><td>q&quot;\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9&lt;&amp;&gt;',x</td><td>1</td></tr>\n" + kHtmlClose},
  };
}

TEST(FlatFilesWriters, ExactBytesOfEveryFormat) {
  TempDir dir;
  int n = 0;
  for (const FileCase& c : file_cases()) {
    const std::pair<FlatFileFormat, std::string> expected[] = {
        {FlatFileFormat::Csv, c.csv},
        {FlatFileFormat::Jsonl, json_lines(c.json_objects)},
        {FlatFileFormat::Json, json_array(c.json_objects)},
        {FlatFileFormat::Html, c.html},
    };
    for (const auto& [format, bytes] : expected) {
      SCOPED_TRACE(c.what + " / " + name_of(format));
      const fs::path path = dir.path() / ("out" + std::to_string(n++));
      auto got = produce(path, format, c.sec, c.codes, c.rows);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, bytes);
    }
  }
}

// A price type outside 0..19 fails where a price is written, and only there.
TEST(FlatFilesWriters, BadPriceTypeFailsOnlyWhereAPriceIsWritten) {
  TempDir dir;
  int n = 0;
  struct Case {
    std::int32_t price_type;
    std::string message;
  };
  const Case cases[] = {
      {20, "flatfile price_type 20 outside valid range [0, 19]"},
      {-1, "flatfile price_type -1 outside valid range [0, 19]"},
      {kI32Min, "flatfile price_type -2147483648 outside valid range [0, 19]"},
  };
  for (const Case& c : cases) {
    for (FlatFileFormat format :
         {FlatFileFormat::Csv, FlatFileFormat::Jsonl, FlatFileFormat::Json, FlatFileFormat::Html}) {
      SCOPED_TRACE(c.message + " / " + name_of(format));
      auto bad = produce(dir.path() / ("bad" + std::to_string(n++)), format, SecType::STOCK,
                         {kPriceType, kSize, kPrice}, {{stock("A"), {10, 1, 2}}, {stock("A"), {c.price_type, 1, 2}}});
      ASSERT_FALSE(bad.has_value());
      const auto* decode = bad.error().get_if<Error::Decode>();
      ASSERT_NE(decode, nullptr) << bad.error().to_string();
      EXPECT_TRUE(std::holds_alternative<vantrel::error::DecodeErrorKind::Codec>(decode->kind.value));
      EXPECT_EQ(decode->message, c.message);

      // The same rows with no price-like column are written.
      auto good = produce(dir.path() / ("good" + std::to_string(n++)), format, SecType::STOCK,
                          {kPriceType, kSize}, {{stock("A"), {c.price_type, 1}}});
      EXPECT_TRUE(good.has_value()) << good.error().to_string();
    }
  }
}

TEST(FlatFilesFormat, ParseNames) {
  const std::pair<std::string_view, FlatFileFormat> ok[] = {
      {"csv", FlatFileFormat::Csv},     {"CSV", FlatFileFormat::Csv},       {"Csv", FlatFileFormat::Csv},
      {"jsonl", FlatFileFormat::Jsonl}, {"NDJSON", FlatFileFormat::Jsonl},  {"ndjson", FlatFileFormat::Jsonl},
      {"json", FlatFileFormat::Json},   {"JsOn", FlatFileFormat::Json},     {"html", FlatFileFormat::Html},
      {"HTML", FlatFileFormat::Html},
  };
  for (const auto& [name, format] : ok) {
    auto got = format::parse_format(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, format) << name;
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"XLSX", R"(format must be csv, json, jsonl, ndjson or html, got "XLSX")"},
      {" csv", R"(format must be csv, json, jsonl, ndjson or html, got " csv")"},
      {"csv\n", R"(format must be csv, json, jsonl, ndjson or html, got "csv\n")"},
      {"", R"(format must be csv, json, jsonl, ndjson or html, got "")"},
      {"js\"on", R"(format must be csv, json, jsonl, ndjson or html, got "js\"on")"},
      {"htm", R"(format must be csv, json, jsonl, ndjson or html, got "htm")"},
  };
  for (const auto& [name, message] : bad) {
    auto got = format::parse_format(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), message);
  }
}

TEST(FlatFilesFormat, Extensions) {
  EXPECT_EQ(format::extension(FlatFileFormat::Csv), "csv");
  EXPECT_EQ(format::extension(FlatFileFormat::Jsonl), "jsonl");
  EXPECT_EQ(format::extension(FlatFileFormat::Json), "json");
  EXPECT_EQ(format::extension(FlatFileFormat::Html), "html");
  struct Case {
    FlatFileFormat format;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {FlatFileFormat::Csv, "out", "out.csv"},
      {FlatFileFormat::Csv, "out.txt", "out.txt"},
      {FlatFileFormat::Csv, "out.", "out."},
      {FlatFileFormat::Csv, ".hidden", ".hidden.csv"},
      {FlatFileFormat::Csv, ".hidden.x", ".hidden.x"},
      {FlatFileFormat::Csv, "dir/", "dir.csv"},
      {FlatFileFormat::Csv, "a/b/dir//", "a/b/dir.csv"},
      {FlatFileFormat::Csv, "a/b/./", "a/b.csv"},
      {FlatFileFormat::Csv, "a.d/out", "a.d/out.csv"},
      {FlatFileFormat::Csv, "/tmp/x/report.txt", "/tmp/x/report.txt"},
      {FlatFileFormat::Jsonl, "day", "day.jsonl"},
      {FlatFileFormat::Jsonl, "day.csv", "day.csv"},
      {FlatFileFormat::Json, "/abs/day", "/abs/day.json"},
      {FlatFileFormat::Html, "t", "t.html"},
      {FlatFileFormat::Csv, "", ""},
      {FlatFileFormat::Csv, "/", "/"},
      {FlatFileFormat::Csv, ".", "."},
      {FlatFileFormat::Csv, "./", "./"},
      {FlatFileFormat::Csv, "..", ".."},
      {FlatFileFormat::Csv, "a/..", "a/.."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format::ensure_extension(c.format, c.in).native(), c.out) << c.in << " " << name_of(c.format);
}

TEST(FlatFilesFormat, DecodePrice) {
  struct Case {
    std::int32_t raw;
    std::int32_t type;
    double value;
  };
  const Case cases[] = {
      {12345, 0, 0.0},           {kI32Min, 0, 0.0},        {12345, 8, 123.45},        {12345, 10, 12345.0},
      {12345, 1, 0.000012345},  {-5, 10, -5.0},           {7, 11, 70.0},             {kI32Max, 19, 2147483647e9},
      {kI32Min, 19, -2147483648e9}, {1, 9, 0.1},           {3, 5, 0.00003},
  };
  for (const Case& c : cases) {
    auto got = format::decode_price(c.raw, c.type);
    ASSERT_TRUE(got.has_value()) << c.raw << " " << c.type;
    EXPECT_EQ(*got, c.value) << c.raw << " " << c.type;
  }
  for (std::int32_t type : {20, 21, 255, kI32Max, -1, kI32Min}) {
    auto got = format::decode_price(1, type);
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().to_string(),
              "decode failed (codec: flatfile price_type " + std::to_string(type) +
                  " outside valid range [0, 19]): flatfile price_type " + std::to_string(type) +
                  " outside valid range [0, 19]");
    std::string out = "kept";
    EXPECT_FALSE(format::fmt_price_into(out, 1, type).has_value());
    EXPECT_EQ(out, "kept");
  }
}

TEST(FlatFilesFormat, NumberTexts) {
  struct Case {
    double value;
    std::string plain;
    std::string json;
  };
  const Case cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {150.0, "150", "150.0"},
      {152.5, "152.5", "152.5"},
      {123.45, "123.45", "123.45"},
      {-0.5, "-0.5", "-0.5"},
      {0.00012, "0.00012", "0.00012"},
      {1e-5, "0.00001", "0.00001"},
      {9.9e-6, "0.0000099", "9.9e-6"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {1e-9, "0.000000001", "1e-9"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {2147483647e9, "2147483647000000000", "2.147483647e18"},
      {-2147483648e9, "-2147483648000000000", "-2.147483648e18"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    std::string plain = "<";
    format::append_plain_number(plain, c.value);
    EXPECT_EQ(plain, "<" + c.plain) << c.plain;
    std::string json = "<";
    format::append_json_number(json, c.value);
    EXPECT_EQ(json, "<" + c.json) << c.json;
  }
  std::string nan;
  format::append_json_number(nan, std::numeric_limits<double>::quiet_NaN());
  format::append_json_number(nan, std::numeric_limits<double>::infinity());
  EXPECT_EQ(nan, "nullnull");

  std::string price;
  ASSERT_TRUE(format::fmt_price_into(price, 18525, 8).has_value());
  EXPECT_EQ(price, "185.25");
}

// The price text is the plain number of the decoded price for every type,
// at the edges of each scale and over a spread of values between them.
TEST(FlatFilesFormat, PriceTextIsThePlainNumberOfTheDecodedPrice) {
  std::vector<std::int32_t> raws = {0,      1,       -1,        5,         9,         10,        11,
                                    99,     100,     101,       120,       12345,     -12345,    18525,
                                    100000, 999999,  1000000,   999999999, 1000000000, 1000000001, kI32Max,
                                    kI32Min, kI32Min + 1, -1000000000, 2000000000, 1234567890, -987654321};
  std::uint32_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 1664525u + 1013904223u;
    raws.push_back(static_cast<std::int32_t>(state >> (i % 31)));
  }
  for (std::int32_t type = 0; type <= format::kMaxPriceType; ++type) {
    for (std::int32_t raw : raws) {
      auto value = format::decode_price(raw, type);
      ASSERT_TRUE(value.has_value());
      std::string plain;
      format::append_plain_number(plain, *value);
      std::string price;
      ASSERT_TRUE(format::fmt_price_into(price, raw, type).has_value());
      EXPECT_EQ(price, plain) << raw << " " << type;
      char text[format::kMaxPriceChars];
      const char* end = format::write_price(text, raw, type);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(std::string(static_cast<const char*>(text), end), plain) << raw << " " << type;
    }
  }
  char text[format::kMaxPriceChars];
  EXPECT_EQ(format::write_price(text, 1, 20), nullptr);
  EXPECT_EQ(format::write_price(text, 1, -1), nullptr);
}

TEST(FlatFilesWriters, Escapes) {
  const std::pair<std::string, std::string> html[] = {
      {"", ""},
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"\"q\"", "&quot;q&quot;"},
      {"<td>", "&lt;td&gt;"},
      {"it's", "it's"},
      {"&amp;", "&amp;amp;"},
      {"\xc3\xa9\n", "\xc3\xa9\n"},
  };
  for (const auto& [in, out] : html) {
    std::string s = "x";
    writer::append_html_escaped(s, in);
    EXPECT_EQ(s, "x" + out) << in;
  }
  const std::pair<std::string, std::string> json[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f\x20", 5), R"("\u0000\u0001\u000b\u001f ")"},
      {"\x7f\xc3\xa9\xe2\x82\xac", "\"\x7f\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& [in, out] : json) {
    std::string s = "x";
    writer::append_json_string(s, in);
    EXPECT_EQ(s, "x" + out) << in;
  }
  // Quoted only when the field holds a comma, a double quote, CR or LF.
  const std::pair<std::string, std::string> csv[] = {
      {"", ""},
      {"BRK.B", "BRK.B"},
      {"a b;'\t\\\x01\x7f\xc3\xa9", "a b;'\t\\\x01\x7f\xc3\xa9"},
      {"A,B\"C", "\"A,B\"\"C\""},
      {",", "\",\""},
      {"\"", "\"\"\"\""},
      {"\"\"", "\"\"\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {"\r\n", "\"\r\n\""},
  };
  for (const auto& [in, out] : csv) {
    std::string s = "x";
    writer::append_csv_field(s, in);
    EXPECT_EQ(s, "x" + out) << in;
  }
}

// Permission bits: 0600 while written, 0666 less the mask once finished.
TEST(FlatFilesWriters, FinalModeFollowsTheUmask) {
  TempDir dir;
  int n = 0;
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}, mode_t{0666}}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    const fs::path path = dir.path() / ("mode" + std::to_string(n++));
    auto sink = writer::RowSink::create(FlatFileFormat::Csv, path, SecType::STOCK, kinds({kSize}), std::nullopt);
    ASSERT_TRUE(sink.has_value()) << sink.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u & ~mask);
    ASSERT_TRUE(sink->write_header().has_value());
    ASSERT_TRUE(std::move(*sink).finish().has_value());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  }
}

TEST(FlatFilesWriters, CreationIsExclusiveAndReportsTheSystemError) {
  TempDir dir;
  const fs::path existing = dir.path() / "existing.csv";
  { std::ofstream(existing) << "keep"; }
  auto clash = writer::RowSink::create(FlatFileFormat::Json, existing, SecType::STOCK, kinds({}), std::nullopt);
  ASSERT_FALSE(clash.has_value());
  const auto* io = clash.error().get_if<Error::Io>();
  ASSERT_NE(io, nullptr) << clash.error().to_string();
  EXPECT_EQ(io->error.kind, vantrel::error::IoErrorKind::AlreadyExists);
  EXPECT_EQ(clash.error().to_string(), "IO error: " + vantrel::util::quoted(existing.native()) + ": File exists (os error 17)");
  EXPECT_EQ(slurp(existing), "keep");

  // A symbolic link in place of the file is not followed.
  const fs::path target = dir.path() / "target";
  const fs::path link = dir.path() / "link.csv";
  fs::create_symlink(target, link);
  auto via_link = writer::RowSink::create(FlatFileFormat::Csv, link, SecType::STOCK, kinds({}), std::nullopt);
  ASSERT_FALSE(via_link.has_value());
  EXPECT_FALSE(fs::exists(target));

  const fs::path nowhere = dir.path() / "no" / "such.html";
  auto missing = writer::RowSink::create(FlatFileFormat::Html, nowhere, SecType::STOCK, kinds({}), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<Error::Io>()->error.kind, vantrel::error::IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(),
            "IO error: " + vantrel::util::quoted(nowhere.native()) + ": No such file or directory (os error 2)");
}

// Output larger than the 1 MiB buffer, with a row larger than the whole
// buffer in the middle, comes out byte for byte.
TEST(FlatFilesWriters, OutputPastTheBufferIsComplete) {
  TempDir dir;
  const std::string huge(3 * writer::kOutputBufferBytes / 2, 'h');
  std::vector<Row> rows;
  std::string csv = "symbol,size\n";
  std::vector<std::string> objects;
  for (std::int32_t i = 0; i < 120000; ++i) {
    const std::string root = i == 70000 ? huge : "R" + std::to_string(i % 97);
    rows.push_back({stock(root), {i * 7 - 1000}});
    csv += root + "," + std::to_string(i * 7 - 1000) + "\n";
    objects.push_back("{\"size\":" + std::to_string(i * 7 - 1000) + ",\"symbol\":\"" + root + "\"}");
  }
  auto got_csv = produce(dir.path() / "big.csv", FlatFileFormat::Csv, SecType::STOCK, {kSize}, rows);
  ASSERT_TRUE(got_csv.has_value()) << got_csv.error().to_string();
  ASSERT_GT(got_csv->size(), 2 * writer::kOutputBufferBytes);
  EXPECT_TRUE(*got_csv == csv);
  auto got_json = produce(dir.path() / "big.json", FlatFileFormat::Json, SecType::STOCK, {kSize}, rows);
  ASSERT_TRUE(got_json.has_value()) << got_json.error().to_string();
  EXPECT_TRUE(*got_json == json_array(objects));
}

// Restricts the size of files this process may write, with SIGXFSZ ignored
// so that a write past it fails with EFBIG instead of killing the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// The system's text after the file's quoted path, the same I/O error in
// every format: a full disk is not the writer's fault.
TEST(FlatFilesWriters, WriteFailuresCarryThePathAndTheSystemText) {
  TempDir dir;
  const std::string big(600 * 1024, 'b');
  const std::vector<Row> rows = {{stock(big), {1}}, {stock(big), {2}}, {stock(big), {3}}};
  const std::string efbig = "File too large (os error 27)";
  int n = 0;
  for (FlatFileFormat format : {FlatFileFormat::Csv, FlatFileFormat::Html, FlatFileFormat::Jsonl, FlatFileFormat::Json}) {
    SCOPED_TRACE(name_of(format));
    const fs::path path = dir.path() / ("full" + std::to_string(n++));
    std::expected<std::string, Error> got = std::string();
    {
      ScopedFileSizeLimit limit(4096);
      got = produce(path, format, SecType::STOCK, {kSize}, rows);
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "IO error: " + vantrel::util::quoted(path.native()) + ": " + efbig);
    const auto* io = got.error().get_if<Error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.os_error, EFBIG);
    EXPECT_EQ(io->error.path, path.native());
  }

  // The trailer and the last buffered bytes fail at finish.
  for (FlatFileFormat format : {FlatFileFormat::Csv, FlatFileFormat::Json}) {
    SCOPED_TRACE(name_of(format));
    const fs::path path = dir.path() / ("tail" + std::to_string(n++));
    auto sink = writer::RowSink::create(format, path, SecType::STOCK, kinds({kSize}), std::nullopt);
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(sink->write_header().has_value());
    const std::vector<std::int32_t> values = {1};
    const IndexEntry e = stock(std::string(8192, 's'));
    ASSERT_TRUE(sink->write_row(writer::RawRow{e, values}).has_value());
    std::expected<void, Error> done;
    {
      ScopedFileSizeLimit limit(4096);
      done = std::move(*sink).finish();
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "IO error: " + vantrel::util::quoted(path.native()) + ": " + efbig);
  }
}

// The four writer types behind RowSink can also be used directly.
TEST(FlatFilesWriters, DirectSinks) {
  TempDir dir;
  const auto columns = kinds({kPriceType, kPrice});
  const std::vector<std::int32_t> values = {8, 18525};
  const IndexEntry e = option("SPY", 20240119, 475000, 'P');
  const writer::RawRow row{e, values};
  auto run = [&](auto sink) {
    ASSERT_TRUE(sink.has_value());
    EXPECT_TRUE(sink->write_header().has_value());
    EXPECT_TRUE(sink->write_row(row).has_value());
    EXPECT_TRUE(sink->write_row(row).has_value());
    EXPECT_TRUE(std::move(*sink).finish().has_value());
  };
  run(writer::CsvSink::create(dir.path() / "a", SecType::OPTION, columns, 0));
  run(writer::JsonlSink::create(dir.path() / "b", SecType::OPTION, columns, 0));
  run(writer::JsonArraySink::create(dir.path() / "c", SecType::OPTION, columns, 0));
  run(writer::HtmlSink::create(dir.path() / "d", SecType::OPTION, columns, 0));
  const std::string obj = R"({"expiration":20240119,"price":185.25,"right":"P","strike":475.0,"symbol":"SPY"})";
  EXPECT_EQ(slurp(dir.path() / "a"),
            "symbol,expiration,strike,right,price\nSPY,20240119,475,P,185.25\nSPY,20240119,475,P,185.25\n");
  EXPECT_EQ(slurp(dir.path() / "b"), obj + "\n" + obj + "\n");
  EXPECT_EQ(slurp(dir.path() / "c"), "[" + obj + "," + obj + "]");
  const std::string tr = "<tr><td>SPY</td><td>20240119</td><td>475</td><td>P</td><td>185.25</td></tr>\n";
  EXPECT_EQ(slurp(dir.path() / "d"), kHtmlOpen +
                                         "<th>symbol</th><th>expiration</th><th>strike</th><th>right</th>"
                                         "<th>price</th>" +
                                         kHtmlHeadEnd + tr + tr + kHtmlClose);
}

}  // namespace

}  // namespace flatfiles_writers_test
