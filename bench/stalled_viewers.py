#!/usr/bin/env python3
"""Memory held by clients that never read.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home and measures the daemon's resident memory first with nobody
attached, then after N stalled clients of one kind have come:

  ws        WebSocket viewers of the first tab, attached from offset 0 while
            the tab prints base64 noise without end, reading nothing (each
            with a small receive buffer); goal under 1 MiB each;
  wssilent  the same with a tab's read-only share token and a 2 KiB
            receive buffer, 300 by default; besides the memory, how many
            sessions the daemon still has established --gone seconds after
            the last of them came (goal: none, every viewer's writes having
            stalled for 30 s by then; opening 300 takes a while, so the
            clock is each viewer's own, and the last one's is the latest),
            and the daemon's memory then;
  h2zero    TLS connections (ALPN h2) with an initial window of 0, each
            asking for /assets/xterm-6.0.0.js on 200 streams; goal under
            4 MiB each;
  h2idle    TLS connections (ALPN h2) that send the preface and an empty
            SETTINGS frame, then nothing; goal under 256 KiB each;
  h1pipe    plain connections with small receive buffers, each sending two
            pipelined GET /assets/xterm-6.0.0.js and reading nothing; goal
            under 128 KiB each.

Prints the daemon's RSS and the RSS per stalled client.

Usage: bench/stalled_viewers.py [--kind KIND] [--viewers N] [--settle SECONDS] [--gone SECONDS]
"""

import argparse
import os
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Daemon, rss_bytes, tcp_sockets  # noqa: E402
from test_ws_stream import upgrade_head  # noqa: E402

sys.path.insert(0, HERE)
from hostile_checks import (SHARE_RO, home_with_shared_tab, idle_preface_client, pipelined_client,  # noqa: E402
                            wait_tls_listener, zero_window_client)

KIB = 1024
# kind: (goal per client in bytes, default count, what one client is)
KINDS = {
    "ws": (1024 * KIB, 300, "viewer"),
    "wssilent": (1024 * KIB, 300, "silent read-only viewer"),
    "h2zero": (4096 * KIB, 20, "zero-window HTTP/2 connection of 200 streams"),
    "h2idle": (256 * KIB, 1000, "idle HTTP/2 connection"),
    "h1pipe": (128 * KIB, 1000, "non-reading pipelined HTTP/1.1 client"),
}


def established_on(port):
    """The daemon's established connections on `port` (its side of them)."""
    return len(tcp_sockets(port, "01"))


def stalled_viewer(d, token=None, rcvbuf=4096, tab="0", timeout=5):
    """A viewer of `tab` (an index, or "by-id/<id>") from offset 0 that
    never reads after the upgrade."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", d.port))
    s.sendall(upgrade_head(f"/tabs/{tab}/ws?token={token or d.token}&since=0").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("upgrade refused")
        head += chunk
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError(f"upgrade answered {head[:40]!r}")
    return s  # never read again


def settle_rss(pid, seconds):
    """The highest RSS seen over a settle period, and the RSS at its end."""
    end = time.monotonic() + seconds
    peak = 0
    while time.monotonic() < end:
        peak = max(peak, rss_bytes(pid))
        time.sleep(0.25)
    return peak, rss_bytes(pid)


def stalled_client(d, kind):
    if kind == "ws":
        return stalled_viewer(d)
    if kind == "wssilent":
        return stalled_viewer(d, SHARE_RO, 2048)
    if kind == "h2zero":
        return zero_window_client(d.tls_port)
    if kind == "h2idle":
        return idle_preface_client(d.tls_port)
    return pipelined_client(d.port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", choices=sorted(KINDS), default="ws")
    ap.add_argument("--viewers", type=int, default=None, help="how many stalled clients")
    ap.add_argument("--settle", type=float, default=8.0)
    ap.add_argument("--gone", type=float, default=45.0,
                    help="wssilent: seconds after the last viewer came to count those still established")
    args = ap.parse_args()
    goal, default_count, what = KINDS[args.kind]
    if args.viewers is None:
        args.viewers = default_count
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, args.viewers * 2 + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    home = home_with_shared_tab() if args.kind == "wssilent" else None
    d = Daemon(home=home).wait_ready()
    viewers = []
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status, body = d.json("GET", "/tabs")
            if body.get("tabs"):
                break
            time.sleep(0.1)
        time.sleep(1.0)
        if args.kind in ("ws", "wssilent"):
            status, _, body = d.request(
                "POST", "/tabs/0/input",
                body="stty -echo; while :; do head -c 1000000 /dev/urandom | base64 -w 200; done\n")
            if status != 200:
                raise RuntimeError(f"input refused: {status} {body!r}")
        if args.kind in ("h2zero", "h2idle"):
            wait_tls_listener(d)
        pid = d.proc.pid
        base, _ = settle_rss(pid, args.settle)
        came = time.monotonic()
        for _ in range(args.viewers):
            viewers.append(stalled_client(d, args.kind))
        last_came = time.monotonic()
        peak, held = settle_rss(pid, args.settle)
        mib = lambda b: f"{b / 1048576:.1f} MiB"
        per = (peak - base) / max(1, args.viewers)
        per_held = (held - base) / max(1, args.viewers)
        alone = "printing tab alone" if args.kind == "ws" else "alone"
        print(f"stalled_viewers ({args.kind}): {alone} {mib(base)} RSS; with {args.viewers} stalled clients "
              f"peak {mib(peak)}, at the end {mib(held)}; per {what} {per / 1024:.0f} KiB at the peak, "
              f"{per_held / 1024:.0f} KiB at the end (goal < {goal // KIB} KiB)")
        ok = per < goal
        if args.kind == "wssilent":
            time.sleep(max(0.0, last_came + args.gone - time.monotonic()))
            left = established_on(d.port)
            print(f"stalled_viewers (wssilent): {left} of {args.viewers} sessions still established "
                  f"{args.gone:.0f} s after the last came (opening them took {last_came - came:.0f} s; goal 0); "
                  f"daemon RSS then {mib(rss_bytes(pid))}")
            ok = ok and left == 0
        return 0 if ok else 1
    finally:
        for s in viewers:
            s.close()
        d.stop()
        if home:
            home.cleanup()


if __name__ == "__main__":
    sys.exit(main())
