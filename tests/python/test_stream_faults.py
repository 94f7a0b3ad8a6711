"""Forced disconnects through `Client.stream` against the fake streaming
peer: a shorter run of the C++ fault suite's five kinds (clean close, reset,
a cut inside a frame, server DISCONNECTED 4 and 15) with tiny reconnect
waits and a Python thread subscribing and unsubscribing all along.

Each connection gets a numbered flood of trades before its fault. What the
callback receives of one connection is a prefix of that flood, in order
(all of it after a clean end, unless counted as dropped), and no trade
twice. Each connection carries every long-held subscription once, the
churned ones in strict subscribe/unsubscribe alternation, every request id
once; the last replay is exactly what is held. After stop, drain and close
no streaming thread is left."""
import random
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import fit_encoder  # noqa: E402
from strave_stand_in import (SUBSCRIBE_CODES, UNSUBSCRIBE_CODES, contract_record, contract_step,  # noqa: E402
                             streaming_threads)

WAIT = 30  # seconds; a guard against a hung peer or dispatcher, never a measurement
ROUNDS = 100
FLOOD = 9001  # the flood's contract id
# The fields the peer's "trades" op gives every row besides the sequence.
FLOOD_FIELDS = {"ms_of_day": 34200000, "size": 100, "date": 20261218}

# (name, reason name of the Disconnected and Reconnecting, all of the flood arrives)
FAULTS = [
    ("clean close", "Unspecified", True),
    ("reset", "Unspecified", False),
    ("mid-frame cut", "Unspecified", False),
    ("DISCONNECTED 4", "TimedOut", True),
    ("DISCONNECTED 15", "ServerRestarting", True),
]
HELD_ROOTS = ["HLDA", "HLDB", "HLDC"]
CHURN_ROOTS = [f"CHN{i}" for i in range(8)]
HELD_TRADE_FRAMES = len(HELD_ROOTS) + 1  # and the stock trade broadcast
STOCK_BROADCAST_KEY = "00"  # a full-stream payload after its request id


def frame_size(row):
    return 2 + len(fit_encoder.encode_row(row))


def fault_steps(name, first, count, rng):
    """The steps of one round: the held subscriptions seen, the flood, the
    fault."""
    steps = [{"op": "expect", "code": 22, "timeout": 10} for _ in range(HELD_TRADE_FRAMES)]
    steps.append(contract_step(FLOOD, "FLOOD"))
    flood = {"op": "trades", "contract": FLOOD, "from": first, "count": count}
    if name == "mid-frame cut":
        # Somewhere inside the flood's last frame, never at its edges.
        first_size = frame_size([FLOOD, 34200000, first, 100, 0, 15000, 1, 8, 20261218])
        later = frame_size([FLOOD, 0, 1])
        after = first_size + (count - 2) * later + rng.randint(1, later - 1)
        steps.append({"op": "cut", "after": after, "how": rng.choice(["abort", "close", "reset"]), "steps": [flood]})
        return steps
    steps.append(flood)
    steps.append({"clean close": {"op": "close"}, "reset": {"op": "reset"},
                  "DISCONNECTED 4": {"op": "disconnected", "reason": 4},
                  "DISCONNECTED 15": {"op": "disconnected", "reason": 15}}[name])
    return steps


class Round:
    def __init__(self, fault, first, count):
        self.fault, self.first, self.count = fault, first, count
        self.delivered = []
        self.disconnected = None
        self.reconnecting = None


class Consumer:
    """The callback: trades by round, a round ending at its Disconnected."""

    def __init__(self, rounds):
        self.rounds = rounds
        self.current = 0
        self.logins = 0
        self.reconnected = 0
        self.seen = set()
        self.duplicates = []
        self.odd = []  # trades whose fixed fields are not the flood's, other data
        self.exhausted = []
        self.cv = threading.Condition()

    def __call__(self, event):
        name = type(event).__name__
        with self.cv:
            if name == "Trade":
                if any(getattr(event, k) != v for k, v in FLOOD_FIELDS.items()):
                    self.odd.append(repr(event))
                if event.sequence in self.seen:
                    self.duplicates.append(event.sequence)
                self.seen.add(event.sequence)
                if self.current < len(self.rounds):
                    self.rounds[self.current].delivered.append(event.sequence)
            elif name in ("Quote", "OpenInterest", "Ohlcvc", "MarketValue", "IndexMarketValue"):
                self.odd.append(repr(event))
            elif name == "LoginSuccess":
                self.logins += 1
            elif name == "Reconnected":
                self.reconnected += 1
            elif name == "Disconnected":
                if self.current < len(self.rounds):
                    self.rounds[self.current].disconnected = event.reason_name
                self.current += 1
            elif name == "Reconnecting":
                r = self.current - 1
                if 0 <= r < len(self.rounds) and self.rounds[r].reconnecting is None:
                    self.rounds[r].reconnecting = event.reason_name
            elif name == "ReconnectsExhausted":
                self.exhausted.append(repr(event))
            self.cv.notify_all()

    def wait(self, predicate, what):
        with self.cv:
            assert self.cv.wait_for(predicate, WAIT), f"timed out waiting for {what}"


def sub_frames(conn):
    """(code, payload after the request id, request id) of a connection
    record's subscribe and unsubscribe frames."""
    out = []
    for f in conn["frames"]:
        if f["code"] in SUBSCRIBE_CODES or f["code"] in UNSUBSCRIBE_CODES:
            out.append((f["code"], f["payload"][8:], int(f["payload"][:8], 16)))
    return out


@pytest.fixture
def fault_client(strave_config):
    """A Client of the streaming peer whose reconnect budgets a hundred
    reconnects in one run never exhaust, with millisecond waits."""
    for name, value in {"reconnect_wait_ms": 1, "reconnect_wait_max_ms": 2, "reconnect_wait_server_restart_ms": 1,
                        "reconnect_jitter": "none", "reconnect_replay_pace_ms": 0, "reconnect_max_attempts": 100000,
                        "reconnect_max_server_restart_attempts": 100000, "reconnect_max_elapsed_secs": 0,
                        "streaming_ping_interval_ms": 300000, "streaming_io_read_slice_ms": 10}.items():
        setattr(strave_config, name, value)
    client = vantrel.Client(api_key="k", config=strave_config)
    try:
        yield client
    finally:
        client.close()


def test_forced_disconnects_keep_trades_in_order_once_and_replay_what_is_held(strave, fault_client):
    before = streaming_threads()
    rng = random.Random(1218)
    rounds, first = [], 1
    for r in range(ROUNDS):
        count = rng.randint(2, 40)
        rounds.append(Round(FAULTS[r % len(FAULTS)], first, count))
        first += count
    consumer = Consumer(rounds)
    view = fault_client.stream
    view.start_streaming(consumer)
    consumer.wait(lambda: consumer.logins >= 1, "the login")

    held_keys = {contract_record(root).hex() for root in HELD_ROOTS} | {STOCK_BROADCAST_KEY}
    view.subscribe_many([vantrel.Contract.stock(root).trade() for root in HELD_ROOTS]
                        + [vantrel.SecType.STOCK.full_trades()])

    # The churn: quotes subscribed when not held, unsubscribed when held; a
    # call refused while the session reconnects changes nothing.
    churn_held = [False] * len(CHURN_ROOTS)
    churn = {"applied": 0, "refused": 0, "unexpected": []}
    stop = threading.Event()

    def churn_body():
        crng = random.Random(20261218)
        while not stop.is_set():
            i = crng.randrange(len(CHURN_ROOTS))
            sub = vantrel.Contract.stock(CHURN_ROOTS[i]).quote()
            try:
                (view.unsubscribe if churn_held[i] else view.subscribe)(sub)
            except vantrel.OrvalisError as e:
                if "not authenticated" in str(e):
                    churn["refused"] += 1
                else:
                    churn["unexpected"].append(repr(e))
            else:
                churn_held[i] = not churn_held[i]
                churn["applied"] += 1
            stop.wait(crng.uniform(0.0005, 0.002))

    churner = threading.Thread(target=churn_body, name="fault-churn")
    churner.start()
    try:
        for r, round_ in enumerate(rounds):
            consumer.wait(lambda: consumer.logins >= r + 1, f"the login of round {r}")
            strave.push(fault_steps(round_.fault[0], round_.first, round_.count, rng))
            consumer.wait(lambda: consumer.current > r, f"the fault of round {r} ({round_.fault[0]})")
    finally:
        stop.set()
        churner.join(WAIT)
    assert not churner.is_alive()

    # One last clean reconnect replays exactly what is held now.
    expect_active = held_keys | {contract_record(root).hex() for root, on in zip(CHURN_ROOTS, churn_held) if on}
    consumer.wait(lambda: consumer.logins >= ROUNDS + 1, "the last login")
    strave.push([{"op": "close"}])
    # Reconnected is published just after the login's own event: the count
    # asserted below is read only once it has arrived.
    consumer.wait(lambda: consumer.logins >= ROUNDS + 2 and consumer.reconnected >= ROUNDS + 1, "the final reconnect")
    conns = [c for c in strave.connections() if c["handshake"] == "ok"]
    limit = len(expect_active)
    for _ in range(WAIT * 100):
        if len(sub_frames(conns[-1])) >= limit:
            break
        time.sleep(0.01)
        conns = [c for c in strave.connections() if c["handshake"] == "ok"]

    # --- what the callback saw
    assert churn["unexpected"] == []
    assert churn["applied"] > 0
    assert consumer.exhausted == []
    assert consumer.odd == []
    assert consumer.duplicates == []
    assert consumer.reconnected == ROUNDS + 1
    dropped = view.dropped_event_count()
    missing, short = 0, []
    for r, round_ in enumerate(rounds):
        name, reason, whole = round_.fault
        where = f"round {r} ({name})"
        assert (round_.disconnected, round_.reconnecting) == (reason, reason), where
        assert round_.delivered == list(range(round_.first, round_.first + len(round_.delivered))), where
        assert len(round_.delivered) <= round_.count, where
        if name == "mid-frame cut":
            assert len(round_.delivered) < round_.count, f"{where}: the cut frame was delivered"
        if whole:
            missing += round_.count - len(round_.delivered)
            if len(round_.delivered) < round_.count:
                short.append(f"{r} ({name}: {len(round_.delivered)} of {round_.count})")
    assert missing <= dropped, f"trades written before a clean end went missing uncounted in rounds {', '.join(short)}"

    # --- what the server received
    assert len(conns) == ROUNDS + 2
    request_ids = Counter()
    churn_frames = 0
    for n, conn in enumerate(conns):
        where = f"connection {n + 1}"
        assert conn["script_error"] is None, where
        assert conn["frames"][0]["code"] == 0, f"{where}: the credentials come first"
        held_seen = Counter()
        on = {}
        for code, key, req_id in sub_frames(conn):
            request_ids[req_id] += 1
            if code == 22:
                held_seen[key] += 1
                continue
            churn_frames += 1
            if code == 21:
                assert not on.get(key), f"{where}: {key} subscribed twice without an unsubscribe between"
                on[key] = True
            else:
                assert code == 51, f"{where}: unexpected frame {code}"
                assert on.get(key), f"{where}: {key} unsubscribed but never subscribed on this connection"
                on[key] = False
        assert held_seen == Counter(held_keys), where
    assert churn_frames > 0
    assert [i for i, k in request_ids.items() if k > 1] == [], "request ids sent twice"
    assert Counter(key for _, key, _ in sub_frames(conns[-1])) == Counter(expect_active)

    # --- stop, drain, close: no streaming thread is left
    view.stop_streaming()
    assert view.await_drain(WAIT * 1000) is True
    fault_client.close()
    for _ in range(WAIT * 100):
        if streaming_threads().keys() <= before.keys():
            break
        time.sleep(0.01)
    assert streaming_threads().keys() <= before.keys(), streaming_threads()
