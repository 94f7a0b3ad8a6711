"""A wrong key or a mistyped host is an error that names the setting to
fix: where the value came from a setting (the environment, a .env file),
the setting and where it was read; where a program passed it, the argument
or property it passed it as. The error is of the class users catch today,
and the key's value never appears in it.

One row per value a user sets wrong (the API key, the login URL, the
market-data host, the streaming host) and per place it came from, against
the real peers: the login stand-in refusing the key, and a host under
.invalid, which never resolves (refused before the login for the login URL
and the market-data host, looked up by the streaming connect). The
streaming host has no argument: only the environment and .env set it."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import vantrel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from stand_ins import FAST_RETRY, vantrel_config  # noqa: E402

# What a user typed as the key: it must reach no message.
SECRET_KEY = "k-3f9d2c7e-never-shown"
LOGIN_TYPO = "https://auth.orvalis-typo.invalid/identity/terminal/auth_user"
MARKET_TYPO = "md.orvalis-typo.invalid"
STREAM_TYPO = "stream.orvalis-typo.invalid"
STREAM_PORT = 20000


def clear_orvalis(monkeypatch):
    for name in [k for k in os.environ if k.startswith("ORVALIS_")]:
        monkeypatch.delenv(name)


def write_env(tmp_path, values):
    path = tmp_path / "job.env"
    path.write_text("".join(f"{k}={v}\n" for k, v in values.items()), encoding="ascii")
    return str(path)


def with_fast_retry(config):
    for name, value in FAST_RETRY.items():
        setattr(config, name, value)
    return config


def config_from(source, peers, monkeypatch, tmp_path, variables):
    """A Config reaching the peers, with `variables` (ORVALIS_* name: value)
    given the way `source` gives them; for "code", the Config properties
    are set instead, as a program sets them."""
    clear_orvalis(monkeypatch)
    settings = {**peers.env(), **variables}
    if source == "environment":
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        return with_fast_retry(vantrel.Config.production()), None
    if source == "dotenv":
        path = write_env(tmp_path, settings)
        return with_fast_retry(vantrel.Config.from_dotenv(path)), path
    properties = {"ORVALIS_PELLAM_URL": "pellam_url", "ORVALIS_MARKET_DATA_HOST": "market_data_host"}
    config = vantrel_config(peers.config(), **FAST_RETRY)
    for name, value in variables.items():
        setattr(config, properties[name], value)
    return config, None


def where(source, setting, path, argument):
    if source == "environment":
        return f"{setting}, read from the environment"
    if source == "dotenv":
        return f"{setting}, read from {path}"
    return f"{argument}, set in code"


def refused_key(source, peers, monkeypatch, tmp_path):
    config, _ = config_from("code", peers, monkeypatch, tmp_path, {})
    peers.login_script({"status": 401, "body": "{}"})
    if source == "environment":
        monkeypatch.setenv("ORVALIS_API_KEY", SECRET_KEY)
        connect, path = (lambda: vantrel.Client.from_env(config)), None
    elif source == "dotenv":
        path = write_env(tmp_path, {"ORVALIS_API_KEY": SECRET_KEY})
        connect = lambda: vantrel.Client(vantrel.Credentials.from_dotenv(path), config)  # noqa: E731
    else:
        connect, path = (lambda: vantrel.Client(api_key=SECRET_KEY, config=config)), None
    text = ("invalid credentials (server returned 401/404) (the API key came from "
            + where(source, "ORVALIS_API_KEY", path, "the api_key argument of Client") + ")")
    return connect, vantrel.InvalidCredentialsError, text


def placeholder_login(source, peers, monkeypatch, tmp_path):
    config, path = config_from(source, peers, monkeypatch, tmp_path, {"ORVALIS_PELLAM_URL": LOGIN_TYPO})
    text = ('auth.pellam_url: host "auth.orvalis-typo.invalid" is a placeholder under .invalid, which never '
            "resolves; the login URL came from " + where(source, "ORVALIS_PELLAM_URL", path, "Config.pellam_url")
            + ": set it to the service's login URL")
    return (lambda: vantrel.Client(api_key="k", config=config)), vantrel.ConfigError, text


def placeholder_market_data(source, peers, monkeypatch, tmp_path):
    config, path = config_from(source, peers, monkeypatch, tmp_path, {"ORVALIS_MARKET_DATA_HOST": MARKET_TYPO})
    text = (f'market_data.host: host "{MARKET_TYPO}" is a placeholder under .invalid, which never resolves; '
            "the host came from " + where(source, "ORVALIS_MARKET_DATA_HOST", path, "Config.market_data_host")
            + ": set it to the service's host")
    return (lambda: vantrel.Client(api_key="k", config=config)), vantrel.ConfigError, text


def unresolved_stream_host(source, peers, monkeypatch, tmp_path):
    config, path = config_from(source, peers, monkeypatch, tmp_path,
                               {"ORVALIS_STREAMING_HOST": STREAM_TYPO, "ORVALIS_STREAMING_PORT": str(STREAM_PORT)})
    config.streaming_connect_timeout_ms = 1000

    def connect():
        client = vantrel.StreamingClient(vantrel.Credentials.from_api_key("k"), config)
        try:
            client.start_streaming(lambda event: None)
        finally:
            client.stop_streaming()

    # The host the user set comes first; the build's own endpoints follow.
    text = (f"IO error: {STREAM_TYPO}:{STREAM_PORT}: could not resolve to any address (the host came from "
            + where(source, "ORVALIS_STREAMING_HOST", path, None) + "); then ")
    return connect, vantrel.NetworkError, text


ROWS = {
    "key-environment": (refused_key, "environment"),
    "key-dotenv": (refused_key, "dotenv"),
    "key-code": (refused_key, "code"),
    "login-url-environment": (placeholder_login, "environment"),
    "login-url-dotenv": (placeholder_login, "dotenv"),
    "login-url-code": (placeholder_login, "code"),
    "market-data-host-environment": (placeholder_market_data, "environment"),
    "market-data-host-dotenv": (placeholder_market_data, "dotenv"),
    "market-data-host-code": (placeholder_market_data, "code"),
    "streaming-host-environment": (unresolved_stream_host, "environment"),
    "streaming-host-dotenv": (unresolved_stream_host, "dotenv"),
}


@pytest.mark.parametrize("row, source", ROWS.values(), ids=ROWS.keys())
def test_a_wrong_value_names_the_setting_to_fix_and_where_it_was_read(trusted_peers, monkeypatch, tmp_path,
                                                                      row, source):
    connect, cls, text = row(source, trusted_peers, monkeypatch, tmp_path)
    with pytest.raises(vantrel.OrvalisError) as info:
        connect()
    assert type(info.value) is cls
    message = str(info.value)
    assert message.startswith(text) if text.endswith("; then ") else message.endswith(text), message
    assert SECRET_KEY not in message and SECRET_KEY not in repr(info.value)
    # The key is the login's to refuse; the hosts are refused before it.
    expected_logins = 1 if row is refused_key else 0
    assert len(trusted_peers.login_requests()) == expected_logins



# (the .env file's wrong setting, the refusal's end), for the command line
COMMAND_LINE = {
    "login-url": ({"ORVALIS_PELLAM_URL": LOGIN_TYPO}, "the login URL came from ORVALIS_PELLAM_URL, read from {}: "
                  "set it to the service's login URL"),
    "market-data-host": ({"ORVALIS_PELLAM_URL": "https://127.0.0.1:1/login", "ORVALIS_MARKET_DATA_HOST": MARKET_TYPO},
                         "the host came from ORVALIS_MARKET_DATA_HOST, read from {}: set it to the service's host"),
}


@pytest.mark.parametrize("values, ending", COMMAND_LINE.values(), ids=COMMAND_LINE.keys())
def test_the_command_line_names_the_env_file_a_wrong_host_was_read_from(tmp_path, values, ending):
    # The store's processes make their Config afresh from its settings: the
    # file must still be what the refusal names, not a property.
    path = write_env(tmp_path, {"ORVALIS_API_KEY": SECRET_KEY, **values})
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVALIS_")}
    done = subprocess.run([sys.executable, "-m", "vantrel", "backfill", str(tmp_path / "store"), "stock_history_trade",
                           "--symbols", "AAPL", "--dates", "2024-01-02", "--env-file", path],
                          capture_output=True, text=True, env=env, timeout=120)
    # A ConfigError: the command's usage status, as before.
    assert done.returncode == 2, done.stderr
    lines = done.stderr.strip().splitlines()
    assert lines and lines[-1].endswith(ending.format(path)), done.stderr
    assert SECRET_KEY not in done.stderr + done.stdout
