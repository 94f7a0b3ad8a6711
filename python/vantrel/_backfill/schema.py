"""The Arrow schema of a backfill's partitions, for vantrel.dask's frames
and vantrel.store's files alike: a tick list's rows led by a "symbol"
column, and a table of rows as the service sent them laid out as it.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import functools

import vantrel


@functools.lru_cache(maxsize=None)
def schema_of(list_class_name):
    """The Arrow schema of a tick list's rows: a leading "symbol" column,
    then the tick type's own columns (an empty list carries them all)."""
    import pyarrow as pa

    schema = getattr(vantrel, list_class_name)().to_arrow().schema
    if "symbol" not in schema.names:
        schema = pa.schema([pa.field("symbol", pa.string(), nullable=False), *schema])
    return schema


def lay_out(table, schema, symbol, where):
    """The rows of `table` in their order, laid out as `schema`: a column the
    wire did not send is null there; the symbol column is `symbol` where the
    rows carry none."""
    import pyarrow as pa
    import pyarrow.compute as pc

    rows = table.num_rows
    plan, laid_out = _plan(schema, table.schema)
    arrays = []
    for name, index, cast_to, kind in plan:
        if index is not None:
            column = table.column(index)
            if cast_to is not None:
                try:
                    column = pc.cast(column, cast_to)
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                    raise vantrel.SchemaMismatchError(
                        f"{where}: column {name!r} of type {column.type} does not convert to {cast_to}: {e}"
                    ) from None
        elif name == "symbol" and symbol is not None:
            column = pa.repeat(pa.scalar(symbol, pa.string()), rows)
        else:
            column = pa.nulls(rows, kind)
        arrays.append(column)
    return pa.Table.from_arrays(arrays, schema=laid_out)


# The plans made so far, by the schema laid out to: [(sent, plan)]. A
# partition's columns are most often those of the one before it, so a plan
# is made once per (schema, columns sent, their types), not per partition:
# making it cost more than the rest of a small partition's lay-out.
_PLANS = {}
_PLANS_KEPT = 16


def _plan(schema, sent):
    """How `lay_out` makes each column of `schema` from a table of schema
    `sent`: (name, index in the table or None, the type to cast it to or
    None, the field's type) a column; and the laid-out table's schema."""
    kept = _PLANS.setdefault(id(schema), (schema, []))[1]
    for seen, plan in kept:
        if seen.equals(sent):
            return plan
    where = {name: i for i, name in reversed(list(enumerate(sent.names)))}
    steps = []
    for field in schema:
        index = where.get(field.name)
        cast_to = None if index is None or sent.field(index).type == field.type else field.type
        steps.append((field.name, index, cast_to, field.type))
    plan = (tuple(steps), laid_out_schema(schema))
    if len(kept) >= _PLANS_KEPT:
        del kept[0]
    kept.append((sent, plan))
    return plan


def laid_out_schema(schema):
    """The schema a laid-out table has: `schema`'s fields, each nullable."""
    import pyarrow as pa

    return pa.schema([f.with_nullable(True) for f in schema])
