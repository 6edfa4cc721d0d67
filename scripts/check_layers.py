#!/usr/bin/env python3
"""Fails on an include or a link that runs against the layering.

    scripts/check_layers.py <build-dir>

The layers, bottom-up (a folder's top-level name places it):

    platform, extlib, tool, common, ipc/statistics/events/settings, qb,
    storages, reporting/blctrl, bl, shell, then wp and the component folders

Rules, for the product's own code (everything outside tests/, testing/ and
bench/ folders):
  1. A folder uses only folders of its own layer or of a lower one.
  2. bl/ (the main service) and shell/ (the command-line utility) are programs,
     no libraries: no other folder uses them.
  3. No two folders use each other, directly or round a cycle.
Test code follows rule 1 too, except that the tests of the programs (bl, shell,
wp and the component folders) may use any program: they run a service or a
worker.

"Uses" is an #include "..." of a header that a folder's include/ holds, or a
link of a CMake target (read from <build-dir>/targets.txt, which every
configure writes).
"""

import os
import re
import sys
from collections import defaultdict

LAYERS = [
    ["platform"],
    ["extlib"],
    ["tool"],
    ["common"],
    ["ipc", "statistics", "events", "settings"],
    ["qb"],
    ["storages"],
    ["reporting", "blctrl"],
    ["bl"],
    ["shell"],
]
# wp and every other top-level folder (the component folders) sit above.
TOP_LAYER = len(LAYERS)
PROGRAMS_ONLY = {"bl", "shell"}

# Known edges still to be removed, each with its reason. Keep this short.
EXCEPTIONS = {
}

TEST_PARTS = {"tests", "testing", "bench"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(folder):
    top = folder.split("/")[0]
    for i, names in enumerate(LAYERS):
        if top in names:
            return i
    return TOP_LAYER


def is_test_path(path):
    return any(part in TEST_PARTS for part in path.split("/"))


def allowed(user, used, test):
    if user == used or (user, used) in EXCEPTIONS:
        return True
    user_top, used_top = user.split("/")[0], used.split("/")[0]
    user_layer, used_layer = layer_of(user), layer_of(used)
    if test and user_layer >= layer_of("bl") and used_layer >= layer_of("bl"):
        return True
    if used_top in PROGRAMS_ONLY and used_top != user_top and not test:
        return False
    return used_layer <= user_layer


class Tree:
    def __init__(self, root):
        self.root = root
        self.folders = set()  # folders with a CMakeLists.txt
        self.files = []
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "build")))
            if rel == ".":
                continue
            if "CMakeLists.txt" in filenames:
                self.folders.add(rel)
            self.files += [os.path.join(rel, f) for f in filenames if f.endswith(SOURCE_SUFFIXES)]

    def folder_of(self, path):
        d = os.path.dirname(path)
        while d and d not in self.folders:
            d = os.path.dirname(d)
        return d

    def header_index(self):
        """Include name -> folder, for every header below a folder's include/."""
        index = {}
        for path in self.files:
            parts = path.split("/")
            if "include" not in parts:
                continue
            at = parts.index("include")
            index.setdefault("/".join(parts[at + 1:]), self.folder_of(path))
        return index


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    graph_file = os.path.join(sys.argv[1], "targets.txt")
    tree = Tree(root)
    headers = tree.header_index()
    faults = []
    edges = defaultdict(set)  # product code: folder -> folders it uses

    def note(user, used, test, what):
        if not user or not used or user == used:
            return
        if not allowed(user, used, test):
            faults.append(f"{what}: {user} uses {used}")
        elif not test and (user, used) not in EXCEPTIONS:
            edges[user].add(used)

    for path in tree.files:
        user = tree.folder_of(path)
        test = is_test_path(path)
        with open(os.path.join(root, path), errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and m.group(1) in headers:
                    note(user, headers[m.group(1)], test, f'{path}:{number}: #include "{m.group(1)}"')

    targets = {}
    with open(graph_file) as f:
        for line in f:
            name, folder, links, sources = line.rstrip("\n").split("\t")
            targets[name] = (folder, links, sources)
    for name, (folder, links, sources) in targets.items():
        sources = [s for s in sources.split(";") if s]
        # A target whose sources all live in test folders is test code.
        test = bool(sources) and all(is_test_path(os.path.relpath(s, root) if os.path.isabs(s) else
                                                  os.path.join(folder, s)) for s in sources)
        test = test or is_test_path(folder)
        for link in re.findall(r"[A-Za-z0-9_:.+-]+", links):
            if link in targets:
                note(folder, targets[link][0], test, f"target {name}: links {link}")

    # Rule 3: a cycle among the folders of the product's code.
    state = {}
    stack = []

    def visit(folder):
        state[folder] = 1
        stack.append(folder)
        for used in sorted(edges[folder]):
            if state.get(used) == 1:
                cycle = stack[stack.index(used):] + [used]
                faults.append("cycle: " + " -> ".join(cycle))
            elif used not in state:
                visit(used)
        stack.pop()
        state[folder] = 2

    for folder in sorted(edges):
        if folder not in state:
            visit(folder)

    if faults:
        print("Layering faults (order bottom-up: " + ", ".join("/".join(l) for l in LAYERS) +
              ", then wp and the component folders):")
        for fault in sorted(set(faults)):
            print("  " + fault)
        sys.exit(1)
    print(f"layering: {len(tree.files)} files and {len(targets)} targets checked")


if __name__ == "__main__":
    main()
