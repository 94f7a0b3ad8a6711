// Every method's request, filled three ways (every field with a distinctive
// value, every field set to its zero value, every optional field unset),
// encodes to exactly its computed length. With VANTREL_WIRE_DUMP naming a
// file, the test also writes one JSON line per request (field values and the
// encoded bytes); tests/python/test_wire_crosscheck.py decodes those bytes
// with the Python protobuf library from the generated schema and compares.
//
// ProtoStubs calls every stub against a gRPC server written with grpcio
// (tests/python/test_wire_crosscheck.py starts it and passes its port); it runs
// only under that driver.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "error_conversions.hpp"
#include "grpc/channel.hpp"
#include "proto/beta_endpoints.hpp"
#include "proto/beta_orvalis_terminal.hpp"
#include "runtime/blocking.hpp"

namespace proto_endpoints_test {

using namespace vantrel;
using namespace vantrel::proto;

namespace {

enum class Fill { Full, Zero, Unset };

constexpr std::string_view fill_name(Fill f) {
  switch (f) {
    case Fill::Full: return "full";
    case Fill::Zero: return "zero";
    case Fill::Unset: return "unset";
  }
  return "";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Distinctive, non-ASCII text per field, so a value landing in the wrong
// field or losing bytes is caught.
std::string text_for(std::string_view name, std::uint32_t number) { return fmt::format("{}#{}-\u00fc\u20ac", name, number); }

template <class T>
void fill_member(T& v, std::string_view name, std::uint32_t number, Fill fill);

template <Message M>
void fill_message(M& m, Fill fill) {
  for_each_field<M>([&](const auto& fd) { fill_member(m.*(fd.member), fd.name, fd.number, fill); });
}

template <class T>
void fill_member(T& v, std::string_view name, std::uint32_t number, Fill fill) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = fill == Fill::Full ? text_for(name, number) : "";
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (fill == Fill::Unset) v.reset();
    else v = fill == Fill::Full ? text_for(name, number) : "";
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    // Odd numbers take a negative value (ten-byte varint), even ones a large one.
    const std::int32_t full = number % 2 ? -static_cast<std::int32_t>(number * 100003)
                                         : std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(number);
    if (fill == Fill::Unset) v.reset();
    else v = fill == Fill::Full ? full : 0;
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    if (fill == Fill::Unset) v.reset();
    else v = fill == Fill::Full ? -(number + 0.1) * 1234.5 : 0.0;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    if (fill == Fill::Unset) v.reset();
    else v = fill == Fill::Full;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (fill == Fill::Full) v = {text_for(name, number), "", "\u03a9"};
    else if (fill == Fill::Zero) v = {""};
    else v.clear();
  } else {
    static_assert(Message<T>, "a query member of an unknown kind");
    fill_message(v, fill);
  }
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <class T>
bool is_present(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v.has_value();
  } else {
    return true;
  }
}

// One field of an object's JSON text, written once for every field of every
// message.
void append_field(std::string& out, std::string_view name, bool present, const std::string& value) {
  out += fmt::format("{}{}:{{\"present\":{},\"value\":{}}}", out.size() > 1 ? "," : "", json_string(name), present,
                     value);
}

// A JSON value per member; a field is an object {"present": bool, "value": v}.
template <class T>
std::string json_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json_string(v);
  } else if constexpr (std::is_same_v<T, auth::creds::SecretString>) {
    return json_string(v.expose_secret());
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return v ? fmt::format("{}", *v) : "null";
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return v ? (*v ? "true" : "false") : "null";
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    return v ? fmt::format("{}", *v) : "null";
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? json_string(*v) : "null";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (const auto& s : v) out += (out.size() > 1 ? "," : "") + json_string(s);
    return out + "]";
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    std::string out = "{";
    for (const auto& [k, x] : v) out += (out.size() > 1 ? "," : "") + json_string(k) + ":" + json_string(x);
    return out + "}";
  } else {
    std::string out = "{";
    for_each_field<T>([&](const auto& fd) {
      const auto& m = v.*(fd.member);
      append_field(out, fd.name, is_present(m), json_value(m));
    });
    return out + "}";
  }
}

QueryInfo query_info_for(Fill fill) {
  if (fill == Fill::Zero) return make_query_info(auth::creds::SecretString(), {}, "");
  return make_query_info(auth::creds::SecretString(std::string_view("0123abcd-4567-89ef-0123-456789abcdef")), client_metadata(),
                         "cpp-vantrel");
}

}  // namespace

TEST(ProtoEndpoints, MethodTableFollowsTheNamingRule) {
  ASSERT_EQ(kMethods.size(), 60u);
  std::set<std::string_view> paths;
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.endpoint);
    ASSERT_TRUE(m.query.ends_with("RequestQuery"));
    const auto camel = m.query.substr(0, m.query.size() - 12);
    EXPECT_EQ(m.method, fmt::format("Get{}", camel));
    EXPECT_EQ(m.request, fmt::format("{}Request", camel));
    EXPECT_EQ(m.path, fmt::format("/BetaEndpoints.BetaOrvalisTerminal/{}", m.method));
    std::string snake;
    for (char c : camel) {
      if (c >= 'A' && c <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    EXPECT_EQ(m.endpoint, snake);
    paths.insert(m.path);
  }
  EXPECT_EQ(paths.size(), 60u);
  EXPECT_EQ(QueryMethod<OptionHistoryTradeGreeksImpliedVolatilityRequestQuery>::path,
            "/BetaEndpoints.BetaOrvalisTerminal/GetOptionHistoryTradeGreeksImpliedVolatility");
  EXPECT_EQ(kMethods[QueryMethod<IndexListDatesRequestQuery>::index].endpoint, "index_list_dates");
}

namespace {

// What one request encodes to under one fill: the bytes, what encoded_len
// says of the request and of its query, and (for the dump) its fields.
struct Encoded {
  Fill fill = Fill::Full;
  bool encoded = false;
  std::vector<std::uint8_t> bytes;
  std::size_t computed_len = 0;
  std::size_t query_len = 0;
  std::string json;
};

// A query type's names and its three requests.
struct Sample {
  std::size_t index;
  std::string_view endpoint, method, path, request, query;
  std::vector<Encoded> encoded;
};

template <class Q>
Sample sample_of(bool with_json) {
  using Method = QueryMethod<Q>;
  Sample s{Method::index, Method::endpoint, Method::method, Method::path, Method::request_name, MessageTraits<Q>::name, {}};
  for (Fill fill : {Fill::Full, Fill::Zero, Fill::Unset}) {
    Request<Q> req{query_info_for(fill), {}};
    fill_message(req.params, fill);
    wire_writer::GrowableBuffer out;
    Encoded e;
    e.fill = fill;
    e.encoded = encode(req, out).has_value();
    e.bytes.assign(out.bytes().begin(), out.bytes().end());
    e.computed_len = encoded_len(req);
    e.query_len = encoded_len(req.params);
    if (with_json) e.json = json_value(req);
    s.encoded.push_back(std::move(e));
  }
  return s;
}

}  // namespace

TEST(ProtoEndpoints, EveryRequestEncodesToItsLength) {
  std::ofstream dump;
  if (const char* path = std::getenv("VANTREL_WIRE_DUMP"); path != nullptr && *path != '\0') {
    dump.open(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(dump.is_open()) << path;
  }
  std::vector<Sample> samples;
  for_each_type([&]<class Q>() { samples.push_back(sample_of<Q>(dump.is_open())); }, AllQueries{});
  ASSERT_EQ(samples.size(), 60u);
  for (std::size_t index = 0; index < samples.size(); ++index) {
    const Sample& s = samples[index];
    SCOPED_TRACE(s.endpoint);
    EXPECT_EQ(s.index, index);
    EXPECT_EQ(kMethods[index].query, s.query);
    for (const Encoded& e : s.encoded) {
      SCOPED_TRACE(fill_name(e.fill));
      ASSERT_TRUE(e.encoded);
      ASSERT_EQ(e.bytes.size(), e.computed_len);
      // The envelope always ends with its query message: key 0x12 and the
      // query's length, then exactly that many bytes.
      ASSERT_GE(e.bytes.size(), e.query_len + 2);
      EXPECT_EQ(e.bytes[e.bytes.size() - e.query_len - 1 - wire_writer::varint_len(e.query_len)], 0x12);
      if (dump.is_open()) {
        std::string hex;
        for (auto b : e.bytes) hex += fmt::format("{:02x}", b);
        dump << fmt::format(
            "{{\"endpoint\":{},\"method\":{},\"path\":{},\"request\":{},\"case\":{},\"message\":{},\"hex\":{}}}\n",
            json_string(s.endpoint), json_string(s.method), json_string(s.path), json_string(s.request),
            json_string(fill_name(e.fill)), e.json, json_string(hex));
      }
    }
  }
  if (dump.is_open()) {
    dump.close();
    EXPECT_FALSE(dump.fail());
  }
}

namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

using beta_orvalis_terminal::CallResult;
using grpc::channel::Channel;

// A stub with its filled request, behind one type.
struct StubCall {
  virtual ~StubCall() = default;
  virtual asio::awaitable<CallResult> call(const Channel& channel) const = 0;
  std::string_view endpoint;
  std::string_view path;
  std::string request_hex;
};

template <class Q>
struct StubOf final : StubCall {
  asio::awaitable<CallResult> (*stub)(const Channel&, Request<Q>);
  Request<Q> request;
  asio::awaitable<CallResult> call(const Channel& channel) const override { return stub(channel, request); }
};

template <class Q>
std::unique_ptr<StubCall> stub_call(asio::awaitable<CallResult> (*stub)(const Channel&, Request<Q>)) {
  // Owned as the base from the start: no unique_ptr type per query type.
  auto* c = new StubOf<Q>();
  std::unique_ptr<StubCall> owned(c);
  c->stub = stub;
  c->request = Request<Q>{query_info_for(Fill::Full), {}};
  fill_message(c->request.params, Fill::Full);
  wire_writer::GrowableBuffer out;
  (void)encode(c->request, out);
  c->endpoint = QueryMethod<Q>::endpoint;
  c->path = QueryMethod<Q>::path;
  c->request_hex = hex_of(out.bytes());
  return owned;
}

// One JSON line per stub: the request bytes sent and the messages received.
asio::awaitable<std::expected<std::vector<std::string>, error::Error>> call_every_stub(std::uint16_t port) {
  auto channel = co_await Channel::connect_h2c_tuned("127.0.0.1", port, 4u << 20, grpc::channel::ChannelTuning{},
                                                     std::chrono::seconds(10));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  std::vector<std::unique_ptr<StubCall>> calls;
  std::apply([&](auto... stub) { (calls.push_back(stub_call(stub)), ...); }, beta_orvalis_terminal::kStubs);

  std::vector<std::string> lines;
  for (const auto& c : calls) {
    auto stream = co_await c->call(*channel);
    if (!stream) co_return std::unexpected(error::from(std::move(stream.error())));
    if (stream->has_deadline()) co_return std::unexpected(error::Error::config_internal("stub set a deadline"));
    auto raw = std::move(*stream).into_raw();
    std::string responses;
    while (auto item = co_await raw.next()) {
      if (!*item) co_return std::unexpected(error::from(std::move(item->error())));
      responses += (responses.empty() ? "" : ",") + json_string(hex_of(**item));
    }
    lines.push_back(fmt::format("{{\"endpoint\":{},\"path\":{},\"hex\":{},\"responses\":[{}]}}",
                                json_string(c->endpoint), json_string(c->path), json_string(c->request_hex),
                                responses));
  }
  co_return lines;
}

}  // namespace

TEST(ProtoStubs, EveryStubSendsItsRequestOnItsPath) {
  const char* port_text = std::getenv("VANTREL_STUB_SERVER_PORT");
  if (port_text == nullptr) GTEST_SKIP() << "needs the gRPC server of tests/python/test_wire_crosscheck.py";
  std::uint16_t port = 0;
  const std::string_view text(port_text);
  ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), port).ec, std::errc{}) << text;
  const char* dump_path = std::getenv("VANTREL_WIRE_DUMP");
  ASSERT_NE(dump_path, nullptr);

  auto lines = runtime::run_blocking(call_every_stub(port));
  ASSERT_TRUE(lines.has_value()) << lines.error().to_string();
  ASSERT_EQ(lines->size(), kMethods.size());
  std::ofstream dump(dump_path, std::ios::binary | std::ios::trunc);
  for (const auto& line : *lines) dump << line << '\n';
  dump.close();
  EXPECT_FALSE(dump.fail());
}

}  // namespace proto_endpoints_test
