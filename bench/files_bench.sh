#!/bin/sh
# Inbox and outbox throughput of a real daemon, in one run:
#   1. a 100 MiB upload (POST /tabs/0/files)
#   2. a 1 GiB download (GET /tabs/0/outbox/<file>), beside the same file
#      downloaded from `python3 -m http.server` as the reference
#   3. a listing of an outbox of 2000 files
# and the daemon's peak resident memory (VmHWM) before and after.
# Goals: upload >= 300 MiB/s, download >= 400 MiB/s, peak RSS growth
# <= 64 MiB, listing under 20 ms.
#
#   bench/files_bench.sh
set -eu

BIN=build/quorvane-headless
[ -x "$BIN" ] || { echo "no daemon at $BIN (make build builds it)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

ROOT=$(mktemp -d)
PID=
REF=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; [ -n "$REF" ] && kill $REF 2>/dev/null; wait 2>/dev/null; rm -rf "$ROOT"' EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
TLS_PORT=$(free_port)
REF_PORT=$(free_port)
WORK="$ROOT/home"
mkdir -p "$WORK" "$ROOT/config/quorvane" "$ROOT/state"
printf '{"api_addr":"127.0.0.1:%s","api_tls_addr":"127.0.0.1:%s"}' "$PORT" "$TLS_PORT" \
  > "$ROOT/config/quorvane/preferences.json"
(cd "$WORK" && HOME="$WORK" XDG_CONFIG_HOME="$ROOT/config" XDG_STATE_HOME="$ROOT/state" SHELL=/bin/sh \
  exec "$OLDPWD/$BIN" >/dev/null 2>&1) &
PID=$!

i=0
while [ ! -s "$ROOT/state/quorvane/api.url" ] || [ ! -s "$ROOT/state/quorvane/api.token" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "daemon did not start" >&2; exit 1; }
  sleep 0.1
done
URL=$(cat "$ROOT/state/quorvane/api.url")
AUTH="Authorization: Bearer $(cat "$ROOT/state/quorvane/api.token")"
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }
mib_per_s() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / t / 1048576 }'; }

mkdir -p "$WORK/outbox/many" "$ROOT/upload"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$ROOT/upload/payload"
head -c $((1024 * 1024 * 1024)) /dev/zero > "$WORK/outbox/big.bin"
i=0
while [ $i -lt 2000 ]; do : > "$WORK/outbox/many/f$i"; i=$((i + 1)); done
cat "$WORK/outbox/big.bin" > /dev/null
HWM0=$(hwm)

# The body is sent from the file (-T) rather than with --data-binary: curl
# 7.88 sends a --data-binary body of this size at 70-90 MiB/s even to a
# server that only discards it, which would measure the client.
UP=$(curl -s -o /dev/null -w '%{time_total}' -H "$AUTH" -X POST -T "$ROOT/upload/payload" \
  "$URL/tabs/0/files?name=payload")
HWM_UP=$(hwm)
DOWN=$(curl -s -o /dev/null -w '%{time_total}' -H "$AUTH" "$URL/tabs/0/outbox/big.bin")
LIST=$(curl -s -o /dev/null -w '%{time_total}' -H "$AUTH" "$URL/tabs/0/outbox")
HWM1=$(hwm)

(cd "$WORK/outbox" && exec python3 -m http.server "$REF_PORT" --bind 127.0.0.1 >/dev/null 2>&1) &
REF=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$REF_PORT/"; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "reference server did not start" >&2; exit 1; }; sleep 0.1
done
REFT=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$REF_PORT/big.bin")

printf 'upload 100 MiB      %6s MiB/s  (goal >= 300)\n' "$(mib_per_s $((100 * 1048576)) "$UP")"
printf 'download 1 GiB      %6s MiB/s  (goal >= 400; python3 http.server %s MiB/s)\n' \
  "$(mib_per_s $((1024 * 1048576)) "$DOWN")" "$(mib_per_s $((1024 * 1048576)) "$REFT")"
printf 'listing 2000 files  %6.1f ms     (goal < 20)\n' "$(awk -v t="$LIST" 'BEGIN { print t * 1000 }')"
printf 'peak RSS growth     %6d MiB    (goal <= 64; upload %d MiB, download and listing %d MiB)\n' \
  $(((HWM1 - HWM0) / 1024)) $(((HWM_UP - HWM0) / 1024)) $(((HWM1 - HWM_UP) / 1024))
