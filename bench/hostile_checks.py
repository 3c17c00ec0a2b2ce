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
            is printed);
  h2crowd   1,000 tokenless TLS connections (ALPN h2) with a stream window of
            0, each opening 200 streams of GET /tabs with Accept: text/html
            (the 401 page), opening them again 12 s later, held 25 s; an
            authenticated TLS GET /tabs is timed every 0.5 s throughout. The
            daemon must stay under 500 MB RSS, every timed GET /tabs must
            answer within 3 s, and the RSS must fall back to within 30 MB of
            where it started within 60 s of the clients leaving;
  h2share   200 TLS connections (ALPN h2) with a stream window of 0, each
            opening 200 streams of a tab's output (a screen of about 15 KB)
            with a read-only share token, held 15 s: under 300 MB RSS, and
            back near the start within 60 s as above.
  bodies    200 tokenless TLS connections (ALPN http/1.1), then 150 plain
            ones, each sending 3,990,000 bytes of a POST /tabs/0/input body
            declared as 4,000,000 bytes and then waiting, held 15 s, while
            the owner uploads 4,000,000 bytes over TLS and an authenticated
            TLS GET /tabs is timed every 0.5 s. The daemon must stay under
            300 MB RSS, the upload and every timed GET /tabs must succeed,
            and the RSS must fall back within 30 MB of the start within 60 s
            of the clients leaving; the RSS 60 s after is printed.
  slowcap   a daemon under a 1,024-descriptor limit (a listener cap of 192):
            200 tokenless TLS readers of /assets/xterm-6.0.0.js (ALPN
            http/1.1) that take 200 bytes every 5 s, then 200 plain
            connections that send nothing, each held 30 s while the owner's
            GET /tabs on that listener is timed every 0.5 s on a new
            connection: every one must be answered, the slowest within 20 s.

The client count of h2crowd and h2share can be scaled with QV_CROWD (a
factor, default 1) where the machine cannot open that many sockets.

All traffic goes to 127.0.0.1 only; every loop is bounded. The process
raises its open-file limit (and so the daemon's) first.

Usage: bench/hostile_checks.py [check...]   (default: all)
"""

import os
import re
import resource
import shutil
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

from harness import HIDE_NFT, Daemon, Home, rss_bytes  # noqa: E402

MIB = 1024 * 1024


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


def zero_window_client(port, streams=200, path=ASSET, headers=()):
    """An HTTP/2 connection that asks for `path` on `streams` streams with an
    initial window of 0 and never gives window (nor reads)."""
    s = tls_socket(port, "h2")
    enc = hpack.Encoder()
    data = PREFACE + h2_frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
    data += zero_window_streams(enc, 1, streams, path, headers)
    s.sendall(data)
    s.qv_encoder, s.qv_next_stream = enc, 1 + 2 * streams
    return s


def zero_window_streams(enc, first, streams, path, headers=()):
    """The HEADERS frames of `streams` GETs of `path` from stream `first` on."""
    data = b""
    for i in range(streams):
        block = enc.encode([(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", "localhost"),
                            *headers])
        data += h2_frame(HEADERS, END_HEADERS | END_STREAM, first + 2 * i, block)
    return data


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


class Drain:
    """Reads and drops whatever the daemon sends on a set of TLS sockets, as
    a client that keeps its connections open would (it still gives no
    stream window). Sockets the daemon closed are counted. Whoever else
    uses the sockets holds `lock` meanwhile and leaves them non-blocking."""

    def __init__(self, socks):
        import selectors
        self.sel = selectors.DefaultSelector()
        self.closed = 0
        self.lock = threading.Lock()
        for s in socks:
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            # The wait stays outside the lock: it touches no TLS state, and a
            # lock taken again at once would keep its other user waiting.
            ready = self.sel.select(0.2)
            with self.lock:
                for key, _ in ready:
                    s = key.fileobj
                    try:
                        while True:
                            if not s.recv(65536):
                                raise ConnectionResetError()
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        pass
                    except (OSError, ssl.SSLError):
                        self.sel.unregister(s)
                        self.closed += 1

    def close(self):
        self.stop = True
        self.thread.join()


class Prober:
    """Times an authenticated TLS GET /tabs (a new connection each) every
    half second while the block runs."""

    def __init__(self, d):
        self.d = d
        self.times = []
        self.failures = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            start = time.monotonic()
            try:
                ok = tls_get_tabs(self.d, timeout=30).startswith(b"HTTP/1.1 200 ")
            except (OSError, ssl.SSLError):
                ok = False
            self.times.append(time.monotonic() - start)
            self.failures += not ok
            time.sleep(0.5)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def fall_back(pid, base, margin=30 * 1000 * 1000, limit_s=60):
    """Seconds until the daemon's RSS is within `margin` of `base` (none
    when it is not within `limit_s`), and the RSS then."""
    start = time.monotonic()
    samples = []
    while time.monotonic() - start < limit_s:
        rss = rss_bytes(pid)
        if not samples or time.monotonic() - start >= 5 * len(samples):
            samples.append(f"{rss / 1e6:.0f}")
        if rss <= base + margin:
            return time.monotonic() - start, rss
        time.sleep(0.5)
    print(f"  RSS every 5 s after the clients left (MB): {' '.join(samples)}")
    return None, rss_bytes(pid)


def crowd(d, conns, streams, path, headers, hold_s, reopen_s=None):
    """Opens `conns` zero-window HTTP/2 clients of `streams` streams each
    (opening them once more after `reopen_s`), holds them `hold_s` and lets
    them go. Returns the figures."""
    wait_tls_listener(d)
    pid = d.proc.pid
    base = rss_bytes(pid)
    with PeakRss(pid) as watch, Prober(d) as probe:
        start = time.monotonic()
        socks, failed = open_clients(lambda: zero_window_client(d.tls_port, streams, path, headers), conns)
        opened = time.monotonic() - start
        drain = Drain(socks)
        if reopen_s is not None:
            time.sleep(max(0, reopen_s - (time.monotonic() - start)))
            with drain.lock:
                for s in socks:
                    try:
                        s.settimeout(1)
                        s.sendall(zero_window_streams(s.qv_encoder, s.qv_next_stream, streams, path, headers))
                    except (OSError, ssl.SSLError):
                        pass
                    finally:
                        s.setblocking(False)
        time.sleep(max(0, hold_s - (time.monotonic() - start)))
        held = rss_bytes(pid)
        drain.close()
        closed = drain.closed
        for s in socks:
            s.close()
    took, after = fall_back(pid, base)
    return {"base": base, "peak": watch.peak, "held": held, "after": after, "took": took, "socks": len(socks),
            "failed": failed, "closed": closed, "opened": opened, "probe": probe.times,
            "probe_failures": probe.failures}


def print_crowd(what, f):
    worst = max(f["probe"]) if f["probe"] else float("nan")
    back = f"{f['took']:.0f} s" if f["took"] is not None else "not within 60 s"
    print(f"  {f['socks']} {what} ({f['failed']} refused, {f['closed']} closed by the daemon; opened in "
          f"{f['opened']:.0f} s): RSS {f['base'] / 1e6:.0f} MB before, peak {f['peak'] / 1e6:.0f} MB, "
          f"{f['held'] / 1e6:.0f} MB at the end; back near the start after {back} ({f['after'] / 1e6:.0f} MB)")
    print(f"  authenticated TLS GET /tabs meanwhile: {len(f['probe'])} timed, slowest {worst:.2f} s, "
          f"{f['probe_failures']} failed")


def crowd_scale():
    return float(os.environ.get("QV_CROWD", "1"))


def check_h2crowd(d, conns=1000, streams=200, limit=500 * 1000 * 1000, answer_s=3):
    conns = max(1, int(conns * crowd_scale()))
    f = crowd(d, conns, streams, "/tabs", [("accept", "text/html")], hold_s=25, reopen_s=12)
    print_crowd(f"tokenless zero-window HTTP/2 connections x {streams} streams of the 401 page", f)
    return (f["peak"] < limit and f["probe"] and max(f["probe"]) <= answer_s and f["probe_failures"] == 0
            and f["took"] is not None)


SHARE_TAB = "3f0c2b9e-8d51-4c1a-9a7e-2b6f4d1e0c11"
SHARE_RO = "ro-" + "6" * 29


def home_with_shared_tab():
    """A home whose one saved tab, SHARE_TAB, has SHARE_RO as its read-only
    share token."""
    home = Home()
    home.write_saved_tabs({"tabs": [{"id": SHARE_TAB, "name": "Terminal", "cwd": None,
                                     "share_token_rw": "rw-" + "5" * 29, "share_token_ro": SHARE_RO}],
                           "active": 0})
    return home


def share_daemon():
    """A daemon whose one tab has a known read-only share token."""
    d = Daemon(home=home_with_shared_tab()).wait_ready()
    d.own_home = True
    return d


def check_h2share(d, conns=200, streams=200, limit=300 * 1000 * 1000):
    conns = max(1, int(conns * crowd_scale()))
    path = f"/tabs/by-id/{SHARE_TAB}/output?token={SHARE_RO}"
    # A screen of text: about 15 KB of output.
    deadline = time.monotonic() + 15
    size = 0
    while time.monotonic() < deadline:
        if size == 0:
            d.request("POST", f"/tabs/by-id/{SHARE_TAB}/resize", body={"cols": 200, "rows": 75})
            d.request("POST", f"/tabs/by-id/{SHARE_TAB}/input", body=b"yes " + b"0123456789" * 19 + b" | head -80\r")
        status, _, body = output_of(d, path)
        size = len(body) if status == 200 else 0
        if size > 12000:
            break
        time.sleep(0.5)
    f = crowd(d, conns, streams, path, [], hold_s=15)
    print_crowd(f"read-only share zero-window HTTP/2 connections x {streams} streams of a {size}-byte output", f)
    return f["peak"] < limit and size > 12000 and f["took"] is not None


def output_of(d, path):
    with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, head, body


def owner_upload(d, size):
    """The owner's upload of `size` bytes into tab 0's inbox over TLS: the
    status line."""
    with tls_socket(d.tls_port, "http/1.1", timeout=60) as s:
        s.sendall(f"POST /tabs/0/files?name=owner.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {d.token}\r\n"
                  f"Content-Length: {size}\r\nConnection: close\r\n\r\n".encode() + b"o" * size)
        return first_line(s.recv(4096))


def body_stranger(make, size, sent, gone):
    """A tokenless connection that sends `sent` bytes of a body declared as
    `size` bytes and then waits until `gone` is set."""
    try:
        s = make()
    except (OSError, ssl.SSLError):
        return "refused"
    answer = ""
    try:
        s.sendall(f"POST /tabs/0/input HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
        piece = b"s" * 65536
        done = 0
        while done < sent:
            n = min(len(piece), sent - done)
            s.sendall(piece[:n])
            done += n
        s.settimeout(1)
        while not gone.is_set():
            try:
                got = s.recv(4096)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            if not got:
                break
            answer = answer or first_line(got)
        gone.wait()
    except (OSError, ssl.SSLError) as e:
        answer = answer or f"connection ended ({e.__class__.__name__})"
    finally:
        s.close()
    return answer or "no answer"


def body_flood(d, what, make, count, hold_s=15, size=4_000_000, sent=3_990_000):
    pid = d.proc.pid
    base = rss_bytes(pid)
    gone = threading.Event()
    answers = []
    with PeakRss(pid) as watch, Prober(d) as probe:
        threads = [threading.Thread(target=lambda: answers.append(body_stranger(make, size, sent, gone)))
                   for _ in range(count)]
        for t in threads:
            t.start()
        time.sleep(2)
        upload = owner_upload(d, size)
        time.sleep(max(0, hold_s - 2))
        held = rss_bytes(pid)
        gone.set()
        for t in threads:
            t.join(30)
    took, back = fall_back(pid, base)
    time.sleep(max(0, 60 - (took or 60)))
    minute = rss_bytes(pid)
    worst = max(probe.times) if probe.times else float("nan")
    kinds = {a: answers.count(a) for a in sorted(set(answers))}
    print(f"  {count} tokenless {what} connections with 3,990,000 of 4,000,000 body bytes: answers {kinds}")
    print(f"  RSS {base / 1e6:.0f} MB before, peak {watch.peak / 1e6:.0f} MB, {held / 1e6:.0f} MB while held; "
          f"back near the start after {f'{took:.0f} s' if took is not None else 'not within 60 s'} "
          f"({back / 1e6:.0f} MB), {minute / 1e6:.0f} MB 60 s after the clients left")
    print(f"  the owner's 4,000,000-byte upload meanwhile: {upload!r}; authenticated TLS GET /tabs: "
          f"{len(probe.times)} timed, slowest {worst:.2f} s, {probe.failures} failed")
    return (watch.peak < 300 * 1000 * 1000 and took is not None and upload.startswith("HTTP/1.1 201 ")
            and probe.failures == 0)


def wait_tab_cwd(d, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, doc = d.json("GET", "/tabs")
        if status == 200 and doc["tabs"] and doc["tabs"][0].get("cwd"):
            return
        time.sleep(0.2)
    raise RuntimeError("tab 0 has no known cwd")


def check_bodies(d):
    wait_tls_listener(d)
    wait_tab_cwd(d)
    ok = body_flood(d, "TLS", lambda: tls_socket(d.tls_port, "http/1.1", timeout=30), 200)
    return body_flood(d, "plain", lambda: socket.create_connection(("127.0.0.1", d.port), timeout=30), 150) and ok


def slow_reader(port, gone):
    """A tokenless TLS reader of ASSET that takes 200 bytes every 5 s until
    `gone` is set."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    try:
        raw.connect(("127.0.0.1", port))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(f"GET {ASSET} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        while not gone.wait(5):
            if not s.recv(200):
                break
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


def owner_probe(d, tls, hold_s):
    """Times the owner's GET /tabs on a new connection every 0.5 s for
    `hold_s` seconds: (times, failures)."""
    times, failures = [], 0
    end = time.monotonic() + hold_s
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            answer = tls_get_tabs(d, timeout=30) if tls else exchange(
                d.port, f"GET /tabs HTTP/1.1\r\nAuthorization: Bearer {d.token}\r\nConnection: close\r\n\r\n".encode(),
                timeout=30)
            ok = answer.startswith(b"HTTP/1.1 200 ")
        except (OSError, ssl.SSLError):
            ok = False
        times.append(time.monotonic() - start)
        failures += not ok
        time.sleep(0.5)
    return times, failures


def check_slowcap(d, count=200, hold_s=30, answer_s=20):
    wait_tls_listener(d)
    pid = d.proc.pid
    base = rss_bytes(pid)
    ok = True
    with PeakRss(pid) as watch:
        for tls in (True, False):
            gone = threading.Event()
            if tls:
                threads = [threading.Thread(target=slow_reader, args=(d.tls_port, gone)) for _ in range(count)]
                for t in threads:
                    t.start()
                socks = []
            else:
                threads = []
                socks, _ = open_clients(lambda: socket.create_connection(("127.0.0.1", d.port), timeout=10), count)
            time.sleep(2)
            times, failures = owner_probe(d, tls, hold_s)
            gone.set()
            for t in threads:
                t.join(15)
            for s in socks:
                s.close()
            worst = max(times) if times else float("nan")
            what = "slow tokenless TLS readers" if tls else "idle plain connections"
            print(f"  {count} {what}: the owner's GET /tabs on a new connection {len(times)} times, slowest "
                  f"{worst:.2f} s, {failures} failed")
            ok = ok and failures == 0 and times and worst <= answer_s
    evictions = sum(int(m.group(1)) if m.group(1) else 1
                    for m in re.finditer(r"closed to make room[^\n]*?(?:\((\d+) like this[^\n]*)?\n", d.log()))
    print(f"  RSS {base / 1e6:.0f} MB before, peak {watch.peak / 1e6:.0f} MB; {evictions} strangers closed to "
          "make room")
    return ok


def slowcap_daemon():
    """A daemon under a 1,024-descriptor limit."""
    prlimit = shutil.which("prlimit")
    if prlimit is None:
        raise RuntimeError("no prlimit program here")
    return Daemon(wrapper=(prlimit, "--nofile=1024:1024", "--", *HIDE_NFT),
                  env={"QUORVANE_LOG": "info"}).wait_ready()


CHECKS = {"header": check_header, "stalled": check_stalled, "uploads": check_uploads, "coding": check_coding,
          "h2zero": check_h2zero, "h2idle": check_h2idle, "h1pipe": check_h1pipe, "h2crowd": check_h2crowd,
          "h2share": check_h2share, "bodies": check_bodies, "slowcap": check_slowcap}
# Checks that need a daemon of their own kind.
DAEMONS = {"h2share": share_daemon, "slowcap": slowcap_daemon}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    names = sys.argv[1:] or list(CHECKS)
    failed = []
    for name in names:
        d = DAEMONS.get(name, lambda: Daemon().wait_ready())()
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
