"""Folder looks that hang hold only their own folder: the looks of queued
creations run side by side, so an ordinary creation queued behind many
into hung folders comes within one bound, listed in the place it was asked
for; a stop during a restore of many hung saved folders waits on none of
them, and the ordinary tabs saved after them are listed behind them within
one bound; a way through a link and back ("ok/link/..") is its own folder,
never the one it left; and a look that answers after its bound lets its
mount go at once."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import wait_until
from hung_mount import HungMount
from mount_test import ANSWER, MountTest

# Bounds, never measures: a sanitizer build on a loaded machine. PROMPT is
# well inside what the hung folders would cost one after another (2 s each,
# 20 s for the fewest below), and leaves a loaded machine room beyond the
# one bound they cost side by side.
PROMPT = 10
STOP = 10
UMOUNT = 30
# Unmounts the folder given without detaching it: fails while anything holds
# the mount.
UMOUNT_NOW = "import ctypes, sys; sys.exit(0 if ctypes.CDLL(None).umount2(sys.argv[1].encode(), 0) == 0 else 1)"


class HungLooks(MountTest):
    def setUp(self):
        super().setUp()
        self.mount = HungMount()
        # Runs before the daemons are stopped: the server's end lets go of
        # whatever still waits on the mount.
        self.addCleanup(self.mount.close)
        self.plain = os.path.join(self.home.home, "plain")
        os.makedirs(self.plain)

    def pwd(self, key, n):
        """Where the tab's shell runs, as it says."""
        self.assertEqual(self.d.request("POST", f"/tabs/{key}/input",
                                        body=f"echo at-$((7000+{n})) $(pwd)\n")[0], 200)
        line = wait_until(lambda: next((line for line in self.output(key).splitlines()
                                        if line.startswith(f"at-{7000 + n} ")), None),
                          ANSWER, f"the echo {n} of tab {key}", self.d.log)
        return line.split(" ", 1)[1]

    def saved_ids(self):
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
            return [t["id"] for t in json.load(f)["tabs"]]

    def test_an_ordinary_creation_behind_many_hung_ones_comes_within_one_bound(self):
        self.start_daemon()
        before = self.tab_ids()
        for i in range(10):
            self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": os.path.join(self.mount.path, f"f{i}")})[0],
                             200)
        asked = time.monotonic()
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": self.plain})[0], 200)
        # Listed in the place it was asked for, behind the hung folders'
        # tabs, once their looks' bound has passed: one bound, not one each.
        name = f"Terminal {len(before) + 10}"
        plain = wait_until(lambda: next((t["id"] for t in self.d.json("GET", "/tabs")[1]["tabs"]
                                         if t["name"] == name), None), ANSWER, "the ordinary creation", self.d.log)
        self.assertLess(time.monotonic() - asked, PROMPT, "the ordinary creation waited on the hung folders")
        self.assertEqual(self.pwd(f"by-id/{plain}", 1), self.plain)
        # The hung folders' tabs are listed in front of it, in the order
        # asked.
        ids = self.tab_ids()
        self.assertEqual(len(ids), len(before) + 11)
        self.assertEqual(ids[:len(before)], before)
        self.assertEqual(ids[-1], plain)
        names = [t["name"] for t in self.d.json("GET", "/tabs")[1]["tabs"]]
        self.assertEqual(names[len(before):], [f"Terminal {n}" for n in range(len(before), len(before) + 11)])
        self.assertEqual(self.pwd(f"by-id/{ids[len(before)]}", 2), self.home.home)

    def test_a_stop_waits_on_no_hung_saved_folder_and_the_others_are_listed_within_one_bound(self):
        ids = [f"{n:08x}-0000-4000-8000-{n:012x}" for n in range(1, 43)]
        tabs = [{"id": ids[i], "name": f"Hung {i}", "cwd": os.path.join(self.mount.path, f"f{i}")}
                for i in range(40)]
        tabs += [{"id": ids[40], "name": "After", "cwd": self.plain},
                 {"id": ids[41], "name": "Last", "cwd": self.plain}]
        self.home.write_saved_tabs({"tabs": tabs, "active": 41})
        self.start_daemon()
        ready = time.monotonic()
        wait_until(lambda: set(ids[40:]) <= set(self.tab_ids()), ANSWER, "the ordinary saved tabs", self.d.log)
        self.assertLess(time.monotonic() - ready, PROMPT, "the ordinary saved tabs waited on the hung folders")
        # In the saved order: the hung folders' tabs in front of them.
        self.assertEqual(self.tab_ids(), ids)
        self.assertEqual(self.pwd(f"by-id/{ids[40]}", 1), self.plain)

        # While the mount still hangs, a stop ends within its bound and every
        # saved tab stays saved.
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.assertEqual(sorted(self.saved_ids()), sorted(ids))

    def test_a_stop_early_in_the_restore_of_many_hung_folders_ends_at_once(self):
        # Every saved tab hangs: at the stop none may be back yet, and none is
        # made up in their place.
        ids = [f"{n:08x}-0000-4000-8000-{n:012x}" for n in range(1, 51)]
        tabs = [{"id": ids[i], "name": f"Hung {i}", "cwd": os.path.join(self.mount.path, f"f{i}")}
                for i in range(50)]
        self.home.write_saved_tabs({"tabs": tabs, "active": 0})
        self.start_daemon()
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        # The tabs not back yet stay saved as they were.
        self.assertEqual(sorted(self.saved_ids()), sorted(ids))

    def test_a_way_through_a_link_and_back_is_not_the_folder_it_left(self):
        ok = os.path.join(self.home.home, "ok")
        os.makedirs(ok)
        os.symlink(self.mount.folder, os.path.join(ok, "link"))
        back = os.path.join(ok, "link", "..")
        self.start_daemon()
        before = self.tab_ids()
        # Asked together: each is its own folder.
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": back})[0], 200)
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": ok})[0], 200)
        ids = wait_until(lambda: (lambda ids: ids if len(ids) == len(before) + 2 else None)(self.tab_ids()),
                         ANSWER, "both tabs", self.d.log)
        # Listed in the order asked, whichever answered first.
        through, plain = ids[-2], ids[-1]
        self.assertEqual(self.pwd(f"by-id/{plain}", 1), ok)
        self.assertNotEqual(self.pwd(f"by-id/{through}", 2), ok)
        # The stuck look is no verdict on "ok": a tab asked for there later
        # starts there.
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": ok})[0], 200)
        later = wait_until(lambda: next((i for i in self.tab_ids() if i not in ids), None), ANSWER,
                           "the later tab", self.d.log)
        self.assertEqual(self.pwd(f"by-id/{later}", 3), ok)

    def test_a_look_answered_after_its_bound_lets_the_mount_go(self):
        self.start_daemon()
        before = self.tab_ids()
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": self.mount.folder})[0], 200)
        wait_until(lambda: len(self.tab_ids()) == len(before) + 1, ANSWER, "the tab in the hung folder", self.d.log)
        wait_until(lambda: f"the folder '{self.mount.folder}'" in self.d.log(), ANSWER,
                   "the warning naming the hung folder", self.d.log)
        # The daemon may run in a mount namespace of its own: the mount is
        # let go there (umount without detaching), or not at all.
        # (The umount system call alone: the umount program would look into
        # the mount first, and wait on it.)
        nsenter = shutil.which("nsenter")
        if nsenter is None:
            self.skipTest("no nsenter program on this machine")

        def let_go():
            return subprocess.run([nsenter, "--target", str(self.d.proc.pid), "--mount", sys.executable, "-c",
                                   UMOUNT_NOW, self.mount.path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=ANSWER).returncode == 0

        self.assertFalse(let_go(), "the hung look does not hold the mount: this test would tell nothing")
        # The mount answers now: the look hands the folder over, long after
        # its bound. Nothing holds the mount once that word is let go.
        self.mount.set_mode("answer")
        wait_until(let_go, UMOUNT, "the mount let go", self.d.log, interval=0.2)


if __name__ == "__main__":
    unittest.main()
