#pragma once
// The four flat-file writers (CSV, JSON Lines, JSON array, HTML table).
//
// Call order, one sink per output file, all on one thread:
//   auto sink = RowSink::create(format, tmp_path, sec, header.columns,
//                               header.price_type_col);   // creates the file
//   sink->write_header();                                 // once
//   sink->write_row(RawRow{entry, raw_values});           // once per row
//   std::move(*sink).finish();                            // trailer, flush,
//                                                         // final mode, close
//   then rename tmp_path onto the destination.
// Each step returns an error instead of going on; after one the sink is not
// used again: destroy it (that closes the file) and remove the file.
//
// The file is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC) with
// mode 0600, so a partial output is never readable by others and a name that
// already exists is refused with an Io error of kind AlreadyExists (draw a
// fresh name and create again). finish() sets the output's final mode, 0666
// less the process's file-creation mask as it was when the sink was created,
// just before it closes the file.
//
// A sink formats the raw 32-bit values itself (no row objects on this
// road): a column is a price exactly when the header has a price-type column
// and the column's kind is price-like; it is then scaled by the row's own
// price type. Everything goes through one 1 MiB output buffer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "flatfiles/datatype.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/index.hpp"
#include "flatfiles/types.hpp"

namespace vantrel::flatfiles::writer {

// One decoded row as a sink receives it: the entry of the row's block and
// the row's raw values, one per header column (price-type column included;
// a missing position reads 0). Both borrowed for the call.
struct RawRow {
  const index::IndexEntry& entry;
  std::span<const std::int32_t> values;
};

// Size of every sink's output buffer.
inline constexpr std::size_t kOutputBufferBytes = 1 << 20;

// Appends `text` with &, ", <, > replaced by &amp; &quot; &lt; &gt; (the
// apostrophe and everything else unchanged).
void append_html_escaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string: quotes around it; \" \\ \b \t \n \f \r;
// \u00xx (lower-case hex) for the other bytes below 0x20; everything else,
// '/' and non-ASCII included, unchanged.
void append_json_string(std::string& out, std::string_view text);

// Appends `text` as one CSV field: as it is unless it holds a comma, a
// double quote, CR or LF; then inside double quotes, each double quote
// doubled, so that a reader splits the row where it was written.
void append_csv_field(std::string& out, std::string_view text);

namespace detail {

// An exclusively created file behind the output buffer. Writes that fit the
// buffer's free space are copied; otherwise the buffer goes to the file
// first, and a write at least as large as the whole buffer goes straight
// through.
class OutputFile {
 public:
  static std::expected<OutputFile, error::Error> create(const std::filesystem::path& path);
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();

  std::expected<void, error::IoError> write(std::string_view bytes);
  // Writes out the buffer, sets the final mode and closes the file.
  std::expected<void, error::Error> finish();

 private:
  OutputFile() = default;
  std::expected<void, error::IoError> flush_buffer();
  std::expected<void, error::IoError> write_all(const char* data, std::size_t size);
  // The system's error `err`, naming this file.
  error::IoError failed(int err) const;

  std::string path_;
  int fd_ = -1;
  unsigned final_mode_ = 0644;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// What every sink knows of the file's columns, computed once per sink.
struct Columns {
  struct Emitted {
    std::size_t position;  // in the header's columns (and in a raw row)
    bool price;            // scaled by the row's price type
    std::string name;      // DataType::name
  };
  bool option = false;  // OPTION: the contract columns are written
  std::optional<std::size_t> price_type_col;
  std::vector<Emitted> emitted;  // data_indices order

  static Columns make(types::SecType sec, std::span<const datatype::DataType> columns,
                      std::optional<std::size_t> price_type_col);
  // The row's price type (0 when the row is shorter than price_type_col).
  std::int32_t price_type(std::span<const std::int32_t> values) const noexcept;
};

// The members of one row's JSON object in ascending byte order of their
// names, one per name (the later column wins), each with its key text
// ("{\"name\":" for the first, ",\"name\":" for the others) built once.
struct JsonLayout {
  enum class Kind : std::uint8_t { Symbol, Expiration, Strike, Right, Int, Price };
  struct Member {
    Kind kind;
    std::size_t position;  // Int and Price: in the raw row
    std::string key;
  };
  std::optional<std::size_t> price_type_col;
  std::vector<Member> members;

  static JsonLayout make(const Columns& columns);
};

// A format: what it alone knows of the bytes. header() and row() append the
// header's and one row's text (nothing of a row that fails is written);
// between_rows goes before every row but the first, after_row after each row,
// footer last. Text the file refuses is an Io error naming the file, in
// every format alike. Each format is made from the file's columns before the
// file exists.
struct CsvFormat {
  static constexpr std::string_view between_rows{}, after_row{}, footer{};
  explicit CsvFormat(Columns c) : columns(std::move(c)) {}
  void header(std::string& out) const;
  std::expected<void, error::Error> row(std::string& out, const RawRow& row) const;
  Columns columns;
};

struct JsonlFormat {
  static constexpr std::string_view between_rows{}, after_row = "\n", footer{};
  explicit JsonlFormat(const Columns& c) : layout(JsonLayout::make(c)) {}
  void header(std::string&) const {}
  std::expected<void, error::Error> row(std::string& out, const RawRow& row) const;
  JsonLayout layout;
};

struct JsonArrayFormat {
  static constexpr std::string_view between_rows = ",", after_row{}, footer = "]";
  explicit JsonArrayFormat(const Columns& c) : layout(JsonLayout::make(c)) {}
  void header(std::string& out) const { out += '['; }
  std::expected<void, error::Error> row(std::string& out, const RawRow& row) const;
  JsonLayout layout;
};

struct HtmlFormat {
  static constexpr std::string_view between_rows{}, after_row{}, footer = "</tbody>\n</table>\n";
  explicit HtmlFormat(Columns c) : columns(std::move(c)) {}
  void header(std::string& out) const;
  std::expected<void, error::Error> row(std::string& out, const RawRow& row) const;
  Columns columns;
};

}  // namespace detail

// Builds one row's JSON object, compact, into `out` (appended).
std::expected<void, error::Error> encode_row_object(std::string& out, const detail::JsonLayout& layout,
                                                     const RawRow& row);

// The writer of one format over its output file, created on its output path
// and driven write_header, write_row..., finish as described at the top. The
// header and each row are assembled in one text buffer, then handed to the
// file in one write.
template <class Format>
class Sink {
 public:
  static std::expected<Sink, error::Error> create(const std::filesystem::path& path, types::SecType sec,
                                                  std::span<const datatype::DataType> columns,
                                                  std::optional<std::size_t> price_type_col);
  std::expected<void, error::Error> write_header();
  std::expected<void, error::Error> write_row(const RawRow& row);
  std::expected<void, error::Error> finish() &&;

 private:
  Sink(detail::OutputFile out, Format format);
  detail::OutputFile out_;
  Format format_;
  std::string text_;
  bool first_row_ = true;
};

using CsvSink = Sink<detail::CsvFormat>;
using JsonlSink = Sink<detail::JsonlFormat>;
using JsonArraySink = Sink<detail::JsonArrayFormat>;
using HtmlSink = Sink<detail::HtmlFormat>;
extern template class Sink<detail::CsvFormat>;
extern template class Sink<detail::JsonlFormat>;
extern template class Sink<detail::JsonArrayFormat>;
extern template class Sink<detail::HtmlFormat>;

// The sink of a format, behind one type.
class RowSink {
 public:
  static std::expected<RowSink, error::Error> create(format::FlatFileFormat format,
                                                     const std::filesystem::path& path, types::SecType sec,
                                                     std::span<const datatype::DataType> columns,
                                                     std::optional<std::size_t> price_type_col);
  std::expected<void, error::Error> write_header();
  std::expected<void, error::Error> write_row(const RawRow& row);
  std::expected<void, error::Error> finish() &&;

 private:
  using Variant = std::variant<CsvSink, JsonlSink, JsonArraySink, HtmlSink>;
  explicit RowSink(Variant sink) : sink_(std::move(sink)) {}
  Variant sink_;
};

}  // namespace vantrel::flatfiles::writer
