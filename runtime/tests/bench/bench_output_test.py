#!/usr/bin/env python3
"""The benchmarks' output is their table alone: the outside libraries they
drive (libavcodec's xma2 decoder, vkd3d) write nothing between the figure
lines. Each run is one short iteration; nothing here depends on the figures'
values.

Usage: bench_output_test.py --source DIR --build DIR --xma EXE
"""

import argparse
import os
import subprocess
import sys
import unittest

ARGS = None


def environment():
    # What bench.sh sets itself is left to it.
    env = dict(os.environ)
    for name in ("VKD3D_DEBUG", "VKD3D_SHADER_DEBUG"):
        env.pop(name, None)
    return env


class BenchOutputTest(unittest.TestCase):
    def test_xma_baseline_before_the_runtime_writes_no_warnings(self):
        # The baseline alone: the runtime, which installs its own log
        # callback, is never set up.
        result = subprocess.run(
            [ARGS.xma, "--benchmark_filter=^xma_decode/baseline",
             "--benchmark_min_time=0", "--benchmark_repetitions=1", "--figures_only"],
            capture_output=True, text=True, env=environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_bench_script_prints_one_line_per_figure_and_nothing_else(self):
        # bench.sh runs what a preset built, under build/<preset>.
        preset = os.path.basename(os.path.normpath(ARGS.build))
        if os.path.realpath(os.path.join(ARGS.source, "build", preset)) != os.path.realpath(ARGS.build):
            self.skipTest("%s is not a preset's build folder" % ARGS.build)
        figures = ["xma decode", "d3d12 draw overhead"]
        log = os.path.join(ARGS.build, "runtime", "bench", "bench.log")
        result = subprocess.run(
            ["bash", os.path.join(ARGS.source, "scripts", "bench.sh"), "--no-build",
             "--preset", preset, "--repetitions", "1", "--min-time", "0",
             "--filter", "^(%s)$" % "|".join(figures)],
            capture_output=True, text=True, env=environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        names = []
        for line in result.stdout.splitlines():
            with self.subTest(line):
                self.assertRegex(line, r" (meets|misses|reported)$")
                names.append(next((f for f in figures if line.startswith(f + " ")), line))
        self.assertEqual(sorted(names), sorted(figures), result.stdout)
        self.assertFalse(os.path.exists(log), "an empty log is not left behind")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--xma", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
