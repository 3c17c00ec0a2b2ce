"""Descriptor limits: the daemon raises its soft limit to the hard one, keeps
a reserve that a flood of connections cannot take, gives the programs in
its tabs the soft limit it was started with, and lets a client with the
token in when strangers fill a listener."""

import os
import re
import shutil
import socket
import ssl
import unittest

from harness import HIDE_NFT, Daemon, wait_until

SOFT, HARD = 128, 256
# Attempts are bounded; more than the whole limit, so that a listener without
# a cap would run the daemon out of descriptors.
MAX_ATTEMPTS = HARD + 150


class DescriptorLimits(unittest.TestCase):
    def setUp(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit program here")
        self.d = Daemon(wrapper=(prlimit, f"--nofile={SOFT}:{HARD}", "--", *HIDE_NFT),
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

    def owner_get(self, conn):
        conn.sendall(f"GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n\r\n".encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n", 1)[0]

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
        self.assertEqual(self.d.json("POST", "/tabs", {"cwd": self.d.home.root}), (200, {"queued": "new"}))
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


if __name__ == "__main__":
    unittest.main()
