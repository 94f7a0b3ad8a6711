"""Credentials: the seven constructors, their errors and the hidden repr.

How the stored e-mail, password and key are normalised shows on the wire:
the client tests check it as the login peer receives it.
"""
import copy
import os
import pickle
from pathlib import Path

import pytest

import vantrel

C = vantrel.Credentials
# What a credential holds is shown, never a value of it.
LOGIN = "Credentials(email=<redacted>)"
KEY = "Credentials(api_key=<redacted>)"
KEY_WITH_EMAIL = "Credentials(email=<redacted>, api_key=<redacted>)"
MISSING_DOTENV = ".env file {}: must define ORVALIS_API_KEY, or both ORVALIS_EMAIL and ORVALIS_PASSWORD"


@pytest.fixture(autouse=True)
def no_orvalis_env(monkeypatch):
    for key in list(os.environ):
        if key.startswith("ORVALIS_"):
            monkeypatch.delenv(key)


def write(tmp_path, name, data):
    path = tmp_path / name
    (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
    return str(path)


@pytest.mark.parametrize("make, shown", [
    (lambda: C("  User@Example.COM ", "  secret  "), LOGIN),
    (lambda: C(email="a@b.c", password="pw"), LOGIN),
    (lambda: C(password="pw", email="a@b.c"), LOGIN),
    (lambda: C("", ""), LOGIN),
    (lambda: C.from_api_key("  key-123  "), KEY),
    (lambda: C.from_api_key(""), KEY),
    (lambda: C.from_api_key_with_email("A@B.C", "key"), KEY_WITH_EMAIL),
    # A blank e-mail is dropped: a plain key.
    (lambda: C.from_api_key_with_email("   ", "key"), KEY),
    (lambda: C("ÄÖ@ÉXAMPLE.com", "pässwörd"), LOGIN),
], ids=["email-password", "keywords", "keywords-reversed", "empty", "api-key", "empty-key", "key-with-email",
        "key-with-blank-email", "non-ascii"])
def test_constructors_accept_and_hide_everything(make, shown):
    creds = make()
    assert isinstance(creds, C)
    assert repr(creds) == shown
    assert str(creds) == shown


def test_the_secret_stays_out_of_every_text_form():
    creds = C("someone@example.com", "hunter2-password")
    texts = [repr(creds), str(creds), format(creds, "")]
    assert not any("hunter2" in t or "someone" in t for t in texts)


def test_no_properties_no_copies_no_pickling():
    creds = C.from_api_key("secret-key")
    public = {name for name in dir(creds) if not name.startswith("_")}
    assert public == {"from_api_key", "from_api_key_with_email", "from_env", "from_file", "from_env_or_file",
                      "from_dotenv"}
    with pytest.raises(TypeError):
        pickle.dumps(creds)
    with pytest.raises(TypeError):
        copy.copy(creds)


def test_callers_strings_are_left_as_they_are():
    password = "".join(["  pass", "word  "])
    key = "".join(["  ke", "y  "])
    C("a@b.c", password)
    C.from_api_key(key)
    assert (password, key) == ("  password  ", "  key  ")


@pytest.mark.parametrize("call, argument", [
    (lambda: C(b"a@b.c", "pw"), "email"),
    (lambda: C("a@b.c", b"pw"), "password"),
    (lambda: C("a@b.c", 5), "password"),
    (lambda: C(None, "pw"), "email"),
    (lambda: C.from_api_key(b"key"), "api_key"),
    (lambda: C.from_api_key(1234), "api_key"),
    (lambda: C.from_api_key_with_email(b"a@b.c", "key"), "email"),
    (lambda: C.from_api_key_with_email("a@b.c", None), "api_key"),
    (lambda: C.from_file(Path("creds.txt")), "path"),
    (lambda: C.from_env_or_file(Path("creds.txt")), "path"),
    (lambda: C.from_dotenv(b".env"), "path"),
])
def test_non_str_arguments(call, argument):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{argument}'"]


@pytest.mark.parametrize("call", [lambda: C("a@b.c"), lambda: C(), lambda: C.from_api_key(),
                                  lambda: C.from_file(), lambda: C("a", "b", "c")])
def test_missing_or_extra_arguments(call):
    with pytest.raises(TypeError):
        call()


# --- from_env --------------------------------------------------------------


@pytest.mark.parametrize("value, message", [
    (None, "ORVALIS_API_KEY is not set in the environment"),
    ("", "ORVALIS_API_KEY is set but empty"),
    ("   \t ", "ORVALIS_API_KEY is set but empty"),
])
def test_from_env_errors(monkeypatch, value, message):
    if value is not None:
        monkeypatch.setenv("ORVALIS_API_KEY", value)
    with pytest.raises(vantrel.InvalidParameterError) as info:
        C.from_env()
    assert message in str(info.value)
    assert "api_key_from_env" in str(info.value)


def test_from_env_reads_a_padded_key(monkeypatch):
    monkeypatch.setenv("ORVALIS_API_KEY", "  key-from-env  ")
    assert repr(C.from_env()) == KEY


def test_from_env_reads_the_variable_when_called(monkeypatch):
    with pytest.raises(vantrel.InvalidParameterError):
        C.from_env()
    monkeypatch.setenv("ORVALIS_API_KEY", "now-set")
    C.from_env()


# --- from_file and from_env_or_file ------------------------------------------


GOOD_FILES = {
    "plain": "user@example.com\npassword\n",
    "windows": "user@example.com\r\npassword\r\n",
    "no-final-newline": "user@example.com\npassword",
    "third-line-ignored": "user@example.com\npassword\nanything else\n",
    "padded": "  User@Example.com  \n  password  \n",
}


@pytest.mark.parametrize("text", GOOD_FILES.values(), ids=GOOD_FILES.keys())
@pytest.mark.parametrize("ctor", [C.from_file, C.from_env_or_file], ids=["from_file", "from_env_or_file"])
def test_credentials_files(tmp_path, ctor, text):
    assert repr(ctor(write(tmp_path, "creds.txt", text))) == LOGIN


# Each error of a file's contents names the file as the call was given it
# ({}), whatever the file is called, in its own class.
BAD_FILES = [
    ("empty", "", vantrel.InvalidCredentialsError,
     "credentials file {}: must contain at least 2 lines (email + password), got 0"),
    ("one-line", "user@example.com\n", vantrel.InvalidCredentialsError,
     "credentials file {}: must contain at least 2 lines (email + password), got 1"),
    ("both-blank", "   \n  \n", vantrel.InvalidCredentialsError, "credentials file {}: email (line 1) is empty"),
    ("no-email", "\npassword\n", vantrel.InvalidCredentialsError, "credentials file {}: email (line 1) is empty"),
    ("no-password", "user@example.com\n \n", vantrel.InvalidCredentialsError,
     "credentials file {}: password (line 2) is empty"),
    ("not-utf8", b"user@example.com\n\xff\xfe\n", vantrel.ConfigError, "failed to read credentials file {}: "),
]


def given_path(tmp_path, monkeypatch, given, name, data):
    """A file written in tmp_path, as a call is given it: its absolute path,
    or its name relative to the working folder."""
    path = write(tmp_path, name, data)
    if given == "relative":
        monkeypatch.chdir(tmp_path)
        return name
    return path


@pytest.mark.parametrize("given", ["absolute", "relative"])
@pytest.mark.parametrize("name, data, exc, message", BAD_FILES, ids=[b[0] for b in BAD_FILES])
@pytest.mark.parametrize("ctor", [C.from_file, C.from_env_or_file], ids=["from_file", "from_env_or_file"])
def test_bad_credentials_files(tmp_path, monkeypatch, ctor, name, data, exc, message, given):
    path = given_path(tmp_path, monkeypatch, given, "account.txt", data)
    with pytest.raises(exc) as info:
        ctor(path)
    assert type(info.value) is exc
    assert message.format(path) in str(info.value)


@pytest.mark.parametrize("ctor", [C.from_file, C.from_env_or_file], ids=["from_file", "from_env_or_file"])
def test_missing_credentials_file(tmp_path, ctor):
    path = str(tmp_path / "missing.txt")
    with pytest.raises(vantrel.ConfigError) as info:
        ctor(path)
    assert f"failed to read credentials file {path}: " in str(info.value)


def test_from_env_or_file_prefers_a_usable_key(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVALIS_API_KEY", " key ")
    assert repr(C.from_env_or_file(str(tmp_path / "missing.txt"))) == KEY


def test_from_env_or_file_falls_back_on_a_blank_key(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVALIS_API_KEY", "   ")
    with pytest.raises(vantrel.ConfigError, match="failed to read credentials file"):
        C.from_env_or_file(str(tmp_path / "missing.txt"))


# --- from_dotenv -------------------------------------------------------------


# A key, where the file has one, is used alone.
GOOD_DOTENV = {
    "key-and-login": ("ORVALIS_API_KEY=key\nORVALIS_EMAIL=a@b.c\nORVALIS_PASSWORD=pw\n", KEY),
    "blank-key-falls-through": ("ORVALIS_API_KEY=   \nORVALIS_EMAIL=a@b.c\nORVALIS_PASSWORD=pw\n", LOGIN),
    "login-only": ("export ORVALIS_EMAIL = 'A@B.C'\n# comment\nORVALIS_PASSWORD=\"pw\"\n", LOGIN),
    "key-only": ("ORVALIS_API_KEY=\"  key  \"\n", KEY),
    "last-duplicate-wins": ("ORVALIS_API_KEY=\nORVALIS_API_KEY=key\n", KEY),
}


@pytest.mark.parametrize("text, shown", GOOD_DOTENV.values(), ids=GOOD_DOTENV.keys())
def test_dotenv_files(tmp_path, text, shown):
    assert repr(C.from_dotenv(write(tmp_path, ".env", text))) == shown


@pytest.mark.parametrize("text", [
    "ORVALIS_EMAIL=a@b.c\n",
    "ORVALIS_PASSWORD=pw\n",
    "ORVALIS_API_KEY=\nORVALIS_EMAIL=a@b.c\nORVALIS_PASSWORD= \n",
    "# ORVALIS_API_KEY=key\n",
    "",
], ids=["email-only", "password-only", "all-blank", "commented", "empty"])
@pytest.mark.parametrize("given", ["absolute", "relative"])
def test_dotenv_files_without_a_credential(tmp_path, monkeypatch, text, given):
    path = given_path(tmp_path, monkeypatch, given, "team.env", text)
    with pytest.raises(vantrel.InvalidCredentialsError) as info:
        C.from_dotenv(path)
    assert type(info.value) is vantrel.InvalidCredentialsError
    assert MISSING_DOTENV.format(path) in str(info.value)


def test_dotenv_ignores_the_process_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVALIS_API_KEY", "from-process")
    with pytest.raises(vantrel.InvalidCredentialsError):
        C.from_dotenv(write(tmp_path, ".env", "ORVALIS_EMAIL=a@b.c\n"))


def test_missing_dotenv_file(tmp_path):
    path = str(tmp_path / "missing.env")
    with pytest.raises(vantrel.ConfigError) as info:
        C.from_dotenv(path)
    assert f"failed to read .env file {path}: " in str(info.value)


def test_one_dotenv_file_serves_config_and_credentials(tmp_path):
    path = write(tmp_path, ".env", "ORVALIS_API_KEY=key\nORVALIS_STREAMING_TYPE=DEV\n")
    assert repr(C.from_dotenv(path)) == KEY
    assert vantrel.Config.from_dotenv(path).streaming_environment == "DEV"
