#!/usr/bin/env python3
"""Declares in the package stub every name AsyncClient forwards through its
attribute fallback, each typed like its target, in place of the fallback's
own `__getattr__(self, name: str) -> Any`: a type checker then knows the
forwarded methods' signatures and refuses a name AsyncClient does not
forward (a misspelling, a blocking method).

    stub_async_client.py IN OUT

IN is the package stub as the stub generator wrote it; OUT gets it with the
AsyncClient class completed. Which names are forwarded, and where to, comes
from async_surface_table.py; their declarations are the target classes' own
members in IN, copied unchanged (a property's setter is left out: only a
read is forwarded).
"""
import ast
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import async_surface_table as t  # noqa: E402

ASYNC_CLIENT = "AsyncClient"
STREAM_VIEW = "StreamView"
CLIENT = "Client"


def targets(classes):
    """{forwarded name: the class whose member it is}, in the fallback's
    order: an `*_async` name goes to the first target class that has it."""
    out = {}
    for target in t.ASYNC_TARGETS:
        for node in classes[target].body:
            if isinstance(node, ast.FunctionDef) and node.name.endswith("_async"):
                out.setdefault(node.name, target)
    for name in t.CLIENT_ATTRIBUTES:
        out.setdefault(name, CLIENT)
    for name in t.STREAM_LIFECYCLE:
        out.setdefault(name, STREAM_VIEW)
    return out


def is_setter(node):
    return any(isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter") for d in node.decorator_list)


def declaration(lines, node):
    """A member's lines, its decorators included."""
    first = min([node.lineno] + [d.lineno for d in node.decorator_list])
    return lines[first - 1:node.end_lineno]


def complete(text):
    lines = text.split("\n")
    classes = {n.name: n for n in ast.parse(text).body if isinstance(n, ast.ClassDef)}
    async_client = classes[ASYNC_CLIENT]
    own = {n.name for n in async_client.body if isinstance(n, ast.FunctionDef)}
    fallback = [n for n in async_client.body if isinstance(n, ast.FunctionDef) and n.name == "__getattr__"]
    if len(fallback) != 1:
        raise SystemExit(f"{ASYNC_CLIENT}: expected one __getattr__ in the generated stub")
    declared = []
    for name, target in targets(classes).items():
        if name in own:
            continue
        members = [n for n in classes[target].body
                   if isinstance(n, ast.FunctionDef) and n.name == name and not is_setter(n)]
        if not members:
            raise SystemExit(f"{ASYNC_CLIENT} forwards `{name}` to {target}, which has no such member")
        for node in members:
            declared += declaration(lines, node) + [""]
    node = fallback[0]
    first = min([node.lineno] + [d.lineno for d in node.decorator_list])
    return "\n".join(lines[:first - 1] + declared[:-1] + lines[node.end_lineno:])


def main():
    source, target = sys.argv[1:3]
    with open(source, encoding="utf-8") as f:
        text = complete(f.read())
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
