#pragma once
// Hand-built flat files for the flat-file tests: big-endian fields, the
// header, INDEX entries in both layouts, and FIT rows written nibble by
// nibble. Kept deliberately literal so a fixture reads like the layout it
// exercises.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "util/random_id.hpp"

namespace vantrel::test::flatfile {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void put_be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_be64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_str(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// fmt_count, the codes, index_byte_len, data_byte_len.
inline Bytes header(std::initializer_list<std::uint32_t> codes, std::int64_t index_len, std::int64_t data_len) {
  Bytes b;
  put_be32(b, static_cast<std::uint32_t>(codes.size()));
  for (std::uint32_t c : codes) put_be32(b, c);
  put_be64(b, static_cast<std::uint64_t>(index_len));
  put_be64(b, static_cast<std::uint64_t>(data_len));
  return b;
}

// The reserved word and the two block offsets that close every entry.
inline void put_entry_tail(Bytes& b, std::int64_t start, std::int64_t end) {
  put_be32(b, 0xDEADBEEF);  // reserved: never read
  put_be64(b, static_cast<std::uint64_t>(start));
  put_be64(b, static_cast<std::uint64_t>(end));
}

// STOCK / INDEX entry: n | L | root | trading date | tail.
inline Bytes stock_entry(std::string_view root, std::int32_t date, std::int64_t start, std::int64_t end,
                         std::optional<std::uint16_t> n_override = std::nullopt, const Bytes& extra = {}) {
  Bytes b;
  put_be16(b, n_override.value_or(static_cast<std::uint16_t>(root.size() + 5 + extra.size())));
  put_u8(b, static_cast<std::uint8_t>(root.size()));
  put_str(b, root);
  put_be32(b, static_cast<std::uint32_t>(date));
  put(b, extra);
  put_entry_tail(b, start, end);
  return b;
}

// OPTION entry: n | L | root | expiration | right | strike | trading date | tail.
inline Bytes option_entry(std::string_view root, std::int32_t expiration, std::uint8_t right, std::int32_t strike,
                          std::int32_t date, std::int64_t start, std::int64_t end) {
  Bytes b;
  put_be16(b, static_cast<std::uint16_t>(root.size() + 14));
  put_u8(b, static_cast<std::uint8_t>(root.size()));
  put_str(b, root);
  put_be32(b, static_cast<std::uint32_t>(expiration));
  put_u8(b, right);
  put_be32(b, static_cast<std::uint32_t>(strike));
  put_be32(b, static_cast<std::uint32_t>(date));
  put_entry_tail(b, start, end);
  return b;
}

// One FIT row: per field its decimal digits as nibbles (0xE first when
// negative), fields separated by 0xB, the row closed by 0xD; an odd nibble
// count is padded with 0xF after the end mark (never read).
inline Bytes fit_row(std::initializer_list<std::int64_t> fields) {
  std::vector<std::uint8_t> nib;
  bool first = true;
  for (std::int64_t f : fields) {
    if (!first) nib.push_back(0xB);
    first = false;
    if (f < 0) nib.push_back(0xE);
    const std::string digits = fmt::format("{}", f < 0 ? -f : f);
    for (char d : digits) nib.push_back(static_cast<std::uint8_t>(d - '0'));
  }
  nib.push_back(0xD);
  if (nib.size() % 2 != 0) nib.push_back(0xF);
  Bytes b;
  for (std::size_t i = 0; i < nib.size(); i += 2) b.push_back(static_cast<std::uint8_t>((nib[i] << 4) | nib[i + 1]));
  return b;
}

// The error as one comparable line: its variant and kind, then its message.
inline std::string tag(const error::Error& e) {
  if (const auto* io = e.get_if<error::Error::Io>()) {
    return fmt::format("io {}: {}", error::to_string(io->error.kind), io->error.message);
  }
  if (const auto* c = e.get_if<error::Error::Config>()) {
    if (const auto* iv = std::get_if<error::ConfigErrorKind::InvalidValue>(&c->kind.value)) {
      return fmt::format("invalid {}: {}", iv->field, iv->message);
    }
    if (std::holds_alternative<error::ConfigErrorKind::Internal>(c->kind.value)) return "internal: " + c->message;
    return "config: " + c->message;
  }
  if (const auto* d = e.get_if<error::Error::Decode>()) {
    if (std::holds_alternative<error::DecodeErrorKind::Codec>(d->kind.value)) return "codec: " + d->message;
    return "decode: " + d->message;
  }
  return "other: " + e.to_string();
}

// A fresh directory of its own under the system's temporary directory,
// removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("vantrel-fftest-" + util::random_id::random_id_hex())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const auto p = path_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

// A missing file reads as empty. In one read, not a character at a time: the
// largest fixtures are 64 MiB, which a per-character loop takes a minute
// through under the sanitizers.
inline std::string read_text(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  std::ifstream f(p, std::ios::binary);
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(f.gcount()));
  return out;
}

}  // namespace vantrel::test::flatfile
