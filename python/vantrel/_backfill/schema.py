"""The Arrow schema of a backfill's partitions, for vantrel.dask's frames
and vantrel.store's files alike: a tick list's rows led by a "symbol"
column, and a table of rows as the service sent them laid out as it.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import functools
import struct
from typing import NamedTuple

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


def empty_table(schema):
    """A table of `schema` without rows, as `schema.empty_table()` makes it
    (a chunk of no rows a column), without the import of pandas that that
    makes: a third of a second of a store's first partition, on a worker,
    with the interpreter's lock held."""
    import pyarrow as pa

    return pa.Table.from_arrays([pa.nulls(0, field.type) for field in schema], schema=schema)


def lay_out(table, schema, symbol, where):
    """The rows of `table` in their order, laid out as `schema`: a column the
    wire did not send is null there; the symbol column is `symbol` where the
    rows carry none."""
    import pyarrow as pa
    import pyarrow.compute as pc

    plan, laid_out, whole = _plan(schema, table.schema)
    if whole is not None and (symbol is None or not whole.fills_symbol):
        # The columns the schema takes, in one call, and those missing as
        # the empty table's nulls: a column picked and a table built in
        # Python cost a small partition's lay-out three times as much,
        # with the interpreter's lock held.
        return pa.concat_tables([whole.empty, table.select(whole.taken)], promote_options="default")
    rows = table.num_rows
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
            column = pa.repeat(_text(symbol), rows)
        else:
            column = pa.nulls(rows, kind)
        arrays.append(column)
    return pa.Table.from_arrays(arrays, schema=laid_out)


def _text(text):
    """`text` as an Arrow string scalar, made from its bytes: pa.scalar(),
    as every conversion of Python values to Arrow, imports pandas, more than
    a second of a store's first partition on a worker, with the
    interpreter's lock held."""
    import pyarrow as pa

    data = text.encode()
    return pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(struct.pack("<2i", 0, len(data))),
                                                  pa.py_buffer(data)])[0]


class _Whole(NamedTuple):
    """A lay-out that needs no cast: the indices of the columns `taken`
    from the table sent, in their order there, and the `empty` laid-out
    table whose columns the sent ones fill, the rest staying null (a
    concatenation of the two, which takes its columns' order and
    nullability from the empty one). `fills_symbol`: whether the schema's
    symbol column is one the table lacks."""
    taken: tuple
    empty: object
    fills_symbol: bool


# The plans made so far, by the schema laid out to: [(sent, plan)]. A
# partition's columns are most often those of the one before it, so a plan
# is made once per (schema, columns sent, their types), not per partition:
# making it cost more than the rest of a small partition's lay-out.
_PLANS = {}
_PLANS_KEPT = 16


def _plan(schema, sent):
    """How `lay_out` makes each column of `schema` from a table of schema
    `sent`: (name, index in the table or None, the type to cast it to or
    None, the field's type) a column; the laid-out table's schema; and the
    _Whole lay-out where no column needs a cast, else None."""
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
    laid_out = laid_out_schema(schema)
    whole = None
    if all(cast_to is None for _, _, cast_to, _ in steps):
        whole = _Whole(taken=tuple(sorted(index for _, index, _, _ in steps if index is not None)),
                       empty=empty_table(laid_out),
                       fills_symbol="symbol" in laid_out.names and "symbol" not in where)
    plan = (tuple(steps), laid_out, whole)
    if len(kept) >= _PLANS_KEPT:
        del kept[0]
    kept.append((sent, plan))
    return plan


def laid_out_schema(schema):
    """The schema a laid-out table has: `schema`'s fields, each nullable."""
    import pyarrow as pa

    return pa.schema([f.with_nullable(True) for f in schema])
