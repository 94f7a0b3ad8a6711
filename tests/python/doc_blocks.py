"""The fenced blocks of the README, of the guides (docs/*.md) and of the
public modules' docstrings, run as a user runs them: parsed by Sybil, each block in turn, in one fresh folder for
the whole document (a guide's later blocks read what its earlier ones made),
against the stand-ins.

- ```python: written to a file of its own and run by the venv's Python as a
  script (`python block-N.py`).
- ```sh: run by bash (-e, -u, pipefail), the venv's `vantrel` first on PATH.
- ```text: not run; it must follow a mark saying what it is, which the
  test then checks:
  `<!-- output -->`: each of its lines, `…` standing for any text, is a whole
  line the block right before it printed, in that order (after a skipped
  block there is nothing to compare: the output block is skipped too, and
  says why);
  `<!-- layout -->`: each line is a path below the folder, then what it is
  (a `<name>` in it stands for any name, a leading `ROOT/` for the
  store's folder, as a docstring writes them); a path whose note says it
  is there only `while` or `when` something happens must be gone once the
  blocks before it ended (their run let it go), any other must be there.
- `<!-- skip: next "why" -->` (Sybil's own): the next block is not run, for
  the reason given (the set-up commands CI itself runs).
A fenced block of any other language, or a ```text block without a mark,
fails the document: every block either runs or says why not.

Every process a block starts (its Dask workers and the `vantrel` command
too) trusts the stand-ins' authorities and key through the private test
hooks, from a `sitecustomize` on PYTHONPATH: the only difference from a
user's run. Streaming and flat files share one pinned key, so a block that
names flat files trusts the flat-file stand-in's and any other the
streaming one's. A block that opens a streaming session is fed the seeded
day's first trades once it subscribes, as the live service would send them
(examples/demo.py's feeder).
"""
import fnmatch
import os
import re
import subprocess
import sys
import threading
import unittest
from pathlib import Path

from sybil import Sybil
from sybil.document import NamespacePackageDocument
from sybil.parsers.markdown import CodeBlockParser, SkipParser
from sybil.parsers.markdown.lexers import DirectiveInHTMLCommentLexer, FencedCodeBlockLexer

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent
WATCHDOG = 540  # seconds a block may run; a guard against a hung child, never a measurement
LANGUAGES = ("python", "sh", "text")
MARKS = ("output", "layout")
# What a skipped block printed: nothing an output block can be compared with.
SKIPPED = object()

SITECUSTOMIZE = """\
import json, os
import vantrel
_trust = json.loads(os.environ["DOCS_TRUST"])
vantrel._testing.trust_extra_roots(open(_trust["roots"]).read())
if "flatfile" in _trust:
    vantrel._testing.trust_flatfile_pin(_trust["flatfile"]["endpoints"], _trust["flatfile"]["pin"])
else:
    vantrel._testing.trust_streaming_pin(["127.0.0.1"], _trust["streaming"])
"""


class StandIns:
    """What the blocks run against: the login and market-data peers, the
    streaming and flat-file stand-ins, and the environment that points a
    user's program at them."""

    def __init__(self, peers, strave, ff, api_key="docs-api-key"):
        self.peers, self.strave, self.ff = peers, strave, ff
        self.api_key = api_key

    def env(self, folder, source):
        import json

        site = folder / ".site"
        site.mkdir(exist_ok=True)
        (site / "sitecustomize.py").write_text(SITECUSTOMIZE, encoding="utf-8")
        trust = {"roots": self.peers.ca_bundle}
        if re.search(r"flat.?file", source, re.I):
            trust["flatfile"] = {"endpoints": self.ff.endpoints("a"), "pin": self.ff.pin}
        else:
            trust["streaming"] = self.strave.pin
        return {**os.environ, **self.peers.env(), **self.strave.env(), "ORVALIS_API_KEY": self.api_key,
                "DOCS_TRUST": json.dumps(trust), "PATH": f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}",
                "PYTHONPATH": os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))}


def _feed_streams(stand_ins):
    """The demo's feeder on a thread: the seeded day's first trades once the
    block's session subscribes."""
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import demo
    finally:
        sys.path.remove(str(ROOT / "examples"))
    import strave_stand_in
    strave = stand_ins.strave
    strave.reset()

    def feed():
        # The block's interpreter may take long to start on a loaded machine:
        # its subscription is awaited here as long as the block may run.
        strave.wait_frames(1, code=strave_stand_in.TRADE, timeout=WATCHDOG)
        demo.feed_trades(strave)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    return feeder


def _run(example, argv, source):
    ns = example.namespace
    folder, stand_ins = ns["folder"], ns["stand_ins"]
    feeder = _feed_streams(stand_ins) if ".streaming(" in source else None
    done = subprocess.run(argv, cwd=folder, env=stand_ins.env(folder, source), capture_output=True, text=True,
                          timeout=WATCHDOG)
    ns["ran"].append(example.line)
    ns["before"] = done.stdout
    assert done.returncode == 0, (f"{ns['name']}, the block at line {example.line} exited {done.returncode}:\n"
                                  f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    if feeder is not None:
        feeder.join(timeout=WATCHDOG)
    for check in ns["after"]:
        check(source, done, folder)


def run_python(example):
    ns = example.namespace
    script = ns["folder"] / f"block-{example.line}.py"
    script.write_text(example.parsed, encoding="utf-8")
    _run(example, [sys.executable, script.name], example.parsed)


def run_shell(example):
    _run(example, ["bash", "-euo", "pipefail", "-c", example.parsed], example.parsed)


def mark(example):
    example.namespace["mark"] = example.parsed


def check_text(example):
    ns = example.namespace
    kind, ns["mark"] = ns.pop("mark", None), None
    assert kind in MARKS, (f"{ns['name']}, line {example.line}: a text block is marked as not run, "
                           f"with <!-- output --> or <!-- layout --> before it")
    lines = [line for line in example.parsed.splitlines() if line.strip()]
    # What the block right before printed; a text block prints nothing.
    before, ns["before"] = ns["before"], None
    if kind == "output":
        if before is SKIPPED:
            raise unittest.SkipTest(f"{ns['name']}, line {example.line}: the block before it is skipped, so there "
                                    "is no output to compare")
        assert before is not None, f"{ns['name']}, line {example.line}: an output block follows a block that ran"
        ns["checked"].append(example.line)
        printed = iter(before.splitlines())
        for line in lines:
            pattern = re.compile(".*?".join(map(re.escape, line.rstrip().split("…"))) + r"\s*")
            assert any(pattern.fullmatch(p) for p in printed), (
                f"{ns['name']}, line {example.line}: {line!r} is not printed (in this order) by the block before:\n"
                f"{before}")
    else:
        ns["checked"].append(example.line)
        for line in lines:
            path, _, note = line.strip().partition(" ")
            pattern = re.sub(r"<[^>]+>", "*", re.sub(r"^ROOT/", "*/", path)).rstrip("/")
            there = any(fnmatch.fnmatch(str(p.relative_to(ns["folder"])), pattern)
                        for p in ns["folder"].rglob("*"))
            if re.search(r"\b(while|when) ", note):
                assert not there, f"{ns['name']}, line {example.line}: {path} ({note}) is still there"
            else:
                assert there, f"{ns['name']}, line {example.line}: {path} is not among the files the blocks made"


class _Refuse:
    def __init__(self, language):
        self.language = language

    def __call__(self, document):
        lexer = FencedCodeBlockLexer(language=r".*", mapping={"language": "language", "source": "source"})
        for region in lexer(document):
            if region.lexemes["language"] not in LANGUAGES:
                region.parsed = region.lexemes["language"]
                region.evaluator = self.refuse
                yield region

    def refuse(self, example):
        raise AssertionError(f"line {example.line}: a fenced block is ```python, ```sh or ```text, "
                             f"not ```{example.parsed}")


class _MarkParser:
    def __call__(self, document):
        for region in DirectiveInHTMLCommentLexer(directive="|".join(MARKS), arguments="")(document):
            region.parsed = region.lexemes["directive"]
            region.evaluator = mark
            yield region


SYBIL = Sybil(parsers=[CodeBlockParser("python", run_python), CodeBlockParser("sh", run_shell),
                       CodeBlockParser("text", check_text), _MarkParser(), _Refuse(LANGUAGES), SkipParser()],
              # a module's docstrings; the package's folder has no __init__.py (the
              # extension module is its __init__)
              document_types={".py": NamespacePackageDocument})


def run_document(path, folder, stand_ins, after=()):
    """Runs every block of the Markdown file `path` in `folder`, in order;
    (lines of the blocks run, lines of the blocks checked, lines skipped)."""
    document = SYBIL.parse(Path(path))
    document.namespace.update(folder=Path(folder), stand_ins=stand_ins, name=Path(path).name, ran=[], checked=[],
                              after=list(after), before=None)
    skipped = []
    for example in document.examples():
        try:
            example.evaluate()
        except unittest.SkipTest:
            skipped.append(example.line)
            document.namespace["before"] = SKIPPED
    ns = document.namespace
    return ns["ran"], ns["checked"], skipped
