// The one error of a walk over a service's hosts: every host with its own
// failure in the order tried, the first host's kind, a bounded text. The
// walks themselves are run against the fakes in strave_connection_test and
// flatfiles_driver_test.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "error_host_walk.hpp"

namespace error_host_walk_test {

using namespace vantrel;
using namespace std::chrono_literals;
using error::Error;

namespace {

Error refused(const std::string& host) {
  return error::connect_failed(host, error::IoError::from_errno(ECONNREFUSED));
}

Error handshake_failed(const std::string& host) {
  return Error::Stream{error::StreamErrorKind::ConnectionRefused, "TLS handshake with " + host + " failed: bad pin"};
}

Error no_address() {
  return Error::Io{error::IoError{error::IoErrorKind::InvalidInput, "could not resolve to any address"}};
}

}  // namespace

TEST(HostWalk, TheErrorNamesEveryHostWithItsOwnFailureOfTheFirstHostsKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Error>> failures;  // in the order tried
    std::string display;
    std::size_t index;  // the variant the error is of
  };
  const Error rejected = Error::FlatFilesUnavailable{{flatfiles::types::FlatFilesUnavailableReason::AuthRejected{4}}};
  std::vector<Case> cases;
  cases.push_back({"one host whose failure names it",
                   {{"s.invalid:20000", handshake_failed("s.invalid:20000")}},
                   "stream error (ConnectionRefused): TLS handshake with s.invalid:20000 failed: bad pin",
                   handshake_failed("x").index()});
  cases.push_back({"a failure that does not name its host is led by it",
                   {{"f.invalid:12000", no_address()}},
                   "IO error: f.invalid:12000: could not resolve to any address",
                   no_address().index()});
  cases.push_back({"a timeout first stays a timeout",
                   {{"10.0.0.1:20000", error::timed_out_at("connect", "10.0.0.1:20000", 2000ms)},
                    {"s.invalid:20001", handshake_failed("s.invalid:20001")}},
                   "IO error: connect to 10.0.0.1:20000 timed out after 2000 ms; then TLS handshake with "
                   "s.invalid:20001 failed: bad pin",
                   no_address().index()});
  cases.push_back({"a refusal first is the kind after a lookup that failed",
                   {{"127.0.0.1:5", refused("127.0.0.1:5")}, {"f.invalid:12000", no_address()}},
                   "IO error: connect to 127.0.0.1:5 failed: Connection refused (os error 111); then f.invalid:12000: "
                   "could not resolve to any address",
                   no_address().index()});
  cases.push_back({"a host named only with a longer port is still named",
                   {{"127.0.0.1:80", Error::Io{error::IoError::other("connect to 127.0.0.1:8080 failed")}}},
                   "IO error: 127.0.0.1:80: connect to 127.0.0.1:8080 failed",
                   no_address().index()});
  cases.push_back({"past four hosts the rest are counted",
                   {{"a:1", refused("a:1")}, {"b:1", refused("b:1")}, {"c:1", refused("c:1")},
                    {"d:1", refused("d:1")}, {"e:1", handshake_failed("e:1")}, {"f:1", handshake_failed("f:1")}},
                   "IO error: connect to a:1 failed: Connection refused (os error 111); then connect to b:1 failed: "
                   "Connection refused (os error 111); then connect to c:1 failed: Connection refused (os error 111); "
                   "then connect to d:1 failed: Connection refused (os error 111); and 2 more hosts failed",
                   no_address().index()});
  cases.push_back({"one more is one host",
                   {{"a:1", no_address()}, {"b:1", no_address()}, {"c:1", no_address()}, {"d:1", no_address()},
                    {"e:1", no_address()}},
                   "IO error: a:1: could not resolve to any address; then b:1: could not resolve to any address; then "
                   "c:1: could not resolve to any address; then d:1: could not resolve to any address; and 1 more "
                   "host failed",
                   no_address().index()});
  // The service's own refusal reason has no text to widen: it stays the
  // error the caller acts on.
  cases.push_back({"a failure without a text of its own is kept",
                   {{"a:1", rejected}, {"b:1", no_address()}},
                   rejected.to_string(),
                   rejected.index()});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    error::HostWalk walk;
    for (auto& [host, cause] : c.failures) walk.failed(host, std::move(cause));
    EXPECT_EQ(walk.count(), c.failures.size());
    auto e = std::move(walk).error();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->to_string(), c.display);
    EXPECT_EQ(e->index(), c.index);
  }
}

TEST(HostWalk, KindsAreKeptAndAWalkWithNoHostHasNoError) {
  {
    error::HostWalk walk;
    walk.failed("127.0.0.1:5", refused("127.0.0.1:5"));
    walk.failed("s.invalid:1", handshake_failed("s.invalid:1"));
    const auto e = std::move(walk).error();
    ASSERT_TRUE(e.has_value());
    const auto* io = e->get_if<Error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, error::IoErrorKind::ConnectionRefused);
  }
  {
    error::HostWalk walk;
    walk.failed("10.0.0.1:1", error::timed_out_at("connect and login", "10.0.0.1:1", 1000ms));
    const auto e = std::move(walk).error();
    ASSERT_TRUE(e.has_value());
    const auto* io = e->get_if<Error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, error::IoErrorKind::TimedOut);
    EXPECT_EQ(io->error.message, "connect and login to 10.0.0.1:1 timed out after 1000 ms");
  }
  EXPECT_FALSE(error::HostWalk{}.error().has_value());
}

}  // namespace error_host_walk_test
