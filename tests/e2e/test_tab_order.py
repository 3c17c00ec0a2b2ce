"""Tabs are listed in the order they were asked for, and a listed tab's
index never moves: clients name tabs by their index. Creations asked one
after another, pipelined on one connection, and behind creations into a
hung and a slow folder are listed in the order asked; a stop saves that order and the next
start lists the saved tabs in it, a later tab waiting behind an earlier
one's look within its bound, never listed in front of it."""

import json
import os
import signal
import socket
import unittest

from harness import wait_until
from hung_mount import HungMount
from mount_test import ANSWER, MountTest

# Bounds, never measures: a sanitizer build on a loaded machine.
STOP = 60
# Each answer of the slow folder's mount waits this long: its look takes
# longer than the start's first slice, well within its bound.
SLOW = 0.5
PIPELINED = 20


class TabOrder(MountTest):
    def setUp(self):
        super().setUp()
        self.hung = HungMount()
        self.slow = HungMount(mode="answer", delay=SLOW)
        # Run before the daemons are stopped: the servers' ends let go of
        # whatever still waits on the mounts.
        self.addCleanup(self.hung.close)
        self.addCleanup(self.slow.close)
        self.seen = []

    def folders(self, prefix, count):
        made = [os.path.join(self.home.home, f"{prefix}{n}") for n in range(count)]
        for folder in made:
            os.makedirs(folder)
        return made

    def listed(self):
        """The list now; fails when a tab listed before has moved from its
        index (or gone)."""
        tabs = self.d.json("GET", "/tabs", timeout=ANSWER)[1]["tabs"]
        ids = [t["id"] for t in tabs]
        self.assertEqual(ids[:len(self.seen)], self.seen, "a listed tab moved from its index")
        self.seen = ids
        return tabs

    def wait_listed(self, count, what):
        return wait_until(lambda: (lambda tabs: tabs if len(tabs) == count else None)(self.listed()),
                          ANSWER, what, self.d.log)

    def wait_folders(self, folders, first):
        """Waits until the tabs from index `first` on show `folders`."""
        wait_until(lambda: [t["cwd"] for t in self.listed()[first:]] == folders, ANSWER,
                   f"the folders {folders}", self.d.log)

    def create(self, cwd):
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": cwd}, timeout=ANSWER)[0], 200)

    def pipelined(self, folders):
        """Asks for a tab in each folder, all in one write on one connection;
        returns once every answer has come."""
        wire = b"".join(
            (f"POST /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n"
             f"Content-Length: {len(body)}\r\n\r\n").encode() + body
            for body in (json.dumps({"cwd": f}).encode() for f in folders))
        with socket.create_connection((self.d.host, self.d.port), timeout=ANSWER) as sock:
            sock.sendall(wire)
            got = b""
            while got.count(b"HTTP/1.1 ") < len(folders):
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "the connection ended before every answer")
                got += chunk
                self.listed()
        self.assertEqual(got.count(b"HTTP/1.1 200 "), len(folders), got)

    def saved_ids(self):
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
            return [t["id"] for t in json.load(f)["tabs"]]

    def restart(self):
        """Stops the daemon, starts it again on the same home, and follows
        the restore until every saved tab is listed, in the saved order."""
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        saved = self.saved_ids()
        self.start_daemon()
        self.seen = []
        self.wait_listed(len(saved), "every saved tab")
        self.assertEqual(self.seen, saved)
        return saved

    def test_creations_are_listed_in_the_order_asked_across_a_stop_and_restart(self):
        self.start_daemon()
        first = self.wait_listed(1, "the first tab")
        one_by_one = self.folders("one", 5)
        for folder in one_by_one:
            self.create(folder)
            self.listed()
        self.pipelined(self.folders("piped", PIPELINED))
        # Behind a hung folder (listed once its look's bound passes) and a
        # slow one (once its look answers): the ordinary ones wait for them.
        behind = self.folders("behind", 2)
        for folder in [self.hung.folder, self.slow.folder] + behind:
            self.create(folder)
            self.listed()
        asked = one_by_one + [os.path.join(self.home.home, f"piped{n}") for n in range(PIPELINED)] + \
            [self.hung.folder, self.slow.folder] + behind
        tabs = self.wait_listed(len(first) + len(asked), "every tab asked for")
        self.assertEqual([t["name"] for t in tabs[1:]], [f"Terminal {n}" for n in range(1, len(tabs))])
        # (A shell just started may not have entered its folder yet.)
        self.wait_folders(asked, 1)
        listed = self.seen

        # The stop saves the list in its order; the next start lists the
        # saved tabs in it, the hung folder's tab looked into again.
        self.assertEqual(self.restart(), listed)

    def test_a_restore_lists_the_saved_tabs_in_order_behind_a_slow_folder(self):
        plain = self.folders("plain", 4)
        ids = [f"{n:08x}-0000-4000-8000-{n:012x}" for n in range(1, 6)]
        cwds = [plain[0], self.slow.folder] + plain[1:]
        self.home.write_saved_tabs({"tabs": [{"id": i, "name": f"Saved {n}", "cwd": c}
                                             for n, (i, c) in enumerate(zip(ids, cwds))], "active": 0})
        self.start_daemon()
        self.wait_listed(len(ids), "every saved tab")
        self.assertEqual(self.seen, ids)
        self.wait_folders(cwds, 0)


if __name__ == "__main__":
    unittest.main()
