#!/usr/bin/env python3
"""Checks that every #include of the product's sources goes down the layers.

    tools/layers.py            checks the tree (exit 1 on a fault)
    tools/layers.py --list     prints every include against the order, in the
                               form of tools/layerExceptions.txt

The layers, lowest first, are LAYERS below (the README's Layout section says
why).  A source may include its own layer and the layers below it.  Program
entry points (*_main.cpp) may include any layer; tests/ and bench/ include
whatever they test and are not read.

tools/layerExceptions.txt lists the includes against the order that are still
to be turned round, one a line: "FILE -> INCLUDED".  The check fails on an
include against the order that the list does not hold, and on a listed include
that is no longer there, so that the list only shrinks.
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
    ("interp", ["interp"]),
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


def layer_of(path):
    best = None
    for rank, (name, folders) in enumerate(LAYERS):
        for f in folders:
            if path.startswith(f + "/") and (best is None or len(f) > len(best[2])):
                best = (rank, name, f)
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


def read_exceptions():
    listed = []
    path = os.path.join(ROOT, EXCEPTIONS)
    if not os.path.exists(path):
        return listed
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split("->")]
            if len(parts) != 2 or not all(parts):
                sys.exit(f"{EXCEPTIONS}:{n}: expected 'FILE -> INCLUDED', got {line!r}")
            listed.append(tuple(parts))
    return listed


def main():
    found = against_order()
    if "--list" in sys.argv[1:]:
        for src, target, _, _ in found:
            print(f"{src} -> {target}")
        return 0
    listed = set(read_exceptions())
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
    if faults:
        print(f"layers: {faults} fault(s); the order is in tools/layers.py and the README's Layout section")
        return 1
    print(f"layers: every include goes down the layers ({len(found)} listed exceptions)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
