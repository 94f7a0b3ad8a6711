#include "flatfiles/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "util/random_id.hpp"

namespace vantrel::flatfiles::writer {

namespace {

error::Error file_io_error(error::IoError e) { return error::Error(error::Error::Io{std::move(e)}); }

void append_int(std::string& out, std::int32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::int32_t value_at(std::span<const std::int32_t> values, std::size_t position) noexcept {
  return position < values.size() ? values[position] : 0;
}

// The process's file-creation mask, read without changing it (umask(2)
// can only be read by setting it, which would race with other threads
// creating files).
std::optional<unsigned> umask_from_proc() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 16)) break;
  }
  ::close(fd);
  const std::size_t at = text.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 7;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  unsigned mask = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7' && digits < 6; ++i, ++digits)
    mask = mask * 8 + static_cast<unsigned>(text[i] - '0');
  if (digits == 0) return std::nullopt;
  return mask & 0777u;
}

// Without /proc: create a probe file next to the output with 0666 and read
// back what the mask left of it.
std::optional<unsigned> umask_from_probe(const std::filesystem::path& path) {
  const std::string probe = path.native() + "." + util::random_id::random_id_hex() + ".mode";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  ::unlink(probe.c_str());
  if (rc != 0) return std::nullopt;
  return (~static_cast<unsigned>(st.st_mode)) & 0666u;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* esc = nullptr;
    switch (text[i]) {
      case '&': esc = "&amp;"; break;
      case '"': esc = "&quot;"; break;
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', run)) {
    out.append(text.data() + run, quote + 1 - run);
    out += '"';
    run = quote + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// ---------------------------------------------------------------------------
// OutputFile

namespace detail {

std::expected<OutputFile, error::Error> OutputFile::create(const std::filesystem::path& path) {
  // Everything that may throw comes before the file exists, so a failure
  // here never leaves a file for the caller to remove.
  OutputFile out;
  out.buffer_ = std::make_unique_for_overwrite<char[]>(kOutputBufferBytes);
  std::optional<unsigned> mask = umask_from_proc();
  if (!mask) mask = umask_from_probe(path);
  // Nothing tells the mask: the output stays private.
  out.final_mode_ = mask ? (0666u & ~*mask) : 0600u;
  out.path_ = path.native();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file_io_error(out.failed(errno)));
  out.fd_ = fd;
  return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      final_mode_(other.final_mode_),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    final_mode_ = other.final_mode_;
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

// Dropped without finish: the owner removes the partial file, so the
// buffered tail is not worth writing.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

error::IoError OutputFile::failed(int err) const { return error::IoError::from_errno(err).for_path(path_); }

std::expected<void, error::IoError> OutputFile::write_all(const char* data, std::size_t size) {
  if (fd_ < 0) return std::unexpected(failed(EBADF));
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed(errno));
    }
    if (n == 0) {
      return std::unexpected(
          error::IoError{error::IoErrorKind::WriteZero, "failed to write whole buffer"}.for_path(path_));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, error::IoError> OutputFile::flush_buffer() {
  if (used_ == 0) return {};
  const std::size_t n = std::exchange(used_, 0);
  return write_all(buffer_.get(), n);
}

std::expected<void, error::IoError> OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(failed(EBADF));
  if (bytes.size() <= kOutputBufferBytes - used_) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto r = flush_buffer(); !r) return r;
  if (bytes.size() >= kOutputBufferBytes) return write_all(bytes.data(), bytes.size());
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

std::expected<void, error::Error> OutputFile::finish() {
  if (fd_ < 0) return std::unexpected(file_io_error(failed(EBADF)));
  if (auto r = flush_buffer(); !r) return std::unexpected(file_io_error(std::move(r.error())));
  if (::fchmod(fd_, static_cast<mode_t>(final_mode_)) != 0) return std::unexpected(file_io_error(failed(errno)));
  const int fd = std::exchange(fd_, -1);
  buffer_.reset();
  // A deferred write error may surface only at close (network file systems).
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(file_io_error(failed(errno)));
  return {};
}

// ---------------------------------------------------------------------------
// Column layouts

Columns Columns::make(types::SecType sec, std::span<const datatype::DataType> columns,
                      std::optional<std::size_t> price_type_col) {
  Columns c;
  c.option = sec == types::SecType::OPTION;
  c.price_type_col = price_type_col;
  c.emitted.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (price_type_col && *price_type_col == k) continue;
    c.emitted.push_back(Emitted{k, price_type_col.has_value() && columns[k].is_price_like(), columns[k].name()});
  }
  return c;
}

std::int32_t Columns::price_type(std::span<const std::int32_t> values) const noexcept {
  return price_type_col ? value_at(values, *price_type_col) : 0;
}

JsonLayout JsonLayout::make(const Columns& columns) {
  // Later columns replace earlier ones of the same name; the map keeps the
  // names in ascending byte order.
  std::map<std::string, std::pair<Kind, std::size_t>, std::less<>> by_name;
  by_name["symbol"] = {Kind::Symbol, 0};
  if (columns.option) {
    by_name["expiration"] = {Kind::Expiration, 0};
    by_name["strike"] = {Kind::Strike, 0};
    by_name["right"] = {Kind::Right, 0};
  }
  for (const Columns::Emitted& e : columns.emitted)
    by_name[e.name] = {e.price ? Kind::Price : Kind::Int, e.position};
  JsonLayout layout;
  layout.price_type_col = columns.price_type_col;
  layout.members.reserve(by_name.size());
  for (const auto& [name, what] : by_name) {
    std::string key(layout.members.empty() ? "{" : ",");
    append_json_string(key, name);
    key += ':';
    layout.members.push_back(Member{what.first, what.second, std::move(key)});
  }
  return layout;
}

}  // namespace detail

std::expected<void, error::Error> encode_row_object(std::string& out, const detail::JsonLayout& layout,
                                                     const RawRow& row) {
  using Kind = detail::JsonLayout::Kind;
  const index::IndexEntry& entry = row.entry;
  const std::int32_t price_type = layout.price_type_col ? value_at(row.values, *layout.price_type_col) : 0;
  for (const detail::JsonLayout::Member& m : layout.members) {
    out += m.key;
    switch (m.kind) {
      case Kind::Symbol: append_json_string(out, entry.root); break;
      case Kind::Expiration: append_int(out, entry.expiration.value_or(0)); break;
      case Kind::Strike:
        format::append_json_number(out, static_cast<double>(entry.strike.value_or(0)) / 1000.0);
        break;
      case Kind::Right: {
        const char r = entry.right.value_or('?');
        append_json_string(out, std::string_view(&r, 1));
        break;
      }
      case Kind::Int: append_int(out, value_at(row.values, m.position)); break;
      case Kind::Price: {
        auto price = format::decode_price(value_at(row.values, m.position), price_type);
        if (!price) return std::unexpected(std::move(price.error()));
        format::append_json_number(out, *price);
        break;
      }
    }
  }
  // "symbol" is always a member, so the first key has opened the brace.
  out += '}';
  return {};
}

// ---------------------------------------------------------------------------
// The formats

namespace {

constexpr std::size_t kLineCapacity = 256;

// The contract cells of an OPTION row of the CSV and HTML tables, each
// between `before` and `after`: the expiration, the strike in dollars (0
// when the entry has none) and the right.
void append_contract_cells(std::string& out, const index::IndexEntry& entry, std::string_view before,
                           std::string_view after) {
  out += before;
  append_int(out, entry.expiration.value_or(0));
  out += after;
  out += before;
  format::append_plain_number(out, static_cast<double>(entry.strike.value_or(0)) / 1000.0);
  out += after;
  out += before;
  out += entry.right.value_or('?');
  out += after;
}

// An emitted column's value as the CSV and HTML rows write it: a price as
// price text, anything else as its integer.
std::expected<void, error::Error> append_value(std::string& out, const detail::Columns::Emitted& e,
                                               std::span<const std::int32_t> values, std::int32_t price_type) {
  const std::int32_t v = value_at(values, e.position);
  if (e.price) return format::fmt_price_into(out, v, price_type);
  append_int(out, v);
  return {};
}

std::expected<void, error::Error> plain(std::expected<void, error::IoError> r) {
  if (!r) return std::unexpected(file_io_error(std::move(r.error())));
  return {};
}

}  // namespace

namespace detail {

void CsvFormat::header(std::string& out) const {
  out += columns.option ? "symbol,expiration,strike,right," : "symbol,";
  bool first = true;
  for (const auto& e : columns.emitted) {
    if (!first) out += ',';
    first = false;
    out += e.name;
  }
  out += '\n';
}

std::expected<void, error::Error> CsvFormat::row(std::string& out, const RawRow& row) const {
  const index::IndexEntry& entry = row.entry;
  append_csv_field(out, entry.root);
  out += ',';
  if (columns.option) append_contract_cells(out, entry, "", ",");
  const std::int32_t price_type = columns.price_type(row.values);
  // The cells are written in place, each followed by its comma (the last
  // one becomes the line's end): every cell fits kMaxPriceChars, an integer
  // as well as a price, so the room is known before the first cell.
  const std::size_t start = out.size();
  bool bad_price = false;
  out.resize_and_overwrite(start + columns.emitted.size() * (format::kMaxPriceChars + 1) + 1,
                           [&](char* text, std::size_t) -> std::size_t {
                             char* p = text + start;
                             for (const auto& e : columns.emitted) {
                               const std::int32_t v = value_at(row.values, e.position);
                               if (e.price) {
                                 p = format::write_price(p, v, price_type);
                                 if (p == nullptr) {
                                   bad_price = true;
                                   return start;
                                 }
                               } else {
                                 p = std::to_chars(p, p + format::kMaxPriceChars, v).ptr;
                               }
                               *p++ = ',';
                             }
                             if (p != text + start) --p;
                             *p++ = '\n';
                             return static_cast<std::size_t>(p - text);
                           });
  if (bad_price) return std::unexpected(format::price_type_error(price_type));
  return {};
}

std::expected<void, error::Error> JsonlFormat::row(std::string& out, const RawRow& row) const {
  return encode_row_object(out, layout, row);
}

std::expected<void, error::Error> JsonArrayFormat::row(std::string& out, const RawRow& row) const {
  return encode_row_object(out, layout, row);
}

void HtmlFormat::header(std::string& out) const {
  out += "<table>\n<thead><tr>";
  auto cell = [&](std::string_view name) {
    out += "<th>";
    append_html_escaped(out, name);
    out += "</th>";
  };
  cell("symbol");
  if (columns.option) {
    cell("expiration");
    cell("strike");
    cell("right");
  }
  for (const auto& e : columns.emitted) cell(e.name);
  out += "</tr></thead>\n<tbody>\n";
}

std::expected<void, error::Error> HtmlFormat::row(std::string& out, const RawRow& row) const {
  const index::IndexEntry& entry = row.entry;
  out += "<tr><td>";
  append_html_escaped(out, entry.root);
  out += "</td>";
  if (columns.option) append_contract_cells(out, entry, "<td>", "</td>");
  const std::int32_t price_type = columns.price_type(row.values);
  for (const auto& e : columns.emitted) {
    out += "<td>";
    if (auto r = append_value(out, e, row.values, price_type); !r) return r;
    out += "</td>";
  }
  out += "</tr>\n";
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Sink

template <class Format>
Sink<Format>::Sink(detail::OutputFile out, Format format) : out_(std::move(out)), format_(std::move(format)) {
  text_.reserve(kLineCapacity);
}

template <class Format>
std::expected<Sink<Format>, error::Error> Sink<Format>::create(const std::filesystem::path& path, types::SecType sec,
                                                               std::span<const datatype::DataType> columns,
                                                               std::optional<std::size_t> price_type_col) {
  Format format(detail::Columns::make(sec, columns, price_type_col));
  auto out = detail::OutputFile::create(path);
  if (!out) return std::unexpected(std::move(out.error()));
  return Sink(std::move(*out), std::move(format));
}

template <class Format>
std::expected<void, error::Error> Sink<Format>::write_header() {
  text_.clear();
  format_.header(text_);
  if (text_.empty()) return {};
  return plain(out_.write(text_));
}

template <class Format>
std::expected<void, error::Error> Sink<Format>::write_row(const RawRow& row) {
  text_.clear();
  if (auto r = format_.row(text_, row); !r) return r;
  if (!first_row_ && !Format::between_rows.empty()) {
    if (auto r = plain(out_.write(Format::between_rows)); !r) return r;
  }
  first_row_ = false;
  if (auto r = plain(out_.write(text_)); !r) return r;
  if (Format::after_row.empty()) return {};
  return plain(out_.write(Format::after_row));
}

template <class Format>
std::expected<void, error::Error> Sink<Format>::finish() && {
  if (!Format::footer.empty()) {
    if (auto r = plain(out_.write(Format::footer)); !r) return r;
  }
  return out_.finish();
}

template class Sink<detail::CsvFormat>;
template class Sink<detail::JsonlFormat>;
template class Sink<detail::JsonArrayFormat>;
template class Sink<detail::HtmlFormat>;

// ---------------------------------------------------------------------------
// RowSink

std::expected<RowSink, error::Error> RowSink::create(format::FlatFileFormat format,
                                                     const std::filesystem::path& path, types::SecType sec,
                                                     std::span<const datatype::DataType> columns,
                                                     std::optional<std::size_t> price_type_col) {
  auto wrap = [](auto sink) -> std::expected<RowSink, error::Error> {
    if (!sink) return std::unexpected(std::move(sink.error()));
    return RowSink(Variant(std::move(*sink)));
  };
  switch (format) {
    case format::FlatFileFormat::Csv: return wrap(CsvSink::create(path, sec, columns, price_type_col));
    case format::FlatFileFormat::Jsonl: return wrap(JsonlSink::create(path, sec, columns, price_type_col));
    case format::FlatFileFormat::Json: return wrap(JsonArraySink::create(path, sec, columns, price_type_col));
    case format::FlatFileFormat::Html: return wrap(HtmlSink::create(path, sec, columns, price_type_col));
  }
  return std::unexpected(error::Error::config_internal("flatfiles: unknown output format"));
}

std::expected<void, error::Error> RowSink::write_header() {
  return std::visit([](auto& s) { return s.write_header(); }, sink_);
}

std::expected<void, error::Error> RowSink::write_row(const RawRow& row) {
  return std::visit([&](auto& s) { return s.write_row(row); }, sink_);
}

std::expected<void, error::Error> RowSink::finish() && {
  return std::visit([](auto& s) { return std::move(s).finish(); }, sink_);
}

}  // namespace vantrel::flatfiles::writer
