#pragma once
// Output formats of a decoded flat file, and the one rule that turns a raw
// fixed-point column value into a price (shared by the row builder, the
// writers and the Arrow export).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vantrel::flatfiles::format {

enum class FlatFileFormat : std::uint8_t { Csv, Jsonl, Json, Html };

// "csv", "jsonl", "json" or "html".
std::string_view extension(FlatFileFormat format) noexcept;

// A format from its name, ASCII letters compared without case and nothing
// trimmed ("csv"; "jsonl" or "ndjson"; "json"; "html"). Anything else is
// refused with "format must be csv, json, jsonl, ndjson or html, got \"…\""
// quoting the input as received; the caller turns that plain text into its
// own argument error.
std::expected<FlatFileFormat, std::string> parse_format(std::string_view name);

// The path unchanged when its final file name already has an extension (a
// dot that is not the name's first character, even a trailing one), else
// the path with "." and the format's extension added to the file name:
// out -> out.csv, .hidden -> .hidden.csv, dir/ -> dir.csv, out. stays.
// A path without a file name ("", "/", ".", "..") is returned unchanged.
std::filesystem::path ensure_extension(FlatFileFormat format, const std::filesystem::path& path);

// False for a path whose final component names no file ("", a root, ".",
// "..", each with any trailing separators): there is nothing to write or to
// place a scratch file beside.
bool names_a_file(const std::filesystem::path& path);
// The refusal of an output path that cannot be written as given: Config
// error "flatfiles.path", "output path {} holds a NUL byte" (the system
// would read the path only up to it) or "output path {} names no file"
// (quoted); nothing for a path that names a file.
std::expected<void, error::Error> require_file_name(const std::filesystem::path& path);

// Largest valid price type.
inline constexpr std::int32_t kMaxPriceType = 19;

// The raw value scaled by the price type: 0 gives 0.0, 1..9 divide by
// 10^(10 - type), 10..19 multiply by 10^(type - 10). Any other type is a
// codec decode error "flatfile price_type {} outside valid range [0, 19]".
std::expected<double, error::Error> decode_price(std::int32_t raw, std::int32_t price_type);

// The refusal decode_price gives for `price_type`.
error::Error price_type_error(std::int32_t price_type);

// A double as the CSV and HTML outputs write it: the shortest digits that
// read back as the same value, positional (never an exponent), a leading
// "-" when negative, no decimal point when integral: 123.45, 150, 0,
// 0.000000001, 2147483647000000000. Expects a finite value.
void append_plain_number(std::string& out, double value);

// A double as the JSON outputs write it: the same shortest digits, with
// ".0" on integral values below 10^16 in magnitude, positional for
// magnitudes in [1e-5, 1e16), an exponent otherwise (1e16, 1.5e-7,
// 2.147483647e18). A value that is not finite is written null.
void append_json_number(std::string& out, double value);

// Appends the price text (append_plain_number of decode_price) of a raw
// value; on a bad price type appends nothing and fails as decode_price.
std::expected<void, error::Error> fmt_price_into(std::string& out, std::int32_t raw, std::int32_t price_type);

// The most bytes write_price writes: a sign and 19 digits, or a sign, "0."
// and 10 digits, with room to spare.
inline constexpr std::size_t kMaxPriceChars = 24;

// The same price text written at `out`, which has room for kMaxPriceChars
// bytes; the end of the text, or nullptr (nothing written) on a bad price
// type. The writers' per-cell form: no string to grow.
char* write_price(char* out, std::int32_t raw, std::int32_t price_type);

}  // namespace vantrel::flatfiles::format
