#pragma once
// Hand-encoding of protobuf bytes for the decode tests: each helper appends
// one wire element, so malformed inputs can be written exactly.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

namespace vantrel::decode_test {

using Bytes = std::vector<std::uint8_t>;

// One zstd frame of `content` (level 3), as the service compresses a chunk.
inline Bytes zstd_compress(const Bytes& content) {
  Bytes out(ZSTD_compressBound(content.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
  return out;
}

inline void varint(Bytes& b, std::uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}
inline Bytes key(std::uint32_t field, std::uint32_t wt) {
  Bytes b;
  varint(b, (std::uint64_t{field} << 3) | wt);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }
inline Bytes vfield(std::uint32_t field, std::uint64_t v) {
  Bytes b = key(field, 0);
  varint(b, v);
  return b;
}
inline Bytes ld(std::uint32_t field, const Bytes& body) {
  Bytes b = key(field, 2);
  varint(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// DataTable pieces.
inline Bytes header(std::string_view h) { return ld(1, str(h)); }
inline Bytes row(std::initializer_list<Bytes> cells) {
  Bytes body;
  for (const auto& c : cells) {
    Bytes cell = ld(1, c);
    body.insert(body.end(), cell.begin(), cell.end());
  }
  return ld(2, body);
}
inline Bytes text(std::string_view s) { return ld(1, str(s)); }
inline Bytes number(std::int64_t v) { return vfield(2, static_cast<std::uint64_t>(v)); }
inline Bytes price(std::int32_t value, std::int32_t type) {
  return ld(3, cat({vfield(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))),
                    vfield(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(type)))}));
}
inline Bytes timestamp(std::int64_t ms) { return ld(4, vfield(1, static_cast<std::uint64_t>(ms))); }
inline Bytes null_cell() { return vfield(5, 0); }
inline Bytes unset_cell() { return {}; }

// A DataTable of `headers` (none on a chunk after the first) and rows of
// cells.
inline Bytes table_bytes(const std::vector<std::string>& headers, const std::vector<std::vector<Bytes>>& rows) {
  Bytes table;
  for (const auto& h : headers) table = cat({table, header(h)});
  for (const auto& r : rows) {
    Bytes body;
    for (const auto& c : r) body = cat({body, ld(1, c)});
    table = cat({table, ld(2, body)});
  }
  return table;
}

// A ResponseData message carrying that table uncompressed.
inline Bytes response_chunk(const std::vector<std::string>& headers, const std::vector<std::vector<Bytes>>& rows) {
  const Bytes table = table_bytes(headers, rows);
  return cat({ld(1, table), vfield(3, table.size())});
}

// Lower-case hex, the form the fake services take messages in.
inline std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string chunk_hex(const std::vector<std::string>& headers, const std::vector<std::vector<Bytes>>& rows) {
  return hex(response_chunk(headers, rows));
}

}  // namespace vantrel::decode_test
