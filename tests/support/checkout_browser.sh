#!/bin/sh
# A browser for the checkout tests: logs each call (the argument count, then each argument,
# tab-separated) to $CHECKOUT_BROWSER_LOG and, with CHECKOUT_BROWSER_COMPLETE=1, completes an
# emulator checkout page as the user would.
if [ -n "$CHECKOUT_BROWSER_LOG" ]; then
  {
    printf '%s' "$#"
    for arg in "$@"; do printf '\t%s' "$arg"; done
    printf '\n'
  } >> "$CHECKOUT_BROWSER_LOG"
fi
if [ "$CHECKOUT_BROWSER_COMPLETE" = 1 ]; then
  for address in "$@"; do
    case "$address" in
      http://127.0.0.1:*/__emulator/checkout/* | http://localhost:*/__emulator/checkout/*)
        curl -s -o /dev/null -X POST "$address/complete" ;;
    esac
  done
fi
exit 0
