"""One client's flood of small requests holds no other tab, nor the daemon:
a viewer of one tab (a share link of that tab is enough) sends, in one
write, a great many pairs of a one-byte keystroke and an activation of its
tab; another tab's echo still shows soon after, and the daemon's memory
comes back once the flood is over."""

import base64
import os
import struct
import threading
import time
import unittest

from harness import Daemon, HomeTest, rss_bytes, sanitized, wait_until
from test_ws_stream import WsClient, client_frame, raw_request, upgrade_head

# Enough pairs that a daemon whose pass walks every queued request, or
# whose requests of one tab each close a batch, takes minutes over them.
PAIRS = 200_000
# Bounds, never measures: a sanitizer build on a loaded machine is many
# times slower than a plain one on an idle machine, and still far below a
# drain whose cost grows with the square of the flood.
ECHO_BOUND = 20
# What the daemon may keep above its size before the flood once it is over.
MEMORY_SLACK = 64 * 1024 * 1024
MEMORY_BOUND = 60


class RequestFlood(HomeTest):
    RW = "rw-" + "7" * 29
    RO = "ro-" + "8" * 29
    FLOODED = "5b0f3c1e-2a47-4d8e-9c61-7e3a5f2b9d40"

    def setUp(self):
        super().setUp()
        self.home.write_saved_tabs({"tabs": [
            {"id": "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "name": "Other", "cwd": None},
            {"id": self.FLOODED, "name": "Flooded", "cwd": None,
             "share_token_rw": self.RW, "share_token_ro": self.RO},
        ], "active": 0})
        self.d = Daemon(home=self.home).wait_ready()
        self.daemons.append(self.d)
        wait_until(lambda: len(self.d.json("GET", "/tabs")[1]["tabs"]) == 2, 20, "the saved tabs", self.d.log)

    def output(self, index):
        status, _, body = self.d.request("GET", f"/tabs/{index}/output", timeout=30)
        return body if status == 200 else b""

    def test_a_viewers_flood_holds_no_other_tab(self):
        # The shell of the other tab answers before the flood.
        self.d.request("POST", "/tabs/0/input", body="echo before-$((6*7))\n")
        wait_until(lambda: b"before-42" in self.output(0), 30, "the other tab's first echo", self.d.log)
        before = rss_bytes(self.d.proc.pid)

        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = raw_request(self.d.port, upgrade_head(f"/tabs/by-id/{self.FLOODED}/ws?token={self.RW}",
                                                                      key))
        self.assertEqual(status, 101)
        viewer = WsClient(sock, rest)
        flood = (client_frame(b"\x01x") + client_frame(b"\x07")) * PAIRS

        def send_flood():
            try:
                sock.sendall(flood)
            except OSError:
                pass  # the daemon closed the stream (try again later): it read enough
        sender = threading.Thread(target=send_flood)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(sock.close)
        # The flood has reached the daemon once its keys show in their tab.
        wait_until(lambda: b"xxxx" in self.output(1), 60, "the flood's first keys", self.d.log)

        asked = time.monotonic()
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body="echo after-$((6*7))\n")[0], 200)
        wait_until(lambda: b"after-42" in self.output(0), ECHO_BOUND, "the other tab's echo during the flood",
                   self.d.log)
        echoed = time.monotonic() - asked

        # The stream is either still open or closed with "try again later".
        sender.join(120)
        self.assertFalse(sender.is_alive(), "the daemon stopped reading the flood")
        sock.settimeout(2)
        try:
            code = viewer.close_frame(timeout=2)
        except (OSError, EOFError):
            code = None  # open and quiet, or its close already read past
        if code is not None:
            self.assertEqual(code[0], 1013, code)

        # Once the flood is over the daemon's memory comes back (judged in the
        # plain build: a sanitizer's quarantine keeps what was freed).
        self.d.request("POST", "/tabs/0/input", body="echo done-$((6*7))\n")
        wait_until(lambda: b"done-42" in self.output(0), 60, "the other tab's echo after the flood", self.d.log)
        if not sanitized(self.d.proc.pid):
            wait_until(lambda: rss_bytes(self.d.proc.pid) < before + MEMORY_SLACK, MEMORY_BOUND,
                       f"the daemon's memory back near {before >> 20} MiB", self.d.log, interval=0.5)
        print(f"close {code}; echo during the flood after {echoed:.2f} s; RSS {before >> 20} MiB before, "
              f"{rss_bytes(self.d.proc.pid) >> 20} MiB after")


if __name__ == "__main__":
    unittest.main()
