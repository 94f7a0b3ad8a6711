"""The Dask guide's blocks run as written against the stand-ins
(tests/python/doc_blocks.py), its example on its own 4 x 4 LocalCluster of
processes, each of which trusts the stand-ins as the example's own process
does; in a file of its own, since that cluster is the costliest block of
the guides."""
import pytest

from doc_blocks import ROOT, StandIns, run_document


def one_unsplit_request_per_symbol_day(peers):
    def check(source, done, folder):
        if "read_history(" not in source:
            return
        assert {"AAPL", "MSFT", "SPY"} <= set(done.stdout.split()), done.stdout
        calls = peers.requests("GetStockHistoryTrade")
        days = {r["query"]["params"]["date"] for r in calls}
        assert len(calls) == 3 * len(days) > 0
    return check


# Its cluster's four worker processes each start Python and import Dask,
# pandas, pyarrow and the module: minutes on two busy cores.
@pytest.mark.timeout(900)
def test_the_dask_guide_runs_as_written(trusted_peers, strave, ff, tmp_path):
    ran, _, _ = run_document(ROOT / "docs" / "dask.md", tmp_path, StandIns(trusted_peers, strave, ff),
                             after=[one_unsplit_request_per_symbol_day(trusted_peers)])
    assert ran
