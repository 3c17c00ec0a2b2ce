#!/usr/bin/env python3
"""Cost of following a remote host: one daemon with 10 idle tabs, followed
by the remote client thread for 30 s through a loopback relay that counts
the requests. Reports requests per second and the CPU share of one core used
by the daemon and by the client process; the goal is under 2 % each. The
daemon's CPU share over the same time without a follower is shown beside.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home; the client is bench_remote_poll_client from the same build.

Usage: bench/remote_poll.py [--seconds N] [--tabs N]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon  # noqa: E402

CLIENT = os.path.join(os.path.dirname(os.environ["QV_BINARY"]), "bench", "bench_remote_poll_client")


def wait_until(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out setting up the tabs")
        time.sleep(0.1)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CountingRelay:
    """Forwards loopback connections to the daemon and counts request lines."""

    def __init__(self, port):
        self.target = port
        self.requests = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            up = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pipe, args=(conn, up, True), daemon=True).start()
            threading.Thread(target=self.pipe, args=(up, conn, False), daemon=True).start()

    def pipe(self, src, dst, count):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.requests += data.count(b" HTTP/1.1\r\n")
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--tabs", type=int, default=10)
    args = ap.parse_args()
    d = Daemon().wait_ready()
    try:
        def count():
            return len(d.json("GET", "/tabs")[1]["tabs"])

        wait_until(lambda: count() >= 1)
        for _ in range(args.tabs - count()):
            d.request("POST", "/tabs", body={})
        wait_until(lambda: count() >= args.tabs)
        time.sleep(2)  # let the shells settle
        idle_before = cpu_seconds(d.proc.pid)
        time.sleep(args.seconds)
        idle_cpu = cpu_seconds(d.proc.pid) - idle_before
        relay = CountingRelay(d.port)
        daemon_before = cpu_seconds(d.proc.pid)
        out = subprocess.run([CLIENT, f"http://127.0.0.1:{relay.port}", d.token, str(args.seconds)],
                             capture_output=True, text=True, check=True).stdout
        daemon_cpu = cpu_seconds(d.proc.pid) - daemon_before
        seen = json.loads(out)
        report = {
            "tabs": seen["tabs"],
            "seconds": args.seconds,
            "requests_per_second": round(relay.requests / args.seconds, 1),
            "daemon_cpu_percent": round(100 * daemon_cpu / args.seconds, 2),
            "daemon_idle_cpu_percent": round(100 * idle_cpu / args.seconds, 2),
            "client_cpu_percent": round(100 * seen["cpu_seconds"] / args.seconds, 2),
            "errors": seen["errors"],
        }
        print(json.dumps(report))
    finally:
        d.stop()


if __name__ == "__main__":
    main()
