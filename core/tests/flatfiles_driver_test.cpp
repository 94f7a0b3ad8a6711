// The flat-file download driver against the fake flat-file service over
// real TLS: host walk, retries, transfer frames, limits, and what is left on
// disk after every way out.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "flatfiles/download.hpp"
#include "flatfiles/index.hpp"
#include "util/progress.hpp"
#include "runtime/blocking.hpp"
#include "support/fake_flatfiles.hpp"
#include "support/flatfile_bytes.hpp"
#include "support/flatfiles_fixture.hpp"

namespace vantrel::flatfiles::flatfiles_driver_test {
namespace {

using nlohmann::json;
using namespace test::flatfile;  // NOLINT: the fixture vocabulary
using types::ReqType;
using types::SecType;
namespace fs = std::filesystem;

constexpr std::string_view kDate = "20240102";

std::string truncated(std::uint64_t bytes) {
  return fmt::format("other: FLATFILES unavailable: stream truncated after {} bytes", bytes);
}

class FlatFilesDriver : public test::FakeFlatFilesSuite {
 protected:
  static void SetUpTestSuite() {
    FakeFlatFilesSuite::SetUpTestSuite();
    blob_dir_ = new test::flatfile::TempDir();
    blob_path_ = new fs::path(blob_dir_->path() / "stock.raw");
    test::build_flatfile_blob("stock", *blob_path_);
    blob_ = new std::string(test::flatfile::read_text(*blob_path_));
  }
  static void TearDownTestSuite() {
    FakeFlatFilesSuite::TearDownTestSuite();
    delete blob_path_;
    delete blob_;
    delete blob_dir_;
  }

  static asio::awaitable<std::expected<fs::path, error::Error>> run(config::flatfiles::FlatFilesConfig cfg, SecType sec,
                                                                   ReqType req, std::string date, fs::path dest,
                                                                   util::progress::CounterPtr progress = nullptr) {
    auto op = download::flatfile_request_raw_with_config(test::flatfile_test_credentials(), cfg, sec, req,
                                                         std::move(date), std::move(dest), std::move(progress));
    co_return co_await std::move(op);
  }

  std::expected<fs::path, error::Error> pull(const fs::path& dest, config::flatfiles::FlatFilesConfig cfg = fast_config(),
                                             runtime::Interrupt interrupt = {},
                                             util::progress::CounterPtr progress = nullptr) {
    return runtime::run_blocking(
        run(cfg, SecType::STOCK, ReqType::TRADE_QUOTE, std::string(kDate), dest, std::move(progress)),
        std::move(interrupt));
  }

  // A pull with a progress counter, read between the wait's slices (as the
  // Python layer reads it) and once more at the end.
  std::vector<util::progress::Counter::Snapshot> watched_pull(const fs::path& dest, config::flatfiles::FlatFilesConfig cfg,
                                                              std::expected<fs::path, error::Error>& result) {
    auto counter = std::make_shared<util::progress::Counter>(util::progress::Unit::Bytes);
    std::vector<util::progress::Counter::Snapshot> seen;
    result = pull(dest, cfg, [&]() -> std::optional<error::Error> {
      seen.push_back(counter->read());
      return std::nullopt;
    }, counter);
    seen.push_back(counter->read());
    return seen;
  }

  static json file_step(json extra = json::object()) {
    json step = {{"op", "file"}, {"path", blob_path_->string()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) step[it.key()] = it.value();
    return step;
  }

  test::flatfile::TempDir dir_;
  test::ScopedTmpdir tmpdir_{dir_.path()};

  static test::flatfile::TempDir* blob_dir_;
  static fs::path* blob_path_;
  static std::string* blob_;
};

test::flatfile::TempDir* FlatFilesDriver::blob_dir_ = nullptr;
fs::path* FlatFilesDriver::blob_path_ = nullptr;
std::string* FlatFilesDriver::blob_ = nullptr;

TEST(FlatFilesDriverPure, RequestPayloadAndIds) {
  EXPECT_EQ(download::build_flat_file_payload(1, SecType::OPTION, ReqType::TRADE_QUOTE, "20240102"),
            "MSG_CODE=217&id=1&start_date=20240102&REQ=207&SEC=OPTION&rth=true&ivl=0");
  EXPECT_EQ(download::build_flat_file_payload(18446744073709551615ULL, SecType::STOCK, ReqType::EOD, "x"),
            "MSG_CODE=217&id=18446744073709551615&start_date=x&REQ=1&SEC=STOCK&rth=true&ivl=0");
  const auto a = download::next_request_id();
  const auto b = download::next_request_id();
  EXPECT_GT(b, a);
}

TEST(FlatFilesDriverPure, ClassifyStreamFrame) {
  struct Case {
    std::uint16_t code;
    std::int64_t id;
    std::string payload;
    std::optional<download::FrameAction> action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {217, 9, "abc", download::FrameAction::Data, ""},
      {218, 9, "zzz", download::FrameAction::End, ""},
      {217, 8, "", std::nullopt, "internal: flatfiles: unexpected response id=8 (expected 9) msg=217"},
      {218, -1, "", std::nullopt, "internal: flatfiles: unexpected response id=-1 (expected 9) msg=218"},
      {100, 1234, "x", download::FrameAction::Skip, ""},
      {101, 0, "no such file", std::nullopt, "other: FLATFILES unavailable: FLAT_FILE request rejected: no such file"},
      {101, 0, "bad \xff", std::nullopt, "other: FLATFILES unavailable: FLAT_FILE request rejected: bad \xEF\xBF\xBD"},
      {102, 0, std::string("\x00\x0c", 2), std::nullopt, auth_rejected(12)},
      {102, 0, "", std::nullopt, auth_rejected(65535)},
      {4, 9, "", std::nullopt, "internal: flatfiles: unexpected msg=4 during FLAT_FILE stream"},
      {0, 9, "", std::nullopt, "internal: flatfiles: unexpected msg=0 during FLAT_FILE stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    framing::FlatFrame f;
    f.msg_code = c.code;
    f.request_id = c.id;
    f.payload.assign(c.payload.begin(), c.payload.end());
    auto r = download::classify_stream_frame(f, 9, 0);
    ASSERT_EQ(r.has_value(), c.action.has_value());
    if (c.action) {
      EXPECT_EQ(*r, *c.action);
    } else {
      EXPECT_EQ(tag(r.error()), c.error);
    }
  }
}

// The file arrives cut into frames of many sizes and lands at dest whole.
TEST_F(FlatFilesDriver, DownloadsWholeFileInAnyFraming) {
  const std::vector<json> framings = {
      json::object(),
      {{"chunk", 1}},
      {{"chunks", {7, 100, 3}}},
      {{"chunks", {0x10000}}},
  };
  for (const auto& framing : framings) {
    SCOPED_TRACE(framing.dump());
    fake_->reset();
    fake_->script(json::array({serve({{{"op", "ignored"}, {"id", 99}}, file_step(framing)})}));
    const fs::path dest = dir_.path() / "sub" / "dir" / "out.raw";
    auto r = pull(dest);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, dest);
    EXPECT_EQ(test::flatfile::read_text(dest), *blob_);
    EXPECT_EQ(mode_of(dest), 0600u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"sub/dir/out.raw"});
    const json conns = fake_->connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(conns[0]["requests"].size(), 1u);
    const json& req = conns[0]["requests"][0];
    EXPECT_EQ(req["header_id"], req["id"]);
    EXPECT_EQ(req["text"], fmt::format("MSG_CODE=217&id={}&start_date=20240102&REQ=207&SEC=STOCK&rth=true&ivl=0",
                                       req["id"].get<std::uint64_t>()));
    fs::remove_all(dir_.path() / "sub");
  }
}

// A watched download counts the bytes as they land, in any framing (the
// header cut anywhere included), learns the length from the header, never
// goes back (not even for a retry, which starts again from zero) and ends
// with both at the file's size. Frames spaced out make the wait read the
// counter between them. Bytes whose header does not parse (the download
// does not judge them: the decode does) declare no length, and the size is
// known only once the download has ended well.
TEST_F(FlatFilesDriver, ProgressCountsBytesAndLearnsTheSize) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob_->data());
  const auto header = index::parse_header({bytes, blob_->size()});
  ASSERT_TRUE(header.has_value());
  const std::uint64_t declared = *index::declared_size(*header);
  ASSERT_LE(declared, blob_->size());
  const std::string unparsed(1000, '\xff');
  ASSERT_FALSE(index::parse_header({reinterpret_cast<const std::uint8_t*>(unparsed.data()), unparsed.size()}));
  std::string unparsed_hex;
  for (const unsigned char c : unparsed) unparsed_hex += fmt::format("{:02x}", c);
  struct Case {
    const char* name;
    json script;
    const std::string& body;
    std::uint64_t declared;  // the body's size for bytes that declare none
  };
  const std::vector<Case> cases = {
      {"one frame", json::array({serve({file_step()})}), *blob_, declared},
      {"bytes one by one", json::array({serve({file_step({{"chunk", 1}})})}), *blob_, declared},
      {"the header cut, frames spaced out",
       json::array({serve({file_step({{"chunks", {3, 2, 30, 1 << 20}}, {"delay", 0.05}})})}), *blob_, declared},
      {"a retry after 100 bytes",
       json::array({serve({file_step({{"chunks", {100}}, {"end", false}}), {{"op", "abort"}}}),
                    serve({file_step({{"chunks", {40}}})})}),
       *blob_, declared},
      {"a header that does not parse, frames spaced out",
       json::array({serve({{{"op", "file"}, {"hex", unparsed_hex}, {"chunk", 100}, {"delay", 0.01}}})}), unparsed,
       unparsed.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->script(c.script);
    const fs::path dest = dir_.path() / "out.raw";
    std::expected<fs::path, error::Error> r;
    const auto seen = watched_pull(dest, fast_config(3), r);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(test::flatfile::read_text(dest), c.body);
    ASSERT_FALSE(seen.empty());
    const std::uint64_t size = c.body.size();
    EXPECT_EQ(seen.back().done, size);
    EXPECT_EQ(seen.back().total, size);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].unit, util::progress::Unit::Bytes);
      // The length the header declares, until more than that has come (the
      // bytes after DATA, which the decode ignores).
      const std::uint64_t shown = seen[i].done > c.declared ? seen[i].done : c.declared;
      EXPECT_TRUE(seen[i].total == util::progress::kUnknown || seen[i].total == shown) << seen[i].total;
      EXPECT_LE(seen[i].done, size);
      if (i > 0) {
        EXPECT_GE(seen[i].done, seen[i - 1].done);
      }
    }
    fs::remove(dest);
  }
}

// The length is known as soon as the header is in, long before the end:
// the peer sends the header and a few bytes more in small frames, then
// nothing, and the wait stops the pull once it reads the length.
TEST_F(FlatFilesDriver, ProgressKnowsTheSizeOnceTheHeaderIsIn) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob_->data());
  const auto header = index::parse_header({bytes, blob_->size()});
  ASSERT_TRUE(header.has_value());
  const std::uint64_t declared = *index::declared_size(*header);
  const std::string head = blob_->substr(0, header->index_offset + 10);
  std::string hex;
  for (const unsigned char c : head) hex += fmt::format("{:02x}", c);
  fake_->script(json::array({serve({{{"op", "file"}, {"hex", hex}, {"chunk", 3}, {"end", false}}, {{"op", "stall"}}})}));
  auto counter = std::make_shared<util::progress::Counter>(util::progress::Unit::Bytes);
  std::optional<util::progress::Counter::Snapshot> seen;
  auto r = pull(dir_.path() / "out.raw", fast_config(), [&]() -> std::optional<error::Error> {
    if (counter->read().total == util::progress::kUnknown) return std::nullopt;
    seen = counter->read();
    return error::Error::config_internal("seen");
  }, counter);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->total, declared);
  EXPECT_LE(seen->done, head.size());
  EXPECT_GE(seen->done, header->index_offset);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{});
}

TEST_F(FlatFilesDriver, EndAsFirstFrameGivesEmptyFileAndReplacesExisting) {
  const fs::path dest = dir_.path() / "out.raw";
  { std::ofstream(dest) << "old content"; }
  fake_->script(json::array({serve({{{"op", "end"}}})}));
  auto r = pull(dest);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.raw"});
}

// Failures of the transfer: the exact error, how many connections were
// made (retries), and that neither a temporary file nor dest is left.
TEST_F(FlatFilesDriver, TransferFailures) {
  struct Case {
    std::string name;
    json script;  // used for every connection
    std::uint32_t attempts;
    std::string error;
    std::size_t connections;
  };
  const json stall = {{"op", "stall"}};
  const std::vector<Case> cases = {
      {"rejected", serve({{{"op", "rejected"}, {"text", "no file for that day"}}, stall}), 3,
       "other: FLATFILES unavailable: FLAT_FILE request rejected: no file for that day", 1},
      {"wrong id", serve({{{"op", "frame"}, {"code", 217}, {"hex", "00"}, {"id", 424242}}, stall}), 3, "", 1},
      {"disconnected 0", serve({{{"op", "disconnected"}, {"reason", 0}}, stall}), 3, auth_rejected(0), 1},
      {"disconnected 4 is retried", serve({{{"op", "disconnected"}, {"reason", 4}}, stall}), 2, auth_rejected(4), 2},
      {"late login reply", serve({{{"op", "connected"}}, stall}), 3,
       "internal: flatfiles: unexpected msg=4 during FLAT_FILE stream", 1},
      {"three frames then closed",
       serve({{{"op", "file"}, {"hex", std::string(120, 'a')}, {"chunks", {10, 20, 30}}, {"end", false}},
              {{"op", "sleep"}, {"seconds", 0.05}}, {{"op", "abort"}}}),
       2, truncated(60), 2},
      {"closed before any data", serve({{{"op", "abort"}}}), 2, "io UnexpectedEof: early eof", 2},
      {"zero attempts mean one", serve({{{"op", "abort"}}}), 0, "io UnexpectedEof: early eof", 1},
      {"cut inside a data header",
       serve({{{"op", "cut"}, {"after", 14 + 5 + 9}, {"steps", json::array({file_step({{"chunk", 5}})})}}}), 1,
       truncated(5), 1},
      {"oversized data frame", serve({{{"op", "header"}, {"code", 217}, {"length", 67108865}}, stall}), 3,
       "internal: flatfiles: server frame size 67108865 exceeds 67108864", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->set_default(c.script);
    const fs::path dest = dir_.path() / "out.raw";
    auto r = pull(dest, fast_config(c.attempts));
    ASSERT_FALSE(r.has_value());
    if (c.name == "wrong id") {
      EXPECT_EQ(tag(r.error()).substr(0, 47), "internal: flatfiles: unexpected response id=424");
    } else {
      EXPECT_EQ(tag(r.error()), c.error);
    }
    EXPECT_EQ(fake_->connections().size(), c.connections);
    EXPECT_TRUE(names_in(dir_.path()).empty()) << names_in(dir_.path()).front();
  }
}

TEST_F(FlatFilesDriver, ExistingDestSurvivesFailure) {
  const fs::path dest = dir_.path() / "out.raw";
  { std::ofstream(dest) << "old content"; }
  fake_->script(json::array({serve({file_step({{"chunks", {10}}, {"end", false}}), {{"op", "abort"}}})}));
  auto r = pull(dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(test::flatfile::read_text(dest), "old content");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.raw"});
}

// A retried download sends a new request id each time and succeeds.
TEST_F(FlatFilesDriver, TruncationIsRetriedWithANewRequestId) {
  fake_->script(json::array({serve({file_step({{"chunks", {10}}, {"end", false}}), {{"op", "abort"}}}),
                             serve({file_step({{"chunks", {100}}})})}));
  const fs::path dest = dir_.path() / "out.raw";
  auto r = pull(dest, fast_config(3));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(test::flatfile::read_text(dest), *blob_);
  const json conns = fake_->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0]["requests"][0]["id"], conns[1]["requests"][0]["id"]);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.raw"});
}

// The host walk: which entries are tried, and which error ends an attempt.
TEST_F(FlatFilesDriver, HostWalk) {
  struct Case {
    std::string name;
    std::vector<std::string> walk;
    json scripts;                         // queued, by listener
    std::uint32_t attempts;
    std::optional<std::string> error;     // nullopt: success
    std::vector<std::string> listeners;   // TLS connections made, in order
  };
  const json ok = serve({file_step()});
  const json stall = {{"op", "stall"}};
  const std::vector<Case> cases = {
      {"past refused and foreign", {"refused", "foreign", "b", "c"}, json::array({{{"listener", "b"}, {"steps", ok}}}), 1,
       std::nullopt, {"foreign", "b"}},
      {"past a transient login refusal", {"a", "b", "c", "d"},
       json::array({{{"listener", "a"}, {"steps", json::array({{{"op", "login"}}, {{"op", "disconnected"}, {"reason", 15}}, stall})}},
                    {{"listener", "b"}, {"steps", ok}}}),
       1, std::nullopt, {"a", "b"}},
      {"terminal refusal ends walk and retries",
       {"a", "b", "c", "d"},
       json::array({{{"listener", "a"}, {"steps", json::array({{{"op", "login"}}, {{"op", "disconnected"}, {"reason", 0}}, stall})}}}),
       3, auth_rejected(0), {"a"}},
      {"ordinal 12 ends the walk but is retried",
       {"a", "b", "c", "d"},
       json::array({{{"listener", "a"}, {"steps", json::array({{{"op", "login"}}, {{"op", "disconnected"}, {"hex", "000c"}}, stall})}},
                    {{"listener", "a"}, {"steps", json::array({{{"op", "login"}}, {{"op", "disconnected"}, {"hex", "000c"}}, stall})}}}),
       2, auth_rejected(12), {"a", "a"}},
      {"auth error ends the walk",
       {"a", "b", "c", "d"},
       json::array({{{"listener", "a"}, {"steps", json::array({{{"op", "login"}}, {{"op", "frame"}, {"code", 101}, {"text", "x"}}, stall})}}}),
       3, "other: Authentication error (ServerError): unexpected historical frame during login: msg=101 size=1", {"a"}},
      {"the first host's error leads and every host is named", {"foreign", "refused"}, json::array(), 1,
       fmt::format("io InvalidData: 127.0.0.1:{}: invalid peer certificate: SPKI pin mismatch: presented leaf "
                   "SubjectPublicKeyInfo did not match the expected Orvalis pin for host \"127.0.0.1\"; then connect "
                   "to 127.0.0.1:{} failed: Connection refused (os error 111)",
                   fake_->port("foreign"), fake_->port("refused")),
       {"foreign"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->set_default(json::array({stall}));
    fake_->script(c.scripts);
    fake_->install_walk(c.walk);
    auto r = pull(dir_.path() / "out.raw", fast_config(c.attempts));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(tag(r.error()), *c.error);
    }
    std::vector<std::string> seen;
    for (const auto& conn : fake_->connections()) seen.push_back(conn["listener"]);
    EXPECT_EQ(seen, c.listeners);
    fs::remove(dir_.path() / "out.raw");
  }
}

// A host that takes the connection but never finishes TLS is given up after
// the connect limit, and the walk goes on; the error names both hosts, the
// silent one with the limit it ran out.
TEST_F(FlatFilesDriver, ConnectLimitPerHost) {
  auto cfg = fast_config(1);
  cfg.connect_timeout_secs = 0;  // raised to 1 s
  fake_->install_walk({"refused", "silent"});
  auto r = pull(dir_.path() / "out.raw", cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()), fmt::format("io ConnectionRefused: connect to 127.0.0.1:{} failed: Connection refused (os "
                                        "error 111); then connect and login to 127.0.0.1:{} timed out after 1000 ms",
                                        fake_->port("refused"), fake_->port("silent")));

  fake_->reset();
  fake_->script(json::array({{{"listener", "a"}, {"steps", serve({file_step()})}}}));
  fake_->install_walk({"silent", "a"});
  auto ok = pull(dir_.path() / "out.raw", cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(test::flatfile::read_text(dir_.path() / "out.raw"), *blob_);
}

// The read limit applies to each frame: a stall ends the attempt, a slow but
// steady transfer completes.
TEST_F(FlatFilesDriver, PerFrameReadLimit) {
  auto cfg = fast_config(1);
  cfg.read_timeout_secs = 1;
  const json stall = {{"op", "stall"}};

  fake_->script(json::array({serve({stall})}));
  auto r0 = pull(dir_.path() / "out.raw", cfg);
  ASSERT_FALSE(r0.has_value());
  EXPECT_EQ(tag(r0.error()), truncated(0));

  fake_->reset();
  fake_->script(json::array({serve({file_step({{"chunks", {40}}, {"end", false}}), stall})}));
  auto r1 = pull(dir_.path() / "out.raw", cfg);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(tag(r1.error()), truncated(blob_->size()));
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Frames 0.6 s apart under a 1 s limit, IGNORED frames included: the
  // whole transfer takes longer than one limit and still completes.
  fake_->reset();
  fake_->script(json::array({serve({{{"op", "ignored"}, {"id", 1}}, {{"op", "sleep"}, {"seconds", 0.6}},
                                    file_step({{"chunks", {100}}, {"delay", 0.6}})})}));
  auto r2 = pull(dir_.path() / "out.raw", cfg);
  ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
  EXPECT_EQ(test::flatfile::read_text(dir_.path() / "out.raw"), *blob_);
}

// Cancelling mid-transfer drops the connection and removes the temporary
// file; nothing reaches dest.
TEST_F(FlatFilesDriver, CancellationRemovesTemporaryFile) {
  fake_->script(json::array({serve({file_step({{"chunks", {10}}, {"end", false}}), {{"op", "stall"}}})}));
  const fs::path dest = dir_.path() / "out.raw";
  bool saw_tmp = false;
  mode_t tmp_mode = 0;
  auto interrupt = [&]() -> std::optional<error::Error> {
    for (const auto& name : names_in(dir_.path())) {
      if (name.ends_with(".tmp")) {
        saw_tmp = true;
        tmp_mode = mode_of(dir_.path() / name);
      }
    }
    if (!saw_tmp) return std::nullopt;
    return error::Error::Io{error::IoError{error::IoErrorKind::Interrupted, "test cancel"}};
  };
  auto r = pull(dest, fast_config(), interrupt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(saw_tmp);
  EXPECT_EQ(tmp_mode, 0600u);
  EXPECT_TRUE(names_in(dir_.path()).empty());
  EXPECT_TRUE(fake_->wait_for([](const json& c) { return c.size() == 1 && c[0]["closed"] == true; }));
}

// Cancelling during the backoff between attempts ends the download there:
// no further attempt is made.
TEST_F(FlatFilesDriver, CancellationDuringBackoffMakesNoFurtherAttempt) {
  auto cfg = fast_config(5);
  cfg.initial_backoff = util::Duration{30, 0};
  cfg.max_backoff = util::Duration{30, 0};
  cfg.jitter = false;
  fake_->set_default(serve({file_step({{"chunks", {10}}, {"end", false}}), {{"op", "abort"}}}));
  auto interrupt = [&]() -> std::optional<error::Error> {
    const json conns = fake_->connections();
    if (conns.size() == 1 && conns[0]["closed"] == true && names_in(dir_.path()).empty()) {
      return error::Error::Io{error::IoError{error::IoErrorKind::Interrupted, "test cancel"}};
    }
    return std::nullopt;
  };
  auto r = pull(dir_.path() / "out.raw", cfg, interrupt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()), "io Interrupted: test cancel");
  EXPECT_EQ(fake_->connections().size(), 1u);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// The gate asked before each request (each attempt's login, then its
// file's request): refusing the Nth ends the download with the gate's
// error, unretried; no request goes after it, and no scratch is left.
TEST_F(FlatFilesDriver, BeforeRequestRefusedSendsNothingMore) {
  struct Case {
    std::string name;
    std::uint32_t refused_at;  // 0: never
    std::size_t connections;   // logins sent
    std::size_t requests;      // file requests sent
  };
  const std::vector<Case> cases = {
      {"first login", 1, 0, 0},        {"first request", 2, 1, 0}, {"retry's login", 3, 1, 1},
      {"retry's request", 4, 2, 1},    {"third login", 5, 2, 2},   {"never", 0, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    // Every attempt truncates after its first bytes: a transient failure.
    fake_->set_default(serve({file_step({{"chunks", {10}}, {"end", false}}), {{"op", "abort"}}}));
    std::uint32_t asked = 0;
    download::BeforeRequest gate = [&]() -> std::expected<void, error::Error> {
      if (++asked == c.refused_at) {
        return std::unexpected(error::Error::Io{error::IoError{error::IoErrorKind::Interrupted, "span ran out"}});
      }
      return {};
    };
    auto op = download::flatfile_request_raw_with_config(test::flatfile_test_credentials(), fast_config(3),
                                                         SecType::STOCK, ReqType::TRADE_QUOTE, std::string(kDate),
                                                         dir_.path() / "out.raw", nullptr, gate);
    auto r = runtime::run_blocking(std::move(op));
    ASSERT_FALSE(r.has_value());
    if (c.refused_at == 0) {
      EXPECT_TRUE(tag(r.error()).starts_with("other: FLATFILES unavailable: stream truncated")) << tag(r.error());
    } else {
      EXPECT_EQ(tag(r.error()), "io Interrupted: span ran out");
    }
    EXPECT_EQ(asked, c.refused_at == 0 ? 6u : c.refused_at);
    // Every connection closed: whatever it was sent has arrived.
    ASSERT_TRUE(fake_->wait_for([&](const json& conns) {
      if (conns.size() != c.connections) return false;
      for (const auto& conn : conns) {
        if (conn["closed"] != true) return false;
      }
      return true;
    })) << fake_->connections().dump();
    std::size_t requests = 0;
    for (const auto& conn : fake_->connections()) requests += conn["requests"].size();
    EXPECT_EQ(requests, c.requests);
    EXPECT_TRUE(names_in(dir_.path()).empty());
  }
}

TEST_F(FlatFilesDriver, RefusedRequestTouchesNothing) {
  const fs::path dest = dir_.path() / "missing" / "out.raw";
  auto r = runtime::run_blocking(run(fast_config(), SecType::INDEX, ReqType::EOD, std::string(kDate), dest));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tag(r.error()), "invalid flatfiles.dataset: flat-file service does not serve index eod");
  auto d = runtime::run_blocking(run(fast_config(), SecType::STOCK, ReqType::EOD, "2024-01-02", dest));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(tag(d.error()), "invalid flatfiles.date: date \"2024-01-02\" must be YYYYMMDD digits");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_TRUE(fake_->connections().empty());
}

TEST_F(FlatFilesDriver, LargestFrameIsAccepted) {
  // One data frame of exactly 64 MiB.
  const fs::path big = dir_.path() / "big.bin";
  {
    std::string bytes(67108864, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    std::ofstream(big, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fake_->script(json::array({serve({{{"op", "file"}, {"path", big.string()}}})}));
  const fs::path dest = dir_.path() / "out.raw";
  auto r = pull(dest);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(fs::file_size(dest), 67108864u);
  EXPECT_EQ(test::flatfile::read_text(dest), test::flatfile::read_text(big));
}

}  // namespace
}  // namespace vantrel::flatfiles::flatfiles_driver_test
