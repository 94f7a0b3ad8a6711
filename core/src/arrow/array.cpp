#include "arrow/array.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "arrow/column_storage.hpp"

namespace vantrel::arrow {

namespace {

// Room for `count` elements of `width` bytes; an overflow is reported as the
// allocation failure it would be.
std::size_t bytes_for(std::size_t count, std::size_t width) {
  if (width != 0 && count > std::numeric_limits<std::size_t>::max() / width) throw std::bad_alloc();
  return count * width;
}

}  // namespace

const char* format_of(Type type) noexcept {
  switch (type) {
    case Type::Int32:
      return "i";
    case Type::Int64:
      return "l";
    case Type::Float64:
      return "g";
    case Type::Utf8:
      return "u";
    case Type::UInt64:
      return "L";
  }
  return "";
}

namespace {

// A validity bitmap for `capacity` values, every bit set: the builder only
// clears the bits of its nulls.
Buffer all_valid_bitmap(std::size_t capacity) {
  const std::size_t bytes = capacity / 8 + 1;
  Buffer bitmap(bytes);
  std::memset(bitmap.data(), 0xFF, bytes);
  return bitmap;
}

// The bits of a builder's validity bitmap, allocated at its first null with
// every bit set; nullptr, with `failed` set, when that allocation fails (a
// noexcept append cannot throw it, so finish() reports it).
std::uint8_t* validity_bits(Buffer& validity, bool& failed, std::size_t capacity) noexcept {
  if (!validity && !failed) {
    try {
      validity = all_valid_bitmap(capacity);
    } catch (...) {
      failed = true;
    }
  }
  return validity ? validity.as<std::uint8_t>() : nullptr;
}

inline void clear_bit(std::uint8_t* bits, std::size_t i) noexcept {
  bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] & ~(1u << (i & 7)));
}

// Clears bits first .. first + count - 1: whole bytes at once.
void clear_bits(std::uint8_t* bits, std::size_t first, std::size_t count) noexcept {
  std::size_t i = first;
  const std::size_t end = first + count;
  for (; i < end && (i & 7) != 0; ++i) clear_bit(bits, i);
  if (const std::size_t bytes = (end - i) >> 3; bytes > 0) {
    std::memset(bits + (i >> 3), 0, bytes);
    i += bytes << 3;
  }
  for (; i < end; ++i) clear_bit(bits, i);
}

// The validity of an indexed append of `indices.size()` values from bit
// `first` on, each valid as its entry's flag in `valid` says, `nulls` of
// them null (the bitmap is made only when there is one, and `valid` then
// has flags). The bytes the rows cover whole are written at once: their bits are
// all still set, since no value there is appended yet.
void note_indexed_nulls(Buffer& validity, bool& failed, std::size_t capacity, std::size_t first,
                        std::span<const std::uint8_t> valid, std::span<const std::uint32_t> indices,
                        std::size_t nulls) noexcept {
  if (nulls == 0) return;
  std::uint8_t* bits = validity_bits(validity, failed, capacity);
  if (bits == nullptr) return;
  const std::size_t n = indices.size();
  std::size_t i = 0;
  for (; i < n && ((first + i) & 7) != 0; ++i) {
    if (valid[indices[i]] == 0) clear_bit(bits, first + i);
  }
  for (; i + 8 <= n; i += 8) {
    unsigned byte = 0;
    for (unsigned j = 0; j < 8; ++j) byte |= static_cast<unsigned>(valid[indices[i + j]] != 0) << j;
    bits[(first + i) >> 3] = static_cast<std::uint8_t>(byte);
  }
  for (; i < n; ++i) {
    if (valid[indices[i]] == 0) clear_bit(bits, first + i);
  }
}

// Bits past the last value are cleared so the bitmap says exactly what the
// array holds.
void trim_bitmap(const Buffer& bitmap, std::size_t length) noexcept {
  if (!bitmap) return;
  auto* bits = bitmap.as<std::uint8_t>();
  if (length % 8 != 0) bits[length / 8] = static_cast<std::uint8_t>(bits[length / 8] & ((1u << (length % 8)) - 1));
  const std::size_t first_clear = (length + 7) / 8;
  if (first_clear < bitmap.capacity()) std::memset(bits + first_clear, 0, bitmap.capacity() - first_clear);
}

}  // namespace

// --- Array -------------------------------------------------------------------

namespace {

std::shared_ptr<const Array::Storage> empty_int32_storage() {
  auto storage = std::make_shared<Array::Storage>();
  storage->values = Buffer(0);
  return storage;
}

}  // namespace

Array::Array() : storage_(empty_int32_storage()) {}

Array::Array(std::shared_ptr<const Storage> storage) noexcept : storage_(std::move(storage)) {}

Type Array::type() const noexcept { return storage_ ? storage_->type : Type::Int32; }

std::int64_t Array::length() const noexcept { return storage_ ? storage_->length : 0; }

std::int64_t Array::null_count() const noexcept { return storage_ ? storage_->null_count : 0; }

bool Array::is_valid(std::int64_t i) const noexcept {
  if (!storage_ || i < 0 || i >= storage_->length) return false;
  if (!storage_->validity) return true;
  const auto* bits = storage_->validity.as<const std::uint8_t>();
  return ((bits[i >> 3] >> (i & 7)) & 1u) != 0;
}

std::int32_t Array::int32_at(std::int64_t i) const noexcept {
  if (!storage_ || storage_->type != Type::Int32 || i < 0 || i >= storage_->length) return 0;
  return storage_->values.as<const std::int32_t>()[i];
}

std::int64_t Array::int64_at(std::int64_t i) const noexcept {
  if (!storage_ || storage_->type != Type::Int64 || i < 0 || i >= storage_->length) return 0;
  return storage_->values.as<const std::int64_t>()[i];
}

std::uint64_t Array::uint64_at(std::int64_t i) const noexcept {
  if (!storage_ || storage_->type != Type::UInt64 || i < 0 || i >= storage_->length) return 0;
  return storage_->values.as<const std::uint64_t>()[i];
}

double Array::float64_at(std::int64_t i) const noexcept {
  if (!storage_ || storage_->type != Type::Float64 || i < 0 || i >= storage_->length) return 0.0;
  return storage_->values.as<const double>()[i];
}

std::string_view Array::utf8_at(std::int64_t i) const noexcept {
  if (!storage_ || storage_->type != Type::Utf8 || i < 0 || i >= storage_->length) return {};
  const auto* offsets = storage_->values.as<const std::int32_t>();
  const auto begin = static_cast<std::size_t>(offsets[i]);
  const auto end = static_cast<std::size_t>(offsets[i + 1]);
  return {storage_->data.as<const char>() + begin, end - begin};
}

// --- NumericBuilder ----------------------------------------------------------

namespace {

template <class T>
constexpr Type type_of() noexcept {
  if constexpr (std::is_same_v<T, std::int32_t>) return Type::Int32;
  if constexpr (std::is_same_v<T, std::int64_t>) return Type::Int64;
  if constexpr (std::is_same_v<T, std::uint64_t>) return Type::UInt64;
  if constexpr (std::is_same_v<T, double>) return Type::Float64;
}

}  // namespace

template <class T>
struct NumericBuilder<T>::State {
  explicit State(std::size_t cap) : capacity(cap), values(bytes_for(cap, sizeof(T))) {}

  std::size_t capacity;
  std::int64_t null_count = 0;
  Buffer values;
  Buffer validity;
  bool overflow = false;
  bool validity_failed = false;
};

template <class T>
NumericBuilder<T>::NumericBuilder(std::size_t capacity) : state_(std::make_unique<State>(capacity)) {
  values_ = state_->values.template as<T>();
  capacity_ = capacity;
}

template <class T>
NumericBuilder<T>::NumericBuilder(NumericBuilder&& other) noexcept
    : state_(std::move(other.state_)),
      values_(std::exchange(other.values_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

template <class T>
NumericBuilder<T>& NumericBuilder<T>::operator=(NumericBuilder&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
    values_ = std::exchange(other.values_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

template <class T>
NumericBuilder<T>::~NumericBuilder() = default;

template <class T>
void NumericBuilder<T>::note_overflow() noexcept {
  if (state_) state_->overflow = true;
}

template <class T>
void NumericBuilder<T>::note_null(std::size_t index) noexcept {
  State& s = *state_;
  if (auto* bits = validity_bits(s.validity, s.validity_failed, s.capacity)) clear_bit(bits, index);
  ++s.null_count;
}

template <class T>
void NumericBuilder<T>::note_nulls(std::size_t first, std::size_t count) noexcept {
  State& s = *state_;
  if (auto* bits = validity_bits(s.validity, s.validity_failed, s.capacity)) clear_bits(bits, first, count);
  s.null_count += static_cast<std::int64_t>(count);
}

template <class T>
void NumericBuilder<T>::append_nulls(std::size_t count) noexcept {
  if (count == 0) return;
  if (count > capacity_ - length_) {
    note_overflow();
    return;
  }
  note_nulls(length_, count);
  std::memset(static_cast<void*>(values_ + length_), 0, count * sizeof(T));
  length_ += count;
}

template <class T>
void NumericBuilder<T>::append_indexed(std::span<const T> values, std::span<const std::uint8_t> valid,
                                       std::span<const std::uint32_t> indices) noexcept {
  const std::size_t count = indices.size();
  if (count == 0) return;
  if (count > capacity_ - length_) {
    note_overflow();
    return;
  }
  T* const out = values_ + length_;
  std::size_t nulls = 0;
  if (append_indexed_with_nulls(values, valid, indices)) return;
  if (valid.empty()) {
    for (std::size_t i = 0; i < count; ++i) out[i] = values[indices[i]];
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t e = indices[i];
      const bool ok = valid[e] != 0;
      out[i] = ok ? values[e] : T{};
      nulls += !ok;
    }
  }
  State& s = *state_;
  note_indexed_nulls(s.validity, s.validity_failed, s.capacity, length_, valid, indices, nulls);
  s.null_count += static_cast<std::int64_t>(nulls);
  length_ += count;
}

// A small table with a null entry: the values and their validity in one
// pass over the rows, from a copy of the table whose null entries hold 0
// (no test per row of which it is). The bitmap is made before the rows are
// seen, so a call whose rows name no null entry lets a bitmap it made go
// again: a column has one only while it holds a null.
template <class T>
bool NumericBuilder<T>::append_indexed_with_nulls(std::span<const T> values, std::span<const std::uint8_t> valid,
                                                  std::span<const std::uint32_t> indices) noexcept {
  constexpr std::size_t kTable = 256;
  const std::size_t entries = values.size();
  if (valid.empty() || entries > kTable) return false;
  if (std::find(valid.begin(), valid.end(), std::uint8_t{0}) == valid.end()) return false;
  std::array<T, kTable> table;
  std::array<std::uint8_t, kTable> ok;
  for (std::size_t e = 0; e < entries; ++e) {
    ok[e] = valid[e] != 0 ? 1 : 0;
    table[e] = ok[e] != 0 ? values[e] : T{};
  }
  State& s = *state_;
  const bool had_bitmap = static_cast<bool>(s.validity);
  const bool had_failed = s.validity_failed;
  std::uint8_t* const bits = validity_bits(s.validity, s.validity_failed, s.capacity);
  T* const out = values_ + length_;
  const std::size_t first = length_;
  const std::size_t count = indices.size();
  std::size_t nulls = 0;
  std::size_t i = 0;
  const auto one = [&](std::size_t at) noexcept {
    const std::uint32_t e = indices[at];
    out[at] = table[e];
    if (ok[e] == 0) {
      ++nulls;
      if (bits != nullptr) clear_bit(bits, first + at);
    }
  };
  for (; i < count && ((first + i) & 7) != 0; ++i) one(i);
  if (bits != nullptr) {
    // Whole bytes of the bitmap at once: their bits are all still set, as no
    // value there is appended yet.
    for (; i + 8 <= count; i += 8) {
      unsigned byte = 0;
      for (unsigned j = 0; j < 8; ++j) {
        const std::uint32_t e = indices[i + j];
        out[i + j] = table[e];
        byte |= static_cast<unsigned>(ok[e]) << j;
        nulls += 1u - ok[e];
      }
      bits[(first + i) >> 3] = static_cast<std::uint8_t>(byte);
    }
  }
  for (; i < count; ++i) one(i);
  if (nulls == 0 && !had_bitmap) {
    s.validity = Buffer();
    s.validity_failed = had_failed;
  }
  s.null_count += static_cast<std::int64_t>(nulls);
  length_ += count;
  return true;
}

template <class T>
Array NumericBuilder<T>::finish() && {
  if (!state_) throw std::logic_error("arrow builder finished twice or used after a move");
  State& s = *state_;
  if (s.overflow)
    throw std::logic_error(fmt::format("arrow builder appended past its capacity of {} values", s.capacity));
  if (s.validity_failed) throw std::bad_alloc();
  auto storage = std::make_shared<Array::Storage>();
  const std::size_t length = length_;
  std::memset(s.values.data() + length * sizeof(T), 0, s.values.capacity() - length * sizeof(T));
  trim_bitmap(s.validity, length);
  storage->type = type_of<T>();
  storage->length = static_cast<std::int64_t>(length);
  storage->null_count = s.null_count;
  storage->values = std::move(s.values);
  storage->validity = std::move(s.validity);
  state_.reset();
  values_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  return Array(std::move(storage));
}

template class NumericBuilder<std::int32_t>;
template class NumericBuilder<std::int64_t>;
template class NumericBuilder<std::uint64_t>;
template class NumericBuilder<double>;

// --- Utf8Builder -------------------------------------------------------------

namespace {

std::size_t offsets_bytes(std::size_t capacity) {
  if (capacity == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  return bytes_for(capacity + 1, sizeof(std::int32_t));
}

}  // namespace

struct Utf8Builder::State {
  State(std::size_t cap, std::size_t text)
      : capacity(cap),
        text_capacity(text),
        offsets(offsets_bytes(cap)),
        data(text) {
    offsets.as<std::int32_t>()[0] = 0;
  }

  void note_null() noexcept {
    if (auto* bits = validity_bits(validity, validity_failed, capacity)) clear_bit(bits, length);
    ++null_count;
  }

  std::size_t capacity;
  std::size_t text_capacity;
  std::size_t length = 0;
  std::size_t text_used = 0;
  std::int64_t null_count = 0;
  Buffer offsets;
  Buffer data;
  Buffer validity;
  bool overflow = false;
  bool validity_failed = false;
};

namespace {

// The texts of an indexed append when every one is short: each row's text
// goes as one fixed 16-byte move from a padded copy of its entry, where a
// call to memcpy per row (a symbol of a few bytes) cost more than the copy.
// A move may write past its row's text, into room the next row overwrites
// and the finished array's padding zeroes; near the end of the buffer the
// rows take exact copies. Gives the text used after the rows (their
// offsets written from `offsets` on), an empty optional inside when the
// text would pass `text_capacity` (the rows then count as not appended),
// or nothing at all, having written nothing, when a text is too long or
// the table too large for the padded copies.
constexpr std::size_t kShortText = 16;
constexpr std::size_t kShortTable = 256;

std::optional<std::optional<std::size_t>> copy_short_indexed(char* data, std::size_t buffer_bytes, std::size_t used,
                                                             std::size_t text_capacity, std::int32_t* offsets,
                                                             std::span<const std::string_view> values,
                                                             std::span<const std::uint8_t> valid,
                                                             std::span<const std::uint32_t> indices) noexcept {
  const std::size_t entries = values.size();
  if (entries > kShortTable) return std::nullopt;
  struct Padded {
    char bytes[kShortText];
  };
  std::array<Padded, kShortTable> padded;
  std::array<std::uint8_t, kShortTable> width;
  for (std::size_t e = 0; e < entries; ++e) {
    const std::size_t w = valid.empty() || valid[e] != 0 ? values[e].size() : 0;
    if (w > kShortText) return std::nullopt;
    width[e] = static_cast<std::uint8_t>(w);
    std::memset(padded[e].bytes, 0, kShortText);
    if (w != 0) std::memcpy(padded[e].bytes, values[e].data(), w);
  }
  const std::size_t count = indices.size();
  std::size_t i = 0;
  if (buffer_bytes >= kShortText) {
    for (const std::size_t last = buffer_bytes - kShortText; i < count && used <= last; ++i) {
      const std::uint32_t e = indices[i];
      std::memcpy(data + used, padded[e].bytes, kShortText);
      used += width[e];
      offsets[i] = static_cast<std::int32_t>(used);
    }
  }
  if (used > text_capacity) return std::optional<std::size_t>{};
  for (; i < count; ++i) {
    const std::uint32_t e = indices[i];
    const std::size_t w = width[e];
    if (w > text_capacity - used) return std::optional<std::size_t>{};
    std::memcpy(data + used, padded[e].bytes, w);
    used += w;
    offsets[i] = static_cast<std::int32_t>(used);
  }
  return std::optional<std::size_t>(used);
}

std::size_t checked_text_bytes(std::size_t text_bytes) {
  if (text_bytes > Utf8Builder::kMaxTextBytes)
    throw std::length_error(
        fmt::format("a Utf8 column of {} bytes of text is more than 32-bit offsets allow", text_bytes));
  return text_bytes;
}

}  // namespace

Utf8Builder::Utf8Builder(std::size_t capacity, std::size_t text_bytes)
    : state_(std::make_unique<State>(capacity, checked_text_bytes(text_bytes))) {}

Utf8Builder::Utf8Builder(Utf8Builder&&) noexcept = default;

Utf8Builder& Utf8Builder::operator=(Utf8Builder&&) noexcept = default;

Utf8Builder::~Utf8Builder() = default;

void Utf8Builder::append(std::string_view value) noexcept {
  State* s = state_.get();
  if (s == nullptr || s->length == s->capacity || value.size() > s->text_capacity - s->text_used) [[unlikely]] {
    if (s != nullptr) s->overflow = true;
    return;
  }
  if (!value.empty()) std::memcpy(s->data.as<char>() + s->text_used, value.data(), value.size());
  s->text_used += value.size();
  s->offsets.as<std::int32_t>()[++s->length] = static_cast<std::int32_t>(s->text_used);
}

void Utf8Builder::append_repeated(std::string_view value, std::size_t count) noexcept {
  State* s = state_.get();
  if (count == 0) return;
  if (s == nullptr || count > s->capacity - s->length ||
      (!value.empty() && count > (s->text_capacity - s->text_used) / value.size())) [[unlikely]] {
    if (s != nullptr) s->overflow = true;
    return;
  }
  const std::size_t width = value.size();
  char* text = s->data.as<char>() + s->text_used;
  if (width != 0) {
    std::memcpy(text, value.data(), width);
    for (std::size_t done = width, total = width * count; done < total;) {
      const std::size_t run = std::min(done, total - done);
      std::memcpy(text + done, text, run);
      done += run;
    }
  }
  // The capacity check above keeps every offset within the 32-bit text limit.
  std::int32_t* offsets = s->offsets.as<std::int32_t>() + s->length + 1;
  for (std::size_t i = 0, end = s->text_used; i < count; ++i) {
    end += width;
    offsets[i] = static_cast<std::int32_t>(end);
  }
  s->length += count;
  s->text_used += width * count;
}

void Utf8Builder::append_null() noexcept {
  State* s = state_.get();
  if (s == nullptr || s->length == s->capacity) [[unlikely]] {
    if (s != nullptr) s->overflow = true;
    return;
  }
  s->note_null();
  s->offsets.as<std::int32_t>()[s->length + 1] = static_cast<std::int32_t>(s->text_used);
  ++s->length;
}

void Utf8Builder::append_nulls(std::size_t count) noexcept {
  State* s = state_.get();
  if (count == 0) return;
  if (s == nullptr || count > s->capacity - s->length) [[unlikely]] {
    if (s != nullptr) s->overflow = true;
    return;
  }
  if (auto* bits = validity_bits(s->validity, s->validity_failed, s->capacity)) clear_bits(bits, s->length, count);
  s->null_count += static_cast<std::int64_t>(count);
  std::int32_t* offsets = s->offsets.as<std::int32_t>() + s->length + 1;
  std::fill_n(offsets, count, static_cast<std::int32_t>(s->text_used));
  s->length += count;
}

void Utf8Builder::append_indexed(std::span<const std::string_view> values, std::span<const std::uint8_t> valid,
                                 std::span<const std::uint32_t> indices) noexcept {
  // One text for every row (a stream of one contract): copied by doubling.
  if (values.size() == 1 && valid.empty()) return append_repeated(values[0], indices.size());
  State* s = state_.get();
  const std::size_t count = indices.size();
  if (count == 0) return;
  if (s == nullptr || count > s->capacity - s->length) [[unlikely]] {
    if (s != nullptr) s->overflow = true;
    return;
  }
  // The rows' texts are in place, the text used after them `used`: their
  // nulls and the lengths follow.
  const auto appended = [&](std::size_t used) noexcept {
    std::size_t nulls = 0;
    if (!valid.empty()) {
      for (const std::uint32_t e : indices) nulls += valid[e] == 0;
    }
    note_indexed_nulls(s->validity, s->validity_failed, s->capacity, s->length, valid, indices, nulls);
    s->null_count += static_cast<std::int64_t>(nulls);
    s->text_used = used;
    s->length += count;
  };
  if (const auto copied = copy_short_indexed(s->data.as<char>(), s->data.capacity(), s->text_used, s->text_capacity,
                                             s->offsets.as<std::int32_t>() + s->length + 1, values, valid, indices)) {
    if (!*copied) [[unlikely]] {
      s->overflow = true;
      return;
    }
    return appended(**copied);
  }
  // The rows' texts, the invalid ones' empty; the same loops for a column
  // without nulls and one with, each without a test per row of which it is.
  const auto rows = [&](auto width_of) noexcept {
    std::size_t text = 0;
    for (const std::uint32_t e : indices) text += width_of(e);
    if (text > s->text_capacity - s->text_used) [[unlikely]] {
      s->overflow = true;
      return;
    }
    char* const data = s->data.as<char>();
    std::int32_t* const offsets = s->offsets.as<std::int32_t>() + s->length + 1;
    std::size_t used = s->text_used;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t e = indices[i];
      const std::size_t width = width_of(e);
      if (width != 0) std::memcpy(data + used, values[e].data(), width);
      used += width;
      offsets[i] = static_cast<std::int32_t>(used);
    }
    appended(used);
  };
  if (valid.empty()) {
    rows([&](std::uint32_t e) noexcept { return values[e].size(); });
  } else {
    rows([&](std::uint32_t e) noexcept { return valid[e] != 0 ? values[e].size() : 0; });
  }
}

Array Utf8Builder::finish() && {
  if (!state_) throw std::logic_error("arrow builder finished twice or used after a move");
  State& s = *state_;
  if (s.overflow)
    throw std::logic_error(fmt::format("arrow builder appended past its capacity of {} values and {} bytes of text",
                                       s.capacity, s.text_capacity));
  if (s.validity_failed) throw std::bad_alloc();
  auto storage = std::make_shared<Array::Storage>();
  const std::size_t offsets_used = (s.length + 1) * sizeof(std::int32_t);
  std::memset(s.offsets.data() + offsets_used, 0, s.offsets.capacity() - offsets_used);
  std::memset(s.data.data() + s.text_used, 0, s.data.capacity() - s.text_used);
  trim_bitmap(s.validity, s.length);
  storage->type = Type::Utf8;
  storage->length = static_cast<std::int64_t>(s.length);
  storage->null_count = s.null_count;
  storage->values = std::move(s.offsets);
  storage->data = std::move(s.data);
  storage->validity = std::move(s.validity);
  state_.reset();
  return Array(std::move(storage));
}

std::optional<std::string> utf8_capacity_error(std::string_view column, std::uint64_t text_bytes) {
  if (text_bytes <= Utf8Builder::kMaxTextBytes) return std::nullopt;
  return fmt::format("Invalid argument error: column \"{}\" needs {} bytes of text, more than 32-bit offsets allow",
                     column, text_bytes);
}

}  // namespace vantrel::arrow
