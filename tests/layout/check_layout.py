#!/usr/bin/env python3
"""Fails when a module includes a header of a module that its velkor_module call does not import,
imports a module that none of its files includes (the link graph must not be wider than the include
graph), imports a module of a later layer folder, or has a header under src/velkor/ whose namespace
is not its module's (see module_namespace).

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

# Folders of src/velkor/ whose namespaces nest as the folders do; utils/ is one namespace; every
# other folder only groups modules, each in velkor::<module>.
NESTING = ("ai", "ai/tools", "command_handlers")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                             r"'(?:\\.|[^'\\\n])*'", re.S)
NAMESPACE = re.compile(r'\bnamespace\s+([A-Za-z_][\w:]*)\s*\{')
FORWARD_ONLY = re.compile(r'\s*(?:(?:template\s*<[^<>{};]*>\s*)?(?:class|struct|union|enum(?:\s+class|\s+struct)?)'
                          r'\s+\w+(?:\s*:\s*[\w:]+)?\s*;\s*)*')


def module_namespace(module, folder):
    """The namespace of a module whose header lives in `folder` (relative to src/velkor/)."""
    if folder == "utils":
        return "velkor::utils"
    if folder in NESTING:
        package = "velkor::" + folder.replace("/", "::")
        return package if module == folder.split("/")[-1] else package + "::" + module
    return "velkor::" + module


def namespace_blocks(text):
    """(name, body) of each namespace block at file level; comments and literals blanked."""
    text = COMMENT_OR_TEXT.sub(lambda m: " " * len(m.group(0)) if m.group(0)[0] != '"' else '""',
                               text)
    blocks, depth, at = [], 0, 0
    while at < len(text):
        ch = text[at]
        if depth == 0:
            m = NAMESPACE.match(text, at) if ch == "n" else None
            if m and (at == 0 or not (text[at - 1].isalnum() or text[at - 1] == "_")):
                start, level, at = m.end(), 1, m.end()
                while at < len(text) and level:
                    level += {"{": 1, "}": -1}.get(text[at], 0)
                    at += 1
                if level:
                    raise ValueError(f"namespace {m.group(1)} is not closed")
                blocks.append((m.group(1), text[start:at - 1]))
                continue
        depth += {"{": 1, "}": -1}.get(ch, 0)
        at += 1
    return blocks


def namespace_errors(modules, src_root):
    package = os.path.realpath(os.path.join(src_root, "velkor"))
    platform = os.path.realpath(os.path.join(src_root, "platform"))
    headers = {}
    known = set()
    for name, (srcs, _) in modules.items():
        for s in srcs:
            real = os.path.realpath(s)
            if not s.endswith((".hpp", ".h")):
                continue
            if real.startswith(package + os.sep):
                folder = os.path.relpath(os.path.dirname(real), package)
                headers[s] = module_namespace(name, folder)
                known.add(headers[s])
            elif real.startswith(platform + os.sep):
                library = os.path.relpath(real, platform).split(os.sep)[0]
                known.add("velkor::platform::" + library)
    errors = []
    for header, own in sorted(headers.items()):
        try:
            blocks = namespace_blocks(open(header, encoding="utf-8", errors="replace").read())
        except (OSError, ValueError) as e:
            errors.append(f"{header}: cannot read its namespaces: {e}")
            continue
        for ns, body in blocks:
            if ns != "velkor" and not ns.startswith("velkor::"):
                continue  # another library's names (std::hash, serializers)
            if ns == own or ns.startswith(own + "::"):
                continue
            if FORWARD_ONLY.fullmatch(body) and ns in known:
                continue  # a forward declaration of another module's type
            errors.append(f"{header}: declares names in {ns}, but its module's namespace is {own}")
    return errors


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
    return errors + namespace_errors(modules, src_root)


def namespace_self_test(d):
    """True when a header whose names sit in another folder's namespace is refused and the
    namespaces that belong (nested, grouped, forward declarations, other libraries) pass."""
    files = {
        "velkor/core/env.hpp": "namespace velkor::env {\nclass App;\n}\n",
        "velkor/goal/steps.hpp": ('namespace velkor::env { class App; }\nnamespace velkor::steps {\n'
                                  'const char* t = "namespace velkor::utils {";\nnamespace detail {}\n}\n'
                                  "template <> struct std::hash<int>;\n"),
        "velkor/ai/tools/edit.hpp": "namespace velkor::ai::tools::edit { int f(); }\n",
        "velkor/utils/paths.hpp": "namespace velkor::utils { int g(); }\n",
        "velkor/goal/moved.hpp": "namespace velkor::utils { int h(); }\n",
        "velkor/goal/loose.hpp": "namespace velkor::loose { int i(); }\nnamespace velkor::env { int j(); }\n",
    }
    for rel, text in files.items():
        os.makedirs(os.path.join(d, os.path.dirname(rel)), exist_ok=True)
        open(os.path.join(d, rel), "w").write(text)
    modules = {os.path.basename(rel)[:-4]: ([os.path.join(d, rel)], set()) for rel in files}
    errors = namespace_errors(modules, d)
    want = ["moved.hpp: declares names in velkor::utils, but its module's namespace is velkor::moved",
            "loose.hpp: declares names in velkor::env, but its module's namespace is velkor::loose"]
    return len(errors) == len(want) and all(e.endswith(w) for e, w in zip(sorted(errors), sorted(want)))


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
        named = namespace_self_test(d)
    if (len(bad) == 1 and "a/a.hpp" in bad[0] and len(unused) == 1
            and unused[0].startswith("b imports c,") and not good and len(upward) == 1
            and "later layer" in upward[0] and not downward and named):
        print("layout check self-test passed")
        return 0
    print("layout check self-test FAILED:", bad, unused, good, upward, downward, named)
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
