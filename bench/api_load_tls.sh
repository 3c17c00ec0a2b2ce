#!/bin/sh
# Load test of the TLS listener against the plain one, on one real daemon in
# a temporary home: h2load (Debian package "nghttp2-client") runs GET /tabs
# over HTTP/2 on the TLS port, wrk (package "wrk") the same over HTTP/1.1 on
# the plain port, then h2load measures full handshakes (one request per
# connection).
#
#   bench/api_load_tls.sh [requests] [wrk duration]
#
# Goal: HTTP/2 reaches at least 0.8 times the plain requests per second,
# with a p99 latency at most twice the plain one.
set -eu

REQUESTS=${1:-200000}
DURATION=${2:-10s}

for tool in h2load wrk; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
BIN=build/quorvane-headless
[ -x "$BIN" ] || { echo "no daemon at $BIN (make build)" >&2; exit 1; }

ROOT=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; [ -n "$PID" ] && wait $PID 2>/dev/null; rm -rf "$ROOT"' EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
TLS_PORT=$(free_port)
mkdir -p "$ROOT/home" "$ROOT/config/quorvane" "$ROOT/state"
printf '{"api_addr":"127.0.0.1:%s","api_tls_addr":"127.0.0.1:%s"}' "$PORT" "$TLS_PORT" \
  > "$ROOT/config/quorvane/preferences.json"
HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" XDG_STATE_HOME="$ROOT/state" SHELL=/bin/sh \
  "$BIN" >/dev/null 2>&1 &
PID=$!

STATE="$ROOT/state/quorvane"
i=0
until [ -s "$STATE/api.url" ] && [ -s "$STATE/api.token" ] && [ -s "$STATE/tls.key" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "daemon did not start" >&2; exit 1; }
  sleep 0.1
done
sleep 0.3
TOKEN=$(cat "$STATE/api.token")

echo "== HTTP/2 over TLS: h2load -c 50 -m 10 -n $REQUESTS GET /tabs"
h2load -c 50 -m 10 -n "$REQUESTS" --log-file="$ROOT/h2load.log" -H "authorization: Bearer $TOKEN" \
  "https://127.0.0.1:$TLS_PORT/tabs" | grep -E "^(finished|requests|status codes|time for request)"
# The log holds one line per request: start, status, duration in microseconds.
sort -n -k3 "$ROOT/h2load.log" | awk '{ d[NR] = $3 } END {
  printf "latency p50 %.2fms  p90 %.2fms  p99 %.2fms\n", d[int(NR*0.5)]/1000, d[int(NR*0.9)]/1000, d[int(NR*0.99)]/1000 }'
echo
echo "== HTTP/1.1 plain: wrk -c 50 -d $DURATION GET /tabs"
wrk -t 2 -c 50 -d "$DURATION" --latency -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/tabs"
echo
echo "== full TLS handshakes: h2load -c 500 -n 500 (one request per connection)"
h2load -c 500 -n 500 -H "authorization: Bearer $TOKEN" "https://127.0.0.1:$TLS_PORT/tabs" \
  | grep -E "^(finished|requests|time for connect)"
