"""The package's pure-Python part (python/vantrel/) laid out in layers, one
module to a concept, none longer than 600 lines, and no module importing
one above it.

"Above" is read off the import graph, so that it can be checked:

- Its nodes are the modules of python/vantrel/ and the compiled module
  `vantrel` (the package itself, built from python/src/).
- Its edges are every import a module makes, wherever it makes it: at its
  top, in a function, under a condition. A function-local import that
  keeps a circle from biting at import time is an edge all the same.
  `from P import X` reaches the module P.X where there is one, else P
  (a name P's __init__ defines); `import P.Q` reaches P.Q. A submodule's
  import runs its package's __init__ first but reads nothing of it, so it
  is no edge to the package. The compiled module's edges are its imports
  of the package's Python (`nb::module_::import_("vantrel.…")`).
- A module is above every module it reaches, directly or through others.
  The graph has no cycle: a module that imports one of those that reach it
  imports one above it.
- A public face (a module none of whose name's parts starts with "_":
  `vantrel`, `vantrel.store`, `vantrel.dask`) is above every module of the
  private parts it imports (`vantrel._store` and its submodules, for
  vantrel.store): none of those imports it, even where no cycle closes yet,
  as one closes the day the face imports that module. The command line
  (`vantrel._cli`), which no face imports, calls the faces as a program
  would.
"""
from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "vantrel"
COMPILED = ROOT / "python" / "src"
MOST_LINES = 600
_COMPILED_IMPORT = re.compile(r'nb::module_::import_\("(vantrel(?:\.\w+)+)"\)')


def _modules(package):
    """{dotted name: its file} of the package's Python modules."""
    found = {}
    for path in sorted(package.rglob("*.py")):
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def _imports(name, path, known):
    """{module reached: the line of its first import} of the module `name`
    at `path`, every import of it counted, of the modules `known`."""
    is_package = path.name == "__init__.py"
    here = name if is_package else name.rpartition(".")[0]
    reached = {}

    def reach(target, line):
        while target and target not in known:
            target = target.rpartition(".")[0]
        if target and target != name:
            reached.setdefault(target, line)

    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                reach(alias.name, node.lineno)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = here.split(".")
                parts = parts[:len(parts) - (node.level - 1)]
                base = ".".join(parts + ([node.module] if node.module else []))
            for alias in node.names:
                submodule = f"{base}.{alias.name}"
                reach(submodule if submodule in known else base, node.lineno)
    return reached


def import_graph(package, compiled=None, top="vantrel"):
    """{module: {module it reaches: the line of its first import}} of the
    package at `package`, with the compiled module `top` whose C++ sources
    are under `compiled` (None: no compiled module)."""
    files = _modules(package)
    known = set(files) | ({top} if compiled is not None else set())
    graph = {name: _imports(name, path, known) for name, path in files.items()}
    if compiled is not None:
        graph.setdefault(top, {})
        for source in sorted(compiled.rglob("*.cpp")):
            for line_number, line in enumerate(source.read_text().splitlines(), 1):
                for target in _COMPILED_IMPORT.findall(line):
                    if target in files:
                        graph[top].setdefault(target, f"{source.relative_to(compiled)}:{line_number}")
    return graph


def cycles(graph):
    """The graph's strongly connected components of more than one module,
    each a sorted list: every module of one reaches every other."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(start):
        # Tarjan's, iterative: a deep package must not hit the recursion limit.
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, targets = work[-1]
            for target in targets:
                if target not in index:
                    index[target] = low[target] = len(index)
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(graph.get(target, ())))))
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1:
                        found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def _is_face(name):
    return not any(part.startswith("_") for part in name.split("."))


def faces_reached_from_below(graph):
    """(module, line, face) of each import of a public face by a module of
    a private part that face imports."""
    found = []
    for face in sorted(name for name in graph if _is_face(name)):
        parts = set()
        for target in graph[face]:
            pieces = target.split(".")
            private = next((i for i, piece in enumerate(pieces) if piece.startswith("_")), None)
            if private is not None:
                parts.add(".".join(pieces[:private + 1]))
        for name in sorted(graph):
            if any(name == part or name.startswith(part + ".") for part in parts) and face in graph[name]:
                found.append((name, graph[name][face], face))
    return found


def _shown_cycle(graph, component):
    members = set(component)
    return "; ".join(f"{name}:{line} -> {target}" for name in component
                     for target, line in sorted(graph[name].items()) if target in members)


def test_no_module_of_the_package_is_longer_than_600_lines():
    lines = {name: len(path.read_text().splitlines()) for name, path in _modules(PACKAGE).items()}
    long = [f"{name}: {count} lines" for name, count in lines.items() if count > MOST_LINES]
    assert not long, "\n".join(long)


def test_no_module_of_the_package_imports_one_above_it():
    graph = import_graph(PACKAGE, COMPILED)
    # The graph is the package's, the compiled module's imports of its
    # Python among its edges.
    assert {"vantrel", "vantrel.store", "vantrel.dask", "vantrel._cli"} <= set(graph) and graph["vantrel"]
    found = [_shown_cycle(graph, component) for component in cycles(graph)]
    assert not found, "modules that reach each other:\n" + "\n".join(found)


def test_no_module_below_a_face_imports_it():
    graph = import_graph(PACKAGE, COMPILED)
    found = [f"{name}:{line} imports {face}" for name, line, face in faces_reached_from_below(graph)]
    assert not found, "\n".join(found)


# The graph's rules on packages made for them: {file: its text}, the cycles
# and the faces reached from below that the rules find there.
CASES = {
    "a-function-local-import-closes-a-circle": (
        {"__init__.py": "", "_a.py": "from pkg import _b\n",
         "_b.py": "def f():\n    from pkg import _a\n"},
        [["pkg._a", "pkg._b"]], []),
    "a-circle-through-three": (
        {"__init__.py": "", "_a.py": "import pkg._b\n", "_b.py": "from pkg._c import x\n",
         "_c.py": "from . import _a\nx = 1\n"},
        [["pkg._a", "pkg._b", "pkg._c"]], []),
    "a-package-s-init-importing-its-submodules-is-no-circle": (
        {"__init__.py": "", "_p/__init__.py": "from pkg._p.one import f\n",
         "_p/one.py": "from pkg._p import two\ndef f(): pass\n", "_p/two.py": "x = 1\n"},
        [], []),
    "a-name-of-a-package-s-init-read-by-its-submodule": (
        {"__init__.py": "", "_p/__init__.py": "from pkg._p.one import f\nTABLE = ()\n",
         "_p/one.py": "def f():\n    from pkg._p import TABLE\n"},
        [["pkg._p", "pkg._p.one"]], []),
    "a-private-module-reaching-up-to-its-face": (
        {"__init__.py": "", "face.py": "from pkg._impl import run\n",
         "_impl/__init__.py": "", "_impl/run.py": "x = 1\n",
         "_impl/clock.py": "def now():\n    from pkg import face\n"},
        [], [("pkg._impl.clock", 2, "pkg.face")]),
    "a-program-over-the-face": (
        {"__init__.py": "", "face.py": "from pkg._impl import run\n", "_impl/__init__.py": "",
         "_impl/run.py": "x = 1\n", "_cli.py": "import pkg.face\n"},
        [], []),
}


@pytest.mark.parametrize("files, found_cycles, found_faces", CASES.values(), ids=CASES.keys())
def test_the_layers_rules_find_what_they_name(tmp_path, files, found_cycles, found_faces):
    for name, text in files.items():
        path = tmp_path / "pkg" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    graph = import_graph(tmp_path / "pkg", top="pkg")
    assert (cycles(graph), faces_reached_from_below(graph)) == (found_cycles, found_faces)
