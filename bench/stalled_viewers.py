#!/usr/bin/env python3
"""Memory held by viewers that never read, while their tab prints.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home, makes its first tab print base64 noise without end, and
measures the daemon's resident memory first with nobody watching, then
after N WebSocket viewers have attached from offset 0 and stopped reading
(each with a small receive buffer). Prints the daemon's RSS and the RSS per
stalled viewer; the goal is under 1 MiB each.

Usage: bench/stalled_viewers.py [--viewers N] [--settle SECONDS]
"""

import argparse
import os
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Daemon  # noqa: E402
from test_ws_stream import upgrade_head  # noqa: E402

GOAL_BYTES = 1024 * 1024


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def stalled_viewer(d):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", d.port))
    s.sendall(upgrade_head(f"/tabs/0/ws?token={d.token}&since=0").encode())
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--viewers", type=int, default=300)
    ap.add_argument("--settle", type=float, default=8.0)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, args.viewers * 2 + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    d = Daemon().wait_ready()
    viewers = []
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status, body = d.json("GET", "/tabs")
            if body.get("tabs"):
                break
            time.sleep(0.1)
        time.sleep(1.0)
        status, _, body = d.request("POST", "/tabs/0/input",
                                    body="stty -echo; while :; do head -c 1000000 /dev/urandom | base64 -w 200; done\n")
        if status != 200:
            raise RuntimeError(f"input refused: {status} {body!r}")
        pid = d.proc.pid
        base, _ = settle_rss(pid, args.settle)
        for _ in range(args.viewers):
            viewers.append(stalled_viewer(d))
        peak, held = settle_rss(pid, args.settle)
        mib = lambda b: f"{b / 1048576:.1f} MiB"
        per = (peak - base) / max(1, args.viewers)
        per_held = (held - base) / max(1, args.viewers)
        print(f"stalled_viewers: printing tab alone {mib(base)} RSS; with {args.viewers} stalled viewers "
              f"peak {mib(peak)}, at the end {mib(held)}; per viewer {per / 1024:.0f} KiB at the peak, "
              f"{per_held / 1024:.0f} KiB at the end (goal < 1024 KiB)")
        return 0 if per < GOAL_BYTES else 1
    finally:
        for s in viewers:
            s.close()
        d.stop()


if __name__ == "__main__":
    sys.exit(main())
