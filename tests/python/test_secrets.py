"""No password, API key or session id reaches a log record or an error text,
with every vantrel logger at its lowest level (TRACE): logins with a
password and with a key, requests, a session refresh, refused logins,
failed requests and a refused refresh, all against the peers.

The run happens in a fresh child process whose `vantrel` logger is at level
1 before the module logs anything, so no cached level can hide a record; the
child reports every record and every exception, and the test looks for the
secrets in all of it."""
import json
import subprocess
import sys
import textwrap
import uuid

import pytest

from conftest import FAST_RETRY

WAIT = 120  # seconds; a guard against a hung child, never a measurement

CHILD = textwrap.dedent("""
    import json, logging, sys, traceback
    import vantrel

    settings = json.loads(sys.argv[1])
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("vantrel")
    logger.addHandler(Keep(level=1))
    logger.setLevel(1)
    logger.propagate = False
    vantrel._testing.trust_extra_roots(settings["trust"])

    def config():
        c = vantrel.Config.production()
        for name, value in settings["config"].items():
            setattr(c, name, value)
        c.bulk_fetch = "off"
        return c

    def texts(e):
        # Everything a program could print of an exception, along its chain.
        out, seen = [], set()
        while e is not None and id(e) not in seen:
            seen.add(id(e))
            out += [str(e), repr(e), repr(e.args), repr(getattr(e, "__notes__", None)), repr(vars(e))]
            e = e.__cause__ or e.__context__
        return out

    outcomes = []

    def step(label, action):
        try:
            value = action()
        except Exception as e:
            outcomes.append({"label": label, "error": type(e).__name__, "texts": texts(e),
                             "traceback": "".join(traceback.format_exception(e))})
            return None
        outcomes.append({"label": label, "value": repr(value)})
        return value

    def rows(client):
        return lambda: len(client.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00"))

    by_password = step("login with a password", lambda: vantrel.Client(
        email=settings["email"], password=settings["password"], config=config()))
    step("request", rows(by_password))
    step("failed request", rows(by_password))
    by_key = step("login with a key", lambda: vantrel.Client(api_key=settings["api_key"], config=config()))
    step("request with the key's session", rows(by_key))
    # The key's login made the password client's session stale: refreshed.
    step("request after a refresh", rows(by_password))
    step("refused password", lambda: vantrel.Client(
        email=settings["email"], password=settings["wrong_password"], config=config()))
    step("refused key", lambda: vantrel.Client(api_key=settings["wrong_api_key"], config=config()))
    # Now the key client's session is stale, and its refresh is refused.
    step("refused refresh", rows(by_key))
    step("reprs", lambda: (repr(by_password), repr(by_key), repr(config())))
    for client in (by_password, by_key):
        client.close()
    print(json.dumps({
        "records": [{"level": r.levelno, "name": r.name, "message": r.getMessage(), "everything": repr(vars(r))}
                    for r in records],
        "outcomes": outcomes,
    }))
""")


def windows(secret, size=10):
    """Every piece of `size` characters of the secret that is not just digits
    (a run of digits could turn up in a timestamp by chance)."""
    pieces = {secret[i:i + size] for i in range(len(secret) - size + 1)}
    return {p for p in pieces if not p.isdigit()}


@pytest.mark.skipif(sys.platform == "win32", reason="the peers run on POSIX")
def test_no_secret_in_any_record_or_error_at_trace(trusted_peers):
    peers = trusted_peers
    sessions = [str(uuid.uuid4()) for _ in range(3)]
    secrets = {
        "password": "Hunter2-Correct-Horse!",
        "wrong_password": "Wr0ng-Battery-Staple?",
        "api_key": "ak_live_7Qf9Zx2LmP4vRt8N",
        "wrong_api_key": "ak_live_bad_J3kL9pQ2wY",
    }
    refused = {"status": 401, "body": json.dumps({"error": "invalid_grant", "message": "Bad credentials"})}
    peers.login_script({"session": sessions[0]}, {"session": sessions[1]}, {"session": sessions[2]},
                       refused, refused, refused)
    peers.script("GetStockHistoryTrade", {"dataset": True}, {"status": 5, "message": "no data in window"})
    settings = {"trust": peers.trust_pem, "config": {**peers.config(), **FAST_RETRY}, "email": "me@example.com",
                **secrets}
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(settings)], capture_output=True, text=True,
                           timeout=WAIT)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    outcomes = {o["label"]: o for o in report["outcomes"]}

    # Every road was taken as scripted (a refused refresh may surface as the
    # refusal or as the call's own authentication failure).
    errors = {label: o.get("error") for label, o in outcomes.items()}
    assert errors.pop("refused refresh") in ("AuthenticationError", "InvalidCredentialsError"), outcomes
    assert errors == {
        "login with a password": None,
        "request": None,
        "failed request": "NotFoundError",
        "login with a key": None,
        "request with the key's session": None,
        "request after a refresh": None,
        "refused password": "InvalidCredentialsError",
        "refused key": "InvalidCredentialsError",
        "reprs": None,
    }
    # The secrets did travel: to the login peer, and the sessions on every
    # accepted market-data call.
    bodies = [r["body"] for r in peers.login_requests()]
    assert bodies == [
        {"email": "me@example.com", "password": secrets["password"]},
        {"apiKey": secrets["api_key"]},
        {"email": "me@example.com", "password": secrets["password"]},
        {"email": "me@example.com", "password": secrets["wrong_password"]},
        {"apiKey": secrets["wrong_api_key"]},
        {"apiKey": secrets["api_key"]},
    ], bodies
    used = {r["session"] for r in peers.requests() if not r["rejected"]}
    assert used == set(sessions)
    # And the logs were not quiet: the lowest level was on.
    levels = {r["level"] for r in report["records"]}
    assert 5 in levels and 10 in levels, levels
    assert any(r["name"].startswith("vantrel.auth") for r in report["records"])

    texts = [("record", r["name"], r["everything"]) for r in report["records"]]
    texts += [("record message", r["name"], r["message"]) for r in report["records"]]
    for o in report["outcomes"]:
        texts += [("error", o["label"], t) for t in o.get("texts", [])]
        texts += [("traceback", o["label"], o.get("traceback", "")), ("value", o["label"], o.get("value", ""))]
    named = {**secrets, **{f"session {i}": s for i, s in enumerate(sessions)}}
    leaks = [(what, where, name, text[:300]) for what, where, text in texts for name, secret in named.items()
             if any(piece in text for piece in windows(secret))]
    assert leaks == []
