#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::flatfiles::types {

// The flat-file security type. Numbered on its own: it is not the tick
// model's security type. It alone picks the layout of a file's INDEX entries
// (OPTION: contract entries; STOCK and INDEX: symbol entries).
enum class SecType : std::uint8_t { OPTION = 0, STOCK = 1, INDEX = 2 };

// The flat-file data kind; the member value is the service's request code,
// sent in decimal in the request.
enum class ReqType : std::uint32_t {
  EOD = 1,
  QUOTE = 101,
  OPEN_INTEREST = 103,
  OHLC = 104,
  TRADE = 201,
  TRADE_QUOTE = 207,
};

// "OPTION", "STOCK", "INDEX": display and wire text.
std::string_view to_string(SecType sec) noexcept;
// "option", "stock", "index": the form used inside messages.
std::string_view lower_name(SecType sec) noexcept;
// "EOD", "QUOTE", "OPEN_INTEREST", "OHLC", "TRADE", "TRADE_QUOTE".
std::string_view to_string(ReqType req) noexcept;
// "eod", "quote", "open_interest", "ohlc", "trade", "trade_quote".
std::string_view lower_name(ReqType req) noexcept;
constexpr std::uint32_t code(ReqType req) noexcept { return static_cast<std::uint32_t>(req); }

// ASCII case is ignored, nothing is trimmed. The error is a plain text for
// the caller to wrap in its own argument error; it shows the input as given,
// as a quoted literal.
std::expected<SecType, std::string> parse_sec_type(std::string_view text);
// Also accepts OPENINTEREST and TRADEQUOTE.
std::expected<ReqType, std::string> parse_req_type(std::string_view text);

// Why a flat-file pull was refused or cut short.
struct FlatFilesUnavailableReason {
  struct AuthRejected {
    std::uint16_t reason_code;  // the server's remove-reason number
  };
  struct RequestRejected {
    std::string server_message;
  };
  struct StreamTruncated {
    std::uint64_t bytes_received;
  };
  std::variant<AuthRejected, RequestRejected, StreamTruncated> value;

  std::string to_string() const;
  std::string debug() const;
};

}  // namespace vantrel::flatfiles::types
