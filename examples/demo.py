"""The quick start against local stand-ins of the service: `make demo`.

Starts the fake login and market-data services of tests/peers (TLS on
loopback, a seeded, realistic trading day), trusts their throw-away
certificate authorities, points the ORVALIS_* environment at them and runs
examples/quickstart.py unchanged. Trusting extra roots logs one WARN: that
is expected here, and never happens in production code.
"""
import importlib
import os
import sys
from pathlib import Path
from typing import Any

import vantrel

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "examples"))

# The stand-ins are test tooling, not typed API.
stand_ins: Any = importlib.import_module("stand_ins")
quickstart: Any = importlib.import_module("quickstart")


def main() -> None:
    with stand_ins.running_peers("vantrel-demo-") as peers:
        # The test hooks are private: they are not in the stubs.
        testing: Any = importlib.import_module("vantrel._testing")
        testing.trust_extra_roots(peers.trust_pem)
        os.environ.update(peers.env())
        os.environ["ORVALIS_API_KEY"] = "demo-api-key"
        quickstart.main(["quickstart.py", "AAPL", "20240102"])


if __name__ == "__main__":
    main()
