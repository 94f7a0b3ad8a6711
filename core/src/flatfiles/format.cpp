#include "flatfiles/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "util/quote.hpp"
#include "zelko/types/price.hpp"

namespace vantrel::flatfiles::format {

namespace {

// The shortest round-trip digits of a finite double and where its decimal
// point goes: value = 0.d1d2...dn x 10^point (sign aside).
struct Digits {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int point = 0;
};

Digits shortest_digits(double value) noexcept {
  Digits d;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg_exp = false;
    if (p < end && (*p == '+' || *p == '-')) neg_exp = (*p++ == '-');
    while (p < end) exponent = exponent * 10 + (*p++ - '0');
    if (neg_exp) exponent = -exponent;
  }
  // to_chars already trims trailing zeros of the shortest form; a value of
  // zero keeps its single digit.
  d.point = exponent + 1;
  return d;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

void append_positional(std::string& out, const Digits& d) {
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.point <= 0) {
    out += "0.";
    append_zeros(out, -d.point);
    out += digits;
  } else if (d.point < d.count) {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += digits;
    append_zeros(out, d.point - d.count);
  }
}

}  // namespace

std::string_view extension(FlatFileFormat format) noexcept {
  switch (format) {
    case FlatFileFormat::Csv: return "csv";
    case FlatFileFormat::Jsonl: return "jsonl";
    case FlatFileFormat::Json: return "json";
    case FlatFileFormat::Html: return "html";
  }
  return "csv";
}

std::expected<FlatFileFormat, std::string> parse_format(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "csv") return FlatFileFormat::Csv;
  if (lower == "jsonl" || lower == "ndjson") return FlatFileFormat::Jsonl;
  if (lower == "json") return FlatFileFormat::Json;
  if (lower == "html") return FlatFileFormat::Html;
  return std::unexpected("format must be csv, json, jsonl, ndjson or html, got " + util::quoted(name));
}

namespace {

// The final file name as path components see it: repeated and trailing
// separators and "." components after the first one do not count. Also
// where the name ends in `s`.
std::pair<std::string_view, std::size_t> final_name(const std::string& s) {
  std::size_t end = s.size();
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end >= 2 && s[end - 1] == '.' && s[end - 2] == '/') {
      --end;
      continue;
    }
    break;
  }
  const std::size_t slash = s.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  return {std::string_view(s.data() + start, end - start), end};
}

bool no_file(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

bool names_a_file(const std::filesystem::path& path) { return !no_file(final_name(path.native()).first); }

std::expected<void, error::Error> require_file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  const char* why = nullptr;
  if (s.find('\0') != std::string::npos) {
    why = "holds a NUL byte";
  } else if (!names_a_file(path)) {
    why = "names no file";
  } else {
    return {};
  }
  return std::unexpected(
      error::Error::config_invalid("flatfiles.path", fmt::format("output path {} {}", util::quoted(s), why)));
}

std::filesystem::path ensure_extension(FlatFileFormat format, const std::filesystem::path& path) {
  const std::string& s = path.native();
  const auto [name, end] = final_name(s);
  if (no_file(name)) return path;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) return path;
  std::string out(s, 0, end);
  out += '.';
  out += extension(format);
  return std::filesystem::path(std::move(out));
}

error::Error price_type_error(std::int32_t price_type) {
  return error::Error::decode_codec(
      fmt::format("flatfile price_type {} outside valid range [0, {}]", price_type, kMaxPriceType));
}

std::expected<double, error::Error> decode_price(std::int32_t raw, std::int32_t price_type) {
  // One unsigned comparison refuses the negative types as well.
  if (static_cast<std::uint32_t>(price_type) > static_cast<std::uint32_t>(kMaxPriceType))
    return std::unexpected(price_type_error(price_type));
  return zelko::types::price::Price{raw, static_cast<std::uint8_t>(price_type)}.to_f64();
}

void append_plain_number(std::string& out, double value) {
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  append_positional(out, d);
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.point >= d.count && d.point <= 16) {
    out += digits;
    append_zeros(out, d.point - d.count);
    out += ".0";
  } else if (d.point > 0 && d.point <= 16) {
    append_positional(out, d);
  } else if (d.point > -5 && d.point <= 0) {
    append_positional(out, d);
  } else {
    out += digits.substr(0, 1);
    if (d.count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    fmt::format_to(std::back_inserter(out), "{}", d.point - 1);
  }
}

char* write_price(char* out, std::int32_t raw, std::int32_t price_type) {
  if (static_cast<std::uint32_t>(price_type) > static_cast<std::uint32_t>(kMaxPriceType)) return nullptr;
  if (price_type > 10) {
    // A product past 2^53 is not the decimal it came from: its shortest
    // digits are found the general way.
    std::string text;
    append_plain_number(text, zelko::types::price::Price{raw, static_cast<std::uint8_t>(price_type)}.to_f64());
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  if (price_type == 0 || raw == 0) {
    *out = '0';
    return out + 1;
  }
  // raw / 10^places is one correctly rounded division of exact values, and
  // a decimal of at most ten significant digits is the shortest text that
  // reads back as its nearest double: the digits of raw themselves, the
  // point placed and trailing zeros dropped.
  static constexpr std::array<std::uint32_t, 10> kPow10 = {1,      10,      100,      1000,      10000,
                                                           100000, 1000000, 10000000, 100000000, 1000000000};
  const int places = 10 - price_type;
  const std::uint32_t magnitude = raw < 0 ? 0u - static_cast<std::uint32_t>(raw) : static_cast<std::uint32_t>(raw);
  if (raw < 0) *out++ = '-';
  const std::uint32_t whole = magnitude / kPow10[static_cast<std::size_t>(places)];
  std::uint32_t fraction = magnitude % kPow10[static_cast<std::size_t>(places)];
  out = std::to_chars(out, out + 10, whole).ptr;
  if (fraction == 0) return out;
  *out++ = '.';
  int digits = places;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return out + digits;
}

std::expected<void, error::Error> fmt_price_into(std::string& out, std::int32_t raw, std::int32_t price_type) {
  char text[kMaxPriceChars];
  const char* end = write_price(text, raw, price_type);
  if (end == nullptr) return std::unexpected(price_type_error(price_type));
  out.append(text, static_cast<std::size_t>(end - text));
  return {};
}

}  // namespace vantrel::flatfiles::format
