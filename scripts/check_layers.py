#!/usr/bin/env python3
"""Holds the tree to its layering: every #include "folder/..." in a source file and every link between the
project's CMake targets must follow an arrow of scripts/layers.txt. Prints each arrow that is used and allowed
once, each broken one with the place that breaks it, and exits 1 when anything breaks an arrow, names a folder
or target the table does not know, or when an allowed arrow is never used (so the table cannot rot)."""
import re
import subprocess
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc"}


def read_table(path):
    """folder -> (targets, allowed folders, allowed folders for its tests)"""
    table = {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"(\S+)\s+\[([^\]]*)\]\s*:\s*([^|]*?)\s*(?:\|\s*tests\s*:\s*(.*))?", line)
        if not m:
            sys.exit(f"{path}:{number}: cannot read this line: {raw!r}")
        folder, targets, uses, test_uses = m.groups()
        table[folder] = (set(targets.split()), set(uses.split()), set((test_uses or "").split()))
    return table


def folder_of(relative, folders):
    """The most specific folder of the table that holds a path (None outside every folder)."""
    best = None
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def tracked_files(root):
    out = subprocess.run(["git", "-C", str(root), "ls-files", "-co", "--exclude-standard"], check=True,
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line and (root / line).is_file()]


def cmake_calls(text, names):
    """(command, arguments) of each call of one of `names` in a CMakeLists text, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b(" + "|".join(names) + r")\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), text[m.end():i - 1].split()


def links(root, files):
    """(target, linked target, CMakeLists path) for every link from a target to one of the project's libraries."""
    keywords = {"PUBLIC", "PRIVATE", "INTERFACE", "DEPS", "TEST_DEPS", "EXCLUDE", "DIR", "SERIAL"}
    for relative in files:
        if not relative.endswith("CMakeLists.txt"):
            continue
        text = (root / relative).read_text()
        for command, args in cmake_calls(text, ["qor_library", "qor_tests", "target_link_libraries"]):
            if not args:
                continue
            target, rest = args[0], args[1:]
            section = "DEPS" if command == "target_link_libraries" else None
            for word in rest:
                if word in keywords:
                    section = word if word in {"DEPS", "TEST_DEPS", "EXCLUDE", "DIR"} else "DEPS"
                    continue
                if section in {"DEPS", "TEST_DEPS"} and re.fullmatch(r"\w+", word):
                    yield (target + "_tests" if section == "TEST_DEPS" else target), word, relative


def main():
    root = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    table = read_table(root / "scripts" / "layers.txt")
    folders = list(table)
    target_folder = {t: f for f, (targets, _, _) in table.items() for t in targets}
    files = tracked_files(root)
    broken, used, unknown = [], set(), []

    def check(source_folder, is_test, target_folder_name, where):
        if target_folder_name == source_folder:
            return
        _, uses, test_uses = table[source_folder]
        if target_folder_name in uses or (is_test and target_folder_name in test_uses):
            used.add((source_folder, target_folder_name, is_test and target_folder_name not in uses))
        else:
            broken.append(f"{where}: {source_folder} -> {target_folder_name}")

    include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
    for relative in files:
        if Path(relative).suffix not in SOURCE_SUFFIXES:
            continue
        source_folder = folder_of(relative, folders)
        if source_folder is None:
            continue
        is_test = "/tests/" in relative or "/bench/" in relative
        text = (root / relative).read_text(errors="replace")
        for m in include.finditer(text):
            name = m.group(1)
            if "/" not in name:
                continue  # a file beside this one
            target = folder_of(name, folders)
            if target is None:
                if (root / name).exists():
                    unknown.append(f"{relative}: includes {name}, which lies in no folder of the table")
                continue
            line = text.count("\n", 0, m.start()) + 1
            check(source_folder, is_test, target, f"{relative}:{line}: #include \"{name}\"")

    for target, linked, where in links(root, files):
        # Executables (tests, benchmarks, helpers) belong to the folder whose CMakeLists makes them.
        source_folder = target_folder.get(target) or folder_of(str(Path(where).parent), folders)
        if linked not in target_folder:
            if not linked.startswith("qor_"):
                continue  # a system library
            unknown.append(f"{where}: {target} links {linked}, a target in no folder of the table")
            continue
        if source_folder is None:
            continue
        is_test = bool(re.search(r"(_tests|_bench|test)", target)) and target not in target_folder
        check(source_folder, is_test, target_folder[linked], f"{where}: {target} links {linked}")

    # Arrows point down the table, so a folder's code may only use folders listed above it: no cycles. (Tests
    # sit on top of everything, so their extra arrows may point anywhere.)
    order = {folder: index for index, folder in enumerate(folders)}
    for folder, (_, uses, _) in table.items():
        for other in sorted(uses):
            if other in order and order[other] > order[folder]:
                unknown.append(f"layers.txt: {folder} may use {other}, which is listed below it (arrows point down)")

    unused = []
    for folder, (_, uses, test_uses) in table.items():
        for other in sorted(uses):
            if other not in table:
                unknown.append(f"layers.txt: {folder} may use {other}, which is no folder of the table")
            elif (folder, other, False) not in used:
                unused.append(f"{folder} -> {other}")
        for other in sorted(test_uses - uses):
            if other not in table:
                unknown.append(f"layers.txt: the tests of {folder} may use {other}, which is no folder of the table")
            elif (folder, other, True) not in used:
                unused.append(f"{folder} (tests) -> {other}")

    for folder, other, is_test in sorted(used):
        print(f"ok      {folder}{' (tests)' if is_test else ''} -> {other}")
    for line in unused:
        print(f"unused  {line}: allowed but never used; remove it from scripts/layers.txt")
    for line in unknown:
        print(f"unknown {line}")
    for line in broken:
        print(f"BROKEN  {line}")
    problems = len(broken) + len(unknown) + len(unused)
    print(f"layers: {len(used)} arrows in use, {len(broken)} broken, {len(unknown)} unknown, {len(unused)} unused")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
