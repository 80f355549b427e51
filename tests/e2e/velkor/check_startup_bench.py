#!/usr/bin/env python3
"""Runs the start-up bench once (quick mode) and checks what it reports: the first frame and its
three parts as figures, and for each --peer either its wall time with a ratio to velkor's --help
or that it is not installed. No figure is judged.

  check_startup_bench.py BENCH VELKOR EMULATOR
"""
import re
import subprocess
import sys

MISSING = "velkor-no-such-peer-program --help"
NUMBER = r"[0-9]+\.[0-9]+"
FIGURE = rf"{NUMBER} / {NUMBER} / {NUMBER}"


def main():
    bench, velkor, emulator = sys.argv[1:4]
    done = subprocess.run([sys.executable, bench, "--quick", "--bin", velkor,
                           "--emulator", emulator, "--peer", "python3 --version",
                           "--peer", MISSING],
                          capture_output=True, text=True, timeout=300)
    out = done.stdout
    print(out, done.stderr, sep="\n")
    if done.returncode != 0:
        sys.exit(f"the bench ended with status {done.returncode}")
    expected = [
        rf"^{re.escape(velkor)} +first frame \(ms\) +{FIGURE}$",
        rf"^ +start to main \(ms\) +{FIGURE}$",
        rf"^ +main to 1st write \(ms\) +{FIGURE}$",
        rf"^ +1st write to end \(ms\) +{FIGURE}$",
        rf"^ +--help wall \(ms\) +{FIGURE}$",
        rf"^python3 --version +wall \(ms\) +{FIGURE}$",
        rf"^ +/ --help of +{NUMBER}x  {re.escape(velkor)}$",
        rf"^{re.escape(MISSING)} +not installed +no ratio$",
    ]
    missing = [e for e in expected if not re.search(e, out, re.MULTILINE)]
    if missing:
        sys.exit("the bench's report lacks lines matching:\n  " + "\n  ".join(missing))


if __name__ == "__main__":
    main()
