"""Downloads too large to be answered whole, on both listeners and both
protocols (plain HTTP/1.1, whose bytes the kernel moves from the folder
worker's pipe into the socket, HTTP/1.1 over TLS, and HTTP/2): every byte in
order under the tag of those bytes; and a download whose source ends half
way gives its client fewer bytes than announced, never other bytes, and ends
its connection (HTTP/2: its stream): the connection answers nothing after
it."""

import http.client
import os
import signal
import socket
import ssl
import struct
import zlib

from harness import DaemonTest, tls_context
from procs import children, comm
from test_http2_frames import DATA, H2, HEADERS, RST_STREAM, WINDOW_UPDATE, frame

# Larger than a whole-body answer (4 MiB), and than what the worker's pipe and
# a connection's buffers hold while its client reads nothing.
SIZE = (24 << 20) + 12345
PATH = "/tabs/0/outbox/big.bin"
# A bound, never a measure: what a loaded machine may take to answer.
BOUND = 120
# A client that reads slowly holds little in its own buffer.
SMALL_RECEIVE = 64 * 1024


def contents():
    block = bytes(range(256)) * 4096  # 1 MiB that shows a shifted byte
    return (block * (SIZE // len(block) + 1))[:SIZE]


class Downloads(DaemonTest):
    def setUp(self):
        super().setUp()
        work = self.wait_for(self.tab_cwd, timeout=BOUND, what="the tab's cwd")
        os.makedirs(os.path.join(work, "outbox"))
        self.data = contents()
        with open(os.path.join(work, "outbox", "big.bin"), "wb") as f:
            f.write(self.data)
        self.tag = '"%08x"' % zlib.crc32(self.data)

    def tab_cwd(self):
        status, body = self.d.json("GET", "/tabs")
        tabs = body["tabs"] if status == 200 else []
        return os.path.realpath(tabs[0]["cwd"]) if tabs and tabs[0].get("cwd") else None

    def connect(self, tls, receive_buffer=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(BOUND)
        s.connect(("127.0.0.1", self.d.tls_port if tls else self.d.port))
        if tls:
            s = tls_context(["http/1.1"]).wrap_socket(s, server_hostname="localhost")
        self.addCleanup(s.close)
        return s

    def http1(self, tls):
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.d.tls_port, timeout=BOUND,
                                               context=tls_context(["http/1.1"]))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=BOUND)
        self.addCleanup(conn.close)
        conn.request("GET", PATH, headers={"Authorization": f"Bearer {self.d.token}"})
        resp = conn.getresponse()
        return resp.status, resp.getheader("etag"), resp.read()

    def http2(self):
        c = H2(self.d.tls_port)
        self.addCleanup(c.sock.close)
        c.sock.settimeout(BOUND)
        c.headers(1, "GET", PATH, self.d.token)
        status, headers, body = c.response(1)
        return status, headers.get("etag"), body

    def test_every_byte_in_order_on_each_path(self):
        for name, fetch in (("plain HTTP/1.1", lambda: self.http1(False)),
                            ("HTTP/1.1 over TLS", lambda: self.http1(True)), ("HTTP/2", self.http2)):
            with self.subTest(name):
                status, tag, body = fetch()
                self.assertEqual((status, tag, len(body)), (200, self.tag, SIZE))
                self.assertTrue(body == self.data, f"{name}: other bytes than the file's")

    def end_the_sources(self):
        """Kills the folder worker's children: the one sending the file
        ends its pipe wherever it is."""
        for worker in (p for p in children(self.d.proc.pid) if comm(p) == "quorvane-boxes"):
            for child in children(worker):
                os.kill(child, signal.SIGKILL)

    def test_a_source_that_ends_half_way_ends_the_download(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                s = self.connect(tls, SMALL_RECEIVE)
                request = f"GET {PATH} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n\r\n".encode()
                s.sendall(request)
                got = b""
                while b"\r\n\r\n" not in got or got.endswith(b"\r\n\r\n"):
                    piece = s.recv(65536)
                    self.assertTrue(piece, f"the connection ended before the body: {got!r}")
                    got += piece
                head, _, body = got.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertIn(f"content-length: {SIZE}".encode(), head.lower())
                # The client has read little: the worker is still sending.
                self.end_the_sources()
                # A connection kept after a body cut short would answer this
                # one after it, as if its bytes were the body's.
                s.sendall(request)
                while True:
                    try:
                        piece = s.recv(1 << 20)
                    except (ConnectionError, ssl.SSLError):
                        break
                    if not piece:
                        break
                    body += piece
                self.assertLess(len(body), SIZE)
                self.assertTrue(body == self.data[:len(body)], "other bytes than the file's")

        c = H2(self.d.tls_port)
        self.addCleanup(c.sock.close)
        c.sock.settimeout(BOUND)
        c.headers(1, "GET", PATH, self.d.token)
        body, ended = b"", None
        while ended is None:
            f = c.until(lambda f: f[2] == 1 and f[0] in (HEADERS, DATA, RST_STREAM), "the download")
            if f[0] == DATA:
                if not body:
                    self.end_the_sources()
                body += f[3]
                if f[3]:
                    c.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", len(f[3]))))
            ended = f[0] if f[0] == RST_STREAM or f[1] & 0x1 else None
        self.assertEqual(ended, RST_STREAM)
        self.assertLess(len(body), SIZE)
        self.assertTrue(body == self.data[:len(body)], "other bytes than the file's")
