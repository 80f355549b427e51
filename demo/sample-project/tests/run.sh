#!/bin/sh
# Runs every test case; exits non-zero when one fails.
set -u
fail=0
check() {
  expected=$1
  shift
  actual=$(./build/greet "$@")
  if [ "$actual" = "$expected" ]; then
    echo "ok: greet $* -> $actual"
  else
    echo "FAIL: greet $* -> '$actual', expected '$expected'"
    fail=1
  fi
}
check "Hello, world!"
check "Hello, Ada!" Ada
exit $fail
