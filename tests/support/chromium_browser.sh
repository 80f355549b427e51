#!/bin/sh
# A browser for the program's BROWSER variable: headless Chromium signs in on the page at $1
# (tests/support/chromium_sign_in.mjs, with its SIGN_IN_* variables). It runs in the background
# and the script returns at once, as a browser launcher does.
here=$(cd "$(dirname "$0")" && pwd)
nohup node "$here/chromium_sign_in.mjs" "$1" </dev/null >/dev/null 2>&1 &
exit 0
