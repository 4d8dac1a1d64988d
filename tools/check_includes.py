#!/usr/bin/env python3
"""Holds the package graph to what the packages declare.

Every folder under src/ with a CMakeLists.txt calling pelmar_package(NAME n ...)
is package n (src/hoxel/llm is hoxel_llm, src/server/work is server_work).
A package's files are the sources and headers in its folder and in its
subfolders that are not packages of their own. Each `#include "<folder>/..."`
naming a package's folder (the longest one that matches) is an edge; it must be
the package itself or be listed in its DEPS (test files, also TEST_DEPS: files
named *_test.cpp, test_*.h, *fixture*.h, or under testdata/). The DEPS edges
between packages must not form a cycle.

Usage: check_includes.py [source root]   (default: the folder above tools/)
Exit status 0 when the graph holds, 1 with one line per fault when not.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL = re.compile(r"pelmar_package\s*\((.*?)\)", re.S)
KEYWORDS = {"NAME", "GLOB", "SOURCES", "DEPS", "TESTS", "TEST_DEPS"}
CODE = (".h", ".hpp", ".cpp", ".cc")


def parse_packages(src):
    """Maps package folder (relative to src, with '/') to (name, deps, test_deps, cmake file)."""
    pkgs = {}
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(dirpath, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for call in CALL.findall(text):
            words = call.split()
            lists = {}
            key = None
            for w in words:
                if w in KEYWORDS:
                    key = w
                    lists.setdefault(key, [])
                elif key:
                    lists[key].append(w)
            if not lists.get("NAME"):
                continue
            folder = os.path.relpath(dirpath, src).replace(os.sep, "/")
            pkgs[folder] = (lists["NAME"][0], set(lists.get("DEPS", [])), set(lists.get("TEST_DEPS", [])), path)
    return pkgs


def is_test_file(rel):
    base = os.path.basename(rel)
    return (
        base.endswith("_test.cpp")
        or base.startswith("test_")
        or "fixture" in base
        or "/testdata/" in "/" + rel
    )


def package_files(src, folder, folders):
    """The code files of the package in `folder`, leaving out subpackages."""
    root = os.path.join(src, folder)
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, src).replace(os.sep, "/")
        dirs[:] = [d for d in dirs if (rel + "/" + d) not in folders]
        for f in sorted(files):
            if f.endswith(CODE):
                yield os.path.join(dirpath, f)


def owner(include, folders):
    """The package folder an include names (longest matching folder), or None."""
    parts = include.split("/")
    for n in range(len(parts) - 1, 0, -1):
        cand = "/".join(parts[:n])
        if cand in folders:
            return cand
    return None


def find_cycle(graph):
    """One cycle of the graph as a list of names, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                c = visit(m)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    src = os.path.join(top, "src")
    pkgs = parse_packages(src)
    folders = set(pkgs)
    names = {v[0] for v in pkgs.values()}
    faults = []
    for folder, (name, deps, test_deps, cmake) in sorted(pkgs.items()):
        for path in package_files(src, folder, folders):
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            test = is_test_file(rel)
            for inc in INCLUDE.findall(text):
                target = owner(inc, folders)
                if target is None:
                    continue
                tname = pkgs[target][0]
                if tname == name or tname in deps or (test and tname in test_deps):
                    continue
                where = "DEPS or TEST_DEPS" if test else "DEPS"
                faults.append(
                    f'undeclared edge {name} -> {tname}: src/{rel} includes "{inc}", '
                    f"and {os.path.relpath(cmake, top)} does not list {tname} in {where}"
                )
    graph = {v[0]: {d for d in v[1] if d in names and d != v[0]} for v in pkgs.values()}
    cycle = find_cycle(graph)
    if cycle:
        faults.append("cycle in the declared package graph: " + " -> ".join(cycle))
    for f in faults:
        print(f)
    if not faults:
        print(f"package graph holds: {len(pkgs)} packages, includes match their declared dependencies, no cycle")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
