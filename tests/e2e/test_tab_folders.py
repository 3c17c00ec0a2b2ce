"""A tab's folder as the list and the saved file show it: its shell's,
whatever wraps the shell (a cut tab runs under bwrap), and never a wrapper's
while it starts the shell, so the tab keeps its folder through rebuilds
however quickly they follow one another; in one form whatever form it was
asked in; and never a folder removed under the shell (by this system or by
the server of the mount it lies on), which keeps the last good one and takes
no upload."""

import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest
import urllib.parse

from harness import Daemon, HomeTest, new_tab_id, read_text, wait_until
from hung_mount import HungMount

# Bounds, never measures: a loaded machine, a sanitizer build.
READY = 90
ANSWER = 60
STOP = 60

# The tabs' reaper as processes list it (its name cut to 15 bytes).
REAPER_COMM = "quorvane-tab-reaper"[:15]

# Quick rebuilds: rounds of network toggles, each toggle answered before the
# next is sent, half of them at once and the others after a pause drawn from
# PACE (seconds). A rebuild that reads the tab's folder while a wrapper is
# still starting the shell of the rebuild before is rare; enough rounds meet
# one.
ROUNDS = 16
TOGGLES = 12
PACE = (0.0, 0.4)


def bwrap_refusal():
    """None when bwrap can put a program in a network namespace of its own
    here (as a cut tab runs), else why it cannot."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        return "bwrap is not installed"
    true = shutil.which("true") or "/bin/true"
    try:
        probe = subprocess.run([bwrap, "--dev-bind", "/", "/", "--unshare-net", "--", true], capture_output=True,
                               timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"bwrap: {e}"
    if probe.returncode == 0:
        return None
    return "bwrap cannot make a network namespace here: " + probe.stderr.decode(errors="replace").strip()


BWRAP_REFUSAL = bwrap_refusal()


class TabFolderTest(HomeTest):
    """self.d: a ready daemon on a fresh home; the tab list and the saved
    list as a client and a restart see them."""

    def setUp(self):
        super().setUp()
        self.start_daemon(self.daemon_wrapper())

    def daemon_wrapper(self):
        """Words run in front of the first daemon; empty: the harness's."""
        return ()

    def start_daemon(self, wrapper=()):
        """A ready daemon on the home, run by `wrapper` (the harness's
        default when empty)."""
        self.d = Daemon(home=self.home, wrapper=wrapper)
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

    def shells_folder(self, tab_id, note):
        """Where the tab's shell is, as the shell itself says."""
        said = os.path.join(self.home.root, f"pwd-{note}")
        self.type_line(tab_id, f"pwd > '{said}.part' && mv '{said}.part' '{said}'")
        return wait_until(lambda: read_text(said).strip(), ANSWER, f"the shell of tab {tab_id} saying its folder",
                          self.d.log)

    @staticmethod
    def tab_shells(tab_id):
        """The folders of the tab's processes that are no wrapper nor its
        reaper (every program of a tab inherits its mark), as their cwd links
        read."""
        mark = f"_TAB_ID={tab_id}".encode()
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() in ("bwrap", "setpriv", "quorvane-stage", REAPER_COMM):
                        continue
                out.append(os.readlink(f"/proc/{pid}/cwd"))
            except OSError:
                continue
        return out


class TabFolders(TabFolderTest):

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

    @unittest.skipIf(BWRAP_REFUSAL, BWRAP_REFUSAL or "")
    def test_a_tab_keeps_its_folder_through_quick_network_toggles(self):
        work = self.folder("work")
        tab = self.create(self.folder("start"))
        self.type_line(tab, f"cd '{work}'")
        self.follows(tab, work)
        pace = random.Random(5)
        for n in range(ROUNDS):
            for i in range(TOGGLES):
                status, _, answer = self.d.request("POST", f"/tabs/by-id/{tab}/net", body={"disabled": i % 2 == 0},
                                                   timeout=ANSWER)
                self.assertEqual(status, 200, answer)
                time.sleep(pace.choice((pace.uniform(0.0, 0.05), pace.uniform(*PACE))))
            with self.subTest(round=n):
                self.assertEqual(self.shells_folder(tab, n), work)
                self.assertEqual(self.listed_cwd(tab), work)
                self.assertEqual(self.saved_cwd(tab), work)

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

    def test_a_new_tab_starts_where_the_front_shell_has_just_moved(self):
        front = wait_until(lambda: next((t["id"] for t in self.tabs() if t.get("active")), None), ANSWER,
                           "the front tab", self.d.log)
        start = self.folder("start")
        self.type_line(front, f"cd '{start}'")
        self.follows(front, start)
        for name in ("one", "two"):
            with self.subTest(moved=name):
                moved = self.folder(name)
                # Made by the shell once the cd is done: the daemon is not
                # waited for, so its watch has most likely not looked at the
                # new folder yet.
                done = os.path.join(self.home.root, f"cd-{name}")
                self.type_line(front, f"cd '{moved}' && : > '{done}'")
                wait_until(lambda: os.path.exists(done), ANSWER, f"the front shell in {moved}", self.d.log)
                tab = new_tab_id(self.d.json("POST", "/tabs", body={}, timeout=ANSWER))
                self.assertTrue(tab, "the answer names the new tab's id")
                listed = wait_until(lambda: next((t for t in self.tabs() if t["id"] == tab), None), ANSWER,
                                    f"the new tab {tab}", self.d.log)
                self.assertEqual(listed.get("cwd"), moved)
                self.assertEqual(self.shells_folder(tab, name), moved)

    def test_a_folder_is_shown_and_saved_in_one_form(self):
        plain = self.folder("plain")
        for asked in (plain + "/", plain + "//", plain + "/."):
            with self.subTest(asked=asked):
                self.follows(self.create(asked), plain)


class FolderRemovedOnItsServer(TabFolderTest):
    """A tab's folder on a mount whose server removed it: the kernel learns
    of it at the next lookup there and marks the folder removed, though the
    folder itself may still answer as one."""

    def setUp(self):
        # Mounted before the daemon starts: it may run in a mount namespace
        # of its own, which sees only the mounts made before.
        self.mount = HungMount(mode="answer")
        self.addCleanup(self.mount.close)
        super().setUp()

    def test_a_folder_removed_by_its_server_is_never_shown_or_saved(self):
        gone = os.path.join(self.mount.folder, "gone")
        os.mkdir(gone)
        kept = self.create(gone)
        self.follows(kept, gone)
        other = self.create(self.folder("other"))
        os.rmdir(os.path.join(self.mount.backing, "gone"))
        self.assertFalse(os.path.exists(gone))
        self.assertIn(gone + " (deleted)", self.tab_shells(kept))
        # Folders whose own names end as the kernel marks a removed one, on
        # that mount too, are folders like any other. Once the other tab is
        # shown and saved in the second, the removed folder's shell was read,
        # and its folder looked into, in passes before.
        for name in ("named (deleted)", "again (deleted)"):
            named = os.path.join(self.mount.folder, name)
            os.mkdir(named)
            self.type_line(other, f"cd '{named}'")
            self.follows(other, named)
        self.assertEqual(self.listed_cwd(kept), gone)
        self.assertEqual(self.saved_cwd(kept), gone)


if __name__ == "__main__":
    unittest.main()
