"""A tab whose working folder lies on a mount that never answers holds
neither the daemon's start nor its other tabs: the daemon answers, every
saved tab is listed in its place with its id, the tab of the hung folder
starts in the daemon's folder with a warning naming the folder, and a tab
created in that folder holds no other tab's input. A folder reached through
a link into such a mount holds only itself, and while the mount hangs a
stop, a kill -9 and the next start never wait on it."""

import json
import os
import signal
import time
import unittest

from harness import wait_until
from hung_mount import HungMount
from mount_test import ANSWER, MountTest

# Bounds, never measures: a sanitizer build on a loaded machine.
STOP = 60
IDS = ["3d1f6a2e-8b4c-4e7a-9f01-2c3d4e5f6a7b",
       "4e2a7b3f-9c5d-4f8b-a012-3d4e5f6a7b8c",
       "5f3b8c4a-0d6e-4a9c-b123-4e5f6a7b8c9d"]


class HungFolder(MountTest):
    def setUp(self):
        super().setUp()
        self.mount = HungMount()
        # Runs before the daemons are stopped: the server's end lets go of
        # whatever still waits on the mount.
        self.addCleanup(self.mount.close)
        self.after = os.path.join(self.home.home, "after")
        os.makedirs(self.after)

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
        self.start_daemon()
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

    def saved_cwd(self, tab_id):
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
            return next(t.get("cwd") for t in json.load(f)["tabs"] if t["id"] == tab_id)

    def test_a_link_into_a_hung_mount_holds_only_its_own_folder_and_never_the_daemon(self):
        link = os.path.join(self.home.home, "work")
        os.symlink(self.mount.folder, link)
        self.start_daemon()
        warned = f"the folder '{link}' of tab"

        # A creation through the link: its tab starts in the daemon's folder.
        hung = self.create(link)
        wait_until(lambda: warned in self.d.log(), ANSWER, "the warning naming the link", self.d.log)
        self.assertEqual(self.echoes(f"by-id/{hung}", 1), f"at-7001 {self.home.home}")

        # Tabs asked for an ordinary folder seconds later start there.
        plain = self.create(self.after)
        self.assertEqual(self.echoes(f"by-id/{plain}", 2), f"at-7002 {self.after}")
        time.sleep(2)
        later = self.create(self.after)
        self.assertEqual(self.echoes(f"by-id/{later}", 3), f"at-7003 {self.after}")

        # A cut rebuilds the tab in its own folder, and the saved list keeps it.
        status, _, answer = self.d.request("POST", f"/tabs/by-id/{plain}/net", body={"disabled": True},
                                           timeout=ANSWER)
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.echoes(f"by-id/{plain}", 4), f"at-7004 {self.after}")

        # With the mount still hanging: a graceful stop ends within its bound
        # and writes the list.
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.assertEqual(self.saved_cwd(plain), self.after)

        # A kill -9 ends a daemon holding a look that never answered at once,
        # and the next start on that home answers.
        self.start_daemon()
        self.create(link)
        wait_until(lambda: warned in self.d.log(), ANSWER, "the warning naming the link", self.d.log)
        self.d.signal(signal.SIGKILL)
        self.d.wait_exit(STOP)
        # The tab of the link keeps its folder in the list, so the restore
        # looks into it again: the tabs after it are listed once that look
        # has had its bound.
        self.start_daemon()
        wait_until(lambda: plain in self.tab_ids(), ANSWER, "the ordinary tab restored", self.d.log)


if __name__ == "__main__":
    unittest.main()
