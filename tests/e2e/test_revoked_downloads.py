"""A revoked credential stops its downloads at once, whatever they are doing.
Downloads of a large outbox file, started with a share token (or the master
token) whose clients read nothing for a while, are ended when the share
tokens are rotated (or the master token reset): on plain HTTP/1.1 and
HTTP/1.1 over TLS the connection is reset while the reply waits for its
reader, and on HTTP/2 the stream is reset while the connection's other
streams go on; each client has fewer bytes than announced, never the whole
file. A download on a credential that still holds, beside them, arrives
whole.

Before, a download went on to its last byte after its credential was
revoked."""

import os
import select
import struct
import threading
import time

from harness import DaemonTest, Home
from test_http2_frames import DATA, END_STREAM, H2, HEADERS, RST_STREAM, WINDOW_UPDATE, frame
from viewer_clients import connect, tls_up

TAB = "5c1d8e3a-2b7f-4a90-8e6d-3f0a9b1c2d47"
RO = "ro-" + "4" * 29
# Far more than the pipe and the connection's buffers hold while the
# client reads nothing.
SIZE = (24 << 20) + 777
PATH = f"/tabs/by-id/{TAB}/files?path=outbox/big.bin"
SMALL_RECEIVE = 64 * 1024
# A bound, never a measure: what a loaded machine may take.
BOUND = 120
# Generous: the replies end within a second; without the revocation they
# would wait for their readers for ever.
ENDED_BOUND_S = 15
# The daemon's write-stall bound: a reply whose peer takes no byte of it for
# this long ends its connection, as it should for a client that reads
# nothing.
STALL_BOUND_S = 30
# The kept download waits for its reader while the revocation is judged,
# but never longer than this by the test's own clock, whatever the load.
KEPT_PAUSE_S = STALL_BOUND_S / 2


def http1_get(port, tls, tokens, receive_buffer=SMALL_RECEIVE):
    """(status line, socket, body bytes read with the head) of a GET of the
    file, one Authorization line per token, whose client stops reading once
    it has the head."""
    sock = connect(port, tls, timeout=BOUND, receive_buffer=receive_buffer)
    lines = "".join(f"Authorization: Bearer {t}\r\n" for t in tokens)
    sock.sendall(f"GET {PATH} HTTP/1.1\r\nHost: x\r\n{lines}\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        piece = sock.recv(4096)
        assert piece, f"the connection ended before the body: {got!r}"
        got += piece
    head, _, body = got.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], sock, body


def http1_download(port, tls, token, receive_buffer=SMALL_RECEIVE):
    """A GET of the file whose client has read the head and stops there."""
    status, sock, body = http1_get(port, tls, [token], receive_buffer)
    assert status.startswith(b"HTTP/1.1 200 "), status
    return sock, body


def read_rest(sock, body):
    """Every byte of the body until the connection ends, however it ends
    (a connection kept open ends the reading at the body's length)."""
    while len(body) < SIZE:
        try:
            piece = sock.recv(1 << 20)
        except OSError:
            return body
        if not piece:
            return body
        body += piece
    return body


class KeptReader(threading.Thread):
    """Reads a download whose credential still holds, in a thread of its
    own: nothing until `drain` is set or KEPT_PAUSE_S have passed since its
    head was read, whichever comes first, then every byte to its end. The
    reply waits for its reader as the revoked ones do, yet never near the
    daemon's stall bound: only the daemon can cut it."""

    def __init__(self, sock, body):
        super().__init__(daemon=True)
        self.sock, self.body = sock, body
        self.drain = threading.Event()
        self.head_at = time.monotonic()
        # How long the reply waited for its reader, by the test's clock.
        self.paused_for = None

    def run(self):
        self.drain.wait(KEPT_PAUSE_S)
        self.paused_for = time.monotonic() - self.head_at
        self.body = read_rest(self.sock, self.body)


def reset_seen(sock):
    """Whether the peer ended the connection (a reset or its close), seen
    without reading what waits in it."""
    p = select.poll()
    p.register(sock.fileno(), select.POLLERR | select.POLLHUP | select.POLLRDHUP)
    return bool(p.poll(0))


class RevokedDownloads(DaemonTest):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        work = os.path.join(self.home.root, "work")
        os.makedirs(os.path.join(work, "outbox"))
        with open(os.path.join(work, "outbox", "big.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        self.home.write_saved_tabs({"tabs": [{"id": TAB, "name": "shared", "cwd": work, "share_token_ro": RO}],
                                    "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=30, what="the saved tab")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")

    def revoke_with_downloads(self, revoked_token, kept_token, revoke):
        """Starts downloads on `revoked_token` (plain, TLS, an HTTP/2
        stream) and on `kept_token` (plain, and an HTTP/2 stream of the same
        connection), none read past its start; calls `revoke`; checks that
        each revoked download ends short soon after and the kept ones arrive
        whole. The kept plain download is read once the revoked ones have
        ended, by a reader of its own, while the streams are judged."""
        revoked = {"plain": http1_download(self.d.port, False, revoked_token),
                   "TLS": http1_download(self.d.tls_port, True, revoked_token)}
        # Read whole once the revocation is judged: a buffer of the system's
        # size.
        kept = KeptReader(*http1_download(self.d.port, False, kept_token, receive_buffer=0))
        kept.start()
        for sock, _ in list(revoked.values()) + [(kept.sock, None)]:
            self.addCleanup(sock.close)
        h2 = H2(self.d.tls_port)
        self.addCleanup(h2.close)
        h2.sock.settimeout(BOUND)
        h2.headers(1, "GET", PATH, revoked_token)
        h2.headers(3, "GET", PATH, kept_token)
        bodies = {1: b"", 3: b""}

        def take(ftype, stream, payload):
            """Keeps a stream's data; only stream 3 is given its window back."""
            if ftype == DATA and payload:
                bodies[stream] += payload
                if stream == 3:
                    h2.send(frame(WINDOW_UPDATE, 0, 3, struct.pack(">I", len(payload))))

        # Both heads are in before the revocation: stream 1 then waits for
        # its window.
        heads = {}
        while len(heads) < 2:
            ftype, flags, stream, payload = h2.until(lambda f: f[2] in (1, 3), "the heads")
            self.assertNotEqual(ftype, RST_STREAM, f"stream {stream} was reset before the revocation")
            if ftype == HEADERS:
                heads[stream] = h2.decoded[stream][":status"]
            take(ftype, stream, payload)
        self.assertEqual(heads, {1: "200", 3: "200"})

        revoke()
        revoked_at = time.monotonic()
        for name, (sock, _) in revoked.items():
            with self.subTest(download=name):
                self.wait_for(lambda: reset_seen(sock), timeout=ENDED_BOUND_S, what=f"the {name} download's end")
        # The revocation has ended what it ends: the kept download is read
        # from now on, while the streams are judged.
        kept.drain.set()
        # Stream 1 ends by its reset, while it waits for its window; were it
        # still open after the bound, it is given all the room it could
        # want. Stream 3 goes on to its end.
        ends, opened = {}, False
        h2.sock.settimeout(0.5)
        while len(ends) < 2:
            if not opened and time.monotonic() - revoked_at > ENDED_BOUND_S:
                h2.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", SIZE)))
                opened = True
            self.assertLess(time.monotonic() - revoked_at, BOUND, "the streams did not end")
            try:
                f = h2.read_frame()
            except TimeoutError:
                continue
            self.assertIsNotNone(f, "the connection ended")
            ftype, flags, stream, payload = f
            if stream not in (1, 3) or stream in ends:
                continue
            take(ftype, stream, payload)
            if ftype == RST_STREAM or (ftype == DATA and flags & END_STREAM):
                ends[stream] = (ftype, time.monotonic() - revoked_at)
        with self.subTest(download="HTTP/2"):
            self.assertEqual(ends[1][0], RST_STREAM, "the revoked stream arrived whole")
            self.assertLess(len(bodies[1]), SIZE)
            self.assertLess(ends[1][1], ENDED_BOUND_S, "the revoked stream went on")
            self.assertEqual((ends[3][0], len(bodies[3])), (DATA, SIZE), "the kept stream did not arrive whole")
        for name, (sock, body) in revoked.items():
            with self.subTest(download=name):
                self.assertLess(len(read_rest(sock, body)), SIZE, "the whole file arrived after the revocation")
        kept.join(BOUND)
        self.assertFalse(kept.is_alive(), "the kept download did not end")
        self.assertLess(kept.paused_for, STALL_BOUND_S, "the test left the kept download unread too long")
        self.assertEqual(len(kept.body), SIZE, "the kept download did not arrive whole")

    def test_rotated_share_tokens_stop_their_downloads_at_once(self):
        def rotate():
            self.assertEqual(self.d.json("POST", "/tabs/rotate-tokens"), (200, {"revoked": 1}))

        self.revoke_with_downloads(RO, self.d.token, rotate)

    def test_a_master_token_reset_stops_its_downloads_at_once(self):
        def reset():
            status, doc = self.d.json("POST", "/master-token/reset")
            self.assertEqual(status, 200)
            self.d.token = doc["token"]

        self.revoke_with_downloads(self.d.token, RO, reset)
