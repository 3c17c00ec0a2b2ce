"""A file written over in place while it downloads, on plain HTTP/1.1 (its
bytes spliced from the folder worker's pipe into the socket), HTTP/1.1 over
TLS and HTTP/2: the client either sees the download cut (the connection ends
before the announced length; the stream is reset) or gets every byte under
the ETag of exactly those bytes, never the whole length under the tag of
other bytes. The next download of the file carries the tag of what it holds
now."""

import os
import struct
import zlib

from harness import DaemonTest
from test_http2_frames import DATA, END_STREAM, H2, HEADERS, RST_STREAM, WINDOW_UPDATE, frame
from viewer_clients import connect, tls_up

SIZE = 64 << 20
# What the client reads before the file is written over.
READ_FIRST = 16 << 20
# Where 8 MiB are written over: far past what the worker's pipe and the
# connection's buffers hold while the client has read READ_FIRST.
REWRITE_AT = 40 << 20
REWRITE_BYTES = 8 << 20
# A bound, never a measure: what a loaded machine may take.
BOUND = 120
# The client's receive buffer: fixed, so that what is in flight stays far
# below REWRITE_AT - READ_FIRST, and large enough for a steady pace.
RECEIVE_BUFFER = 1 << 20


def etag_of(body):
    return '"%08x"' % zlib.crc32(body)


class RewrittenDownloads(DaemonTest):
    def setUp(self):
        super().setUp()
        self.outbox = os.path.join(self.wait_for(self.tab_cwd, timeout=BOUND, what="the tab's cwd"), "outbox")
        os.makedirs(self.outbox)
        self.wait_for(lambda: tls_up(self.d), timeout=BOUND, what="the TLS listener")

    def tab_cwd(self):
        status, body = self.d.json("GET", "/tabs")
        tabs = body["tabs"] if status == 200 else []
        return os.path.realpath(tabs[0]["cwd"]) if tabs and tabs[0].get("cwd") else None

    def rewrite(self, name):
        """Writes over 8 MiB of the file in place: same size, not truncated."""
        with open(os.path.join(self.outbox, name), "r+b") as f:
            f.seek(REWRITE_AT)
            f.write(os.urandom(REWRITE_BYTES))

    def http1(self, name, tls):
        """(status, ETag, body, whether the body came whole) of a download
        whose client rewrites the file once it has read READ_FIRST bytes."""
        sock = connect(self.d.tls_port if tls else self.d.port, tls, timeout=BOUND, receive_buffer=RECEIVE_BUFFER)
        self.addCleanup(sock.close)
        sock.sendall(f"GET /tabs/0/outbox/{name} HTTP/1.1\r\nHost: x\r\n"
                     f"Authorization: Bearer {self.d.token}\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            piece = sock.recv(65536)
            self.assertTrue(piece, f"the connection ended before the body: {got!r}")
            got += piece
        head, _, first = got.partition(b"\r\n\r\n")
        body = bytearray(first)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip(): v.strip() for k, _, v in (line.lower().partition(":") for line in lines[1:])}
        self.assertEqual(headers.get("content-length"), str(SIZE))
        rewritten = False
        while len(body) < SIZE:
            if not rewritten and len(body) >= READ_FIRST:
                self.rewrite(name)
                rewritten = True
            try:
                piece = sock.recv(1 << 20)
            except OSError:
                break
            if not piece:
                break
            body += piece
        self.assertTrue(rewritten, "the file was not rewritten during its download")
        status = int(lines[0].split()[1])
        return status, headers.get("etag"), bytes(body), len(body) == SIZE

    def http2(self, name):
        c = H2(self.d.tls_port)
        self.addCleanup(c.sock.close)
        c.sock.settimeout(BOUND)
        c.headers(1, "GET", f"/tabs/0/outbox/{name}", self.d.token)
        body, ended, rewritten = bytearray(), None, False
        while ended is None:
            ftype, flags, _, payload = c.until(lambda f: f[2] == 1 and f[0] in (HEADERS, DATA, RST_STREAM),
                                               "the download")
            if ftype == DATA and payload:
                body += payload
                if not rewritten and len(body) >= READ_FIRST:
                    self.rewrite(name)
                    rewritten = True
                c.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", len(payload))))
            if ftype == RST_STREAM or (ftype in (HEADERS, DATA) and flags & END_STREAM):
                ended = ftype
        self.assertTrue(rewritten, "the file was not rewritten during its download")
        headers = c.decoded[1]
        return int(headers[":status"]), headers.get("etag"), bytes(body), ended == DATA and len(body) == SIZE

    def test_a_file_rewritten_while_it_downloads_is_cut_or_arrives_as_tagged(self):
        for path, fetch in (("plain HTTP/1.1", lambda name: self.http1(name, False)),
                            ("HTTP/1.1 over TLS", lambda name: self.http1(name, True)),
                            ("HTTP/2", self.http2)):
            with self.subTest(path):
                name = path.replace(" ", "-").replace("/", "") + ".bin"
                with open(os.path.join(self.outbox, name), "wb") as f:
                    f.write(os.urandom(SIZE))
                status, tag, body, whole = fetch(name)
                self.assertEqual(status, 200)
                if whole:
                    self.assertEqual(tag, etag_of(body), "whole, under the tag of other bytes")
                else:
                    self.assertLess(len(body), SIZE)

                with open(os.path.join(self.outbox, name), "rb") as f:
                    now = f.read()
                status, headers, again = self.d.request("GET", f"/tabs/0/outbox/{name}", timeout=BOUND)
                self.assertEqual((status, headers.get("etag")), (200, etag_of(now)), "the next download's tag")
                self.assertTrue(again == now, "the next download brought other bytes")
