"""The `vantrel` command line as users run it, `python -m vantrel ...` in a
child process, against the stand-ins (each child trusts their authorities
through a sitecustomize of the tests' own): a backfill, its failed partition
listed, its resume and the store's status (a partition missing too); a dry
run; a range of a weekend, with nothing to do; today and yesterday, New
York's, in --dates, and on a weekend, asking for nothing; the symbols of an
@FILE, its lines starting with "#" left out; a holiday, named once rather
than as each symbol's, and symbols that have no rows on any day named
rather than their days; a flag --param on the wire, a day's checked before
the run; a value every partition fails on, said once; the library's errors
under --quiet;
a fixed parameter the dataset's record does not hold; a first backfill
whose every partition a value failed, which leaves no dataset to hold the
corrected one; a daily job's status
once a symbol leaves it, and the partitions it counts missing; a ROOT that
is a dataset's folder or one inside it, and one that does not exist; Ctrl-C
and SIGTERM (real signals, a second one as the first's clean-up runs) in the
middle of a backfill; its progress bar on a terminal
(a pseudo-terminal) and none elsewhere; a reader that closed the pipe
(stdout buffered, as a user's is);
--dask on a cluster whose workers have the credentials, and on one whose
workers cannot open the store; a day's flat file as Parquet and as JSON
lines, of each pair served, and the pairs named as the command takes
them; the methods a backfill takes; the usage errors; output that fits 80
columns; the console script's entry; and no secret (the API key, a storage
option's) in any output."""
import contextlib
import json
import os
import re
import secrets
import signal
import subprocess
import sys
import threading
import tomllib
from importlib import import_module
from pathlib import Path

import pytest

import vantrel
from vantrel import _cli, _endpoints, _progress
from vantrel._store import day as _store_day

import flatfile_blob
import mounts
from flatfiles_stand_in import file_size_limit
from stand_ins import copy_terminal, pseudo_terminal
from strave_stand_in import wait_until

ROOT = Path(__file__).resolve().parents[2]
WAIT = 60  # seconds; only against hangs
sys.path.insert(0, str(ROOT / "codegen"))
import flatfile_table  # noqa: E402

# The pairs the flat-file service serves, from the table that says so, and
# how the command names them.
SERVED = [(sec, req) for _, sec, req, _ in flatfile_table.SERVED]
SERVED_SHOWN = ", ".join(f"{sec} {req}" for sec, req in SERVED)

KEY = "cli-test-key-" + secrets.token_hex(12)
STORAGE_SECRET = "cli-test-storage-secret-" + secrets.token_hex(12)
SECRETS = (KEY, STORAGE_SECRET)
METHOD = "stock_history_trade"
REFUSED = "MSFT 2024-01-03: SubscriptionError: gRPC status PermissionDenied: held back"

# Every child, a Dask worker too, trusts the stand-ins' authorities (and the
# flat-file stand-in's pin when named), quietly: the hooks' WARN would be
# one more line on the stderr the tests read.
SITECUSTOMIZE = """
import logging, os, sys
if os.environ.get("TEST_MISSING_MODULES"):
    # Packages this environment lacks, as a venv without an extra lacks them.
    for name in os.environ["TEST_MISSING_MODULES"].split(","):
        sys.modules[name] = None
if os.environ.get("TEST_TRUST_PEM"):
    trust = logging.getLogger("vantrel.util.trust")
    trust.addHandler(logging.NullHandler())
    trust.propagate = False
    import vantrel
    vantrel._testing.trust_extra_roots(open(os.environ["TEST_TRUST_PEM"]).read())
    if os.environ.get("TEST_FLATFILE_PIN"):
        vantrel._testing.trust_flatfile_pin(os.environ["TEST_FLATFILE_ENDPOINTS"].split(","),
                                            os.environ["TEST_FLATFILE_PIN"])
if os.environ.get("TEST_LOG_IN_RUN"):
    # Records of the library's, through its own bridge, as a run begins.
    import vantrel
    import vantrel.store

    backfill = vantrel.store.backfill

    def logging_backfill(*args, **kwargs):
        for level in os.environ["TEST_LOG_IN_RUN"].split(","):
            vantrel._testing.emit_log(level, "vantrel::test::cli", f"a record at {level}")
        return backfill(*args, **kwargs)

    vantrel.store.backfill = logging_backfill
if os.environ.get("TEST_DRIVER_ONLY_PROTOCOL"):
    # The local disk under a protocol of the command's own, which the
    # workers lack, as a worker without s3fs lacks s3://.
    import fsspec
    from fsspec.implementations.local import LocalFileSystem

    class DriverOnly(LocalFileSystem):
        protocol = (os.environ["TEST_DRIVER_ONLY_PROTOCOL"],)

    fsspec.register_implementation(DriverOnly.protocol[0], DriverOnly)
"""


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli-site")
    (folder / "sitecustomize.py").write_text(SITECUSTOMIZE, encoding="utf-8")
    return folder


@pytest.fixture
def env(peers, site):
    """A user's environment reaching the stand-ins: the ORVALIS_* settings
    and the API key, nothing else of ours. PYTHONUNBUFFERED, which CI
    machines set, is left out: a user's stdout is buffered, and what its
    buffer holds at the end meets a closed pipe only then."""
    out = {k: v for k, v in os.environ.items()
           if not k.startswith(("ORVALIS_", "TEST_")) and k != "PYTHONUNBUFFERED"}
    out.update(peers.env(), ORVALIS_API_KEY=KEY, TEST_TRUST_PEM=peers.ca_bundle,
               PYTHONPATH=os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")])))
    return out


def no_secret(*texts):
    for text in texts:
        for secret in SECRETS:
            assert secret not in text, "a secret reached the output"


def vantrel_cli(env, *args, cwd):
    """`python -m vantrel ARGS` run to its end: (exit status, stdout,
    stderr), with no secret and no traceback in either."""
    done = subprocess.run([sys.executable, "-m", "vantrel", *map(str, args)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=WAIT)
    no_secret(done.stdout, done.stderr)
    assert "Traceback" not in done.stderr, done.stderr
    return done.returncode, done.stdout, done.stderr


def vantrel_cli_on_a_terminal(env, *args, cwd, columns=80):
    """`python -m vantrel ARGS` run to its end with stderr a pseudo-terminal
    of `columns` columns (without output processing, so what it shows is
    what the child wrote) and stdout a pipe: (exit status, stdout, what the
    terminal showed)."""
    master, terminal = pseudo_terminal(columns)
    shown = bytearray()
    try:
        child = subprocess.Popen([sys.executable, "-m", "vantrel", *map(str, args)], env=env, cwd=cwd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal, text=True)
    finally:
        os.close(terminal)
    # Until the child, the last holder of the terminal's side, ends.
    reader = threading.Thread(target=copy_terminal, args=(master, shown.extend), daemon=True)
    reader.start()
    try:
        out, _ = child.communicate(timeout=WAIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        reader.join(WAIT)
        os.close(master)
    err = shown.decode()
    no_secret(out, err)
    assert "Traceback" not in err, err
    return child.returncode, out, err


# A backfill's summary: the counts that are not 0 (fetched always), then the
# rows and bytes written as its bar shows them, and the seconds.
SUMMARY = re.compile(r"(?P<counts>fetched \d+(?:, (?:skipped|empty|failed|not over) \d+)*); "
                     r"(?P<written>(?P<rows>[\d,]+) rows, \d+(?:\.\d)? (?:B|KiB|MiB|GiB)) in \d+\.\d s")


def summary(out):
    """The summary that is the first line of `out`: ({count's name: count},
    its rows, the rows and bytes as it shows them)."""
    line = out.split("\n", 1)[0]
    found = SUMMARY.fullmatch(line)
    assert found, out
    counts = {name: int(n) for name, _, n in (item.rpartition(" ") for item in found["counts"].split(", "))}
    return counts, int(found["rows"].replace(",", "")), found["written"]


def written_on_disk(root):
    """The dataset's rows and the bytes of its files, as a bar shows them."""
    return _progress.written(dataset_rows(root), sum(p.stat().st_size for p in (root / METHOD).rglob("*.parquet")))


def last_line(stderr):
    """The stderr line after the progress bar's (which ends with a newline)."""
    return stderr.rstrip("\n").rsplit("\n", 1)[-1]


def trades(peers):
    return [(r["query"]["params"]["symbol"], r["query"]["params"]["date"])
            for r in peers.requests("GetStockHistoryTrade")]


def dataset_rows(root):
    import pyarrow.dataset as ds

    return ds.dataset(str(root / METHOD), format="parquet", partitioning="hive").count_rows()


# ------------------------------------------------------------ the entries

def test_python_m_vantrel_and_the_console_script_s_entry_run_the_command_line(env, tmp_path):
    status, out, err = vantrel_cli(env, "--help", cwd=tmp_path)
    assert status == 0 and err == "", err
    assert re.search(r"^usage: vantrel ", out, re.M) and all(c in out for c in ("backfill", "flatfile", "status",
                                                                               "methods")), out
    # What the console script pyproject.toml declares runs, as the script
    # the installers write does: sys.exit(entry()).
    entry = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["scripts"]["vantrel"]
    module, _, name = entry.partition(":")
    assert getattr(import_module(module), name) is _cli.main
    program = (f"import sys\nfrom {module} import {name}\nsys.argv[0] = 'vantrel'\nsys.exit({name}())\n")
    done = subprocess.run([sys.executable, "-c", program, "backfill", "--help"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: vantrel backfill ROOT METHOD --symbols SYMBOLS --dates DATES"), done.stdout


@pytest.mark.parametrize("command", ["backfill", "flatfile", "status", "methods"])
def test_each_command_has_its_help(command, capsys):
    assert _cli.main([command, "--help"]) == 0
    out, err = capsys.readouterr()
    assert out.startswith(f"usage: vantrel {command}") and "--help" in out and err == "", out


# A command whose reader closes the pipe before reading (`| head -0`, or
# `| head -1` once the rest comes): what stdout misses is no failure, and
# the run's own status stands.
CLOSED = {
    "methods": (["methods"], 0, []),
    "help": (["backfill", "--help"], 0, []),
    "backfill": (["backfill", "{root}", METHOD, "--symbols", "AAPL,MSFT", "--dates", "2024-01-02:2024-01-03"], 0,
                 []),
    "backfill-failed": (["backfill", "{root}", METHOD, "--symbols", "AAPL,MSFT", "--dates", "2024-01-02:2024-01-03"],
                        1, [f"vantrel backfill: failed: {REFUSED}"]),
}


@pytest.mark.parametrize("argv, status, said", CLOSED.values(), ids=CLOSED)
def test_a_reader_that_closed_the_pipe_leaves_the_exit_status_as_the_run_ends(peers, env, tmp_path, argv, status,
                                                                               said):
    if status:
        peers.script("GetStockHistoryTrade", {"status": 7, "message": "held back",
                                              "when": {"symbol": "MSFT", "date": "20240103"}})
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run([sys.executable, "-m", "vantrel", *(a.format(root=tmp_path / "store") for a in argv)],
                              env=env, cwd=tmp_path, stdout=writer, stderr=subprocess.PIPE, text=True, timeout=WAIT)
    finally:
        os.close(writer)
    no_secret(done.stderr)
    assert (done.returncode, done.stderr.splitlines()) == (status, said), done.stderr
    if argv[0] == "backfill" and len(argv) > 2:
        assert dataset_rows(tmp_path / "store") > 0


# ------------------------------------------------------------ usage errors

DAY_ARGS = ["--symbols", "AAPL", "--dates", "2024-01-02"]
BACKFILL = ["backfill", "{root}", METHOD, *DAY_ARGS]


def backfill_dates(dates):
    return ["backfill", "{root}", METHOD, "--symbols", "AAPL", "--dates", dates]


DATE_FORMS = ("a day is YYYY-MM-DD, YYYYMMDD, today or yesterday (New York's), several comma-separated, or a range "
              "START:END (to today without END)")
SYMBOL_FORMS = "--symbols takes them comma-separated (AAPL,MSFT) or from @FILE"

USAGE_ERRORS = {
    "no-command": ([], "vantrel: a command is required: backfill, flatfile, status, methods"),
    "unknown-command": (["bakfill", "x"], "vantrel: not a command (the argument is not shown)"),
    "option-before-command": (["--api-key", KEY, "backfill"],
                              "vantrel: an option before the command (the argument is not shown)"),
    "unknown-method": (["backfill", "{root}", "stock_history_nope", *DAY_ARGS],
                       "vantrel backfill: method: 'stock_history_nope' is not a market-data method that returns ticks"),
    "method-without-symbol-and-day": (["backfill", "{root}", "stock_snapshot_trade", *DAY_ARGS],
                                      "vantrel backfill: method: stock_snapshot_trade does not take one symbol and a "
                                      "day"),
    "unknown-parameter": (BACKFILL + ["--param", "nope=1"], f"vantrel backfill: nope: not a parameter of {METHOD}"),
    "partition-parameter": (BACKFILL + ["--param", "date=20240102"], "vantrel backfill: date: set by each partition"),
    "progress-parameter": (BACKFILL + ["--param", "progress=true"],
                           "vantrel backfill: progress: the command shows its own progress bar"),
    "parameter-not-of-its-kind": (BACKFILL + ["--param", "timeout_ms=soon"],
                                  "vantrel backfill: --param timeout_ms: expected an integer (the value is not shown)"),
    "parameter-twice": (BACKFILL + ["--param", "venue=nqb", "--param", "venue=utp_cta"],
                        "vantrel backfill: --param venue: given twice"),
    "parameter-without-equals": (BACKFILL + ["--param", KEY],
                                 "vantrel backfill: --param: expected NAME=VALUE (the argument is not shown)"),
    "storage-option-without-equals": (BACKFILL + ["--storage-option", KEY],
                                      "vantrel backfill: --storage-option: expected KEY=VALUE"),
    "range-backwards": (backfill_dates("2024-01-05:2024-01-02"),
                        "vantrel backfill: dates: the range ends (20240102) before it starts (20240105)"),
    "not-a-day": (backfill_dates("2024-01-02,2024-13-01"), "vantrel backfill: dates: '2024-13-01' is not a day"),
    "missing-dates": (["backfill", "{root}", METHOD, "--symbols", "AAPL"],
                      "vantrel backfill: the following arguments are required: --dates (see vantrel backfill --help)"),
    "unreadable-env-file": (BACKFILL + ["--env-file", "{root}/missing.env"],
                            "vantrel backfill: configuration error (config file I/O"),
    # The error's text, a path of the user's with a newline in it included,
    # is one line.
    "env-file-with-a-newline-in-its-path": (BACKFILL + ["--env-file", "{root}/team\nmissing.env"],
                                            "vantrel backfill: configuration error (config file I/O: failed to read "
                                            ".env file {root}/team missing.env: "),
    "env-file-without-credentials": (BACKFILL + ["--env-file", "{root}/no-key.env"],
                                     "vantrel backfill: --env-file: Authentication error (InvalidCredentials): .env "
                                     "file {root}/no-key.env: must define ORVALIS_API_KEY"),
    # An unknown option's value, given any way, is never repeated.
    "unknown-option-and-value": (BACKFILL + ["--api-key", KEY],
                                 "vantrel backfill: unrecognized option: --api-key; 1 argument too many (not shown)"),
    "unknown-option-equals-value": (BACKFILL + [f"--api-key={KEY}"],
                                    "vantrel backfill: unrecognized option: --api-key (see vantrel backfill --help)"),
    "unknown-short-option-attached-value": (BACKFILL + [f"-k{KEY}"], "vantrel backfill: unrecognized option: -k (see"),
    "flatfile-extension": (["flatfile", "STOCK", "EOD", "2024-01-02", "-o", "{root}/day.txt"],
                           "vantrel flatfile: -o: FILE ends in none of .csv, .jsonl, .json, .html, .parquet"),
    "flatfile-date": (["flatfile", "STOCK", "EOD", "2024-02-30", "-o", "{root}/day.csv"],
                      "vantrel flatfile: DATE: not a day (YYYY-MM-DD or YYYYMMDD)"),
    "flatfile-sec-type": (["flatfile", "BOND", "EOD", "2024-01-02", "-o", "{root}/day.csv"],
                          "vantrel flatfile: sec_type: 'BOND' is not one of STOCK, OPTION, INDEX"),
    "flatfile-pair-not-served": (["flatfile", "INDEX", "TRADE_QUOTE", "2024-01-02", "-o", "{root}/day.csv"],
                                 "vantrel flatfile: sec_type, req_type: INDEX TRADE_QUOTE is not served; served: "),
    "methods-unknown-method": (["methods", "stock_history_nope"],
                               "vantrel methods: method: 'stock_history_nope' is not a market-data method"),
    # What to fix, said: the nearest methods, the method's parameters, the
    # form of a range, of a day, of the symbols.
    "unknown-method-names-the-nearest": (["backfill", "{root}", "stock_histroy_trade", *DAY_ARGS],
                                         "vantrel backfill: method: 'stock_histroy_trade' is not a market-data method "
                                         "that returns ticks; nearest: stock_history_trade, stock_history_trade_quote, "
                                         "stock_history_quote (see vantrel methods)\n"),
    "unknown-parameter-lists-the-method-s": (BACKFILL + ["--param", "interval=1m"],
                                             f"vantrel backfill: interval: not a parameter of {METHOD}; its "
                                             "parameters: start_time, end_time, venue, timeout_ms\n"),
    "range-with-two-dots": (backfill_dates("2024-01-02..2024-01-05"),
                            "vantrel backfill: dates: a range is START:END, not START..END\n"),
    "not-a-day-names-the-forms": (backfill_dates("2024-01-02:tomorrow"),
                                  f"vantrel backfill: dates: 'tomorrow' is not a day; {DATE_FORMS}\n"),
    "range-without-start": (backfill_dates(":2024-01-05"),
                            f"vantrel backfill: dates: a range START:END needs its START; {DATE_FORMS}\n"),
    "symbol-with-a-space": (["backfill", "{root}", METHOD, "--symbols", "AAPL MSFT", "--dates", "2024-01-02"],
                            f"vantrel backfill: symbols: 'AAPL MSFT' holds whitespace or a control character; "
                            f"{SYMBOL_FORMS}\n"),
    "symbols-with-control-characters": (["backfill", "{root}", METHOD, "--symbols", "AAPL,MS\x1b[2JFT,QQQ\x00",
                                         "--dates", "2024-01-02"],
                                        "vantrel backfill: symbols: 'MS\\x1b[2JFT', 'QQQ\\x00' hold whitespace or a "
                                        f"control character; {SYMBOL_FORMS}\n"),
    # The argument after --symbols' own is not shown: it may be a secret.
    "symbols-as-two-arguments": (["backfill", "{root}", METHOD, "--symbols", "AAPL", KEY, "--dates", "2024-01-02"],
                                 "vantrel backfill: 1 argument too many (not shown); --symbols takes one argument, "
                                 "its symbols comma-separated (AAPL,MSFT) (see vantrel backfill --help)\n"),
    "days-as-two-arguments": (["backfill", "{root}", METHOD, "--symbols", "AAPL", "--dates", "2024-01-02",
                               "2024-01-03"],
                              "vantrel backfill: 1 argument too many (not shown); --dates takes one argument, its "
                              "days comma-separated or a range START:END (see vantrel backfill --help)\n"),
    # A flag takes true or false only: the text of any other would be
    # true as Python's bool of it.
    "flag-parameter-not-a-flag": (["backfill", "{root}", "stock_history_trade_quote", *DAY_ARGS,
                                   "--param", f"exclusive={KEY}"],
                                  "vantrel backfill: --param exclusive: expected true or false (yes or no, 1 or 0; "
                                  "the value is not shown)\n"),
    # A method's required parameter, of each kind, is refused before the
    # dataset's lock and record, which would hold the dataset to its absence.
    "required-date-parameter": (["backfill", "{root}", "option_history_trade", *DAY_ARGS],
                                "vantrel backfill: expiration: required by option_history_trade: give --param "
                                "expiration=DATE (see vantrel methods option_history_trade)\n"),
    "required-time-parameter": (["backfill", "{root}", "stock_at_time_trade", *DAY_ARGS, "--param", "venue=nqb"],
                                "vantrel backfill: time_of_day: required by stock_at_time_trade: give --param "
                                "time_of_day=TIME (see vantrel methods stock_at_time_trade)\n"),
    # A day's parameter is checked before the run, as a number's is: each
    # partition would fail on it.
    "date-parameter-not-a-day": (["backfill", "{root}", "option_history_trade", *DAY_ARGS, "--param",
                                  "expiration=2024011", "--param", "right=C"],
                                 "vantrel backfill: --param expiration: expected a day, YYYY-MM-DD or YYYYMMDD (the "
                                 "value is not shown)\n"),
    "required-parameters-in-a-dry-run": (["backfill", "{root}", "option_at_time_trade", *DAY_ARGS, "--dry-run"],
                                         "vantrel backfill: expiration, time_of_day: required by option_at_time_trade: "
                                         "give --param expiration=DATE --param time_of_day=TIME (see vantrel methods "
                                         "option_at_time_trade)\n"),
}


@pytest.mark.parametrize("argv, message", USAGE_ERRORS.values(), ids=USAGE_ERRORS)
def test_a_usage_error_is_one_line_and_exit_status_2_before_anything_is_sent(argv, message, peers, monkeypatch,
                                                                             tmp_path, capsys):
    for name, value in {**peers.env(), "ORVALIS_API_KEY": KEY}.items():
        monkeypatch.setenv(name, value)
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "no-key.env").write_text("ORVALIS_CLIENT_TYPE=cli-test\n", encoding="ascii")
    root = str(tmp_path / "store")
    assert _cli.main([item.format(root=root) for item in argv]) == 2
    out, err = capsys.readouterr()
    no_secret(out, err)
    assert out == "" and err.count("\n") == 1 and err.startswith(message.format(root=root)), err
    # Said for a shell's user: no Python type.
    assert "datetime" not in err and "tuple" not in err, err
    assert peers.requests() == [] and peers.login_requests() == []
    # Nothing is left in the store: no lock, no record.
    assert os.listdir(root) == ["no-key.env"]


def test_a_usage_error_exits_2_from_the_process_without_its_value(env, tmp_path):
    status, out, err = vantrel_cli(env, "status", tmp_path, "--token", KEY, cwd=tmp_path)
    assert (status, out) == (2, "")
    assert err == "vantrel status: unrecognized option: --token; 1 argument too many (not shown) " \
                  "(see vantrel status --help)\n", err


# A command that needs a package the environment lacks says which, on one
# line as its other errors are (the command's name, then the message, no
# Python type before it), and exits 1 before it logs in. Only the line's
# start is fixed here: the command to install the package follows.
MISSING_EXTRAS = {
    "dask": (["backfill", "{root}", METHOD, *DAY_ARGS, "--dask", "tcp://127.0.0.1:9"], "distributed",
             "vantrel backfill: --dask needs distributed"),
    "parquet": (["flatfile", "STOCK", "EOD", "2024-01-02", "-o", "{root}/day.parquet"], "pyarrow",
                "vantrel flatfile: writing .parquet needs pyarrow"),
}


@pytest.mark.parametrize("argv, missing, said", MISSING_EXTRAS.values(), ids=MISSING_EXTRAS)
def test_a_missing_extra_is_one_line_of_the_command_s_own_and_exit_status_1(peers, env, tmp_path, argv, missing,
                                                                             said):
    status, out, err = vantrel_cli({**env, "TEST_MISSING_MODULES": missing}, *(a.format(root=tmp_path) for a in argv),
                                   cwd=tmp_path)
    assert (status, out) == (1, ""), err
    assert err.count("\n") == 1 and err.startswith(said), err
    assert "ImportError" not in err and "ModuleNotFoundError" not in err, err
    assert peers.requests() == [] and peers.login_requests() == []
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def in_process(trusted_peers, monkeypatch):
    """This process, as the command's environment, reaching the stand-ins:
    for a run whose clock a test sets."""
    for name, value in {**trusted_peers.env(), "ORVALIS_API_KEY": KEY}.items():
        monkeypatch.setenv(name, value)
    return trusted_peers


def at_utc(*when):
    import datetime as dt

    return lambda: dt.datetime(*when, tzinfo=dt.timezone.utc)


@pytest.mark.parametrize("dates, fetched, not_over", [
    ("2024-01-02:today", ["20240102", "20240103"], 1),
    ("2024-01-02:", ["20240102", "20240103"], 1),
    ("yesterday", ["20240103"], 0),
    ("today", [], 1),
    ("yesterday:today", ["20240103"], 1),
    ("20240102:yesterday", ["20240102", "20240103"], 0),
    ("2024-01-02,yesterday,today", ["20240102", "20240103"], 1),
], ids=["range-to-today", "open-end", "yesterday", "today", "yesterday-to-today", "range-to-yesterday", "listed"])
def test_today_and_yesterday_in_dates_are_new_york_s(in_process, monkeypatch, tmp_path, capsys, dates, fetched,
                                                     not_over):
    from vantrel._store import eastern as _store_eastern

    # 22:00 in New York on Thursday, Jan 4, is already Jan 5 in UTC.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 5, 3, 0))
    assert _cli.main(["backfill", str(tmp_path / "store"), METHOD, "--symbols", "AAPL", "--dates", dates]) == 0
    out, err = capsys.readouterr()
    assert sorted(trades(in_process)) == [("AAPL", day) for day in fetched], err
    counts, _, _ = summary(out)
    assert (counts["fetched"], counts.get("not over", 0)) == (len(fetched), not_over), out


@pytest.mark.parametrize("more", [[], ["--dry-run"]], ids=["run", "dry-run"])
def test_a_range_without_a_weekday_is_a_run_with_nothing_to_do(peers, env, tmp_path, more):
    # Sunday's "yesterday to today", as a daily job gives it.
    status, out, err = vantrel_cli(env, "backfill", tmp_path / "store", METHOD, "--symbols", "AAPL", "--dates",
                                   "2026-12-26:2026-12-27", *more, cwd=tmp_path)
    assert (status, out, err) == (0, "nothing to fetch: no weekday from 2026-12-26 to 2026-12-27\n", "")
    assert peers.requests() == [] and peers.login_requests() == []


# 18:30 in New York on Monday, Jan 8, and on Sunday, Jan 7.
MONDAY_EVENING, SUNDAY_EVENING = (2024, 1, 8, 23, 30), (2024, 1, 7, 23, 30)


@pytest.mark.parametrize("clock, dates, more, said, fetched", [
    (MONDAY_EVENING, "yesterday", [], "nothing to fetch: yesterday is a Sunday (2024-01-07)\n", []),
    (MONDAY_EVENING, "yesterday", ["--dry-run"], "nothing to fetch: yesterday is a Sunday (2024-01-07)\n", []),
    (MONDAY_EVENING, "yesterday", ["--quiet"], "", []),
    (SUNDAY_EVENING, "today", [], "nothing to fetch: today is a Sunday (2024-01-07)\n", []),
    (SUNDAY_EVENING, "yesterday,today", [],
     "nothing to fetch: yesterday is a Saturday (2024-01-06), today is a Sunday (2024-01-07)\n", []),
    # Beside a day of the week, a weekend's word leaves that day alone.
    (MONDAY_EVENING, "2024-01-05,yesterday", [], None, ["20240105"]),
    # A day written out is asked for as given, a Sunday too.
    (MONDAY_EVENING, "2024-01-07", [], None, ["20240107"]),
], ids=["monday-s-yesterday", "dry-run", "quiet", "sunday-s-today", "the-weekend-s-words", "beside-a-weekday",
        "a-sunday-written-out"])
def test_a_day_word_on_a_weekend_asks_for_nothing_and_a_day_written_out_stays(in_process, monkeypatch, tmp_path,
                                                                             capsys, clock, dates, more, said,
                                                                             fetched):
    from vantrel._store import eastern as _store_eastern

    # A daily job's --dates yesterday, run on Monday evening: the service
    # has no Sunday, and its empty partition named every symbol.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(*clock))
    assert _cli.main(["backfill", str(tmp_path / "store"), METHOD, "--symbols", "AAPL,MSFT", "--dates", dates,
                      *more]) == 0
    out, err = capsys.readouterr()
    assert err == "", err
    assert sorted(trades(in_process)) == sorted((symbol, day) for symbol in ("AAPL", "MSFT") for day in fetched)
    if said is not None:
        assert out == said
        assert in_process.login_requests() == []
    else:
        assert summary(out)[0] == {"fetched": 2 * len(fetched)} and out.count("\n") == 1, out


def test_symbols_come_from_the_file_an_at_sign_names(peers, env, tmp_path):
    listed = tmp_path / "symbols.txt"
    # One a line or comma-separated, blank lines and spaces around ignored.
    listed.write_text("AAPL\n\n  MSFT , QQQ\r\n\n", encoding="utf-8")
    status, out, err = vantrel_cli(env, "backfill", tmp_path / "store", METHOD, "--symbols", f"@{listed}", "--dates",
                                   "2024-01-02", cwd=tmp_path)
    assert status == 0 and summary(out)[0] == {"fetched": 3}, (out, err)
    assert sorted(trades(peers)) == [("AAPL", "20240102"), ("MSFT", "20240102"), ("QQQ", "20240102")]


def test_a_symbols_file_s_lines_starting_with_a_hash_are_left_out_as_help_says(peers, env, tmp_path, capsys):
    listed = tmp_path / "symbols.txt"
    # How a line of any config file is disabled, or a comment written.
    listed.write_text("# my watchlist\nAAPL\n#TSLA\n  # QQQ, for later\nMSFT\n", encoding="utf-8")
    status, out, err = vantrel_cli(env, "backfill", tmp_path / "store", METHOD, "--symbols", f"@{listed}", "--dates",
                                   "2024-01-02", cwd=tmp_path)
    assert status == 0 and summary(out)[0] == {"fetched": 2}, (out, err)
    assert sorted(trades(peers)) == [("AAPL", "20240102"), ("MSFT", "20240102")]
    assert sorted(p.name for p in (tmp_path / "store" / METHOD).iterdir()) == ["symbol=AAPL", "symbol=MSFT"]
    assert _cli.main(["backfill", "--help"]) == 0
    assert "lines starting with # left out" in " ".join(capsys.readouterr().out.split())


@pytest.mark.parametrize("name, content, message", [
    ("missing.txt", None, "--symbols: cannot read {path}: No such file or directory"),
    ("folder", "folder", "--symbols: cannot read {path}: Is a directory"),
    ("blank.txt", " \n\n , \n", "--symbols: {path} holds no symbol"),
    ("comments.txt", "# none yet\n#TSLA\n", "--symbols: {path} holds no symbol"),
    ("binary.txt", b"\xff\xfeA\x00", "--symbols: {path} is not UTF-8 text"),
], ids=["missing", "folder", "blank", "comments-only", "not-text"])
def test_a_symbols_file_that_cannot_be_read_is_a_usage_error_naming_it(peers, monkeypatch, tmp_path, capsys, name,
                                                                         content, message):
    for key, value in {**peers.env(), "ORVALIS_API_KEY": KEY}.items():
        monkeypatch.setenv(key, value)
    path = tmp_path / name
    if content == "folder":
        path.mkdir()
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content, encoding="utf-8")
    assert _cli.main(["backfill", str(tmp_path / "store"), METHOD, "--symbols", f"@{path}", "--dates",
                      "2024-01-02"]) == 2
    assert capsys.readouterr() == ("", f"vantrel backfill: {message.format(path=path)}\n")
    assert peers.requests() == [] and peers.login_requests() == []


# ------------------------------------------------------------ backfill and status

def test_a_backfill_to_a_local_folder_imports_no_object_store_s_library_nor_pandas(peers, env, tmp_path):
    # s3fs and what it brings (botocore, aiohttp) take a second to import,
    # pandas a third of one: a local run that imported them only to learn
    # that its store is none of theirs, or to make an empty table, would
    # pay that on every run.
    program = ("import sys\nfrom vantrel import _cli\n"
               f"status = _cli.main(['backfill', sys.argv[1], {METHOD!r}, '--symbols', 'AAPL', '--dates', "
               "'2024-01-02'])\n"
               "print(status, sorted(name for name in ('s3fs', 'botocore', 'aiohttp', 'pandas') "
               "if name in sys.modules))\n")
    done = subprocess.run([sys.executable, "-c", program, tmp_path / "store"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "0 []", done.stdout
    assert trades(peers) == [("AAPL", "20240102")] and dataset_rows(tmp_path / "store") > 0


def test_a_backfill_lists_its_failed_partition_and_its_resume_fetches_only_that(peers, env, tmp_path):
    root = tmp_path / "store"
    peers.script("GetStockHistoryTrade", {"status": 7, "message": "held back",
                                          "when": {"symbol": "MSFT", "date": "20240103"}})

    def backfill(span, *more, env=env):
        return vantrel_cli(env, "backfill", root, METHOD, "--symbols", "AAPL,MSFT", "--dates", span,
                           "--storage-option", f"secret={STORAGE_SECRET}", "--storage-option", "auto_mkdir=true",
                           *more, cwd=tmp_path)

    status, out, err = backfill("2024-01-02:2024-01-03")
    assert status == 1, err
    counts, first_rows, written = summary(out)
    assert counts == {"fetched": 3, "failed": 1} and out.count("\n") == 1, out
    assert last_line(err) == f"vantrel backfill: failed: {REFUSED}", err
    assert sorted(trades(peers)) == [("AAPL", "20240102"), ("AAPL", "20240103"), ("MSFT", "20240102"),
                                     ("MSFT", "20240103")]
    assert first_rows == dataset_rows(root) > 0
    assert written == written_on_disk(root)

    status, out, err = vantrel_cli(env, "status", root, cwd=tmp_path)
    assert (status, out, err) == (1, f"{METHOD}  done 3  empty 0  missing 0  failed 1  2024-01-02..2024-01-03\n", "")

    # A dry run of a longer span: what is there is done, the rest to fetch;
    # nothing is sent, and it needs no key.
    sent, logins = len(trades(peers)), len(peers.login_requests())
    status, out, err = backfill("2024-01-02:2024-01-04", "--dry-run",
                                env={k: v for k, v in env.items() if k != "ORVALIS_API_KEY"})
    assert (status, out) == (0, f"{METHOD}  to fetch 3  done 3  failed last time 1  not over 0\n"
                                f"failed last time: {REFUSED}\n"), (out, err)
    assert (len(trades(peers)), len(peers.login_requests())) == (sent, logins)

    status, out, err = backfill("2024-01-02:2024-01-03")
    assert status == 0, err
    counts, rows, _ = summary(out)
    assert counts == {"fetched": 1, "skipped": 3} and out.count("\n") == 1, out
    assert trades(peers)[sent:] == [("MSFT", "20240103")]
    assert first_rows + rows == dataset_rows(root)

    status, out, err = vantrel_cli(env, "status", root, cwd=tmp_path)
    assert (status, out, err) == (0, f"{METHOD}  done 4  empty 0  missing 0  failed 0  2024-01-02..2024-01-03\n", "")

    # Another symbol (mistyped) on another day asks for that partition
    # only; the summary names the symbol that had no data.
    peers.script("GetStockHistoryTrade", {"status": 5, "message": "no data in window", "when": {"symbol": "APPL"}})
    status, out, err = vantrel_cli(env, "backfill", root, METHOD, "--symbols", "APPL", "--dates", "2024-01-04",
                                   cwd=tmp_path)
    assert status == 0 and out.endswith("\nAPPL: no data on any of 1 day\n"), (out, err)
    sent += 1
    status, out, err = vantrel_cli(env, "status", root, cwd=tmp_path)
    assert (status, out, err) == (0, f"{METHOD}  done 4  empty 1  missing 0  failed 0  2024-01-02..2024-01-04\n", "")

    # The dataset's fixed parameters are its record's: another is a usage
    # error, before anything is sent.
    status, out, err = backfill("2024-01-02:2024-01-03", "--param", "venue=nqb")
    assert (status, out) == (2, "") and err.startswith("vantrel backfill: ") and "venue" in err, err
    assert err.count("\n") == 1, err
    assert len(trades(peers)) == sent + 1
    # A request's timeout changes no row: a resume may give another.
    status, out, err = backfill("2024-01-02:2024-01-03", "--param", "timeout_ms=60000")
    assert status == 0 and summary(out)[0] == {"fetched": 0, "skipped": 4}, (out, err)
    assert len(trades(peers)) == sent + 1
    for path in root.rglob("*"):
        if path.is_file():
            assert STORAGE_SECRET.encode() not in path.read_bytes(), path


# The daily job's run the Tuesday after a holiday (Monday, Jan 15), Friday's
# run before it, and a run over it with a mistyped symbol: (the days of a
# run before, symbols, --dates, more arguments, the days asked for, the
# summary's counts, the lines after it). APPL and MSTF have no data on any
# day.
HOLIDAYS = {
    "the-day-after": ("2024-01-12", "AAPL,MSFT", "yesterday", [], ["20240115"], {"fetched": 0, "empty": 2},
                      ["2024-01-15: no data for any symbol"]),
    "quiet": ("2024-01-12", "AAPL,MSFT", "yesterday", ["--quiet"], ["20240115"], None,
              ["2024-01-15: no data for any symbol"]),
    "with-a-mistyped-symbol": (None, "AAPL,MSFT,APPL", "2024-01-11:2024-01-16", [],
                               ["20240111", "20240112", "20240115"], {"fetched": 4, "empty": 5, "not over": 3},
                               ["2024-01-15: no data for any symbol", "APPL: no data on any of 2 days"]),
    # Two mistyped beside one that has rows: the days trade, the symbols
    # are named.
    "two-mistyped-symbols": (None, "AAPL,APPL,MSTF", "2024-01-11:2024-01-12", [], ["20240111", "20240112"],
                             {"fetched": 2, "empty": 4},
                             ["APPL: no data on any of 2 days", "MSTF: no data on any of 2 days"]),
    # No symbol with rows on any day, in the run or in the store: no day
    # tells it is a holiday, the symbols are named.
    "every-symbol-mistyped": (None, "APPL,MSTF", "2024-01-11:2024-01-12", [], ["20240111", "20240112"],
                              {"fetched": 0, "empty": 4},
                              ["APPL: no data on any of 2 days", "MSTF: no data on any of 2 days"]),
    "a-first-run-on-a-holiday": (None, "AAPL,MSFT", "yesterday", [], ["20240115"], {"fetched": 0, "empty": 2},
                                 ["AAPL: no data on any of 1 day", "MSFT: no data on any of 1 day"]),
    # The store's files of the symbols' other days are theirs.
    "every-symbol-mistyped-in-a-store": ("2024-01-12", "APPL,MSTF", "yesterday", [], ["20240115"],
                                         {"fetched": 0, "empty": 2},
                                         ["APPL: no data on any of 1 day", "MSTF: no data on any of 1 day"]),
    # One symbol cannot tell its day from itself: it is named, as a
    # mistyped one is.
    "one-symbol": (None, "AAPL", "yesterday", [], ["20240115"], {"fetched": 0, "empty": 1},
                   ["AAPL: no data on any of 1 day"]),
}


@pytest.mark.parametrize("before, symbols, dates, more, days, counts, said", HOLIDAYS.values(), ids=HOLIDAYS)
def test_a_day_no_symbol_has_data_on_is_named_once_and_not_as_each_symbol_s(in_process, monkeypatch, tmp_path,
                                                                           capsys, before, symbols, dates, more, days,
                                                                           counts, said):
    from vantrel._store import eastern as _store_eastern

    # 18:30 in New York on Tuesday, Jan 16.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 16, 23, 30))
    listed = symbols.split(",")
    mistyped = {"status": 5, "message": "no data in window", "when": {"symbol": ["APPL", "MSTF"]}}
    if before is not None:
        # Friday's run, APPL and MSTF each empty there too.
        in_process.script("GetStockHistoryTrade", *[mistyped] * 2)
        assert _cli.main(["backfill", str(tmp_path / "store"), METHOD, "--symbols", symbols, "--dates",
                          before]) == 0
        capsys.readouterr()
        in_process.reset()
    in_process.script("GetStockHistoryTrade", *[mistyped] * 8,
                      *[{"status": 5, "message": "no data in window",
                         "when": {"date": "20240115", "symbol": ["AAPL", "MSFT"]}}] * 2)
    assert _cli.main(["backfill", str(tmp_path / "store"), METHOD, "--symbols", symbols, "--dates", dates,
                      *more]) == 0
    out, err = capsys.readouterr()
    assert err == "", err
    assert sorted(trades(in_process)) == sorted((symbol, day) for symbol in listed for day in days)
    lines = out.splitlines()
    if counts is not None:
        assert summary(out)[0] == counts, out
        lines = lines[1:]
    assert lines == said, out


# Where stderr goes, --quiet or not, a failed partition or not: (the
# summary shown, a bar shown).
BARS = {
    "terminal": ("terminal", [], False, True, True),
    "pipe": ("pipe", [], False, True, False),
    "file": ("file", [], False, True, False),
    "quiet-terminal": ("terminal", ["--quiet"], False, False, False),
    "quiet-pipe-failed": ("pipe", ["--quiet"], True, False, False),
}


@pytest.mark.parametrize("stderr, more, failing, summed, bar", BARS.values(), ids=BARS)
def test_a_backfill_shows_its_bar_on_a_terminal_only_and_its_summary_unless_quiet(peers, env, tmp_path, stderr, more,
                                                                                  failing, summed, bar):
    root = tmp_path / "store"
    if failing:
        peers.script("GetStockHistoryTrade", {"status": 7, "message": "held back",
                                              "when": {"symbol": "MSFT", "date": "20240103"}})
    env = {**env, "COLUMNS": "80"}
    args = ["backfill", root, METHOD, "--symbols", "AAPL,MSFT", "--dates", "2024-01-02:2024-01-03", *more]
    if stderr == "terminal":
        status, out, err = vantrel_cli_on_a_terminal(env, *args, cwd=tmp_path)
    elif stderr == "pipe":
        status, out, err = vantrel_cli(env, *args, cwd=tmp_path)
    else:
        with open(tmp_path / "stderr.txt", "w") as file:
            done = subprocess.run([sys.executable, "-m", "vantrel", *map(str, args)], env=env, cwd=tmp_path,
                                  stdout=subprocess.PIPE, stderr=file, text=True, timeout=WAIT)
        status, out, err = done.returncode, done.stdout, (tmp_path / "stderr.txt").read_text()
        no_secret(out, err)
    assert status == (1 if failing else 0), err
    failed = [f"vantrel backfill: failed: {REFUSED}"] if failing else []
    # Each of the bar's rewrites shows the rows and bytes written so far.
    shown = re.findall(r"[\d,]+ rows, \d+(?:\.\d)? (?:B|KiB|MiB|GiB)", err)
    if bar:
        assert "100%" in err and shown, err
    else:
        assert err.splitlines() == failed, err
    if not summed:
        assert out == "", out
        return
    assert len(out.splitlines()) == 1 and len(out.rstrip("\n")) <= 80, out
    counts, _, written = summary(out)
    assert counts == ({"fetched": 3, "failed": 1} if failing else {"fetched": 4}), out
    # The figures as the bar shows them, its last ones.
    assert written == written_on_disk(root), out
    if bar:
        assert shown[-1] == written, (shown, out)


@pytest.mark.parametrize("more, shown", [([], ["a record at WARN", "a record at ERROR"]),
                                         (["--quiet"], ["a record at ERROR"])], ids=["run", "quiet"])
def test_quiet_leaves_out_the_library_s_notices_and_not_its_errors(peers, env, tmp_path, more, shown):
    env = {**env, "TEST_LOG_IN_RUN": "WARN,ERROR"}
    status, out, err = vantrel_cli(env, "backfill", tmp_path / "store", METHOD, "--symbols", "AAPL", "--dates",
                                   "2024-01-02", *more, cwd=tmp_path)
    assert status == 0 and err.splitlines() == shown, err
    assert (summary(out)[0] == {"fetched": 1}) if not more else out == "", out


def test_status_exits_1_with_a_partition_missing_and_none_failed(peers, env, tmp_path):
    root = tmp_path / "store"
    status, out, err = vantrel_cli(env, "backfill", root, METHOD, "--symbols", "AAPL,MSFT", "--dates",
                                   "2024-01-02:2024-01-03", cwd=tmp_path)
    assert status == 0, err
    (root / METHOD / "symbol=MSFT" / "date=20240103" / "part-0.parquet").unlink()
    status, out, err = vantrel_cli(env, "status", root, cwd=tmp_path)
    assert (status, out, err) == (1, f"{METHOD}  done 3  empty 0  missing 1  failed 0  2024-01-02..2024-01-03\n", "")


@pytest.mark.parametrize("text, sent", [("false", False), ("true", True), ("0", False), ("No", False), ("yes", True)])
def test_a_flag_param_reaches_the_wire_as_true_or_false(peers, env, tmp_path, text, sent):
    status, out, err = vantrel_cli(env, "backfill", tmp_path / "store", "stock_history_trade_quote", "--symbols",
                                   "AAPL", "--dates", "2024-01-02", "--param", f"exclusive={text}", cwd=tmp_path)
    assert status == 0, err
    (request,) = peers.requests("GetStockHistoryTradeQuote")
    assert request["query"]["params"].get("exclusive", False) is sent


RECORD = "ticks/_vantrel/trades.json"


@pytest.mark.parametrize("root, record, said", [
    (".", None, "no dataset in ROOT"),
    ("tick/", None, "ROOT tick/ does not exist"),
    ("{here}/tick", None, "ROOT {here}/tick does not exist"),
    # The store's one dataset has a record status cannot read: nothing is
    # counted, and the run is no success.
    ("ticks", "not JSON {", f"{{here}}/{RECORD}: not a dataset record: Expecting value: line 1 column 1 (char 0)"),
], ids=["a-folder-without-one", "a-folder-that-does-not-exist", "its-absolute-path", "a-record-that-is-not-json"])
def test_status_of_a_root_without_a_dataset_it_can_count_says_so_and_exits_1(tmp_path, monkeypatch, capsys, root,
                                                                            record, said):
    # "tick/" for "ticks/": the path named, and that it is not there.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ticks").mkdir()
    if record is not None:
        (tmp_path / RECORD).parent.mkdir()
        (tmp_path / RECORD).write_text(record, encoding="utf-8")
    before = sorted(tmp_path.rglob("*"))
    assert _cli.main(["status", root.format(here=tmp_path)]) == 1
    assert capsys.readouterr() == ("", f"vantrel status: {said.format(here=tmp_path)}\n")
    assert sorted(tmp_path.rglob("*")) == before


@pytest.mark.parametrize("symbols, dates, count, said", [
    # Said once for the four partitions it failed, not a line each.
    ("AAPL,MSFT", "2024-01-02:2024-01-03", 4, "every partition (4)"),
    # A run of one partition names it, as any failed partition is named.
    ("AAPL", "2024-01-02", 1, "AAPL 2024-01-02"),
], ids=["four-partitions", "one-partition"])
def test_a_backfill_whose_every_partition_a_value_failed_leaves_no_dataset_and_the_corrected_one_runs(
        in_process, tmp_path, capsys, symbols, dates, count, said):
    root = str(tmp_path / "ticks")

    def backfill(right):
        return _cli.main(["backfill", root, "option_history_trade", "--symbols", symbols, "--dates", dates,
                          "--param", "expiration=20240119", "--param", f"right={right}"])

    assert backfill("X") == 1
    out, err = capsys.readouterr()
    assert summary(out)[0] == {"fetched": 0, "failed": count}, out
    assert err.count("\n") == 1 and err.startswith(f"vantrel backfill: failed: {said}: InvalidParameterError: "), err
    assert "right" in err, err
    assert in_process.requests() == []
    assert _cli.main(["status", root]) == 1
    assert capsys.readouterr() == ("", "vantrel status: no dataset in ROOT\n")
    assert backfill("C") == 0, capsys.readouterr()
    capsys.readouterr()
    assert len(in_process.requests("GetOptionHistoryTrade")) == count
    assert _cli.main(["status", root]) == 0
    first, _, last = dates.partition(":")
    assert capsys.readouterr() == (f"option_history_trade  done {count}  empty 0  missing 0  failed 0  "
                                   f"{first}..{last or first}\n", "")


def test_a_daily_job_s_status_stays_clear_once_a_symbol_leaves_it_and_lists_what_is_missing(in_process, monkeypatch,
                                                                                            tmp_path, capsys):
    from vantrel._store import eastern as _store_eastern

    root = str(tmp_path / "ticks")
    # The daily form at 18:30 in New York, SPY dropped from the symbols on
    # the third day: each day not over is asked for by the next run.
    for day, symbols in ((3, "AAPL,SPY"), (4, "AAPL,SPY"), (5, "AAPL")):
        monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, day, 23, 30))
        assert _cli.main(["backfill", root, METHOD, "--symbols", symbols, "--dates", "yesterday:today"]) == 0
    capsys.readouterr()
    # The next morning, with no run between.
    monkeypatch.setattr(_store_eastern, "_utc_now", at_utc(2024, 1, 6, 14, 0))
    assert _cli.main(["status", root]) == 0
    assert capsys.readouterr() == (f"{METHOD}  done 5  empty 0  missing 0  failed 0  2024-01-02..2024-01-04\n", "")
    for symbol, day in (("SPY", "20240103"), ("AAPL", "20240104")):
        (tmp_path / "ticks" / METHOD / f"symbol={symbol}" / f"date={day}" / "part-0.parquet").unlink()
    assert _cli.main(["status", root, "--missing"]) == 1
    assert capsys.readouterr() == (f"{METHOD}  done 3  empty 0  missing 2  failed 0  2024-01-02..2024-01-04\n"
                                   "    missing: AAPL 2024-01-04\n    missing: SPY 2024-01-03\n", "")


IN_A_DATASET_S_FOLDER = {
    "backfill": ["backfill", "{root}", METHOD, "--symbols", "MSFT", "--dates", "2024-01-02"],
    "dry-run": ["backfill", "{root}", METHOD, "--symbols", "MSFT", "--dates", "2024-01-02", "--dry-run"],
    "status": ["status", "{root}"],
}
FLAT_FILES = "flatfile-stock-trade_quote"
# (the command, ROOT, the folder it runs in, how ROOT lies in the dataset,
# the store named; the folder of the test's store is {here}).
IN_A_DATASET = {
    "backfill": ("backfill", f"ticks/{METHOD}", ".", f"the folder of dataset {METHOD}", "ticks/"),
    "dry-run": ("dry-run", f"ticks/{METHOD}", ".", f"the folder of dataset {METHOD}", "ticks/"),
    "status": ("status", f"ticks/{METHOD}", ".", f"the folder of dataset {METHOD}", "ticks/"),
    "status-of-flat-files": ("status", f"ticks/{FLAT_FILES}", ".", f"the folder of dataset {FLAT_FILES}", "ticks/"),
    # "." names no folder: the store is the parent of where it leads.
    "dot-in-the-dataset": ("status", ".", f"ticks/{METHOD}", f"the folder of dataset {METHOD}", "{here}/ticks/"),
    "dot-ended": ("backfill", f"ticks/{METHOD}/.", ".", f"the folder of dataset {METHOD}", "{here}/ticks/"),
    # A folder of its partitions: a store there lies inside the dataset too.
    "a-symbol-s-folder": ("backfill", f"ticks/{METHOD}/symbol=AAPL", ".",
                          f"a folder inside the folder of dataset {METHOD}", "ticks/"),
    "a-partition-s-folder": ("status", f"ticks/{METHOD}/symbol=AAPL/date=20240102", ".",
                             f"a folder inside the folder of dataset {METHOD}", "ticks/"),
    "a-flat-file-day-s-folder": ("dry-run", f"ticks/{FLAT_FILES}/date=20240102", ".",
                                 f"a folder inside the folder of dataset {FLAT_FILES}", "ticks/"),
    "dot-in-a-symbol-s-folder": ("status", ".", f"ticks/{METHOD}/symbol=AAPL",
                                 f"a folder inside the folder of dataset {METHOD}", "{here}/ticks/"),
}


@pytest.mark.parametrize("command, root, cwd, lies, named", IN_A_DATASET.values(), ids=IN_A_DATASET)
def test_a_root_in_a_dataset_s_folder_is_refused_naming_its_store(in_process, ff, monkeypatch, tmp_path, capsys,
                                                                  command, root, cwd, lies, named):
    from vantrel import store

    # An easy slip after the readers' examples: a store inside the dataset
    # would be found by their discovery, its rows counted twice.
    monkeypatch.chdir(tmp_path)
    assert _cli.main(["backfill", "ticks", METHOD, "--symbols", "AAPL", "--dates", "2024-01-02"]) == 0
    path, _ = ff.blob("stock")
    ff.serve(path, check_login=False)
    config, _ = _cli._settings(None)
    report = store.backfill_flat_files("ticks", "STOCK", "TRADE_QUOTE", ["2024-01-02"], config=config,
                                       credentials=_cli._credentials(None))
    assert len(report.fetched) == 1
    capsys.readouterr()
    in_process.reset()
    ff.reset()
    there = sorted((tmp_path / "ticks").rglob("*"))
    monkeypatch.chdir(tmp_path / cwd)
    refusal = f"{root} is {lies}: give its store, {named.format(here=tmp_path)}"
    assert _cli.main([item.format(root=root) for item in IN_A_DATASET_S_FOLDER[command]]) == 2
    assert capsys.readouterr() == ("", f"vantrel {command.replace('dry-run', 'backfill')}: {refusal}\n")
    # The readers' entry refuses it as the runs do.
    with pytest.raises(vantrel.InvalidParameterError) as refused:
        store.dataset(root, METHOD)
    assert str(refused.value) == refusal
    assert sorted((tmp_path / "ticks").rglob("*")) == there
    assert in_process.requests() == [] and in_process.login_requests() == [] and ff.connections() == []


# (the signals sent, the second once the first's clean-up has begun: the
# call it cancelled has reached the service; the exit status; the last line).
ENDINGS = {
    "ctrl-c": ([signal.SIGINT], 130, "interrupted"),
    "sigterm": ([signal.SIGTERM], 143, "terminated"),
    "ctrl-c-twice": ([signal.SIGINT, signal.SIGINT], 130, "interrupted"),
    "sigterm-then-ctrl-c": ([signal.SIGTERM, signal.SIGINT], 143, "terminated"),
}


@pytest.mark.parametrize("signals, ended, said", ENDINGS.values(), ids=ENDINGS)
def test_ctrl_c_or_sigterm_in_the_middle_of_a_backfill_ends_it_and_the_next_run_completes(peers, env, tmp_path,
                                                                                        signals, ended, said):
    root = tmp_path / "store"
    peers.script("GetStockHistoryTrade", {"dataset": True, "gate": "held"})
    # A --param value is read as its parameter's kind: an integer here.
    run = [sys.executable, "-m", "vantrel", "backfill", str(root), METHOD, "--symbols", "AAPL", "--dates", "20240102",
           "--param", "venue=nqb", "--param", "timeout_ms=30000"]
    child = subprocess.Popen(run, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        peers.wait_requests(1, "GetStockHistoryTrade", timeout=WAIT)
        # Meanwhile a second run is refused: an error that ends it, exit 1.
        status, out, err = vantrel_cli(env, *run[3:], cwd=tmp_path)
        assert (status, out) == (1, "") and err.count("\n") == 1, err
        assert err.startswith(f"vantrel backfill: {root / '_vantrel' / METHOD}.lock: another run holds the "
                              "dataset's lock"), err
        child.send_signal(signals[0])
        for signum in signals[1:]:
            peers.wait_cancellations(1, "GetStockHistoryTrade", timeout=WAIT)
            child.send_signal(signum)
        out, err = child.communicate(timeout=WAIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    no_secret(out, err)
    assert child.returncode == ended, err
    assert out == "" and "Traceback" not in err and last_line(err) == f"vantrel backfill: {said}", err
    # The run let its lock go, and left nothing half-written.
    assert not (root / "_vantrel" / f"{METHOD}.lock").exists()
    assert [p.name for p in root.rglob("*") if p.is_file()] == [f"{METHOD}.json"]
    peers.release("held")
    status, out, err = vantrel_cli(env, *run[3:], cwd=tmp_path)
    assert status == 0 and summary(out)[0] == {"fetched": 1}, (out, err)
    assert [r["query"]["params"].get("venue") for r in peers.requests("GetStockHistoryTrade")] == ["nqb"] * 2


def test_a_backfill_on_a_dask_cluster_sends_the_configuration_and_not_the_key(trusted_peers, env, tmp_path,
                                                                               monkeypatch):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("vantrel._store.dask", reason="the store has no Dask engine in this tree yet")
    peers = trusted_peers
    # The workers run in this process, which has the key but not the
    # stand-ins' addresses: those come from the command's environment, the
    # command has no key.
    monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    for name in peers.env():
        monkeypatch.delenv(name, raising=False)
    env = {k: v for k, v in env.items() if k != "ORVALIS_API_KEY"}
    root = tmp_path / "store"
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                                  dashboard_address=":0") as cluster:
        status, out, err = vantrel_cli(env, "backfill", root, METHOD, "--symbols", "AAPL,MSFT", "--dates",
                                       "2024-01-02", "--dask", cluster.scheduler_address, cwd=tmp_path)
    assert status == 0, err
    assert summary(out)[0] == {"fetched": 2}, out
    # Two partitions on two threads share the limit: each may be cut into
    # bands, as vantrel.dask cuts a frame of few partitions.
    assert sorted(set(trades(peers))) == [("AAPL", "20240102"), ("MSFT", "20240102")]
    assert KEY in json.dumps(peers.login_requests())
    assert dataset_rows(root) > 0


@pytest.mark.parametrize("met, said", [
    ("store", "the worker cannot open the store: "),
    ("credentials", "the workers' credentials: ORVALIS_API_KEY is not set in their environment; set it where "
                    "they start, or "),
], ids=["a-store-it-cannot-open", "no-credentials"])
def test_what_the_workers_meet_in_their_own_environment_ends_the_run_with_one_line(trusted_peers, env, tmp_path,
                                                                                   monkeypatch, met, said):
    """The store opens on the command's machine, under a protocol the
    workers lack, or the workers have no key: the run's environment, not
    its arguments, is at fault, and every partition would meet it."""
    distributed = pytest.importorskip("distributed")
    peers = trusted_peers
    if met == "credentials":
        monkeypatch.delenv("ORVALIS_API_KEY", raising=False)
    else:
        monkeypatch.setenv("ORVALIS_API_KEY", KEY)
    for name in peers.env():
        monkeypatch.delenv(name, raising=False)
    # A client of its own on the workers (this process), not one an earlier
    # test made of the same settings.
    env = {**{k: v for k, v in env.items() if k != "ORVALIS_API_KEY"},
           "ORVALIS_CLIENT_TYPE": f"vantrel-cli-test/workers-without-{met}"}
    root = tmp_path / "store"
    where = f"driveronly://{root}" if met == "store" else str(root)
    if met == "store":
        env["TEST_DRIVER_ONLY_PROTOCOL"] = "driveronly"
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                                  dashboard_address=":0") as cluster:
        status, out, err = vantrel_cli(env, "backfill", where, METHOD, "--symbols", ",".join(f"S{i}" for i in range(8)),
                                       "--dates", "2024-01-02:2024-01-05", "--dask", cluster.scheduler_address,
                                       cwd=tmp_path)
    assert (status, out) == (1, ""), err
    assert err.count("\n") == 1 and said in err, err
    assert trades(peers) == [] and not list(root.rglob("*.parquet"))
    assert not (root / "_vantrel" / f"{METHOD}.lock").exists()
    # No partition is recorded failed for it: the next run, its
    # environment mended, is no retry.
    record = root / "_vantrel" / f"{METHOD}.json"
    assert not record.exists() or not json.loads(record.read_text()).get("failed"), record.read_text()


# ------------------------------------------------------------ flat files

@pytest.mark.parametrize("name, more", [("day.parquet", []), ("day.jsonl", []), ("day.jsonl", ["--quiet"])],
                         ids=["parquet", "jsonl", "jsonl-quiet"])
def test_flatfile_writes_the_format_its_extension_names(ff, peers, env, tmp_path, name, more):
    path, expected = ff.blob("stock")
    ff.serve(path, check_login=False)
    env = {**env, "TEST_FLATFILE_PIN": ff.pin, "TEST_FLATFILE_ENDPOINTS": ",".join(ff.endpoints("a"))}
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    status, out, err = vantrel_cli(env, "flatfile", "STOCK", "TRADE_QUOTE", "2024-01-02", "-o", out_dir / name,
                                   *more, cwd=tmp_path)
    # Stderr is no terminal: no bar; --quiet leaves out the path written.
    assert (status, out, err) == (0, "" if more else f"{out_dir / name}\n", ""), err
    fields = ff.requests()[0]["fields"]
    assert (fields.get("SEC"), fields.get("start_date")) == ("STOCK", "20240102")
    # The file alone, nothing beside it.
    assert [p.name for p in out_dir.iterdir()] == [name]
    if name.endswith(".parquet"):
        import pyarrow.parquet as pq

        table = pq.read_table(out_dir / name)
        assert table.num_rows == len(expected["rows"]) and table.column("symbol")[0].as_py() == "AAPL"
        # Encoded as the store's files are: a dictionary for text only.
        columns = pq.ParquetFile(out_dir / name).metadata.row_group(0)
        columns = [columns.column(i) for i in range(columns.num_columns)]
        assert {c.path_in_schema for c in columns if "RLE_DICTIONARY" in c.encodings} == \
            {f.name for f in table.schema if f.type == "string"} >= {"symbol"}
    else:
        rows = [json.loads(line) for line in (out_dir / name).read_text(encoding="utf-8").splitlines()]
        assert len(rows) == len(expected["rows"]) and rows[0]["symbol"] == "AAPL"


@pytest.mark.parametrize("sec, req", [*SERVED, ("STOCK", "QUOTE")], ids=[f"{s}-{r}" for s, r in [*SERVED,
                                                                                          ("STOCK", "QUOTE")]])
def test_flatfile_takes_each_pair_served_and_its_help_and_refusal_name_them_as_it_takes_them(in_process, ff,
                                                                                              tmp_path, capsys, sec,
                                                                                              req):
    target = tmp_path / "day.csv"
    if (sec, req) in SERVED:
        blob, _ = flatfile_blob.preset("option" if sec == "OPTION" else "stock")
        ff.serve(ff.write_blob(blob), check_login=False)
        assert _cli.main(["flatfile", sec, req, "2024-01-02", "-o", str(target), "--quiet"]) == 0
        assert capsys.readouterr() == ("", "")
        assert ff.requests()[0]["fields"].get("SEC") == sec and target.stat().st_size > 0
    else:
        # Named in the words the command takes, not as the namespace's
        # shortcuts (stock_trade_quote).
        assert _cli.main(["flatfile", sec, req, "2024-01-02", "-o", str(target)]) == 2
        assert capsys.readouterr() == ("", f"vantrel flatfile: sec_type, req_type: {sec} {req} is not served; "
                                           f"served: {SERVED_SHOWN}\n")
        assert ff.connections() == [] and not target.exists()
    assert _cli.main(["flatfile", "--help"]) == 0
    assert f"The pairs served: {SERVED_SHOWN}." in " ".join(capsys.readouterr().out.split())


def _file_size_limit(limit):
    """A preexec_fn: files of the child stop growing at `limit` bytes, as on
    a full disk (a write past it fails with EFBIG, not a signal)."""
    import resource

    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json", "html"])
def test_flatfile_on_a_full_disk_fails_with_one_line_naming_file(ff, peers, env, tmp_path, fmt):
    """The day downloads (its file fits), the decoded text does not: the
    same I/O error, exit 1, in every format, naming FILE; the earlier file
    at FILE intact and nothing beside it."""
    import flatfile_blob

    limit = 256 * 1024
    blob, _ = flatfile_blob.build("STOCK", [1, 132], [flatfile_blob.Entry("AAPL", [[i, i % 1000] for i in range(40000)])])
    assert len(blob) < limit // 2
    ff.serve(ff.write_blob(blob), check_login=False)
    env = {**env, "TEST_FLATFILE_PIN": ff.pin, "TEST_FLATFILE_ENDPOINTS": ",".join(ff.endpoints("a"))}
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    target = out_dir / f"day.{fmt}"
    target.write_text("earlier")
    done = subprocess.run([sys.executable, "-m", "vantrel", "flatfile", "STOCK", "EOD", "2024-01-02", "-o",
                           str(target)], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=WAIT,
                          preexec_fn=_file_size_limit(limit))
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr == f"vantrel flatfile: [Errno 27] File too large: '{target}'\n"
    assert len(ff.connections()) == 1
    assert target.read_text() == "earlier" and [p.name for p in out_dir.iterdir()] == [target.name]


# (the second connection's answer, --quiet or not): the first connection is
# dropped mid-file, a transient failure retried after the backoff.
DROPPED_ONCE = [
    ("healed", []), ("healed", ["--quiet"]), ("refused after", []), ("refused after", ["--quiet"]),
]


@pytest.mark.parametrize("then, more", DROPPED_ONCE, ids=["-".join([d[0], *d[1]]) for d in DROPPED_ONCE])
def test_flatfile_under_quiet_says_nothing_of_a_retry(ff, peers, env, tmp_path, then, more):
    path, _ = ff.blob("stock")
    dropped = ff.serving(path, check_login=False, chunk=40, end=False) + [{"op": "close"}]
    if then == "healed":
        ff.script(dropped, ff.serving(path, check_login=False))
    else:
        ff.script(dropped, ff.serving(path, check_login=False)[:-1] + [{"op": "rejected", "text": "no such day"}])
    env = {**env, "TEST_FLATFILE_PIN": ff.pin, "TEST_FLATFILE_ENDPOINTS": ",".join(ff.endpoints("a"))}
    target = tmp_path / "day.csv"
    status, out, err = vantrel_cli(env, "flatfile", "STOCK", "TRADE_QUOTE", "2024-01-02", "-o", target, *more,
                                   cwd=tmp_path)
    assert len(ff.connections()) == 2
    lines = err.splitlines()
    retried = [line for line in lines if "will retry" in line]
    # Without --quiet, one line for the retry; with it, none.
    assert len(retried) == (0 if more else 1), err
    if then == "healed":
        assert (status, out) == (0, "" if more else f"{target}\n"), err
        assert lines == retried and target.exists()
    else:
        assert (status, out) == (1, ""), err
        errors = [line for line in lines if line not in retried]
        assert len(errors) == 1 and errors[0].startswith("vantrel flatfile: ") and "no such day" in errors[0], err
        assert not target.exists()


def flatfile_in_process(ff, blob, sec, path, capsys):
    """`vantrel flatfile SEC TRADE_QUOTE 2024-01-02 -o PATH` run in this
    process against `ff` serving `blob` (or nothing when None): (exit
    status, stdout, stderr)."""
    if blob is not None:
        ff.serve(ff.write_blob(blob), check_login=False)
    status = _cli.main(["flatfile", sec, "TRADE_QUOTE", "2024-01-02", "-o", str(path), "--quiet"])
    out, err = capsys.readouterr()
    return status, out, err


def parquet_as_it_was(ff, blob, sec, path):
    """The day as the command wrote .parquet before: every row in one Arrow
    table, written whole with the same options."""
    import pyarrow.parquet as pq

    from vantrel._store import write as store_write

    ff.serve(ff.write_blob(blob), check_login=False)
    config, _ = _cli._settings(None)
    with vantrel.Client(credentials=_cli._credentials(None), config=config) as client:
        table = client.flat_files.request(sec, "TRADE_QUOTE", "20240102").to_arrow()
    pq.write_table(table, path, **store_write.parquet_options(table.schema))


def parquet_day(name):
    """(security type, file bytes) of a day for the Parquet rows."""
    if name == "empty":
        blob, _ = flatfile_blob.build("STOCK", [1, 4, 103, 107, 0], [])
        return "STOCK", blob
    blob, _ = flatfile_blob.preset(name)
    return ("OPTION" if name == "option" else "STOCK"), blob


@pytest.mark.parametrize("day", ["stock", "option", "plain", "big", "empty"])
@pytest.mark.parametrize("group", [None, 7, 4000])
def test_a_parquet_day_is_written_a_row_group_at_a_time_and_holds_the_same_table_as_before(in_process, ff, tmp_path,
                                                                                           capsys, monkeypatch, day,
                                                                                           group):
    import pyarrow.parquet as pq

    if group is not None:
        monkeypatch.setattr(_store_day, "ROW_GROUP", group)
    sec, blob = parquet_day(day)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    assert flatfile_in_process(ff, blob, sec, out_dir / "day.parquet", capsys) == (0, "", "")
    parquet_as_it_was(ff, blob, sec, tmp_path / "before.parquet")
    now, before = pq.read_table(out_dir / "day.parquet"), pq.read_table(tmp_path / "before.parquet")
    # The same rows, columns, types and nullability.
    assert now.schema.equals(before.schema, check_metadata=True), (now.schema, before.schema)
    assert now.equals(before)
    assert [p.name for p in out_dir.iterdir()] == ["day.parquet"]
    # Never more of the day at a time than a row group holds.
    limit = _store_day.ROW_GROUP
    meta = pq.ParquetFile(out_dir / "day.parquet").metadata
    sizes = [meta.row_group(i).num_rows for i in range(meta.num_row_groups)]
    assert sum(sizes) == now.num_rows and max(sizes) <= limit, sizes
    assert len(sizes) == max(1, -(-now.num_rows // limit)), sizes


@pytest.mark.parametrize("when", ["downloading", "writing"])
def test_ctrl_c_in_a_parquet_day_ends_the_command_and_leaves_the_earlier_file(ff, peers, env, in_process, tmp_path,
                                                                             capsys, monkeypatch, when):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    target = out_dir / "day.parquet"
    target.write_bytes(b"the earlier file")
    if when == "downloading":
        # A real Ctrl-C to the command while the stand-in holds the rest of
        # the file.
        path, _ = ff.blob("stock")
        ff.script(ff.serving_held(path, "interrupted", check_login=False))
        env = {**env, "TEST_FLATFILE_PIN": ff.pin, "TEST_FLATFILE_ENDPOINTS": ",".join(ff.endpoints("a"))}
        child = subprocess.Popen([sys.executable, "-m", "vantrel", "flatfile", "STOCK", "TRADE_QUOTE", "2024-01-02",
                                  "-o", str(target)], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: ff.held("interrupted"), "the transfer")
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=WAIT)
        finally:
            ff.release("interrupted")
            if child.poll() is None:
                child.kill()
                child.communicate()
        status = child.returncode
    else:
        # Ctrl-C landing in the writer, after its first row group is out.
        import pyarrow.parquet as pq

        class Interrupted(pq.ParquetWriter):
            groups = 0

            def write_table(self, table, *args, **kwargs):
                if Interrupted.groups == 1:
                    raise KeyboardInterrupt
                Interrupted.groups += 1
                return super().write_table(table, *args, **kwargs)

        monkeypatch.setattr(pq, "ParquetWriter", Interrupted)
        monkeypatch.setattr(_store_day, "ROW_GROUP", 7)
        _, blob = parquet_day("big")
        status, out, err = flatfile_in_process(ff, blob, "STOCK", target, capsys)
        assert Interrupted.groups == 1
    assert (status, out) == (130, ""), err
    assert last_line(err) == "vantrel flatfile: interrupted", err
    assert target.read_bytes() == b"the earlier file"
    assert [p.name for p in out_dir.iterdir()] == ["day.parquet"]


FORMATS = ["csv", "jsonl", "json", "html", "parquet"]
# (refusal, how FILE is laid out under the test's folder): each refused
# before anything connects, with an error naming FILE or the folder on its
# way that refused. Root's permission bits refuse nothing: the read-only
# folder is a read-only mount of its own where the test can make one.
PLACES = ["folders missing", "a folder on the way is a regular file", "FILE is a folder", "read-only folder",
          "read-only working folder, FILE named in it"]


@contextlib.contextmanager
def read_only_folder(where):
    """`where` made a folder that refuses new files: mode 0500 for a user
    that is not root; for root, a read-only tmpfs mounted there (skipped
    where it cannot be mounted)."""
    where.mkdir()
    if os.getuid() != 0:
        where.chmod(0o500)
        try:
            yield
        finally:
            where.chmod(0o700)
        return
    with mounts.tmpfs(where, "ro,size=64k"):
        yield


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("place", PLACES)
def test_every_format_prepares_its_output_s_place_before_it_connects(in_process, ff, tmp_path, capsys, place, fmt):
    blob, _ = flatfile_blob.preset("stock")
    base = tmp_path / "out"
    base.mkdir()
    with contextlib.ExitStack() as stack:
        if place == "folders missing":
            target = base / "new" / "sub" / f"day.{fmt}"
        elif place == "a folder on the way is a regular file":
            (base / "plain").write_text("x")
            target, refused = base / "plain" / "sub" / f"day.{fmt}", base / "plain" / "sub"
        elif place == "FILE is a folder":
            target = refused = base / f"day.{fmt}"
            target.mkdir()
            (target / "kept").write_text("x")
        elif place == "read-only folder":
            stack.enter_context(read_only_folder(base / "locked"))
            target = refused = base / "locked" / f"day.{fmt}"
        else:
            stack.enter_context(read_only_folder(base / "locked"))
            stack.enter_context(contextlib.chdir(base / "locked"))
            target = refused = Path(f"day.{fmt}")
        before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
        status, out, err = flatfile_in_process(ff, blob, "STOCK", target, capsys)
        after = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    if place == "folders missing":
        assert (status, out, err) == (0, "", "")
        assert len(ff.connections()) == 1 and target.is_file()
        assert [p.name for p in target.parent.iterdir()] == [target.name]
        return
    assert (status, out) == (1, ""), err
    # Named as it is, in the error's quotes: not a name built from it.
    assert err.count("\n") == 1 and err.startswith("vantrel flatfile: "), err
    assert re.search(re.escape(str(refused)) + "[\"']", err), err
    assert ff.connections() == []
    # Nothing made, nothing changed.
    assert after == before


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("length", [200, 255])
def test_every_format_writes_any_name_the_file_system_takes_with_one_download(in_process, ff, tmp_path, capsys,
                                                                              fmt, length):
    blob, _ = flatfile_blob.preset("stock")
    target = tmp_path / ("d" * (length - len(fmt) - 1) + "." + fmt)
    assert len(target.name) == length
    assert flatfile_in_process(ff, blob, "STOCK", target, capsys) == (0, "", "")
    assert len(ff.connections()) == 1 and target.stat().st_size > 0
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


# A day whose Parquet file is larger than a few pages.
def wide_day():
    rows = [[34200000 + i, 8, (i * 7919) % 100003, i % 13, 20240102] for i in range(30000)]
    blob, _ = flatfile_blob.build("STOCK", [1, 4, 103, 101, 0], [flatfile_blob.Entry("AAPL", rows)])
    return blob


def test_a_parquet_file_that_the_disk_cannot_hold_names_file_and_leaves_the_earlier_one(in_process, ff, tmp_path,
                                                                                       capsys, monkeypatch):
    # The full disk's stand-in: a file size limit of this process, set once
    # the day is downloaded (the download's own full disk is every format's).
    # Parquet packs a day tighter than its download: the text formats' table
    # above, whose limit is set before the download, cannot reach its write.
    writing = _store_day.write

    def on_a_full_disk(*args):
        with file_size_limit(8192):
            return writing(*args)

    monkeypatch.setattr(_store_day, "write", on_a_full_disk)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    target = out_dir / "day.parquet"
    target.write_bytes(b"the earlier file")
    status, out, err = flatfile_in_process(ff, wide_day(), "STOCK", target, capsys)
    assert (status, out) == (1, ""), err
    assert err == f"vantrel flatfile: [Errno 27] File too large: '{target}'\n"
    assert target.read_bytes() == b"the earlier file"
    assert [p.name for p in out_dir.iterdir()] == ["day.parquet"]


# ------------------------------------------------------------ methods

def backfill_rows():
    return [r for r in _endpoints.history_methods() if r.params[:1] == ("symbol",) and r.day_params]


def listed_methods(out):
    """{method: [its ticks, NAME=KIND ...]} of what `vantrel methods` shows:
    a line for each method and its ticks, its parameters on the indented
    lines under it, below a header of that form."""
    lines = out.splitlines()
    assert lines[:2] == ["METHOD  TICKS", "    --param NAME=KIND ..."], out
    listed = {}
    for line in lines[2:]:
        if line.startswith(" "):
            listed[name].extend(line.split())
        else:
            name, *shown = line.split()
            listed[name] = shown
    return listed


def test_methods_lists_what_a_backfill_takes_with_the_parameters_param_sets(env, tmp_path, capsys):
    status, out, err = vantrel_cli(env, "methods", cwd=tmp_path)
    assert (status, err) == (0, "")
    listed = listed_methods(out)
    assert list(listed) == [r.name for r in backfill_rows()]
    assert listed[METHOD] == ["TradeTick", "start_time=time", "end_time=time", "venue=text", "timeout_ms=int"]
    assert listed["stock_history_eod"] == ["EodTick", "timeout_ms=int"]
    assert _cli.main(["methods", "option_history_quote"]) == 0
    shown = listed_methods(capsys.readouterr().out)
    assert shown == {"option_history_quote": [
        "QuoteTick", "expiration=date", "strike=text", "right=text", "interval=text", "start_time=time",
        "end_time=time", "max_dte=int", "strike_range=int", "timeout_ms=int"]}


WIDE = {
    "methods": ["methods"],
    "the-longest-method": ["methods", "option_history_trade_greeks_implied_volatility"],
    "help": ["--help"],
    **{f"{command}-help": [command, "--help"] for command in ("backfill", "flatfile", "status", "methods")},
}


@pytest.mark.parametrize("argv", WIDE.values(), ids=WIDE)
def test_what_a_command_prints_fits_in_80_columns(env, tmp_path, argv):
    status, out, err = vantrel_cli({**env, "COLUMNS": "80"}, *argv, cwd=tmp_path)
    assert (status, err) == (0, "")
    wide = [line for line in out.splitlines() if len(line) > 80]
    assert out and not wide, wide


@pytest.mark.parametrize("method, given, taken", [
    # Texts stay texts, however much they look like numbers.
    ("option_history_trade", {"expiration": "20240119", "strike": "150", "right": "C"},
     {"expiration": "20240119", "strike": "150", "right": "C"}),
    ("option_history_quote", {"max_dte": "30", "strike_range": "-5", "timeout_ms": "500"},
     {"max_dte": 30, "strike_range": -5, "timeout_ms": 500}),
    ("stock_history_trade", {"venue": "nqb", "start_time": "09:30:00"}, {"venue": "nqb", "start_time": "09:30:00"}),
])
def test_a_param_value_is_read_as_its_parameter_s_kind(method, given, taken):
    row = _endpoints.history_method(method)
    got = _cli._typed(row, given)
    assert got == taken and [type(v) for v in got.values()] == [type(v) for v in taken.values()]
