#include "korvi/decode/transport.hpp"

#include <zstd.h>

#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace vantrel::korvi::decode::transport {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

// Raw bytes with no value-initialisation: every decompression writes before
// it reads, and zeroing megabytes per chunk would cost as much as a copy.
struct ZstdState {
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx;
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t capacity = 0;
  bool busy = false;

  ZstdState() : ctx(ZSTD_createDCtx()) {
    if (ctx) reserve(SCRATCH_DEFAULT_CAPACITY);
  }

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    scratch.reset();
    scratch.reset(new std::uint8_t[n]);
    capacity = n;
  }

  void trim() {
    if (capacity > SCRATCH_DEFAULT_CAPACITY) {
      scratch.reset();
      capacity = 0;
      reserve(SCRATCH_DEFAULT_CAPACITY);
    }
  }
};

thread_local std::unique_ptr<ZstdState> t_state;

// Nothing when the context cannot be created (memory exhausted); the chunk
// then fails instead of the process.
ZstdState* state() {
  if (!t_state) {
    auto st = std::make_unique<ZstdState>();
    if (!st->ctx) return nullptr;
    t_state = std::move(st);
  }
  return t_state.get();
}

std::int32_t algorithm_of(const proto::ResponseData& r) noexcept {
  return r.compression_description ? r.compression_description->algo : 0;
}

std::uint64_t announced_size(std::int32_t original_size) noexcept {
  return original_size < 0 ? std::numeric_limits<std::uint64_t>::max()
                           : static_cast<std::uint64_t>(original_size);
}

::vantrel::error::Error zstd_error(std::size_t code) {
  std::string text = ZSTD_getErrorName(code);
  return ::vantrel::error::Error::Decompress{::vantrel::error::DecompressErrorKind{::vantrel::error::DecompressErrorKind::Zstd{text}}, text};
}

::vantrel::error::Error protobuf_error(const proto::DecodeFailure& f) {
  std::string text = f.to_string();
  return ::vantrel::error::Error::Decode{::vantrel::error::DecodeErrorKind{::vantrel::error::DecodeErrorKind::Protobuf{text}}, text, nullptr};
}

// Runs `use` on the decompressed bytes of a zstd chunk, with the cap checked
// on the announced size first; the scratch buffer is trimmed afterwards.
template <class F>
auto with_zstd_payload(const proto::ResponseData& response, std::size_t max, F&& use)
    -> decltype(use(std::span<const std::uint8_t>{})) {
  const std::uint64_t n = announced_size(response.original_size);
  if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
  ZstdState* stp = state();
  if (!stp) return std::unexpected(::vantrel::error::Error::config_internal("zstd decompressor creation failed (possible OOM)"));
  ZstdState& st = *stp;
  // A decompression never re-enters on its own thread; this only guards the
  // scratch buffer against a future caller that would.
  if (st.busy) return std::unexpected(::vantrel::error::Error::config_internal("zstd state re-entered on one thread"));
  st.busy = true;
  struct Release {
    ZstdState& st;
    ~Release() {
      st.busy = false;
      st.trim();
    }
  } release{st};
  st.reserve(static_cast<std::size_t>(n));
  const std::size_t m = ZSTD_decompressDCtx(st.ctx.get(), st.scratch.get(), static_cast<std::size_t>(n),
                                            response.compressed_data.data(), response.compressed_data.size());
  if (ZSTD_isError(m)) {
    // A failed frame may leave the context mid-stream; the next chunk must
    // start clean.
    ZSTD_DCtx_reset(st.ctx.get(), ZSTD_reset_session_only);
    return std::unexpected(zstd_error(m));
  }
  return use(std::span<const std::uint8_t>(st.scratch.get(), m));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ::vantrel::error::Error> decompress_response_with_max(proto::ResponseData&& response,
                                                                                     std::size_t max) {
  const std::int32_t algo = algorithm_of(response);
  if (algo == 0) {
    const std::size_t n = response.compressed_data.size();
    if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
    return std::move(response.compressed_data);
  }
  if (algo != 1) return std::unexpected(::vantrel::error::Error::decompress_unknown_algorithm(algo));
  return with_zstd_payload(response, max,
                           [](std::span<const std::uint8_t> payload)
                               -> std::expected<std::vector<std::uint8_t>, ::vantrel::error::Error> {
                             return std::vector<std::uint8_t>(payload.begin(), payload.end());
                           });
}

std::expected<proto::DataTable, ::vantrel::error::Error> decode_data_table_with_max(proto::ResponseData&& response,
                                                                         std::size_t max) {
  auto decode = [](std::span<const std::uint8_t> payload) -> std::expected<proto::DataTable, ::vantrel::error::Error> {
    auto table = proto::decode_data_table(payload);
    if (!table) return std::unexpected(protobuf_error(table.error()));
    return std::move(*table);
  };
  const std::int32_t algo = algorithm_of(response);
  if (algo == 0) {
    const std::size_t n = response.compressed_data.size();
    if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
    auto payload = std::move(response.compressed_data);
    return decode(payload);
  }
  if (algo != 1) return std::unexpected(::vantrel::error::Error::decompress_unknown_algorithm(algo));
  return with_zstd_payload(response, max, decode);
}

std::expected<proto::DataTable, ::vantrel::error::Error> decode_data_table(proto::ResponseData&& response) {
  return decode_data_table_with_max(std::move(response), DEFAULT_MAX_MESSAGE_SIZE);
}

std::size_t scratch_capacity_for_this_thread() noexcept { return t_state ? t_state->capacity : 0; }

}  // namespace vantrel::korvi::decode::transport
