#include "flatfiles/types.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace vantrel::flatfiles::types {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string_view to_string(SecType sec) noexcept {
  switch (sec) {
    case SecType::OPTION: return "OPTION";
    case SecType::STOCK: return "STOCK";
    case SecType::INDEX: return "INDEX";
  }
  return "UNKNOWN";
}

std::string_view lower_name(SecType sec) noexcept {
  switch (sec) {
    case SecType::OPTION: return "option";
    case SecType::STOCK: return "stock";
    case SecType::INDEX: return "index";
  }
  return "unknown";
}

std::string_view to_string(ReqType req) noexcept {
  switch (req) {
    case ReqType::EOD: return "EOD";
    case ReqType::QUOTE: return "QUOTE";
    case ReqType::OPEN_INTEREST: return "OPEN_INTEREST";
    case ReqType::OHLC: return "OHLC";
    case ReqType::TRADE: return "TRADE";
    case ReqType::TRADE_QUOTE: return "TRADE_QUOTE";
  }
  return "UNKNOWN";
}

std::string_view lower_name(ReqType req) noexcept {
  switch (req) {
    case ReqType::EOD: return "eod";
    case ReqType::QUOTE: return "quote";
    case ReqType::OPEN_INTEREST: return "open_interest";
    case ReqType::OHLC: return "ohlc";
    case ReqType::TRADE: return "trade";
    case ReqType::TRADE_QUOTE: return "trade_quote";
  }
  return "unknown";
}

std::expected<SecType, std::string> parse_sec_type(std::string_view text) {
  const std::string up = ascii_upper(text);
  if (up == "OPTION") return SecType::OPTION;
  if (up == "STOCK") return SecType::STOCK;
  if (up == "INDEX") return SecType::INDEX;
  return std::unexpected(fmt::format("sec_type must be OPTION, STOCK or INDEX, got {}", util::quoted(text)));
}

std::expected<ReqType, std::string> parse_req_type(std::string_view text) {
  const std::string up = ascii_upper(text);
  if (up == "EOD") return ReqType::EOD;
  if (up == "QUOTE") return ReqType::QUOTE;
  if (up == "OPEN_INTEREST" || up == "OPENINTEREST") return ReqType::OPEN_INTEREST;
  if (up == "OHLC") return ReqType::OHLC;
  if (up == "TRADE") return ReqType::TRADE;
  if (up == "TRADE_QUOTE" || up == "TRADEQUOTE") return ReqType::TRADE_QUOTE;
  return std::unexpected(fmt::format(
      "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got {}", util::quoted(text)));
}

std::string FlatFilesUnavailableReason::to_string() const {
  struct V {
    std::string operator()(const AuthRejected& r) const {
      return fmt::format("market-data auth rejected (RemoveReason ord={})", r.reason_code);
    }
    std::string operator()(const RequestRejected& r) const {
      return fmt::format("FLAT_FILE request rejected: {}", r.server_message);
    }
    std::string operator()(const StreamTruncated& r) const {
      return fmt::format("stream truncated after {} bytes", r.bytes_received);
    }
  };
  return std::visit(V{}, value);
}

std::string FlatFilesUnavailableReason::debug() const {
  struct V {
    std::string operator()(const AuthRejected& r) const {
      return fmt::format("AuthRejected {{ reason_code: {} }}", r.reason_code);
    }
    std::string operator()(const RequestRejected& r) const {
      return fmt::format("RequestRejected {{ server_message: {} }}", util::quoted(r.server_message));
    }
    std::string operator()(const StreamTruncated& r) const {
      return fmt::format("StreamTruncated {{ bytes_received: {} }}", r.bytes_received);
    }
  };
  return std::visit(V{}, value);
}

}  // namespace vantrel::flatfiles::types
