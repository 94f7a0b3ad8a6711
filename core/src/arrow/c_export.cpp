#include "arrow/c_export.hpp"

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrow/column_storage.hpp"

namespace vantrel::arrow {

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
  std::shared_ptr<StreamFeed> feed;  // a fed stream's batches, instead of `batch`
  std::string last_error;

  std::optional<RecordBatch>& next() noexcept { return feed ? feed->next : batch; }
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
  std::optional<RecordBatch>& next = priv->next();
  if (!next) {
    // End of stream: a released array.
    *out = ArrowArray{};
    out->release = nullptr;
    return 0;
  }
  try {
    export_array(*next, out);
    next.reset();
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

void export_fed_stream(std::vector<Field> fields, std::shared_ptr<StreamFeed> feed, ArrowArrayStream* out) {
  auto priv = std::make_unique<StreamPrivate>();
  priv->fields = std::move(fields);
  priv->feed = std::move(feed);
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_get_last_error;
  out->private_data = priv.release();
  out->release = &stream_release;
}

}  // namespace vantrel::arrow
