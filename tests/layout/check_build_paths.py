#!/usr/bin/env python3
"""Fails when the program, or a library of the build that it loads, holds an absolute path of the
source or build folder in what it maps into memory: the source locations it reports must read
relative to the repository, and no built program may name the machine it was built on.

  check_build_paths.py PROGRAM SOURCE_DIR BUILD_DIR [--sanitized]
  check_build_paths.py --self-test CC

With --sanitized, a text whose every path of those folders names one of the build's own source
files is allowed: the sanitizers compile in the paths the compiler was given for their reports (each
unit's name, each check's place, a lambda's type "(lambda at <file>:<line>:<column>)"), which no
prefix map changes.
"""
import os
import subprocess
import sys
import tempfile

from elf_file import DT_NEEDED, read_elf


def loaded_files(program, build_dir):
    """The program and the libraries of the build folder that it needs, directly or not."""
    build = os.path.realpath(build_dir)
    todo, seen = [os.path.realpath(program)], []
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        elf = read_elf(path)
        if elf is None:
            raise ValueError(f"{path}: not an ELF program or library")
        seen.append(path)
        for tag, name in elf.dynamic_strings():
            if tag != DT_NEEDED:
                continue
            candidate = os.path.realpath(os.path.join(build, "lib", name))
            if os.path.isfile(candidate):
                todo.append(candidate)
    return seen


SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")


def names_only_sources(text, roots):
    """True when each path of the folders in text names a source file of the build, as the
    sanitizers write them: alone, or followed by :line:column and the rest of a type's name."""
    seen = False
    for root in roots:
        at = text.find(root + "/")
        while at != -1:
            seen = True
            end = at
            while end < len(text) and text[end] not in ":)'":
                end += 1
            path = text[at:end]
            if not (path.endswith(SOURCE_SUFFIXES) and os.path.isfile(path)):
                return False
            at = text.find(root + "/", end)
    return seen


def build_paths(path, folders, sanitized):
    """The texts in the file's loaded sections that name one of the folders."""
    elf = read_elf(path)
    roots = [os.path.realpath(f) for f in folders]
    needles = sorted({os.fsencode(r) for r in roots} | {os.fsencode(f.rstrip("/")) for f in folders})
    found = set()
    for data in elf.loaded_sections():
        for needle in needles:
            at = data.find(needle)
            while at != -1:
                after = data[at + len(needle):at + len(needle) + 1]
                if after in (b"", b"\0", b"/"):
                    start = data.rfind(b"\0", 0, at) + 1
                    stop = data.find(b"\0", at)
                    text = data[start:stop if stop != -1 else len(data)].decode("utf-8", "replace")
                    if not (sanitized and names_only_sources(text, roots)):
                        found.add(text)
                at = data.find(needle, at + 1)
    return sorted(found)


def check(program, source_dir, build_dir, sanitized):
    errors = []
    files = loaded_files(program, build_dir)
    for path in files:
        for text in build_paths(path, [source_dir, build_dir], sanitized):
            errors.append(f"{path}: holds the build machine's path '{text}'")
    return len(files), errors


def self_test(cc):
    with tempfile.TemporaryDirectory() as d:
        d = os.path.realpath(d)
        os.makedirs(os.path.join(d, "src"))
        os.makedirs(os.path.join(d, "build", "bin"))
        src = os.path.join(d, "src", "f.c")
        with open(src, "w") as f:
            f.write('#include <stdio.h>\nint main(void) { puts(__FILE__); return 0; }\n')
        cases = {"unmapped": ([], True), "mapped": ([f"-ffile-prefix-map={d}/src/="], False)}
        failures = []
        for name, (flags, bad) in cases.items():
            program = os.path.join(d, "build", "bin", name)
            subprocess.run([cc, *flags, "-o", program, src], check=True)
            checked, errors = check(program, os.path.join(d, "src"), os.path.join(d, "build"), False)
            if checked != 1 or bool(errors) != bad:
                failures.append(f"{name}: checked {checked}, errors {errors}")
        # Allowed with --sanitized only: what the sanitizers write, naming source files alone.
        program = os.path.join(d, "build", "bin", "unmapped")
        if check(program, os.path.join(d, "src"), os.path.join(d, "build"), True)[1]:
            failures.append("a source file's own path was refused with --sanitized")
        roots = [os.path.join(d, "src"), os.path.join(d, "build")]
        for text, allowed in [(src, True), (f"(lambda at {src}:2:17) *const", True),
                              (f"{d}/build/share/velkor/o200k_base.ranks", False),
                              (f"{src} and {d}/src/missing.c", False), (f"{d}/src", False)]:
            if names_only_sources(text, roots) != allowed:
                failures.append(f"--sanitized judged {text!r} wrongly")
    if failures:
        print("build path check self-test FAILED:", *failures, sep="\n  ")
        return 1
    print("build path check self-test passed")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        return self_test(sys.argv[2])
    args = sys.argv[1:]
    sanitized = "--sanitized" in args
    args = [a for a in args if a != "--sanitized"]
    if len(args) != 3:
        print(__doc__)
        return 2
    try:
        checked, errors = check(*args, sanitized)
    except (ValueError, IndexError, OSError) as e:
        print(e)
        return 1
    for e in errors:
        print(e)
    if errors:
        return 1
    print(f"{checked} files of the program checked: no path of the build machine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
