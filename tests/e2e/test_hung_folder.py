"""A tab whose working folder lies on a mount that never answers holds
neither the daemon's start nor its other tabs: the daemon answers, every
saved tab is listed in its place with its id, the tab of the hung folder
starts in the daemon's folder with a warning naming the folder, and a tab
created in that folder holds no other tab's input."""

import os
import unittest

from harness import Daemon, HomeTest, wait_until
from hung_mount import HungMount

# Bounds, never measures: a sanitizer build on a loaded machine.
READY = 90
ANSWER = 60
IDS = ["3d1f6a2e-8b4c-4e7a-9f01-2c3d4e5f6a7b",
       "4e2a7b3f-9c5d-4f8b-a012-3d4e5f6a7b8c",
       "5f3b8c4a-0d6e-4a9c-b123-4e5f6a7b8c9d"]


class HungFolder(HomeTest):
    def setUp(self):
        super().setUp()
        self.mount = HungMount()
        # Runs before the daemons are stopped: the server's end lets go of
        # whatever still waits on the mount.
        self.addCleanup(self.mount.close)
        self.after = os.path.join(self.home.home, "after")
        os.makedirs(self.after)

    def output(self, key):
        status, _, body = self.d.request("GET", f"/tabs/{key}/output", timeout=30)
        return body.decode("utf-8", "replace") if status == 200 else ""

    def echoes(self, key, n):
        """Types a line into the tab and waits for what it prints."""
        self.assertEqual(self.d.request("POST", f"/tabs/{key}/input",
                                        body=f"echo at-$((7000+{n})) $(pwd)\n")[0], 200)
        return wait_until(lambda: next((line for line in self.output(key).splitlines()
                                        if line.startswith(f"at-{7000 + n} ")), None),
                          ANSWER, f"the echo {n} of tab {key}", self.d.log)

    def test_a_hung_folder_holds_neither_the_start_nor_the_other_tabs(self):
        self.home.write_saved_tabs({"tabs": [
            {"id": IDS[0], "name": "Before", "cwd": None},
            {"id": IDS[1], "name": "Hung", "cwd": self.mount.folder},
            {"id": IDS[2], "name": "After", "cwd": self.after},
        ], "active": 0})
        self.d = Daemon(home=self.home, env={"QUORVANE_LOG": "info"})
        self.daemons.append(self.d)
        self.d.wait_ready(READY)
        wait_until(lambda: [t["id"] for t in self.d.json("GET", "/tabs")[1]["tabs"]] == IDS, ANSWER,
                   "every saved tab in its place", self.d.log)
        self.assertEqual(self.echoes(f"by-id/{IDS[2]}", 1), f"at-7001 {self.after}")
        self.assertEqual(self.echoes(f"by-id/{IDS[1]}", 2), f"at-7002 {self.home.home}")
        wait_until(lambda: f"the folder '{self.mount.folder}' of tab 'Hung' did not answer" in self.d.log(),
                   ANSWER, "the warning naming the hung folder", self.d.log)

        # A tab asked for in that folder: the other tabs' input goes on, and
        # the tab comes, in the daemon's folder.
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": self.mount.folder})[0], 200)
        self.echoes(f"by-id/{IDS[0]}", 3)
        wait_until(lambda: len(self.d.json("GET", "/tabs")[1]["tabs"]) == 4, ANSWER, "the new tab", self.d.log)
        self.assertEqual(self.echoes("3", 4), f"at-7004 {self.home.home}")


if __name__ == "__main__":
    unittest.main()
