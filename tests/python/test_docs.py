"""Every fenced block of the README, of the guides in docs/ and of the
public modules' docstrings runs as a user runs it, against the stand-ins, and every block not meant to run says
what it is and is checked against what ran (tests/python/doc_blocks.py).
The Dask guide, whose cluster is the costly one, is test_docs_dask.py's."""
import importlib
import sys
from pathlib import Path

import pytest

from doc_blocks import ROOT, StandIns, run_document

sys.path.insert(0, str(ROOT / "tests" / "peers"))
import flatfile_blob  # noqa: E402
from stand_ins import DATASET  # noqa: E402

GUIDES = sorted(p.name for p in (ROOT / "docs").glob("*.md"))
OWN_FILE = {"dask.md"}
# The days the flat-file stand-in serves the seeded trade-quote file of.
FLAT_FILE_DAYS = (20240102, 20240103, 20240104, 20240105)


@pytest.fixture(scope="module")
def flat_file_days(ff):
    """{YYYYMMDD text: the seeded day's trade-quote file on disk}."""
    return {str(day): ff.write_blob(flatfile_blob.trading_day(["AAPL", "MSFT", "SPY"], day, seed=DATASET["seed"])[0])
            for day in FLAT_FILE_DAYS}


@pytest.fixture
def stand_ins(trusted_peers, strave, ff, flat_file_days):
    # Every connection to the flat-file stand-in gets the day it asks for.
    ff._control("/__default", ff.serving(None, check_login=False, days=flat_file_days))
    return StandIns(trusted_peers, strave, ff)


# A guide's blocks run in a few seconds each; the store guide's readers
# import every reader there is.
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", ["README.md", *(f"docs/{g}" for g in GUIDES if g not in OWN_FILE),
                                  # the public modules' docstrings, as the reference shows them
                                  "vantrel.store", "vantrel.dask"])
def test_every_block_runs_as_written(name, stand_ins, tmp_path):
    path = ROOT / name if name.endswith(".md") else Path(importlib.import_module(name).__file__)
    run_document(path, tmp_path, stand_ins)


@pytest.mark.parametrize("text, refusal", [
    ("```sh\nfalse\n```\n", "exited 1"),
    ("```python\nraise SystemExit('no')\n```\n", "exited 1"),
    ("```sh\necho one\n```\n\n```text\none\n```\n", "marked as not run"),
    ("```sh\necho one\n```\n\n<!-- output -->\n```text\ntwo\n```\n", "'two' is not printed"),
    ("```sh\necho two; echo one\n```\n\n<!-- output -->\n```text\none\ntwo\n```\n", "'two' is not printed"),
    # a documented line is a whole printed line, not the start of one
    ("```sh\necho 'rows: 12 of AAPL'\n```\n\n<!-- output -->\n```text\nrows: 12\n```\n", "'rows: 12' is not"),
    ("```sh\necho 'rows: 12 of AAPL'\n```\n\n<!-- output -->\n```text\nrows: … of MSFT\n```\n", "of MSFT' is not"),
    # an output block is the block's right before it, and a text block prints nothing
    ("```sh\necho one; touch a\n```\n\n<!-- layout -->\n```text\na   the file\n```\n\n"
     "<!-- output -->\n```text\none\n```\n", "follows a block that ran"),
    ("```sh\ntouch a\n```\n\n<!-- layout -->\n```text\na   the file\nb   another\n```\n", "b is not among"),
    ("```sh\ntouch a.lock\n```\n\n<!-- layout -->\n```text\na.lock   while a run works\n```\n", "is still there"),
    ("```console\n$ ls\n```\n", "not ```console"),
    ("```\nls\n```\n", "not ```"),
])
def test_a_block_that_does_not_hold_fails_its_document(text, refusal, stand_ins, tmp_path):
    doc = tmp_path / "guide.md"
    doc.write_text(text, encoding="utf-8")
    (tmp_path / "run").mkdir()
    with pytest.raises(AssertionError, match=refusal):
        run_document(doc, tmp_path / "run", stand_ins)


def test_marked_blocks_hold_and_a_skipped_block_does_not_run(stand_ins, tmp_path):
    doc = tmp_path / "guide.md"
    doc.write_text("<!-- skip: next \"CI runs it\" -->\n```sh\nfalse\n```\n\n"
                   "```sh\nmkdir -p d && touch d/x.parquet && echo 'rows: 12 of AAPL'\n```\n\n"
                   "<!-- output -->\n```text\nrows: … of AAPL\n```\n\n"
                   "<!-- layout -->\n```text\nd/x.parquet      a partition\nd/x.lock   while a run works on it\n```\n",
                   encoding="utf-8")
    (tmp_path / "run").mkdir()
    ran, checked, skipped = run_document(doc, tmp_path / "run", stand_ins)
    assert (ran, checked, skipped) == ([6], [11, 16], [2])


def test_an_output_block_after_a_skipped_block_is_skipped_too(stand_ins, tmp_path):
    # The earlier block printed the very line: compared with it, the output
    # block would pass for a block that never ran.
    doc = tmp_path / "guide.md"
    doc.write_text("```sh\necho one\n```\n\n<!-- skip: next \"CI runs it\" -->\n```sh\necho one\n```\n\n"
                   "<!-- output -->\n```text\none\n```\n", encoding="utf-8")
    (tmp_path / "run").mkdir()
    ran, checked, skipped = run_document(doc, tmp_path / "run", stand_ins)
    assert (ran, checked, skipped) == ([1], [], [6, 11])


def reference_names():
    """The names the reference pages document (`::: vantrel.Name`)."""
    import re
    return {m for page in (ROOT / "docs" / "reference").glob("*.md")
            for m in re.findall(r"^::: (vantrel(?:\.\w+)*)\s*$", page.read_text(encoding="utf-8"), re.M)}


def test_every_public_class_and_module_has_its_place_in_the_reference():
    import vantrel
    public = {f"vantrel.{n}" for n in vantrel.__all__
              if not n.startswith("_")
              # an alias (NoDataFoundError) is documented as its class is
              and getattr(getattr(vantrel, n), "__name__", n).rpartition(".")[2] == n
              # a list's iterator is what iter(list) returns, documented with its list
              and not n.endswith("Iter")}
    assert len(public) > 100
    assert (public | {"vantrel.store", "vantrel.dask"}) - reference_names() == set()


def undocumented(obj, path):
    """The public entries below griffe's `obj` (a module or a class, as
    mkdocstrings reads it for the reference) that say nothing: no
    docstring, or an empty one."""
    out = []
    for name, member in obj.members.items():
        # a private name is not in the reference
        if name.startswith("_"):
            continue
        if member.is_alias:
            # an import is documented where it is defined, unless the module
            # exports it: then the reference shows it here (vantrel.store's
            # report classes, made in vantrel._store.report)
            if not (obj.is_module and name in (obj.exports or ())):
                continue
            member = member.final_target
        if member.is_module:
            continue
        if not (member.docstring and member.docstring.value.strip()):
            out.append(f"{path}.{name}")
        if member.is_class:
            out += undocumented(member, f"{path}.{name}")
    return out


@pytest.mark.parametrize("module", ["vantrel", "vantrel.store", "vantrel.dask", "vantrel.util"])
def test_every_public_entry_of_the_reference_says_what_it_is(module):
    # The stubs and the modules as the reference reads them (no
    # inspection): every class, function, attribute and constant has a line.
    import griffe
    from built_module import stub_root
    package = griffe.load("vantrel", search_paths=[str(stub_root())], allow_inspection=False,
                          resolve_aliases=False)
    obj = package if module == "vantrel" else package.members[module.split(".")[1]]
    assert obj.docstring and obj.docstring.value.strip(), module
    entries = undocumented(obj, module)
    assert entries == [], f"{len(entries)} entries without text: {entries[:40]}"


def shown_entries(html):
    """[(id, text)] of every entry a reference page shows (an element of
    class doc-object, as mkdocstrings writes one): its heading's id and the
    text of its own contents, its signature and its children's left out."""
    from html.parser import HTMLParser

    class Entries(HTMLParser):
        def __init__(self):
            super().__init__()
            self.open, self.entries = [], []  # open elements: (tag, role); entries: [id, text]

        def handle_starttag(self, tag, attrs):
            attrs = dict(attrs)
            classes = (attrs.get("class") or "").split()
            # A class's bases are the page's, not its text.
            role = next((r for r in ("doc-object", "doc-contents", "doc-children", "doc-class-bases")
                         if r in classes), None)
            if "doc-heading" in classes:
                role = "heading"
                if self.entries and self.entries[-1][0] is None:
                    self.entries[-1][0] = attrs.get("id")
            if role == "doc-object":
                self.entries.append([None, ""])
                role = ("doc-object", len(self.entries) - 1)
            if tag not in ("br", "hr", "img", "input", "meta", "link", "wbr"):
                self.open.append((tag, role))

        def handle_endtag(self, tag):
            while self.open and self.open.pop()[0] != tag:
                pass

        def handle_data(self, data):
            # The innermost role around the text says whose it is.
            for _, role in reversed(self.open):
                if role == "doc-contents":
                    owner = next(r for _, r in reversed(self.open) if isinstance(r, tuple))
                    self.entries[owner[1]][1] += data
                    return
                if role is not None:
                    return

    parsed = Entries()
    parsed.feed(html)
    return [(entry_id, text.strip()) for entry_id, text in parsed.entries]


REFERENCE_PAGES = sorted(p.stem for p in (ROOT / "docs" / "reference").glob("*.md"))


@pytest.mark.parametrize("page", REFERENCE_PAGES)
def test_every_entry_the_reference_shows_says_what_it_is(site, page):
    # What a reader meets on the page, whatever the stubs and the modules
    # hold and wherever a name was made: a class a module exports from one
    # of its private ones shows there with its fields. A special name
    # (__init__, __repr__, __all__) means what Python says it means.
    entries = shown_entries((site / "reference" / page / "index.html").read_text(encoding="utf-8"))
    assert len(entries) >= 5, entries
    # A module shown without its heading (vantrel.store's page) is the page's own.
    empty = [entry_id or f"{page}: the page's module" for entry_id, text in entries
             if not text and not (entry_id or "").rpartition(".")[2].startswith("_")]
    assert empty == [], f"{len(empty)} entries without text: {empty[:40]}"


def test_every_link_of_the_readme_reaches_a_file():
    import re
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    links = [target.split("#")[0] for target in re.findall(r"\]\(([^)\s]+)\)", text)
             if "://" not in target and not target.startswith("#")]
    assert links and [link for link in links if not (ROOT / link).exists()] == []


def test_the_site_build_fails_on_a_broken_link(tmp_path):
    import shutil
    import subprocess
    docs = shutil.copytree(ROOT / "docs", tmp_path / "docs")
    with open(docs / "history.md", "a", encoding="utf-8") as guide:
        guide.write("\nSee [the missing guide](missing.md).\n")
    config = tmp_path / "mkdocs.yml"
    # The hooks' path, relative in mkdocs.yml, would be read from here.
    config.write_text(f"INHERIT: {ROOT / 'mkdocs.yml'}\ndocs_dir: {docs}\nsite_dir: {tmp_path / 'site'}\n"
                      f"hooks: [{ROOT / 'scripts' / 'site_hooks.py'}]\n", encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-f", str(config)],
                          capture_output=True, text=True, timeout=300, env={**__import__("os").environ,
                                                                             "NO_MKDOCS_2_WARNING": "1"})
    assert done.returncode != 0 and "missing.md" in done.stderr, done.stderr[-2000:]


def test_make_test_builds_the_site_strictly():
    import os
    import subprocess
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES")}
    plan = subprocess.run(["make", "-n", "--no-print-directory", "test"], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=60, check=True).stdout
    assert "-m mkdocs build --strict" in plan


def sketched_signatures(doc):
    """The `name(params)` lines of a docstring's indented signature sketch,
    a line's continuation joined, each as an ast.arguments (a trailing
    `, ...` left out: the rest as in the sketch before it)."""
    import ast
    import re
    sketch = re.search(r"\n\n((?:    .*\S.*\n)+)", doc).group(1)
    calls = re.sub(r"\n {5,}", " ", sketch).split("\n")
    out = {}
    for call in filter(None, (c.strip() for c in calls)):
        name, params = re.fullmatch(r"(\w+)\((.*)\)", call).groups()
        params, cut = re.subn(r"(,\s*\*)?,\s*\.\.\.$", "", params)
        out[name] = (ast.parse(f"def f({params}): pass").body[0].args, bool(cut))
    return out


@pytest.mark.parametrize("module", ["vantrel.store", "vantrel.dask"])
def test_a_public_module_s_sketch_of_its_functions_is_their_signature(module):
    import ast
    import inspect
    mod = importlib.import_module(module)
    sketches = sketched_signatures(mod.__doc__)
    assert sketches
    for name, (args, cut) in sketches.items():
        real = list(inspect.signature(getattr(mod, name)).parameters.values())
        drawn = ([(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
                 + [(a.arg, inspect.Parameter.KEYWORD_ONLY) for a in args.kwonlyargs]
                 + ([(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD)] if args.kwarg else []))
        assert drawn == [(p.name, p.kind) for p in real][:len(drawn) if cut else None], name
        defaults = dict(zip([a.arg for a in args.kwonlyargs], args.kw_defaults))
        for p in real:
            if defaults.get(p.name) is not None:
                assert ast.literal_eval(defaults[p.name]) == p.default, (name, p.name)


def test_the_examples_of_the_commands_help_run_as_written(stand_ins, tmp_path):
    # Each command's --help ends with an example; run in this order in one
    # fresh folder, they fill a store, count it, write a flat file and list
    # a method, as the blocks of a guide do.
    import re
    import subprocess
    from doc_blocks import BIN
    blocks = []
    for command in ("backfill", "status", "flatfile", "methods"):
        shown = subprocess.run([str(BIN / "vantrel"), command, "--help"], capture_output=True, text=True, timeout=120,
                               check=True).stdout
        example = re.search(r"^Example: (.*?)\s*\Z", shown, re.S | re.M)
        assert example, f"vantrel {command} --help ends with an example"
        blocks.append(f"```sh\n{' '.join(example.group(1).split())}\n```\n")
    doc = tmp_path / "help.md"
    doc.write_text("\n".join(blocks), encoding="utf-8")
    (tmp_path / "run").mkdir()
    ran, _, _ = run_document(doc, tmp_path / "run", stand_ins)
    assert len(ran) == 4


def named_paths(text):
    """(path, the folder it is named under) of every `path` the Markdown
    `text` writes in backticks outside its fenced blocks that looks like one
    of the repository's: one from its root (`python/vantrel/store.py`), or a
    name inside a list item that a folder of the repository heads (in
    `- \\`_store/\\`: ... \\`run.py\\``, `run.py` is somewhere below that
    folder, itself below the item it is nested in)."""
    import re
    top = {p.name for p in ROOT.iterdir() if p.name not in (".git", ".venv", "build")}
    looks_like = re.compile(r"[\w.*-]+(/[\w.*-]*)*")
    file_name = re.compile(r".*\.(py|pyi|md|cpp|hpp|txt|yml|toml|json|proto|supp|sh)")
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    heads = []  # (indent of the item, folder it names or None)
    out = []
    for line in text.splitlines():
        if not line.strip():
            continue
        item = re.match(r"\s*[-*] ", line)
        # A line ends every item it is not inside of: a nested item's, or a
        # paragraph of its parent's after the nested list.
        indent = len(line) - len(line.lstrip())
        while heads and heads[-1][0] >= indent:
            heads.pop()
        if item:
            heads.append((indent, None))
        for n, token in enumerate(re.findall(r"`([^`\s]+)`", line)):
            if not looks_like.fullmatch(token) or not ("/" in token or file_name.fullmatch(token)):
                continue
            under = next((folder for _, folder in reversed(heads) if folder is not None), None)
            heads_item = item and n == 0 and token.endswith("/")
            if token.split("/")[0] in top:
                out.append((token, None))
                folder = ROOT / token
            elif under is not None:
                out.append((token, under))
                folder = next(iter(sorted(under.rglob(token.rstrip("/")))), under / token)
            else:
                continue
            if heads_item:
                heads[-1] = (indent, folder)
    return out


def test_every_path_the_guides_name_exists():
    missing = []
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]:
        named = named_paths(doc.read_text(encoding="utf-8"))
        for path, under in named:
            found = (list(ROOT.glob(path.rstrip("/"))) if under is None
                     else list(under.rglob(path.rstrip("/"))) if under.is_dir() else [])
            if not found:
                missing.append(f"{doc.relative_to(ROOT)}: `{path}`" + (f" below {under.relative_to(ROOT)}"
                                                                       if under else ""))
    assert missing == []
