#pragma once
// The export of record batches through Arrow's C data and C stream
// interfaces (c_data.hpp), which pyarrow imports without copying.

#include <memory>
#include <optional>
#include <vector>

#include "arrow/batch.hpp"
#include "arrow/c_data.hpp"

namespace vantrel::arrow {

// Exports the schema of `batch` ("+s" with one child per field; field names,
// formats, ARROW_FLAG_NULLABLE) into `out`.
void export_schema(const RecordBatch& batch, ArrowSchema* out);
// Exports the batch as one struct array of num_rows rows (validity buffer
// null, one child per column) into `out`. The buffers stay shared with the
// batch; each exported struct keeps what it needs alive on its own.
void export_array(const RecordBatch& batch, ArrowArray* out);
// A one-shot stream: get_schema any number of times, get_next yields the
// batch once and then a released array (end of stream). The stream owns the
// batch until released.
void export_stream(RecordBatch batch, ArrowArrayStream* out);

// What a fed stream yields next: the batch its next get_next exports (and
// lets go), or none, which get_next reports as the end.
struct StreamFeed {
  std::optional<RecordBatch> next;
};
// A stream of the batches of one schema, fed one at a time through `feed`:
// an importer keeps the one stream (its schema imported once) for all of
// them. The stream shares `feed` until released.
void export_fed_stream(std::vector<Field> fields, std::shared_ptr<StreamFeed> feed, ArrowArrayStream* out);

}  // namespace vantrel::arrow
