#!/usr/bin/env python3
"""The layer check (tools/layers.py) on small trees made for each case: it
must find every include and every library dependency that goes up the
layers, every cycle of libraries, and hold to its list of exceptions."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import layers  # noqa: E402


class Cycles(unittest.TestCase):
    def test_cycles_of_graphs(self):
        cases = [
            ("a chain", {"a": ["b"], "b": ["c"], "c": []}, []),
            ("two libraries", {"a": ["b"], "b": ["a"]}, [("a", "b")]),
            ("a cycle with a tail", {"t": ["a"], "a": ["b"], "b": ["c"], "c": ["a", "d"], "d": []},
             [("a", "b", "c")]),
            ("two cycles joined one way", {"a": ["b"], "b": ["a", "c"], "c": ["d"], "d": ["c"]},
             [("a", "b"), ("c", "d")]),
            ("a library outside the graph", {"a": ["zlib"], "zlib2": []}, []),
            ("a library on itself", {"a": ["a"]}, []),
        ]
        for what, graph, wanted in cases:
            with self.subTest(what):
                self.assertEqual(sorted(layers.cycles(graph)), wanted)


class Tree(unittest.TestCase):
    """A tree of a few folders of the real layers, checked as the tree."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.saved = layers.ROOT
        layers.ROOT = self.root

    def tearDown(self):
        layers.ROOT = self.saved
        self.dir.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def library(self, folder, name, *deps):
        self.write(folder + "/CMakeLists.txt", f"vzt_library({name} DEPS {' '.join(deps)})\n")

    def check(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = layers.main()
        return status, out.getvalue()

    def test_a_tree_going_down_passes(self):
        self.library("interp/memory", "interp_memory")
        self.library("interp/graphics", "interp_graphics", "interp_memory")
        self.library("interp/top", "interp_top", "interp_graphics", "interp_memory")
        self.write("interp/graphics/path.cpp", '#include "interp/memory/heap.h"\n')
        self.write("interp/memory/heap.h", "")
        self.write("interp/top/boot.cpp", '#include "interp/graphics/path.h"\n#include "interp/roda.h"\n')
        self.write("interp/graphics/path.h", "")
        self.write("interp/roda.h", "")
        status, out = self.check()
        self.assertEqual(status, 0, out)

    def test_what_goes_up_inside_the_interpreter_is_found(self):
        self.library("interp/memory", "interp_memory", "interp_graphics")
        self.library("interp/graphics", "interp_graphics", "interp_memory", "interp_top")
        self.library("interp/top", "interp_top")
        self.write("interp/memory/heap.cpp", '#include "interp/graphics/path.h"\n')
        self.write("interp/graphics/path.h", '#include "interp/roda.h"\n')
        self.write("interp/roda.h", "")
        self.write("interp/newfolder/thing.h", "")
        status, out = self.check()
        self.assertEqual(status, 1)
        for wanted in [
            "interp/memory/heap.cpp: includes interp/graphics/path.h: layer interp-core may not use layer "
            "interp-subsystems above it",
            "interp/graphics/path.h: includes interp/roda.h: layer interp-subsystems may not use layer interp-top",
            "interp/newfolder/thing.h: lies in no layer",
            "interp_memory (interp/memory) depends on interp_graphics: layer interp-core may not use layer "
            "interp-subsystems above it",
            "interp_graphics (interp/graphics) depends on interp_top: layer interp-subsystems may not use layer "
            "interp-top above it",
            "the libraries interp_graphics interp_memory depend on each other in a cycle",
        ]:
            self.assertIn(wanted, out)

    def test_listed_cycles_pass_and_a_changed_or_gone_one_fails(self):
        self.library("interp/memory", "interp_memory", "interp_objects")
        self.library("interp/objects", "interp_objects", "interp_memory")
        exceptions = os.path.join("tools", "layerExceptions.txt")
        self.write(exceptions, "cycle: interp_objects interp_memory  # the reason\n")
        self.assertEqual(self.check()[0], 0)
        # A third library joins the cycle: the listed one is no longer it.
        self.library("interp/arith", "interp_arith", "interp_memory")
        self.library("interp/memory", "interp_memory", "interp_objects", "interp_arith")
        status, out = self.check()
        self.assertEqual(status, 1)
        self.assertIn("the libraries interp_arith interp_memory interp_objects depend on each other", out)
        self.assertIn("'cycle: interp_memory interp_objects' is gone or changed", out)
        # The cycle turned round: the listing must go too.
        self.library("interp/memory", "interp_memory")
        self.library("interp/arith", "interp_arith", "interp_memory")
        status, out = self.check()
        self.assertEqual(status, 1)
        self.assertIn("'cycle: interp_memory interp_objects' is gone or changed", out)
        self.write(exceptions, "")
        self.assertEqual(self.check()[0], 0)


if __name__ == "__main__":
    unittest.main()
