#!/bin/sh
# Stands in for the web browser: loads the sign-in page at its address ($1), reads its state value
# and posts the record in $FAKE_BROWSER_RECORD to /callback. Switches: FAKE_BROWSER_STATE=omit|wrong,
# FAKE_BROWSER_CONTENT_TYPE, FAKE_BROWSER_HOST; FAKE_BROWSER_THEN_OK=1 posts a correct callback
# afterwards. Writes the HTTP status(es) to $FAKE_BROWSER_STATUS.
url="$1"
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
