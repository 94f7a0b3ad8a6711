#include "arrow/batch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace vantrel::arrow {

namespace {

constexpr std::size_t kAlignment = 64;

// Room for `count` elements of `width` bytes; an overflow is reported as the
// allocation failure it would be.
std::size_t bytes_for(std::size_t count, std::size_t width) {
  if (width != 0 && count > std::numeric_limits<std::size_t>::max() / width) throw std::bad_alloc();
  return count * width;
}

const char* type_name(Type type) noexcept {
  switch (type) {
    case Type::Int32:
      return "int32";
    case Type::Int64:
      return "int64";
    case Type::Float64:
      return "double";
    case Type::Utf8:
      return "string";
    case Type::UInt64:
      return "uint64";
  }
  return "unknown";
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

// --- Buffer ------------------------------------------------------------------

// Rounded up to whole 64-byte blocks (at least one, so the pointer is never
// null); the padding past the requested size is zeroed so that a consumer
// reading whole words or bytes reads defined memory.
class Buffer {
 public:
  Buffer() noexcept = default;
  explicit Buffer(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - kAlignment) throw std::bad_alloc();
    capacity_ = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
    data_ = static_cast<std::byte*>(::operator new(capacity_, std::align_val_t{kAlignment}));
    std::memset(data_ + bytes, 0, capacity_ - bytes);
  }
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }

  std::byte* data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  template <class T>
  T* as() const noexcept {
    return reinterpret_cast<T*>(data_);
  }

 private:
  void reset() noexcept {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
    data_ = nullptr;
    capacity_ = 0;
  }
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
};

namespace {

// A validity bitmap for `capacity` values, every bit set: the builder only
// clears the bits of its nulls.
Buffer all_valid_bitmap(std::size_t capacity) {
  const std::size_t bytes = capacity / 8 + 1;
  Buffer bitmap(bytes);
  std::memset(bitmap.data(), 0xFF, bytes);
  return bitmap;
}

inline void clear_bit(std::uint8_t* bits, std::size_t i) noexcept {
  bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] & ~(1u << (i & 7)));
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

struct Array::Storage {
  Type type = Type::Int32;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  Buffer validity;  // empty unless the column holds a null
  Buffer values;    // the values, or the offsets of a Utf8 column
  Buffer data;      // the text of a Utf8 column
};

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

// The first null allocates the bitmap; a failure there cannot be thrown from
// a noexcept append, so finish() reports it.
template <class T>
void NumericBuilder<T>::note_null(std::size_t index) noexcept {
  State& s = *state_;
  if (!s.validity && !s.validity_failed) {
    try {
      s.validity = all_valid_bitmap(s.capacity);
    } catch (...) {
      s.validity_failed = true;
    }
  }
  if (s.validity) clear_bit(s.validity.template as<std::uint8_t>(), index);
  ++s.null_count;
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
    if (!validity && !validity_failed) {
      try {
        validity = all_valid_bitmap(capacity);
      } catch (...) {
        validity_failed = true;
      }
    }
    if (validity) clear_bit(validity.as<std::uint8_t>(), length);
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

// --- RecordBatch -------------------------------------------------------------

std::expected<RecordBatch, std::string> make_record_batch(std::vector<Field> fields, std::vector<Array> columns,
                                                          std::optional<std::int64_t> num_rows) {
  if (fields.size() != columns.size())
    return std::unexpected(fmt::format(
        "Invalid argument error: a record batch of {} fields cannot hold {} columns", fields.size(), columns.size()));
  if (num_rows && *num_rows < 0)
    return std::unexpected(
        fmt::format("Invalid argument error: a record batch cannot have a negative row count ({})", *num_rows));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].storage())
      return std::unexpected(
          fmt::format("Invalid argument error: column {} (\"{}\") holds no array", i, fields[i].name));
  }
  const std::int64_t rows = num_rows ? *num_rows : (columns.empty() ? 0 : columns.front().length());
  for (const Array& column : columns) {
    if (column.length() != rows) {
      return std::unexpected(std::string(
          num_rows ? "Invalid argument error: all columns in a record batch must have the specified row count"
                   : "Invalid argument error: all columns in a record batch must have the same length"));
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& field = fields[i];
    const Array& column = columns[i];
    if (column.type() != field.type)
      return std::unexpected(
          fmt::format("Invalid argument error: column {} (\"{}\") holds {} values but its field declares {}", i,
                      field.name, type_name(column.type()), type_name(field.type)));
    if (!field.nullable && column.null_count() != 0)
      return std::unexpected(
          fmt::format("Invalid argument error: column {} (\"{}\") holds {} nulls but its field is not nullable", i,
                      field.name, column.null_count()));
  }
  RecordBatch batch;
  batch.fields_ = std::move(fields);
  batch.columns_ = std::move(columns);
  batch.num_rows_ = rows;
  return batch;
}

// --- C data interface export -------------------------------------------------
//
// Every exported struct owns its private data alone: a child carries its own
// copy of its name (schemas) or its own reference to the column storage
// (arrays), so a consumer may move a child out of its parent and release the
// two in any order, on any thread. Release callbacks take no lock: the only
// state they share with anything is a shared_ptr's atomic count.

namespace {

struct SchemaChildPrivate {
  std::string name;
};

struct SchemaParentPrivate {
  explicit SchemaParentPrivate(std::size_t n) : children(n), child_ptrs(n) {}
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

void release_schema_child(ArrowSchema* schema) noexcept {
  if (schema == nullptr || schema->release == nullptr) return;
  delete static_cast<SchemaChildPrivate*>(schema->private_data);
  schema->private_data = nullptr;
  schema->release = nullptr;
}

void release_schema_parent(ArrowSchema* schema) noexcept {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaParentPrivate*>(schema->private_data);
  for (ArrowSchema& child : priv->children) {
    if (child.release != nullptr) child.release(&child);
  }
  delete priv;
  schema->private_data = nullptr;
  schema->release = nullptr;
}

void export_fields(const std::vector<Field>& fields, ArrowSchema* out) {
  auto priv = std::make_unique<SchemaParentPrivate>(fields.size());
  // Children are filled in one by one; on a failure the ones already made
  // are released before the exception leaves.
  struct Guard {
    SchemaParentPrivate* priv;
    bool armed = true;
    ~Guard() {
      if (!armed) return;
      for (ArrowSchema& child : priv->children)
        if (child.release != nullptr) child.release(&child);
    }
  } guard{priv.get()};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto child_priv = std::make_unique<SchemaChildPrivate>(SchemaChildPrivate{fields[i].name});
    ArrowSchema& child = priv->children[i];
    child.format = format_of(fields[i].type);
    child.name = child_priv->name.c_str();
    child.metadata = nullptr;
    child.flags = fields[i].nullable ? ARROW_FLAG_NULLABLE : 0;
    child.n_children = 0;
    child.children = nullptr;
    child.dictionary = nullptr;
    child.private_data = child_priv.release();
    child.release = &release_schema_child;
    priv->child_ptrs[i] = &child;
  }
  guard.armed = false;
  out->format = "+s";
  out->name = "";
  out->metadata = nullptr;
  out->flags = 0;
  out->n_children = static_cast<std::int64_t>(fields.size());
  out->children = fields.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  out->private_data = priv.release();
  out->release = &release_schema_parent;
}

struct ArrayChildPrivate {
  std::shared_ptr<const Array::Storage> storage;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
};

struct ArrayParentPrivate {
  explicit ArrayParentPrivate(std::size_t n) : children(n), child_ptrs(n) {}
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  const void* buffers[1] = {nullptr};
};

void release_array_child(ArrowArray* array) noexcept {
  if (array == nullptr || array->release == nullptr) return;
  delete static_cast<ArrayChildPrivate*>(array->private_data);
  array->private_data = nullptr;
  array->release = nullptr;
}

void release_array_parent(ArrowArray* array) noexcept {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayParentPrivate*>(array->private_data);
  for (ArrowArray& child : priv->children) {
    if (child.release != nullptr) child.release(&child);
  }
  delete priv;
  array->private_data = nullptr;
  array->release = nullptr;
}

}  // namespace

void export_schema(const RecordBatch& batch, ArrowSchema* out) { export_fields(batch.fields(), out); }

void export_array(const RecordBatch& batch, ArrowArray* out) {
  const auto& columns = batch.columns();
  auto priv = std::make_unique<ArrayParentPrivate>(columns.size());
  struct Guard {
    ArrayParentPrivate* priv;
    bool armed = true;
    ~Guard() {
      if (!armed) return;
      for (ArrowArray& child : priv->children)
        if (child.release != nullptr) child.release(&child);
    }
  } guard{priv.get()};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& storage = columns[i].storage();
    if (!storage) throw std::logic_error("arrow export of a column that holds no array");
    auto child_priv = std::make_unique<ArrayChildPrivate>();
    child_priv->storage = storage;
    child_priv->buffers[0] = storage->validity ? storage->validity.data() : nullptr;
    child_priv->buffers[1] = storage->values.data();
    child_priv->buffers[2] = storage->data ? storage->data.data() : nullptr;
    ArrowArray& child = priv->children[i];
    child.length = storage->length;
    child.null_count = storage->null_count;
    child.offset = 0;
    child.n_buffers = storage->type == Type::Utf8 ? 3 : 2;
    child.n_children = 0;
    child.buffers = child_priv->buffers;
    child.children = nullptr;
    child.dictionary = nullptr;
    child.private_data = child_priv.release();
    child.release = &release_array_child;
    priv->child_ptrs[i] = &child;
  }
  guard.armed = false;
  out->length = batch.num_rows();
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = 1;
  out->n_children = static_cast<std::int64_t>(columns.size());
  out->buffers = priv->buffers;
  out->children = columns.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  out->private_data = priv.release();
  out->release = &release_array_parent;
}

// --- C stream interface export -----------------------------------------------

namespace {

struct StreamPrivate {
  std::vector<Field> fields;
  // Dropped once delivered: the exported array keeps the columns alive on
  // its own, so their memory goes when the consumer releases it.
  std::optional<RecordBatch> batch;
  std::string last_error;
};

StreamPrivate* stream_private(ArrowArrayStream* stream) noexcept {
  if (stream == nullptr || stream->release == nullptr) return nullptr;
  return static_cast<StreamPrivate*>(stream->private_data);
}

// Records the failure for get_last_error; the text itself may not fit in
// memory, which leaves the last error empty (NULL).
int stream_fail(StreamPrivate* priv, int code, const char* what) noexcept {
  try {
    priv->last_error = what;
  } catch (...) {
    priv->last_error.clear();
  }
  return code;
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
  StreamPrivate* priv = stream_private(stream);
  if (priv == nullptr || out == nullptr) return EINVAL;
  try {
    export_fields(priv->fields, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return stream_fail(priv, ENOMEM, "out of memory exporting the record batch schema");
  } catch (const std::exception& e) {
    return stream_fail(priv, EINVAL, e.what());
  } catch (...) {
    return stream_fail(priv, EINVAL, "exporting the record batch schema failed");
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
  StreamPrivate* priv = stream_private(stream);
  if (priv == nullptr || out == nullptr) return EINVAL;
  if (!priv->batch) {
    // End of stream: a released array.
    *out = ArrowArray{};
    out->release = nullptr;
    return 0;
  }
  try {
    export_array(*priv->batch, out);
    priv->batch.reset();
    return 0;
  } catch (const std::bad_alloc&) {
    return stream_fail(priv, ENOMEM, "out of memory exporting the record batch");
  } catch (const std::exception& e) {
    return stream_fail(priv, EINVAL, e.what());
  } catch (...) {
    return stream_fail(priv, EINVAL, "exporting the record batch failed");
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) noexcept {
  StreamPrivate* priv = stream_private(stream);
  if (priv == nullptr || priv->last_error.empty()) return nullptr;
  return priv->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) noexcept {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->private_data = nullptr;
  stream->release = nullptr;
}

}  // namespace

void export_stream(RecordBatch batch, ArrowArrayStream* out) {
  auto priv = std::make_unique<StreamPrivate>();
  priv->fields = batch.fields();
  priv->batch.emplace(std::move(batch));
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_get_last_error;
  out->private_data = priv.release();
  out->release = &stream_release;
}

}  // namespace vantrel::arrow
