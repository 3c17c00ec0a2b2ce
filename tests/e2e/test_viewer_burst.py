"""A burst of share-link viewers holds no other client: while 50 viewers
open a tab's stream on the plain listener with its read-only share token at
once, from the start of a few MB of output, and never read, the owner's
requests there are answered as promptly as on the TLS listener in the same
moment. The replays are read, inflated and rendered on the listener's
workers, one after the other; done on the listener's own thread they held
every other request there for seconds while the other listener answered at
once. The same holds for as many viewers each on a link of its own."""

import json
import os
import socket
import threading
import time
import unittest

from harness import DaemonTest, Home
from test_ws_stream import WsClient, upgrade_head
from viewer_clients import Viewer, stream_path, tls_up

STATUS, PREVIEW = 3, 12
VIEWERS = 50
# About 4 MB of output: the whole store a viewer from the start replays.
LINES = 600000
# How long the owner keeps asking once the viewers' requests are out.
WINDOW_S = 3.0
# The owner asks on each listener this often, whether or not its earlier
# requests were answered: a listener held for a while keeps every request
# sent meanwhile waiting, so each of them is late, never one alone.
PERIOD_S = 0.1
# The owner's third slowest answer on the viewers' listener may take this
# long, or this many times as long as on the TLS listener in the same moment
# (the same machine under the same load), whichever is more. One or two late
# answers can be the machine's, on either listener, when it runs many tests
# beside busy loops; a listener whose thread does the viewers' work is late
# again and again: the third slowest was four to six times the other
# listener's beside busy loops, and seconds when every replay ran there.
FLOOR_S = 0.25
TIMES_OTHER = 2.5
LATE_RANK = 3


def late_owner_gets(test):
    """Sends the owner's GET /tabs to the plain listener and to the TLS one
    side by side every PERIOD_S until the window has passed, each without
    waiting for the earlier ones, and waits for every answer; the
    LATE_RANK-th slowest of each (keyed by whether it is the TLS one)."""
    times = {False: [], True: []}
    failed = []
    lock = threading.Lock()

    def ask(on_tls):
        try:
            took = ViewerBurst.owner_get(test, on_tls)
            with lock:
                times[on_tls].append(took)
        except Exception as e:  # noqa: BLE001 - reported below
            with lock:
                failed.append(e)

    askers = []
    start = time.monotonic()
    for k in range(round(WINDOW_S / PERIOD_S)):
        time.sleep(max(0.0, start + k * PERIOD_S - time.monotonic()))
        for on_tls in (False, True):
            t = threading.Thread(target=ask, args=(on_tls,))
            t.start()
            askers.append(t)
    for t in askers:
        t.join()
    test.assertEqual(failed, [])
    return {on_tls: sorted(t, reverse=True)[LATE_RANK - 1] for on_tls, t in times.items()}


def assert_owner_prompt(test, late):
    plain, tls = late[False], late[True]
    test.assertLess(plain, max(FLOOR_S, TIMES_OTHER * tls),
                    f"the owner's third slowest GET /tabs took {plain:.2f} s on the viewers' listener, "
                    f"{tls:.2f} s on the other")


class ViewerBurst(DaemonTest):
    RO = "ro-" + "6" * 29

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        saved = os.path.join(self.home.home, ".local", "quorvane", "tabs.json")
        os.makedirs(os.path.dirname(saved))
        self.tab_id = "3f0c2b9e-8d51-4c1a-9a7e-2b6f4d1e0c11"
        with open(saved, "w") as f:
            json.dump({"tabs": [{"id": self.tab_id, "name": "Terminal", "cwd": None,
                                 "share_token_rw": "rw-" + "5" * 29, "share_token_ro": self.RO}], "active": 0}, f)
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1]["tabs"], timeout=30, what="the saved tab")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")
        done = os.path.join(self.home.root, "printed")
        self.d.request("POST", f"/tabs/by-id/{self.tab_id}/input", body=f"seq 1 {LINES}; touch {done}\r")
        self.wait_for(lambda: os.path.exists(done), timeout=300, what="the tab's output")
        time.sleep(1)  # what the shell printed last reaches the store

    def owner_get(self, tls):
        t0 = time.monotonic()
        status, _, _ = self.d.request("GET", "/tabs", tls=tls, timeout=120)
        self.assertEqual(status, 200)
        return time.monotonic() - t0

    def open_viewer(self, socks, i, together):
        """Connects, then asks for the stream at the same moment as the
        other viewers."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(120)
        s.connect(("127.0.0.1", self.d.port))
        together.wait()
        s.sendall(upgrade_head(f"/tabs/by-id/{self.tab_id}/ws?token={self.RO}&since=0").encode())
        socks[i] = s

    def burst(self):
        """Opens the viewers at once and times the owner on both listeners
        until the window has passed (late_owner_gets)."""
        socks = [None] * VIEWERS
        together = threading.Barrier(VIEWERS, timeout=120)
        openers = [threading.Thread(target=self.open_viewer, args=(socks, i, together)) for i in range(VIEWERS)]
        for t in openers:
            t.start()
        for t in openers:
            t.join()
        self.assertNotIn(None, socks, "a viewer could not connect")
        for s in socks:
            self.addCleanup(s.close)

        late = late_owner_gets(self)

        # The viewers were served: each has its status, and the replays of
        # those the budget had room for start with a preview.
        previews = 0
        for s in socks:
            ws = WsClient(s)
            head = b""
            while b"\r\n\r\n" not in head:
                head += ws.sock.recv(1)
            self.assertIn(b" 101 ", head.split(b"\r\n")[0])
            types = []
            while len(types) < 3:
                try:
                    op, payload = ws.recv()
                except EOFError:
                    break  # the budget made room by closing it
                if op == 2 and payload:
                    types.append(payload[0])
            self.assertEqual(types[0], STATUS)
            previews += PREVIEW in types
        self.assertGreater(previews, 0)
        return late

    def test_owner_answered_beside_a_burst_of_viewers(self):
        assert_owner_prompt(self, self.burst())


class ManyLinksBurst(DaemonTest):
    """As many viewers, each on the read-only link of a tab of its own and
    reading at full speed, opening at once: every link has a lane of its
    own, and the lanes together still render and catch up only a few at a
    time, so the owner is answered as promptly as above. With no bound on
    the lanes together, fifty renders at once held the owner for seconds."""

    LINES = 150000  # about 1 MB a tab

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.ids = [f"5c1a7e30-2b4d-4f6a-8c9e-{i:012d}" for i in range(VIEWERS)]
        self.home.write_saved_tabs({"tabs": [{"id": tab_id, "name": f"t{i}", "cwd": None,
                                              "share_token_rw": f"rw-{i:04d}" + "r" * 28,
                                              "share_token_ro": self.ro(i)}
                                             for i, tab_id in enumerate(self.ids)], "active": 0})
        self.d = self.start_daemon(home=self.home)
        self.wait_for(lambda: len(self.d.json("GET", "/tabs")[1].get("tabs", [])) == VIEWERS, timeout=60,
                      what="the saved tabs")
        self.wait_for(lambda: tls_up(self.d), timeout=30, what="the TLS listener")
        done = os.path.join(self.home.root, "printed")
        for i, tab_id in enumerate(self.ids):
            self.d.request("POST", f"/tabs/by-id/{tab_id}/input", body=f"seq 1 {self.LINES}; touch {done}-{i}\r")
        self.wait_for(lambda: all(os.path.exists(f"{done}-{i}") for i in range(VIEWERS)), timeout=300,
                      what="the tabs' output")
        time.sleep(1)  # what the shells printed last reaches the stores

    @staticmethod
    def ro(i):
        return f"ro-{i:04d}" + "o" * 28

    def test_owner_answered_beside_viewers_of_many_links(self):
        together = threading.Barrier(VIEWERS + 1, timeout=120)
        viewers = [Viewer(self.d.port, stream_path(tab_id, self.ro(i)), together=together)
                   for i, tab_id in enumerate(self.ids)]
        for v in viewers:
            v.start()
            self.addCleanup(v.stop)
        together.wait()
        assert_owner_prompt(self, late_owner_gets(self))


if __name__ == "__main__":
    unittest.main()
