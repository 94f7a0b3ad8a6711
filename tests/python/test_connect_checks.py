"""A Config accepts any value of the right type; ranges and the rules that tie
two settings together are checked when a client connects. A bad value then
raises InvalidParameterError (a ValueError) naming the setting by its dotted
label, before anything is sent; values on the edge of their range connect.
A service host still at a placeholder under .invalid (the build's defaults)
raises ConfigError naming the variable to set, before the login starts."""
import asyncio
import urllib.parse

import pytest

import vantrel


def out_of_range(label, value, lo, hi):
    return f"{label}: value {value} outside range [{lo}, {hi}]"


def displayed(text):
    """The exception text of a refusal whose message is `text` ("label:
    reason"): the label in parentheses, the reason once after them."""
    label, reason = text.split(": ", 1)
    return f"configuration error ({label}): {reason}"


# (settings written in this order, the failure's display text)
REFUSED = [
    ({"streaming_timeout_ms": 99}, out_of_range("streaming.timeout_ms", 99, 100, 60000)),
    ({"streaming_timeout_ms": 2**64 - 1}, out_of_range("streaming.timeout_ms", 2**63 - 1, 100, 60000)),
    ({"streaming_connect_timeout_ms": 60001}, out_of_range("streaming.connect_timeout_ms", 60001, 1000, 60000)),
    ({"streaming_ping_interval_ms": 99}, out_of_range("streaming.ping_interval_ms", 99, 100, 300000)),
    ({"streaming_io_read_slice_ms": 501}, out_of_range("streaming.io_read_slice_ms", 501, 10, 500)),
    ({"streaming_keepalive_idle_secs": 0}, out_of_range("streaming.keepalive_idle_secs", 0, 1, 7200)),
    ({"streaming_keepalive_interval_secs": 76}, out_of_range("streaming.keepalive_interval_secs", 76, 1, 75)),
    ({"streaming_keepalive_retries": 11}, out_of_range("streaming.keepalive_retries", 11, 1, 10)),
    ({"park_interval_us": 49}, out_of_range("streaming.park_interval_us", 49, 50, 1000000)),
    ({"reconnect_replay_burst_size": 0}, "reconnect.replay_burst_size: replay_burst_size must be at least 1"),
    ({"reconnect_wait_ms": 600001}, out_of_range("reconnect.wait_ms", 600001, 1, 600000)),
    ({"reconnect_wait_ms": 500, "reconnect_wait_max_ms": 400},
     "reconnect.wait_max_ms: wait_max_ms (400) must be >= wait_ms (500)"),
    ({"reconnect_wait_rate_limited_ms": 0}, out_of_range("reconnect.wait_rate_limited_ms", 0, 1, 3600000)),
    ({"reconnect_wait_server_restart_ms": 600001},
     out_of_range("reconnect.wait_server_restart_ms", 600001, 1, 600000)),
    ({"reconnect_replay_pace_ms": 60001}, out_of_range("reconnect.replay_pace_ms", 60001, 0, 60000)),
    ({"reconnect_max_attempts": 100001}, out_of_range("reconnect.max_attempts", 100001, 1, 100000)),
    ({"reconnect_max_rate_limited_attempts": 0}, out_of_range("reconnect.max_rate_limited_attempts", 0, 1, 100000)),
    ({"reconnect_max_server_restart_attempts": 0}, out_of_range("reconnect.max_server_restart_attempts", 0, 1, 100000)),
    ({"retry_initial_delay_ms": 0}, "retry.initial_delay: initial_delay must be non-zero when max_attempts > 1"),
    ({"retry_initial_delay_ms": 0, "retry_max_attempts": 0}, "retry.max_attempts: max_attempts must be at least 1"),
    ({"retry_initial_delay_ms": 2000, "retry_max_delay_ms": 1500},
     "retry.max_delay: max_delay (1.5s) must be >= initial_delay (2s)"),
    ({"streaming_ring_size": 32}, "streaming.ring_size: ring_size 32 is below the minimum of 64"),
    ({"streaming_ring_size": 2**25}, "streaming.ring_size: ring_size 33554432 is above the maximum of 16777216"),
    ({"streaming_ring_size": 65},
     "streaming.ring_size: ring_size 65 must be a power of two; nearest valid value is 128"),
    ({"market_data_port": 0}, "market_data.port: port must be non-zero"),
    ({"market_data_host": " \t "}, "market_data.host: host must be non-empty"),
    ({"market_data_port": 0, "market_data_host": "  "}, "market_data.port: port must be non-zero"),
    ({"flatfiles_max_attempts": 101}, out_of_range("flatfiles.max_attempts", 101, 1, 100)),
    ({"flatfiles_initial_backoff_secs": 0}, "flatfiles.initial_backoff: initial_backoff must be non-zero when "
                                            "max_attempts > 1"),
    ({"flatfiles_initial_backoff_secs": 2, "flatfiles_max_backoff_secs": 1},
     "flatfiles.max_backoff: max_backoff (1s) must be >= initial_backoff (2s)"),
    ({"flatfiles_connect_timeout_secs": 301}, out_of_range("flatfiles.connect_timeout_secs", 301, 1, 300)),
    ({"flatfiles_read_timeout_secs": 0}, out_of_range("flatfiles.read_timeout_secs", 0, 1, 3600)),
    # The streaming rules come first: they win over a bad market-data value.
    ({"market_data_port": 0, "streaming_keepalive_retries": 0},
     out_of_range("streaming.keepalive_retries", 0, 1, 10)),
]


def configured(base, settings):
    for name, value in settings.items():
        setattr(base, name, value)
        # Written and read back unchecked: the check waits for the connect.
        assert getattr(base, name) == value, name
    return base


@pytest.mark.parametrize("settings, text", REFUSED, ids=["+".join(s) for s, _ in REFUSED])
def test_a_bad_setting_is_refused_at_connect_naming_it(trusted_peers, client_config, settings, text):
    config = configured(client_config, settings)
    with pytest.raises(vantrel.InvalidParameterError) as info:
        vantrel.Client(api_key="k", config=config)
    assert str(info.value) == displayed(text)
    assert info.value.args == (str(info.value),)
    assert isinstance(info.value, ValueError)
    assert trusted_peers.login_requests() == []
    assert trusted_peers.requests() == []


def connect_client(config):
    vantrel.Client(api_key="k", config=config).close()


def connect_market_data_client(config):
    vantrel.MarketDataClient(vantrel.Credentials.from_api_key("k"), config).close()


def connect_async_client(config):
    async def main():
        client = await vantrel.AsyncClient.connect(vantrel.Credentials.from_api_key("k"), config)
        await client.close()

    asyncio.run(main())


@pytest.mark.parametrize("connect", [connect_client, connect_market_data_client, connect_async_client],
                         ids=["Client", "MarketDataClient", "AsyncClient.connect"])
def test_every_connect_checks_the_configuration(trusted_peers, client_config, connect):
    config = configured(client_config, {"streaming_keepalive_interval_secs": 0})
    text = out_of_range("streaming.keepalive_interval_secs", 0, 1, 75)
    with pytest.raises(vantrel.InvalidParameterError) as info:
        connect(config)
    assert str(info.value) == displayed(text)
    assert trusted_peers.login_requests() == []
    # The refused Config is not spoilt: put right, it connects.
    config.streaming_keepalive_interval_secs = 75
    connect(config)
    assert len(trusted_peers.login_requests()) == 1


ACCEPTED = [
    {"streaming_timeout_ms": 100, "streaming_connect_timeout_ms": 60000, "streaming_keepalive_retries": 10},
    {"reconnect_replay_pace_ms": 0, "reconnect_wait_ms": 400, "reconnect_wait_max_ms": 400},
    {"retry_max_attempts": 1, "retry_initial_delay_ms": 0, "retry_max_delay_ms": 0},
    {"flatfiles_max_attempts": 1, "flatfiles_initial_backoff_secs": 0, "flatfiles_max_backoff_secs": 0},
    # Budgets of a policy other than the automatic one are not checked.
    {"reconnect_policy": "manual", "reconnect_max_attempts": 0},
    # Adjusted, never refused.
    {"market_data_stream_window_size_kb": 1, "market_data_connection_window_size_kb": 2**40,
     "max_concurrent_requests": 0, "shard_concurrency": 0},
    {"streaming_ring_size": 64},
    {"market_data_host": "  127.0.0.1 "},
]


@pytest.mark.parametrize("settings", ACCEPTED, ids=["+".join(s) for s in ACCEPTED])
def test_values_at_the_edges_connect(trusted_peers, client_config, settings):
    for name, value in settings.items():
        setattr(client_config, name, value)
    with vantrel.Client(api_key="k", config=client_config) as client:
        assert client.session_uuid() == trusted_peers.default_session
    assert len(trusted_peers.login_requests()) == 1


LOGIN_PLACEHOLDER = "https://auth.vantrel.invalid/identity/terminal/auth_user"


def placeholder(label, host, variable, what, origin=None):
    """The refusal's text: the variable to set for a build default, or, for
    a value given by `origin` (a setting or a property), where it came from."""
    fix = f"set {variable} to" if origin is None else f"the {what} came from {origin}: set it to"
    return (f'{label}: host "{host}" is a placeholder under .invalid, which never resolves; '
            f"{fix} the service's {what}")


LOGIN_PROPERTY = "Config.pellam_url, set in code"
HOST_PROPERTY = "Config.market_data_host, set in code"


# (settings written over the peers' ones, the ConfigError's text)
PLACEHOLDERS = [
    ({"pellam_url": LOGIN_PLACEHOLDER},
     placeholder("auth.pellam_url", "auth.vantrel.invalid", "ORVALIS_PELLAM_URL", "login URL", LOGIN_PROPERTY)),
    ({"market_data_host": "md.vantrel.invalid"},
     placeholder("market_data.host", "md.vantrel.invalid", "ORVALIS_MARKET_DATA_HOST", "host", HOST_PROPERTY)),
    # Any name under the reserved domain, in any case, absolute or not.
    ({"market_data_host": " MD.Example.INVALID. "},
     placeholder("market_data.host", "MD.Example.INVALID.", "ORVALIS_MARKET_DATA_HOST", "host", HOST_PROPERTY)),
    ({"pellam_url": "https://invalid:8443/login"},
     placeholder("auth.pellam_url", "invalid", "ORVALIS_PELLAM_URL", "login URL", LOGIN_PROPERTY)),
    # The login comes first, so its setting is named first.
    ({"pellam_url": LOGIN_PLACEHOLDER, "market_data_host": "md.vantrel.invalid"},
     placeholder("auth.pellam_url", "auth.vantrel.invalid", "ORVALIS_PELLAM_URL", "login URL", LOGIN_PROPERTY)),
]


def construct_async_client(config):
    client = vantrel.AsyncClient(vantrel.Credentials.from_api_key("k"), config)

    async def main():
        await client.close()

    asyncio.run(main())


CONNECTS = [connect_client, connect_market_data_client, connect_async_client, construct_async_client]
CONNECT_IDS = ["Client", "MarketDataClient", "AsyncClient.connect", "AsyncClient"]


@pytest.mark.parametrize("connect", CONNECTS, ids=CONNECT_IDS)
@pytest.mark.parametrize("settings, text", PLACEHOLDERS, ids=["+".join(s) + f"-{i}" for i, (s, _) in
                                                             enumerate(PLACEHOLDERS)])
def test_a_placeholder_service_host_is_refused_before_any_attempt(trusted_peers, client_config, settings, text,
                                                                  connect):
    config = configured(client_config, settings)
    with pytest.raises(vantrel.ConfigError) as info:
        connect(config)
    assert str(info.value) == text
    assert info.value.args == (text,)
    # Refused before the login, even where the login URL reaches the peer.
    assert trusted_peers.login_requests() == [] and trusted_peers.requests() == []
    # The same Config, pointed at the service, connects.
    configured(config, trusted_peers.config())
    connect(config)
    assert len(trusted_peers.login_requests()) == 1


def test_a_refused_setting_is_reported_before_a_placeholder_host(trusted_peers, client_config):
    config = configured(client_config, {"market_data_host": "md.vantrel.invalid", "streaming_keepalive_retries": 0})
    with pytest.raises(vantrel.InvalidParameterError) as info:
        vantrel.Client(api_key="k", config=config)
    assert str(info.value) == displayed(out_of_range("streaming.keepalive_retries", 0, 1, 10))
    assert trusted_peers.login_requests() == []


def test_the_production_defaults_name_the_variable_to_set(monkeypatch):
    for name in ("ORVALIS_PELLAM_URL", "ORVALIS_MARKET_DATA_HOST"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ORVALIS_API_KEY", "k")
    defaults = vantrel.Config.production()
    login_host = urllib.parse.urlsplit(defaults.pellam_url).hostname
    if not (login_host.endswith(".invalid") and defaults.market_data_host.endswith(".invalid")):
        pytest.skip("this build names the service's own hosts")
    with pytest.raises(vantrel.ConfigError) as info:
        vantrel.Client(api_key="k")
    assert str(info.value) == placeholder("auth.pellam_url", login_host, "ORVALIS_PELLAM_URL", "login URL")
    monkeypatch.setenv("ORVALIS_PELLAM_URL", "https://127.0.0.1:1/login")
    with pytest.raises(vantrel.ConfigError) as info:
        vantrel.Client.from_env()
    assert str(info.value) == placeholder("market_data.host", defaults.market_data_host, "ORVALIS_MARKET_DATA_HOST",
                                          "host")
