"""HTTP/2 conformance probes against the TLS listener: raw frames over a TLS
socket that agreed on "h2", checked frame by frame."""

import socket
import ssl
import struct
import sys
import time
import unittest

try:
    import hpack
except ImportError:  # Debian's python3-hpack, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import hpack

from harness import Daemon, DaemonTest, tls_context, wait_until

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
PROTOCOL_ERROR, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL = 1, 6, 7, 8


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


class H2:
    """A raw HTTP/2 client connection over TLS (ALPN "h2"), or with `tls`
    false over plain TCP with prior knowledge."""

    def __init__(self, port, ack_settings=True, tls=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            self.sock = tls_context(["h2"]).wrap_socket(self.sock, server_hostname="localhost")
            assert self.sock.selected_alpn_protocol() == "h2"
        self.buf = b""
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.send_window = {0: 65535}
        self.initial_window = 65535
        self.server_settings = {}
        self.decoded = {}  # stream -> headers of its last HEADERS frame
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        self.ack_settings = ack_settings

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        """(type, flags, stream, payload), or None when the server closed."""
        while True:
            if len(self.buf) >= 9:
                n = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + n:
                    f = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF, self.buf[9:9 + n]
                    self.buf = self.buf[9 + n:]
                    self._track(f)
                    return f
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk

    def _track(self, f):
        ftype, flags, stream, payload = f
        if ftype == HEADERS:
            # Every header block goes through the decoder, in order.
            self.decoded[stream] = dict(self.dec.decode(payload))
        elif ftype == SETTINGS and not flags & ACK:
            for i in range(0, len(payload), 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                self.server_settings[ident] = value
                if ident == 4:
                    # Streams already open move by the change too.
                    for s in self.send_window:
                        if s != 0:
                            self.send_window[s] += value - self.initial_window
                    self.initial_window = value
            if self.ack_settings:
                self.send(frame(SETTINGS, ACK, 0))
        elif ftype == DATA and payload:
            # The connection window is given back for every stream's data.
            self.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))))
        elif ftype == WINDOW_UPDATE:
            inc = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            self.send_window[stream] = self.send_window.get(stream, self.initial_window) + inc

    def until(self, pred, what):
        while True:
            f = self.read_frame()
            if f is None:
                raise AssertionError(f"connection closed while waiting for {what}")
            if pred(f):
                return f

    def headers(self, stream, method, path, token, end_stream=True, extra=()):
        """Opens `stream` with a request; `token` None sends no authorization."""
        auth = () if token is None else (("authorization", f"Bearer {token}"),)
        block = self.enc.encode([(":method", method), (":path", path), (":scheme", "https"),
                                 (":authority", "localhost"), *auth, *extra])
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block))

    def send_body(self, stream, body, end_stream=True):
        """Sends `body` within the server's windows; stops on a reset. With
        `end_stream` false the stream stays open for more."""
        self.send_window.setdefault(stream, self.initial_window)
        sent = 0
        while sent < len(body):
            room = min(self.send_window[0], self.send_window[stream], 16384, len(body) - sent)
            if room <= 0:
                f = self.read_frame()
                if f is None or (f[0] == RST_STREAM and f[2] == stream):
                    return f
                if f[0] == HEADERS and f[2] == stream:
                    return f
                continue
            last = sent + room == len(body)
            self.send(frame(DATA, END_STREAM if last and end_stream else 0, stream, body[sent:sent + room]))
            self.send_window[0] -= room
            self.send_window[stream] -= room
            sent += room
        return None

    def response(self, stream, first=None):
        """(status, headers dict, body) of a stream's reply."""
        f = first if first and first[0] == HEADERS else self.until(lambda f: f[2] == stream and f[0] in (HEADERS, RST_STREAM), "reply")
        assert f[0] == HEADERS, f"stream reset: {f}"
        hdrs = self.decoded[stream]
        body = b""
        done = f[1] & END_STREAM
        while not done:
            f = self.until(lambda f: f[2] == stream, "body")
            if f[0] == DATA:
                body += f[3]
                if f[3]:
                    self.send(frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(f[3]))))
            if f[0] == RST_STREAM:
                raise AssertionError("stream reset during the body")
            done = f[1] & END_STREAM
        return int(hdrs[":status"]), hdrs, body

    def responses(self, streams):
        """{stream: (status, headers dict, body)} of replies that come side by
        side; each stream's window is given back as its data arrives."""
        heads, bodies, open_ = {}, {s: b"" for s in streams}, set(streams)
        while open_:
            f = self.until(lambda f: f[2] in open_, "replies")
            ftype, flags, stream, payload = f
            if ftype == RST_STREAM:
                raise AssertionError(f"stream {stream} reset")
            if ftype == HEADERS:
                heads[stream] = self.decoded[stream]
            elif ftype == DATA and payload:
                bodies[stream] += payload
                self.send(frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload))))
            if flags & END_STREAM and ftype in (HEADERS, DATA):
                open_.discard(stream)
        return {s: (int(heads[s][":status"]), heads[s], bodies[s]) for s in streams}

    def close(self):
        self.sock.close()


def goaway_code(conn):
    f = conn.until(lambda f: f[0] == GOAWAY, "GOAWAY")
    return struct.unpack(">I", f[3][4:8])[0]


class Http2Frames(DaemonTest):
    def setUp(self):
        super().setUp()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.d.tls_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        super().tearDown()

    def conn(self, **kw):
        c = H2(self.d.tls_port, **kw)
        self.conns.append(c)
        return c

    def test_changes_of_one_connection_are_handed_on_in_the_order_they_became_whole(self):
        # Each rename is logged (at info level) as it is queued for the tab.
        d = Daemon(env={"QUORVANE_LOG": "info"}).wait_ready()
        self.addCleanup(d.stop)
        c = H2(d.tls_port)
        self.conns.append(c)
        names = {1: b'{"name":"first"}', 3: b'{"name":"second"}'}
        for stream, body in names.items():
            c.headers(stream, "POST", "/tabs/0/rename", d.token, end_stream=False,
                      extra=(("content-type", "application/json"), ("content-length", str(len(body)))))
        # The second change is whole at once; the first one's body comes only
        # once the second has been answered: a change whose request is still
        # arriving holds no later one up.
        self.assertIsNone(c.send_body(3, names[3]))
        statuses, ended = {}, set()

        def until_ended(streams, what):
            while not streams <= ended:
                f = c.until(lambda f: f[0] in (HEADERS, DATA, RST_STREAM), what)
                if f[0] == HEADERS:
                    statuses[f[2]] = int(c.decoded[f[2]][":status"])
                if f[1] & END_STREAM or f[0] == RST_STREAM:
                    ended.add(f[2])

        until_ended({3}, "the second change's answer")
        self.assertEqual(statuses.get(3), 200)
        self.assertIsNone(c.send_body(1, names[1]))
        until_ended({1}, "the first change's answer")
        self.assertEqual(statuses.get(1), 200)
        lines = [f"renaming tab 0 to {n}" for n in ("second", "first")]
        log = wait_until(lambda: all(line in d.log() for line in lines) and d.log(), 60, "both renames logged", d.log)
        self.assertLess(log.index(lines[0]), log.index(lines[1]), log)

    def test_settings_and_ping(self):
        c = self.conn()
        c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, "SETTINGS")
        self.assertEqual(c.server_settings, {3: 200, 4: 1048576, 5: 16384, 6: 16384})
        c.send(frame(PING, 0, 0, b"12345678"))
        f = c.until(lambda f: f[0] == PING, "PING ACK")
        self.assertEqual((f[1], f[3]), (ACK, b"12345678"))

    def test_connection_errors(self):
        cases = [
            ("even stream id", lambda c: c.headers(2, "GET", "/tabs", self.d.token), PROTOCOL_ERROR),
            ("frame over 16384", lambda c: (c.headers(1, "POST", "/nope", self.d.token, end_stream=False),
                                            c.send(frame(DATA, 0, 1, b"x" * 16385))), FRAME_SIZE_ERROR),
        ]
        for name, act, code in cases:
            with self.subTest(name):
                c = self.conn()
                c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, "SETTINGS")
                act(c)
                self.assertEqual(goaway_code(c), code)

    def test_unknown_frame_type_is_ignored(self):
        c = self.conn()
        c.send(frame(0xFA, 0, 0, b"whatever") + frame(PING, 0, 0, b"abcdefgh"))
        f = c.until(lambda f: f[0] in (PING, GOAWAY), "PING ACK")
        self.assertEqual((f[0], f[3]), (PING, b"abcdefgh"))
        c.headers(1, "GET", "/tabs", self.d.token)
        self.assertEqual(c.response(1)[0], 200)

    def test_streams_past_the_limit_are_refused(self):
        c = self.conn()
        c.until(lambda f: f[0] == SETTINGS and f[1] & ACK, "SETTINGS ACK")
        for i in range(201):
            c.headers(1 + 2 * i, "POST", "/nope", self.d.token, end_stream=False)
        f = c.until(lambda f: f[0] in (RST_STREAM, GOAWAY), "refusal")
        if f[0] == RST_STREAM:
            self.assertEqual((f[2], struct.unpack(">I", f[3])[0]), (401, REFUSED_STREAM))
        else:
            # The session library refuses the 201st stream with the
            # connection: the first 200 streams are the last it processed.
            last, code = struct.unpack(">II", f[3][:8])
            self.assertEqual((last & 0x7FFFFFFF, code), (399, PROTOCOL_ERROR))

    def test_strangers_that_hold_replies_get_a_small_share(self):
        # Tokenless clients that give no stream window ask for the 401 page
        # on many connections: together they reach their share of the
        # daemon's reply memory, their further streams are refused, and a
        # client with the token is answered all the same.
        answered = refused = 0
        crowd = []
        for _ in range(50):
            c = self.conn()
            c.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))
            data = b""
            for i in range(200):
                block = c.enc.encode([(":method", "GET"), (":path", "/tabs"), (":scheme", "https"),
                                      (":authority", "localhost"), ("accept", "text/html")])
                data += frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i, block)
            c.send(data)
            crowd.append(c)
        for c in crowd:
            seen = set()
            while len(seen) < 200:
                f = c.read_frame()
                if f is None:
                    break  # closed to make room
                if f[0] == HEADERS and f[2] not in seen:
                    self.assertEqual(c.decoded[f[2]][":status"], "401")
                    answered += 1
                    seen.add(f[2])
                elif f[0] == RST_STREAM and f[2] not in seen:
                    self.assertEqual(struct.unpack(">I", f[3])[0], REFUSED_STREAM)
                    refused += 1
                    seen.add(f[2])
        self.assertGreater(refused, 0)
        self.assertGreater(answered, 0)
        owner = self.conn()
        owner.headers(1, "GET", "/tabs", self.d.token)
        self.assertEqual(owner.response(1)[0], 200)

    def test_bodies_past_both_windows(self):
        cases = [(3_000_000, 404), (5 * 1048576, 413)]
        for size, want in cases:
            with self.subTest(size=size):
                c = self.conn()
                c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, "SETTINGS")
                c.headers(1, "POST", "/nope", self.d.token, end_stream=False)
                first = c.send_body(1, b"b" * size)
                self.assertEqual(c.response(1, first)[0], want)

    def test_a_strangers_body_is_answered_without_being_read(self):
        # A wrong token's stream is answered 401 while its body is still
        # coming, and no more of it is taken than the answer needed; the
        # owner's body of the same size on the same connection goes through.
        c = self.conn()
        c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, "SETTINGS")
        size = 4_000_000
        c.headers(1, "POST", "/tabs/0/input", "wrong", end_stream=False, extra=[("content-length", str(size))])
        first = c.send_body(1, b"s" * size)
        self.assertIsNotNone(first, "the whole body was taken")
        self.assertEqual(c.response(1, first)[:3:2], (401, b'{"error":"invalid or missing token"}'))
        c.headers(3, "POST", "/nope", self.d.token, end_stream=False, extra=[("content-length", str(size))])
        self.assertEqual(c.response(3, c.send_body(3, b"o" * size))[0], 404)

    def test_reset_mid_reply_and_head(self):
        c = self.conn()
        c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, "SETTINGS")
        c.headers(1, "GET", "/assets/xterm-6.0.0.js", self.d.token)
        c.until(lambda f: f[0] == DATA and f[2] == 1, "first DATA")
        c.send(frame(RST_STREAM, 0, 1, struct.pack(">I", CANCEL)))
        c.headers(3, "GET", "/tabs", self.d.token)
        status, hdrs, body = c.response(3)
        self.assertEqual(status, 200)
        self.assertEqual(int(hdrs["content-length"]), len(body))
        self.assertIn("date", hdrs)
        for name in ("connection", "keep-alive", "transfer-encoding"):
            self.assertNotIn(name, hdrs)
        c.headers(5, "HEAD", "/tabs", self.d.token)
        f = c.until(lambda f: f[2] == 5 and f[0] == HEADERS, "HEAD reply")
        self.assertTrue(f[1] & END_STREAM)
        self.assertEqual(c.decoded[5][":status"], "200")

    def test_static_files_arrive_whole_through_the_windows(self):
        # Constant bodies are sent from one shared copy: through the peer's
        # flow-control windows, on streams side by side, they arrive byte
        # for byte as over HTTP/1.1.
        cases = [("/assets/xterm-6.0.0.js", ()), ("/assets/xterm-6.0.0.js", (("accept-encoding", "gzip"),)),
                 ("/openapi.yaml", ()), ("/robots.txt", ())]
        c = self.conn()
        c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, "SETTINGS")
        for i, (path, extra) in enumerate(cases):
            c.headers(1 + 2 * i, "GET", path, self.d.token, extra=extra)
        got = c.responses([1 + 2 * i for i in range(len(cases))])
        for i, (path, extra) in enumerate(cases):
            with self.subTest(path=path, extra=extra):
                status, hdrs, body = got[1 + 2 * i]
                want_status, want_hdrs, want_body = self.d.request("GET", path, headers=dict(extra))
                self.assertEqual((status, len(body)), (want_status, len(want_body)))
                self.assertTrue(body == want_body)
                self.assertEqual(int(hdrs["content-length"]), len(body))
                self.assertEqual(hdrs.get("content-encoding"), want_hdrs.get("content-encoding"))


if __name__ == "__main__":
    unittest.main()
