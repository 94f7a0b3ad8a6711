// Decodes arbitrary bytes as a whole flat file of the security type the first
// byte picks, through the same entry points a pull uses: into rows and on
// into one Arrow batch, into batches of a few rows (the Parquet road), and
// through each of the four writers. The file and the outputs live in a
// memory-backed directory. Checks that nothing aborts, that the batch has one
// row per decoded row and (unless there are none) the four contract columns
// ahead of the file's own, that the small batches end in an error exactly
// when the whole day does and otherwise hold its rows in its fields, and that
// a failed write leaves no output and no temporary file behind.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "flatfiles/arrow.hpp"
#include "flatfiles/batches.hpp"
#include "flatfiles/decode.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/types.hpp"

namespace ff = vantrel::flatfiles;
namespace fs = std::filesystem;

namespace {

// Kept for the whole run (never destroyed, so the exit hook can still read
// it) and removed at exit.
const fs::path& work_directory() {
  static const fs::path* const dir = [] {
    std::error_code ec;
    fs::path base = fs::exists("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* d = new fs::path(base / ("vantrel-fuzz-outputs-" + std::to_string(::getpid())));
    fs::create_directories(*d, ec);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(work_directory(), ignored);
    });
    return d;
  }();
  return *dir;
}

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto sec = static_cast<ff::types::SecType>(data[0] % 3);
  const fs::path& dir = work_directory();
  const fs::path input = dir / "input.bin";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  auto decoded = ff::decode::decode_to_memory(input, sec);
  if (decoded) {
    auto batch = ff::arrow::rows_to_arrow(*decoded);
    if (batch) {
      if (batch->num_rows() != static_cast<std::int64_t>(decoded->rows.size())) std::abort();
      const std::size_t fields = decoded->rows.empty() ? 0 : 4 + decoded->column_names->size();
      if (batch->fields().size() != fields) std::abort();
    } else if (batch.error().to_string().empty()) {
      std::abort();
    }
  } else if (decoded.error().to_string().empty()) {
    std::abort();
  }

  // Batches of at most three rows: the whole day cut, or the same failure.
  {
    std::int64_t rows = 0;
    std::size_t fields = 0;
    bool failed = false;
    auto day = ff::batches::DayBatches::open(input, sec);
    if (!day) failed = true;
    for (bool first = true; day && !failed; first = false) {
      auto next = day->next(3);
      if (!next) {
        failed = true;
        if (next.error().to_string().empty() || day->next(3).has_value()) std::abort();  // the end stays failed
        break;
      }
      if (!next->has_value()) {
        if (first) std::abort();  // the first call always yields a batch
        break;
      }
      if ((*next)->num_rows() > 3) std::abort();
      if (!first && (*next)->fields().size() != fields) std::abort();
      fields = (*next)->fields().size();
      rows += (*next)->num_rows();
    }
    auto whole = decoded ? ff::arrow::rows_to_arrow(*decoded) : std::expected<ff::arrow::RecordBatch, vantrel::error::Error>(
                                                                    std::unexpect, decoded.error());
    if (failed != !whole.has_value()) std::abort();
    if (whole && (rows != whole->num_rows() || fields != whole->fields().size())) std::abort();
  }

  for (auto format : {ff::format::FlatFileFormat::Csv, ff::format::FlatFileFormat::Jsonl,
                      ff::format::FlatFileFormat::Json, ff::format::FlatFileFormat::Html}) {
    const fs::path dest = dir / ("out." + std::string(ff::format::extension(format)));
    auto written = ff::decode::decode_to_file(input, sec, dest, format);
    std::error_code ec;
    if (written) {
      if (!fs::exists(dest, ec)) std::abort();
      fs::remove(dest, ec);
    } else if (fs::exists(dest, ec)) {
      std::abort();
    }
    // Only the input is left: no temporary output survives either way.
    if (entries_in(dir) != 1) std::abort();
  }
  return 0;
}
