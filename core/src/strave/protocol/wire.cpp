#include "strave/protocol/wire.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "strave/framing.hpp"
#include "strave/stream_failure.hpp"

namespace vantrel::strave::protocol::wire {

namespace {

using zelko::types::enums::RemoveReason;
using zelko::types::enums::StreamResponseType;

constexpr std::size_t kFrameLimit = framing::MAX_PAYLOAD_LEN;


template <class Out>
void put_be32(Out& out, std::size_t at, std::int32_t v) noexcept {
  const auto u = static_cast<std::uint32_t>(v);
  out[at] = static_cast<std::uint8_t>(u >> 24);
  out[at + 1] = static_cast<std::uint8_t>(u >> 16);
  out[at + 2] = static_cast<std::uint8_t>(u >> 8);
  out[at + 3] = static_cast<std::uint8_t>(u);
}

std::int32_t get_be32(std::span<const std::uint8_t> b) noexcept {
  const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                          std::uint32_t{b[3]};
  return static_cast<std::int32_t>(u);
}

void put_bytes(util::WipedBytes& out, std::size_t at, std::string_view text) noexcept {
  if (!text.empty()) std::memcpy(out.data() + at, text.data(), text.size());
}

}  // namespace

std::expected<util::WipedBytes, error::Error> build_credentials_payload(std::string_view user,
                                                                        std::string_view password) {
  const std::size_t u = user.size();
  const std::size_t p = password.size();
  const std::size_t total = 3 + u + p;
  if (total > kFrameLimit) {
    return std::unexpected(error::Error::config_invalid(
        "auth.credentials",
        fmt::format("credentials payload is {} bytes, exceeding the STRAVE {}-byte frame limit (username {} bytes + "
                    "password {} bytes + 3-byte header); shorten the email or password",
                    total, kFrameLimit, u, p)));
  }
  if (u > MAX_USER_LEN) {
    return std::unexpected(error::Error::config_invalid(
        "auth.credentials",
        fmt::format("username is {} bytes; the STRAVE credentials length field is a single byte and can only "
                    "represent 0..={} bytes; shorten the email",
                    u, MAX_USER_LEN)));
  }
  util::WipedBytes out(total);
  out[0] = CREDENTIALS_FORM_PASSWORD;
  out[1] = 0;
  out[2] = static_cast<std::uint8_t>(u);
  put_bytes(out, 3, user);
  put_bytes(out, 3 + u, password);
  return out;
}

std::expected<util::WipedBytes, error::Error> build_api_key_payload(std::string_view user, std::string_view api_key) {
  const std::size_t b = BUILD_ID.size();
  const std::size_t u = user.size();
  const std::size_t k = api_key.size();
  if (u > MAX_USER_LEN) {
    return std::unexpected(error::Error::config_invalid(
        "auth.credentials", fmt::format("user field is {} bytes; the STRAVE credentials length field can only "
                                        "represent 0..={} bytes; shorten the email",
                                        u, MAX_USER_LEN)));
  }
  const std::size_t total = 5 + b + u + k;
  if (total > kFrameLimit) {
    return std::unexpected(error::Error::config_invalid(
        "auth.credentials",
        fmt::format("API-key credentials payload is {} bytes, exceeding the STRAVE {}-byte frame limit (build id {} "
                    "bytes + user {} bytes + key {} bytes + 5-byte header); shorten the API key",
                    total, kFrameLimit, b, u, k)));
  }
  util::WipedBytes out(total);
  out[0] = CREDENTIALS_FORM_API_KEY;
  out[1] = static_cast<std::uint8_t>(b);
  put_bytes(out, 2, BUILD_ID);
  out[2 + b] = 2;
  out[3 + b] = 0;
  out[4 + b] = static_cast<std::uint8_t>(u);
  put_bytes(out, 5 + b, user);
  put_bytes(out, 5 + b + u, api_key);
  return out;
}

std::expected<util::WipedBytes, error::Error> build_login_payload(const auth::creds::Credentials& credentials) {
  return std::visit(
      [](const auto& m) -> std::expected<util::WipedBytes, error::Error> {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, auth::creds::EmailPassword>) {
          return build_credentials_payload(m.email, m.password.expose_secret());
        } else {
          return build_api_key_payload(m.email ? std::string_view(*m.email) : std::string_view(),
                                       m.api_key.expose_secret());
        }
      },
      credentials.method());
}

std::expected<std::vector<std::uint8_t>, error::Error> build_subscribe_payload(std::int32_t request_id,
                                                                               const contract::Contract& contract) {
  const std::string_view root = contract.symbol_text();
  if (root.empty()) return std::unexpected(error::Error::config_missing("contract.symbol"));
  if (root.size() > MAX_ROOT_LEN) {
    return std::unexpected(error::Error::config_invalid(
        "contract.symbol",
        fmt::format("contract symbol too long: {} bytes (wire format caps the encoded root at {} bytes)", root.size(),
                    MAX_ROOT_LEN)));
  }
  const std::size_t record =
      root.size() + (contract.sec_type == zelko::types::enums::SecType::Option ? 12 : 3);
  std::vector<std::uint8_t> out;
  out.reserve(4 + record);
  out.resize(4);
  put_be32(out, 0, request_id);
  contract.encode_unchecked_into(out);
  return out;
}

std::array<std::uint8_t, 5> build_full_subscribe_payload(std::int32_t request_id,
                                                         zelko::types::enums::SecType sec_type) noexcept {
  std::array<std::uint8_t, 5> out{};
  put_be32(out, 0, request_id);
  out[4] = static_cast<std::uint8_t>(static_cast<std::int32_t>(sec_type));
  return out;
}

std::expected<std::pair<std::int32_t, contract::Contract>, error::Error> parse_contract_message(
    std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n <= 4) return std::unexpected(protocol_error(fmt::format("CONTRACT payload too short: {} bytes", n)));
  const std::int32_t id = get_be32(payload);
  auto record = contract::Contract::from_bytes(payload.subspan(4));
  if (!record) {
    return std::unexpected(protocol_error(fmt::format("failed to parse contract: {}", record.error().to_string())));
  }
  auto& [parsed, length] = *record;
  if (4 + length != n) {
    return std::unexpected(protocol_error(
        fmt::format("CONTRACT frame has {} trailing byte(s) after the contract record", n - 4 - length)));
  }
  return std::pair<std::int32_t, contract::Contract>(id, std::move(parsed));
}

std::expected<ReqResponse, error::Error> parse_req_response(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) {
    return std::unexpected(
        protocol_error(fmt::format("REQ_RESPONSE payload too short: {} bytes, expected 8", payload.size())));
  }
  const std::int32_t req_id = get_be32(payload);
  const std::int32_t code = get_be32(payload.subspan(4));
  if (code < 0 || code > 3) {
    return std::unexpected(protocol_error(fmt::format("unknown REQ_RESPONSE code: {}", code)));
  }
  return ReqResponse{req_id, static_cast<StreamResponseType>(code)};
}

RemoveReason parse_disconnect_reason(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < 2) return RemoveReason::Unspecified;
  const std::uint16_t code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (code > 18) return RemoveReason::Unspecified;
  return zelko::types::enums::remove_reason_from_code(static_cast<std::int16_t>(code))
      .value_or(RemoveReason::Unspecified);
}

}  // namespace vantrel::strave::protocol::wire
