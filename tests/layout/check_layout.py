#!/usr/bin/env python3
"""Fails when a module includes a header of a module that its velkor_module call does not import,
imports a module that none of its files includes (the link graph must not be wider than the include
graph), or imports a module of a later layer folder.

The manifest has one line per module: name|source,source,...|import,import,...
A header belongs to the module whose SOURCES list it; includes are resolved against src/.
The optional layers file names the layer folders, lowest first, one a line; a module belongs to
the folder that holds its first source (a module outside every layer folder is below them all).
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def read_layers(path):
    with open(path, encoding="utf-8") as f:
        return [os.path.realpath(line.strip()) for line in f if line.strip()]


def layer_of(srcs, layers):
    if not srcs:
        return -1, ""
    folder = os.path.dirname(os.path.realpath(srcs[0]))
    if folder in layers:
        return layers.index(folder), folder
    return -1, folder


def check(manifest, src_root, layers=None):
    modules = {}
    owner = {}
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, sources, imports = (line.split("|") + ["", ""])[:3]
            srcs = [s for s in sources.split(",") if s]
            modules[name] = (srcs, {i for i in imports.split(",") if i})
            for s in srcs:
                if s.endswith((".hpp", ".h")):
                    owner[os.path.realpath(s)] = name
    errors = []
    for name, (srcs, imports) in sorted(modules.items()):
        included = set()
        for s in srcs:
            try:
                text = open(s, encoding="utf-8", errors="replace").read()
            except OSError as e:
                errors.append(f"{s}: cannot read: {e}")
                continue
            for inc in INCLUDE.findall(text):
                candidates = [os.path.join(os.path.dirname(s), inc), os.path.join(src_root, inc)]
                for c in candidates:
                    real = os.path.realpath(c)
                    if real in owner:
                        other = owner[real]
                        included.add(other)
                        if other != name and other not in imports:
                            errors.append(f"{s}: includes {inc} of module {other}, which {name} does not import")
                        break
        # Outside targets (names with "::") have no headers here to count.
        for other in sorted(imports):
            if other in modules and other not in included:
                errors.append(f"{name} imports {other}, whose headers none of its files includes")
        if layers:
            rank, folder = layer_of(srcs, layers)
            for other in sorted(imports):
                if other in modules:
                    other_rank, other_folder = layer_of(modules[other][0], layers)
                    if other_rank > rank:
                        errors.append(f"{name} ({folder}) imports {other} of the later layer {other_folder}")
    return errors


def self_test():
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "a"))
        os.makedirs(os.path.join(d, "b"))
        open(os.path.join(d, "a", "a.hpp"), "w").write("#pragma once\n")
        open(os.path.join(d, "a", "c.hpp"), "w").write("#pragma once\n")
        open(os.path.join(d, "b", "b.cpp"), "w").write('#include "a/a.hpp"\n')
        m = os.path.join(d, "m.txt")
        open(m, "w").write(f"a|{d}/a/a.hpp|\nb|{d}/b/b.cpp|\n")
        bad = check(m, d)
        open(m, "w").write(f"a|{d}/a/a.hpp|\nc|{d}/a/c.hpp|\nb|{d}/b/b.cpp|a,c,Outside::lib\n")
        unused = check(m, d)
        open(m, "w").write(f"a|{d}/a/a.hpp|\nb|{d}/b/b.cpp|a\n")
        good = check(m, d)
        layers = os.path.join(d, "layers.txt")
        open(layers, "w").write(f"{d}/b\n{d}/a\n")
        upward = check(m, d, read_layers(layers))
        open(layers, "w").write(f"{d}/a\n{d}/b\n")
        downward = check(m, d, read_layers(layers))
    if (len(bad) == 1 and "a/a.hpp" in bad[0] and len(unused) == 1
            and unused[0].startswith("b imports c,") and not good and len(upward) == 1
            and "later layer" in upward[0] and not downward):
        print("layout check self-test passed")
        return 0
    print("layout check self-test FAILED:", bad, unused, good, upward, downward)
    return 1


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    layers = read_layers(sys.argv[3]) if len(sys.argv) > 3 else None
    errors = check(sys.argv[1], sys.argv[2], layers)
    for e in errors:
        print(e)
    if errors:
        return 1
    print("layout check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
