// The two pull pipelines end to end against the fake flat-file service, and
// the blob builder (tests/peers/flatfile_blob.py) checked once against the
// decoder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flatfiles/datatype.hpp"
#include "flatfiles/decode.hpp"
#include "flatfiles/decoded.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/scratch.hpp"
#include "runtime/blocking.hpp"
#include "support/fake_flatfiles.hpp"
#include "support/flatfile_bytes.hpp"
#include "support/flatfiles_fixture.hpp"
#include "util/quote.hpp"

namespace vantrel::flatfiles::flatfiles_pipeline_test {
namespace {

using nlohmann::json;
using namespace test::flatfile;  // NOLINT: the fixture vocabulary
using types::ReqType;
using types::SecType;
namespace fs = std::filesystem;

mode_t current_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// The rows a decoder must give for a blob, as the builder described them.
void expect_rows_match(const decoded_row::DecodedFlatFile& got, const json& expected) {
  std::vector<datatype::DataType> columns;
  for (const auto& c : expected["codes"]) columns.push_back(datatype::DataType::from_code(c.get<std::uint32_t>()));
  std::optional<std::size_t> pt_col;
  if (!expected["price_type_col"].is_null()) pt_col.emplace(expected["price_type_col"].get<std::size_t>());
  std::vector<std::string> names;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (pt_col && k == *pt_col) continue;
    names.push_back(columns[k].name());
  }
  EXPECT_EQ(*got.column_names, names);
  const json& rows = expected["rows"];
  ASSERT_EQ(got.rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const json& want = rows[i];
    const auto& row = got.rows[i];
    EXPECT_EQ(row.symbol, want["symbol"].get<std::string>());
    if (want["expiration"].is_null()) {
      EXPECT_FALSE(row.expiration.has_value());
      EXPECT_FALSE(row.strike.has_value());
      EXPECT_FALSE(row.right.has_value());
    } else {
      EXPECT_EQ(row.expiration, want["expiration"].get<std::int32_t>());
      EXPECT_EQ(row.strike, want["strike"].get<std::int32_t>() / 1000.0);
      EXPECT_EQ(row.right, want["right"].get<std::string>()[0]);
    }
    const auto raw = want["raw"].get<std::vector<std::int32_t>>();
    std::vector<decoded_row::FlatFileValue> values;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (pt_col && k == *pt_col) continue;
      if (pt_col && columns[k].is_price_like()) {
        values.push_back({decoded_row::FlatFileValue::Price{*format::decode_price(raw[k], raw[*pt_col])}});
      } else {
        values.push_back({decoded_row::FlatFileValue::Int{raw[k]}});
      }
    }
    EXPECT_EQ(row.values, values);
  }
}

// The builder's files decode to exactly the rows it says they hold.
TEST(FlatFileBlob, BuilderAgreesWithDecoder) {
  test::flatfile::TempDir dir;
  for (const std::string preset : {"stock", "option", "plain", "big"}) {
    SCOPED_TRACE(preset);
    const fs::path file = dir.path() / (preset + ".raw");
    const json expected = test::build_flatfile_blob(preset, file);
    const SecType sec = expected["sec"] == "OPTION" ? SecType::OPTION : SecType::STOCK;
    auto decoded = decode::decode_to_memory(file, sec);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    expect_rows_match(*decoded, expected);
  }
}

class FlatFilesPipeline : public test::FakeFlatFilesSuite {
 protected:
  static void SetUpTestSuite() {
    FakeFlatFilesSuite::SetUpTestSuite();
    blobs_ = new test::flatfile::TempDir();
    for (const std::string preset : {"stock", "option"}) {
      expected_[preset] = test::build_flatfile_blob(preset, blobs_->path() / (preset + ".raw"));
    }
  }
  static void TearDownTestSuite() {
    FakeFlatFilesSuite::TearDownTestSuite();
    delete blobs_;
  }

  static fs::path blob(const std::string& preset) { return blobs_->path() / (preset + ".raw"); }
  static json file_step(const std::string& preset, json extra = json::object()) {
    json step = {{"op", "file"}, {"path", blob(preset).string()}, {"chunk", 37}};
    for (auto it = extra.begin(); it != extra.end(); ++it) step[it.key()] = it.value();
    return step;
  }

  static asio::awaitable<std::expected<decoded_row::DecodedFlatFile, error::Error>> rows_op(
      config::flatfiles::FlatFilesConfig cfg, SecType sec, ReqType req, std::string date) {
    auto op = decoded::flatfile_request_decoded_with_config(test::flatfile_test_credentials(), cfg, sec, req,
                                                            std::move(date));
    co_return co_await std::move(op);
  }
  static asio::awaitable<std::expected<fs::path, error::Error>> file_op(config::flatfiles::FlatFilesConfig cfg,
                                                                       SecType sec, ReqType req, std::string date,
                                                                       fs::path path, format::FlatFileFormat fmt) {
    auto op = decoded::flatfile_request_with_config(test::flatfile_test_credentials(), cfg, sec, req, std::move(date),
                                                    std::move(path), fmt);
    co_return co_await std::move(op);
  }

  // A private directory for TMPDIR and one for outputs.
  test::flatfile::TempDir tmp_;
  test::flatfile::TempDir out_;
  test::ScopedTmpdir tmpdir_{tmp_.path()};

  static test::flatfile::TempDir* blobs_;
  static std::map<std::string, json> expected_;
};

test::flatfile::TempDir* FlatFilesPipeline::blobs_ = nullptr;
std::map<std::string, json> FlatFilesPipeline::expected_;

TEST_F(FlatFilesPipeline, RowsRoadEndToEnd) {
  struct Case {
    std::string preset;
    SecType sec;
    ReqType req;
  };
  for (const Case& c : {Case{"stock", SecType::STOCK, ReqType::TRADE_QUOTE}, Case{"option", SecType::OPTION, ReqType::EOD}}) {
    SCOPED_TRACE(c.preset);
    fake_->reset();
    fake_->script(json::array({serve({file_step(c.preset)})}));
    auto r = runtime::run_blocking(rows_op(fast_config(), c.sec, c.req, "20240102"));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    expect_rows_match(*r, expected_[c.preset]);
    EXPECT_TRUE(names_in(tmp_.path()).empty());
    const auto req = fake_->connections()[0]["requests"][0]["fields"];
    EXPECT_EQ(req["SEC"], std::string(types::to_string(c.sec)));
    EXPECT_EQ(req["REQ"], std::to_string(types::code(c.req)));
  }
}

TEST_F(FlatFilesPipeline, FileRoadEndToEnd) {
  struct Case {
    std::string given;
    format::FlatFileFormat fmt;
    std::string final_name;
  };
  const std::vector<Case> cases = {
      {"out.csv", format::FlatFileFormat::Csv, "out.csv"},
      {"data", format::FlatFileFormat::Jsonl, "data.jsonl"},
      {"report.txt", format::FlatFileFormat::Csv, "report.txt"},
      {"deep/er/table", format::FlatFileFormat::Html, "deep/er/table.html"},
      {"arr", format::FlatFileFormat::Json, "arr.json"},
  };
  const mode_t want_mode = 0666 & ~current_umask();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    fake_->reset();
    fake_->script(json::array({serve({file_step("stock")})}));
    auto r = runtime::run_blocking(
        file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102", out_.path() / c.given, c.fmt));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, out_.path() / c.final_name);
    // The same output as decoding the blob locally.
    const fs::path reference = tmp_.path() / ("reference." + std::string(format::extension(c.fmt)));
    ASSERT_TRUE(decode::decode_to_file(blob("stock"), SecType::STOCK, reference, c.fmt).has_value());
    EXPECT_EQ(test::flatfile::read_text(*r), test::flatfile::read_text(reference));
    fs::remove(reference);
    EXPECT_EQ(mode_of(*r), want_mode);
    EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{c.final_name});
    EXPECT_TRUE(names_in(tmp_.path()).empty());
    fs::remove_all(out_.path() / fs::path(c.final_name).begin()->string());
  }
}

// A path with nothing to name the output file by, or with a NUL byte that
// the system would cut it at, is refused after the request's own checks and
// before anything is created or contacted; "dir/" still names the file
// dir.csv.
TEST_F(FlatFilesPipeline, APathNamingNoFileIsRefusedBeforeAnyConnection) {
  const std::string root = out_.path().native();
  const std::string nul(1, '\0');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "names no file"},
      {"/", "names no file"},
      {"//", "names no file"},
      {".", "names no file"},
      {"..", "names no file"},
      {"./", "names no file"},
      {root + "/..", "names no file"},
      {root + "/sub/../", "names no file"},
      {root + "/sub" + nul + "/x.csv", "holds a NUL byte"},
      {root + "/x.csv" + nul, "holds a NUL byte"},
      {root + "/x" + nul + ".csv", "holds a NUL byte"},
      {nul, "holds a NUL byte"},
      {root + "/" + nul + "/..", "holds a NUL byte"},
  };
  for (const auto& [given, reason] : refused) {
    SCOPED_TRACE(util::quoted(given));
    auto r = runtime::run_blocking(
        file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102", given, format::FlatFileFormat::Csv));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tag(r.error()), "invalid flatfiles.path: output path " + util::quoted(given) + " " + reason);
  }
  // The date is checked first.
  auto bad_date = runtime::run_blocking(
      file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "2024", "", format::FlatFileFormat::Csv));
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_TRUE(tag(bad_date.error()).starts_with("invalid flatfiles.date")) << tag(bad_date.error());
  EXPECT_TRUE(fake_->connections().empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));
  EXPECT_TRUE(names_in(tmp_.path()).empty());

  EXPECT_TRUE(format::names_a_file("dir/"));
  EXPECT_EQ(format::ensure_extension(format::FlatFileFormat::Csv, "dir/"), fs::path("dir.csv"));
}

TEST_F(FlatFilesPipeline, ScratchNames) {
  EXPECT_EQ(decoded::memory_scratch_path(SecType::OPTION, ReqType::TRADE_QUOTE, "20240102", "H"),
            tmp_.path() / "vantrel-flatfiles-OPTION-207-20240102.H.raw");
  EXPECT_EQ(decoded::file_scratch_path("d/out.csv", format::FlatFileFormat::Csv, "H"), fs::path("d/out.csv.H.raw"));
  EXPECT_EQ(decoded::file_scratch_path("data.jsonl", format::FlatFileFormat::Jsonl, "H"), fs::path("data.jsonl.H.raw"));
  EXPECT_EQ(decoded::file_scratch_path("report.txt", format::FlatFileFormat::Csv, "H"), fs::path("report.csv.H.raw"));
}

// Names that leave no room for a tail keep their start and a hash of the
// whole name, within the file system's limit and apart from each other.
TEST_F(FlatFilesPipeline, NamesBesideALongNameFitTheFileSystem) {
  const std::string tail = "." + std::string(32, 'f') + ".tmp";
  EXPECT_EQ(scratch::name_beside("d/day.csv", tail), fs::path("d/day.csv" + tail));
  const std::string fits(scratch::kNameMax - tail.size(), 'a');
  EXPECT_EQ(scratch::name_beside("d/" + fits, tail), fs::path("d/" + fits + tail));

  // A two-byte character across the cut is left out whole.
  const std::string accented = std::string(200, 'a') + "\xc3\xa9" + std::string(52, 'b') + ".csv";
  for (const std::string& name : {std::string(251, 'a') + ".csv", std::string(250, 'a') + "b.csv", accented}) {
    SCOPED_TRACE(name.size());
    const fs::path got = scratch::name_beside("d/" + name, tail);
    EXPECT_EQ(got.parent_path(), fs::path("d"));
    const std::string file = got.filename().native();
    EXPECT_LE(file.size(), scratch::kNameMax);
    EXPECT_TRUE(file.ends_with(tail)) << file;
    EXPECT_EQ(name.compare(0, 180, file, 0, 180), 0) << file;
    EXPECT_EQ(file.find("\xc3"), file.find("\xc3\xa9"));
    if (const auto at = file.find('\xc3'); at != std::string::npos) {
      EXPECT_EQ(file.at(at + 1), '\xa9');
    }
  }
  EXPECT_NE(scratch::name_beside("d/" + std::string(251, 'a') + ".csv", tail),
            scratch::name_beside("d/" + std::string(250, 'a') + "b.csv", tail));
  // Made on the disk: the file system takes it.
  const fs::path real = scratch::name_beside(out_.path() / (std::string(251, 'a') + ".csv"), tail);
  { std::ofstream(real) << "x"; }
  EXPECT_TRUE(fs::exists(real));
}

// Failures leave neither scratch nor partial files, and an existing output
// stays as it was.
TEST_F(FlatFilesPipeline, FailuresLeaveNothingBehind) {
  const fs::path out = out_.path() / "out.csv";
  { std::ofstream(out) << "previous"; }

  // A bad date: nothing is created and nothing is contacted.
  auto bad = runtime::run_blocking(
      file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "2024010", out_.path() / "new" / "x.csv",
              format::FlatFileFormat::Csv));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(tag(bad.error()), "invalid flatfiles.date: date \"2024010\" must be YYYYMMDD digits");
  auto bad_rows = runtime::run_blocking(rows_op(fast_config(), SecType::INDEX, ReqType::EOD, "20240102"));
  ASSERT_FALSE(bad_rows.has_value());
  EXPECT_EQ(tag(bad_rows.error()), "invalid flatfiles.dataset: flat-file service does not serve index eod");
  EXPECT_TRUE(fake_->connections().empty());
  EXPECT_FALSE(fs::exists(out_.path() / "new"));

  // A download cut after some chunks.
  fake_->script(json::array({serve({file_step("stock", {{"end", false}}), {{"op", "abort"}}}),
                             serve({file_step("stock", {{"end", false}}), {{"op", "abort"}}})}));
  auto cut = runtime::run_blocking(file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102", out,
                                           format::FlatFileFormat::Csv));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(tag(cut.error()).starts_with("other: FLATFILES unavailable: stream truncated after ")) << tag(cut.error());
  auto cut_rows = runtime::run_blocking(rows_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102"));
  ASSERT_FALSE(cut_rows.has_value());

  // A malformed file: the decoder's error, unchanged.
  const std::string blob_bytes = test::flatfile::read_text(blob("stock"));
  const std::string broken_hex = [&] {
    std::string hex;
    for (std::size_t i = 0; i + 1 < blob_bytes.size(); ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>(blob_bytes[i]));
    return hex;
  }();
  // The blob has trailing bytes; cutting the header's announced total short
  // needs more than one byte gone: drop 40.
  const std::string short_hex = broken_hex.substr(0, broken_hex.size() - 80);
  fake_->reset();
  fake_->script(json::array({serve({{{"op", "file"}, {"hex", short_hex}}}), serve({{{"op", "file"}, {"hex", short_hex}}})}));
  auto malformed = runtime::run_blocking(file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102", out,
                                                 format::FlatFileFormat::Csv));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(tag(malformed.error()).starts_with("internal: flatfiles: blob truncated")) << tag(malformed.error());
  auto malformed_rows = runtime::run_blocking(rows_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102"));
  ASSERT_FALSE(malformed_rows.has_value());
  EXPECT_EQ(tag(malformed_rows.error()), tag(malformed.error()));

  EXPECT_EQ(test::flatfile::read_text(out), "previous");
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"out.csv"});
  EXPECT_TRUE(names_in(tmp_.path()).empty());
}

// Cancelling a pull while it downloads removes every scratch and temporary
// file at once.
TEST_F(FlatFilesPipeline, CancellationRemovesScratch) {
  for (const bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "rows" : "file");
    fake_->reset();
    fake_->script(json::array({serve({file_step("stock", {{"chunks", {10}}, {"end", false}}), {{"op", "stall"}}})}));
    const fs::path watched = rows ? tmp_.path() : out_.path();
    std::size_t seen = 0;
    std::vector<mode_t> modes;
    auto interrupt = [&]() -> std::optional<error::Error> {
      // The scratch reservation and the driver's temporary file both exist
      // (beside their owner's lock).
      auto names = names_in(watched);
      std::erase_if(names, [](const std::string& n) { return !scratch::tag_of_lock(n).empty(); });
      if (names.size() >= 2 && seen < 2) {
        for (const auto& n : names) modes.push_back(mode_of(watched / n));
      }
      seen = std::max(seen, names.size());
      if (seen < 2) return std::nullopt;
      return error::Error::Io{error::IoError{error::IoErrorKind::Interrupted, "test cancel"}};
    };
    if (rows) {
      auto r = runtime::run_blocking(rows_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102"), interrupt);
      ASSERT_FALSE(r.has_value());
    } else {
      auto r = runtime::run_blocking(file_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102",
                                             out_.path() / "o.csv", format::FlatFileFormat::Csv),
                                     interrupt);
      ASSERT_FALSE(r.has_value());
    }
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(modes, std::vector<mode_t>(2, 0600));
    EXPECT_TRUE(names_in(tmp_.path()).empty());
    EXPECT_TRUE(names_in(out_.path()).empty());
  }
}

// Two pulls of the same day at once use different scratch files and both
// succeed.
TEST_F(FlatFilesPipeline, ConcurrentPullsOfTheSameDay) {
  fake_->script(json::array({serve({file_step("stock", {{"delay", 0.01}})}), serve({file_step("stock", {{"delay", 0.01}})})}));
  auto both = []() -> asio::awaitable<std::expected<std::size_t, error::Error>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = rows_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102");
    auto b = rows_op(fast_config(), SecType::STOCK, ReqType::TRADE_QUOTE, "20240102");
    auto joined = std::move(a) && std::move(b);
    auto [ra, rb] = co_await std::move(joined);
    if (!ra) co_return std::unexpected(std::move(ra.error()));
    if (!rb) co_return std::unexpected(std::move(rb.error()));
    co_return ra->rows.size() + rb->rows.size();
  };
  auto r = runtime::run_blocking(both());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, 2 * expected_["stock"]["rows"].size());
  EXPECT_TRUE(names_in(tmp_.path()).empty());
  const json conns = fake_->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0]["requests"][0]["id"], conns[1]["requests"][0]["id"]);
}

}  // namespace
}  // namespace vantrel::flatfiles::flatfiles_pipeline_test
