"""A graceful stop answers every request still open and leaves nothing half
written: an upload whose body is still arriving (HTTP/1.1, plain and over TLS, and
HTTP/2)
hears the stopping answer and leaves no part of its file, neither at the stop
nor after the next start; what an upload left when its daemon was killed is
removed at the next start. Each HTTP/2 connection is sent a GOAWAY naming the
last stream taken, and each stream at or below it gets exactly one answer,
also streams sent right after the signal; an HTTP/1.1 request sent on an open
connection as the stop comes (plain or over TLS) gets exactly one answer
too."""

import glob
import json
import os
import signal
import socket
import ssl
import struct
import unittest

from harness import Daemon, HomeTest, tls_context, wait_until
from procs import children, comm
from test_http2_frames import DATA, GOAWAY, H2, HEADERS, RST_STREAM, SETTINGS, WINDOW_UPDATE, frame
from test_ws_stream import exchange

# What a request the daemon stops before carrying out hears.
STOPPING = json.dumps({"error": "the daemon is stopping; the change was not applied"}, separators=(",", ":")).encode()
# An upload far larger than what the test sends of it.
DECLARED = 64 * 1024 * 1024
SENT = 4 * 1024 * 1024
# However the stop goes, it is over within this.
BOUND = 60
# What the daemon logs when a stop outlives its bound on a listener: the
# connections' answers and closes were not over when it gave up on them.
OVERDUE = ("had not closed", "answers were still being written")
LOGGED = {"QUORVANE_LOG": "info"}


def send_quietly(c):
    """From now on what `c` cannot send (its connection closed) is left out."""
    loud = c.send

    def send(data):
        try:
            loud(data)
        except OSError:
            pass

    c.send = send


def kill_folder_workers(daemon):
    """Kills the daemon's folder worker and its children, which write its
    uploads (a child that outlives its daemon removes the file it wrote)."""
    for worker in (p for p in children(daemon) if comm(p) == "quorvane-boxes"):
        os.kill(worker, signal.SIGSTOP)
        for pid in [*children(worker), worker]:
            os.kill(pid, signal.SIGKILL)


def temporaries(inbox):
    return sorted(glob.glob(os.path.join(glob.escape(inbox), ".*.tmp")))


class StopRequests(HomeTest):
    def start(self, **kw):
        d = Daemon(home=self.home, **kw).wait_ready()
        self.daemons.append(d)
        return d

    def inbox(self, d):
        def cwd():
            status, doc = d.json("GET", "/tabs")
            tabs = doc["tabs"] if status == 200 else []
            return tabs[0].get("cwd") if tabs else None

        return os.path.join(os.path.realpath(wait_until(cwd, BOUND, "the tab's cwd", d.log)), "inbox")

    def open_http1_upload(self, d, name, tls=False):
        """An upload over HTTP/1.1 (plain, or over TLS) with SENT of its
        DECLARED bytes sent."""
        s = socket.create_connection(("127.0.0.1", d.tls_port if tls else d.port), timeout=BOUND)
        if tls:
            s = tls_context(["http/1.1"]).wrap_socket(s, server_hostname="localhost")
        self.addCleanup(s.close)
        s.sendall(f"POST /tabs/0/files?name={name} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {d.token}\r\n"
                  f"Content-Length: {DECLARED}\r\n\r\n".encode())
        s.sendall(b"u" * SENT)
        return s

    def open_http2_upload(self, c, stream, name, token):
        c.headers(stream, "POST", f"/tabs/0/files?name={name}", token, end_stream=False,
                  extra=(("content-length", str(DECLARED)),))
        # Sent within the windows the daemon gives as it takes the body.
        self.assertIsNone(c.send_body(stream, b"u" * SENT, end_stream=False))

    @staticmethod
    def http1_answer(s):
        """(status, body) of the answer on `s`, read until the daemon closes."""
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                body = body[:int(value)]
        return status, body

    def test_uploads_open_at_the_stop_leave_nothing(self):
        d = self.start()
        inbox = self.inbox(d)
        h1 = [self.open_http1_upload(d, "plain"), self.open_http1_upload(d, "tls", tls=True)]
        c = H2(d.tls_port)
        self.addCleanup(c.close)
        self.open_http2_upload(c, 1, "framed", d.token)
        # Every upload is being stored when the stop comes.
        wait_until(lambda: len(temporaries(inbox)) == 3, BOUND, "the uploads' temporaries", d.log)

        d.signal(signal.SIGTERM)
        for s in h1:
            status, body = self.http1_answer(s)
            self.assertEqual((status, body), (503, STOPPING), d.log())
        c.sock.settimeout(BOUND)
        status, _, body = c.response(1)
        self.assertEqual((status, body), (503, STOPPING), d.log())
        self.assertEqual(d.wait_exit(timeout=BOUND), 0, d.log())
        self.assertEqual(os.listdir(inbox), [])

        # The next start finds nothing either; an upload whose writer did
        # not live to end it (the daemon killed, and with it the folder
        # worker's child that writes the file) is removed by the start after
        # it, and nothing else of the inbox is touched.
        d = self.start()
        self.assertEqual(os.listdir(inbox), [])
        self.open_http1_upload(d, "killed")
        wait_until(lambda: temporaries(inbox), BOUND, "the upload's temporary", d.log)
        left = temporaries(inbox)
        kept = [os.path.join(inbox, n) for n in (".notes.tmp", "draft.0123456789abcdef.tmp", "a.txt")]
        for path in kept:
            with open(path, "w") as f:
                f.write("mine")
        outside = os.path.join(self.home.root, "outside")
        with open(outside, "w") as f:
            f.write("mine")
        link = os.path.join(inbox, ".link.0123456789abcdef.tmp")
        os.symlink(outside, link)
        kept.append(link)
        kill_folder_workers(d.proc.pid)
        d.signal(signal.SIGKILL)
        d.wait_exit(timeout=BOUND)
        self.assertTrue(all(os.path.exists(p) for p in left))

        d = self.start()
        # The start sweeps off its own thread, through the folder worker.
        expected = sorted(p for p in kept if os.path.basename(p).startswith("."))
        wait_until(lambda: temporaries(inbox) == expected, BOUND, "the sweep of the unfinished upload", d.log)
        self.assertTrue(all(os.path.lexists(p) for p in kept))
        self.assertTrue(os.path.exists(outside))

    def test_each_http2_stream_at_or_below_the_goaway_is_answered_once(self):
        d = self.start()
        inbox = self.inbox(d)
        c = H2(d.tls_port)
        self.addCleanup(c.close)
        # An upload is open when the signal comes; the streams after it are
        # sent right after the signal, before or after the daemon's listener
        # has taken it in.
        self.open_http2_upload(c, 1, "framed", d.token)
        wait_until(lambda: temporaries(inbox), BOUND, "the upload's temporary", d.log)
        d.signal(signal.SIGTERM)
        sent = [1]
        # A loaded machine may run the test on only after the daemon closed
        # the connection: what could not be sent is left out, and what the
        # client sends on its own (window updates) may meet a closed
        # connection.
        try:
            c.headers(3, "POST", "/tabs/0/input", d.token, end_stream=False, extra=(("content-length", "1"),))
            c.send(frame(DATA, 0x1, 3, b"\x15"))
            sent.append(3)
            c.headers(5, "GET", "/tabs", d.token)
            sent.append(5)
            c.headers(7, "POST", "/tabs/0/files?name=late", d.token, end_stream=False,
                      extra=(("content-length", str(DECLARED)),))
            sent.append(7)
            c.send(frame(DATA, 0, 7, b"l" * 1024))
        except OSError:
            pass
        send_quietly(c)

        c.sock.settimeout(BOUND)
        answers = {s: [] for s in (1, 3, 5, 7, 9)}
        bodies = {s: b"" for s in answers}
        goaways = []
        while True:
            f = c.read_frame()
            if f is None:
                break
            ftype, flags, stream, payload = f
            if ftype == GOAWAY:
                goaways.append(struct.unpack(">II", payload[:8]))
                if len(goaways) == 1:
                    # A stream opened after the GOAWAY is refused by it.
                    try:
                        c.headers(9, "GET", "/tabs", d.token)
                        sent.append(9)
                    except OSError:
                        pass
            elif ftype == HEADERS and stream in answers:
                status = int(c.decoded[stream][":status"])
                if status >= 200:
                    answers[stream].append(status)
            elif ftype == DATA and stream in bodies:
                bodies[stream] += payload
                if payload:
                    c.send(frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload))))
            elif ftype == RST_STREAM and stream in answers:
                answers[stream].append("reset")
        self.assertEqual(d.wait_exit(timeout=BOUND), 0, d.log())

        self.assertTrue(goaways, f"no GOAWAY before the connection closed: {answers}\n{d.log()}")
        last, code = goaways[0]
        self.assertEqual(code, 0)
        self.assertGreaterEqual(last, 1)
        for s in sent:
            with self.subTest(stream=s):
                if s <= last:
                    self.assertEqual(len([a for a in answers[s] if a != "reset"]), 1, (answers, d.log()))
                else:
                    self.assertEqual([a for a in answers[s] if a != "reset"], [], answers)
        self.assertEqual((answers[1][0], bodies[1]), (503, STOPPING), d.log())
        self.assertEqual(temporaries(inbox), [])
        self.assertNotIn("late", os.listdir(inbox))


    def test_http1_requests_sent_as_the_stop_comes_are_answered_once(self):
        # On connections open and served before the signal (over TLS, with
        # the handshake over), requests sent at once after it and once the
        # listener has logged its stop: each hears one whole answer, its
        # own or the stopping answer, and the connection closes after it.
        d = self.start(env=LOGGED)
        self.inbox(d)
        request = f"GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {d.token}\r\n\r\n"
        conns = {}
        for tls in (False, True):
            for when in ("at once", "after the closing line"):
                s = socket.create_connection(("127.0.0.1", d.tls_port if tls else d.port), timeout=BOUND)
                if tls:
                    s = tls_context(["http/1.1"]).wrap_socket(s, server_hostname="localhost")
                self.addCleanup(s.close)
                self.assertEqual(self.one_answer(s, request), 200, d.log())
                conns[("TLS" if tls else "plain", when)] = s
        d.signal(signal.SIGTERM)
        for (kind, when), s in conns.items():
            if when == "at once":
                s.sendall(request.encode())
        for kind, line in (("plain", "API: SIGTERM received"), ("TLS", "API/TLS: SIGTERM received")):
            wait_until(lambda: line in d.log(), BOUND, f"the {kind} listener's closing line", d.log)
            conns[(kind, "after the closing line")].sendall(request.encode())
        for (kind, when), s in conns.items():
            with self.subTest(kind=kind, sent=when):
                status, body = self.http1_answer(s)
                self.assertIn(status, (200, 503), d.log())
                if status == 503:
                    self.assertEqual(body, STOPPING)
                else:
                    self.assertIn("tabs", json.loads(body))
        self.assertEqual(d.wait_exit(timeout=BOUND), 0, d.log())

    @staticmethod
    def one_answer(s, request):
        """Sends `request` on `s`; the status of its answer, read whole (by
        its Content-Length), the connection left open."""
        status, headers, body = exchange(s, request)
        while len(body) < int(headers["content-length"]):
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return status

    def test_an_idle_http2_connection_hears_the_goaway(self):
        d = self.start(env=LOGGED)
        c = H2(d.tls_port)
        self.addCleanup(c.close)
        c.until(lambda f: f[0] == SETTINGS, "the daemon's SETTINGS")
        c.sock.settimeout(BOUND)
        d.signal(signal.SIGTERM)
        f = c.until(lambda f: f[0] == GOAWAY, "GOAWAY")
        self.assertEqual(struct.unpack(">II", f[3][:8]), (0, 0))
        self.assertEqual(d.wait_exit(timeout=BOUND), 0, d.log())
        self.assert_not_overdue(d)

    def assert_not_overdue(self, d):
        log = d.log()
        self.assertIn("SIGTERM received", log)
        for line in OVERDUE:
            self.assertNotIn(line, log)

    def test_http2_requests_whose_bodies_still_arrive_hear_the_stopping_answer(self):
        # 4 of a declared 100 bytes are sent; the client reads nothing until
        # the daemon has exited.
        for name, path in (("rename", "/tabs/0/rename"), ("input", "/tabs/0/input"), ("new tab", "/tabs"),
                           ("upload", "/tabs/0/files?name=partial")):
            with self.subTest(name):
                d = self.start(env=LOGGED)
                self.inbox(d)
                c = H2(d.tls_port)
                self.addCleanup(c.close)
                c.headers(1, "POST", path, d.token, end_stream=False, extra=(("content-length", "100"),))
                self.assertIsNone(c.send_body(1, b"abcd", end_stream=False))
                # Once this read is answered, the head sent before it was taken.
                c.headers(3, "GET", "/tabs", d.token)
                self.assertEqual(c.response(3)[0], 200)
                d.signal(signal.SIGTERM)
                self.assertEqual(d.wait_exit(timeout=BOUND), 0, d.log())
                self.assert_not_overdue(d)
                send_quietly(c)
                c.sock.settimeout(BOUND)
                goaway = c.until(lambda f: f[0] == GOAWAY, "GOAWAY")
                self.assertEqual(struct.unpack(">II", goaway[3][:8]), (3, 0))
                status, _, body = c.response(1)
                self.assertEqual((status, body), (503, STOPPING), d.log())

if __name__ == "__main__":
    unittest.main()
