#!/bin/sh
# Inbox and outbox throughput of a real daemon, in one run:
#   1. a 100 MiB upload (POST /tabs/0/files)
#   2. a 1 GiB download (GET /tabs/0/outbox/<file>) on the plain listener,
#      and on the TLS listener over HTTP/1.1 and HTTP/2, beside the same
#      file downloaded from `python3 -m http.server` and, when nginx is
#      installed (Debian's nginx-light), from nginx with `sendfile on`,
#      plain and over TLS
#   3. a listing of an outbox of 2000 files
#   4. the first answer on new connections: FIRST (default 30) new
#      connections each ask GET /tabs once, on the plain listener and on
#      the TLS one over HTTP/1.1 and HTTP/2 (nginx: a small fixed answer);
#      the time from the connection's handshake to the answer's end, as the
#      median and the count over 35 ms (an answer held back until the
#      client's delayed acknowledgement takes about 40 ms)
# and the daemon's peak resident memory (VmHWM) before and after. Each
# throughput figure is the best of RUNS tries (default 3), on a fresh daemon
# per binary.
# Goals: upload >= 300 MiB/s, download >= 400 MiB/s, peak RSS growth
# <= 64 MiB, listing under 20 ms; beside nginx: the plain download at least
# as fast as nginx's, the TLS downloads at least 0.8x nginx's TLS, the first
# answers on TLS within 1.25x nginx's median and none over 35 ms.
#
# With OLD set to another build of the daemon (built from an earlier commit
# in a build folder of its own), both are measured in the same run, one
# after the other on the same files, and the new one's figures are given
# beside the old one's: downloads must keep at least two thirds of the old
# speed, a listing must take at most 1.5 times the old time.
#
#   bench/files_bench.sh
#   OLD=../old-build/quorvane-headless bench/files_bench.sh
set -eu

BIN=${BIN:-build/quorvane-headless}
OLD=${OLD:-}
RUNS=${RUNS:-3}
FIRST=${FIRST:-30}
[ -x "$BIN" ] || { echo "no daemon at $BIN (make build builds it)" >&2; exit 1; }
[ -z "$OLD" ] || [ -x "$OLD" ] || { echo "no daemon at OLD=$OLD" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
BIN=$(abs "$BIN")
[ -z "$OLD" ] || OLD=$(abs "$OLD")

ROOT=$(mktemp -d)
PID=
REF=
NGINX=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; [ -n "$REF" ] && kill $REF 2>/dev/null; [ -n "$NGINX" ] && kill $NGINX 2>/dev/null; wait 2>/dev/null; rm -rf "$ROOT"' EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mib_per_s() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / t / 1048576 }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }
# The smallest of the times given.
least() { printf '%s\n' "$@" | sort -g | head -n 1; }
# timed <bytes expected or -> <curl arguments...>: the request's time in
# seconds; a request that fails, is refused or comes back short ends the
# run, so that no failure is timed as a fast answer.
timed() {
  want=$1
  shift
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$@") || got="000 0 0"
  set -- $got
  case $1 in 2??) ;; *) echo "request answered $1, not 2xx" >&2; exit 1 ;; esac
  [ "$want" = - ] || [ "$2" = "$want" ] || { echo "request gave $2 bytes, not $want" >&2; exit 1; }
  echo "$3"
}
# first_answers <curl arguments...>: FIRST requests, each on a new
# connection; prints the median time from the handshake's end (plain: the
# connect) to the answer's end in ms, and how many took over 35 ms.
first_answers() {
  k=0
  times=
  while [ $k -lt "$FIRST" ]; do
    t=$(curl -sk -o /dev/null -w '%{http_code} %{time_appconnect} %{time_connect} %{time_total}' "$@") || t="000 0 0 0"
    case $t in 2??\ *) ;; *) echo "first answer: request answered ${t%% *}, not 2xx" >&2; exit 1 ;; esac
    times="$times $(echo "$t" | awk '{ s = $2 > 0 ? $2 : $3; printf "%.3f", ($4 - s) * 1000 }')"
    k=$((k + 1))
  done
  printf '%s\n' $times | sort -g | awk '{ v[NR] = $1; if ($1 > 35) over++ }
    END { printf "median %5.1f ms, %d of %d over 35 ms", v[int((NR + 1) / 2)], over, NR }'
}

# The files every daemon serves: one working folder, shared.
WORK="$ROOT/home"
mkdir -p "$WORK/outbox/many" "$ROOT/upload"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$ROOT/upload/payload"
head -c $((1024 * 1024 * 1024)) /dev/zero > "$WORK/outbox/big.bin"
i=0
while [ $i -lt 2000 ]; do : > "$WORK/outbox/many/f$i"; i=$((i + 1)); done
cat "$WORK/outbox/big.bin" > /dev/null

# measure <binary>: starts a daemon of that binary in the shared folder,
# measures, stops it; sets UP, DOWN, LIST (seconds) and the memory figures.
measure() {
  PORT=$(free_port)
  TLS_PORT=$(free_port)
  STATE="$ROOT/state-$PORT"
  CONFIG="$ROOT/config-$PORT"
  mkdir -p "$CONFIG/quorvane" "$STATE"
  printf '{"api_addr":"127.0.0.1:%s","api_tls_addr":"127.0.0.1:%s"}' "$PORT" "$TLS_PORT" \
    > "$CONFIG/quorvane/preferences.json"
  (cd "$WORK" && HOME="$WORK" XDG_CONFIG_HOME="$CONFIG" XDG_STATE_HOME="$STATE" SHELL=/bin/sh \
    exec "$1" >/dev/null 2>&1) &
  PID=$!
  i=0
  while [ ! -s "$STATE/quorvane/api.url" ] || [ ! -s "$STATE/quorvane/api.token" ]; do
    i=$((i + 1))
    [ $i -gt 300 ] && { echo "daemon $1 did not start" >&2; exit 1; }
    sleep 0.1
  done
  URL=$(cat "$STATE/quorvane/api.url")
  AUTH="Authorization: Bearer $(cat "$STATE/quorvane/api.token")"
  # The listeners may answer before the first tab is there, and the tab
  # before its folder is known.
  i=0
  until curl -sf -H "$AUTH" "$URL/tabs" | grep -q '"cwd": *"'; do
    i=$((i + 1))
    [ $i -gt 300 ] && { echo "daemon $1 has no first tab" >&2; exit 1; }
    sleep 0.1
  done
  hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }
  HWM0=$(hwm)
  ups= downs= tls1s= tls2s= lists=
  n=0
  while [ $n -lt "$RUNS" ]; do
    # The body is sent from the file (-T) rather than with --data-binary:
    # curl 7.88 sends a --data-binary body of this size at 70-90 MiB/s even
    # to a server that only discards it, which would measure the client.
    ups="$ups $(timed - -H "$AUTH" -X POST -T "$ROOT/upload/payload" "$URL/tabs/0/files?name=payload")"
    HWM_UP=$(hwm)
    downs="$downs $(timed $((1024 * 1048576)) -H "$AUTH" "$URL/tabs/0/outbox/big.bin")"
    tls1s="$tls1s $(timed $((1024 * 1048576)) -k --http1.1 -H "$AUTH" "https://127.0.0.1:$TLS_PORT/tabs/0/outbox/big.bin")"
    tls2s="$tls2s $(timed $((1024 * 1048576)) -k --http2 -H "$AUTH" "https://127.0.0.1:$TLS_PORT/tabs/0/outbox/big.bin")"
    lists="$lists $(timed - -H "$AUTH" "$URL/tabs/0/outbox")"
    n=$((n + 1))
  done
  HWM1=$(hwm)
  UP=$(least $ups)
  DOWN=$(least $downs)
  TLS1=$(least $tls1s)
  TLS2=$(least $tls2s)
  LIST=$(least $lists)
  FIRST_PLAIN=$(first_answers -H "$AUTH" "$URL/tabs")
  FIRST_TLS1=$(first_answers --http1.1 -H "$AUTH" "https://127.0.0.1:$TLS_PORT/tabs")
  FIRST_TLS2=$(first_answers --http2 -H "$AUTH" "https://127.0.0.1:$TLS_PORT/tabs")
  # nginx's TLS listener takes the daemon's certificate.
  CERT_DIR="$STATE/quorvane"
  kill $PID
  wait $PID 2>/dev/null || true
  PID=
  rm -f "$WORK/inbox/payload"
}

report() {
  printf '%s\n' "$1"
  printf '  upload 100 MiB      %6s MiB/s  (goal >= 300)\n' "$(mib_per_s $((100 * 1048576)) "$UP")"
  printf '  download 1 GiB      %6s MiB/s  (goal >= 400)\n' "$(mib_per_s $((1024 * 1048576)) "$DOWN")"
  printf '  TLS HTTP/1.1 1 GiB  %6s MiB/s\n' "$(mib_per_s $((1024 * 1048576)) "$TLS1")"
  printf '  TLS HTTP/2 1 GiB    %6s MiB/s\n' "$(mib_per_s $((1024 * 1048576)) "$TLS2")"
  printf '  first answer, plain         %s\n' "$FIRST_PLAIN"
  printf '  first answer, TLS HTTP/1.1  %s\n' "$FIRST_TLS1"
  printf '  first answer, TLS HTTP/2    %s\n' "$FIRST_TLS2"
  printf '  listing 2000 files  %6s ms     (goal < 20)\n' "$(ms "$LIST")"
  printf '  peak RSS growth     %6d MiB    (goal <= 64; upload %d MiB, download and listing %d MiB)\n' \
    $(((HWM1 - HWM0) / 1024)) $(((HWM_UP - HWM0) / 1024)) $(((HWM1 - HWM_UP) / 1024))
}

if [ -n "$OLD" ]; then
  measure "$OLD"
  OLD_UP=$UP OLD_DOWN=$DOWN OLD_LIST=$LIST
  report "old: $OLD"
fi
measure "$BIN"
report "new: $BIN"

REF_PORT=$(free_port)
(cd "$WORK/outbox" && exec python3 -m http.server "$REF_PORT" --bind 127.0.0.1 >/dev/null 2>&1) &
REF=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$REF_PORT/"; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "reference server did not start" >&2; exit 1; }; sleep 0.1
done
refs=
n=0
while [ $n -lt "$RUNS" ]; do
  refs="$refs $(timed $((1024 * 1048576)) "http://127.0.0.1:$REF_PORT/big.bin")"
  n=$((n + 1))
done
printf 'python3 http.server download 1 GiB  %s MiB/s\n' "$(mib_per_s $((1024 * 1048576)) "$(least $refs)")"
kill $REF
wait $REF 2>/dev/null || true
REF=

# nginx as a user would set it up to serve files: sendfile on, TLS with
# HTTP/2, one process in the foreground, from a folder of its own.
if command -v nginx >/dev/null; then
  NG_PORT=$(free_port)
  NG_TLS_PORT=$(free_port)
  NG="$ROOT/nginx"
  mkdir -p "$NG"
  SMALL=$(head -c 700 /dev/zero | tr '\0' x)
  cat > "$NG/nginx.conf" <<NGINX_CONF
daemon off;
master_process off;
worker_processes 1;
pid $NG/nginx.pid;
error_log $NG/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $NG/body;
  proxy_temp_path $NG/proxy;
  fastcgi_temp_path $NG/fastcgi;
  uwsgi_temp_path $NG/uwsgi;
  scgi_temp_path $NG/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NG_PORT;
    listen 127.0.0.1:$NG_TLS_PORT ssl http2;
    ssl_certificate $CERT_DIR/tls.crt;
    ssl_certificate_key $CERT_DIR/tls.key;
    root $WORK/outbox;
    location = /small { return 200 "$SMALL"; }
  }
}
NGINX_CONF
  nginx -p "$NG" -c "$NG/nginx.conf" >/dev/null 2>&1 &
  NGINX=$!
  i=0
  until curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/small"; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "nginx did not start: $(cat "$NG/error.log")" >&2; exit 1; }; sleep 0.1
  done
  ng_plain= ng_tls1= ng_tls2=
  n=0
  while [ $n -lt "$RUNS" ]; do
    ng_plain="$ng_plain $(timed $((1024 * 1048576)) "http://127.0.0.1:$NG_PORT/big.bin")"
    ng_tls1="$ng_tls1 $(timed $((1024 * 1048576)) -k --http1.1 "https://127.0.0.1:$NG_TLS_PORT/big.bin")"
    ng_tls2="$ng_tls2 $(timed $((1024 * 1048576)) -k --http2 "https://127.0.0.1:$NG_TLS_PORT/big.bin")"
    n=$((n + 1))
  done
  NG_PLAIN=$(least $ng_plain)
  NG_TLS1=$(least $ng_tls1)
  NG_TLS2=$(least $ng_tls2)
  printf 'nginx (sendfile on)\n'
  printf '  download 1 GiB      %6s MiB/s\n' "$(mib_per_s $((1024 * 1048576)) "$NG_PLAIN")"
  printf '  TLS HTTP/1.1 1 GiB  %6s MiB/s\n' "$(mib_per_s $((1024 * 1048576)) "$NG_TLS1")"
  printf '  TLS HTTP/2 1 GiB    %6s MiB/s\n' "$(mib_per_s $((1024 * 1048576)) "$NG_TLS2")"
  printf '  first answer, plain         %s\n' "$(first_answers "http://127.0.0.1:$NG_PORT/small")"
  printf '  first answer, TLS HTTP/1.1  %s\n' "$(first_answers --http1.1 "https://127.0.0.1:$NG_TLS_PORT/small")"
  printf '  first answer, TLS HTTP/2    %s\n' "$(first_answers --http2 "https://127.0.0.1:$NG_TLS_PORT/small")"
  ratio() { awk -v d="$1" -v r="$2" 'BEGIN { printf "%.2f", r / d }'; }
  printf 'daemon against nginx: plain download %sx (goal >= 1), TLS HTTP/1.1 %sx, TLS HTTP/2 %sx (goal >= 0.8)\n' \
    "$(ratio "$DOWN" "$NG_PLAIN")" "$(ratio "$TLS1" "$NG_TLS1")" "$(ratio "$TLS2" "$NG_TLS2")"
  kill $NGINX
  wait $NGINX 2>/dev/null || true
  NGINX=
else
  echo "nginx is not installed (Debian's nginx-light): no figures beside it"
fi

if [ -n "$OLD" ]; then
  printf 'new against old: download %s%% of the old speed (goal >= 67%%), listing %sx the old time (goal <= 1.5x), upload %s%%\n' \
    "$(awk -v n="$DOWN" -v o="$OLD_DOWN" 'BEGIN { printf "%.0f", 100 * o / n }')" \
    "$(awk -v n="$LIST" -v o="$OLD_LIST" 'BEGIN { printf "%.2f", n / o }')" \
    "$(awk -v n="$UP" -v o="$OLD_UP" 'BEGIN { printf "%.0f", 100 * o / n }')"
fi
