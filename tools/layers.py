#!/usr/bin/env python3
"""Checks that every #include of the product's sources goes down the layers.

    tools/layers.py            checks the tree (exit 1 on a fault)
    tools/layers.py --list     prints every include against the order, in the
                               form of tools/layerExceptions.txt

The layers, lowest first, are LAYERS below (the README's Layout section says
why).  A source may include its own layer and the layers below it.  Program
entry points (*_main.cpp) may include any layer; tests/ and bench/ include
whatever they test and are not read.

It checks the libraries too: each folder's library (vzt_library in its
CMakeLists.txt) may declare in its DEPS only libraries of its own layer or
below, and the DEPS may form no cycle.

tools/layerExceptions.txt lists what is still to be turned round, one a line:
an include against the order, "FILE -> INCLUDED", or a cycle of libraries,
"cycle: LIBRARY LIBRARY ...", each with its reason after a '#'.  The check fails
on an include against the order or a cycle that the list does not hold, and on
a listed one that is no longer there (or, for a cycle, no longer the same
libraries), so that the list only shrinks.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXCEPTIONS = os.path.join("tools", "layerExceptions.txt")

# (layer, folders), lowest first.  A file belongs to the layer of the
# longest folder that holds it.
LAYERS = [
    ("platform", ["platform"]),
    ("board", ["board"]),
    ("net", ["net"]),
    ("interp-os", ["interp/os"]),
    # The interpreter, lowest first: its core, its subsystems, its top level
    # (with the programming interface's header, interp/roda.h).  Every
    # folder of interp/ is named here: one left out lies in no layer.
    ("interp-core", ["interp/error", "interp/arith", "interp/memory", "interp/objects", "interp/params", "interp/exec",
                     "interp/streams"]),
    ("interp-subsystems", ["interp/colour", "interp/device", "interp/graphics", "interp/image", "interp/fonts",
                           "interp/scalers"]),
    ("interp-top", ["interp/top", "interp"]),
    ("services", ["host/service"]),
    ("interp-host", ["host/interp"]),
    ("output", ["output"]),
    ("server", ["server"]),
    ("panel", ["panel"]),
    ("startup", ["host/system"]),
    ("tools", ["tools"]),
]

SOURCES = (".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY = re.compile(r"vzt_library\(\s*(\w+)([^)]*)\)")


# Folders whose subfolders are layered one by one: a file in a subfolder of
# one of them that LAYERS does not name lies in no layer.
NAMED_ONE_BY_ONE = ["interp"]


def layer_of(path):
    best = None
    for rank, (name, folders) in enumerate(LAYERS):
        for f in folders:
            if path.startswith(f + "/") and (best is None or len(f) > len(best[2])):
                best = (rank, name, f)
    if best and best[2] in NAMED_ONE_BY_ONE and "/" in path[len(best[2]) + 1:]:
        return None
    return best


def sources():
    tops = sorted({f.split("/")[0] for _, folders in LAYERS for f in folders})
    for top in tops:
        for d, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCES):
                    yield os.path.relpath(os.path.join(d, f), ROOT).replace(os.sep, "/")


def resolve(src, name):
    """The repository path an include names, or None for one outside it."""
    for cand in (name, os.path.join(os.path.dirname(src), name)):
        cand = os.path.normpath(cand).replace(os.sep, "/")
        if os.path.isfile(os.path.join(ROOT, cand)):
            return cand
    return None


def against_order():
    found = []
    for src in sources():
        if src.endswith("_main.cpp"):
            continue
        here = layer_of(src)
        if here is None:
            found.append((src, src, "none", "none"))
            continue
        with open(os.path.join(ROOT, src), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(src, m.group(1))
                if target is None:
                    continue
                there = layer_of(target)
                if there is None:
                    continue
                if there[0] > here[0]:
                    found.append((src, target, here[1], there[1]))
    return found


def libraries():
    """{library: (folder, [dependency, ...])} of every vzt_library in a layered folder."""
    found = {}
    tops = sorted({f.split("/")[0] for _, folders in LAYERS for f in folders})
    for top in tops:
        for d, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            if "CMakeLists.txt" not in files:
                continue
            folder = os.path.relpath(d, ROOT).replace(os.sep, "/")
            with open(os.path.join(d, "CMakeLists.txt"), encoding="utf-8") as f:
                text = re.sub(r"#[^\n]*", "", f.read())
            for m in LIBRARY.finditer(text):
                words = m.group(2).split()
                deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
                found[m.group(1)] = (folder, deps)
    return found


def cycles(graph):
    """The cycles of a {node: [node, ...]} graph: its strongly connected
    components of more than one node, each sorted."""
    index, low, stack, on, found = {}, {}, [], set(), []
    for start in sorted(graph):
        if start in index:
            continue
        # Tarjan's algorithm without recursion: (node, its next edge).
        work = [(start, 0)]
        index[start] = low[start] = len(index)
        stack.append(start)
        on.add(start)
        while work:
            v, i = work[-1]
            edges = [w for w in graph[v] if w in graph]
            if i < len(edges):
                work[-1] = (v, i + 1)
                w = edges[i]
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on.add(w)
                    work.append((w, 0))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                component = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    component.append(w)
                    if w == v:
                        break
                if len(component) > 1:
                    found.append(tuple(sorted(component)))
    return found


def library_faults(listed_cycles):
    """The faults of the libraries' DEPS: dependencies up the layers, and
    cycles not listed (or listed and gone)."""
    libs = libraries()
    faults = []
    for name, (folder, deps) in sorted(libs.items()):
        here = layer_of(folder + "/CMakeLists.txt")
        for dep in deps:
            if dep not in libs:
                continue
            there = layer_of(libs[dep][0] + "/CMakeLists.txt")
            if here and there and there[0] > here[0]:
                faults.append(f"{name} ({folder}) depends on {dep}: layer {here[1]} may not use layer {there[1]} above it")
    found = set(cycles({name: deps for name, (_, deps) in libs.items()}))
    for cycle in sorted(found - listed_cycles):
        faults.append(f"the libraries {' '.join(cycle)} depend on each other in a cycle")
    for cycle in sorted(listed_cycles - found):
        faults.append(f"{EXCEPTIONS}: 'cycle: {' '.join(cycle)}' is gone or changed: list the cycle as it is now")
    return faults


def read_exceptions():
    """The listed includes [(FILE, INCLUDED)] and cycles {(LIBRARY, ...)}."""
    listed, listed_cycles = [], set()
    path = os.path.join(ROOT, EXCEPTIONS)
    if not os.path.exists(path):
        return listed, listed_cycles
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("cycle:"):
                members = line[len("cycle:"):].split()
                if len(members) < 2:
                    sys.exit(f"{EXCEPTIONS}:{n}: a cycle names two libraries or more, got {line!r}")
                listed_cycles.add(tuple(sorted(members)))
                continue
            parts = [p.strip() for p in line.split("->")]
            if len(parts) != 2 or not all(parts):
                sys.exit(f"{EXCEPTIONS}:{n}: expected 'FILE -> INCLUDED' or 'cycle: LIBRARY ...', got {line!r}")
            listed.append(tuple(parts))
    return listed, listed_cycles


def main():
    found = against_order()
    if "--list" in sys.argv[1:]:
        for src, target, _, _ in found:
            print(f"{src} -> {target}")
        return 0
    listed, listed_cycles = read_exceptions()
    listed = set(listed)
    faults = 0
    for src, target, mine, theirs in found:
        if mine == "none":
            print(f"{src}: lies in no layer: give its folder one in tools/layers.py")
            faults += 1
        elif (src, target) not in listed:
            print(f"{src}: includes {target}: layer {mine} may not use layer {theirs} above it")
            faults += 1
    for src, target in sorted(listed - {(s, t) for s, t, _, _ in found}):
        print(f"{EXCEPTIONS}: '{src} -> {target}' is gone: take it off the list")
        faults += 1
    for fault in library_faults(listed_cycles):
        print(fault)
        faults += 1
    if faults:
        print(f"layers: {faults} fault(s); the order is in tools/layers.py and the README's Layout section")
        return 1
    print(f"layers: every include and every library's DEPS go down the layers ({len(found)} listed includes, "
          f"{len(listed_cycles)} listed cycles)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
