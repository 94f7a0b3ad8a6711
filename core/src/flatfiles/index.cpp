#include "flatfiles/index.hpp"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "util/utf8.hpp"
#include "zelko/time.hpp"

namespace vantrel::flatfiles::index {

namespace {

// Big-endian reads over a byte span; every read checks the bytes left first.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  std::size_t pos() const noexcept { return pos_; }

  template <class T>
  bool read_be(T& out) noexcept {
    using U = std::make_unsigned_t<T>;
    if (remaining() < sizeof(U)) return false;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | bytes_[pos_ + i]);
    pos_ += sizeof(U);
    out = static_cast<T>(v);
    return true;
  }

  bool take(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
    if (remaining() < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::int32_t read_i32_at(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  const std::uint32_t v = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                          (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  return static_cast<std::int32_t>(v);
}

// The header's bytes: the count, the codes and the two section lengths.
std::size_t header_size(std::uint32_t fmt_count) noexcept { return 4 + 4 * std::size_t{fmt_count} + 16; }

error::Error codec(std::string message) { return error::Error::decode_codec(std::move(message)); }

}  // namespace

error::Error unexpected_eof() {
  return error::Error::Io{error::IoError{error::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}};
}

std::expected<FlatFileHeader, error::Error> parse_header(std::span<const std::uint8_t> file) {
  Cursor cur(file);
  std::uint32_t fmt_count = 0;
  if (!cur.read_be(fmt_count)) return std::unexpected(unexpected_eof());
  if (fmt_count > MAX_FMT_COUNT) {
    return std::unexpected(
        error::Error::config_internal(fmt::format("flatfiles: fmt_count {} out of plausible range", fmt_count)));
  }
  FlatFileHeader h;
  h.columns.reserve(fmt_count);  // bounded by MAX_FMT_COUNT above
  for (std::uint32_t i = 0; i < fmt_count; ++i) {
    std::uint32_t code = 0;
    if (!cur.read_be(code)) return std::unexpected(unexpected_eof());
    const auto kind = datatype::DataType::from_code(code);
    if (!h.price_type_col && kind.is_price_type()) h.price_type_col = i;
    h.columns.push_back(kind);
  }
  if (!cur.read_be(h.index_byte_len) || !cur.read_be(h.data_byte_len)) return std::unexpected(unexpected_eof());
  if (h.index_byte_len < 0 || h.data_byte_len < 0) {
    return std::unexpected(error::Error::config_internal(fmt::format(
        "flatfiles: negative section length(s) \u2014 index={}, data={}", h.index_byte_len, h.data_byte_len)));
  }
  h.index_offset = header_size(fmt_count);
  return h;
}

std::size_t header_bytes_needed(std::span<const std::uint8_t> prefix) noexcept {
  Cursor cur(prefix);
  std::uint32_t fmt_count = 0;
  if (!cur.read_be(fmt_count) || fmt_count > MAX_FMT_COUNT) return sizeof fmt_count;
  return header_size(fmt_count);
}

std::expected<std::uint64_t, error::Error> declared_size(const FlatFileHeader& header) {
  // The lengths were checked non-negative by parse_header; a hand-built
  // header is taken as its bits say.
  const std::uint64_t index_offset = header.index_offset;
  const auto index_len = static_cast<std::uint64_t>(header.index_byte_len);
  const auto data_len = static_cast<std::uint64_t>(header.data_byte_len);
  std::uint64_t data_start = 0;
  if (__builtin_add_overflow(index_offset, index_len, &data_start)) {
    return std::unexpected(error::Error::config_internal(
        fmt::format("flatfiles: header lengths overflow usize (index_offset={}, index_byte_len={})", index_offset,
                    header.index_byte_len)));
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(data_start, data_len, &total)) {
    return std::unexpected(error::Error::config_internal(fmt::format(
        "flatfiles: header lengths overflow usize (data_start={}, data_byte_len={})", data_start, header.data_byte_len)));
  }
  return total;
}

std::expected<Sections, error::Error> slice_sections(std::span<const std::uint8_t> file,
                                                     const FlatFileHeader& header) {
  auto size = declared_size(header);
  if (!size) return std::unexpected(std::move(size.error()));
  const std::uint64_t total = *size;
  if (total > file.size()) {
    return std::unexpected(error::Error::config_internal(
        fmt::format("flatfiles: blob truncated \u2014 header expected {} bytes total, got {}", total, file.size())));
  }
  // total <= file.size(), so both offsets fit a size_t.
  const auto start = header.index_offset;
  const auto mid = start + static_cast<std::size_t>(header.index_byte_len);
  const auto end = static_cast<std::size_t>(total);
  return Sections{file.subspan(start, mid - start), file.subspan(mid, end - mid)};
}

std::expected<std::optional<IndexEntry>, error::Error> IndexIter::next() {
  const std::size_t m = bytes_.size();
  if (pos_ >= m) return std::optional<IndexEntry>{};
  // A framing fault leaves nothing to resynchronise on: end the walk.
  auto framing_eof = [&]() {
    pos_ = m;
    return std::unexpected(unexpected_eof());
  };

  Cursor cur(bytes_.subspan(pos_));
  std::uint16_t n = 0;
  if (!cur.read_be(n)) return framing_eof();
  std::span<const std::uint8_t> body;
  if (!cur.take(n, body)) return framing_eof();
  pos_ += cur.pos();

  if (body.empty()) return std::unexpected(unexpected_eof());
  const std::size_t root_len = body[0];
  if (root_len > body.size() - 1) return std::unexpected(unexpected_eof());
  const auto root_bytes = body.subspan(1, root_len);
  const std::string_view root(reinterpret_cast<const char*>(root_bytes.data()), root_bytes.size());
  if (!util::is_valid_utf8(root)) {
    return std::unexpected(codec(fmt::format("flatfiles {}: non-UTF-8 root bytes [{}]", types::to_string(sec_),
                                             fmt::join(root_bytes, ", "))));
  }

  IndexEntry e;
  const std::size_t after_root = 1 + root_len;
  std::size_t decoded = 0;
  if (sec_ == types::SecType::OPTION) {
    if (body.size() - after_root < 4) return std::unexpected(unexpected_eof());
    const std::int32_t expiration = read_i32_at(body, after_root);
    if (!zelko::time::is_valid_yyyymmdd(expiration)) {
      return std::unexpected(codec(fmt::format("flatfiles OPTION: invalid expiration YYYYMMDD {}", expiration)));
    }
    if (body.size() <= after_root + 4) return std::unexpected(unexpected_eof());
    const std::uint8_t right = body[after_root + 4];
    if (right != 'C' && right != 'P') {
      return std::unexpected(
          codec(fmt::format("flatfiles OPTION: invalid right byte {} (expected b'C' or b'P')", right)));
    }
    if (body.size() - (after_root + 5) < 8) return std::unexpected(unexpected_eof());
    const std::int32_t strike = read_i32_at(body, after_root + 5);
    const std::int32_t trading_date = read_i32_at(body, after_root + 9);
    if (!zelko::time::is_valid_yyyymmdd(trading_date)) {
      return std::unexpected(codec(fmt::format("flatfiles OPTION: invalid trading-date YYYYMMDD {}", trading_date)));
    }
    decoded = root_len + 14;
    e.expiration = expiration;
    e.strike = strike;
    e.right = static_cast<char>(right);
  } else {
    if (body.size() - after_root < 4) return std::unexpected(unexpected_eof());
    const std::int32_t trading_date = read_i32_at(body, after_root);
    if (!zelko::time::is_valid_yyyymmdd(trading_date)) {
      return std::unexpected(codec(fmt::format("flatfiles {}: invalid trading-date YYYYMMDD {}",
                                               types::to_string(sec_), trading_date)));
    }
    decoded = root_len + 5;
  }
  if (n != decoded) {
    return std::unexpected(codec(fmt::format("flatfiles INDEX: entry framed {} bytes but decoded {}", n, decoded)));
  }

  std::span<const std::uint8_t> reserved;
  if (!cur.take(4, reserved)) return framing_eof();
  if (!cur.read_be(e.block_start) || !cur.read_be(e.block_end)) return framing_eof();
  pos_ += 4 + 16;
  if (e.block_start < 0 || e.block_end < 0) {
    return std::unexpected(codec(
        fmt::format("flatfiles INDEX: negative block offsets start={} end={}", e.block_start, e.block_end)));
  }
  if (e.block_start > e.block_end) {
    return std::unexpected(
        codec(fmt::format("flatfiles INDEX: block_start={} after block_end={}", e.block_start, e.block_end)));
  }
  e.root.assign(root);
  return std::optional<IndexEntry>{std::move(e)};
}

std::expected<std::span<const std::uint8_t>, error::Error> locate_block(const IndexEntry& entry,
                                                                      std::span<const std::uint8_t> data) {
  // Compared unsigned, so a negative offset of a hand-built entry is out of
  // bounds rather than a negative index.
  const auto start = static_cast<std::uint64_t>(entry.block_start);
  const auto end = static_cast<std::uint64_t>(entry.block_end);
  if (end > data.size() || end < start) {
    return std::unexpected(error::Error::config_internal(fmt::format(
        "flatfiles: INDEX block bounds [{}, {}) escape DATA section ({} bytes)", start, end, data.size())));
  }
  return data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::vector<std::size_t> data_indices(const FlatFileHeader& header) {
  std::vector<std::size_t> out;
  out.reserve(header.columns.size());
  for (std::size_t k = 0; k < header.columns.size(); ++k) {
    if (header.price_type_col && *header.price_type_col == k) continue;
    out.push_back(k);
  }
  return out;
}

}  // namespace vantrel::flatfiles::index
