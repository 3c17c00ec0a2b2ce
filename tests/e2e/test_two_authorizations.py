"""A request that carries two Authorization headers is read under one
credential, the later header's, by everything that judges it: the route
that serves it and the hold that keeps its download alive.

A download of one tab's outbox file asked with another tab's read-only
share token and then the master token is served under the master token:
a reset of the master token cuts it, and a rotation of the share tokens
leaves it whole. Asked the other way round, the share token is the one
that counts, and it does not open the file. On plain HTTP/1.1 and on
HTTP/2 alike."""

import os
import struct
import time

from harness import DaemonTest, Home
from test_http2_frames import DATA, END_STREAM, H2, HEADERS, RST_STREAM, WINDOW_UPDATE, frame
from test_revoked_downloads import BOUND, ENDED_BOUND_S, PATH, RO, SIZE, TAB, http1_get, read_rest, reset_seen
from viewer_clients import tls_up

OTHER_TAB = "9e2f4c6a-1d3b-4e5f-8a7b-0c1d2e3f4a5b"
OTHER_RO = "rb-" + "5" * 29


def authorizations(tokens):
    return [("authorization", f"Bearer {t}") for t in tokens]


class H2Downloads:
    """Streams of one HTTP/2 connection, each given its window back only
    once it is let read."""

    def __init__(self, port):
        self.h2 = H2(port)
        self.h2.sock.settimeout(BOUND)
        self.bodies, self.status, self.ends, self.reading = {}, {}, {}, set()

    def close(self):
        self.h2.close()

    def open(self, stream, tokens):
        self.bodies[stream] = b""
        self.h2.headers(stream, "GET", PATH, None, extra=authorizations(tokens))

    def let_read(self, stream):
        self.reading.add(stream)
        self.h2.send(frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", SIZE)))

    def step(self):
        """Reads one frame (None: nothing came for a while) and notes it."""
        try:
            f = self.h2.read_frame()
        except TimeoutError:
            return None
        assert f is not None, "the connection ended"
        ftype, flags, stream, payload = f
        if stream not in self.bodies or stream in self.ends:
            return f
        if ftype == HEADERS and stream not in self.status:
            self.status[stream] = self.h2.decoded[stream][":status"]
        if ftype == DATA and payload:
            self.bodies[stream] += payload
        if ftype == RST_STREAM or (ftype in (DATA, HEADERS) and flags & END_STREAM):
            self.ends[stream] = ftype
        return f

    def until(self, done, what, bound=BOUND):
        began = time.monotonic()
        self.h2.sock.settimeout(0.5)
        while not done():
            assert time.monotonic() - began < bound, f"no {what}"
            self.step()


class TwoAuthorizations(DaemonTest):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        work = os.path.join(self.home.root, "work")
        other = os.path.join(self.home.root, "other")
        os.makedirs(os.path.join(work, "outbox"))
        os.makedirs(other)
        with open(os.path.join(work, "outbox", "big.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        self.home.write_saved_tabs({"tabs": [{"id": TAB, "name": "shared", "cwd": work, "share_token_ro": RO},
                                             {"id": OTHER_TAB, "name": "other", "cwd": other,
                                              "share_token_ro": OTHER_RO}],
                                    "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: len(self.d.json("GET", "/tabs")[1].get("tabs", [])) == 2, timeout=30,
                      what="the saved tabs")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")

    def h2(self):
        h2 = H2Downloads(self.d.tls_port)
        self.addCleanup(h2.close)
        return h2

    def test_the_later_share_token_does_not_open_the_file(self):
        status, sock, _ = http1_get(self.d.port, False, [self.d.token, OTHER_RO])
        sock.close()
        self.assertTrue(status.startswith(b"HTTP/1.1 401 "), status)
        h2 = self.h2()
        h2.open(1, [self.d.token, OTHER_RO])
        h2.until(lambda: 1 in h2.status, "answer")
        self.assertEqual(h2.status[1], "401")

    def test_a_master_token_reset_cuts_a_download_it_was_served_under(self):
        status, sock, body = http1_get(self.d.port, False, [OTHER_RO, self.d.token])
        self.addCleanup(sock.close)
        self.assertTrue(status.startswith(b"HTTP/1.1 200 "), status)
        h2 = self.h2()
        h2.open(1, [OTHER_RO, self.d.token])
        h2.until(lambda: 1 in h2.status, "head")
        self.assertEqual(h2.status[1], "200")

        status, doc = self.d.json("POST", "/master-token/reset")
        self.assertEqual(status, 200)
        self.d.token = doc["token"]
        revoked_at = time.monotonic()
        with self.subTest(download="HTTP/1.1"):
            self.wait_for(lambda: reset_seen(sock), timeout=ENDED_BOUND_S, what="the download's end")
            self.assertLess(len(read_rest(sock, body)), SIZE, "the whole file arrived after the reset")
        with self.subTest(download="HTTP/2"):
            # Were the stream still open after the bound, it is let read
            # all it wants, and arrives whole.
            h2.until(lambda: 1 in h2.ends or time.monotonic() - revoked_at > ENDED_BOUND_S, "end")
            if 1 not in h2.ends:
                h2.let_read(1)
                h2.until(lambda: 1 in h2.ends, "end")
            self.assertEqual(h2.ends[1], RST_STREAM, "the stream arrived whole after the reset")
            self.assertLess(len(h2.bodies[1]), SIZE)

    def test_a_share_token_rotation_spares_a_download_served_under_the_master_token(self):
        # Witnesses: downloads under tab A's own read-only token, which the
        # rotation revokes. Once each has ended, the rotation has reached
        # that connection's downloads.
        status, witness, _ = http1_get(self.d.port, False, [RO])
        self.addCleanup(witness.close)
        self.assertTrue(status.startswith(b"HTTP/1.1 200 "), status)
        status, sock, body = http1_get(self.d.port, False, [OTHER_RO, self.d.token])
        self.addCleanup(sock.close)
        self.assertTrue(status.startswith(b"HTTP/1.1 200 "), status)
        h2 = self.h2()
        h2.open(1, [RO])
        h2.open(3, [OTHER_RO, self.d.token])
        h2.until(lambda: 1 in h2.status and 3 in h2.status, "heads")
        self.assertEqual((h2.status[1], h2.status[3]), ("200", "200"))

        self.assertEqual(self.d.json("POST", "/tabs/rotate-tokens")[0], 200)
        with self.subTest(download="HTTP/1.1"):
            self.wait_for(lambda: reset_seen(witness), timeout=ENDED_BOUND_S, what="the witness's end")
            self.assertEqual(len(read_rest(sock, body)), SIZE, "the master token's download was cut")
        with self.subTest(download="HTTP/2"):
            h2.until(lambda: 1 in h2.ends, "the witness's end", bound=ENDED_BOUND_S)
            self.assertEqual(h2.ends[1], RST_STREAM)
            h2.let_read(3)
            h2.until(lambda: 3 in h2.ends, "end")
            self.assertEqual((h2.ends[3], len(h2.bodies[3])), (DATA, SIZE), "the master token's stream was cut")
