#!/usr/bin/env python3
"""The layering check on a small tree of its own: an allowed include and link pass; an include, a link or a
table line that breaks an arrow fails and is named."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_layers.py"

TABLE = """\
low   [low_lib]  :
high  [high_lib] : low | tests: low
"""


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        subprocess.run(["git", "init", "-q", root], check=True)
        done = subprocess.run([sys.executable, str(CHECKER), root], capture_output=True, text=True)
        return done.returncode, done.stdout


class LayeringCheck(unittest.TestCase):
    def test_allowed_arrows_pass(self):
        code, out = run({"scripts/layers.txt": TABLE, "high/a.cpp": '#include "low/b.hpp"\n', "low/b.hpp": "",
                         "high/CMakeLists.txt": "add_library(high_lib a.cpp)\ntarget_link_libraries(high_lib PUBLIC low_lib)\n"})
        self.assertEqual(code, 0, out)

    def test_broken_arrows_fail(self):
        cases = {
            "an upward include": ({"low/b.cpp": '#include "high/a.hpp"\n', "high/a.hpp": "",
                                   "high/x.cpp": '#include "low/b.hpp"\n', "low/b.hpp": ""},
                                  'low/b.cpp:1: #include "high/a.hpp": low -> high'),
            "an upward link": ({"low/CMakeLists.txt": "target_link_libraries(low_lib\n  PRIVATE high_lib)\n",
                                "high/x.cpp": '#include "low/b.hpp"\n', "low/b.hpp": ""},
                               "low/CMakeLists.txt: low_lib links high_lib: low -> high"),
            "an arrow never used": ({"high/x.cpp": "\n"}, "unused  high -> low"),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, out = run({"scripts/layers.txt": TABLE, **files})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_table_with_a_cycle_fails(self):
        code, out = run({"scripts/layers.txt": "low [l] : high\nhigh [h] : low\n",
                         "low/a.cpp": '#include "high/b.hpp"\n', "high/b.hpp": '#include "low/c.hpp"\n',
                         "low/c.hpp": ""})
        self.assertEqual(code, 1, out)
        self.assertIn("low may use high, which is listed below it", out)


if __name__ == "__main__":
    unittest.main()
