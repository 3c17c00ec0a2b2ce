#!/bin/sh
# Load test of the static files on the plain API listener of a real daemon,
# with wrk (Debian package "wrk"), 50 keep-alive connections, in one run:
#   1. /assets/xterm-6.0.0.js without Accept-Encoding (identity body)
#   2. /assets/xterm-6.0.0.js with "Accept-Encoding: gzip"
#   3. /robots.txt
#   4. GET /tabs with the master token, the reference for 3
# Goals: 2 reaches at least 0.8x the requests/s of 1 (the gzip form is built
# once, never per request), and 3 at least the rate of 4.
#
#   bench/static_assets.sh [duration]      (default 10s per step)
set -eu

DURATION=${1:-10s}
BIN=build/quorvane-headless

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps installs it)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no daemon at $BIN (make build builds it)" >&2; exit 1; }

ROOT=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; [ -n "$PID" ] && wait $PID 2>/dev/null; rm -rf "$ROOT"' EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
TLS_PORT=$(free_port)
mkdir -p "$ROOT/home" "$ROOT/config/quorvane" "$ROOT/state"
printf '{"api_addr":"127.0.0.1:%s","api_tls_addr":"127.0.0.1:%s"}' "$PORT" "$TLS_PORT" \
  > "$ROOT/config/quorvane/preferences.json"
(cd "$ROOT/home" && HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" XDG_STATE_HOME="$ROOT/state" SHELL=/bin/sh \
  exec "$OLDPWD/$BIN" >/dev/null 2>&1) &
PID=$!

i=0
while [ ! -s "$ROOT/state/quorvane/api.url" ] || [ ! -s "$ROOT/state/quorvane/api.token" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "daemon did not start" >&2; exit 1; }
  sleep 0.1
done
URL=$(cat "$ROOT/state/quorvane/api.url")
TOKEN=$(cat "$ROOT/state/quorvane/api.token")

# Requests/s of one wrk run; its full report goes to stderr.
rate() {
  out=$(wrk -t 2 -c 50 -d "$DURATION" "$@")
  printf '%s\n\n' "$out" >&2
  printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}'
}

echo "== xterm-6.0.0.js identity" >&2
IDENTITY=$(rate "$URL/assets/xterm-6.0.0.js")
echo "== xterm-6.0.0.js gzip" >&2
GZIP=$(rate -H "Accept-Encoding: gzip" "$URL/assets/xterm-6.0.0.js")
echo "== robots.txt" >&2
ROBOTS=$(rate "$URL/robots.txt")
echo "== GET /tabs" >&2
TABS=$(rate -H "Authorization: Bearer $TOKEN" "$URL/tabs")

awk -v i="$IDENTITY" -v g="$GZIP" -v r="$ROBOTS" -v t="$TABS" 'BEGIN {
  printf "xterm identity  %10.0f req/s\n", i
  printf "xterm gzip      %10.0f req/s  (%.2fx identity; goal >= 0.80)  %s\n", g, g / i, (g >= 0.8 * i ? "ok" : "MISSED")
  printf "robots.txt      %10.0f req/s  (%.2fx GET /tabs; goal >= 1.00)  %s\n", r, r / t, (r >= t ? "ok" : "MISSED")
  printf "GET /tabs       %10.0f req/s\n", t
}'
