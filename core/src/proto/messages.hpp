#pragma once
// Request messages of the market-data service: the descriptor shapes every
// message is described by, the generic encoder over those descriptors, and
// the messages shared by all endpoints (AuthToken, QueryInfo, ContractSpec
// and the envelope). The per-endpoint query messages are generated from
// codegen/endpoint_table.py into proto/beta_endpoints_generated.hpp and use
// the same machinery; include proto/beta_endpoints.hpp for them.
//
// Encoding guarantees:
// - Fields are written in ascending field-number order (checked at compile
//   time for every message), under the presence rule of each field's kind.
// - encoded_len(m) is exactly the number of bytes encode_raw(m, out) writes.
// - encode(m, out) writes nothing unless the whole message fits.
// Messages are plain values; encoding reads the message and touches only the
// output sink, so any number of messages may be encoded at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "proto/wire_writer.hpp"
#include "version.hpp"

namespace vantrel::proto {

using wire_writer::ByteSink;
using wire_writer::EncodeError;

// Field `number` named `name`, held in member `member` of message M. The
// member's type decides the presence rule (wire_writer.hpp).
template <class M, class T>
struct Field {
  using Message = M;
  using Member = T;
  std::uint32_t number;
  std::string_view name;
  T M::*member;
};

template <class... Ts>
struct TypeList {
  static constexpr std::size_t size = sizeof...(Ts);
};

// Per-message descriptors: `name` (the protobuf message name) and `fields`
// (a tuple of Field, in field-number order).
template <class M>
struct MessageTraits;

template <class M>
concept Message = requires {
  MessageTraits<M>::name;
  MessageTraits<M>::fields;
};

// Calls f(field) for every field descriptor of M, in field-number order.
template <Message M, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, MessageTraits<M>::fields);
}

// Calls f.template operator()<T>() for every type of the list, in order.
template <class F, class... Ts>
constexpr void for_each_type(F&& f, TypeList<Ts...>) {
  (f.template operator()<Ts>(), ...);
}

template <Message M>
consteval bool fields_ascending() {
  std::uint32_t last = 0;
  bool ok = true;
  for_each_field<M>([&](const auto& fd) {
    if (fd.number <= last) ok = false;
    last = fd.number;
  });
  return ok;
}

// The bytes M's present fields take (no key or length for M itself).
template <Message M>
std::size_t encoded_len(const M& m) noexcept;
// Appends M's present fields to `out`; no capacity check.
template <Message M, ByteSink B>
void encode_raw(const M& m, B& out);

// A query message encoded once, for a request that is sent again on every
// attempt: each attempt wraps the same bytes with its own QueryInfo, and the
// envelope is byte for byte the one of the typed Request<Query>.
struct EncodedQuery {
  std::vector<std::uint8_t> bytes;

  template <Message Query>
  static EncodedQuery of(const Query& query) {
    EncodedQuery q;
    q.bytes.reserve(encoded_len(query));
    wire_writer::VectorSink sink(q.bytes);
    encode_raw(query, sink);
    return q;
  }
};

}  // namespace vantrel::proto

namespace vantrel::proto::wire_writer {

// A nested message: written whenever the member exists, also with an empty
// body (key, then length 0). The members of this kind are never optional:
// the client always sends them.
template <class M>
  requires proto::Message<M>
struct FieldCodec<M> {
  static std::size_t len(std::uint32_t number, const M& v) noexcept {
    return delimited_len(number, proto::encoded_len(v));
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const M& v) {
    put_key(out, number, WireType::LengthDelimited);
    put_varint(out, proto::encoded_len(v));
    proto::encode_raw(v, out);
  }
};

// A secret text (the session UUID) follows the plain-string rule; its bytes
// go straight from the wiped storage into the sink.
template <>
struct FieldCodec<auth::creds::SecretString> {
  static std::size_t len(std::uint32_t number, const auth::creds::SecretString& v) noexcept {
    return v.empty() ? 0 : delimited_len(number, v.size());
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const auth::creds::SecretString& v) {
    if (!v.empty()) put_text_field(out, number, v.expose_secret());
  }
};

// An encoded query is a nested message already written: always present.
template <>
struct FieldCodec<proto::EncodedQuery> {
  static std::size_t len(std::uint32_t number, const proto::EncodedQuery& v) noexcept {
    return delimited_len(number, v.bytes.size());
  }
  template <ByteSink B>
  static void write(B& out, std::uint32_t number, const proto::EncodedQuery& v) {
    put_key(out, number, WireType::LengthDelimited);
    put_varint(out, v.bytes.size());
    out.put(std::span<const std::uint8_t>(v.bytes));
  }
};

}  // namespace vantrel::proto::wire_writer

namespace vantrel::proto {

template <Message M>
std::size_t encoded_len(const M& m) noexcept {
  std::size_t n = 0;
  for_each_field<M>([&](const auto& fd) {
    using T = typename std::remove_cvref_t<decltype(fd)>::Member;
    n += wire_writer::FieldCodec<T>::len(fd.number, m.*(fd.member));
  });
  return n;
}

template <Message M, ByteSink B>
void encode_raw(const M& m, B& out) {
  for_each_field<M>([&](const auto& fd) {
    using T = typename std::remove_cvref_t<decltype(fd)>::Member;
    wire_writer::FieldCodec<T>::write(out, fd.number, m.*(fd.member));
  });
}

// Encodes m into out when it fits; otherwise fails with the required and
// remaining sizes and leaves out unchanged.
template <Message M, ByteSink B>
std::expected<void, EncodeError> encode(const M& m, B& out) {
  const std::size_t required = encoded_len(m);
  const std::size_t remaining = out.remaining();
  if (required > remaining) return std::unexpected(EncodeError{required, remaining});
  encode_raw(m, out);
  return {};
}

// Appends m's encoding to a byte vector of any allocator (the transport's
// request buffer, which accepts up to the largest allocation size, so this
// does not fail in practice; on refusal nothing is appended). The gRPC
// channel finds this overload by argument-dependent lookup.
template <Message M, class Alloc>
std::expected<void, EncodeError> encode(const M& m, std::vector<std::uint8_t, Alloc>& out) {
  wire_writer::BasicVectorSink<std::vector<std::uint8_t, Alloc>> sink(out);
  const std::size_t required = encoded_len(m);
  if (required <= sink.remaining()) out.reserve(out.size() + required);
  return encode(m, sink);
}

// --- shared request messages ---------------------------------------------------

// The client's version text, sent in every QueryInfo.
inline constexpr std::string_view kClientVersion = VANTREL_WIRE_VERSION;
// The one entry of the client's metadata map.
inline constexpr std::string_view kMetadataClientKey = "client";
inline constexpr std::string_view kMetadataClientValue = "terminal";

struct AuthToken {
  auth::creds::SecretString session_uuid;  // field 1
};

// Who is asking. Field 4 of the service's schema is never filled by the
// client, so it has no member here and can never reach the wire.
struct QueryInfo {
  AuthToken auth_token;                          // field 1
  std::map<std::string, std::string> metadata;  // field 2
  std::string client_type;                       // field 3
  std::string client_version;                    // field 5
};

// One option contract, or a set of contracts of one root.
struct ContractSpec {
  std::string symbol;                 // field 1
  std::string expiration;             // field 2, YYYYMMDD
  std::optional<std::string> strike;  // field 3; "*" selects every strike
  std::optional<std::string> right;   // field 4; "call", "put" or "both"

  friend bool operator==(const ContractSpec&, const ContractSpec&) = default;
};

// The envelope <Method>Request of every method: the request's QueryInfo and
// the method's query message. Both are always on the wire (an empty query is
// still written as its key and length 0). The generated aliases name one
// envelope type per method (StockHistoryTradeRequest, ...).
template <class Query>
struct Request {
  QueryInfo query_info;  // field 1
  Query params;          // field 2
};

// The metadata map the client sends: {"client": "terminal"}.
std::map<std::string, std::string> client_metadata();

// A QueryInfo for one request: the session snapshot's UUID, the client's
// metadata map and its configured client type, and the client version.
QueryInfo make_query_info(auth::creds::SecretString session_uuid, std::map<std::string, std::string> metadata,
                          std::string client_type);

template <>
struct MessageTraits<AuthToken> {
  static constexpr std::string_view name = "AuthToken";
  static constexpr auto fields = std::make_tuple(
      Field<AuthToken, auth::creds::SecretString>{1, "session_uuid", &AuthToken::session_uuid});
};

template <>
struct MessageTraits<QueryInfo> {
  static constexpr std::string_view name = "QueryInfo";
  static constexpr auto fields = std::make_tuple(
      Field<QueryInfo, AuthToken>{1, "auth_token", &QueryInfo::auth_token},
      Field<QueryInfo, std::map<std::string, std::string>>{2, "metadata", &QueryInfo::metadata},
      Field<QueryInfo, std::string>{3, "client_type", &QueryInfo::client_type},
      Field<QueryInfo, std::string>{5, "client_version", &QueryInfo::client_version});
};

template <>
struct MessageTraits<ContractSpec> {
  static constexpr std::string_view name = "ContractSpec";
  static constexpr auto fields = std::make_tuple(
      Field<ContractSpec, std::string>{1, "symbol", &ContractSpec::symbol},
      Field<ContractSpec, std::string>{2, "expiration", &ContractSpec::expiration},
      Field<ContractSpec, std::optional<std::string>>{3, "strike", &ContractSpec::strike},
      Field<ContractSpec, std::optional<std::string>>{4, "right", &ContractSpec::right});
};

// The generated header specialises this for every query message: its method
// name, endpoint name, envelope name and fixed method path.
template <class Query>
struct QueryMethod;

template <class Query>
  requires requires { QueryMethod<Query>::request_name; }
struct MessageTraits<Request<Query>> {
  static constexpr std::string_view name = QueryMethod<Query>::request_name;
  static constexpr auto fields =
      std::make_tuple(Field<Request<Query>, QueryInfo>{1, "query_info", &Request<Query>::query_info},
                      Field<Request<Query>, Query>{2, "params", &Request<Query>::params});
};

// The envelope around an encoded query.
struct EncodedRequest {
  QueryInfo query_info;  // field 1
  EncodedQuery params;   // field 2
};

template <>
struct MessageTraits<EncodedRequest> {
  static constexpr std::string_view name = "EncodedRequest";
  static constexpr auto fields =
      std::make_tuple(Field<EncodedRequest, QueryInfo>{1, "query_info", &EncodedRequest::query_info},
                      Field<EncodedRequest, EncodedQuery>{2, "params", &EncodedRequest::params});
};

static_assert(fields_ascending<AuthToken>() && fields_ascending<QueryInfo>() && fields_ascending<ContractSpec>());

}  // namespace vantrel::proto
