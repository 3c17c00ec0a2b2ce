#!/usr/bin/env python3
"""Hostile clients against a real daemon, with the figures that matter.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home on a free loopback port for each check, and runs:

  header    a 70,000-byte header value without a token, then GET /tabs with
            the token on a new connection (must answer 200);
  stalled   4,100 connections that send a head with Content-Length: 1000 and
            2 body bytes, then GET /tabs/usage (must answer within 35 s);
  uploads   20 tokenless uploads of 100 MiB minus one byte at once (the
            daemon must stay under 200 MB RSS);
  coding    a request with Transfer-Encoding: gzip (must answer 400).

All traffic goes to 127.0.0.1 only; every loop is bounded. The stalled check
raises the open-file limit of this process (and so of the daemon) first.

Usage: bench/hostile_checks.py [check...]   (default: all)
"""

import os
import resource
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Daemon  # noqa: E402

MIB = 1024 * 1024


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def first_line(data):
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def exchange(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        try:
            return s.recv(65536)
        except OSError:
            return b""


def get_with_token(d, path):
    return exchange(d.port, f"GET {path} HTTP/1.1\r\nAuthorization: Bearer {d.token}\r\n"
                            f"Connection: close\r\n\r\n".encode())


def check_header(d):
    reply = exchange(d.port, b"GET /tabs HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
    after = get_with_token(d, "/tabs")
    print(f"  70,000-byte value without a token: {first_line(reply)!r}; then GET /tabs: {first_line(after)!r}")
    return after.startswith(b"HTTP/1.1 200 ")


def check_stalled(d, count=4100, limit_s=35):
    socks = []
    try:
        for _ in range(count):
            try:
                s = socket.create_connection(("127.0.0.1", d.port), timeout=5)
                s.sendall(b"POST /tabs/0/input HTTP/1.1\r\nContent-Length: 1000\r\n\r\nab")
                socks.append(s)
            except OSError:
                break
        start = time.monotonic()
        attempts = 0
        answer = b""
        while time.monotonic() - start < limit_s + 5:
            attempts += 1
            try:
                answer = get_with_token(d, "/tabs/usage")
            except OSError:
                answer = b""
            if answer.startswith(b"HTTP/1.1 200 "):
                break
            time.sleep(0.25)
        took = time.monotonic() - start
        print(f"  {len(socks)} stalled-body connections: GET /tabs/usage answered {first_line(answer)!r} "
              f"after {took:.1f} s ({attempts} attempts)")
        return answer.startswith(b"HTTP/1.1 200 ") and took <= limit_s
    finally:
        for s in socks:
            s.close()


def check_uploads(d, count=20, size=100 * MIB - 1, limit=200 * 1000 * 1000):
    peak = [rss_bytes(d.proc.pid)]
    stop = [False]
    statuses = []

    def watch():
        while not stop[0]:
            peak[0] = max(peak[0], rss_bytes(d.proc.pid))
            time.sleep(0.05)

    def upload():
        piece = b"u" * MIB
        status = ""
        try:
            with socket.create_connection(("127.0.0.1", d.port), timeout=30) as s:
                s.sendall(f"POST /tabs/0/files HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode())
                sent = 0
                while sent < size:
                    n = min(len(piece), size - sent)
                    s.sendall(piece[:n])
                    sent += n
                status = first_line(s.recv(4096))
        except OSError as e:
            status = status or f"connection ended ({e.__class__.__name__})"
        statuses.append(status)

    w = threading.Thread(target=watch, daemon=True)
    w.start()
    threads = [threading.Thread(target=upload) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    time.sleep(0.5)
    stop[0] = True
    w.join()
    kinds = sorted(set(statuses))
    print(f"  {count} tokenless uploads of {size} bytes: answers {kinds}; peak RSS {peak[0] / 1e6:.0f} MB")
    return peak[0] < limit and all(("401" in s) or s.startswith("connection ended") for s in statuses)


def check_coding(d):
    reply = exchange(d.port, f"POST /tabs/0/input HTTP/1.1\r\nAuthorization: Bearer {d.token}\r\n"
                             f"Transfer-Encoding: gzip\r\n\r\nxyz".encode())
    print(f"  Transfer-Encoding: gzip: {first_line(reply)!r}")
    return reply.startswith(b"HTTP/1.1 400 ")


CHECKS = {"header": check_header, "stalled": check_stalled, "uploads": check_uploads, "coding": check_coding}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    names = sys.argv[1:] or list(CHECKS)
    failed = []
    for name in names:
        d = Daemon().wait_ready()
        try:
            print(f"{name}:")
            ok = CHECKS[name](d)
            if d.proc.poll() is not None:
                ok = False
                print("  the daemon exited")
        finally:
            d.stop()
        print(f"  -> {'ok' if ok else 'FAILED'}")
        if not ok:
            failed.append(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
