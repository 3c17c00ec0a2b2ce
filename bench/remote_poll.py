#!/usr/bin/env python3
"""Cost of following a remote host: one daemon with 10 idle tabs, followed
by `remote watch` for 30 s through a loopback relay that counts the
requests. Reports requests per second and the CPU share of one core used
by the daemon and by the client process; the goal is under 2 % each. The
daemon's CPU share over the same time without a follower is shown beside.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home and runs the watch from a second one.

Usage: bench/remote_poll.py [--seconds N] [--tabs N]
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, Home, run_cli  # noqa: E402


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
        self.connections = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            with self.lock:
                self.connections += 1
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
        home = Home()
        run_cli(home, "remote", "add", "--label", "lab", "--url", f"http://127.0.0.1:{relay.port}", "--token",
                d.token)
        watch = subprocess.Popen([os.environ["QV_BINARY"], "remote", "watch", "lab"], env=home.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        daemon_before = cpu_seconds(d.proc.pid)
        time.sleep(args.seconds)
        watch_cpu = cpu_seconds(watch.pid)
        daemon_cpu = cpu_seconds(d.proc.pid) - daemon_before
        with relay.lock:
            requests = relay.requests
            connections = relay.connections
        watch.send_signal(signal.SIGINT)
        watch.wait(timeout=10)
        errors = watch.stderr.read().decode().count("\n")
        watch.stderr.close()
        home.cleanup()
        report = {
            "tabs": count(),
            "seconds": args.seconds,
            "requests_per_second": round(requests / args.seconds, 1),
            "connections": connections,
            "daemon_cpu_percent": round(100 * daemon_cpu / args.seconds, 2),
            "daemon_idle_cpu_percent": round(100 * idle_cpu / args.seconds, 2),
            "watch_cpu_percent": round(100 * watch_cpu / args.seconds, 2),
            "error_lines": errors,
        }
        print(json.dumps(report))
    finally:
        d.stop()


if __name__ == "__main__":
    main()
