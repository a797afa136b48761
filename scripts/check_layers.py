#!/usr/bin/env python3
"""Holds the tree to its layering: every include and every link between the project's CMake targets must follow
an arrow of scripts/layers.txt. Prints each arrow that is used and allowed once, each broken one with the place
that breaks it, and exits 1 when anything breaks an arrow, names a folder or target the table does not know, or
when an allowed arrow is never used (so the table cannot rot).

Includes are read twice. The text of every source (also those this configuration does not compile, such as the
*_win32.cpp files) is scanned for #include "..." and #include <...>, each resolved as the compiler would: a
quoted name beside the including file first, then from the tree's root, which is every target's include root;
"../" names against the including file's folder. Then the build's dependency information (Ninja's deps log, or
the compiler's .d files) gives every file the compiler actually opened for each source, however it was named
(through a macro, a generated header or any include root); each must lie in a folder that the source's folder
reaches through the table's arrows. System headers are ignored. Without dependency information the check fails
unless --no-deps asks for the text scan alone.

usage: check_layers.py [ROOT] [--build DIR] [--ninja PROGRAM] [--no-deps]"""
import argparse
import os
import posixpath
import re
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc"}
UNIT_SUFFIXES = {".cpp", ".c", ".cc"}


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


def resolve_include(root, relative, bracket, name):
    """The path from the root that an include in the file `relative` names, as the compiler finds it (None when
    it names nothing of the tree: a file beside this one, a system header, or a path leaving the tree). A name
    that no file answers yet (a generated header, a planted one) is taken from the root."""
    if bracket == '"':
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(relative), name))
        if name.startswith(("./", "../")):
            return None if beside.startswith("../") else beside
        if (root / beside).is_file():
            return beside
    if "/" not in name:
        return None
    path = posixpath.normpath(name)
    return None if path.startswith("../") or path.startswith("/") else path


def reachable(table, start):
    """Every folder that `start` reaches through the table's arrows (itself included)."""
    seen, todo = set(), list(start)
    while todo:
        folder = todo.pop()
        if folder in seen or folder not in table:
            continue
        seen.add(folder)
        todo.extend(table[folder][1])
    return seen


def ninja_deps(build, ninja):
    """(object, opened files) for each object in Ninja's deps log whose object is still there."""
    done = subprocess.run([ninja, "-C", str(build), "-t", "deps"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"check_layers: {ninja} -t deps failed in {build}: {done.stderr.strip()}")
    entries, current = [], None
    for line in done.stdout.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            m = re.match(r"(.*): #deps \d+", line)
            current = [] if m else None
            if m:
                entries.append((build / m.group(1), current))
        elif current is not None:
            current.append(line.strip())
    return [(obj, deps) for obj, deps in entries if obj.exists()]


def make_deps(build):
    """(object, opened files) from the compiler's .d files (makefile rules; the first rule names the object)."""
    entries = []
    for d in build.rglob("*.d"):
        if "node_modules" in d.parts:
            continue
        text = d.read_text(errors="replace").replace("\\\n", " ")
        rule = text.split("\n\n", 1)[0].split("\n", 1)[0]
        target, sep, deps = rule.partition(": ")
        if not sep:
            continue
        names = [n.replace("\\ ", " ") for n in re.findall(r"(?:\\ |\S)+", deps)]
        entries.append((build / target, [str(build / n) if not os.path.isabs(n) else n for n in names]))
    return entries


def compiled_includes(root, build, ninja):
    """(source, opened files) for each source the build compiled, every path from the root of the tree (a file
    the build generated counts as its folder's: build/generated/common/x.hpp is common's); files outside the tree
    and the build (system headers) are left out."""
    if (build / ".ninja_deps").is_file():
        program = ninja or shutil.which("ninja")
        if not program:
            sys.exit(f"check_layers: {build} is a Ninja build, and ninja is not on PATH (pass --ninja)")
        entries = ninja_deps(build, program)
    else:
        entries = make_deps(build)
    places = {}

    def place(name):
        if name not in places:
            path = os.path.realpath(name)
            for base, generated in ((str(build), True), (str(root), False)):
                if path.startswith(base + os.sep):
                    relative = Path(path[len(base) + 1:]).as_posix()
                    if generated and relative.startswith("generated/"):
                        relative = relative[len("generated/"):]
                    places[name] = relative
                    break
            else:
                places[name] = None
        return places[name]

    compiled = []
    for obj, deps in entries:
        # The compiled file comes before what it includes, though not always first (clang lists its sanitizer
        # ignore lists before it).
        first = next((d for d in deps if Path(d).suffix in UNIT_SUFFIXES), None)
        if first is None or not os.path.exists(first):
            continue  # not a compilation, or a source since removed
        source = place(first)
        if source is not None:
            compiled.append((source, sorted({p for p in map(place, deps) if p is not None and p != source})))
    return compiled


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
    parser = argparse.ArgumentParser(description="Holds the tree to the layering of scripts/layers.txt.")
    parser.add_argument("root", nargs="?", type=Path, default=Path(__file__).resolve().parent.parent)
    parser.add_argument("--build", type=Path, help="the build folder whose dependency information is read "
                        "(default: ROOT/build)")
    parser.add_argument("--ninja", help="the ninja program that reads a Ninja build's deps log")
    parser.add_argument("--no-deps", action="store_true", help="scan the sources' text only")
    args = parser.parse_args()
    root = args.root.resolve()
    table = read_table(root / "scripts" / "layers.txt")
    folders = list(table)
    target_folder = {t: f for f, (targets, _, _) in table.items() for t in targets}
    files = tracked_files(root)
    broken, used, unknown = [], set(), []

    def is_test_source(relative):
        return "/tests/" in relative or "/bench/" in relative

    def check(source_folder, is_test, target_folder_name, where):
        if target_folder_name == source_folder:
            return
        _, uses, test_uses = table[source_folder]
        if target_folder_name in uses or (is_test and target_folder_name in test_uses):
            used.add((source_folder, target_folder_name, is_test and target_folder_name not in uses))
        else:
            broken.append(f"{where}: {source_folder} -> {target_folder_name}")

    include = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(["<])([^">]+)[">]', re.M)
    for relative in files:
        if Path(relative).suffix not in SOURCE_SUFFIXES:
            continue
        source_folder = folder_of(relative, folders)
        if source_folder is None:
            continue
        text = (root / relative).read_text(errors="replace")
        for m in include.finditer(text):
            bracket, name = m.groups()
            path = resolve_include(root, relative, bracket, name)
            if path is None:
                continue
            target = folder_of(path, folders)
            if target is None:
                if (root / path).exists():
                    unknown.append(f"{relative}: includes {name}, which lies in no folder of the table")
                continue
            line = text.count("\n", 0, m.start()) + 1
            written = f'"{name}"' if bracket == '"' else f"<{name}>"
            check(source_folder, is_test_source(relative), target, f"{relative}:{line}: #include {written}")

    # What the compiler opened: each file must lie in a folder that the source's folder reaches, whatever
    # named it. One line per header and the folder that may not reach it, with the first source that did.
    compiled = 0
    if not args.no_deps:
        build = (args.build or root / "build").resolve()
        units = compiled_includes(root, build, args.ninja) if build.is_dir() else []
        tracked = set(files)
        opened_by = {}
        for source, opened in units:
            source_folder = folder_of(source, folders)
            if source_folder is None:
                continue
            compiled += 1
            is_test = is_test_source(source)
            _, uses, test_uses = table[source_folder]
            allowed = reachable(table, {source_folder} | uses | (test_uses if is_test else set()))
            for path in opened:
                target = folder_of(path, folders)
                if target is None:
                    if path in tracked:
                        unknown.append(f"{source}: the compiler opened {path}, which lies in no folder of the table")
                elif target not in allowed:
                    opened_by.setdefault((path, source_folder, target), []).append(source)
        for (path, source_folder, target), sources in sorted(opened_by.items()):
            more = f" (and {len(sources) - 1} more)" if len(sources) > 1 else ""
            broken.append(f"{sources[0]}{more}: the compiler opened {path}: {source_folder} -> {target}")
        if compiled == 0:
            unknown.append(f"no dependency information in {build}: build the tree first (cmake --build), or pass "
                           "--no-deps to scan the sources' text only")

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
    resolved = "" if args.no_deps else f", {compiled} compiled sources' includes read"
    print(f"layers: {len(used)} arrows in use, {len(broken)} broken, {len(unknown)} unknown, {len(unused)} unused"
          f"{resolved}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
