"""Ctrl-C reaches a blocking call: a child process waiting in a request the
peer holds open gets a real SIGINT, raises KeyboardInterrupt, the peer sees
the cancellation, and the next request of the same client succeeds."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, sys, vantrel
    settings = json.loads(sys.argv[1])
    vantrel._testing.trust_extra_roots(settings["trust"])
    config = vantrel.Config.production()
    for name, value in settings["config"].items():
        setattr(config, name, value)
    config.bulk_fetch = "off"
    client = vantrel.Client(api_key="k", config=config)
    print("ready", flush=True)
    try:
        client.market_data.stock_history_trade("AAPL", date="20240102")
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    rows = client.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00")
    print("rows", len(rows), flush=True)
""")


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_sigint_interrupts_a_held_request_and_the_client_stays_usable(trusted_peers):
    trusted_peers.script("GetStockHistoryTrade", {"hold": True})
    settings = {"trust": trusted_peers.trust_pem, "config": trusted_peers.config()}
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(settings)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        trusted_peers.wait_requests(1, "GetStockHistoryTrade")
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        trusted_peers.wait_cancellations(1, "GetStockHistoryTrade")
        words = child.stdout.readline().split()
        assert words[0] == "rows" and int(words[1]) > 0
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()
