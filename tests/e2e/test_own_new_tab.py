"""A client that creates a tab acts on the tab its own request made, whatever
other clients create meanwhile. Another client asks for a tab in a folder
that does not answer, just before the command asks for its own; that other
tab is listed while the command waits for its own (its folder answers once
the command has asked). `add` still names and reports its own tab, and
`dispatch --new` names its own and types its launch line there; the other
client's tab keeps its default name and gets nothing typed."""

import os
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import new_tab_id, wait_until
from hung_mount import HungMount
from mount_test import ANSWER, MountTest

# What the launch line prints when the shell runs it; the typed line holds
# it only as arithmetic, so its echo never reads as the marker.
LAUNCHER = "echo d1-$((6*7))"
LAUNCHED = "d1-42 go"
ASKED = "API: queueing new tab creation (cwd: {})"


class OwnNewTab(MountTest):
    def setUp(self):
        super().setUp()
        self.hung = HungMount()
        # The other client's folder: it hangs until the command has asked.
        self.held = HungMount()
        # Run before the daemon is stopped: the servers' ends let go of
        # whatever still waits on the mounts.
        self.addCleanup(self.hung.close)
        self.addCleanup(self.held.close)
        self.plain = os.path.join(self.home.home, "plain")
        os.makedirs(self.plain)
        self.start_daemon()
        wait_until(lambda: len(self.tab_ids()) == 1, ANSWER, "the first tab", self.d.log)

    def tabs(self):
        return self.d.json("GET", "/tabs", timeout=ANSWER)[1]["tabs"]

    def tab(self, tab_id):
        """The listed tab with this id, once it is listed."""
        return wait_until(lambda: next((t for t in self.tabs() if t["id"] == tab_id), None), ANSWER,
                          f"the tab {tab_id}", self.d.log)

    def behind_another_client(self, own_folder, *command):
        """Another client asks for a tab in the held folder; then the client
        `command` runs, asking for its own tab in `own_folder`, and once it
        has asked the held folder answers: the other tab comes while the
        command waits for its own. Returns the other tab's id and the
        command's (code, out, err)."""
        other = new_tab_id(self.d.json("POST", "/tabs", body={"cwd": self.held.folder}, timeout=ANSWER))
        self.assertTrue(other, "the answer names the new tab's id")
        asked = ASKED.format(own_folder)
        with ThreadPoolExecutor(max_workers=1) as pool:
            ran = pool.submit(self.d.cli, *command)
            wait_until(lambda: asked in self.d.log() or ran.done(), ANSWER, "the command's creation", self.d.log)
            self.held.set_mode("answer")
            return other, ran.result()

    def test_add_names_and_reports_its_own_tab(self):
        # Its own folder does not answer either: its tab comes at its look's
        # bound, well after the other client's.
        own = os.path.join(self.hung.folder, "own")
        other, (code, out, err) = self.behind_another_client(own, "add", own, "mine1")
        self.assertEqual((code, err), (0, ""), out)
        index = int(re.fullmatch(r"created tab (\d+)\n", out).group(1))
        mine = wait_until(lambda: (lambda tabs: index < len(tabs) and tabs[index]["name"] == "mine1" and tabs[index])(
            self.tabs()), ANSWER, "the name of the tab `add` reported", self.d.log)
        self.assertNotEqual(mine["id"], other, "`add` named and reported the other client's tab")
        self.assertTrue(self.tab(other)["name"].startswith("Terminal "), self.tab(other))

    def test_dispatch_names_and_types_into_its_own_tab(self):
        other, (code, out, err) = self.behind_another_client(
            self.plain, "dispatch", "--new", "--cwd", self.plain, "--name", "d1", "--cmd", LAUNCHER, "go")
        self.assertEqual((code, err), (0, ""), out)
        created = re.match(r"\u2713 created tab (\S+)\n", out).group(1)
        self.assertNotEqual(created, other, "`dispatch` took the other client's tab for its own")
        wait_until(lambda: LAUNCHED in self.output(f"by-id/{created}"), ANSWER, "the launch line run in its tab",
                   self.d.log)
        wait_until(lambda: self.tab(created)["name"] == "d1", ANSWER, "the name of the dispatched tab", self.d.log)
        self.assertEqual(self.tab(created)["cwd"], self.plain)
        self.assertTrue(self.tab(other)["name"].startswith("Terminal "), self.tab(other))
        self.assertNotIn("d1-", self.output(f"by-id/{other}"))


if __name__ == "__main__":
    unittest.main()
