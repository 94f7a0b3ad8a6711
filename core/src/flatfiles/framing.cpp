#include "flatfiles/framing.hpp"

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <limits>

#include "runtime/as_tuple.hpp"
#include "util/openssl_error.hpp"

namespace vantrel::flatfiles::framing {

namespace {

using runtime::as_tuple;

error::Error early_eof() { return error::Error::Io{error::IoError{error::IoErrorKind::UnexpectedEof, "early eof"}}; }

}  // namespace

std::array<std::uint8_t, kHeaderLen> encode_header(std::uint32_t payload_len, std::uint16_t msg_code,
                                                   std::uint64_t request_id) noexcept {
  std::array<std::uint8_t, kHeaderLen> h{};
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(payload_len >> (24 - 8 * i));
  h[4] = static_cast<std::uint8_t>(msg_code >> 8);
  h[5] = static_cast<std::uint8_t>(msg_code);
  for (int i = 0; i < 8; ++i) h[6 + i] = static_cast<std::uint8_t>(request_id >> (56 - 8 * i));
  return h;
}

std::expected<FrameHeader, error::Error> decode_header(std::span<const std::uint8_t, kHeaderLen> b) {
  FrameHeader h;
  for (int i = 0; i < 4; ++i) h.payload_len = (h.payload_len << 8) | b[i];
  h.msg_code = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  std::uint64_t id = 0;
  for (int i = 6; i < 14; ++i) id = (id << 8) | b[i];
  h.request_id = static_cast<std::int64_t>(id);
  if (h.payload_len > kMaxFramePayload) {
    return std::unexpected(
        error::Error::config_internal(fmt::format("flatfiles: server frame size {} exceeds {}", h.payload_len, kMaxFramePayload)));
  }
  return h;
}

error::Error io_error_from(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return early_eof();
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return error::Error::Io{error::IoError::from_errno(ec.value())};
  }
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return error::Error::Io{error::IoError{error::IoErrorKind::InvalidData, util::error_text(ec)}};
  }
  return error::Error::Io{error::IoError::other(util::error_text(ec))};
}

std::uint16_t disconnect_ordinal(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < 2) return 65535;
  return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

asio::awaitable<std::expected<void, error::Error>> write_frame(TlsStream& stream, std::uint16_t msg_code,
                                                               std::uint64_t request_id,
                                                               std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(
        error::Error::config_internal(fmt::format("flatfiles: payload {} bytes exceeds u32", payload.size())));
  }
  const auto header = encode_header(static_cast<std::uint32_t>(payload.size()), msg_code, request_id);
  auto head_write = asio::async_write(*stream.socket, asio::buffer(header), as_tuple);
  auto [hec, hn] = co_await std::move(head_write);
  (void)hn;
  if (hec) co_return std::unexpected(io_error_from(hec));
  if (!payload.empty()) {
    auto body_write = asio::async_write(*stream.socket, asio::buffer(payload.data(), payload.size()), as_tuple);
    auto [pec, pn] = co_await std::move(body_write);
    (void)pn;
    if (pec) co_return std::unexpected(io_error_from(pec));
  }
  // Each write goes to the socket as it completes: nothing is left to flush.
  co_return std::expected<void, error::Error>{};
}

asio::awaitable<std::expected<FlatFrame, error::Error>> read_frame(TlsStream& stream) {
  std::array<std::uint8_t, kHeaderLen> raw{};
  auto head_read = asio::async_read(*stream.socket, asio::buffer(raw), as_tuple);
  auto [hec, hn] = co_await std::move(head_read);
  if (hec || hn != kHeaderLen) co_return std::unexpected(hec ? io_error_from(hec) : early_eof());
  auto header = decode_header(raw);
  if (!header) co_return std::unexpected(std::move(header.error()));
  FlatFrame frame;
  frame.msg_code = header->msg_code;
  frame.request_id = header->request_id;
  frame.payload.assign(header->payload_len, 0);
  if (header->payload_len > 0) {
    auto body_read = asio::async_read(*stream.socket, asio::buffer(frame.payload), as_tuple);
    auto [pec, pn] = co_await std::move(body_read);
    if (pec || pn != frame.payload.size()) co_return std::unexpected(pec ? io_error_from(pec) : early_eof());
  }
  co_return frame;
}

}  // namespace vantrel::flatfiles::framing
