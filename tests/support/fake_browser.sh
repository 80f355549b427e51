#!/bin/sh
# Stands in for the web browser: loads the sign-in page at its address ($1), reads its state value
# and posts the record in $FAKE_BROWSER_RECORD to /callback. Switches: FAKE_BROWSER_STATE=omit|wrong,
# FAKE_BROWSER_CONTENT_TYPE, FAKE_BROWSER_HOST; FAKE_BROWSER_THEN_OK=1 posts a correct callback
# afterwards. Writes the HTTP status(es) to $FAKE_BROWSER_STATUS. A file: address is a redirect
# page, followed to the address its refresh names. FAKE_BROWSER_ARGS names a file that gets the
# arguments, one a line, then the environment; FAKE_BROWSER_STAY names one that gets the pid of a
# process left running with what the browser was given, as a real browser's is;
# FAKE_BROWSER_WAIT=1 loads nothing, as a user who has not signed in yet.
if [ -n "$FAKE_BROWSER_ARGS" ]; then
  { printf '%s\n' "$@"; env; } > "$FAKE_BROWSER_ARGS.part" && mv "$FAKE_BROWSER_ARGS.part" "$FAKE_BROWSER_ARGS"
fi
if [ -n "$FAKE_BROWSER_STAY" ]; then
  sleep 300 &
  printf '%s' "$!" > "$FAKE_BROWSER_STAY.part" && mv "$FAKE_BROWSER_STAY.part" "$FAKE_BROWSER_STAY"
fi
[ "$FAKE_BROWSER_WAIT" = 1 ] && exit 0
url="$1"
case "$url" in
  file://*)
    url=$(sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "${url#file://}") ;;
esac
# The page's one-time address; the callback goes to its origin.
origin=$(printf '%s' "$url" | sed 's|^\(http://[^/]*\).*|\1|')
page=$(curl -s --max-time 5 "$url") || exit 1
state=$(printf '%s' "$page" | sed -n 's/.*<meta name="sign-in-state" content="\([0-9a-f]*\)">.*/\1/p')
set -- -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST \
  -H "Content-Type: ${FAKE_BROWSER_CONTENT_TYPE:-application/json}" \
  --data-binary "${FAKE_BROWSER_RECORD:-{\}}"
case "$FAKE_BROWSER_STATE" in
  omit) ;;
  wrong) set -- "$@" -H "X-Sign-In-State: $(printf '%064d' 0)" ;;
  *) set -- "$@" -H "X-Sign-In-State: $state" ;;
esac
if [ -n "$FAKE_BROWSER_HOST" ]; then set -- "$@" -H "Host: $FAKE_BROWSER_HOST"; fi
status=$(curl "$@" "$origin/callback")
if [ "$FAKE_BROWSER_THEN_OK" = 1 ]; then
  status="$status $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST \
    -H 'Content-Type: application/json' -H "X-Sign-In-State: $state" \
    --data-binary "${FAKE_BROWSER_RECORD:-{\}}" "$origin/callback")"
fi
printf '%s' "$status" > "${FAKE_BROWSER_STATUS:-/dev/null}"
exit 0
