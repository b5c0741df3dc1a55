#!/usr/bin/env python3
"""Layering check: every quoted #include must name a header of the including file's own group or
of a group that its group reaches through the groups it uses (the CMake links).

The layers file has one line per group, lowest first: `name folder uses...`. The build writes it
from the qv_group calls of the top-level CMakeLists.txt (build/layers.txt).

  layering.py --root DIR --layers FILE           check; prints each offending include, exits 1
  layering.py --print --layers FILE [--root DIR] print the groups, their links and, with --root,
                                                 how many includes run along each edge
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def read_layers(path):
    groups = []  # (name, folder, uses) lowest first
    for lineno, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) < 2:
            sys.exit(f"{path}:{lineno}: a group needs a name and a folder")
        name, folder, uses = line[0], line[1].rstrip("/"), line[2:]
        declared = {g[0] for g in groups}
        for u in uses:
            if u not in declared:
                sys.exit(f"{path}:{lineno}: group {name} uses {u}, which is not declared before it")
        groups.append((name, folder, uses))
    return groups


def closure(groups):
    reach = {}
    for name, _, uses in groups:  # lowest first, so every use is already complete
        r = set(uses)
        for u in uses:
            r |= reach[u]
        reach[name] = r
    return reach


def group_of(path, groups):
    best = None
    for name, folder, _ in groups:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[1]):
                best = (name, folder)
    return best[0] if best else None


def resolve(root, including, header):
    # The compiler's order for our targets: the including file's folder, the tree, tests/.
    for base in (os.path.dirname(including), "", "tests"):
        candidate = os.path.normpath(os.path.join(base, header))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def scan(root, groups):
    """Yields (file, line, header path or None, raw include) for every quoted include."""
    for _, folder, _ in groups:
        top = os.path.join(root, folder)
        for dirpath, _, filenames in os.walk(top):
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, fn), root)
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for lineno, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if m:
                            yield rel, lineno, resolve(root, rel, m.group(1)), m.group(1)


def check(root, groups):
    reach = closure(groups)
    problems = []
    for rel, lineno, target, raw in scan(root, groups):
        own = group_of(rel, groups)
        if target is None:
            problems.append(f"{rel}:{lineno}: includes {raw}, which is not in the tree")
            continue
        theirs = group_of(target, groups)
        if theirs is None:
            problems.append(f"{rel}:{lineno}: includes {target}, which is in no group")
        elif theirs != own and theirs not in reach[own]:
            problems.append(f"{rel}:{lineno}: includes {target} of group {theirs}, "
                            f"which group {own} does not use")
    return problems


def print_layers(groups, root):
    counts = {}
    if root:
        for rel, _, target, _ in scan(root, groups):
            if target is None:
                continue
            a, b = group_of(rel, groups), group_of(target, groups)
            if a and b and a != b:
                counts[(a, b)] = counts.get((a, b), 0) + 1
    width = max(len(g[0]) for g in groups)
    fwidth = max(len(g[1]) for g in groups) + 1
    print("Groups, lowest first. Each links the groups after its arrow and reaches what they link;")
    print("a file may include headers of its own group and of the groups it reaches.")
    for name, folder, uses in groups:
        line = f"  {name:<{width}}  {folder + '/':<{fwidth}}"
        if uses:
            line += "  -> " + ", ".join(uses)
        print(line.rstrip())
    if counts:
        print("\nIncludes that cross groups, by edge:")
        for (a, b), n in sorted(counts.items(), key=lambda kv: (kv[0][0], kv[0][1])):
            print(f"  {a:<{width}} -> {b:<{width}}  {n}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--layers", required=True)
    ap.add_argument("--root")
    ap.add_argument("--print", action="store_true")
    args = ap.parse_args()
    groups = read_layers(args.layers)
    if args.print:
        print_layers(groups, args.root)
        return 0
    if not args.root:
        ap.error("--root is needed to check")
    problems = check(args.root, groups)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} include(s) run up or across the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
