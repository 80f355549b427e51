#!/usr/bin/env python3
"""Fails when a built program or shared library could load code from an unsafe folder.

Every executable and shared object below the build folder is read; each entry of its RUNPATH and
RPATH must be absolute or start with $ORIGIN, must not be empty (the loader reads an empty entry as
the working directory, which for velkor is the user's project) and must not name a folder that
anyone may write to.

  check_runpaths.py BUILD_DIR          check the build
  check_runpaths.py --self-test CC     build libraries with bad and good paths and check the check
"""
import os
import stat
import struct
import subprocess
import sys
import tempfile

from elf_file import DT_RPATH, DT_RUNPATH, read_elf


def search_paths(path):
    """The (tag name, text) of each RPATH/RUNPATH of an ELF executable or shared object, or None
    for any other file."""
    elf = read_elf(path)
    if elf is None:
        return None
    return [("RPATH" if tag == DT_RPATH else "RUNPATH", text)
            for tag, text in elf.dynamic_strings() if tag in (DT_RPATH, DT_RUNPATH)]


def entry_problem(entry, file_dir):
    if entry == "":
        return "an empty entry (the working directory)"
    for origin in ("$ORIGIN", "${ORIGIN}"):
        if entry.startswith(origin):
            resolved = file_dir + entry[len(origin):]
            break
    else:
        resolved = entry
    if not resolved.startswith("/"):
        return "a relative entry (resolved against the working directory)"
    try:
        mode = os.stat(resolved).st_mode
    except OSError:
        return None  # a folder that does not exist can only be made by whoever may write above it
    if mode & stat.S_IWOTH:
        return "a folder anyone may write to"
    return None


def check(build_dir):
    errors = []
    checked = 0
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                paths = search_paths(path)
            except (ValueError, IndexError, struct.error) as e:
                errors.append(f"{path}: unreadable ELF file: {e}")
                continue
            if paths is None:
                continue
            checked += 1
            for tag, text in paths:
                for entry in text.split(":"):
                    problem = entry_problem(entry, os.path.dirname(os.path.abspath(path)))
                    if problem:
                        errors.append(f"{path}: {tag} [{text}] has {problem}: '{entry}'")
    return checked, errors


def self_test(cc):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "f.c")
        with open(src, "w") as f:
            f.write("int f(void) { return 1; }\n")
        writable = os.path.join(d, "open")
        os.mkdir(writable)
        os.chmod(writable, 0o777)
        cases = {
            "trailing-colon": (f"{d}/lib:", True),
            "relative": ("lib", True),
            "world-writable": (writable, True),
            "origin": ("$ORIGIN/../lib", False),
            "absolute": (f"{d}/lib", False),
        }
        failures = []
        for name, (rpath, bad) in cases.items():
            out_dir = os.path.join(d, name)
            os.mkdir(out_dir)
            subprocess.run([cc, "-shared", "-fPIC", "-o", os.path.join(out_dir, "libf.so"), src,
                            f"-Wl,-rpath,{rpath}"], check=True)
            checked, errors = check(out_dir)
            if checked != 1 or bool(errors) != bad:
                failures.append(f"{name}: checked {checked}, errors {errors}")
    if failures:
        print("search path check self-test FAILED:", *failures, sep="\n  ")
        return 1
    print("search path check self-test passed")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        return self_test(sys.argv[2])
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    checked, errors = check(sys.argv[1])
    for e in errors:
        print(e)
    if checked == 0:
        print(f"no ELF file found below {sys.argv[1]}")
        return 1
    if errors:
        return 1
    print(f"search paths of {checked} ELF files checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
