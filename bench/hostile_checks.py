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
  coding    a request with Transfer-Encoding: gzip (must answer 400);
  h2zero    4 TLS connections (ALPN h2) that set SETTINGS_INITIAL_WINDOW_SIZE
            to 0 and open 200 streams each for /assets/xterm-6.0.0.js, never
            giving window (the daemon must stay under 200 MB RSS; its RSS 3 s
            after the clients left and its CPU time are printed);
  h2idle    4,200 TLS connections (ALPN h2) that send only the preface and an
            empty SETTINGS frame, then a TLS GET /tabs (must answer within
            65 s);
  h1pipe    2,000 plain connections with small receive buffers, each sending
            two pipelined GET /assets/xterm-6.0.0.js and reading nothing (the
            daemon must stay under 300 MB RSS; how long until it let them go
            is printed).

All traffic goes to 127.0.0.1 only; every loop is bounded. The process
raises its open-file limit (and so the daemon's) first.

Usage: bench/hostile_checks.py [check...]   (default: all)
"""

import os
import resource
import socket
import ssl
import struct
import sys
import threading
import time

try:
    import hpack
except ImportError:  # Debian's python3-hpack, when another interpreter runs this
    sys.path.append("/usr/lib/python3/dist-packages")
    import hpack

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


ASSET = "/assets/xterm-6.0.0.js"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS = 1, 4
END_STREAM, END_HEADERS = 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 4


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def tls_socket(port, alpn, timeout=10):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout),
                           server_hostname="localhost")


def wait_tls_listener(d, timeout=10):
    """Waits until the daemon's TLS listener accepts connections."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", d.tls_port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the TLS listener did not come up")


def zero_window_client(port, streams=200, path=ASSET):
    """An HTTP/2 connection that asks for `path` on `streams` streams with an
    initial window of 0 and never gives window (nor reads)."""
    s = tls_socket(port, "h2")
    enc = hpack.Encoder()
    data = PREFACE + h2_frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
    for i in range(streams):
        block = enc.encode([(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", "localhost")])
        data += h2_frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i, block)
    s.sendall(data)
    return s


def idle_preface_client(port):
    """An HTTP/2 connection that sends the preface and an empty SETTINGS
    frame, then nothing."""
    s = tls_socket(port, "h2")
    s.sendall(PREFACE + h2_frame(SETTINGS, 0, 0))
    return s


def pipelined_client(port, path=ASSET):
    """A plain connection with a small receive buffer that sends two
    pipelined GETs of `path` and reads nothing."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * 2)
    return s


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_sockets(pid):
    n = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:")
        except OSError:
            pass
    return n


class PeakRss:
    """The daemon's highest RSS while the block runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_bytes(pid)
        self.stop = False
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        while not self.stop:
            self.peak = max(self.peak, rss_bytes(self.pid))
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def open_clients(make, count):
    socks, failed = [], 0
    for _ in range(count):
        try:
            socks.append(make())
        except (OSError, ssl.SSLError):
            failed += 1
    return socks, failed


def check_h2zero(d, conns=4, streams=200, hold_s=8, limit=200 * 1000 * 1000):
    wait_tls_listener(d)
    pid = d.proc.pid
    base = rss_bytes(pid)
    cpu0 = cpu_seconds(pid)
    with PeakRss(pid) as watch:
        socks, failed = open_clients(lambda: zero_window_client(d.tls_port, streams), conns)
        time.sleep(hold_s)
        for s in socks:
            s.close()
        time.sleep(3)
        after = rss_bytes(pid)
    cpu = cpu_seconds(pid) - cpu0
    print(f"  {len(socks)} zero-window HTTP/2 connections x {streams} streams of {ASSET} ({failed} refused): "
          f"RSS {base / 1e6:.0f} MB before, peak {watch.peak / 1e6:.0f} MB, {after / 1e6:.0f} MB 3 s after "
          f"the clients left; {cpu:.1f} s of CPU")
    return watch.peak < limit


def tls_get_tabs(d, timeout=5):
    with tls_socket(d.tls_port, "http/1.1", timeout=timeout) as s:
        s.sendall(f"GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {d.token}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        return s.recv(4096)


def check_h2idle(d, count=4200, limit_s=65):
    wait_tls_listener(d)
    socks, failed = open_clients(lambda: idle_preface_client(d.tls_port), count)
    try:
        start = time.monotonic()
        answer, attempts = b"", 0
        while time.monotonic() - start < limit_s + 10:
            attempts += 1
            try:
                answer = tls_get_tabs(d)
            except (OSError, ssl.SSLError):
                answer = b""
            if answer.startswith(b"HTTP/1.1 200 "):
                break
            time.sleep(0.5)
        took = time.monotonic() - start
        print(f"  {len(socks)} idle HTTP/2 connections ({failed} refused): TLS GET /tabs answered "
              f"{first_line(answer)!r} after {took:.1f} s ({attempts} attempts)")
        return answer.startswith(b"HTTP/1.1 200 ") and took <= limit_s
    finally:
        for s in socks:
            s.close()


def check_h1pipe(d, count=2000, hold_s=8, limit=300 * 1000 * 1000, release_limit_s=45):
    pid = d.proc.pid
    base = rss_bytes(pid)
    sockets0 = open_sockets(pid)
    with PeakRss(pid) as watch:
        socks, failed = open_clients(lambda: pipelined_client(d.port), count)
        try:
            time.sleep(hold_s)
            held = rss_bytes(pid)
            # Replies that make no write progress end their connections.
            start = time.monotonic()
            while open_sockets(pid) > sockets0 + count // 100 and time.monotonic() - start < release_limit_s:
                time.sleep(0.5)
            released = time.monotonic() - start + hold_s
            left = open_sockets(pid) - sockets0
        finally:
            for s in socks:
                s.close()
    print(f"  {len(socks)} non-reading pipelined HTTP/1.1 clients ({failed} refused): RSS {base / 1e6:.0f} MB "
          f"before, {held / 1e6:.0f} MB after {hold_s} s, peak {watch.peak / 1e6:.0f} MB; "
          f"{left} of their connections still open {released:.0f} s after they came")
    return watch.peak < limit


def check_coding(d):
    reply = exchange(d.port, f"POST /tabs/0/input HTTP/1.1\r\nAuthorization: Bearer {d.token}\r\n"
                             f"Transfer-Encoding: gzip\r\n\r\nxyz".encode())
    print(f"  Transfer-Encoding: gzip: {first_line(reply)!r}")
    return reply.startswith(b"HTTP/1.1 400 ")


CHECKS = {"header": check_header, "stalled": check_stalled, "uploads": check_uploads, "coding": check_coding,
          "h2zero": check_h2zero, "h2idle": check_h2idle, "h1pipe": check_h1pipe}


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
