#!/usr/bin/env python3
"""Tests of check_includes.py: a small tree that holds both graphs passes,
each planted violation fails with its own line, and the real tree passes."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")

# A tree that holds: memory -> core in the runtime, scene -> capture in the
# program, each with the link line that matches what it includes.
CLEAN_TREE = {
    "runtime/include/qel/core/clock.h": "#pragma once\n",
    "runtime/include/qel/memory/heap.h": '#pragma once\n#include "qel/core/clock.h"\n',
    "runtime/include/qel/graphics/shader.h": "#pragma once\n",
    "runtime/src/core/clock.cc": '#include "qel/core/clock.h"\n',
    "runtime/src/memory/heap.cc": '#include "qel/memory/heap.h"\n#include "memory/page_table.h"\n',
    "runtime/src/memory/page_table.h": "#pragma once\n",
    "runtime/src/memory/CMakeLists.txt": "target_link_libraries(qel_memory PUBLIC qel_core)\n",
    "src/capture/hooks.h": "#pragma once\n",
    "src/capture/hooks.cc": '#include "capture/hooks.h"\n#include "qel/memory/heap.h"\n',
    "src/capture/CMakeLists.txt": "sorvane_add_folder(capture SOURCES hooks.cc)\n",
    "src/scene/assembly.cc": '#include "capture/hooks.h"\n',
    "src/scene/CMakeLists.txt": "sorvane_add_folder(scene USES capture SOURCES assembly.cc)\n",
    "src/vr/body/arm.cc": '#include "scene/assembly.h"\n',
    "src/scene/assembly.h": "#pragma once\n",
    "src/vr/body/CMakeLists.txt": "sorvane_add_folder(vr/body USES scene SOURCES arm.cc)\n",
    "runtime/tests/support/qel_test/helper.h": "#pragma once\n",
    "tests/scene/assembly_test.cc": '#include "scene/assembly.h"\n#include "qel_test/helper.h"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return result.returncode, result.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, output = run_check(CLEAN_TREE)
        self.assertEqual(status, 0, output)

    def test_each_planted_violation_fails_with_its_line(self):
        rows = [
            ("a lower program folder including a higher one",
             {"src/capture/hooks.cc": '#include "scene/assembly.h"\n'},
             'src/capture/hooks.cc:1: #include "scene/assembly.h": capture may not include scene'),
            ("a folder outside its arrows",
             {"src/install/iso.cc": '#include "capture/hooks.h"\n',
              "src/install/CMakeLists.txt": "sorvane_add_folder(install USES capture SOURCES iso.cc)\n"},
             "install may not include capture"),
            ("a folder's USES that differs from its includes",
             {"src/scene/CMakeLists.txt": "sorvane_add_folder(scene SOURCES assembly.cc)\n"},
             "src/scene/CMakeLists.txt: scene USES {} but its sources include {capture}"),
            ("a program source directly in src/",
             {"src/main.cc": "int main() {}\n"},
             "src/main.cc: the program's sources live in its folders"),
            ("a program folder outside the graph",
             {"src/extras/thing.cc": "\n"},
             "src/extras: not a folder of the program's include graph"),
            ("the program including the test support",
             {"src/scene/assembly.cc": '#include "capture/hooks.h"\n#include "qel_test/helper.h"\n'},
             "the program may not include test or benchmark helpers"),
            ("the program including a runtime area's private header",
             {"src/capture/hooks.cc": '#include "memory/page_table.h"\n'},
             "the program may not include private headers of memory"),
            ("an area including the program",
             {"runtime/src/memory/heap.cc": '#include "qel/memory/heap.h"\n#include "capture/hooks.h"\n'},
             "memory may not include the program"),
            ("an area including an area outside its arrows",
             {"runtime/src/memory/heap.cc": '#include "qel/memory/heap.h"\n#include "qel/graphics/shader.h"\n'},
             "memory may not include graphics"),
            ("an area's link line that differs from its includes",
             {"runtime/src/memory/CMakeLists.txt": "target_link_libraries(qel_memory PRIVATE qel_core)\n"},
             "qel_memory links PUBLIC {} but its public headers include {core}"),
        ]
        for name, changes, expected in rows:
            with self.subTest(name):
                status, output = run_check({**CLEAN_TREE, **changes})
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)

    def test_the_repository_holds_both_graphs(self):
        result = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
