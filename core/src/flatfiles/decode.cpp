#include "flatfiles/decode.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "flatfiles/index.hpp"
#include "flatfiles/io_errno.hpp"
#include "flatfiles/scratch.hpp"
#include "flatfiles/writer.hpp"
#include "zelko/codec/fit.hpp"

namespace vantrel::flatfiles::decode {

namespace {


// Closes a descriptor on every way out.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};


error::Error cancelled() {
  return error::Error::Io{error::IoError{error::IoErrorKind::Interrupted, "flatfiles: decode cancelled"}};
}

}  // namespace

// --- FileBytes ---------------------------------------------------------------

namespace detail {

FileBytes::FileBytes(FileBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      owned_(std::move(other.owned_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) ::munmap(map_, map_len_);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

std::span<const std::uint8_t> FileBytes::bytes() const noexcept {
  if (map_ != nullptr) return {static_cast<const std::uint8_t*>(map_), map_len_};
  return owned_;
}

std::expected<OpenedDay, error::Error> OpenedDay::open(const std::filesystem::path& path) {
  auto file = FileBytes::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto bytes = file->bytes();
  auto header = index::parse_header(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  auto sections = index::slice_sections(bytes, *header);
  if (!sections) return std::unexpected(std::move(sections.error()));
  return OpenedDay{std::move(*file), std::move(*header), *sections};
}

decoded_row::ColumnNames column_names(const index::FlatFileHeader& header, std::span<const std::size_t> emitted) {
  decoded_row::ColumnNames names;
  names.reserve(emitted.size());
  for (const std::size_t k : emitted) names.push_back(header.columns[k].name());
  return names;
}

std::expected<decoded_row::FlatFileRow, error::Error> row_of(const index::IndexEntry& entry,
                                                             const index::FlatFileHeader& header,
                                                             std::span<const std::int32_t> raw,
                                                             std::span<const std::size_t> emitted) {
  std::optional<std::int32_t> price_type;
  if (header.price_type_col) price_type = raw[*header.price_type_col];
  return decoded_row::FlatFileRow::from_decoded(entry.root, entry.expiration, entry.strike, entry.right,
                                                header.columns, raw, emitted, price_type);
}

std::expected<FileBytes, error::Error> FileBytes::open(const std::filesystem::path& path) {
  // A day's scratch, under a name another user who may write its folder
  // could put something else at: its open never waits (a FIFO's waits for
  // a writer) nor takes a terminal, and such a file reads short.
  ScopedFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.fd < 0) return std::unexpected(io_errno(errno, path));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(io_errno(errno, path));
  FileBytes out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The scratch file is private to this pull and complete before the
    // decode starts, so nothing shrinks it under the mapping.
    const auto len = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (p != MAP_FAILED) {
      ::madvise(p, len, MADV_SEQUENTIAL);
      out.map_ = p;
      out.map_len_ = len;
      return out;
    }
  }
  // Empty, special or unmappable files: read them to their end.
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t r = ::read(fd.fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno, path));
    }
    if (r == 0) break;
    out.owned_.insert(out.owned_.end(), chunk, chunk + r);
  }
  return out;
}

}  // namespace detail

// --- decode_block ------------------------------------------------------------

std::expected<void, error::Error> decode_block(std::span<const std::uint8_t> block, std::size_t column_count,
                                               RowBuffer& out) {
  out.values_.clear();
  out.columns_ = column_count;
  if (block.empty()) return {};
  if (column_count == 0) {
    return std::unexpected(error::Error::decode_codec("flatfiles: zero-column header with non-empty data"));
  }
  const std::size_t c = column_count;
  if (out.values_.capacity() == 0) out.values_.reserve(RowBuffer::INITIAL_ROWS * c);
  // Rows are read many at a call, each into its own `c` entries, cleared
  // first: the fields a row does not carry read 0.
  constexpr std::size_t ROWS_A_CALL = 128;
  out.current_.resize(ROWS_A_CALL * c);
  std::array<zelko::codec::fit::RowOutcome, ROWS_A_CALL> outcomes;

  zelko::codec::fit::FitReader reader(block);
  bool emitted = false;
  while (!reader.at_end()) {
    // A row takes a byte at least: a short block clears no more than it can fill.
    const std::size_t room = std::min(ROWS_A_CALL, block.size() - reader.pos()) * c;
    std::fill_n(out.current_.begin(), room, 0);
    const std::size_t rows = reader.read_rows(std::span(out.current_).first(room), c, outcomes);
    for (std::size_t r = 0; r < rows; ++r) {
      const zelko::codec::fit::RowOutcome& row = outcomes[r];
      if (!row.valid) {
        return std::unexpected(error::Error::decode_codec("flatfiles: FIT block truncated mid-row"));
      }
      const std::size_t n = row.count;
      if (n > c) {
        return std::unexpected(error::Error::decode_codec("flatfiles: FIT row wider than header column count"));
      }
      if (n == 0 || row.skipped) continue;
      std::int32_t* const cur = out.current_.data() + r * c;
      const std::size_t at = out.values_.size();
      if (emitted) {
        // The previous emitted row is the last one in the buffer.
        const std::int32_t* prev = out.values_.data() + (at - c);
        for (std::size_t k = 0; k < n; ++k) {
          cur[k] =
              static_cast<std::int32_t>(static_cast<std::uint32_t>(cur[k]) + static_cast<std::uint32_t>(prev[k]));
        }
        std::copy(prev + n, prev + c, cur + n);
      }
      out.values_.insert(out.values_.end(), cur, cur + c);
      emitted = true;
    }
  }
  return {};
}

// --- decode_to_memory --------------------------------------------------------

std::expected<decoded_row::DecodedFlatFile, error::Error> decode_to_memory(const std::filesystem::path& path,
                                                                           types::SecType sec) {
  auto day = detail::OpenedDay::open(path);
  if (!day) return std::unexpected(std::move(day.error()));
  const index::FlatFileHeader& header = day->header;
  const index::Sections& sections = day->sections;

  const std::vector<std::size_t> emitted = index::data_indices(header);
  auto names = std::make_shared<decoded_row::ColumnNames>(detail::column_names(header, emitted));

  decoded_row::DecodedFlatFile result;
  result.column_names = std::move(names);
  RowBuffer rows;
  index::IndexIter entries(sections.index, sec);
  while (true) {
    auto next = entries.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    const index::IndexEntry& entry = **next;
    auto block = index::locate_block(entry, sections.data);
    if (!block) return std::unexpected(std::move(block.error()));
    if (auto r = decode_block(*block, header.columns.size(), rows); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto row = detail::row_of(entry, header, rows.row(i), emitted);
      if (!row) return std::unexpected(std::move(row.error()));
      result.rows.push_back(std::move(*row));
    }
  }
  return result;
}

// --- decode_to_file ----------------------------------------------------------

std::filesystem::path temp_output_path(const std::filesystem::path& dest, const std::string& id) {
  // Built piece by piece: g++ 12 at -O3 misreads `"." + std::string` as
  // an overlapping copy of unbounded length.
  std::string tail = ".";
  tail += id;
  tail += ".tmp";
  return scratch::name_beside(dest, tail);
}

std::expected<void, error::Error> decode_to_file(const std::filesystem::path& path, types::SecType sec,
                                                 const std::filesystem::path& dest, format::FlatFileFormat format,
                                                 std::stop_token stop) {
  auto day = detail::OpenedDay::open(path);
  if (!day) return std::unexpected(std::move(day.error()));
  const index::FlatFileHeader& header = day->header;
  const index::Sections& sections = day->sections;

  scratch::ScratchGuard temp;
  auto created = scratch::create_unclaimed(
      scratch::folder_of(dest), [&dest](const std::string& id) { return temp_output_path(dest, id); },
      [&](const std::filesystem::path& candidate, scratch::OwnerHold& hold) {
        auto sink = writer::RowSink::create(format, candidate, sec, header.columns, header.price_type_col);
        if (sink) temp = scratch::ScratchGuard(candidate, std::move(hold));
        return sink;
      });
  if (!created) return std::unexpected(std::move(created.error()));
  std::optional<writer::RowSink> sink(std::move(*created));

  if (auto r = sink->write_header(); !r) return std::unexpected(std::move(r.error()));
  RowBuffer rows;
  index::IndexIter entries(sections.index, sec);
  while (true) {
    auto next = entries.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    if (stop.stop_requested()) return std::unexpected(cancelled());
    const index::IndexEntry& entry = **next;
    auto block = index::locate_block(entry, sections.data);
    if (!block) return std::unexpected(std::move(block.error()));
    if (auto r = decode_block(*block, header.columns.size(), rows); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (auto r = sink->write_row(writer::RawRow{entry, rows.row(i)}); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  auto finished = std::move(*sink).finish();
  sink.reset();
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (::rename(temp.path().c_str(), dest.c_str()) != 0) return std::unexpected(io_errno(errno, dest));
  temp.disarm();
  return {};
}

}  // namespace vantrel::flatfiles::decode
