#!/bin/sh
# Load test of the plain API listener: 50 keep-alive connections of GET /tabs
# with a valid token, measured with wrk (Debian package "wrk").
#
#   bench/api_load.sh [server-binary] [duration]
#
# server-binary: a program serving the API, started as "<binary> <addr>
# <state-dir>" (default: build/bench/api_serve, the front end with a fixed
# handler). Prints wrk's report with latency percentiles.
set -eu

SERVER=${1:-build/bench/api_serve}
DURATION=${2:-10s}
TOKEN=0123456789abcdef0123456789abcdef

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "no server binary at $SERVER (build target api_serve)" >&2; exit 1; }

STATE=$(mktemp -d)
"$SERVER" 127.0.0.1:0 "$STATE" 2>/dev/null &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$STATE"' EXIT INT TERM

i=0
while [ ! -s "$STATE/quorvane/api.url" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "server did not start" >&2; exit 1; }
  sleep 0.1
done
URL=$(cat "$STATE/quorvane/api.url")

wrk -t 2 -c 50 -d "$DURATION" --latency -H "Authorization: Bearer $TOKEN" "$URL/tabs"
