"""Descriptor limits: the daemon raises its soft limit to the hard one, keeps
a reserve that a flood of connections cannot take, and gives the programs
in its tabs the soft limit it was started with."""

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

    def tls_connect(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", self.d.tls_port), timeout=3)
        try:
            return ctx.wrap_socket(raw)
        except BaseException:
            raw.close()
            raise

    def wait_for(self, predicate, what, timeout=10):
        return wait_until(predicate, timeout, what, self.d.log)

    def test_a_tls_flood_leaves_tabs_and_the_plain_listener(self):
        self.wait_for(lambda: f"open file limit {HARD} (started with {SOFT}, hard {HARD})" in self.d.log(),
                      "the raised limit in the log")
        found = self.wait_for(lambda: re.search(r"each listener takes at most (\d+) connections", self.d.log()),
                              "the listeners' cap in the log")
        cap = int(found.group(1))
        self.assertLess(cap, HARD // 2)
        self.wait_for(lambda: "API: TLS listening on" in self.d.log(), "the TLS listener")

        # Idle TLS connections until the listener refuses three in a row.
        refused = 0
        for _ in range(MAX_ATTEMPTS):
            try:
                self.conns.append(self.tls_connect())
                refused = 0
            except (OSError, ssl.SSLError):
                refused += 1
                if refused == 3:
                    break
        self.assertEqual(refused, 3, f"{len(self.conns)} connections and never refused")
        self.assertEqual(len(self.conns), cap)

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


if __name__ == "__main__":
    unittest.main()
