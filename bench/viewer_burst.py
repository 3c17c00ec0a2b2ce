#!/usr/bin/env python3
"""The owner's requests beside a burst of share-link viewers.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home whose one tab has a known read-only share token, and has
that tab print `seq 1 600000` (about 4 MB). Then times the owner's
`GET /tabs` (master token) on the plain and on the TLS listener: first
quiet, then beside N viewers (50 by default) that open the tab's stream on
the plain listener with the read-only share token, all at once, from the
start of the tab's output, and never read. Each listener's time beside the
burst is the worst of the owner's requests sent one after the other from
the moment the viewers' requests are out until --window seconds later,
beside the same window with no viewer (quiet), each as worst and median.
Goal: within 0.5 s, and within twice the quiet time at load 40.

With --busy N, N busy loops run beside the daemon throughout (a loaded
machine).

Usage: bench/viewer_burst.py [--viewers 50] [--lines 600000] [--window 3] [--rounds 3] [--busy N]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, wait_until  # noqa: E402
from test_ws_stream import upgrade_head  # noqa: E402

sys.path.insert(0, HERE)
from hostile_checks import SHARE_RO, SHARE_TAB, home_with_shared_tab, wait_tls_listener  # noqa: E402

BUSY = "while True: pass"


def owner_get(d, tls):
    """Seconds the owner's GET /tabs takes on one listener (a new
    connection each time, as a command would)."""
    t0 = time.monotonic()
    status, _, _ = d.request("GET", "/tabs", tls=tls, timeout=120)
    took = time.monotonic() - t0
    if status != 200:
        raise RuntimeError(f"GET /tabs answered {status}")
    return took


def silent_viewer(port, path):
    """A viewer that opens the stream and never reads past the 101."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(upgrade_head(path).encode())
    return s


def print_tab(d, lines):
    done = os.path.join(d.home.root, "printed")
    d.request("POST", f"/tabs/by-id/{SHARE_TAB}/input", body=f"seq 1 {lines}; touch {done}\r")
    wait_until(lambda: os.path.exists(done), 120, "the tab's output")
    # What the shell printed last reaches the store a moment later.
    time.sleep(1)


def burst(d, viewers, window):
    """Opens `viewers` silent viewers at once (none: a quiet window) and
    times the owner on both listeners until `window` seconds have passed;
    ({listener: (worst, median)}, the viewers' sockets)."""
    path = f"/tabs/by-id/{SHARE_TAB}/ws?token={SHARE_RO}&since=0"
    socks = [None] * viewers
    go = threading.Event()

    def open_one(i):
        go.wait()
        socks[i] = silent_viewer(d.port, path)

    openers = [threading.Thread(target=open_one, args=(i,)) for i in range(viewers)]
    for t in openers:
        t.start()
    go.set()
    for t in openers:
        t.join()
    start = time.monotonic()
    took = {False: [], True: []}

    def owner(tls):
        while time.monotonic() - start < window:
            took[tls].append(owner_get(d, tls))

    owners = [threading.Thread(target=owner, args=(tls,)) for tls in (False, True)]
    for t in owners:
        t.start()
    for t in owners:
        t.join()
    return {tls: (max(t), statistics.median(t)) for tls, t in took.items()}, socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--viewers", type=int, default=50)
    ap.add_argument("--lines", type=int, default=600000)
    ap.add_argument("--window", type=float, default=3.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--busy", type=int, default=0)
    args = ap.parse_args()
    d = Daemon(home=home_with_shared_tab()).wait_ready()
    d.own_home = True
    busy = []
    try:
        wait_tls_listener(d)
        wait_until(lambda: d.json("GET", "/tabs")[1]["tabs"], 30, "the tab")
        print_tab(d, args.lines)
        busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(args.busy)]
        time.sleep(1 if busy else 0)
        print(f"binary {os.environ['QV_BINARY']}, seq 1 {args.lines}, {args.viewers} viewers, "
              f"{args.busy} busy loops, load {os.getloadavg()[0]:.1f}")
        print("  GET /tabs over the window, worst / median (ms):   plain              TLS")

        def show(label, figures):
            (pw, pm), (tw, tm) = figures[False], figures[True]
            print(f"  {label:<12} {pw * 1000:8.1f} / {pm * 1000:6.1f}   {tw * 1000:8.1f} / {tm * 1000:6.1f}"
                  f"   (load {os.getloadavg()[0]:.1f})")

        for r in range(args.rounds):
            quiet, _ = burst(d, 0, args.window)
            show(f"quiet {r + 1}", quiet)
            figures, socks = burst(d, args.viewers, args.window)
            show(f"burst {r + 1}", figures)
            for s in socks:
                s.close()
            time.sleep(2)
    finally:
        for p in busy:
            p.kill()
            p.wait()
        d.stop()


if __name__ == "__main__":
    main()
