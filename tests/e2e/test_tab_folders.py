"""A tab's folder as the list and the saved file show it: its shell's,
whatever wraps the shell (a cut tab runs under bwrap), in one form whatever
form it was asked in, and never a folder removed under the shell, which
keeps the last good one and takes no upload."""

import json
import os
import shutil
import signal
import unittest
import urllib.parse

from harness import Daemon, HomeTest, wait_until

# Bounds, never measures: a loaded machine, a sanitizer build.
READY = 90
ANSWER = 60
STOP = 60


class TabFolders(HomeTest):
    def setUp(self):
        super().setUp()
        self.d = Daemon(home=self.home)
        self.daemons.append(self.d)
        self.d.wait_ready(READY)

    def folder(self, name):
        path = os.path.join(self.home.root, name)
        os.makedirs(path)
        return path

    def tabs(self):
        return self.d.json("GET", "/tabs", timeout=ANSWER)[1]["tabs"]

    def listed_cwd(self, tab_id):
        return next(t.get("cwd") for t in self.tabs() if t["id"] == tab_id)

    def saved_cwd(self, tab_id):
        try:
            with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
                return next((t.get("cwd") for t in json.load(f)["tabs"] if t["id"] == tab_id), "not saved")
        except (OSError, ValueError):
            return "not saved"

    def create(self, cwd):
        """Asks for a tab in `cwd`; the new tab's id once it is listed."""
        before = [t["id"] for t in self.tabs()]
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": cwd}, timeout=ANSWER)[0], 200)
        return wait_until(lambda: next((t["id"] for t in self.tabs() if t["id"] not in before), None), ANSWER,
                          f"the tab asked for in {cwd}", self.d.log)

    def type_line(self, tab_id, line):
        self.assertEqual(self.d.request("POST", f"/tabs/by-id/{tab_id}/input", body=line + "\n",
                                        timeout=ANSWER)[0], 200)

    def follows(self, tab_id, folder):
        """Waits until both the list and the saved file show `folder`."""
        wait_until(lambda: self.listed_cwd(tab_id) == folder and self.saved_cwd(tab_id) == folder, ANSWER,
                   f"tab {tab_id} shown and saved in {folder}", self.d.log)

    def test_a_folder_removed_under_its_shell_is_never_shown_saved_or_made_again(self):
        removed = self.folder("removed")
        kept = self.create(removed)
        self.follows(kept, removed)
        other = self.create(self.folder("other"))
        os.rmdir(removed)
        # A folder whose own name ends as the kernel marks a removed one is
        # a folder like any other. The other tab's shell moves there after
        # the removal: once it is shown and saved there, the pass that read
        # it read the removed folder's shell too.
        named = self.folder("named (deleted)")
        self.type_line(other, f"cd '{named}'")
        self.follows(other, named)
        self.assertEqual(self.listed_cwd(kept), removed)
        self.assertEqual(self.saved_cwd(kept), removed)

        status, _, body = self.d.request("POST", f"/tabs/by-id/{kept}/files?name=" + urllib.parse.quote("x.txt"),
                                         body=b"data", timeout=ANSWER)
        self.assertEqual((status, json.loads(body)), (404, {"error": "inbox path unreadable"}))
        self.assertFalse(os.path.exists(removed))
        self.assertEqual([t for t in os.listdir(self.home.root) if t.startswith("removed")], [])

    @unittest.skipIf(shutil.which("bwrap") is None, "bwrap is not installed")
    def test_a_cut_tabs_shell_is_followed_under_its_wrapper(self):
        first = self.folder("first")
        tab = self.create(first)
        self.follows(tab, first)
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tab}/net", body={"disabled": True},
                                     timeout=ANSWER)[0], 200)
        wait_until(lambda: next(t for t in self.tabs() if t["id"] == tab).get("net_disabled"), ANSWER,
                   "the tab rebuilt cut", self.d.log)
        wait_until(lambda: self.under_bwrap(tab), ANSWER, "the tab's shell under bwrap", self.d.log)
        moved = self.folder("moved")
        self.type_line(tab, f"cd '{moved}'")
        self.follows(tab, moved)
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.assertEqual(self.saved_cwd(tab), moved)

    @staticmethod
    def under_bwrap(tab_id):
        """Whether a bwrap runs with the tab's mark (every program of a tab
        inherits it)."""
        mark = f"_TAB_ID={tab_id}".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() != "bwrap":
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        return True
            except OSError:
                continue
        return False

    def test_a_folder_is_shown_and_saved_in_one_form(self):
        plain = self.folder("plain")
        for asked in (plain + "/", plain + "//", plain + "/."):
            with self.subTest(asked=asked):
                self.follows(self.create(asked), plain)


if __name__ == "__main__":
    unittest.main()
