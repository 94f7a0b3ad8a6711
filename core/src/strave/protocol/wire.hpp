#pragma once
// Builders and parsers of the fixed streaming payloads. All multi-byte
// integers are big-endian. Payloads that carry credentials live only in
// wiped buffers (util::WipedBytes): every byte of their allocation is zeroed
// when they are released, on every path.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/creds.hpp"
#include "error.hpp"
#include "strave/protocol/contract.hpp"
#include "util/wiped_bytes.hpp"
#include "version.hpp"
#include "zelko/types/enums.hpp"

namespace vantrel::strave::protocol::wire {

// The client's build id inside API-key login payloads.
inline constexpr std::string_view BUILD_ID = "vantrel/" VANTREL_WIRE_VERSION;
// Longest user text a credentials payload can carry.
inline constexpr std::size_t MAX_USER_LEN = 127;
// Longest contract root a subscribe payload can carry.
inline constexpr std::size_t MAX_ROOT_LEN = 16;
// The form bytes of the two credentials payloads.
inline constexpr std::uint8_t CREDENTIALS_FORM_PASSWORD = 0;
inline constexpr std::uint8_t CREDENTIALS_FORM_API_KEY = 3;

// The credentials payload (frame code 0) of any credentials: e-mail with
// password gives the user/password form, an API key the API-key form (user =
// the key's e-mail, empty when it has none). Limit failures are
// config_invalid errors on `auth.credentials`. Also sent by the flat-file
// session inside its own frames.
std::expected<util::WipedBytes, error::Error> build_login_payload(const auth::creds::Credentials& credentials);

// The user/password form: 0, user length (u16), user, password to the end.
std::expected<util::WipedBytes, error::Error> build_credentials_payload(std::string_view user,
                                                                        std::string_view password);

// The API-key form: 3, build-id length, build id, 2, user length (u16), user,
// key to the end.
std::expected<util::WipedBytes, error::Error> build_api_key_payload(std::string_view user, std::string_view api_key);

// The one-byte payloads of PING and STOP.
constexpr std::array<std::uint8_t, 1> build_ping_payload() noexcept { return {0}; }
constexpr std::array<std::uint8_t, 1> build_stop_payload() noexcept { return {0}; }

// Per-contract subscribe and unsubscribe payload: request id, contract
// record. An empty root is config_missing on `contract.symbol`, a root over
// MAX_ROOT_LEN bytes config_invalid on the same field.
std::expected<std::vector<std::uint8_t>, error::Error> build_subscribe_payload(
    std::int32_t request_id, const contract::Contract& contract);

// Full-stream subscribe and unsubscribe payload: request id, security type
// code (one byte).
std::array<std::uint8_t, 5> build_full_subscribe_payload(std::int32_t request_id,
                                                         zelko::types::enums::SecType sec_type) noexcept;

// CONTRACT payload: the contract id and its record, nothing after it.
std::expected<std::pair<std::int32_t, contract::Contract>, error::Error> parse_contract_message(
    std::span<const std::uint8_t> payload);

// REQ_RESPONSE payload: the request id and the result it answers with.
struct ReqResponse {
  std::int32_t req_id;
  zelko::types::enums::StreamResponseType result;
  friend bool operator==(const ReqResponse&, const ReqResponse&) = default;
};

// Reads the first 8 bytes (later ones are ignored). Fails (Stream /
// ProtocolError) on fewer than 8 bytes or a result code outside 0..3.
std::expected<ReqResponse, error::Error> parse_req_response(std::span<const std::uint8_t> payload);

// DISCONNECTED payload: a u16 reason; too short, 10, 11 and above 18 are all
// Unspecified.
zelko::types::enums::RemoveReason parse_disconnect_reason(std::span<const std::uint8_t> payload) noexcept;

// The request id sent for a counter value: its low 31 bits, never negative.
constexpr std::int32_t request_id_from_counter(std::uint64_t counter) noexcept {
  return static_cast<std::int32_t>(counter & 0x7fffffffu);
}

// The request-id source of one streaming client, shared by every thread that
// subscribes through it. Starts at 1.
class RequestIds {
 public:
  RequestIds() noexcept = default;
  // The id for the next subscribe or unsubscribe frame.
  std::int32_t next() noexcept { return request_id_from_counter(counter_.fetch_add(1)); }
  void reset() noexcept { counter_.store(1); }
  // Sets the counter the next id comes from (tests start near the wrap).
  void reset_to(std::uint64_t next) noexcept { counter_.store(next); }

 private:
  std::atomic<std::uint64_t> counter_{1};
};

}  // namespace vantrel::strave::protocol::wire
