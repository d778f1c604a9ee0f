#!/usr/bin/python3
"""Checks the include and link graph of src/ against the layering table of docs/ARCHITECTURE.md.

The table is the first Markdown table under the heading "## Layering": one row per layer, lowest
first. Its second column names the layer's packages in backticks (`protocols/*` stands for every
folder under src/protocols); its third says which packages of the same layer one may use
("`a` → `b`, `c`; `d` → `b`"), or "any" (then the uses within the layer must form no cycle).
A package may use every package of a lower layer and none of a higher one.

A use is an #include "pkg/..." in any file under src/<package>/ and a tv_<lib> target named in
its CMakeLists.txt (every kind: tv_package, tv_protocol_parser, tv_protocol, tv_test_protocol,
tv_protocol_description). tests/support ("support/...", tv_testsupport) is open to every package,
and a package's test program (tv_test) may link the protocol libraries it drives, as
tv_link_protocols(<test>) does.
"""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOC = os.path.join(ROOT, "docs", "ARCHITECTURE.md")
SRC = os.path.join(ROOT, "src")
OPEN_TO_ALL = {"support"}  # the shared test fixtures


def fail(message):
    print("check_layers: " + message, file=sys.stderr)
    sys.exit(1)


def read_table():
    text = open(DOC, encoding="utf-8").read()
    section = re.search(r"^## Layering.*?$(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        fail("docs/ARCHITECTURE.md has no \"## Layering\" section")
    rows = [line for line in section.group(1).splitlines() if line.startswith("|")]
    if len(rows) < 3:
        fail("the layering section has no table")
    layers = []  # [(set of package patterns, {package: set of same-layer packages} or "any")]
    for row in rows[2:]:
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) < 3:
            fail("layering row needs three columns: " + row)
        packages = re.findall(r"`([^`]+)`", cells[1])
        within = cells[2]
        if within.lower().startswith("any"):
            allowed = "any"
        else:
            allowed = {}
            for part in filter(None, (p.strip() for p in within.split(";"))):
                m = re.match(r"`([^`]+)`\s*(?:→|->)\s*(.*)$", part)
                if not m:
                    fail("cannot read \"%s\" in row: %s" % (part, row))
                allowed.setdefault(m.group(1), set()).update(re.findall(r"`([^`]+)`", m.group(2)))
        layers.append((packages, allowed))
    return layers


def packages_in_tree():
    """Package folders with a CMakeLists.txt: src/<pkg>, src/protocols/<name>, src/cmd/<prog>."""
    found = {}
    for name in sorted(os.listdir(SRC)):
        folder = os.path.join(SRC, name)
        if not os.path.isdir(folder):
            continue
        if name in ("protocols", "cmd"):
            for sub in sorted(os.listdir(folder)):
                if os.path.isfile(os.path.join(folder, sub, "CMakeLists.txt")):
                    found[name + "/" + sub] = os.path.join(folder, sub)
        elif os.path.isfile(os.path.join(folder, "CMakeLists.txt")):
            found[name] = folder
    return found


def layer_of(package, layers):
    for index, (patterns, _) in enumerate(layers):
        for pattern in patterns:
            if pattern == package or (pattern.endswith("/*") and package.startswith(pattern[:-1])):
                return index
    return None


def main():
    layers = read_table()
    packages = packages_in_tree()
    problems = []

    # Library names in each folder: tv_package(<name> ...), tv_protocol_parser(<name> ...),
    # tv_protocol(<name> ...) and tv_test_protocol(<name> ...) make tv_<name>;
    # tv_protocol_description(<name> ...) makes tv_<name>_description.
    library = {}
    for package, folder in packages.items():
        cmake = open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read()
        for kind, name in re.findall(
                r"\btv_(package|protocol_parser|protocol|test_protocol|protocol_description)"
                r"\(\s*([A-Za-z0-9_]+)", cmake):
            suffix = "_description" if kind == "protocol_description" else ""
            library["tv_" + name + suffix] = package
        if layer_of(package, layers) is None:
            problems.append("src/%s is not in the layering table of docs/ARCHITECTURE.md" % package)

    uses = {}  # (user, used) -> first place seen
    test_links = set()  # (user, protocol folder) that only a test program of the user links
    for package, folder in packages.items():
        cmake_path = os.path.join(folder, "CMakeLists.txt")
        cmake = open(cmake_path, encoding="utf-8").read()
        tests = [m.span() for m in re.finditer(r"\btv_test\([^)]*\)", cmake)]
        for m in re.finditer(r"\btv_[A-Za-z0-9_]+\b", cmake):
            target = m.group(0)
            if target in ("tv_package", "tv_test", "tv_testsupport"):
                continue
            used = library.get(target)
            if used is None:
                continue  # a target of this folder itself (a test program) or a helper
            if used == package:
                continue
            if used.startswith("protocols/") and any(a <= m.start() < b for a, b in tests):
                # A test program may link the protocols it drives, from any layer, as
                # tv_link_protocols(<test>) does; the package's own libraries may not.
                test_links.add((package, used))
                continue
            uses.setdefault((package, used), os.path.relpath(cmake_path, ROOT) + " links " + target)
        for dirpath, _, files in os.walk(folder):
            for file in files:
                if not file.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, file)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = re.match(r'\s*#\s*include\s+"([^"/]+)/([^"/]+)', line)
                        if not m:
                            continue
                        top, second = m.group(1), m.group(2)
                        used = top + "/" + second if top in ("protocols", "cmd") else top
                        if top in OPEN_TO_ALL or used == package:
                            continue
                        uses.setdefault((package, used), "%s:%d includes \"%s/%s\"" % (
                            os.path.relpath(path, ROOT), number, top, second))

    within_edges = {}
    for (user, used), where in sorted(uses.items()):
        lu, ld = layer_of(user, layers), layer_of(used, layers)
        if lu is None:
            continue  # reported above
        if ld is None:
            problems.append("%s: %s is not in the layering table" % (where, used))
        elif ld > lu:
            problems.append("%s: %s may not use %s, a higher layer" % (where, user, used))
        elif ld == lu:
            allowed = layers[lu][1]
            if allowed == "any":
                within_edges.setdefault(user, set()).add(used)
            elif used not in allowed.get(user, set()):
                problems.append("%s: %s may not use %s of the same layer" % (where, user, used))

    # Uses within an "any" layer form no cycle.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(within_edges.get(node, ())):
            if state.get(nxt) == "open":
                problems.append("cycle of uses: " + " -> ".join(trail + [node, nxt]))
            elif nxt not in state:
                visit(nxt, trail + [node])
        state[node] = "done"

    for node in sorted(within_edges):
        if node not in state:
            visit(node, [])

    for p in problems:
        print("check_layers: " + p, file=sys.stderr)
    if problems:
        sys.exit(1)
    print("check_layers: %d packages, %d uses, all within the layering (and %d links of test "
          "programs to protocols)" % (len(packages), len(uses), len(test_links)))


if __name__ == "__main__":
    main()
