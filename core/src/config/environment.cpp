#include "config/environment.hpp"

#include "auth/dotenv.hpp"
#include "util/ascii.hpp"
#include "util/random_id.hpp"

#ifndef VANTREL_PROD_MARKET_DATA_HOST
#define VANTREL_PROD_MARKET_DATA_HOST "md.vantrel.invalid"
#endif
#ifndef VANTREL_STAGE_MARKET_DATA_HOST
#define VANTREL_STAGE_MARKET_DATA_HOST "md-stage.vantrel.invalid"
#endif
#ifndef VANTREL_PROD_STREAMING_HOST_1
#define VANTREL_PROD_STREAMING_HOST_1 "stream1.vantrel.invalid"
#endif
#ifndef VANTREL_PROD_STREAMING_HOST_2
#define VANTREL_PROD_STREAMING_HOST_2 "stream2.vantrel.invalid"
#endif
#ifndef VANTREL_AUTH_HOST
#define VANTREL_AUTH_HOST "auth.vantrel.invalid"
#endif
#ifndef VANTREL_CLIENT_TYPE
#define VANTREL_CLIENT_TYPE "cpp-vantrel"
#endif
#ifndef VANTREL_TERMINAL_KEY
#define VANTREL_TERMINAL_KEY "00000000-0000-4000-8000-000000000000"
#endif

namespace vantrel::config {

namespace {


static_assert(util::random_id::is_lower_uuid_text(VANTREL_TERMINAL_KEY),
              "VANTREL_TERMINAL_KEY must be a 36-character lower-case UUID text");


}  // namespace

namespace build_settings {
std::string_view prod_market_data_host() noexcept { return VANTREL_PROD_MARKET_DATA_HOST; }
std::string_view stage_market_data_host() noexcept { return VANTREL_STAGE_MARKET_DATA_HOST; }
std::string_view prod_streaming_host_1() noexcept { return VANTREL_PROD_STREAMING_HOST_1; }
std::string_view prod_streaming_host_2() noexcept { return VANTREL_PROD_STREAMING_HOST_2; }
std::vector<std::string> prod_streaming_hosts() {
  return {std::string(prod_streaming_host_1()), std::string(prod_streaming_host_2())};
}
std::string_view auth_host() noexcept { return VANTREL_AUTH_HOST; }
std::string_view default_client_type() noexcept { return VANTREL_CLIENT_TYPE; }
std::string_view default_terminal_key() noexcept { return VANTREL_TERMINAL_KEY; }
}  // namespace build_settings

namespace environment {

std::string_view to_string(MarketDataEnvironment env) noexcept {
  return env == MarketDataEnvironment::Stage ? "STAGE" : "PROD";
}

std::string_view to_string(StreamingEnvironment env) noexcept {
  switch (env) {
    case StreamingEnvironment::Prod: return "PROD";
    case StreamingEnvironment::Stage: return "STAGE";
    case StreamingEnvironment::Dev: return "DEV";
  }
  return "PROD";
}

std::optional<MarketDataEnvironment> parse_market_data_environment(std::string_view text) noexcept {
  const std::string_view t = vantrel::auth::dotenv::trim_whitespace(text);
  if (util::iequals_ascii(t, "PROD")) return MarketDataEnvironment::Prod;
  if (util::iequals_ascii(t, "STAGE")) return MarketDataEnvironment::Stage;
  return std::nullopt;
}

std::optional<StreamingEnvironment> parse_streaming_environment(std::string_view text) noexcept {
  const std::string_view t = vantrel::auth::dotenv::trim_whitespace(text);
  if (util::iequals_ascii(t, "PROD")) return StreamingEnvironment::Prod;
  if (util::iequals_ascii(t, "STAGE")) return StreamingEnvironment::Stage;
  if (util::iequals_ascii(t, "DEV")) return StreamingEnvironment::Dev;
  return std::nullopt;
}

std::string_view default_market_data_host(MarketDataEnvironment env) noexcept {
  return env == MarketDataEnvironment::Stage ? build_settings::stage_market_data_host()
                                             : build_settings::prod_market_data_host();
}

HostList streaming_environment_hosts(StreamingEnvironment env) {
  const std::string host1(build_settings::prod_streaming_host_1());
  switch (env) {
    case StreamingEnvironment::Stage: return {{host1, 20100}};
    case StreamingEnvironment::Dev: return {{host1, 20200}};
    case StreamingEnvironment::Prod: break;
  }
  const std::string host2(build_settings::prod_streaming_host_2());
  return {{host1, 20000}, {host1, 20001}, {host2, 20000}, {host2, 20001}};
}

}  // namespace environment

}  // namespace vantrel::config
