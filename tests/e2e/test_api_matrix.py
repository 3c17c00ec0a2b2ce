"""One daemon met on each listener (plain and TLS), in each protocol
(HTTP/1.1, HTTP/2, WebSocket) and with each credential (the master token, a
tab's read-write and read-only share tokens, none) on the main paths: the tab
list, the tab's output, its viewer page, an upload into its inbox, and its
terminal stream with typed input. Every cell gets the answer its credential
earns, and after every cell the daemon is the same process, alive and still
holding both listeners. Then the same under a low descriptor limit while
read-only share-link streams hold their whole share of both listeners."""

import json
import os
import shutil
import socket
import unittest
from typing import NamedTuple

from harness import HIDE_NFT, Daemon, Home, owns_listener, wait_until
from test_api_tls import tls_socket
from test_http2_frames import H2
from test_ws_stream import WsClient, exchange, upgrade_head

TAB_ID = "5b7e2c1a-9f43-4d8e-a6b0-3c2d1e0f9a84"
TAB_NAME = "matrix"
RW = "rw-" + "3" * 29
RO = "ro-" + "4" * 29
# What the tab printed before the matrix: every session replays it.
PRINTED = b"printed-42"
CREDENTIALS = ("master", "rw", "ro", "none")
ROBOTS = "noindex, nofollow, noarchive"


class Refused(NamedTuple):
    status: int
    text: str
    # "handler": a JSON error, or the HTML page for a request that accepts
    # text/html; "upgrade": the WebSocket upgrade's plain text.
    source: str


TOKEN_REFUSED = Refused(401, "invalid or missing token", "handler")
SHARE_READ_ONLY = Refused(403, "share token is read-only", "handler")
NOT_AN_UPGRADE = Refused(400, "expected websocket upgrade", "upgrade")
NO_STREAM_TOKEN = Refused(401, "missing token", "upgrade")
# The plain listener speaks no HTTP/2: a client with prior knowledge is cut
# off before any answer.
CUT_OFF = "closed without a byte"
# A session: the status frame first, then the tab's output.
SESSION = "session"
# A session whose typed input runs in the tab and shows in its output.
TYPES = "types"
# A session that refuses typed input: it closes with this code and reason.
CLOSED_READ_ONLY = (1008, "read-only")
# A share-token stream while others hold the whole share of the listener:
# refused at once with this close.
NO_ROOM = (1013, "too many share-link sessions; try again later")

# Per request path, the answers to (master, rw, ro, none).
HTTP_ANSWERS = {
    "tabs": (200, TOKEN_REFUSED, TOKEN_REFUSED, TOKEN_REFUSED),
    "output": (200, 200, 200, TOKEN_REFUSED),
    "view": (200, 200, 200, TOKEN_REFUSED),
    "upload": (201, 201, SHARE_READ_ONLY, TOKEN_REFUSED),
    # The stream's path asked for as a plain request (HTTP/2 has no upgrade).
    "stream": (NOT_AN_UPGRADE,) * 4,
}
WS_ANSWERS = {
    "stream": (SESSION, SESSION, SESSION, NO_STREAM_TOKEN),
    "input": (TYPES, TYPES, CLOSED_READ_ONLY, NO_STREAM_TOKEN),
}
MATRIX = {
    ("plain", "http/1.1"): HTTP_ANSWERS,
    ("plain", "h2"): {path: (CUT_OFF,) * 4 for path in HTTP_ANSWERS},
    ("plain", "websocket"): WS_ANSWERS,
    ("tls", "http/1.1"): HTTP_ANSWERS,
    ("tls", "h2"): HTTP_ANSWERS,
    ("tls", "websocket"): WS_ANSWERS,
}


# With the read-only link's streams holding the share-link holders' whole
# share: the owner's cells and every request are answered as ever; another
# link's streams (the read-write link's) are admitted in room the read-only
# link gives up, and the read-only link's further streams are refused.
WS_ANSWERS_SHARE_FULL = {
    "stream": (SESSION, SESSION, NO_ROOM, NO_STREAM_TOKEN),
    "input": (TYPES, TYPES, NO_ROOM, NO_STREAM_TOKEN),
}
MATRIX_SHARE_FULL = {cell: (WS_ANSWERS_SHARE_FULL if cell[1] == "websocket" else answers)
                     for cell, answers in MATRIX.items()}


def stream_target(token):
    """The tab's terminal stream from its first byte, as the viewer page asks
    for it: a query in every case, the token in it when there is one."""
    return f"/tabs/by-id/{TAB_ID}/ws?" + (f"token={token}&since=0" if token else "since=0")


class ApiMatrix(unittest.TestCase):
    matrix = MATRIX
    wrapper = ()

    def stream_socket(self, sock, credential):
        """What holds a stream cell's socket: closed when the cell ends."""
        return sock

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)
        cls.work = os.path.join(cls.home.root, "work")
        os.makedirs(cls.work)
        cls.home.write_saved_tabs({"tabs": [{"id": TAB_ID, "name": TAB_NAME, "cwd": cls.work,
                                             "share_token_rw": RW, "share_token_ro": RO}], "active": 0})
        d = cls.d = Daemon(home=cls.home, wrapper=cls.wrapper).wait_ready()
        cls.addClassCleanup(d.stop)
        cls.pid = d.proc.pid
        cls.tokens = {"master": d.token, "rw": RW, "ro": RO, "none": None}
        wait_until(lambda: owns_listener(cls.pid, d.tls_port), 5, "the TLS listener", d.log)

        def tab_with_cwd():
            status, doc = d.json("GET", "/tabs")
            return status == 200 and doc["tabs"] and doc["tabs"][0].get("cwd")

        wait_until(tab_with_cwd, 15, "the saved tab and its directory", d.log)
        d.request("POST", "/tabs/0/input", body="echo printed-$((6*7))\n")
        wait_until(lambda: PRINTED in d.request("GET", "/tabs/0/output")[2], 15, "the printed line", d.log)

    def test_every_listener_protocol_and_credential(self):
        for (listener, protocol), answers in self.matrix.items():
            for path, by_credential in answers.items():
                for credential, want in zip(CREDENTIALS, by_credential):
                    cell = f"{listener}-{protocol.replace('/', '')}-{path}-{credential}"
                    with self.subTest(listener=listener, protocol=protocol, path=path, credential=credential):
                        if protocol == "websocket":
                            self.stream_cell(listener, path, credential, want, cell)
                        else:
                            self.request_cell(listener, protocol, path, credential, want, cell)
                        self.assert_same_daemon(listener)
                    if self.d.proc.poll() is not None:
                        self.fail(f"the daemon ended ({self.d.proc.returncode}) at {cell}\n{self.d.log()[-3000:]}")

    def assert_same_daemon(self, listener):
        """The daemon that started the matrix still runs, holds both
        listeners and answers on `listener`."""
        self.assertIsNone(self.d.proc.poll(), "the daemon ended")
        status = self.d.request("GET", "/robots.txt", token=False, tls=listener == "tls")[0]
        self.assertEqual(status, 200)
        self.assertIsNone(self.d.proc.poll(), "the daemon ended")
        self.assertTrue(owns_listener(self.pid, self.d.port) and owns_listener(self.pid, self.d.tls_port),
                        "the daemon no longer holds its listeners")

    # Requests over HTTP/1.1 and HTTP/2.

    def request_for(self, path, credential, cell):
        """(method, target, header list, body) of `path`: the bearer header
        carries the credential, but for the page and the stream, which take
        it in the query as a share link does."""
        token = self.tokens[credential]
        bearer = [("authorization", f"Bearer {token}")] if token else []
        query = f"token={token}" if token else ""
        base = f"/tabs/by-id/{TAB_ID}"
        if path == "tabs":
            return "GET", "/tabs", bearer, None
        if path == "output":
            return "GET", f"{base}/output", bearer, None
        if path == "view":
            return "GET", f"{base}/view?{query}", [("accept", "text/html")], None
        if path == "upload":
            return "POST", f"{base}/files?name={cell}.bin", bearer, self.upload_body(cell)
        return "GET", stream_target(token), [], None

    @staticmethod
    def upload_body(cell):
        # More than one HTTP/2 frame.
        return (cell.encode() + b"\n") * 2000

    def request_cell(self, listener, protocol, path, credential, want, cell):
        method, target, headers, body = self.request_for(path, credential, cell)
        if protocol == "http/1.1":
            status, hdrs, data = self.d.request(method, target, body=body, headers=dict(headers), token=False,
                                                tls=listener == "tls")
        elif listener == "tls":
            status, hdrs, data = self.h2_request(method, target, headers, body)
        else:
            self.assertEqual(want, CUT_OFF)
            self.assertTrue(self.h2c_cut_off(method, target, headers, body))
            return
        if isinstance(want, Refused):
            self.assert_refused(want, status, hdrs, data, accepts_html=("accept", "text/html") in headers)
            return
        self.assertEqual(status, want, data)
        if path == "tabs":
            self.assertEqual([t["id"] for t in json.loads(data)["tabs"]], [TAB_ID])
        elif path == "output":
            self.assertIn(PRINTED, data)
        elif path == "view":
            self.assertEqual(hdrs["content-type"], "text/html; charset=utf-8")
            self.assertIn(f'key: "by-id/{TAB_ID}"', data.decode())
        else:
            doc = json.loads(data)
            self.assertEqual((doc["relpath"], doc["bytes"]), (f"inbox/{cell}.bin", len(body)))
            with open(os.path.join(self.work, "inbox", f"{cell}.bin"), "rb") as f:
                self.assertTrue(f.read() == body, "the stored file differs from the upload")

    def h2_request(self, method, target, headers, body):
        c = H2(self.d.tls_port)
        try:
            c.headers(1, method, target, None, end_stream=body is None, extra=headers)
            first = c.send_body(1, body) if body is not None else None
            status, hdrs, data = c.response(1, first)
            return status, hdrs, data
        finally:
            c.close()

    def h2c_cut_off(self, method, target, headers, body):
        """True when the plain listener closes an HTTP/2 connection with
        prior knowledge without sending a byte."""
        try:
            c = H2(self.d.port, tls=False)
        except OSError:
            return True  # cut off while the preface went out
        try:
            c.headers(1, method, target, None, end_stream=body is None, extra=headers)
        except OSError:
            pass  # already closed
        try:
            return c.read_frame() is None and c.buf == b""
        finally:
            c.close()

    def assert_refused(self, want, status, hdrs, data, accepts_html=False):
        self.assertEqual(status, want.status, data)
        self.assertEqual(hdrs.get("x-robots-tag"), ROBOTS)
        if want.source == "upgrade":
            self.assertEqual((hdrs.get("content-type"), data), ("text/plain; charset=utf-8", want.text.encode()))
        elif accepts_html:
            self.assertEqual(hdrs.get("content-type"), "text/html; charset=utf-8")
            self.assertIn(f"<p>{want.text}</p>", data.decode())
        else:
            self.assertEqual(hdrs.get("content-type"), "application/json")
            self.assertEqual(json.loads(data), {"error": want.text})

    # The terminal stream over a WebSocket.

    def stream_cell(self, listener, path, credential, want, cell):
        token = self.tokens[credential]
        if listener == "tls":
            sock = tls_socket(self.d.tls_port, ["http/1.1"])
        else:
            sock = socket.create_connection(("127.0.0.1", self.d.port), timeout=10)
        sock.settimeout(15)
        with self.stream_socket(sock, credential):
            status, hdrs, rest = exchange(sock, upgrade_head(stream_target(token)))
            if isinstance(want, Refused):
                while len(rest) < int(hdrs["content-length"]):
                    rest += sock.recv(65536)
                self.assert_refused(want, status, hdrs, rest)
                return
            self.assertEqual(status, 101)
            ws = WsClient(sock, rest)
            if want == NO_ROOM:
                self.assertEqual(ws.close_frame(), NO_ROOM)
                return
            op, frame = ws.recv()
            self.assertEqual((op, frame[:1]), (2, b"\x03"), "the status frame comes first")
            self.assertEqual(json.loads(frame[1:])["name"], TAB_NAME)
            if path == "stream":
                self.assertIn(PRINTED, ws.output_until(PRINTED)[0])
                return
            ws.send(f"\x01echo {cell}-$((6*7))\n".encode())
            if want == TYPES:
                mark = f"{cell}-42".encode()
                self.assertIn(mark, ws.output_until(mark)[0])
            else:
                self.assertEqual(ws.close_frame(), want)


class KeptOpen:
    """A stream's socket left open when its cell ends (closed with the class)."""

    def __init__(self, sock):
        self.sock = sock

    def __enter__(self):
        return self.sock

    def __exit__(self, *exc):
        return False


def share_stream(listener, port):
    """A read-only share-link stream of the tab: its WebSocket client once
    the session began, or the close (code, reason) it was refused with."""
    if listener == "tls":
        sock = tls_socket(port, ["http/1.1"])
    else:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.settimeout(15)
    status, _, rest = exchange(sock, upgrade_head(stream_target(RO)))
    assert status == 101, status
    ws = WsClient(sock, rest)
    op, payload = ws.recv()
    if op == 8:
        sock.close()
        return None, (int.from_bytes(payload[:2], "big"), payload[2:].decode())
    return ws, None


class ApiMatrixShareFull(ApiMatrix):
    """Under a low descriptor limit, read-only share-link streams open on
    each listener until the daemon refuses one; they stay open while the
    matrix runs."""
    matrix = MATRIX_SHARE_FULL
    # More attempts than the whole limit: without a share, the streams would
    # take every descriptor.
    LIMIT = 256
    wrapper = ()

    @classmethod
    def setUpClass(cls):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            raise unittest.SkipTest("no prlimit program here")
        cls.wrapper = (prlimit, f"--nofile={cls.LIMIT}:{cls.LIMIT}", "--", *HIDE_NFT)
        super().setUpClass()
        cls.holders = []
        cls.addClassCleanup(lambda: [ws.sock.close() for ws in cls.holders])
        for listener, port in (("plain", cls.d.port), ("tls", cls.d.tls_port)):
            for _ in range(cls.LIMIT + 50):
                ws, refusal = share_stream(listener, port)
                if refusal:
                    assert refusal == NO_ROOM, refusal
                    break
                cls.holders.append(ws)
            else:
                raise AssertionError(f"no share-link stream was refused on the {listener} listener")

    def stream_socket(self, sock, credential):
        # The read-write link's streams stay, so that the room they took
        # stays taken and the read-only link's share stays full.
        if credential != "rw":
            return sock
        self.holders.append(WsClient(sock))
        return KeptOpen(sock)


if __name__ == "__main__":
    unittest.main()
