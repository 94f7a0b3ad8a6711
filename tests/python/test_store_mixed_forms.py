"""What each reader does with a store that vantrel 0.5.0 and a later one
both wrote (the old form holds `symbol` and `date` in its files too), on a
local disk and on S3, as the store guide says (docs/store.md, "A store
vantrel 0.5.0 wrote"): pandas, pyarrow.parquet.read_table and Dask take the
folder's schema from its first file, and refuse the folder where that one
is of the old form and read all of it where it is of the new; the dataset
readers read it either way."""
import shutil

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import vantrel
import vantrel.store
from stand_ins import FAST_RETRY, vantrel_config

DAYS = ("2024-01-02", "2024-01-05")
SYMBOLS = ["AAPL", "MSFT"]  # AAPL's first day is the dataset's first file


@pytest.fixture(scope="module")
def new_store(trusted_peers, tmp_path_factory):
    root = tmp_path_factory.mktemp("new-form") / "ticks"
    report = vantrel.store.backfill(str(root), "stock_history_trade", SYMBOLS, DAYS,
                                    config=vantrel_config(trusted_peers.config(), **FAST_RETRY),
                                    credentials=vantrel.Credentials("docs@example.com", "pw"))
    assert len(report.fetched) == 8 and not report.failed
    return root, report.rows


def as_written_by_0_5_0(folder, symbol):
    """The symbol's files with `symbol` and `date` in them as well."""
    for path in sorted((folder / f"symbol={symbol}").glob("date=*/part-0.parquet")):
        table = pq.read_table(path)
        day = int(path.parent.name.removeprefix("date="))
        table = table.append_column("symbol", pa.array([symbol] * len(table), pa.string()))
        table = table.append_column("date", pa.array([day] * len(table), pa.int32()))
        pq.write_table(table, path)


def readers(root, storage_options):
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow.dataset as ds

    folder = f"{root}/stock_history_trade"
    fs = None
    if storage_options:
        import s3fs
        fs = s3fs.S3FileSystem(**storage_options)
    bare = folder.removeprefix("s3://")
    return {
        "pandas": lambda: len(pd.read_parquet(folder, storage_options=storage_options)),
        "read_table": lambda: pq.read_table(bare, filesystem=fs).num_rows,
        "dask": lambda: len(dd.read_parquet(folder, storage_options=storage_options).compute()),
        "pyarrow.dataset": lambda: ds.dataset(bare, format="parquet", partitioning="hive", filesystem=fs).count_rows(),
        "vantrel.store.dataset": lambda: vantrel.store.dataset(root, "stock_history_trade",
                                                               storage_options=storage_options).count_rows(),
    }


FIRST_FILE_READERS = {"pandas", "read_table", "dask"}


@pytest.mark.parametrize("where", ["local", "s3"])
@pytest.mark.parametrize("old_symbol", ["AAPL", "MSFT"], ids=["first-file-old", "first-file-new"])
def test_a_mixed_store_reads_by_its_first_file_s_form(new_store, old_symbol, where, tmp_path, request):
    source, rows = new_store
    root = tmp_path / "ticks"
    shutil.copytree(source, root)
    as_written_by_0_5_0(root / "stock_history_trade", old_symbol)
    storage_options = None
    url = str(root)
    if where == "s3":
        s3 = request.getfixturevalue("s3")
        import s3fs
        prefix = f"{s3.bucket}/{request.node.name}"
        s3fs.S3FileSystem(**s3.storage_options).put(f"{root}/", f"{prefix}/ticks/", recursive=True)
        url, storage_options = f"s3://{prefix}/ticks", s3.storage_options
    old_first = old_symbol == SYMBOLS[0]
    for name, read in readers(url, storage_options).items():
        if old_first and name in FIRST_FILE_READERS:
            with pytest.raises(Exception, match=r"incompatible types|partition-columns|not in index"):
                read()
        else:
            assert read() == rows, name
