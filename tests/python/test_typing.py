"""The generated stubs against the examples: a user's code type-checks under
mypy --strict with only the stubs the module ships (py.typed, no Any leaking
through untyped members)."""
import ast
import asyncio
import builtins
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import vantrel
from built_module import stub_root

ROOT = Path(__file__).resolve().parents[2]


def test_the_stub_package_is_typed_and_carries_real_signatures():
    package = stub_root() / "vantrel"
    assert (package / "py.typed").is_file()
    text = (package / "__init__.pyi").read_text()
    # A sample of the generated members: typed parameters, not bare names.
    for fragment in [
        "def stock_history_trade(self, symbol: str, *, date: str | datetime.date | None = None,",
        "def stream(self, handler: Callable[[List[TradeTick]], object], *, progress: bool | Callable[[int, int | None, "
        "str], object] | None = None) -> None:",
        # Every result shape and parameter kind of the view members.
        "def stock_list_symbols(self, *, timeout_ms: int | None = None) -> StringList:",
        "def stock_snapshot_trade(self, symbols: str | Sequence[str], *, venue: str | Venue | None = None,",
        "min_time: str | datetime.time | datetime.datetime | None = None, timeout_ms: int | None = None) -> "
        "list[QuoteTick]:",
        "right: str | Right | None = None, max_dte: int | None = None,",
        "stock_price: float | None = None, version: str | Version | None = None,",
        "use_market_value: bool | None = False, timeout_ms: int | None = None) -> list[GreeksAllTick]:",
        "-> Awaitable[list[CalendarDay]]:",
        "def option_list_dates_builder(self, request_type: str | RequestType, symbol: str, "
        "expiration: str | datetime.date) -> OptionListDatesBuilder:",
        "def annual_dividend(self, value: float) -> OptionHistoryGreeksAllBuilder:",
        "def max_dte(self, value: int) -> OptionSnapshotQuoteBuilder:",
        "def timeout_ms(self, value: int) -> CalendarYearBuilder:",
        "def list(self) -> CalendarDayList:",
        "def stream(self, handler: Callable[[List[GreeksAllTick]], object], *, progress: bool | Callable[[int, "
        "int | None, str], object] | None = None) -> None:",
        "def stock_eod(self, date: str, *, progress: bool | Callable[[int, int | None, str], object] | None = None) "
        "-> FlatFileRowList:",
        "    @property\n    def streaming_timeout_ms(self, /) -> int:\n",
        "def __len__(self, /) -> int: ...",
        # The exits never swallow the body's exception.
        "_traceback: types.TracebackType | None = None) -> Literal[False]: ...",
        "_traceback: types.TracebackType | None = None) -> Awaitable[Literal[False]]: ...",
        # A streaming callback is given one event of any class.
        "def start_streaming(self, callback: Callable[[Quote | Trade | OpenInterest | Ohlcvc | MarketValue | "
        "IndexMarketValue | LoginSuccess | ContractAssigned |",
    ]:
        assert fragment in text, fragment
    assert not re.search(r"def __a?exit__\(.*\) -> (Awaitable\[)?bool", text)
    assert "_testing" not in text
    # The util submodule has its own stub, which the package stub imports.
    assert "from . import util as util" in text
    assert "def timestamp_ms(date: int, ms_of_day: int) -> int | None:" in (package / "util.pyi").read_text()


def mypy_strict(tmp_path, *paths):
    """mypy --strict over `paths` (relative to the repository) against the
    stubs beside the imported module."""
    pytest.importorskip("mypy")
    root = stub_root()
    env = dict(os.environ)
    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    if root.resolve() != site:
        env["MYPYPATH"] = str(root)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         *map(str, paths)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)


def test_the_examples_pass_mypy_strict_against_the_stubs(tmp_path):
    root = stub_root()
    done = mypy_strict(tmp_path, "examples/")
    # Only the examples are judged: mypy reports nothing inside installed
    # packages, and a build's stubs carry the generator's own `__all__: list`.
    errors = [line for line in done.stdout.splitlines() if line.startswith("examples")]
    assert not errors and done.returncode in (0, 1), done.stdout + done.stderr
    if done.returncode == 1:
        assert all(line.startswith(str(root)) or "pyi:" in line for line in done.stdout.splitlines()
                   if ": error:" in line), done.stdout


# Ordinary user code, a script of each shape that must pass mypy --strict and
# one that must fail; a failing script's every error carries its fragment.
PASS = None
SCRIPTS = {
    # The with blocks end with the body's return: the exits never swallow.
    "with_block_returns": (PASS, """
        def count(creds: vantrel.Credentials, config: vantrel.Config) -> int:
            with vantrel.Client(credentials=creds, config=config) as client:
                return len(client.market_data.stock_history_trade("AAPL", date="20240102"))

        async def count_async(creds: vantrel.Credentials, config: vantrel.Config) -> int:
            async with await vantrel.AsyncClient.connect(creds, config) as client:
                return len(await client.stock_history_trade_async("AAPL", date="20240102"))
        """),
    "with_block_value_is_typed": ('Incompatible return value type (got "TradeTickList", expected "int")', """
        def count(creds: vantrel.Credentials, config: vantrel.Config) -> int:
            with vantrel.Client(credentials=creds, config=config) as client:
                return client.market_data.stock_history_trade("AAPL", date="20240102")
        """),
    # Every name AsyncClient forwards, typed like its target.
    "async_surface": (PASS, """
        async def use(client: vantrel.AsyncClient, on_event: Callable[[object], None]) -> int:
            trades: vantrel.TradeTickList = await client.stock_history_trade_async("AAPL", date="20240102")
            rows: vantrel.FlatFileRowList = await client.stock_trade_quote_async("20240102")
            more: vantrel.FlatFileRowList = await client.flat_files.request_async("STOCK", "EOD", "20240102")
            path: str = await client.flatfile_to_path_async("STOCK", "EOD", "20240102", "/tmp/eod")
            client.subscribe(vantrel.Contract.stock("AAPL").trade())
            live: bool = client.is_streaming()
            drained: bool = client.await_drain(100)
            with client.streaming(on_event):
                pass
            return len(trades) + len(rows) + len(more) + len(path) + live + drained
        """),
    "async_misspelt_name": ('"AsyncClient" has no attribute "stock_history_trade_asnyc"', """
        async def use(client: vantrel.AsyncClient) -> None:
            await client.stock_history_trade_asnyc("AAPL", date="20240102")
        """),
    "async_wrong_argument": ('Argument 1 to "stock_history_trade_async" of "AsyncClient" has incompatible type "int"',
                             """
        async def use(client: vantrel.AsyncClient) -> None:
            await client.stock_history_trade_async(42, date="20240102")
        """),
    "async_blocking_name": ('"AsyncClient" has no attribute "stock_history_trade"', """
        def use(client: vantrel.AsyncClient) -> None:
            client.stock_history_trade("AAPL", date="20240102")
        """),
    # A streaming callback is given one event of any class.
    "callback_takes_events": (PASS, """
        def on_event(event: object) -> None:
            if isinstance(event, vantrel.Trade):
                print(event.price, event.size)

        def start(client: vantrel.Client, standalone: vantrel.StreamingClient) -> None:
            client.stream.start_streaming(on_event)
            client.stream.start_streaming(lambda event: print(event.kind, event.received_at_ns
                                                              if isinstance(event, vantrel.Quote) else None))
            standalone.start_streaming(on_event)
            with client.streaming(on_event), standalone.streaming(on_event):
                pass
        """),
    # A notebook's display hook is part of every tick list's type.
    "list_shows_itself": (PASS, """
        def show(ticks: vantrel.TradeTickList, contracts: vantrel.OptionContractList) -> str:
            return ticks._repr_html_() + contracts._repr_html_() + repr(ticks)
        """),
    "callback_reads_a_trade_field_of_every_event": ('has no attribute "price"', """
        def start(client: vantrel.Client) -> None:
            client.stream.start_streaming(lambda event: print(event.price))
        """),
    # vantrel.util's predicates answer yes or no; its other lookups, a name.
    "util_predicates_are_bools": (PASS, """
        def describe(code: int) -> str:
            ok: bool = vantrel.util.is_cancel(code)
            counted: bool = vantrel.util.updates_volume(code)
            firm: bool = vantrel.util.is_firm(code)
            halted: bool = vantrel.util.is_halted(code)
            name: str = vantrel.util.condition_name(code)
            return f"{name} {ok} {counted} {firm} {halted}"
        """),
    "util_predicate_is_no_text": ('Incompatible types in assignment (expression has type "bool", variable has type '
                                  '"str")', """
        def describe(code: int) -> None:
            name: str = vantrel.util.is_cancel(code)
        """),
}


def test_ordinary_code_type_checks_and_mistakes_do_not(tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name, (_, body) in SCRIPTS.items():
        (scripts / f"{name}.py").write_text(
            "from collections.abc import Callable\n\nimport vantrel\n\n" + textwrap.dedent(body))
    done = mypy_strict(tmp_path, scripts)
    errors = {name: [] for name in SCRIPTS}
    for line in done.stdout.splitlines():
        found = re.match(r"(?:.*/)?(\w+)\.py:\d+: error: (.*)", line)
        if found and found[1] in errors:
            errors[found[1]].append(found[2])
    for name, (fragment, _) in SCRIPTS.items():
        if fragment is PASS:
            assert errors[name] == [], (name, done.stdout + done.stderr)
        else:
            assert errors[name] and all(fragment in e for e in errors[name]), (name, fragment, done.stdout)


def stub_class(name):
    tree = ast.parse((stub_root() / "vantrel" / "__init__.pyi").read_text())
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


@pytest.mark.parametrize("name, column, text", [
    # An option contract's own columns are always there...
    ("OptionContract", "expiration", "Option expiration, YYYYMMDD."),
    ("OptionContract", "strike", "Option strike, in price units."),
    ("OptionContract", "right", "Option right, 'C' (call) or 'P' (put)."),
    # ...a tick's contract columns only on an option's row.
    ("QuoteTick", "expiration", "Option expiration, YYYYMMDD; None on a row without a contract."),
    ("QuoteTick", "strike", "Option strike, in price units; None on a row without a contract."),
    ("QuoteTick", "right", "Option right, 'C' (call) or 'P' (put); None on a row without a contract."),
])
def test_a_contract_column_s_line_is_its_own(name, column, text):
    attribute = next(n for n in stub_class(name).body if isinstance(n, ast.FunctionDef) and n.name == column)
    assert ast.get_docstring(attribute) == text
    # The type says the same as the line.
    assert ("| None" in ast.unparse(attribute.returns)) == ("None on a row" in text), ast.unparse(attribute.returns)


def test_every_tick_list_stub_declares_the_display_hook_and_no_private_part():
    from test_ticks import NAMES

    tree = ast.parse((stub_root() / "vantrel" / "__init__.pyi").read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in NAMES:
        methods = {n.name: n for n in classes[name + "List"].body if isinstance(n, ast.FunctionDef)}
        assert ast.unparse(methods["_repr_html_"].returns) == "str", name
        assert ast.get_docstring(methods["_repr_html_"]).startswith("The list as an HTML table"), name
        assert "_display_parts" not in methods, name


def test_the_async_client_stub_declares_exactly_what_it_forwards(client_config):
    """The stub's members of AsyncClient are its own and the names dir()
    lists beyond them, each resolving to its target's attribute of that name;
    no __getattr__ lets a misspelt name through."""
    declared = {n.name for n in stub_class("AsyncClient").body if isinstance(n, ast.FunctionDef)}
    assert "__getattr__" not in declared
    own = set(dir(vantrel.AsyncClient))

    async def main():
        async with await vantrel.AsyncClient.connect(vantrel.Credentials.from_api_key("k"), client_config) as ac:
            forwarded = set(dir(ac)) - own
            assert forwarded == declared - own
            for name in forwarded:
                getattr(ac, name)

    asyncio.run(main())


def stub_public_names(path):
    """The names a stub module declares at its top level (a class, a function,
    a value, a submodule it re-exports as `from . import X as X`), those
    without a leading underscore."""
    names = []
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
        elif isinstance(node, ast.Assign):
            names += [t.id for t in node.targets if isinstance(t, ast.Name)]
        elif isinstance(node, ast.ImportFrom) and node.level == 1:
            names += [a.name for a in node.names if a.asname == a.name]
    return [n for n in dict.fromkeys(names) if not n.startswith("_")]


def stub_all(path):
    """The stub's own __all__, what a type checker takes a star import for."""
    for node in ast.parse(path.read_text()).body:
        target = node.target if isinstance(node, ast.AnnAssign) else node.targets[0] if isinstance(
            node, ast.Assign) else None
        if isinstance(target, ast.Name) and target.id == "__all__":
            return ast.literal_eval(node.value)
    return None


@pytest.mark.parametrize("module, stub", [(vantrel, "__init__.pyi"), (vantrel.util, "util.pyi")])
def test_all_is_the_public_surface_the_stubs_declare(module, stub):
    # What `from vantrel import *` takes: no private help attribute, test
    # hook or bench, which stay reachable as attributes.
    # A second name of a builtin's (TimeoutError) is declared for
    # `vantrel.TimeoutError`, and left out of both __all__ lists.
    assert [n for n in module.__all__ if n.startswith("_")] == []
    path = stub_root() / "vantrel" / stub
    declared = stub_public_names(path)
    assert sorted(module.__all__) == sorted(n for n in declared if not hasattr(builtins, n))
    assert stub_all(path) == module.__all__
    for name in ("_blocked_strave_methods", "__bench_flood_events", "__fluent_api__", "__fluent_classes__"):
        assert hasattr(vantrel, name), name
