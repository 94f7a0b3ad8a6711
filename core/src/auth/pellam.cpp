#include "auth/pellam.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <map>
#include <new>
#include <vector>

#include "auth/curl_memory.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "runtime/runtime.hpp"
#include "util/quote.hpp"
#include "util/random_id.hpp"
#include "util/secret_traces.hpp"
#include "util/tls_gate.hpp"
#include "util/trust.hpp"
#include "util/url.hpp"
#include "util/wiped_bytes.hpp"

namespace vantrel::auth::pellam {

namespace log = observability::log;
namespace metrics = observability::metrics;
using error::AuthErrorKind;
using error::Error;

namespace {

constexpr std::string_view kPellamTarget = "vantrel::auth::pellam";
constexpr std::string_view kMalformed = "authentication response was malformed";

Error auth_error(AuthErrorKind kind, std::string message) { return Error::Auth{kind, std::move(message)}; }

// Peer-influenced text (the HTTP client's error texts can quote the server)
// with control characters and invalid bytes escaped, without the quotes.
std::string escaped(std::string_view text) {
  std::string q = util::quoted(text);
  return q.size() >= 2 ? q.substr(1, q.size() - 2) : q;
}

std::atomic<std::size_t> g_attempts_in_flight{0};

}  // namespace

// ---------------------------------------------------------------------------
// Plain values

std::optional<AuthEnv> auth_env_for(config::MarketDataEnvironment env) noexcept {
  if (env == config::MarketDataEnvironment::Stage) return AuthEnv{EnvType::Stage};
  return std::nullopt;
}

std::size_t AuthUser::max_concurrent_requests() const {
  std::optional<std::int32_t> highest;
  for (const auto& tier : {stock_subscription, options_subscription, indices_subscription, interest_rate_subscription}) {
    if (tier && *tier >= 0 && *tier <= 3 && (!highest || *tier > *highest)) highest = *tier;
  }
  if (!highest) {
    VANTREL_WARN(kPellamTarget, "Pellam auth reported no recognized subscription tier; defaulting to Free=1 concurrent request");
    return 1;
  }
  return std::size_t{1} << *highest;
}

AuthRequest AuthRequest::from(const creds::Credentials& credentials, std::optional<AuthEnv> auth_env) {
  AuthRequest r;
  if (const auto* ep = std::get_if<creds::EmailPassword>(&credentials.method())) {
    r.email = ep->email;
    r.password = ep->password.expose_secret();
  } else if (const auto* ak = std::get_if<creds::ApiKey>(&credentials.method())) {
    r.api_key = ak->api_key.expose_secret();
  }
  r.auth_env = auth_env;
  return r;
}

namespace {

bool append_json_string(util::WipedBuffer& out, std::string_view text) {
  if (!util::is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(std::string_view(esc, 6));
      }
    }
  }
  out.append(text.substr(run));
  out.append("\"");
  return true;
}

}  // namespace

std::expected<SharedBody, Error> auth_request_body_bytes(const AuthRequest& request) {
  try {
    util::WipedBuffer out(SecretJsonBody::kInitialCapacity);
    out.append("{");
    bool first = true;
    auto member = [&](std::string_view name, std::string_view value) -> bool {
      if (!first) out.append(",");
      first = false;
      append_json_string(out, name);
      out.append(":");
      return append_json_string(out, value);
    };
    static constexpr std::array<std::string_view, 3> kNames{"email", "password", "apiKey"};
    const std::array<const std::optional<std::string_view>*, 3> values{&request.email, &request.password,
                                                                       &request.api_key};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (*values[i] && !member(kNames[i], **values[i])) {
        // `out` is wiped as it goes out of scope.
        return std::unexpected(auth_error(
            AuthErrorKind::ServerError, fmt::format("failed to encode auth request: member {} is not valid UTF-8", kNames[i])));
      }
    }
    if (request.auth_env) {
      if (!first) out.append(",");
      out.append("\"authEnv\":{\"envType\":\"STAGE\"}");
    }
    out.append("}");
    return std::make_shared<const SecretJsonBody>(std::move(out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(auth_error(AuthErrorKind::ServerError, "failed to encode auth request: out of memory"));
  }
}

std::string redacted_email_prefix(std::string_view email) {
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size() || !util::is_valid_utf8(email)) {
    return "<redacted>";
  }
  const std::string_view local = email.substr(0, at);
  std::size_t end = 0;
  for (int chars = 0; chars < 3 && end < local.size(); ++chars) {
    ++end;  // past the lead byte, then past its continuation bytes
    while (end < local.size() && (static_cast<unsigned char>(local[end]) & 0xC0) == 0x80) ++end;
  }
  return fmt::format("{}...@{}", local.substr(0, end), email.substr(at + 1));
}

std::string server_error_message(std::uint16_t status) {
  return fmt::format("authentication failed (server returned HTTP {})", status);
}

bool is_transient_network_error(const error::HttpError& error) noexcept {
  switch (static_cast<CURLcode>(error.code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

namespace {

bool is_http_timeout(const error::HttpError& error) noexcept {
  return static_cast<CURLcode>(error.code) == CURLE_OPERATION_TIMEDOUT;
}

// ---------------------------------------------------------------------------
// Reading the answer

// Strings of the JSON reader's own buffers are wiped when freed: the answer
// carries the session id.
using util::WipingAllocator;

using WipedJsonString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedJsonString>;

void wipe_json_string(WipedJsonString& s) noexcept {
  s.resize(s.capacity());
  util::secure_wipe(s.data(), s.size());
  s.clear();
}

// Streams the answer straight into an AuthResponse, enforcing the reading
// rules as it goes.
class ResponseReader final : public nlohmann::json_sax<WipedJson> {
 public:
  using string_t = WipedJson::string_t;
  using number_integer_t = WipedJson::number_integer_t;
  using number_unsigned_t = WipedJson::number_unsigned_t;
  using number_float_t = WipedJson::number_float_t;
  using binary_t = WipedJson::binary_t;

  bool null() override { return scalar(Kind::Null, nullptr, 0); }
  bool boolean(bool) override { return scalar(Kind::Other, nullptr, 0); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::Integer, nullptr, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(Kind::Other, nullptr, 0);
    return scalar(Kind::Integer, nullptr, static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, nullptr, 0); }
  bool string(string_t& v) override {
    const bool ok = scalar(Kind::String, &v, 0);
    wipe_json_string(v);
    return ok;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (at_top_value()) {
      if (top_key_ == TopKey::User) {
        response_.user.emplace();
        in_user_ = true;
        ++depth_;
        return true;
      }
      if (top_key_ != TopKey::Other) return false;
    } else if (at_user_value() && user_key_ != UserKey::Other) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (at_top_value() && top_key_ != TopKey::Other) return false;
    if (at_user_value() && user_key_ != UserKey::Other) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_key_ = k == "sessionId" ? TopKey::SessionId
                 : k == "user" ? TopKey::User
                 : k == "sessionCreated" ? TopKey::SessionCreated
                                         : TopKey::Other;
      if (top_key_ != TopKey::Other) {
        auto& seen = top_seen_[static_cast<std::size_t>(top_key_)];
        if (seen) return false;
        seen = true;
      }
    } else if (depth_ == 2 && in_user_) {
      user_key_ = k == "email"                      ? UserKey::Email
                  : k == "stockSubscription"        ? UserKey::Stock
                  : k == "optionsSubscription"      ? UserKey::Options
                  : k == "indicesSubscription"      ? UserKey::Indices
                  : k == "interestRateSubscription" ? UserKey::InterestRate
                                                    : UserKey::Other;
      if (user_key_ != UserKey::Other) {
        auto& seen = user_seen_[static_cast<std::size_t>(user_key_)];
        if (seen) return false;
        seen = true;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The response, when the whole text was one valid answer.
  std::optional<AuthResponse> take() {
    if (!done_ || !session_id_seen_) return std::nullopt;
    return std::move(response_);
  }

 private:
  enum class Kind { Null, Integer, String, Other };
  enum class TopKey : std::size_t { SessionId = 0, User = 1, SessionCreated = 2, Other = 3 };
  enum class UserKey : std::size_t { Email = 0, Stock, Options, Indices, InterestRate, Other };

  bool at_top_value() const noexcept { return depth_ == 1; }
  bool at_user_value() const noexcept { return depth_ == 2 && in_user_; }

  bool close() {
    --depth_;
    if (depth_ == 1 && in_user_) in_user_ = false;
    if (depth_ == 0) done_ = true;
    return true;
  }

  bool scalar(Kind kind, string_t* text, std::int64_t integer) {
    if (depth_ == 0) return false;  // the answer must be an object
    if (at_top_value()) {
      switch (top_key_) {
        case TopKey::SessionId:
          if (kind != Kind::String) return false;
          response_.session_id = creds::SecretString(std::string_view(text->data(), text->size()));
          session_id_seen_ = true;
          return true;
        case TopKey::User:
          return kind == Kind::Null;
        case TopKey::SessionCreated:
          if (kind == Kind::Null) return true;
          if (kind != Kind::String) return false;
          response_.session_created.emplace(text->data(), text->size());
          return true;
        case TopKey::Other:
          return true;
      }
    }
    if (at_user_value()) {
      AuthUser& user = *response_.user;
      if (user_key_ == UserKey::Other || kind == Kind::Null) return true;
      if (user_key_ == UserKey::Email) {
        if (kind != Kind::String) return false;
        user.email.emplace(text->data(), text->size());
        return true;
      }
      if (kind != Kind::Integer || integer < INT32_MIN || integer > INT32_MAX) return false;
      const auto tier = static_cast<std::int32_t>(integer);
      switch (user_key_) {
        case UserKey::Stock: user.stock_subscription = tier; break;
        case UserKey::Options: user.options_subscription = tier; break;
        case UserKey::Indices: user.indices_subscription = tier; break;
        case UserKey::InterestRate: user.interest_rate_subscription = tier; break;
        default: break;
      }
      return true;
    }
    return true;  // inside a skipped member
  }

  AuthResponse response_;
  std::size_t depth_ = 0;
  bool in_user_ = false;
  bool done_ = false;
  bool session_id_seen_ = false;
  TopKey top_key_ = TopKey::Other;
  UserKey user_key_ = UserKey::Other;
  std::array<bool, 3> top_seen_{};
  std::array<bool, 5> user_seen_{};
};

}  // namespace

std::expected<AuthResponse, Error> decode_auth_response(std::string_view body) {
  try {
    ResponseReader reader;
    // The JSON text parser alone (sax_parse would also instantiate the binary
    // formats, which do not support this string type).
    auto input = nlohmann::detail::input_adapter(body.begin(), body.end());
    nlohmann::detail::parser<WipedJson, decltype(input)> parser(std::move(input), nullptr, /*allow_exceptions=*/false,
                                                                 /*skip_comments=*/false);
    const bool ok = parser.sax_parse(&reader, /*strict=*/true);
    if (ok) {
      if (auto response = reader.take()) return std::move(*response);
    }
  } catch (...) {
    // The reader reports through its return values; anything thrown (memory)
    // counts as an unreadable answer.
  }
  return std::unexpected(auth_error(AuthErrorKind::ServerError, std::string(kMalformed)));
}

// ---------------------------------------------------------------------------
// The HTTPS client

ExchangeSettings ExchangeSettings::from_config(const config::auth::AuthConfig& auth) {
  ExchangeSettings s;
  s.terminal_key = auth.terminal_key;
  s.attempt_timeout = std::chrono::milliseconds(auth.login_attempt_timeout_ms);
  s.connect_timeout = std::chrono::milliseconds(auth.login_connect_timeout_ms);
  s.attempts = auth.login_attempts;
  s.retry_pause = std::chrono::milliseconds(auth.login_retry_pause_ms);
  s.url_origin = auth.pellam_url_origin;
  return s;
}

namespace detail {

std::size_t attempts_in_flight() noexcept { return g_attempts_in_flight.load(std::memory_order_acquire); }

}  // namespace detail

namespace {

// One call's HTTPS client, shared by the awaiting coroutine and the blocking
// job of the attempt in flight: an abandoned attempt may outlive the
// coroutine, so neither side owns it alone. Its transfers run on the multi
// handle, one turn at a time (transfer below).
struct CallClient {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<const util::trust::InstalledTrust> trust;
  std::atomic<bool> abandoned{false};
  // Set by the attempt's handshake (on the attempt's own thread) when the
  // service refused the protocols the login offers.
  bool protocol_refused = false;

  CallClient() = default;
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;
  ~CallClient() {
    // curl copied the header lines, the terminal key among them.
    for (curl_slist* h = headers; h != nullptr; h = h->next) util::secure_wipe(h->data, std::strlen(h->data));
    curl_slist_free_all(headers);
    // libcurl's cache of the CA store and the handles' TLS state go back to
    // OpenSSL: a step.
    const util::tls_gate::Token token;
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct ResponseSink {
  CallClient* client = nullptr;
  util::WipedBuffer body;
  bool oversized = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->client->easy, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx answer's body is read; stopping here ends the transfer.
  if (status < 200 || status > 299) return 0;
  if (n > kMaxResponseBytes - sink->body.size()) {
    sink->oversized = true;
    return 0;
  }
  try {
    sink->body.append(std::string_view(data, n));
  } catch (...) {
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // The exit does not wait out a slow login service.
  return static_cast<CallClient*>(user)->abandoned.load(std::memory_order_acquire) || util::tls_gate::closed() ? 1 : 0;
}

// The slot of an attempt's SSL_CTX that names the call's client, for its
// handshake's callback (libcurl uses no such slot of its own).
int call_client_slot() noexcept {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// A service that selects the application protocol in its TLS stack and has
// none of the login's refuses the handshake with this alert; libcurl reports
// it as a connect failure like any other.
void on_tls_info(const SSL* ssl, int where, int alert) noexcept {
  if ((where & SSL_CB_READ_ALERT) == 0 || (alert & 0xff) != SSL_AD_NO_APPLICATION_PROTOCOL) return;
  if (auto* client = static_cast<CallClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), call_client_slot()))) {
    client->protocol_refused = true;
  }
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The login body and answer hold the password and the session id: wipe
  // each decrypted record once curl has read it.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  auto* client = static_cast<CallClient*>(user);
  if (const int slot = call_client_slot(); slot >= 0 && SSL_CTX_set_ex_data(ctx, slot, client) == 1) {
    SSL_CTX_set_info_callback(ctx, &on_tls_info);
  }
  if (!client->trust) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  return client->trust->add_roots_to(store) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// TLS 1.2 and 1.3, peer and name verified against the system store (plus
// the roots of an installed trust policy), HTTP/1.1 alone (ALPN
// "http/1.1"): libcurl's HTTP/2 buffers are beyond the wiping allocator
// (curl_memory.hpp).
std::expected<void, Error> auth_tls_config(CallClient& client) {
  auto fail = [](CURLcode code) {
    return std::unexpected(auth_error(AuthErrorKind::NetworkError,
                                      fmt::format("failed to build TLS config: {}", curl_easy_strerror(code))));
  };
  CURL* easy = client.easy;
  CURLcode rc;
  if ((rc = curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3))) != CURLE_OK) return fail(rc);
  if ((rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK) return fail(rc);
  if ((rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK) return fail(rc);
  if ((rc = curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 1L)) != CURLE_OK) return fail(rc);
  if ((rc = curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1})) != CURLE_OK) return fail(rc);
  client.trust = util::trust::current_trust_policy();
  if (client.trust) {
#if LIBCURL_VERSION_NUM >= 0x075700
    // The extra roots go into this call's store only, never a cached one.
    if ((rc = curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L)) != CURLE_OK) return fail(rc);
#endif
  }
  if ((rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx)) != CURLE_OK) return fail(rc);
  if ((rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &client)) != CURLE_OK) return fail(rc);
  return {};
}

// The login's easy handle, with the rule every easy handle of the library
// keeps: a transfer that ends while libcurl's threaded resolver still looks
// the service's name up (its connect limit passed, or the call was
// abandoned) lets the resolver's thread go instead of joining it. The
// join would run inside a turn of the transfer or the handle's removal,
// steps of the TLS gate, and hold a token for as long as the name server
// takes. The thread let go owns what it uses (its copy of the name, its
// answer), touches nothing of the handle's, and frees its own as its lookup
// ends, through libcurl's memory functions (curl_memory.hpp), which last as
// long as the process; the exit does not wait for it. A libcurl older than
// 7.87 has no such option (at run time its setopt answers
// CURLE_UNKNOWN_OPTION): there the join stays, a step that overruns, which
// a fork or the exit waits for no longer than its bound.
CURL* new_easy_handle() noexcept {
  CURL* easy = curl_easy_init();
#if LIBCURL_VERSION_NUM >= 0x075700
  if (easy != nullptr) (void)curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
  return easy;
}

std::expected<std::shared_ptr<CallClient>, Error> build_client(const std::string& url, const ExchangeSettings& settings) {
  auto fail = [](std::string_view text) {
    return std::unexpected(auth_error(AuthErrorKind::NetworkError, fmt::format("failed to build HTTP client: {}", text)));
  };
  if (const CURLcode init = curl_memory::initialise_libcurl(); init != CURLE_OK) return fail(curl_easy_strerror(init));

  auto client = std::make_shared<CallClient>();
  {
    // libcurl's handles (its lock of initialisation): a step.
    const util::tls_gate::Token token;
    client->easy = new_easy_handle();
    client->multi = curl_multi_init();
  }
  if (client->easy == nullptr) return fail("curl_easy_init failed");
  if (client->multi == nullptr) return fail("curl_multi_init failed");
  if (auto tls = auth_tls_config(*client); !tls) return std::unexpected(std::move(tls.error()));

  // The key line is wiped however this block is left; curl keeps its own copy.
  struct KeyLine {
    std::string text;
    ~KeyLine() { creds::wipe_string(text); }
  } key_header;
  key_header.text.reserve(22 + settings.terminal_key.size());
  key_header.text.append("ORVALIS-TERMINAL-KEY: ").append(settings.terminal_key);
  for (const char* line : {key_header.text.c_str(), "Accept: application/json", "content-type: application/json",
                           // curl's own "Expect: 100-continue" is suppressed; no other header is added.
                           "Expect:"}) {
    curl_slist* next = curl_slist_append(client->headers, line);
    if (next == nullptr) return fail("out of memory");
    client->headers = next;
  }

  const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); };
  CURL* easy = client->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(settings.attempt_timeout)));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(settings.connect_timeout)));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, client->headers));
  set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, client.get()));
  // Every attempt opens a new connection, as a new client would.
  set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return client;
}

struct AttemptResult {
  CURLcode code = CURLE_OK;
  std::string error_text;
  long status = 0;  // 0: no response arrived
  bool oversized = false;
  // The service does not speak HTTP/1.x: it answered in another protocol,
  // or refused the login's offer of HTTP/1.1 in the handshake.
  bool not_http1 = false;
  util::WipedBuffer body;
};

// The longest wait for the service between two turns of a transfer: an
// abandoned attempt, or the exit's closing of the TLS gate, ends it at the
// next turn.
constexpr long kTurnWaitMs = 100;

CURLcode transfer_failure(CURLMcode code) noexcept {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// The attempt's transfer, as curl_easy_perform would run it, one turn of the
// multi interface at a time. Each turn (the CA load, a handshake step, the
// request, a record of the answer) is a step of the TLS gate; the waits for
// the service between them hold no token, so a fork meanwhile does not wait
// on a login's service. Nor on its name server: the lookup runs on libcurl's
// resolver thread, which no turn joins (new_easy_handle).
CURLcode transfer(CallClient& client) noexcept {
  CURLMcode added;
  {
    const util::tls_gate::Token token;
    added = curl_multi_add_handle(client.multi, client.easy);
  }
  if (added != CURLM_OK) return transfer_failure(added);
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode turned;
    {
      const util::tls_gate::Token token;
      turned = curl_multi_perform(client.multi, &running);
    }
    if (turned != CURLM_OK) {
      code = transfer_failure(turned);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(client.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == client.easy) code = msg->data.result;
      }
      break;
    }
    if (client.abandoned.load(std::memory_order_acquire) || util::tls_gate::closed()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (const CURLMcode waited = curl_multi_poll(client.multi, nullptr, 0, kTurnWaitMs, nullptr); waited != CURLM_OK) {
      code = transfer_failure(waited);
      break;
    }
  }
  // Ends the connection of a transfer cut short: its TLS session's end.
  const util::tls_gate::Token token;
  curl_multi_remove_handle(client.multi, client.easy);
  return code;
}

// Runs on the blocking pool. Owns what it touches (the client and the body
// are shared), so it may outlive an abandoned call.
AttemptResult perform_attempt(CallClient& client, const SecretJsonBody& body) noexcept {
  g_attempts_in_flight.fetch_add(1, std::memory_order_acq_rel);
  // libcurl copies the request (its key header, its body) and the answer
  // (the session id) through this thread; the pool wipes it after the job.
  util::secret_traces::mark();
  AttemptResult result;
  try {
    ResponseSink sink;
    sink.client = &client;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    CURL* easy = client.easy;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes().size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.bytes().data());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
    client.protocol_refused = false;
    result.code = client.abandoned.load(std::memory_order_acquire) ? CURLE_ABORTED_BY_CALLBACK : transfer(client);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    if (result.code != CURLE_OK) {
      result.error_text = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(result.code);
    }
    if (result.code == CURLE_UNSUPPORTED_PROTOCOL) {
      // Once connected (a URL of another scheme never is), this is libcurl
      // reading an answer that is no HTTP/1.x, such as an HTTP/2-only
      // service's first frame.
      long port = 0;
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
      result.not_http1 = port != 0;
    }
    if (result.code == CURLE_SSL_CONNECT_ERROR && client.protocol_refused) result.not_http1 = true;
    result.oversized = sink.oversized;
    result.body = std::move(sink.body);
  } catch (...) {
    result.code = CURLE_OUT_OF_MEMORY;
    result.status = 0;
    result.error_text = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
  }
  g_attempts_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  return result;
}

std::string log_identity(const creds::Credentials& credentials) {
  if (const auto* ak = std::get_if<creds::ApiKey>(&credentials.method())) {
    return ak->email ? redacted_email_prefix(*ak->email) : std::string("<api-key>");
  }
  return redacted_email_prefix(std::get<creds::EmailPassword>(credentials.method()).email);
}

// Marks the call's client abandoned when the call ends, however it ends
// (returned, or unwound by cancellation), so a running attempt stops.
struct AbandonOnExit {
  std::shared_ptr<CallClient> client;
  ~AbandonOnExit() { client->abandoned.store(true, std::memory_order_release); }
};

}  // namespace

asio::awaitable<std::expected<AuthResponse, Error>> authenticate_at(std::string url,
                                                                    const creds::Credentials& credentials,
                                                                    std::optional<AuthEnv> auth_env,
                                                                    ExchangeSettings settings) {
  // This call's copy of the terminal key is wiped however the call ends.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { creds::wipe_string(text); }
  } wipe_key{settings.terminal_key};
  metrics::increment_counter(metrics::AUTH_REQUESTS);
  const auto start = std::chrono::steady_clock::now();

  auto built = build_client(url, settings);
  if (!built) co_return std::unexpected(std::move(built.error()));
  AbandonOnExit abandon{std::move(*built)};
  const std::shared_ptr<CallClient>& client = abandon.client;

  const AuthRequest request = AuthRequest::from(credentials, auth_env);
  VANTREL_DEBUG(kPellamTarget, "authenticating against Pellam API", log::field("email_prefix", log_identity(credentials)));
  VANTREL_TRACE(kPellamTarget, "Pellam auth URL", log::field("url", util::loggable_url(url)));

  const std::uint32_t attempts = std::max<std::uint32_t>(settings.attempts, 1);
  auto& runtime = runtime::Runtime::instance();
  std::optional<AttemptResult> response;
  for (std::uint32_t n = 1; !response; ++n) {
    auto body = auth_request_body_bytes(request);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The operation is created in its own statement: g++ 12 may destroy
    // by-value temporaries of a co_await expression twice.
    auto job = [client, shared_body = std::move(*body)]() { return perform_attempt(*client, *shared_body); };
    auto run_attempt = runtime.spawn_blocking(std::move(job));
    auto attempt = co_await std::move(run_attempt);
    if (!attempt) {
      co_return std::unexpected(auth_error(AuthErrorKind::ServerError,
                                           fmt::format("Pellam API request failed: {}", attempt.error().to_string())));
    }
    if (attempt->status != 0) {
      response.emplace(std::move(*attempt));
      break;
    }
    const error::HttpError failure{static_cast<std::int32_t>(attempt->code), escaped(attempt->error_text)};
    // A service without HTTP/1.1 says the same to every attempt.
    const bool transient = !attempt->not_http1 && is_transient_network_error(failure);
    if (transient && n < attempts) {
      VANTREL_WARN(kPellamTarget, "Pellam auth request failed (transient), retrying", log::field("attempt", std::uint32_t{n}),
                   log::field("max", attempts), log::field("error", failure.message),
                   log::field("delay_secs", static_cast<std::uint64_t>(
                                                std::chrono::duration_cast<std::chrono::seconds>(settings.retry_pause).count())));
      asio::steady_timer pause(co_await asio::this_coro::executor, settings.retry_pause);
      auto wait = pause.async_wait(asio::use_awaitable);
      co_await std::move(wait);
      continue;
    }
    const AuthErrorKind kind = is_http_timeout(failure) ? AuthErrorKind::Timeout
                               : transient                ? AuthErrorKind::NetworkError
                                                          : AuthErrorKind::ServerError;
    // The login asks for HTTP/1.1 alone (auth_tls_config).
    const std::string_view hint = attempt->not_http1 ? "the login service must accept HTTP/1.1: " : "";
    std::string message = fmt::format("Pellam API request failed: {}{}", hint, failure.message);
    // A name that does not resolve is the URL's to fix, where it came from.
    if (static_cast<CURLcode>(attempt->code) == CURLE_COULDNT_RESOLVE_HOST) {
      message = config::naming_origin(std::move(message), "login URL", settings.url_origin);
    }
    co_return std::unexpected(auth_error(kind, std::move(message)));
  }

  const long status = response->status;
  if (status == 401 || status == 404) {
    // Which setting to fix: the secret's origin names it, never the secret.
    const bool key = std::holds_alternative<creds::ApiKey>(credentials.method());
    co_return std::unexpected(auth_error(
        AuthErrorKind::InvalidCredentials,
        config::naming_origin("invalid credentials (server returned 401/404)", key ? "API key" : "e-mail and password",
                              credentials.origin())));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(auth_error(AuthErrorKind::ServerError,
                                         server_error_message(static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)))));
  }
  if (response->code != CURLE_OK || response->oversized) {
    co_return std::unexpected(auth_error(AuthErrorKind::ServerError, std::string(kMalformed)));
  }
  auto decoded = decode_auth_response(response->body.view());
  response.reset();  // the raw answer is wiped now
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  if (auto valid = util::random_id::validate_uuid_format(decoded->session_id.expose_secret()); !valid) {
    co_return std::unexpected(auth_error(
        AuthErrorKind::ServerError, fmt::format("Pellam API returned invalid session UUID ({}): {}", "redacted", valid.error())));
  }
  VANTREL_DEBUG(kPellamTarget, "authenticated successfully (session_id redacted)");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double ms = (static_cast<double>(secs.count()) +
                     static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count()) / 1e9) *
                    1000.0;
  metrics::record_histogram(metrics::AUTH_LATENCY_MS, {}, ms);
  co_return std::move(*decoded);
}

}  // namespace vantrel::auth::pellam
