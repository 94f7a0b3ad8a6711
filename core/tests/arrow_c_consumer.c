/* A C consumer of the Arrow C data and C stream interfaces; see the header. */
#include "arrow_c_consumer.h"

#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* --- growable text ------------------------------------------------------- */

typedef struct {
  char* data;
  size_t len;
  size_t cap;
  int failed; /* allocation failure or a violation already written */
} Text;

static void text_vappend(Text* t, const char* fmt, va_list args) {
  va_list copy;
  int need;
  if (t->failed) return;
  va_copy(copy, args);
  need = vsnprintf(NULL, 0, fmt, copy);
  va_end(copy);
  if (need < 0) {
    t->failed = 1;
    return;
  }
  if (t->len + (size_t)need + 1 > t->cap) {
    size_t cap = t->cap ? t->cap : 256;
    char* grown;
    while (t->len + (size_t)need + 1 > cap) cap *= 2;
    grown = (char*)realloc(t->data, cap);
    if (grown == NULL) {
      t->failed = 1;
      return;
    }
    t->data = grown;
    t->cap = cap;
  }
  vsnprintf(t->data + t->len, t->cap - t->len, fmt, args);
  t->len += (size_t)need;
}

static void text_append(Text* t, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  text_vappend(t, fmt, args);
  va_end(args);
}

/* Replaces whatever was rendered by "error: <message>"; later appends are
 * ignored so the first violation is the one reported. */
static void text_error(Text* t, const char* fmt, ...) {
  va_list args;
  if (t->failed) return;
  t->len = 0;
  if (t->data != NULL) t->data[0] = '\0';
  text_append(t, "error: ");
  va_start(args, fmt);
  text_vappend(t, fmt, args);
  va_end(args);
  t->failed = 1;
}

static char* text_take(Text* t) {
  if (t->data == NULL) {
    t->data = (char*)malloc(1);
    if (t->data != NULL) t->data[0] = '\0';
  }
  return t->data;
}

static void text_quoted(Text* t, const char* s, size_t n) {
  size_t i;
  text_append(t, "\"");
  for (i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\')
      text_append(t, "\\%c", c);
    else if (c < 0x20 || c >= 0x7f)
      text_append(t, "\\x%02x", c);
    else
      text_append(t, "%c", c);
  }
  text_append(t, "\"");
}

/* --- moves and releases -------------------------------------------------- */

int cc_move_stream(struct ArrowArrayStream* src, struct ArrowArrayStream* dst) {
  if (src == NULL || src->release == NULL) return -1;
  memcpy(dst, src, sizeof *dst);
  src->release = NULL;
  return 0;
}

int cc_move_schema(struct ArrowSchema* src, struct ArrowSchema* dst) {
  if (src == NULL || src->release == NULL) return -1;
  memcpy(dst, src, sizeof *dst);
  src->release = NULL;
  return 0;
}

int cc_move_array(struct ArrowArray* src, struct ArrowArray* dst) {
  if (src == NULL || src->release == NULL) return -1;
  memcpy(dst, src, sizeof *dst);
  src->release = NULL;
  return 0;
}

int cc_release_stream(struct ArrowArrayStream* stream) {
  if (stream->release != NULL) stream->release(stream);
  return stream->release == NULL ? 0 : -1;
}

int cc_release_schema(struct ArrowSchema* schema) {
  if (schema->release != NULL) schema->release(schema);
  return schema->release == NULL ? 0 : -1;
}

int cc_release_array(struct ArrowArray* array) {
  if (array->release != NULL) array->release(array);
  return array->release == NULL ? 0 : -1;
}

void cc_free(char* text) { free(text); }

/* --- reading ------------------------------------------------------------- */

static int is_aligned(const void* p) { return ((uintptr_t)p % 64u) == 0; }

static int known_format(const char* format) {
  return format != NULL && format[1] == '\0' &&
         (format[0] == 'i' || format[0] == 'l' || format[0] == 'L' || format[0] == 'g' || format[0] == 'u');
}

static int bit_is_set(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

static void render_schema_into(Text* t, const struct ArrowSchema* schema) {
  int64_t i;
  if (schema == NULL || schema->release == NULL) {
    text_error(t, "schema is released");
    return;
  }
  if (schema->format == NULL || strcmp(schema->format, "+s") != 0) {
    text_error(t, "schema format is not \"+s\"");
    return;
  }
  if (schema->name == NULL) {
    text_error(t, "schema name is NULL");
    return;
  }
  if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == NULL)) {
    text_error(t, "schema children are missing");
    return;
  }
  if (schema->dictionary != NULL || schema->metadata != NULL) {
    text_error(t, "schema carries a dictionary or metadata");
    return;
  }
  text_append(t, "+s name=");
  text_quoted(t, schema->name, strlen(schema->name));
  text_append(t, " flags=%" PRId64 " children=%" PRId64 "\n", schema->flags, schema->n_children);
  for (i = 0; i < schema->n_children && !t->failed; ++i) {
    const struct ArrowSchema* child = schema->children[i];
    if (child == NULL || child->release == NULL) {
      text_error(t, "field %" PRId64 " is released", i);
      return;
    }
    if (!known_format(child->format)) {
      text_error(t, "field %" PRId64 " has an unknown format", i);
      return;
    }
    if (child->name == NULL || child->n_children != 0 || child->dictionary != NULL || child->metadata != NULL) {
      text_error(t, "field %" PRId64 " is malformed", i);
      return;
    }
    if ((child->flags & ~(int64_t)ARROW_FLAG_NULLABLE) != 0) {
      text_error(t, "field %" PRId64 " has unexpected flags %" PRId64, i, child->flags);
      return;
    }
    text_append(t, "field ");
    text_quoted(t, child->name, strlen(child->name));
    text_append(t, " %s %s\n", child->format, (child->flags & ARROW_FLAG_NULLABLE) ? "nullable" : "non-null");
  }
}

static void render_value(Text* t, const char* format, const struct ArrowArray* column, int64_t i) {
  const void* values = column->buffers[1];
  switch (format[0]) {
    case 'i':
      text_append(t, "%" PRId32, ((const int32_t*)values)[i]);
      break;
    case 'l':
      text_append(t, "%" PRId64, ((const int64_t*)values)[i]);
      break;
    case 'L':
      text_append(t, "%" PRIu64, ((const uint64_t*)values)[i]);
      break;
    case 'g': {
      double v = ((const double*)values)[i];
      if (isnan(v))
        text_append(t, "NaN");
      else if (isinf(v))
        text_append(t, v < 0 ? "-inf" : "inf");
      else
        text_append(t, "%.17g", v);
      break;
    }
    case 'u': {
      const int32_t* offsets = (const int32_t*)values;
      const char* data = (const char*)column->buffers[2];
      text_quoted(t, data + offsets[i], (size_t)(offsets[i + 1] - offsets[i]));
      break;
    }
    default:
      break;
  }
}

static void render_column_into(Text* t, const char* name, const char* format, int64_t flags,
                               const struct ArrowArray* column) {
  int64_t i;
  int64_t zeros = 0;
  int64_t n_buffers;
  const uint8_t* bits;
  if (column == NULL || column->release == NULL) {
    text_error(t, "column \"%s\" is released", name);
    return;
  }
  if (!known_format(format)) {
    text_error(t, "column \"%s\" has an unknown format", name);
    return;
  }
  n_buffers = format[0] == 'u' ? 3 : 2;
  if (column->n_buffers != n_buffers || column->buffers == NULL) {
    text_error(t, "column \"%s\" has %" PRId64 " buffers, not %" PRId64, name, column->n_buffers, n_buffers);
    return;
  }
  if (column->length < 0 || column->offset != 0 || column->n_children != 0 || column->dictionary != NULL) {
    text_error(t, "column \"%s\" is malformed", name);
    return;
  }
  if (column->null_count < 0 || column->null_count > column->length) {
    text_error(t, "column \"%s\" has a null count of %" PRId64, name, column->null_count);
    return;
  }
  for (i = 1; i < n_buffers; ++i) {
    if (column->buffers[i] == NULL) {
      text_error(t, "column \"%s\": buffer %" PRId64 " is NULL", name, i);
      return;
    }
  }
  for (i = 0; i < n_buffers; ++i) {
    if (column->buffers[i] != NULL && !is_aligned(column->buffers[i])) {
      text_error(t, "column \"%s\": buffer %" PRId64 " is not 64-byte aligned", name, i);
      return;
    }
  }
  bits = (const uint8_t*)column->buffers[0];
  if (bits == NULL && column->null_count != 0) {
    text_error(t, "column \"%s\" counts %" PRId64 " nulls without a bitmap", name, column->null_count);
    return;
  }
  if (bits != NULL) {
    for (i = 0; i < column->length; ++i) zeros += !bit_is_set(bits, i);
    if (zeros != column->null_count) {
      text_error(t, "column \"%s\" counts %" PRId64 " nulls but its bitmap holds %" PRId64, name,
                 column->null_count, zeros);
      return;
    }
  }
  if (zeros != 0 && !(flags & ARROW_FLAG_NULLABLE)) {
    text_error(t, "column \"%s\" is not nullable but holds %" PRId64 " nulls", name, zeros);
    return;
  }
  if (format[0] == 'u') {
    const int32_t* offsets = (const int32_t*)column->buffers[1];
    if (offsets[0] != 0) {
      text_error(t, "column \"%s\": the first offset is %" PRId32, name, offsets[0]);
      return;
    }
    for (i = 0; i < column->length; ++i) {
      if (offsets[i + 1] < offsets[i]) {
        text_error(t, "column \"%s\": offset %" PRId64 " decreases", name, i + 1);
        return;
      }
    }
  }

  text_quoted(t, name, strlen(name));
  text_append(t, " %s length=%" PRId64 " nulls=%" PRId64 " bitmap=", format, column->length, column->null_count);
  if (bits == NULL) {
    text_append(t, "none");
  } else {
    for (i = 0; i < (column->length + 7) / 8; ++i) text_append(t, "%02x", bits[i]);
  }
  text_append(t, ": [");
  for (i = 0; i < column->length; ++i) {
    if (i != 0) text_append(t, ", ");
    if (bits != NULL && !bit_is_set(bits, i))
      text_append(t, "null");
    else
      render_value(t, format, column, i);
  }
  text_append(t, "]\n");
}

static void render_batch_into(Text* t, const struct ArrowSchema* schema, const struct ArrowArray* array) {
  int64_t i;
  if (schema == NULL || schema->release == NULL || schema->format == NULL || strcmp(schema->format, "+s") != 0) {
    text_error(t, "batch schema is not a live \"+s\"");
    return;
  }
  if (array == NULL || array->release == NULL) {
    text_error(t, "batch array is released");
    return;
  }
  if (array->length < 0 || array->offset != 0 || array->null_count != 0) {
    text_error(t, "struct array is malformed");
    return;
  }
  if (array->n_buffers != 1 || array->buffers == NULL || array->buffers[0] != NULL) {
    text_error(t, "struct array must have one NULL validity buffer");
    return;
  }
  if (array->n_children != schema->n_children || (array->n_children > 0 && array->children == NULL)) {
    text_error(t, "struct array has %" PRId64 " children, its schema %" PRId64, array->n_children,
               schema->n_children);
    return;
  }
  text_append(t, "+s length=%" PRId64 " nulls=%" PRId64 " children=%" PRId64 "\n", array->length, array->null_count,
              array->n_children);
  for (i = 0; i < array->n_children && !t->failed; ++i) {
    const struct ArrowSchema* field = schema->children[i];
    const struct ArrowArray* child = array->children[i];
    if (child != NULL && child->release != NULL && child->length != array->length) {
      text_error(t, "column %" PRId64 " has length %" PRId64 ", the batch %" PRId64, i, child->length,
                 array->length);
      return;
    }
    render_column_into(t, field->name, field->format, field->flags, child);
  }
}

char* cc_render_schema(const struct ArrowSchema* schema) {
  Text t = {NULL, 0, 0, 0};
  render_schema_into(&t, schema);
  return text_take(&t);
}

char* cc_render_column(const char* name, const char* format, int64_t flags, const struct ArrowArray* column) {
  Text t = {NULL, 0, 0, 0};
  render_column_into(&t, name, format, flags, column);
  return text_take(&t);
}

char* cc_render_batch(const struct ArrowSchema* schema, const struct ArrowArray* array) {
  Text t = {NULL, 0, 0, 0};
  render_batch_into(&t, schema, array);
  return text_take(&t);
}

char* cc_read_stream(struct ArrowArrayStream* stream) {
  Text t = {NULL, 0, 0, 0};
  struct ArrowSchema schema;
  int rc;
  int batches = 0;
  if (stream == NULL || stream->release == NULL) {
    text_error(&t, "stream is released");
    return text_take(&t);
  }
  memset(&schema, 0, sizeof schema);
  rc = stream->get_schema(stream, &schema);
  if (rc != 0) {
    const char* message = stream->get_last_error(stream);
    text_error(&t, "get_schema returned %d: %s", rc, message ? message : "(no message)");
    return text_take(&t);
  }
  render_schema_into(&t, &schema);
  while (!t.failed) {
    struct ArrowArray array;
    memset(&array, 0xAB, sizeof array); /* an importer's uninitialised slot */
    rc = stream->get_next(stream, &array);
    if (rc != 0) {
      const char* message = stream->get_last_error(stream);
      text_error(&t, "get_next returned %d: %s", rc, message ? message : "(no message)");
      break;
    }
    if (array.release == NULL) break; /* end of stream */
    if (++batches > 1000) {
      cc_release_array(&array);
      text_error(&t, "the stream does not end");
      break;
    }
    if (!t.failed) render_batch_into(&t, &schema, &array);
    if (cc_release_array(&array) != 0) text_error(&t, "array release left its callback set");
  }
  text_append(&t, "end\n");
  if (cc_release_schema(&schema) != 0) text_error(&t, "schema release left its callback set");
  return text_take(&t);
}
