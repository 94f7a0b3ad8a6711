/* A small consumer of the Arrow C data and C stream interfaces, written in C
 * against the interface alone (it knows nothing of the library's types), as a
 * foreign consumer such as pyarrow would read an exported stream.
 *
 * The readers validate what they read and render it as text: formats, names,
 * flags, lengths, null counts, the validity bitmap bytes and every value. A
 * violation of the interface yields a text starting with "error: ". */
#ifndef VANTREL_TESTS_ARROW_C_CONSUMER_H
#define VANTREL_TESTS_ARROW_C_CONSUMER_H

#include <stddef.h>
#include <stdint.h>

#include "arrow/c_data.hpp"

#ifdef __cplusplus
extern "C" {
#endif


/* Moves a structure: the destination takes it over and the source is marked
 * released (release = NULL), as an importer does. 0, or -1 when the source
 * was already released. */
int cc_move_stream(struct ArrowArrayStream* src, struct ArrowArrayStream* dst);
int cc_move_schema(struct ArrowSchema* src, struct ArrowSchema* dst);
int cc_move_array(struct ArrowArray* src, struct ArrowArray* dst);

/* Calls the release callback when set. 0 when the structure is released
 * afterwards (release == NULL), -1 when the callback left it set. */
int cc_release_stream(struct ArrowArrayStream* stream);
int cc_release_schema(struct ArrowSchema* schema);
int cc_release_array(struct ArrowArray* array);

/* Renders a "+s" schema: one header line, then one line per field:
 *   +s name="" flags=0 children=2
 *   field "symbol" u non-null
 *   field "price" g nullable */
char* cc_render_schema(const struct ArrowSchema* schema);

/* Renders one column array of the given field (format, nullability):
 *   "price" g length=3 nulls=1 bitmap=05: [1.5, null, 2] */
char* cc_render_column(const char* name, const char* format, int64_t flags, const struct ArrowArray* column);

/* Renders a struct array against its "+s" schema: a header line
 * "+s length=N nulls=0 children=K", then one cc_render_column line per child. */
char* cc_render_batch(const struct ArrowSchema* schema, const struct ArrowArray* array);

/* Reads a whole stream the way an importer does: get_schema, then get_next
 * until the end of the stream (a released array), each batch rendered and
 * released at once; the schema is released at the end, the stream is not.
 * The text is the schema rendering, then each batch's, then "end". A failing
 * callback gives "error: get_next returned E: <get_last_error text>". */
char* cc_read_stream(struct ArrowArrayStream* stream);

/* Frees a text of the functions above. */
void cc_free(char* text);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_TESTS_ARROW_C_CONSUMER_H */
