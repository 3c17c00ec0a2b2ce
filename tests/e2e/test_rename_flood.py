"""A flood of renames holds no other tab: a viewer of one tab (a share link
of that tab is enough) sends rename frames in bursts, opening a new stream
after each burst, so that no bound of one connection stops it; another
tab's echo still shows during the flood, and once it is over a rename asked
last shows in the tab list soon after. A daemon that moves the renamed
tab's files and syncs their folder for every rename it applies takes
minutes over such a flood."""

import base64
import json
import os
import threading
import time
import unittest

from harness import wait_until
from test_request_flood import SharedTabFlood, client_frame
from test_ws_stream import raw_request, upgrade_head

# How long the flood lasts. The bounds below are bounds, never measures: a
# sanitizer build on a loaded machine is many times slower than a plain one,
# and still far below a drain that syncs a folder for every rename.
FLOOD_S = 3
BURST = 2000
ECHO_BOUND = 20
LIST_BOUND = 20


def rename_frame(name):
    return client_frame(b"\x08" + json.dumps({"name": name}).encode())


class RenameFlood(SharedTabFlood):
    def flooded_name(self):
        status, body = self.d.json("GET", "/tabs", timeout=30)
        tabs = body["tabs"] if status == 200 else []
        return tabs[1]["name"] if len(tabs) > 1 else None

    def flood(self, stop, bursts):
        """Bursts of renames of the flooded tab, each on a stream of its own,
        until `stop` is set."""
        path = f"/tabs/by-id/{self.FLOODED}/ws?token={self.RW}"
        n = 0
        while not stop.is_set():
            try:
                status, _, _, sock = raw_request(self.d.port, upgrade_head(path, base64.b64encode(os.urandom(16))
                                                                           .decode()))
            except (OSError, ValueError, IndexError):
                continue  # refused or cut before its answer: the next one goes on
            try:
                if status == 101:
                    burst = b"".join(rename_frame(f"flood {n + i}") for i in range(BURST))
                    n += BURST
                    sock.sendall(burst)
                    bursts.append(n)
            except OSError:
                pass  # closed with "try again later": the next stream goes on
            finally:
                sock.close()

    def test_a_reconnecting_rename_flood_holds_no_other_tab(self):
        self.d.request("POST", "/tabs/0/input", body="echo before-$((6*7))\n")
        wait_until(lambda: b"before-42" in self.output(0), 30, "the other tab's first echo", self.d.log)

        stop = threading.Event()
        bursts = []
        flooder = threading.Thread(target=self.flood, args=(stop, bursts))
        flooder.start()
        self.addCleanup(flooder.join)
        self.addCleanup(stop.set)
        # The daemon has taken the flood's first streams whole.
        wait_until(lambda: len(bursts) >= 3, 60, "the flood's first bursts", self.d.log)

        self.assertEqual(self.d.request("POST", "/tabs/0/input", body="echo during-$((6*7))\n")[0], 200)
        wait_until(lambda: b"during-42" in self.output(0), ECHO_BOUND, "the other tab's echo during the flood",
                   self.d.log)
        time.sleep(max(0.0, FLOOD_S - 1))
        stop.set()
        flooder.join(60)
        self.assertFalse(flooder.is_alive(), "the flood did not end")
        self.assertTrue(bursts, "no burst of renames was sent")

        # The name asked last shows soon after the flood, and the other tab
        # still echoes.
        self.assertEqual(self.d.request("POST", "/tabs/1/rename", body=json.dumps({"name": "asked last"}))[0], 200)
        self.d.request("POST", "/tabs/0/input", body="echo after-$((6*7))\n")
        wait_until(lambda: self.flooded_name() == "asked last", LIST_BOUND, "the last name in the tab list", self.d.log)
        wait_until(lambda: b"after-42" in self.output(0), ECHO_BOUND, "the other tab's echo after the flood",
                   self.d.log)
        print(f"{bursts[-1]} renames sent in {len(bursts)} streams")


if __name__ == "__main__":
    unittest.main()
