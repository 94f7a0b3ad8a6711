// The choice among the row readers: the list of decoders, which of them
// this build and CPU run, the fastest, and the calls that hand a row (or
// many) to the one a FitReader was made with.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>

#include "zelko/codec/fit.hpp"
#include "zelko/codec/fit/readers.hpp"
#include "zelko/codec/fit/sse2.hpp"

namespace vantrel::zelko::codec::fit {

namespace {

constexpr bool runs_everywhere() noexcept { return true; }

// Every decoder, fastest first, with whether it runs here; the readers of
// CPU targets the build cannot name are not in it.
struct Listed {
  Decoder decoder;
  bool (*runs)() noexcept;
};
constexpr Listed DECODERS[] = {
#if VANTREL_FIT_WORDS
    {Decoder::Avx512, detail::vector_rows_run},
    {Decoder::Avx2, detail::row_runs_run},
    {Decoder::Ssse3, detail::short_rows_run},
    {Decoder::Sse2, runs_everywhere},
#endif
    {Decoder::Portable, runs_everywhere},
};

const Listed* listed_decoder(Decoder decoder) noexcept {
  const auto* it = std::find_if(std::begin(DECODERS), std::end(DECODERS),
                                [decoder](const Listed& l) { return l.decoder == decoder; });
  return it == std::end(DECODERS) ? nullptr : it;
}

Decoder pick_best_decoder() noexcept {
  for (const Listed& l : DECODERS) {
    if (l.runs()) return l.decoder;
  }
  return Decoder::Portable;
}

// Chosen by the first reader, which may be made on any thread and before
// this file's initialisers have run (a global constructor that decodes):
// constant-initialised, and threads that race through the first choice
// make the same one.
constexpr std::int8_t NOT_CHOSEN = -1;
constinit std::atomic<std::int8_t> g_best_decoder{NOT_CHOSEN};

}  // namespace

bool decoder_available(Decoder decoder) noexcept {
  const Listed* l = listed_decoder(decoder);
  return l != nullptr && l->runs();
}

const char* decoder_name(Decoder decoder) noexcept {
  switch (decoder) {
    case Decoder::Portable: return "Portable";
    case Decoder::Sse2: return "Sse2";
    case Decoder::Ssse3: return "Ssse3";
    case Decoder::Avx2: return "Avx2";
    case Decoder::Avx512: return "Avx512";
  }
  return "?";
}

Decoder best_decoder() noexcept {
  std::int8_t chosen = g_best_decoder.load(std::memory_order_relaxed);
  if (chosen == NOT_CHOSEN) [[unlikely]] {
    chosen = static_cast<std::int8_t>(pick_best_decoder());
    g_best_decoder.store(chosen, std::memory_order_relaxed);
  }
  return static_cast<Decoder>(chosen);
}

std::size_t FitReader::read_changes(std::span<std::int32_t> values) noexcept {
  row_skipped_ = false;
  row_valid_ = false;
  const std::size_t len = data_.size();
  if (pos_ >= len) return 0;

  if (data_[pos_] == SKIP_MARKER) {
    row_skipped_ = true;
    for (std::size_t i = pos_ + 1; i < len; ++i) {
      const std::uint8_t b = data_[i];
      if ((b >> 4) == NIBBLE_END_ROW || (b & 0x0F) == NIBBLE_END_ROW) {
        pos_ = i + 1;
        row_valid_ = true;
        return 0;
      }
    }
    pos_ = len;
    return 0;
  }

#if VANTREL_FIT_WORDS
  if (decoder_ != Decoder::Portable) [[likely]] {
    const std::size_t left = len - pos_;
    const std::uint8_t* window = data_.data() + pos_;
    alignas(16) std::array<std::uint8_t, WINDOW_BYTES> copy;
    if (left + readable_after_ < WINDOW_BYTES) {
      copy.fill(0);
      std::memcpy(copy.data(), window, left);
      window = copy.data();
    }
    detail::WordRow row{0, 0};
    if (decoder_ == Decoder::Avx512) {
      row = detail::read_vector_row(window, left, values);
    } else if (decoder_ == Decoder::Avx2) {
      row = detail::read_row_run(window, left, values);
    } else if (decoder_ == Decoder::Ssse3) {
      row = detail::read_short_row(window, left, values);
    }
    if (row.bytes == 0) [[unlikely]] row = detail::read_by_words(window, left, values);
    if (row.bytes != 0) [[likely]] {
      pos_ += row.bytes;
      row_valid_ = true;
      return row.count;
    }
  }
#endif
  return read_by_bytes(values);
}

std::size_t RowLoops::by_rows(FitReader& reader, std::span<std::int32_t> values, std::size_t stride,
                              std::span<RowOutcome> outcomes, std::size_t rows) noexcept {
  std::size_t i = 0;
  for (; i < rows && !reader.at_end(); ++i) {
    const std::size_t count = reader.read_changes(values.subspan(i * stride, stride));
    outcomes[i] = {static_cast<std::uint32_t>(count), reader.row_valid_, reader.row_skipped_};
  }
  return i;
}

// The window and row-run readers have loops of their own, built for their
// targets; the other decoders go row by row through read_changes.
std::size_t FitReader::read_rows(std::span<std::int32_t> values, std::size_t stride,
                                 std::span<RowOutcome> outcomes) noexcept {
  const std::size_t rows = stride == 0 ? outcomes.size() : std::min(outcomes.size(), values.size() / stride);
  std::size_t read = 0;
#if VANTREL_FIT_WORDS
  if (decoder_ == Decoder::Avx512) {
    read = RowLoops::by_vectors(*this, values, stride, outcomes, rows);
  } else if (decoder_ == Decoder::Avx2) {
    read = RowLoops::by_row_runs(*this, values, stride, outcomes, rows);
  } else {
    read = RowLoops::by_rows(*this, values, stride, outcomes, rows);
  }
#else
  read = RowLoops::by_rows(*this, values, stride, outcomes, rows);
#endif
  // As a call at the end of the data leaves them.
  if (read == 0 && at_end()) row_valid_ = row_skipped_ = false;
  return read;
}

}  // namespace vantrel::zelko::codec::fit
