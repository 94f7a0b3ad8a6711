"""No password, API key or session id reaches a log record or an error text,
with every vantrel logger at its lowest level (TRACE): logins with a
password and with a key, requests, a session refresh, refused logins,
failed requests and a refused refresh, all against the peers; nor the reprs
of the clients, the config and a fetched tick list, nor its notebook table.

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
from flatfiles_stand_in import running_flatfiles
from strave_stand_in import QUIET_TRUST, run_client_child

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
        return lambda: client.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00")

    by_password = step("login with a password", lambda: vantrel.Client(
        email=settings["email"], password=settings["password"], config=config()))
    ticks = step("request", rows(by_password))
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
    step("reprs", lambda: (repr(by_password), repr(by_key), repr(config()), repr(ticks), ticks._repr_html_()))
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


# args: the login secrets and sessions (JSON), the flat-file peer's endpoint
# and pin. A thread of the program logs in with a password and with a key,
# fetches, streams and pulls a day's flat file; then, with every thread of
# the library still alive, the program reads each thread's stack but the
# main one's (the interpreter's own, which handled the secrets as text) for
# copies of the secrets.
STACKS_PROGRAM = textwrap.dedent("""
    import json, os, threading, time
    secrets = json.loads(args[0])
    endpoint, pin = args[1], args[2]
    vantrel._testing.trust_flatfile_pin([endpoint], pin)
    config.flatfiles_max_attempts = 1
    config.flatfiles_initial_backoff_secs = config.flatfiles_max_backoff_secs = 0
    config.bulk_fetch = "off"
    clients, worked, scanned = [], threading.Event(), threading.Event()
    failures = []

    def back(step):
        # The thread comes back from every call wiped of what it copied,
        # whatever the CPU's registers still show of it.
        if vantrel._testing.secret_traces_marked():
            failures.append(f"the thread came back marked from {step}")

    def user_thread():
        try:
            creds = vantrel.Credentials.from_api_key(secrets["api_key"])
            back("Credentials.from_api_key")
            by_password = vantrel.Client(email="me@example.com", password=secrets["password"], config=config)
            back("the login with a password")
            clients.append(by_password)
            by_password.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00")
            back("a request")
            by_key = vantrel.Client(credentials=creds, config=config)
            back("the login with a key")
            clients.append(by_key)
            by_key.market_data.stock_history_trade("AAPL", date="20240102", end_time="09:31:00")
            by_key.flat_files.stock_eod("20240102").to_list()
            back("a flat-file pull")
            # The test seam pins one key per host, and both services are
            # on 127.0.0.1: the streaming one's pin goes back in.
            vantrel._testing.trust_streaming_pin(["127.0.0.1"], _pin)
            by_password.stream.start_streaming(lambda event: None)
            back("the streaming login")
        except Exception as e:
            failures.append(repr(e))
        worked.set()
        scanned.wait()

    user = threading.Thread(target=user_thread, name="user")
    user.start()
    worked.wait()

    def stack_of(tid):
        # The mapping that holds the thread's stack pointer, read once the
        # thread waits (a running thread's pointer is not shown; one that
        # spins, as an idle dispatcher does, is passed over).
        for _ in range(200):
            try:
                with open(f"/proc/self/task/{tid}/syscall") as f:
                    fields = f.read().split()
            except FileNotFoundError:
                return None
            if len(fields) >= 3:
                break
            time.sleep(0.01)
        else:
            return None
        sp = int(fields[-2], 16)
        with open("/proc/self/maps") as f:
            for line in f:
                span, perms = line.split()[:2]
                low, high = (int(x, 16) for x in span.split("-"))
                if low <= sp < high and perms.startswith("rw"):
                    return low, high
        return None

    found = {}
    mem = os.open("/proc/self/mem", os.O_RDONLY)
    for tid in map(int, os.listdir("/proc/self/task")):
        if tid == threading.main_thread().native_id:
            continue
        stack = stack_of(tid)
        if stack is None:
            continue
        name = "user" if tid == user.native_id else open(f"/proc/self/task/{tid}/comm").read().strip()
        data = os.pread(mem, stack[1] - stack[0], stack[0])
        found[f"{name} ({tid})"] = {label: data.count(secret.encode()) for label, secret in secrets.items()}
        del data
    os.close(mem)
    scanned.set()
    user.join()
    for client in clients:
        client.stream.stop_streaming()
        client.close()
    print("failures", json.dumps(failures), flush=True)
    print("found", json.dumps(found), flush=True)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the stacks through /proc")
def test_the_library_threads_keep_no_secret_on_their_stacks(strave, strave_config, trusted_peers, tmp_path):
    sessions = [str(uuid.uuid4()) for _ in range(2)]
    secrets = {"password": "pw-5c4n-m4rk3r-0b7e1d", "api_key": "ak-5c4n-m4rk3r-9f2c44",
               "session 0": sessions[0], "session 1": sessions[1]}
    trusted_peers.login_script({"session": sessions[0]}, {"session": sessions[1]})
    with running_flatfiles() as ff:
        served, _ = ff.blob("stock")
        ff.serve(served, check_login=False)
        done = run_client_child(QUIET_TRUST, STACKS_PROGRAM, strave, trusted_peers, tmp_path, json.dumps(secrets),
                                *ff.endpoints("a"), ff.pin, timeout=WAIT)
    assert done.returncode == 0, (done.stdout, done.stderr[-3000:])
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    assert json.loads(lines["failures"]) == [], (done.stdout, done.stderr[-3000:])
    found = json.loads(lines["found"])
    names = " ".join(found)
    # Every kind of thread that handled a secret was read: the caller of the
    # blocking calls, the runtime's workers, its blocking pool (the login's
    # exchange) and the streaming session's I/O thread.
    for kind in ("user", "vantrel-worker", "vantrel-blockin", "strave-io"):
        assert kind in names, found
    left = {thread: counts for thread, counts in found.items() if any(counts.values())}
    assert left == {}, left
    # The secrets did travel, to the login service and on the requests.
    assert [r["body"] for r in trusted_peers.login_requests()] == [
        {"email": "me@example.com", "password": secrets["password"]}, {"apiKey": secrets["api_key"]}]
    assert {r["session"] for r in trusted_peers.requests() if not r["rejected"]} == set(sessions)
