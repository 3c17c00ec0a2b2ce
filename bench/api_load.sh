#!/bin/sh
# Load test of the plain API listener: 50 keep-alive connections of GET /tabs
# with a valid token, measured with wrk (Debian package "wrk").
#
#   bench/api_load.sh [daemon|server-binary] [duration]
#
# daemon (the default): the real build/quorvane-headless in a temporary home
# on a free loopback port, answering from its live tab list.
# server-binary: a program serving the API, started as "<binary> <addr>
# <state-dir>" (for example build/bench/api_serve, the front end with a fixed
# handler). Prints wrk's report with latency percentiles.
set -eu

MODE=${1:-daemon}
DURATION=${2:-10s}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

ROOT=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; [ -n "$PID" ] && wait $PID 2>/dev/null; rm -rf "$ROOT"' EXIT INT TERM

if [ "$MODE" = daemon ]; then
  BIN=build/quorvane-headless
  [ -x "$BIN" ] || { echo "no daemon at $BIN (make test builds it)" >&2; exit 1; }
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  TLS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$ROOT/home" "$ROOT/config/quorvane" "$ROOT/state"
  printf '{"api_addr":"127.0.0.1:%s","api_tls_addr":"127.0.0.1:%s"}' "$PORT" "$TLS_PORT" \
    > "$ROOT/config/quorvane/preferences.json"
  HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" XDG_STATE_HOME="$ROOT/state" SHELL=/bin/sh \
    "$BIN" >/dev/null 2>&1 &
  PID=$!
  STATE="$ROOT/state"
else
  SERVER=$MODE
  [ -x "$SERVER" ] || { echo "no server binary at $SERVER" >&2; exit 1; }
  STATE="$ROOT/state"
  "$SERVER" 127.0.0.1:0 "$STATE" 2>/dev/null &
  PID=$!
fi

i=0
ready() {
  [ -s "$STATE/quorvane/api.url" ] || return 1
  [ "$MODE" != daemon ] || [ -s "$STATE/quorvane/api.token" ]
}
while ! ready; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "server did not start" >&2; exit 1; }
  sleep 0.1
done
URL=$(cat "$STATE/quorvane/api.url")
if [ "$MODE" = daemon ]; then
  TOKEN=$(cat "$STATE/quorvane/api.token")
else
  TOKEN=0123456789abcdef0123456789abcdef
fi

wrk -t 2 -c 50 -d "$DURATION" --latency -H "Authorization: Bearer $TOKEN" "$URL/tabs"
