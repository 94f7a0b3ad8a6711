"""Config: presets, the fifty properties of the property table, enumerated
settings, the reconnect policy rules and the lifetime of a reconnect callable.

Every property test is parametrised over codegen/config_table.py, the table
the module's properties are generated from.
"""
import gc
import os
import sys
import threading
import weakref
from pathlib import Path

import pytest

import vantrel

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "codegen"))
import config_table as ct  # noqa: E402

PROPS = ct.PROPERTIES
READABLE = [p for p in PROPS if ct.KINDS[p["kind"]][1]]
WRITABLE = [p for p in PROPS if ct.KINDS[p["kind"]][2] and p["kind"] != "reconnect_callback"]
INT_KINDS = [k for k in ct.WIDTH]
LIMITS = [p for p in PROPS if p["kind"] in ("limit_u32", "limit_secs")]


@pytest.fixture(autouse=True)
def no_orvalis_env(monkeypatch):
    for key in list(os.environ):
        if key.startswith("ORVALIS_"):
            monkeypatch.delenv(key)


def ids(rows):
    return [r["name"] for r in rows]


def snapshot(cfg):
    return {p["name"]: getattr(cfg, p["name"]) for p in READABLE}


# --- presets ---------------------------------------------------------------


def test_config_has_no_constructor():
    with pytest.raises(TypeError):
        vantrel.Config()


@pytest.mark.parametrize(
    "preset, md_env, st_env, hosts",
    [("production", "PROD", "PROD", 4), ("dev", "PROD", "DEV", 1), ("stage", "STAGE", "PROD", 4)],
)
def test_presets(preset, md_env, st_env, hosts):
    cfg = getattr(vantrel.Config, preset)()
    assert (cfg.market_data_environment, cfg.streaming_environment) == (md_env, st_env)
    assert repr(cfg) == f"Config(market_data={cfg.market_data_host}:443, streaming_hosts={hosts})"


def test_stage_moves_only_the_market_data_host():
    prod, stage = vantrel.Config.production(), vantrel.Config.stage()
    assert stage.market_data_host != prod.market_data_host
    assert {k: v for k, v in snapshot(stage).items() if k not in ("market_data_host", "market_data_environment")} == {
        k: v for k, v in snapshot(prod).items() if k not in ("market_data_host", "market_data_environment")}


def test_presets_return_independent_objects():
    a, b = vantrel.Config.production(), vantrel.Config.production()
    assert a is not b
    a.streaming_timeout_ms = 12345
    a.market_data_host = "changed.example.test"
    assert b.streaming_timeout_ms == 10000
    assert b.market_data_host != "changed.example.test"


def test_production_reads_the_environment(monkeypatch):
    monkeypatch.setenv("ORVALIS_MARKET_DATA_TYPE", "stage")
    monkeypatch.setenv("ORVALIS_STREAMING_TYPE", "Dev")
    monkeypatch.setenv("ORVALIS_MARKET_DATA_PORT", "8443")
    monkeypatch.setenv("ORVALIS_MARKET_DATA_HOST", "md.example.test")
    cfg = vantrel.Config.production()
    assert (cfg.market_data_environment, cfg.streaming_environment) == ("STAGE", "DEV")
    assert repr(cfg) == "Config(market_data=md.example.test:8443, streaming_hosts=1)"


def test_production_refuses_an_unknown_environment_name(monkeypatch):
    monkeypatch.setenv("ORVALIS_STREAMING_TYPE", "staging")
    with pytest.raises(vantrel.InvalidParameterError):
        vantrel.Config.production()


def test_from_dotenv(tmp_path):
    env = tmp_path / "settings.env"
    env.write_text("# comment\nexport ORVALIS_MARKET_DATA_TYPE=STAGE\nORVALIS_STREAMING_TYPE='dev'\n"
                   "ORVALIS_API_KEY=not-a-config-key\n")
    cfg = vantrel.Config.from_dotenv(str(env))
    assert (cfg.market_data_environment, cfg.streaming_environment) == ("STAGE", "DEV")


def test_from_dotenv_ignores_the_process_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVALIS_STREAMING_TYPE", "DEV")
    env = tmp_path / "empty.env"
    env.write_text("")
    assert vantrel.Config.from_dotenv(str(env)).streaming_environment == "PROD"


def test_from_dotenv_takes_only_str(tmp_path):
    env = tmp_path / "empty.env"
    env.write_text("")
    with pytest.raises(TypeError) as info:
        vantrel.Config.from_dotenv(env)
    assert info.value.__notes__ == ["while processing 'path'"]


@pytest.mark.parametrize("line, said", [
    ("ORVALIS_MARKET_DATA_TYPE=PRODUCTION", 'ORVALIS_MARKET_DATA_TYPE="PRODUCTION" is not a market-data environment'),
    ("ORVALIS_STREAMING_TYPE=qa", 'ORVALIS_STREAMING_TYPE="qa" is not a streaming environment'),
], ids=["market-data", "streaming"])
def test_a_value_from_dotenv_refuses_names_the_file(tmp_path, monkeypatch, line, said):
    # The file as the call was given it, a relative path as it is.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "team.env").write_text(line + "\n")
    with pytest.raises(vantrel.InvalidParameterError) as info:
        vantrel.Config.from_dotenv("team.env")
    assert f".env file team.env: {said}" in str(info.value)


def test_from_dotenv_unreadable_file(tmp_path):
    missing = tmp_path / "missing.env"
    with pytest.raises(vantrel.ConfigError, match=f"failed to read .env file {missing}"):
        vantrel.Config.from_dotenv(str(missing))


# --- the property table ----------------------------------------------------


@pytest.mark.parametrize("prop", READABLE, ids=ids(READABLE))
def test_default_read_back(prop):
    cfg = vantrel.Config.production()
    value = getattr(cfg, prop["name"])
    if prop["default"] is ct.BUILD:
        assert isinstance(value, str) and value
        if prop["name"] == "market_data_host":
            assert repr(cfg).startswith(f"Config(market_data={value}:")
        if prop["name"] == "pellam_url":
            assert value.startswith("https://") and value.endswith("/identity/terminal/auth_user")
    else:
        assert value == prop["default"]
        assert type(value) is type(prop["default"])


@pytest.mark.parametrize("prop", WRITABLE, ids=ids(WRITABLE))
def test_write_reads_back_and_changes_nothing_else(prop):
    cfg = vantrel.Config.production()
    before = snapshot(cfg)
    setattr(cfg, prop["name"], prop["sample"])
    after = snapshot(cfg)
    assert after[prop["name"]] == prop["sample"]
    del before[prop["name"]], after[prop["name"]]
    if prop["kind"] == "reconnect_policy":  # "manual" forgets the limits: they read their defaults
        assert all(before[p["name"]] == after[p["name"]] for p in LIMITS)
    assert after == before


def bad_values(prop):
    """(value, exception) pairs a property must refuse."""
    kind = prop["kind"]
    if kind in ct.WIDTH:
        width = ct.WIDTH[kind]
        out = [("1", TypeError), (1.5, TypeError), (b"1", TypeError), (-1, OverflowError), (2**width, OverflowError)]
        if not kind.startswith("opt_"):
            out.append((None, TypeError))
        return out
    if kind == "bool":
        return [(1, TypeError), (0, TypeError), ("True", TypeError), (None, TypeError)]
    return [(b"spin", TypeError), (1, TypeError), (None, TypeError)]


BAD = [(p, v, e) for p in WRITABLE for v, e in bad_values(p)]


@pytest.mark.parametrize("prop, value, exc", BAD, ids=[f"{p['name']}={v!r}" for p, v, _ in BAD])
def test_conversion_errors_name_the_argument_and_change_nothing(prop, value, exc):
    cfg = vantrel.Config.production()
    before = snapshot(cfg)
    with pytest.raises(exc) as info:
        setattr(cfg, prop["name"], value)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{prop['arg']}'"]
    assert snapshot(cfg) == before


@pytest.mark.parametrize("prop", [p for p in PROPS if p["kind"] in ("u32", "u16", "limit_u32", "opt_u32")],
                         ids=ids([p for p in PROPS if p["kind"] in ("u32", "u16", "limit_u32", "opt_u32")]))
def test_narrow_integers_take_their_largest_value(prop):
    cfg = vantrel.Config.production()
    largest = 2 ** ct.WIDTH[prop["kind"]] - 1
    setattr(cfg, prop["name"], largest)
    assert getattr(cfg, prop["name"]) == largest


@pytest.mark.parametrize("name", [p["name"] for p in PROPS if not ct.KINDS[p["kind"]][2]])
def test_read_only_properties(name):
    cfg = vantrel.Config.production()
    with pytest.raises(AttributeError):
        setattr(cfg, name, "PROD")


@pytest.mark.parametrize("name", [p["name"] for p in PROPS])
def test_properties_cannot_be_deleted(name):
    cfg = vantrel.Config.production()
    with pytest.raises(AttributeError):
        delattr(cfg, name)


def test_every_property_has_its_table_docstring():
    for p in PROPS:
        assert getattr(vantrel.Config, p["name"]).__doc__ == p["doc"]


def test_reconnect_callback_is_write_only():
    with pytest.raises(AttributeError):
        vantrel.Config.production().reconnect_callback


# --- enumerated settings ---------------------------------------------------


@pytest.mark.parametrize("name, text, stored", [
    ("wait_mode", "BusySpin", "busyspin"),
    ("wait_mode", "bUSYspin", "busyspin"),
    ("wait_mode", "PARK", "park"),
    ("wait_mode", "Backoff", "backoff"),
    ("wait_mode", "spin", "spin"),
    ("bulk_fetch", "OFF", "off"),
    ("bulk_fetch", "Auto", "auto"),
    ("reconnect_jitter", "NONE", "none"),
    ("reconnect_jitter", "Full", "full"),
    ("reconnect_policy", "MANUAL", "manual"),
    ("reconnect_policy", "Auto", "auto"),
])
def test_enumerated_texts_ignore_case(name, text, stored):
    cfg = vantrel.Config.production()
    setattr(cfg, name, text)
    assert getattr(cfg, name) == stored


@pytest.mark.parametrize("name, text, message", [
    ("wait_mode", " spin", 'unknown wait_mode: " spin" (expected "spin", "busyspin", "park" or "backoff")'),
    ("wait_mode", "spin\n", 'unknown wait_mode: "spin\\n" (expected "spin", "busyspin", "park" or "backoff")'),
    ("wait_mode", 'sp"in', 'unknown wait_mode: "sp\\"in" (expected "spin", "busyspin", "park" or "backoff")'),
    ("bulk_fetch", "auto ", 'unknown bulk_fetch: "auto " (expected "auto" or "off")'),
    ("bulk_fetch", "", 'unknown bulk_fetch: "" (expected "auto" or "off")'),
    ("reconnect_jitter", "Ful", 'unknown reconnect_jitter: "Ful" (expected "full" or "none")'),
    ("reconnect_policy", "Foo", 'unknown reconnect_policy: "foo" (expected "auto" or "manual")'),
    ("reconnect_policy", "custom", 'unknown reconnect_policy: "custom" (expected "auto" or "manual")'),
    ("reconnect_policy", " auto", 'unknown reconnect_policy: " auto" (expected "auto" or "manual")'),
])
def test_unknown_enumerated_texts(name, text, message):
    cfg = vantrel.Config.production()
    before = snapshot(cfg)
    with pytest.raises(vantrel.InvalidParameterError) as info:
        setattr(cfg, name, text)
    assert str(info.value) == message
    assert snapshot(cfg) == before


def test_reconnect_policy_lowercases_beyond_ascii():
    cfg = vantrel.Config.production()
    cfg.reconnect_policy = "MANUAL"
    with pytest.raises(vantrel.InvalidParameterError) as info:
        cfg.reconnect_policy = "ÄUTO"
    assert str(info.value) == 'unknown reconnect_policy: "äuto" (expected "auto" or "manual")'
    assert cfg.reconnect_policy == "manual"


# --- reconnect policy rules ------------------------------------------------


def limits(cfg):
    return {p["name"]: getattr(cfg, p["name"]) for p in LIMITS}


DEFAULT_LIMITS = {p["name"]: p["default"] for p in LIMITS}
CHANGED_LIMITS = {p["name"]: p["sample"] for p in LIMITS}


def test_limits_are_kept_under_auto_and_reset_by_assigning_auto():
    cfg = vantrel.Config.production()
    for name, value in CHANGED_LIMITS.items():
        setattr(cfg, name, value)
    assert limits(cfg) == CHANGED_LIMITS
    cfg.reconnect_policy = "auto"
    assert limits(cfg) == DEFAULT_LIMITS


@pytest.mark.parametrize("install", ["manual", "callback"])
def test_limits_are_ignored_outside_auto(install):
    cfg = vantrel.Config.production()
    cfg.reconnect_max_attempts = 5
    if install == "manual":
        cfg.reconnect_policy = "manual"
    else:
        cfg.reconnect_callback = lambda reason, attempt: None
    assert limits(cfg) == DEFAULT_LIMITS
    for name, value in CHANGED_LIMITS.items():
        setattr(cfg, name, value)  # no error
    assert limits(cfg) == DEFAULT_LIMITS
    cfg.reconnect_policy = "auto"
    assert limits(cfg) == DEFAULT_LIMITS


def test_reconnect_callback_installs_and_removes_the_custom_policy():
    cfg = vantrel.Config.production()
    cfg.reconnect_max_attempts = 5
    cfg.reconnect_callback = lambda reason, attempt: 100
    assert cfg.reconnect_policy == "custom"
    cfg.reconnect_callback = None
    assert cfg.reconnect_policy == "auto"
    assert limits(cfg) == DEFAULT_LIMITS


@pytest.mark.parametrize("before", ["auto", "manual", "custom"])
@pytest.mark.parametrize("value", [5, "auto", b"x"])
def test_non_callable_reconnect_callback(before, value):
    cfg = vantrel.Config.production()
    if before == "custom":
        cfg.reconnect_callback = print
    else:
        cfg.reconnect_policy = before
    with pytest.raises(vantrel.InvalidParameterError) as info:
        cfg.reconnect_callback = value
    assert str(info.value) == "reconnect_callback must be callable"
    assert cfg.reconnect_policy == before


class Callback:
    def __call__(self, reason, attempt):
        return None


@pytest.mark.parametrize("replace", [
    lambda cfg: setattr(cfg, "reconnect_policy", "auto"),
    lambda cfg: setattr(cfg, "reconnect_policy", "manual"),
    lambda cfg: setattr(cfg, "reconnect_callback", None),
    lambda cfg: setattr(cfg, "reconnect_callback", Callback()),
], ids=["auto", "manual", "none", "other-callable"])
def test_a_replaced_callable_is_released(replace):
    cfg = vantrel.Config.production()
    callback = Callback()
    ref = weakref.ref(callback)
    cfg.reconnect_callback = callback
    del callback
    gc.collect()
    assert ref() is not None  # the Config holds it
    replace(cfg)
    gc.collect()
    assert ref() is None


def test_the_callable_is_released_with_the_config():
    cfg = vantrel.Config.production()
    callback = Callback()
    ref = weakref.ref(callback)
    cfg.reconnect_callback = callback
    del callback, cfg
    gc.collect()
    assert ref() is None


def test_reading_the_policy_keeps_the_callable():
    cfg = vantrel.Config.production()
    callback = Callback()
    ref = weakref.ref(callback)
    cfg.reconnect_callback = callback
    del callback
    for _ in range(3):
        assert cfg.reconnect_policy == "custom"
    gc.collect()
    assert ref() is not None


# --- individual settings ---------------------------------------------------


def test_market_data_host_changes_property_and_repr_at_once():
    cfg = vantrel.Config.dev()
    cfg.market_data_host = "md.example.test"
    assert cfg.market_data_host == "md.example.test"
    assert repr(cfg) == "Config(market_data=md.example.test:443, streaming_hosts=1)"


def test_market_data_host_override_survives_stage_preset(monkeypatch):
    monkeypatch.setenv("ORVALIS_MARKET_DATA_HOST", "pinned.example.test")
    assert vantrel.Config.stage().market_data_host == "pinned.example.test"


@pytest.mark.parametrize("name, value, read", [
    ("retry_initial_delay_ms", 1500, 1500),
    ("retry_max_delay_ms", 2**64 - 1, 2**64 - 1),
    ("retry_max_elapsed_secs", 0, 0),
    ("market_data_stream_window_size_kb", 10, 10),
    ("consumer_cpu", None, None),
    ("max_concurrent_requests", 0, 0),
    ("streaming_timeout_ms", 50, 50),
    ("market_data_port", 0, 0),
    ("retry_jitter", False, False),
])
def test_values_are_not_range_checked_when_set(name, value, read):
    cfg = vantrel.Config.production()
    setattr(cfg, name, value)
    assert getattr(cfg, name) == read


def test_index_objects_are_accepted_as_integers():
    class Five:
        def __index__(self):
            return 5

    cfg = vantrel.Config.production()
    cfg.streaming_keepalive_retries = Five()
    assert cfg.streaming_keepalive_retries == 5


# --- threads ---------------------------------------------------------------


def test_threads_share_one_config():
    cfg = vantrel.Config.production()
    stop = threading.Event()
    errors = []

    def writer(n):
        try:
            for i in range(2000):
                cfg.streaming_timeout_ms = n * 10000 + i
                cfg.market_data_host = f"h{n}.example.test"
                cfg.reconnect_callback = Callback() if i % 2 else None
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    def reader():
        while not stop.is_set():
            snapshot(cfg)
            repr(cfg)

    readers = [threading.Thread(target=reader) for _ in range(2)]
    writers = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert errors == []
    assert cfg.streaming_timeout_ms % 10000 == 1999
    assert cfg.market_data_host in {f"h{n}.example.test" for n in range(4)}
    assert cfg.reconnect_policy == "custom"
