#include "korvi/decode/transport.hpp"

#include <zstd.h>

#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "util/page_pool.hpp"

namespace vantrel::korvi::decode::transport {

namespace {

// Countdown of the test seam: -1 when unarmed.
thread_local int t_fail_allocation_after = -1;

bool seam_fails_allocation() noexcept {
  if (t_fail_allocation_after < 0) return false;
  return t_fail_allocation_after-- == 0;
}

// Nothing when memory is exhausted: a chunk that cannot get its buffer fails
// alone, and the paths that only give memory back never throw.
std::unique_ptr<std::uint8_t[]> allocate_scratch(std::size_t n) noexcept {
  if (seam_fails_allocation()) return nullptr;
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[n]);
}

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
  std::uint32_t holds = 0;  // live ResponseScratchHold objects of the thread

  // Without its buffer when that allocation fails; the first chunk retries.
  ZstdState() noexcept : ctx(ZSTD_createDCtx()) {
    if (ctx) reserve(SCRATCH_DEFAULT_CAPACITY);
  }

  // Room for `n` bytes, and never less than the resting capacity. When the
  // allocation fails nothing changes: the old buffer and its capacity stay.
  bool reserve(std::size_t n) noexcept {
    if (n <= capacity) return true;
    if (n < SCRATCH_DEFAULT_CAPACITY) n = SCRATCH_DEFAULT_CAPACITY;
    auto fresh = allocate_scratch(n);
    if (!fresh) return false;
    scratch = std::move(fresh);
    capacity = n;
    return true;
  }

  // The large block goes back before the resting one is asked for, which
  // eases the allocator when memory is short; if that request fails the
  // state is left empty and the next chunk allocates again.
  void trim() noexcept {
    if (holds == 0 && capacity > SCRATCH_DEFAULT_CAPACITY) {
      scratch.reset();
      capacity = 0;
      reserve(SCRATCH_DEFAULT_CAPACITY);
    }
  }
};

thread_local std::unique_ptr<ZstdState> t_state;

// Nothing when the state cannot be created (memory exhausted); the chunk
// then fails instead of the process.
ZstdState* state() noexcept {
  if (!t_state) {
    std::unique_ptr<ZstdState> st(new (std::nothrow) ZstdState());
    if (!st || !st->ctx) return nullptr;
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

// Decompresses a zstd chunk into the thread's scratch buffer, with the cap
// checked on the announced size first. On success the state is left busy:
// the caller releases it (release_zstd) once done with the bytes.
std::expected<std::span<const std::uint8_t>, ::vantrel::error::Error> acquire_zstd_payload(
    const proto::ResponseData& response, std::size_t max, ZstdState*& held) {
  const std::uint64_t n = announced_size(response.original_size);
  if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
  ZstdState* stp = state();
  if (!stp) return std::unexpected(::vantrel::error::Error::config_internal("zstd decompressor creation failed (possible OOM)"));
  ZstdState& st = *stp;
  // A decompression never re-enters on its own thread; this only guards the
  // scratch buffer against a future caller that would.
  if (st.busy) return std::unexpected(::vantrel::error::Error::config_internal("zstd state re-entered on one thread"));
  if (!st.reserve(static_cast<std::size_t>(n))) {
    return std::unexpected(::vantrel::error::Error::config_internal("zstd scratch allocation failed (possible OOM)"));
  }
  st.busy = true;
  const std::size_t m = ZSTD_decompressDCtx(st.ctx.get(), st.scratch.get(), static_cast<std::size_t>(n),
                                            response.compressed_data.data(), response.compressed_data.size());
  if (ZSTD_isError(m)) {
    // A failed frame may leave the context mid-stream; the next chunk must
    // start clean.
    ZSTD_DCtx_reset(st.ctx.get(), ZSTD_reset_session_only);
    st.busy = false;
    st.trim();
    return std::unexpected(zstd_error(m));
  }
  held = &st;
  return std::span<const std::uint8_t>(st.scratch.get(), m);
}

void release_zstd(ZstdState& st) noexcept {
  st.busy = false;
  st.trim();
}

// Runs `use` on the decompressed bytes of a zstd chunk; the scratch buffer
// is trimmed afterwards.
template <class F>
auto with_zstd_payload(const proto::ResponseData& response, std::size_t max, F&& use)
    -> decltype(use(std::span<const std::uint8_t>{})) {
  ZstdState* held = nullptr;
  auto payload = acquire_zstd_payload(response, max, held);
  if (!payload) return std::unexpected(std::move(payload.error()));
  struct Release {
    ZstdState& st;
    ~Release() { release_zstd(st); }
  } release{*held};
  return use(*payload);
}

}  // namespace

util::PagePool& payload_pool() {
  static util::PagePool& pool = (new util::PagePool(PAYLOAD_POOL_BLOCK_BYTES, PAYLOAD_POOL_BLOCKS))->renewed_in_child();
  return pool;
}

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

std::expected<std::span<const std::uint8_t>, ::vantrel::error::Error> ChunkDecoder::payload(
    proto::ResponseData&& response, std::size_t max) {
  const std::int32_t algo = algorithm_of(response);
  if (algo == 0) {
    const std::size_t n = response.compressed_data.size();
    if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
    // Held until the next chunk, and released with it, as
    // decode_data_table_with_max does.
    plain_ = std::move(response.compressed_data);
    return std::span<const std::uint8_t>(plain_);
  }
  if (algo != 1) return std::unexpected(::vantrel::error::Error::decompress_unknown_algorithm(algo));
  const std::uint64_t n = announced_size(response.original_size);
  if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
  ZstdState* st = state();
  if (!st) return std::unexpected(::vantrel::error::Error::config_internal("zstd decompressor creation failed (possible OOM)"));
  std::uint8_t* out = nullptr;
  if (n <= payload_.size()) {
    out = static_cast<std::uint8_t*>(payload_.data());
  } else if (n <= PAYLOAD_HEAP_BYTES) {
    // A few rows: warm heap memory, and the pool's blocks stay free for
    // the responses that need them.
    if (n > small_capacity_) {
      small_.reset();
      small_capacity_ = 0;
      if (!seam_fails_allocation()) small_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n)]);
      if (!small_) {
        return std::unexpected(::vantrel::error::Error::config_internal("zstd scratch allocation failed (possible OOM)"));
      }
      small_capacity_ = static_cast<std::size_t>(n);
    }
    out = small_.get();
  } else {
    // Dropped before the larger one is asked for, which eases the system
    // when memory is short.
    give_back();
    small_.reset();
    small_capacity_ = 0;
    if (!seam_fails_allocation()) {
      payload_ = n <= PAYLOAD_POOL_BLOCK_BYTES ? payload_pool().take() : util::PageBlock::map(static_cast<std::size_t>(n));
    }
    if (!payload_) {
      return std::unexpected(::vantrel::error::Error::config_internal("zstd scratch allocation failed (possible OOM)"));
    }
    out = static_cast<std::uint8_t*>(payload_.data());
  }
  // Only the context is the thread's; it is used and left within this call.
  const std::size_t m = ZSTD_decompressDCtx(st->ctx.get(), out, static_cast<std::size_t>(n),
                                            response.compressed_data.data(), response.compressed_data.size());
  if (ZSTD_isError(m)) {
    ZSTD_DCtx_reset(st->ctx.get(), ZSTD_reset_session_only);
    return std::unexpected(zstd_error(m));
  }
  return std::span<const std::uint8_t>(out, m);
}

ChunkDecoder& ChunkDecoder::operator=(ChunkDecoder&& other) noexcept {
  if (this != &other) {
    give_back();
    payload_ = std::move(other.payload_);
    small_ = std::move(other.small_);
    small_capacity_ = std::exchange(other.small_capacity_, 0);
    plain_ = std::move(other.plain_);
  }
  return *this;
}

ChunkDecoder::~ChunkDecoder() { give_back(); }

void ChunkDecoder::give_back() noexcept {
  // The pool keeps a block of its size while it has room; any other block
  // (or one it has no room for) goes back to the system here.
  if (payload_) payload_pool().give(std::move(payload_));
  payload_ = util::PageBlock();
}

std::expected<void, ::vantrel::error::Error> ChunkDecoder::decode(proto::ResponseData&& response, std::size_t max,
                                                                proto::DataTable& table) {
  auto bytes = payload(std::move(response), max);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_payload(*bytes, table);
}

std::expected<void, ::vantrel::error::Error> decode_payload(std::span<const std::uint8_t> payload,
                                                          proto::DataTable& table) {
  if (auto ok = proto::decode_data_table_into(payload, table); !ok) return std::unexpected(protobuf_error(ok.error()));
  return {};
}

::vantrel::error::Error protobuf_error(const proto::DecodeFailure& f) {
  std::string text = f.to_string();
  return ::vantrel::error::Error::Decode{::vantrel::error::DecodeErrorKind{::vantrel::error::DecodeErrorKind::Protobuf{text}}, text, nullptr};
}

std::expected<PayloadLease, ::vantrel::error::Error> PayloadLease::open(proto::ResponseData&& response,
                                                                        std::size_t max) {
  PayloadLease lease;
  const std::int32_t algo = algorithm_of(response);
  if (algo == 0) {
    const std::size_t n = response.compressed_data.size();
    if (n > max) return std::unexpected(::vantrel::error::Error::decompress_message_too_large(n, max));
    lease.owned_ = std::move(response.compressed_data);
    lease.bytes_ = lease.owned_;
    return lease;
  }
  if (algo != 1) return std::unexpected(::vantrel::error::Error::decompress_unknown_algorithm(algo));
  ZstdState* held = nullptr;
  auto payload = acquire_zstd_payload(response, max, held);
  if (!payload) return std::unexpected(std::move(payload.error()));
  lease.scratch_ = held;
  lease.bytes_ = *payload;
  return lease;
}

PayloadLease::PayloadLease(PayloadLease&& other) noexcept
    : owned_(std::move(other.owned_)), bytes_(other.bytes_), scratch_(other.scratch_) {
  // A moved vector keeps its buffer, so the span stays valid.
  other.bytes_ = {};
  other.scratch_ = nullptr;
}

PayloadLease::~PayloadLease() {
  if (scratch_) release_zstd(*static_cast<ZstdState*>(scratch_));
}

ResponseScratchHold::ResponseScratchHold() {
  ZstdState* st = state();
  if (st) ++st->holds;
  state_ = st;
}

ResponseScratchHold::~ResponseScratchHold() {
  if (!state_) return;
  auto* st = static_cast<ZstdState*>(state_);
  --st->holds;
  if (!st->busy) st->trim();
}

std::size_t scratch_capacity_for_this_thread() noexcept { return t_state ? t_state->capacity : 0; }

void detail::fail_scratch_allocation_after(unsigned successes) noexcept {
  t_fail_allocation_after = static_cast<int>(successes);
}

}  // namespace vantrel::korvi::decode::transport
