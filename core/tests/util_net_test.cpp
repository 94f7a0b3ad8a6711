// The one rule of a host's DNS name, over the table every connector runs and
// the edges of the rule; and the one connect loop, against real sockets on
// the loopback.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/host_names.hpp"
#include "util/net.hpp"
#include "util/net_connect.hpp"

namespace vantrel::util::net::util_net_test {
namespace {

TEST(UtilNet, JudgesAHostNameByOneRule) {
  std::vector<test::HostNameCase> cases = test::host_name_cases();
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  cases.insert(cases.end(), {
      {"one label", "md", nullptr},
      {"digits and hyphens inside labels", "md-1.2x.example-test.com", nullptr},
      {"upper case", "MD.Example.TEST", nullptr},
      {"63-character label", label63 + ".test", nullptr},
      {"253 bytes", name253, nullptr},
      {"253 bytes and the trailing dot", name253 + ".", nullptr},
      {"254 bytes", name253 + "b", "name longer than 253 bytes"},
      {"a last label of digits and letters", "host.123a", nullptr},
      {"a number in an inner label", "10.host", nullptr},
      {"empty", "", "empty name"},
      {"only a dot", ".", "empty name"},
      {"two trailing dots", "localhost..", "empty label"},
      {"leading dot", ".example", "empty label"},
      {"leading hyphen", "-md.example", "label starts or ends with a hyphen"},
      {"trailing hyphen", "md-.example", "label starts or ends with a hyphen"},
      {"space", "md example.com", "invalid character in label"},
      {"non-ASCII", "caf\xc3\xa9.example", "invalid character in label"},
      {"URL text", "https://s.example", "invalid character in label"},
      {"bracketed address", "[::1]", "invalid character in label"},
      {"short IPv4 form", "127.1", "last label is numeric"},
      {"one number", "2130706433", "last label is numeric"},
      {"hexadecimal last label", "127.0.0.0x1", "last label is numeric"},
      {"hexadecimal number", "0X7F000001", "last label is numeric"},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto problem = dns_name_problem(c.name);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
      EXPECT_TRUE(is_dns_name(c.name));
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(*problem, c.problem);
      EXPECT_FALSE(is_dns_name(c.name));
    }
  }
}

struct ConnectCase {
  const char* label;
  std::string host;
  bool listening;  // whether anything accepts on the port
  std::optional<ConnectFailure::Stage> failure;
  std::error_code code;  // the failure's error, when the case knows it
};

TEST(UtilNet, ConnectsToTheFirstAddressThatTakesTheConnection) {
  using namespace std::chrono_literals;
  using Stage = ConnectFailure::Stage;
  const std::vector<ConnectCase> cases = {
      {"an address literal that accepts", "127.0.0.1", true, std::nullopt, {}},
      {"a name the resolver finds", "localhost", true, std::nullopt, {}},
      {"an address literal nothing listens on", "127.0.0.1", false, Stage::Connect, asio::error::connection_refused},
      {"a name nothing resolves", "nowhere.vantrel.invalid", true, Stage::Resolve, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (!c.listening) acceptor.close();

    std::optional<std::expected<asio::ip::tcp::socket, ConnectFailure>> result;
    auto connect = [&]() -> asio::awaitable<void> {
      auto connecting = connect_first_address(ctx.get_executor(), c.host, port);
      result.emplace(co_await std::move(connecting));
    };
    asio::co_spawn(ctx, connect(), asio::detached);
    // The cap only keeps a broken run from hanging: the context runs out of
    // work as soon as the connect ends.
    ctx.run_for(20s);
    ASSERT_TRUE(result.has_value());

    if (!c.failure) {
      ASSERT_TRUE(result->has_value()) << result->error().code.message();
      // The connection is in the listener's queue: taking it does not wait.
      acceptor.non_blocking(true);
      asio::ip::tcp::socket accepted(ctx);
      std::error_code ec;
      acceptor.accept(accepted, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(accepted.remote_endpoint(), (*result)->local_endpoint());
      EXPECT_EQ((*result)->remote_endpoint(), acceptor.local_endpoint());
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().stage, *c.failure);
      EXPECT_TRUE(result->error().code) << "a failure carries the error it stopped on";
      if (c.code) {
        EXPECT_EQ(result->error().code, c.code) << result->error().code.message();
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::util::net::util_net_test
