#!/usr/bin/env python3
"""The layering check on a small tree of its own: an allowed include and link pass; an include (quoted, angled or
"../"), a link, a table line or a file the compiler opened that breaks an arrow fails and is named; a check
without dependency information fails."""
import shutil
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

# Three floors: top reaches low only through mid.
FLOORS = """\
low  [low_lib]  :
mid  [mid_lib]  : low
top  [top_lib]  : mid
"""

# An include that no text scan can see: the compiler alone knows what it opens.
THROUGH_A_MACRO = "#define HEADER <top/t.hpp>\n#include HEADER\n"


def write(root, files):
    for name, text in files.items():
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    subprocess.run(["git", "init", "-q", root], check=True)


def check(root, *args):
    done = subprocess.run([sys.executable, str(CHECKER), root, *args], capture_output=True, text=True)
    return done.returncode, done.stdout


def run(files):
    """The text scan alone over a tree of `files`."""
    with tempfile.TemporaryDirectory() as root:
        write(root, files)
        return check(root, "--no-deps")


def compile_with_ninja(root, build, sources):
    lines = ["rule cxx", f"  command = g++ -MD -MF $out.d -I{root} -c $in -o $out", "  depfile = $out.d",
             "  deps = gcc"]
    lines += [f"build {s.replace('/', '_')}.o: cxx {root}/{s}" for s in sources]
    (build / "build.ninja").write_text("\n".join(lines) + "\n")
    subprocess.run(["ninja", "-C", str(build)], check=True, capture_output=True)


def compile_with_depfiles(*compiler):
    def compile_them(root, build, sources):
        for s in sources:
            obj = build / "objects" / (s + ".o")
            obj.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([*compiler, "-MD", "-MF", f"{obj}.d", f"-I{root}", "-c", f"{root}/{s}", "-o", str(obj)],
                           check=True, capture_output=True)
    compile_them.program = compiler[0]
    return compile_them


def run_built(files, compile_them):
    """The whole check over a tree of `files` whose .cpp files `compile_them` built into ROOT/build."""
    with tempfile.TemporaryDirectory() as root:
        write(root, files)
        build = Path(root) / "build"
        build.mkdir()
        compile_them(root, build, sorted(name for name in files if name.endswith(".cpp")))
        return check(root, "--build", str(build))


compile_with_ninja.program = "ninja"
BUILDS = {"ninja's deps log": compile_with_ninja, "the compiler's .d files": compile_with_depfiles("g++"),
          # clang names its sanitizer's ignore list before the source.
          "clang's .d files": compile_with_depfiles("clang++-16", "-fsanitize=address")}


class LayeringCheck(unittest.TestCase):
    def test_allowed_arrows_pass(self):
        code, out = run({"scripts/layers.txt": TABLE, "high/a.cpp": '#include "low/b.hpp"\n', "low/b.hpp": "",
                         "high/CMakeLists.txt": "add_library(high_lib a.cpp)\ntarget_link_libraries(high_lib PUBLIC low_lib)\n"})
        self.assertEqual(code, 0, out)

    def test_broken_arrows_fail(self):
        uses = {"high/x.cpp": '#include "low/b.hpp"\n', "low/b.hpp": "", "high/a.hpp": ""}
        cases = {
            "an upward include": ({"low/b.cpp": '#include "high/a.hpp"\n', **uses},
                                  'low/b.cpp:1: #include "high/a.hpp": low -> high'),
            # Every target has the root as an include root, so the compiler finds these too; the *_win32 source
            # is compiled only in the Windows build, so only the text says what it includes.
            "an upward include in angle brackets": ({"low/b_win32.cpp": "#include <high/a.hpp>\n", **uses},
                                                    "low/b_win32.cpp:1: #include <high/a.hpp>: low -> high"),
            "an upward include through ../": ({"low/deep/b.cpp": '\n#include "../../high/a.hpp"\n', **uses},
                                              'low/deep/b.cpp:2: #include "../../high/a.hpp": low -> high'),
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

    def test_includes_beside_the_file_and_outside_the_tree_are_no_arrows(self):
        code, out = run({"scripts/layers.txt": TABLE, "high/x.cpp": '#include "low/b.hpp"\n', "low/b.hpp": "",
                         "low/high/a.hpp": "", "low/deep/c.hpp": "",
                         "low/c.cpp": '#include "high/a.hpp"\n#include "../low/deep/c.hpp"\n#include <vector>\n'})
        self.assertEqual(code, 0, out)

    def test_a_table_with_a_cycle_fails(self):
        code, out = run({"scripts/layers.txt": "low [l] : high\nhigh [h] : low\n",
                         "low/a.cpp": '#include "high/b.hpp"\n', "high/b.hpp": '#include "low/c.hpp"\n',
                         "low/c.hpp": ""})
        self.assertEqual(code, 1, out)
        self.assertIn("low may use high, which is listed below it", out)

    def test_what_the_compiler_opened_follows_the_arrows(self):
        tree = {"scripts/layers.txt": FLOORS, "low/l.hpp": "", "mid/m.hpp": '#include "low/l.hpp"\n',
                "top/t.hpp": "", "top/t.cpp": '#include "mid/m.hpp"\n',
                "mid/m.cpp": '#include "low/l.hpp"\n'}
        for build, compile_them in BUILDS.items():
            if not shutil.which(compile_them.program):
                continue  # a compiler this machine lacks
            with self.subTest(build):
                # top opens low/l.hpp through mid's header: allowed, since top reaches low through mid.
                code, out = run_built(tree, compile_them)
                self.assertEqual(code, 0, out)
                self.assertIn("2 compiled sources' includes read", out)
                code, out = run_built({**tree, "low/l.cpp": THROUGH_A_MACRO}, compile_them)
                self.assertEqual(code, 1, out)
                self.assertIn("BROKEN  low/l.cpp: the compiler opened top/t.hpp: low -> top", out)

    def test_no_dependency_information_fails(self):
        for args in ([], ["--build", "build"]):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as root:
                write(root, {"scripts/layers.txt": TABLE, "high/x.cpp": '#include "low/b.hpp"\n', "low/b.hpp": ""})
                (Path(root) / "build").mkdir()
                code, out = check(root, *[a if a != "build" else f"{root}/build" for a in args])
                self.assertEqual(code, 1, out)
                self.assertIn("no dependency information in", out)


if __name__ == "__main__":
    unittest.main()
