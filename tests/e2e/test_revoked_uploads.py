"""A revoked credential ends its uploads, and its downloads still waiting
for their heads, at once.

Uploads sent at about 1.3 MB/s with a read-write share token (or the master
token) are cut when the share tokens are rotated (or the master token reset)
part way through, on plain HTTP/1.1, HTTP/1.1 over TLS and an HTTP/2 stream:
none is answered with success, none is sent whole, and nothing of them stays
in the inbox, neither the file nor its temporary. Uploads beside them on a
credential that still holds land whole.

A download of a large file the daemon has not tagged yet, asked with a share
token (its target in origin form or as an absolute URI), ends (its connection reset, its HTTP/2 stream reset) when the share
tokens are rotated while the file is still being tagged, without a byte of
an answer, while a download of a file a quarter its size asked with the master
token beside it still waits for its head.

Before, an upload went on to its last byte and was stored after its
credential was revoked, and a download waiting for its head ended only once
the head was ready."""

import os
import select
import threading
import time

from harness import DaemonTest, Home
from procs import children, descriptors
from test_http2_frames import DATA, END_STREAM, H2, HEADERS, RST_STREAM, frame
from test_revoked_downloads import BOUND, ENDED_BOUND_S, RO, TAB, reset_seen
from viewer_clients import connect, tls_up

RW = "rw-" + "6" * 29
SIZE = 8 << 20
PIECE = 64 * 1024
# About 1.3 MB/s.
PACE_S = PIECE / 1.3e6
# What each upload sends before the revocation: about 1.5 s of it.
BEFORE = 23 * PIECE
H2_FRAME = 16384


def upload_path(name):
    return f"/tabs/by-id/{TAB}/files?name={name}"


def read_status(sock):
    """The status of the answer on `sock`; None when the connection ends
    without one."""
    got = b""
    while b"\r\n" not in got:
        piece = sock.recv(4096)
        if not piece:
            return None
        got += piece
    return int(got.split(b" ", 2)[1])


class Http1Upload(threading.Thread):
    """An upload on a connection of its own, sent at its pace; once BEFORE
    bytes are out it says so (`at_gate`) and waits for `go`. `status` is the
    answer's, None when the connection ended without one."""

    def __init__(self, port, tls, token, name, data, go):
        super().__init__(daemon=True)
        self.port, self.tls, self.token, self.name, self.data, self.go = port, tls, token, name, data, go
        self.at_gate = threading.Event()
        self.sent = 0
        self.status = None

    def run(self):
        try:
            sock = connect(self.port, self.tls, timeout=BOUND)
        except OSError:
            self.at_gate.set()
            return
        try:
            sock.sendall(f"POST {upload_path(self.name)} HTTP/1.1\r\nHost: x\r\n"
                         f"Authorization: Bearer {self.token}\r\nContent-Length: {len(self.data)}\r\n\r\n".encode())
            while self.sent < len(self.data):
                if self.sent == BEFORE:
                    self.at_gate.set()
                    self.go.wait(BOUND)
                sock.sendall(self.data[self.sent:self.sent + PIECE])
                self.sent += PIECE
                time.sleep(PACE_S)
            self.status = read_status(sock)
        except OSError:
            pass  # the connection was reset
        finally:
            self.at_gate.set()
            sock.close()


class H2Uploads(threading.Thread):
    """Uploads on streams of one HTTP/2 connection, each sent at its pace
    within the daemon's windows; like Http1Upload, each waits for `go` once
    BEFORE bytes of it are out. `outcome` per stream: the answer's status,
    or RST_STREAM."""

    def __init__(self, port, streams, data, go):
        super().__init__(daemon=True)
        self.port, self.streams, self.data, self.go = port, streams, data, go
        self.at_gate = threading.Event()
        self.sent = {sid: 0 for sid in streams}
        self.outcome = {}

    def frames_for(self, h2, seconds):
        """Takes the daemon's frames for `seconds`: window updates, answers
        and resets."""
        until = time.monotonic() + seconds
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return True
            h2.sock.settimeout(left)
            try:
                f = h2.read_frame()
            except TimeoutError:
                return True
            if f is None:
                return False
            ftype, _, sid, _ = f
            if sid in self.streams and sid not in self.outcome:
                if ftype == RST_STREAM:
                    self.outcome[sid] = RST_STREAM
                elif ftype == HEADERS:
                    self.outcome[sid] = int(h2.decoded[sid][":status"])

    def send_piece(self, h2, sid):
        """Up to PIECE more bytes of the stream's body, as its windows allow."""
        end = min(self.sent[sid] + PIECE, len(self.data))
        while self.sent[sid] < end:
            room = min(h2.send_window[0], h2.send_window.setdefault(sid, h2.initial_window), H2_FRAME,
                       end - self.sent[sid])
            if room <= 0:
                return
            last = self.sent[sid] + room == len(self.data)
            h2.send(frame(DATA, END_STREAM if last else 0, sid, self.data[self.sent[sid]:self.sent[sid] + room]))
            h2.send_window[0] -= room
            h2.send_window[sid] -= room
            self.sent[sid] += room

    def run(self):
        h2 = H2(self.port)
        try:
            for sid, (token, name) in self.streams.items():
                h2.headers(sid, "POST", upload_path(name), token, end_stream=False,
                           extra=(("content-length", str(len(self.data))),))
            deadline = time.monotonic() + BOUND
            while len(self.outcome) < len(self.streams) and time.monotonic() < deadline:
                sending = [sid for sid in self.streams if sid not in self.outcome and self.sent[sid] < len(self.data)]
                waiting = [sid for sid in sending if self.sent[sid] >= BEFORE and not self.go.is_set()]
                if sending and len(waiting) == len(sending):
                    self.at_gate.set()
                for sid in sending:
                    if sid not in waiting:
                        self.send_piece(h2, sid)
                if not self.frames_for(h2, PACE_S):
                    break
        except OSError:
            pass
        finally:
            self.at_gate.set()
            h2.close()


class RevokedUploads(DaemonTest):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.work = os.path.realpath(os.path.join(self.home.root, "work"))
        os.makedirs(self.work)
        self.home.write_saved_tabs({"tabs": [{"id": TAB, "name": "shared", "cwd": self.work,
                                              "share_token_rw": RW, "share_token_ro": RO}], "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=30, what="the saved tab")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")

    def rotate(self):
        self.assertEqual(self.d.json("POST", "/tabs/rotate-tokens"), (200, {"revoked": 1}))

    def reset(self):
        status, doc = self.d.json("POST", "/master-token/reset")
        self.assertEqual(status, 200)
        self.d.token = doc["token"]

    def uploads_across(self, revoked_token, kept_token, revoke):
        """Uploads on `revoked_token` (plain, TLS, an HTTP/2 stream) and on
        `kept_token` (plain, and an HTTP/2 stream of the same connection),
        all part way through when `revoke` is called."""
        data = os.urandom(SIZE)
        go = threading.Event()
        revoked = {"plain": Http1Upload(self.d.port, False, revoked_token, "plain.bin", data, go),
                   "TLS": Http1Upload(self.d.tls_port, True, revoked_token, "tls.bin", data, go)}
        kept = Http1Upload(self.d.port, False, kept_token, "kept.bin", data, go)
        h2 = H2Uploads(self.d.tls_port, {1: (revoked_token, "h2.bin"), 3: (kept_token, "h2-kept.bin")}, data, go)
        uploads = list(revoked.values()) + [kept, h2]
        for u in uploads:
            u.start()
        for u in uploads:
            self.assertTrue(u.at_gate.wait(BOUND), "an upload did not get going")
        try:
            revoke()
        finally:
            go.set()
            for u in uploads:
                u.join(BOUND)
        self.assertFalse(any(u.is_alive() for u in uploads), "an upload did not end")

        for name, u in revoked.items():
            with self.subTest(upload=name):
                self.assertTrue(u.status is None or u.status >= 400, f"answered {u.status}")
                self.assertLess(u.sent, SIZE, "the whole body went after the revocation")
        with self.subTest(upload="HTTP/2"):
            self.assertTrue(h2.outcome.get(1) in (RST_STREAM, None) or h2.outcome[1] >= 400,
                            f"answered {h2.outcome.get(1)}")
            self.assertLess(h2.sent[1], SIZE, "the whole body went after the revocation")
            self.assertEqual(h2.outcome.get(3), 201, "the kept stream's upload")
        self.assertEqual(kept.status, 201, "the kept upload")

        # Nothing of the revoked uploads stays: neither file nor temporary.
        inbox = os.path.join(self.work, "inbox")
        self.wait_for(lambda: sorted(os.listdir(inbox)) == ["h2-kept.bin", "kept.bin"], timeout=ENDED_BOUND_S,
                      what=f"an inbox of the kept uploads alone, not {sorted(os.listdir(inbox))}")
        for name in ("h2-kept.bin", "kept.bin"):
            with open(os.path.join(inbox, name), "rb") as f:
                self.assertTrue(f.read() == data, f"{name} did not land whole")

    def test_rotated_share_tokens_end_their_uploads(self):
        self.uploads_across(RW, self.d.token, self.rotate)

    def test_a_master_token_reset_ends_its_uploads(self):
        self.uploads_across(self.d.token, RW, self.reset)

    def opened_by_the_worker(self, path):
        """How many descriptors of the daemon's descendants name `path`."""
        found, todo = 0, children(self.d.proc.pid)
        while todo:
            pid = todo.pop()
            todo.extend(children(pid))
            found += sum(1 for target in descriptors(pid).values() if target == path)
        return found

    def test_a_download_waiting_for_its_head_ends_with_its_credential(self):
        # Sparse and never downloaded: their heads wait for every byte to be
        # read for their tags, the revoked file's four times as long as the
        # kept one's.
        outbox = os.path.join(self.work, "outbox")
        os.makedirs(outbox)
        files = {"revoked.bin": 8 << 30, "kept.bin": 2 << 30}
        for name, size in files.items():
            with open(os.path.join(outbox, name), "wb") as f:
                f.write(b"head")
                f.truncate(size)

        def get(name, token, origin=""):
            sock = connect(self.d.port, timeout=BOUND)
            self.addCleanup(sock.close)
            sock.sendall(f"GET {origin}/tabs/by-id/{TAB}/files?path=outbox/{name} HTTP/1.1\r\nHost: x\r\n"
                         f"Authorization: Bearer {token}\r\n\r\n".encode())
            return sock

        # The same download asked with its target in origin form and as an
        # absolute URI: both are judged as the one path.
        revoked = {"origin form": get("revoked.bin", RO),
                   "absolute form": get("revoked.bin", RO, origin=f"http://127.0.0.1:{self.d.port}")}
        h2 = H2(self.d.tls_port)
        self.addCleanup(h2.close)
        h2.headers(1, "GET", f"/tabs/by-id/{TAB}/files?path=outbox/revoked.bin", RO)
        kept = get("kept.bin", self.d.token)
        # Each request's file is open in the folder worker: it is being tagged.
        self.wait_for(lambda: (self.opened_by_the_worker(os.path.join(outbox, "revoked.bin")),
                               self.opened_by_the_worker(os.path.join(outbox, "kept.bin"))) == (3, 1),
                      timeout=BOUND, what="the files being tagged")

        self.rotate()
        for form, sock in revoked.items():
            with self.subTest(target=form):
                self.wait_for(lambda: reset_seen(sock), timeout=ENDED_BOUND_S, what=f"the {form} download's end")
                self.assertEqual(select.select([kept], [], [], 0)[0], [],
                                 f"the kept head came first: the {form} download waited for its tag")
                try:
                    self.assertEqual(sock.recv(4096), b"", f"the {form} download was answered")
                except ConnectionResetError:
                    pass
        h2.sock.settimeout(ENDED_BOUND_S)
        ftype, _, _, _ = h2.until(lambda f: f[2] == 1, "the HTTP/2 download's end")
        self.assertEqual(ftype, RST_STREAM, "the revoked stream was answered")
        self.assertEqual(select.select([kept], [], [], 0)[0], [], "the kept head came first: the revoked stream "
                                                                "waited for its tag")
        # The kept download still goes out once its file is tagged.
        self.assertEqual(read_status(kept), 200)
