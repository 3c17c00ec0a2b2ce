"""Descriptor limits: the daemon raises its soft limit to the hard one, keeps
a reserve that a flood of connections cannot take, gives the programs in
its tabs the soft limit it was started with, and lets a client with the
token in when strangers fill a listener, when share-link holders (kept-alive
connections or terminal streams) fill it, and when they hold on after their
credential is revoked."""

import json
import os
import re
import shutil
import signal
import socket
import ssl
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import HIDE_NFT, Daemon, Home, new_tab_id, wait_until
from test_ws_stream import WsClient, exchange, upgrade_head

SOFT, HARD = 128, 256
# Attempts are bounded; more than the whole limit, so that a listener without
# a cap would run the daemon out of descriptors.
MAX_ATTEMPTS = HARD + 150
# A saved tab whose read-only share token the share-link holders present;
# its read-write link is another link.
TAB_ID = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"
RO = "ro-" + "5" * 29
RW = "rw-" + "6" * 29
# A terminal stream beyond the share-link holders' share of a listener.
NO_SESSION_ROOM = (1013, "too many share-link sessions; try again later")
REVOKED = (1008, "credential revoked")


class DescriptorLimits(unittest.TestCase):
    def setUp(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit program here")
        home = Home()
        self.addCleanup(home.cleanup)
        home.write_saved_tabs({"tabs": [{"id": TAB_ID, "name": "shared", "cwd": home.root, "share_token_ro": RO,
                                          "share_token_rw": RW}],
                               "active": 0})
        self.d = Daemon(home=home, wrapper=(prlimit, f"--nofile={SOFT}:{HARD}", "--", *HIDE_NFT),
                        env={"QUORVANE_LOG": "info"}).wait_ready()
        self.conns = []

    def tearDown(self):
        for s in self.conns:
            s.close()
        self.d.stop()

    def connect(self, tls, receive_buffer=0):
        raw = socket.socket()
        if receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.settimeout(10)
        try:
            raw.connect(("127.0.0.1", self.d.tls_port if tls else self.d.port))
            if not tls:
                return raw
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["http/1.1"])
            return ctx.wrap_socket(raw)
        except BaseException:
            raw.close()
            raise

    def wait_for(self, predicate, what, timeout=10):
        return wait_until(predicate, timeout, what, self.d.log)

    def listener_cap(self):
        found = self.wait_for(lambda: re.search(r"each listener takes at most (\d+) connections", self.d.log()),
                              "the listeners' cap in the log")
        self.wait_for(lambda: "API: TLS listening on" in self.d.log(), "the TLS listener")
        return int(found.group(1))

    @staticmethod
    def still_open(conns):
        """Those of `conns` the daemon has not closed (what it sent after the
        handshake, session tickets, is taken in passing)."""
        open_ = []
        for c in conns:
            c.setblocking(False)
            try:
                if c.recv(1):
                    open_.append(c)
            except (ssl.SSLWantReadError, BlockingIOError):
                open_.append(c)
            except (OSError, ssl.SSLError):
                pass
            finally:
                c.settimeout(10)
        return open_

    def owner_get(self, conn, token=None):
        return self.get(conn, "/tabs", token or self.d.token)

    @staticmethod
    def get(conn, target, token=None):
        """The status line of a GET on a kept-alive connection, its body read
        (empty when the daemon closed the connection instead)."""
        auth = f"Authorization: Bearer {token}\r\n" if token else ""
        try:
            conn.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}\r\n".encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = conn.recv(65536)
                if not chunk:
                    return b""
                reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
            while length and len(body) < int(length.group(1)):
                chunk = conn.recv(65536)
                if not chunk:
                    return b""
                body += chunk
            return head.split(b"\r\n", 1)[0]
        except (ConnectionError, ssl.SSLError):
            return b""

    def owner_answered(self, tls):
        """The owner, on a new connection, gets the tab list."""
        conn = self.connect(tls)
        try:
            return self.owner_get(conn) == b"HTTP/1.1 200 OK"
        finally:
            conn.close()

    def a_tab_starts(self):
        before = len(self.d.json("GET", "/tabs", tls=True)[1]["tabs"])
        self.assertTrue(new_tab_id(self.d.json("POST", "/tabs", {"cwd": self.d.home.root}, tls=True)))
        self.wait_for(lambda: len(self.d.json("GET", "/tabs", tls=True)[1]["tabs"]) == before + 1, "the new tab")

    def share_holder(self, tls, kind, token=RO):
        """A share-link holder (the read-only link unless `token` says
        another): a kept-alive connection that read the tab's output, or a
        terminal stream of the tab. Returns (what to keep open or None, the
        close (code, reason) of a stream refused at once or None)."""
        conn = self.connect(tls)
        if kind == "connection":
            if self.get(conn, f"/tabs/by-id/{TAB_ID}/output", token) != b"HTTP/1.1 200 OK":
                conn.close()  # closed at once, or later to make room
                return None, None
            return conn, None
        status, _, rest = exchange(conn, upgrade_head(f"/tabs/by-id/{TAB_ID}/ws?token={token}&since=0"))
        self.assertEqual(status, 101)
        ws = WsClient(conn, rest)
        op, payload = ws.recv()
        if op == 8:
            conn.close()
            return None, (int.from_bytes(payload[:2], "big"), payload[2:].decode())
        self.assertEqual((op, payload[:1]), (2, b"\x03"), "a session begins with the tab's status")
        return ws, None

    def fill_with_share_holders(self, tls, kind, cap):
        """Share-link holders open past the listener's cap (streams: until a
        few are refused); returns those kept open and the refusals seen."""
        held, refusals = [], []
        for _ in range(MAX_ATTEMPTS if kind == "session" else cap + 8):
            kept, refusal = self.share_holder(tls, kind)
            if kept is not None:
                held.append(kept)
                self.conns.append(kept.sock if kind == "session" else kept)
            if refusal:
                refusals.append(refusal)
                if len(refusals) >= 3:
                    break
        return held, refusals

    def test_a_tls_flood_leaves_tabs_and_the_plain_listener(self):
        self.wait_for(lambda: f"open file limit {HARD} (started with {SOFT}, hard {HARD})" in self.d.log(),
                      "the raised limit in the log")
        cap = self.listener_cap()
        self.assertLess(cap, HARD // 2)

        # Idle TLS connections: each one past the cap takes the slot of the
        # oldest, so the daemon never holds more than the cap.
        for _ in range(MAX_ATTEMPTS):
            self.conns.append(self.connect(tls=True))
        self.wait_for(lambda: len(self.still_open(self.conns)) == cap, "only the cap's worth of connections open")

        # The plain listener answers and a new tab starts.
        status, doc = self.d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        before = len(doc["tabs"])
        self.assertTrue(new_tab_id(self.d.json("POST", "/tabs", {"cwd": self.d.home.root})))
        tabs = self.wait_for(lambda: (lambda t: t if len(t) == before + 1 else None)(self.d.json("GET", "/tabs")[1]["tabs"]),
                             "the new tab")
        self.assertNotIn("pty spawn failed", self.d.log())

        # Its program has the soft limit the daemon was started with.
        out = os.path.join(self.d.home.root, "limits")
        line = f"ulimit -Sn > {out}.tmp; ulimit -Hn >> {out}.tmp; mv {out}.tmp {out}\n"
        self.assertEqual(self.d.request("POST", f"/tabs/{tabs[-1]['index']}/input", line)[0], 200)
        self.wait_for(lambda: os.path.exists(out), "the tab's limits")
        with open(out) as f:
            self.assertEqual(f.read().split(), [str(SOFT), str(HARD)])

    def test_strangers_filling_a_listener_make_room_for_the_owner(self):
        # TLS: readers that take nothing of a large file; plain: local
        # connections that send nothing. Either way the owner's request on
        # a new connection is answered, and later strangers never take the
        # owner's slot.
        cap = self.listener_cap()
        asset = b"GET /assets/xterm-6.0.0.js HTTP/1.1\r\nHost: x\r\n\r\n"
        for tls in (True, False):
            with self.subTest(tls=tls):
                strangers = []
                for _ in range(cap + 8):
                    s = self.connect(tls, receive_buffer=4096)
                    if tls:
                        s.sendall(asset)
                    strangers.append(s)
                self.conns += strangers
                owner = self.connect(tls)
                self.conns.append(owner)
                self.assertEqual(self.owner_get(owner), b"HTTP/1.1 200 OK")
                for _ in range(cap):
                    self.conns.append(self.connect(tls, receive_buffer=4096))
                self.assertEqual(self.owner_get(owner), b"HTTP/1.1 200 OK")
                for s in self.conns:
                    s.close()
                self.conns = []
        self.assertIn("connection without a credential closed to make room: the listener is at its cap of "
                      f"{cap} connections", self.d.log())

    def test_share_link_holders_leave_room_for_the_owner_and_new_tabs(self):
        # Holders of a read-only share link fill a listener with kept-alive
        # connections, or open terminal streams until the daemon refuses
        # them: either way the owner is answered on both listeners and a new
        # tab starts.
        cap = self.listener_cap()
        cases = [(tls, kind) for tls in (False, True) for kind in ("connection", "session")]
        for tls, kind in cases:
            with self.subTest(tls=tls, kind=kind):
                _, refusals = self.fill_with_share_holders(tls, kind, cap)
                if kind == "session":
                    self.assertTrue(refusals, "streams past the share-link holders' share are refused")
                    self.assertEqual(set(refusals), {NO_SESSION_ROOM})
                for listener in (tls, not tls):
                    self.assertTrue(self.owner_answered(listener), f"the owner on the {'TLS' if listener else 'plain'} "
                                                                   "listener")
                self.a_tab_starts()
                self.assertIsNone(self.d.proc.poll(), "the daemon ended")
                for c in self.conns:
                    c.close()
                self.conns = []
        self.assertNotIn("pty spawn failed", self.d.log())

    def test_one_links_holders_leave_room_for_another_links_first_viewer(self):
        # The read-only link's streams open until the daemon refuses them:
        # that link holds the share-link holders' whole share of the
        # listener. The other link's first stream is admitted all the same.
        cap = self.listener_cap()
        for tls in (False, True):
            with self.subTest(tls=tls):
                _, refusals = self.fill_with_share_holders(tls, "session", cap)
                self.assertEqual(set(refusals), {NO_SESSION_ROOM})
                other, refusal = self.share_holder(tls, "session", RW)
                self.assertIsNone(refusal, "the other link's first viewer was refused")
                self.conns.append(other.sock)
                self.assertTrue(self.owner_answered(tls))
                for c in self.conns:
                    c.close()
                self.conns = []

    def test_revoked_share_links_holding_slots_leave_room_for_the_owner(self):
        # Both listeners filled with read-only share-link holders, streams and
        # kept-alive connections; then the share tokens are rotated. The
        # streams close as revoked; the connections hold on with requests
        # that need no credential, and the owner is answered all the same.
        cap = self.listener_cap()
        streams, connections = [], []
        for tls in (False, True):
            streams += self.fill_with_share_holders(tls, "session", cap)[0]
            connections += [(tls, c) for c in self.fill_with_share_holders(tls, "connection", cap)[0]]
        self.assertTrue(streams and connections)
        self.assertEqual(self.d.json("POST", "/tabs/rotate-tokens", tls=True)[0], 200)
        for ws in streams:
            self.assertEqual(ws.close_frame(), REVOKED)
        for _, c in connections:
            self.get(c, "/robots.txt")
        for tls in (False, True):
            self.assertTrue(self.wait_for(lambda: self.owner_answered(tls), "the owner answered", timeout=10))
        self.a_tab_starts()

    def test_a_master_token_reset_frees_the_slots_the_old_token_held(self):
        # The owner's own connections fill the plain listener: only then is a
        # newcomer refused. After a reset of the master token they count as
        # strangers, and a client with the new token gets in.
        cap = self.listener_cap()
        for _ in range(cap):
            c = self.connect(tls=False)
            self.conns.append(c)
            self.assertEqual(self.owner_get(c), b"HTTP/1.1 200 OK")
        self.assertFalse(self.owner_answered(tls=False), "the owner's own connections hold every slot")
        status, doc = self.d.json("POST", "/master-token/reset", tls=True)
        self.assertEqual(status, 200)
        self.d.token = doc["token"]
        self.assertTrue(self.owner_answered(tls=False))
        self.assertTrue(self.owner_answered(tls=True))
        self.a_tab_starts()


if __name__ == "__main__":
    unittest.main()


class BurstsOfTabs(unittest.TestCase):
    """Bursts of tab creations under a low descriptor limit: each creation
    answered "queued" becomes a tab, the rest are refused with the reason,
    and the daemon keeps the room to write its state files."""
    LIMIT = 512
    BURSTS = (8, 40, 40, 40, 40)

    def setUp(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit program here")
        self.d = Daemon(wrapper=(prlimit, f"--nofile={self.LIMIT}:{self.LIMIT}", "--", *HIDE_NFT),
                        env={"QUORVANE_LOG": "info"}).wait_ready()
        self.addCleanup(self.d.stop)

    def post_tab(self):
        try:
            return self.d.json("POST", "/tabs", {}, timeout=30)
        except OSError as e:
            return (0, str(e))

    def test_every_queued_creation_becomes_a_tab_and_state_files_are_still_written(self):
        answers = []
        for size in self.BURSTS:
            with ThreadPoolExecutor(max_workers=size) as pool:
                answers += list(pool.map(lambda _: self.post_tab(), range(size)))
        queued = [a for a in answers if new_tab_id(a)]
        refused = [a for a in answers if a == (503, {"error": "no file descriptors left to start a tab"})]
        self.assertEqual(len(queued) + len(refused), len(answers), [a for a in answers if a not in queued + refused])
        self.assertTrue(refused, "the bursts reach the limit")
        # Every queued answer is a tab to come; none is lost on the way.
        wait_until(lambda: len(self.d.json("GET", "/tabs")[1]["tabs"]) >= 1 + len(queued), 120,
                   f"{1 + len(queued)} tabs", self.d.log)
        self.assertEqual(len(self.d.json("GET", "/tabs")[1]["tabs"]), 1 + len(queued))
        # The reserve held: a graceful stop saves every tab.
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(timeout=60)
        log = self.d.log()
        self.assertNotIn("Too many open files", log)
        self.assertNotIn("was not written", log)
        with open(os.path.join(self.d.home.home, ".local", "quorvane", "tabs.json")) as f:
            self.assertEqual(len(json.load(f)["tabs"]), 1 + len(queued))
