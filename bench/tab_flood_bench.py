#!/usr/bin/env python3
"""Another tab's echo while the master token floods tab creations and closes.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home with one tab, which is typed into every 50 ms (`echo E<n>`,
each echo timed from the POST of its input to the answer that shows it in
GET /tabs/0/output). Then, on one connection and in one write, N pipelined
`POST /tabs`; the window lasts until every new tab is listed. Then N
pipelined `DELETE /tabs/by-id/<id>` of those tabs, until only the first tab
is left. The bench reports the worst and the median echo of a quiet period
and of each window. Goal: the worst echo within 1 s in both windows, also
with 8 busy loops beside the daemon.

Usage: bench/tab_flood_bench.py [--tabs 200] [--busy N]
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
from rebuild_bench import Echoes, summary  # noqa: E402

BUSY = "while True: pass"


def tabs(d):
    _, doc = d.json("GET", "/tabs", timeout=120)
    return doc["tabs"]


def pipelined(d, method, paths, body=b""):
    """Sends one request per path in one write; reads the answers on a
    thread (returned) until the daemon closes or all are in."""
    head = "".join(f"{method} {p} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {d.token}\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n" for p in paths).encode()
    if body:
        head = b"".join(f"{method} {p} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {d.token}\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n".encode() + body for p in paths)
    sock = socket.create_connection((d.host, d.port))
    sock.sendall(head)

    def drain():
        got = b""
        sock.settimeout(300)
        try:
            while got.count(b"HTTP/1.1 ") < len(paths):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        sock.close()
    reader = threading.Thread(target=drain)
    reader.start()
    return reader


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tabs", type=int, default=200)
    ap.add_argument("--busy", type=int, default=0)
    args = ap.parse_args()
    busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(args.busy)]
    d = Daemon().wait_ready()
    try:
        wait_until(lambda: len(tabs(d)) == 1, 30, "the first tab")
        echoes = Echoes(d)
        echoes.thread.start()
        time.sleep(3)
        quiet_end = time.monotonic()
        reader = pipelined(d, "POST", ["/tabs"] * args.tabs, b"{}")
        wait_until(lambda: len(tabs(d)) == args.tabs + 1, 600, "every new tab", interval=0.2)
        created_end = time.monotonic()
        reader.join()
        time.sleep(2)
        closing_start = time.monotonic()
        ids = [t["id"] for t in tabs(d)[1:]]
        reader = pipelined(d, "DELETE", [f"/tabs/by-id/{i}" for i in ids])
        wait_until(lambda: len(tabs(d)) == 1, 600, "every new tab closed", interval=0.2)
        closed_end = time.monotonic()
        reader.join()
        time.sleep(1)
        echoes.stop.set()
        echoes.thread.join()
        print(f"binary {os.environ['QV_BINARY']}, {args.tabs} tabs, {args.busy} busy loops")
        print(f"  quiet:        {summary([s for t, s in echoes.samples if t + s <= quiet_end])}")
        print(f"  creations:    {summary(echoes.between(quiet_end, created_end))}"
              f"  (all listed after {created_end - quiet_end:.1f} s)")
        print(f"  closes:       {summary(echoes.between(closing_start, closed_end))}"
              f"  (all gone after {closed_end - closing_start:.1f} s)")
    finally:
        d.stop()
        for p in busy:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
