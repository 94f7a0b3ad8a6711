// Flat-file request vocabulary: parsing of the security type and data kind,
// the served-datasets check, the date check, and the two classifiers the
// download driver consults.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "flatfiles/request.hpp"
#include "flatfiles/types.hpp"
#include "support/flatfile_bytes.hpp"
#include "util/quote.hpp"

namespace flatfiles_request_test {

namespace {

using vantrel::error::Error;
using vantrel::error::IoError;
using vantrel::error::IoErrorKind;
using vantrel::flatfiles::types::FlatFilesUnavailableReason;
using vantrel::flatfiles::types::ReqType;
using vantrel::flatfiles::types::SecType;
using vantrel::test::flatfile::tag;
namespace types = vantrel::flatfiles::types;
namespace request = vantrel::flatfiles::request;

constexpr const char* SEC_REFUSAL = "sec_type must be OPTION, STOCK or INDEX, got ";
constexpr const char* REQ_REFUSAL = "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got ";

TEST(FlatFilesRequest, SecTypeParsesEachSpellingAndQuotesRefusals) {
  struct Case {
    std::string text;
    std::optional<SecType> ok;
    std::string quoted;  // the refusal's argument
  };
  const std::vector<Case> cases = {
      {"OPTION", SecType::OPTION, ""},
      {"option", SecType::OPTION, ""},
      {"stock", SecType::STOCK, ""},
      {"Stock", SecType::STOCK, ""},
      {"STOCK", SecType::STOCK, ""},
      {"iNdEx", SecType::INDEX, ""},
      {" STOCK", std::nullopt, "\" STOCK\""},
      {"STOCK ", std::nullopt, "\"STOCK \""},
      {"", std::nullopt, "\"\""},
      {"options", std::nullopt, "\"options\""},
      {"a\"b\\c", std::nullopt, "\"a\\\"b\\\\c\""},
      {"x\ty\nz\r", std::nullopt, "\"x\\ty\\nz\\r\""},
      {std::string("n\0l", 3), std::nullopt, "\"n\\0l\""},
      {"bell\x07", std::nullopt, "\"bell\\u{7}\""},
      // Only ASCII letters fold; a non-ASCII text is kept as given.
      {"stöck", std::nullopt, "\"stöck\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = types::parse_sec_type(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), SEC_REFUSAL + c.quoted);
    }
  }
}

TEST(FlatFilesRequest, ReqTypeParsesEachSpellingWithItsCode) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> code;
  };
  const std::vector<Case> cases = {
      {"EOD", 1},          {"eod", 1},          {"QUOTE", 101},        {"Quote", 101},
      {"OPEN_INTEREST", 103}, {"openinterest", 103}, {"OpenInterest", 103}, {"OHLC", 104},
      {"ohlc", 104},       {"TRADE", 201},      {"trade", 201},        {"TRADE_QUOTE", 207},
      {"TradeQuote", 207}, {"trade_quote", 207}, {"trade-quote", std::nullopt}, {"open interest", std::nullopt},
      {"", std::nullopt},  {"EOD ", std::nullopt}, {"1", std::nullopt},  {"TRADE_QUOTES", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = types::parse_req_type(c.text);
    if (c.code) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(types::code(*r), *c.code);
      EXPECT_EQ(static_cast<std::uint32_t>(*r), *c.code);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), REQ_REFUSAL + vantrel::util::quoted(c.text));
    }
  }
  EXPECT_EQ(types::parse_req_type("trade-quote").error(), std::string(REQ_REFUSAL) + "\"trade-quote\"");
}

TEST(FlatFilesRequest, TextsOfEveryMember) {
  EXPECT_EQ(types::to_string(SecType::OPTION), "OPTION");
  EXPECT_EQ(types::to_string(SecType::STOCK), "STOCK");
  EXPECT_EQ(types::to_string(SecType::INDEX), "INDEX");
  EXPECT_EQ(types::lower_name(SecType::OPTION), "option");
  EXPECT_EQ(types::lower_name(SecType::STOCK), "stock");
  EXPECT_EQ(types::lower_name(SecType::INDEX), "index");
  EXPECT_EQ(static_cast<int>(SecType::OPTION), 0);
  EXPECT_EQ(static_cast<int>(SecType::STOCK), 1);
  EXPECT_EQ(static_cast<int>(SecType::INDEX), 2);

  struct Req {
    ReqType req;
    std::uint32_t code;
    const char* upper;
    const char* lower;
  };
  const Req reqs[] = {
      {ReqType::EOD, 1, "EOD", "eod"},
      {ReqType::QUOTE, 101, "QUOTE", "quote"},
      {ReqType::OPEN_INTEREST, 103, "OPEN_INTEREST", "open_interest"},
      {ReqType::OHLC, 104, "OHLC", "ohlc"},
      {ReqType::TRADE, 201, "TRADE", "trade"},
      {ReqType::TRADE_QUOTE, 207, "TRADE_QUOTE", "trade_quote"},
  };
  for (const Req& r : reqs) {
    EXPECT_EQ(types::code(r.req), r.code);
    EXPECT_EQ(types::to_string(r.req), r.upper);
    EXPECT_EQ(types::lower_name(r.req), r.lower);
    // Every display text parses back to its member.
    EXPECT_EQ(types::parse_req_type(r.upper).value(), r.req);
  }
}

TEST(FlatFilesRequest, ServedDatasetsMatrix) {
  // Rows OPTION, STOCK, INDEX; columns EOD, QUOTE, OPEN_INTEREST, OHLC,
  // TRADE, TRADE_QUOTE. 1 = served.
  const SecType secs[] = {SecType::OPTION, SecType::STOCK, SecType::INDEX};
  const ReqType reqs[] = {ReqType::EOD,  ReqType::QUOTE, ReqType::OPEN_INTEREST,
                          ReqType::OHLC, ReqType::TRADE, ReqType::TRADE_QUOTE};
  const int served[3][6] = {
      {1, 0, 1, 0, 0, 1},
      {1, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0},
  };
  for (int s = 0; s < 3; ++s) {
    for (int q = 0; q < 6; ++q) {
      SCOPED_TRACE(fmt::format("{} {}", types::to_string(secs[s]), types::to_string(reqs[q])));
      const auto r = request::validate_dataset(secs[s], reqs[q]);
      EXPECT_EQ(request::is_served(secs[s], reqs[q]), served[s][q] == 1);
      if (served[s][q] == 1) {
        EXPECT_TRUE(r.has_value());
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(tag(r.error()), fmt::format("invalid flatfiles.dataset: flat-file service does not serve {} {}",
                                              types::lower_name(secs[s]), types::lower_name(reqs[q])));
      }
    }
  }
}

TEST(FlatFilesRequest, DatasetRefusalDisplay) {
  const auto r = request::validate_dataset(SecType::OPTION, ReqType::QUOTE);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "configuration error (flatfiles.dataset): flat-file service does not serve option quote");
  EXPECT_EQ(tag(request::validate_dataset(SecType::STOCK, ReqType::OPEN_INTEREST).error()),
            "invalid flatfiles.dataset: flat-file service does not serve stock open_interest");
  EXPECT_EQ(tag(request::validate_dataset(SecType::INDEX, ReqType::EOD).error()),
            "invalid flatfiles.dataset: flat-file service does not serve index eod");
}

TEST(FlatFilesRequest, DateCheck) {
  struct Case {
    std::string date;
    const char* failure;  // nullptr: accepted; "digits" or "calendar"
  };
  const std::vector<Case> cases = {
      {"20240229", nullptr},      // leap day of a leap year
      {"19000101", nullptr},      // first day of the range
      {"21001231", nullptr},      // last day of the range
      {"20000229", nullptr},      // divisible by 400
      {"20231231", nullptr},
      {"2024-02-29", "digits"},   // ten characters
      {"2024022", "digits"},
      {"202402290", "digits"},
      {"", "digits"},
      {"2024O229", "digits"},     // a letter O
      {" 2024022", "digits"},
      {"+2024022", "digits"},
      {"２０２４０２２９", "digits"},  // full-width digits are not ASCII
      {"20240230", "calendar"},   // 30 February of a leap year
      {"20230229", "calendar"},   // 29 February of a common year
      {"19000229", "calendar"},   // 1900 is divisible by 100, not 400
      {"18991231", "calendar"},   // year below the range
      {"21010101", "calendar"},   // year above the range
      {"20241301", "calendar"},
      {"20240001", "calendar"},
      {"20240100", "calendar"},
      {"20240431", "calendar"},
      {"00000000", "calendar"},
      {"99999999", "calendar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    const auto r = request::validate_date(c.date);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string quoted = vantrel::util::quoted(c.date);
    const std::string want = std::string(c.failure) == "digits"
                                 ? "invalid flatfiles.date: date " + quoted + " must be YYYYMMDD digits"
                                 : "invalid flatfiles.date: date " + quoted + " is not a valid Gregorian date";
    EXPECT_EQ(tag(r.error()), want);
  }
  EXPECT_EQ(tag(request::validate_date("2024-02-29").error()),
            "invalid flatfiles.date: date \"2024-02-29\" must be YYYYMMDD digits");
  EXPECT_EQ(tag(request::validate_date("a\"\n").error()),
            "invalid flatfiles.date: date \"a\\\"\\n\" must be YYYYMMDD digits");
}

TEST(FlatFilesRequest, ReasonDisplayAndDebug) {
  const FlatFilesUnavailableReason auth{FlatFilesUnavailableReason::AuthRejected{7}};
  const FlatFilesUnavailableReason rej{FlatFilesUnavailableReason::RequestRejected{"no \"such\" day"}};
  const FlatFilesUnavailableReason trunc{FlatFilesUnavailableReason::StreamTruncated{123456789012ULL}};
  EXPECT_EQ(auth.to_string(), "market-data auth rejected (RemoveReason ord=7)");
  EXPECT_EQ(rej.to_string(), "FLAT_FILE request rejected: no \"such\" day");
  EXPECT_EQ(trunc.to_string(), "stream truncated after 123456789012 bytes");
  EXPECT_EQ(auth.debug(), "AuthRejected { reason_code: 7 }");
  EXPECT_EQ(rej.debug(), "RequestRejected { server_message: \"no \\\"such\\\" day\" }");
  EXPECT_EQ(trunc.debug(), "StreamTruncated { bytes_received: 123456789012 }");
  EXPECT_EQ(Error(Error::FlatFilesUnavailable{trunc}).to_string(),
            "FLATFILES unavailable: stream truncated after 123456789012 bytes");
}

Error auth_rejected(std::uint16_t ord) {
  return Error::FlatFilesUnavailable{FlatFilesUnavailableReason{FlatFilesUnavailableReason::AuthRejected{ord}}};
}

TEST(FlatFilesRequest, DisconnectOrdinalsClassified) {
  // The two right-hand columns of the disconnect-reason table, transcribed:
  // ordinal, ends the host walk, retried.
  struct Row {
    std::uint16_t ord;
    bool ends_walk;
    bool retried;
  };
  const Row table[] = {
      {0, true, false},  {1, true, false},  {2, true, false},  {3, true, false},  {4, false, true},
      {5, false, true},  {6, true, false},  {7, false, true},  {8, false, true},  {9, true, false},
      {10, false, true}, {11, false, true}, {12, true, true},   {13, true, false}, {14, false, true},
      {15, false, true}, {16, false, true}, {17, true, false}, {18, true, false},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.ord);
    EXPECT_EQ(request::is_terminal_login_error(auth_rejected(r.ord)), r.ends_walk);
    EXPECT_EQ(request::error_is_transient(auth_rejected(r.ord)), r.retried);
  }
  // Every unnamed ordinal from 19 up, 65535 (no ordinal sent) included.
  for (std::uint32_t ord = 19; ord <= 65535; ++ord) {
    const auto e = auth_rejected(static_cast<std::uint16_t>(ord));
    ASSERT_FALSE(request::is_terminal_login_error(e)) << ord;
    ASSERT_TRUE(request::error_is_transient(e)) << ord;
  }
}

TEST(FlatFilesRequest, OtherErrorsClassified) {
  struct Case {
    const char* name;
    Error error;
    bool ends_walk;
    bool retried;
  };
  using vantrel::error::AuthErrorKind;
  const std::vector<Case> cases = {
      {"request rejected", Error::FlatFilesUnavailable{FlatFilesUnavailableReason{
                               FlatFilesUnavailableReason::RequestRejected{"nope"}}},
       true, false},
      {"stream truncated",
       Error::FlatFilesUnavailable{FlatFilesUnavailableReason{FlatFilesUnavailableReason::StreamTruncated{10}}},
       false, true},
      {"auth invalid credentials", Error::Auth{AuthErrorKind::InvalidCredentials, "x"}, true, false},
      {"auth network", Error::Auth{AuthErrorKind::NetworkError, "x"}, true, false},
      {"auth server", Error::Auth{AuthErrorKind::ServerError, "ServerError"}, true, false},
      {"auth timeout", Error::Auth{AuthErrorKind::Timeout, "x"}, true, false},
      {"io timed out", Error::Io{IoError{IoErrorKind::TimedOut, "connect timed out"}}, false, true},
      {"io eof", Error::Io{IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}}, false, true},
      {"io invalid input", Error::Io{IoError{IoErrorKind::InvalidInput, "no address"}}, false, true},
      {"io invalid data (TLS)", Error::Io{IoError{IoErrorKind::InvalidData, "pin mismatch"}}, false, true},
      {"io other", Error::Io{IoError::other("background task failed")}, false, true},
      {"io reset", Error::Io{IoError::from_errno(ECONNRESET)}, false, true},
      {"io EACCES", Error::Io{IoError::from_errno(EACCES)}, false, false},
      {"io EPERM", Error::Io{IoError::from_errno(EPERM)}, false, false},
      {"io EROFS", Error::Io{IoError::from_errno(EROFS)}, false, false},
      {"io ENOSPC", Error::Io{IoError::from_errno(ENOSPC)}, false, false},
      {"io ENOENT", Error::Io{IoError::from_errno(ENOENT)}, false, true},
      {"io EDQUOT", Error::Io{IoError::from_errno(EDQUOT)}, false, false},
      {"io ENAMETOOLONG", Error::Io{IoError::from_errno(ENAMETOOLONG)}, false, false},
      // Whatever the errno, one met on a file of this machine is met again.
      {"io ENOENT on a file", Error::Io{IoError::from_errno(ENOENT).for_path("/out/day.csv")}, false, false},
      {"io ENOTDIR on a file", Error::Io{IoError::from_errno(ENOTDIR).for_path("/out/plain/day.csv")}, false, false},
      {"io EISDIR on a file", Error::Io{IoError::from_errno(EISDIR).for_path("/out/day.csv")}, false, false},
      {"io EFBIG on a file", Error::Io{IoError::from_errno(EFBIG).for_path("/out/day.csv")}, false, false},
      {"io EINTR on a file", Error::Io{IoError::from_errno(EINTR).for_path("/out/day.csv")}, false, false},
      {"io short write on a file",
       Error::Io{IoError{IoErrorKind::WriteZero, "failed to write whole buffer"}.for_path("/out/day.csv")}, false,
       false},
      {"config invalid", Error::config_invalid("flatfiles.date", "bad"), false, false},
      {"config internal", Error::config_internal("flatfiles: x"), false, false},
      {"decode codec", Error::decode_codec("flatfiles: x"), false, false},
      {"timeout", Error::Timeout{1000}, false, false},
      {"tls", Error::Tls{vantrel::error::TlsError{"handshake"}}, false, false},
      {"grpc unavailable", Error::Grpc{vantrel::error::GrpcStatusKind::Unavailable, "x", {}, {}}, false, false},
      {"handler reentrancy", Error::HandlerReentrancy{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request::is_terminal_login_error(c.error), c.ends_walk);
    EXPECT_EQ(request::error_is_transient(c.error), c.retried);
  }
}

}  // namespace

}  // namespace flatfiles_request_test
