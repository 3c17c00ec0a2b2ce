"""Client commands against the real daemon: typing into a tab, listing,
statistics, creating and closing tabs."""

import json
import os
import re
import socket
import subprocess
import unittest
import urllib.parse

from harness import Daemon, DaemonTest, Home, binary_path, wait_until
from test_ws_stream import exchange, upgrade_head

HEADER = "IDX  ID                                    STATUS                  NAME"


NOT_APPEARED = "add: tab did not appear within 15 s (creation queued?)\n"


class ClientAgainstDaemon(DaemonTest):
    def setUp(self):
        super().setUp()
        # The tab list body is cached for up to 2 s, so the first tab may
        # show up in it a little after start.
        self.wait_for(lambda: len(self.listed()) == 1, timeout=10, what="the first tab in the list")

    def listed(self):
        status, doc = self.d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        return doc["tabs"]

    def screen(self, index):
        status, _, body = self.d.request("GET", f"/tabs/{index}/output")
        return body.decode("utf-8", "replace") if status == 200 else ""

    def test_input_types_into_the_tab_without_a_newline_of_its_own(self):
        code, out, err = self.d.cli("input", "0", "echo qv-$((6*7))")
        self.assertEqual((code, out, err), (0, "sent 16 bytes to tab 0\n", ""))
        code, out, err = self.d.cli("input", "0", "_done\\n")
        self.assertEqual((code, out, err), (0, "sent 6 bytes to tab 0\n", ""))
        # The shell ran the joined line: the arithmetic only appears when run.
        self.wait_for(lambda: "qv-42_done" in self.screen(0), timeout=10, what="the command's output")

    def test_unwritable_standard_output_fails_the_command(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([binary_path(), "tabs"], env=self.d.home.env(), stdout=full,
                                  stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "error: could not write to standard output: No space left on device\n")

    def test_input_to_a_missing_tab(self):
        code, out, err = self.d.cli("input", "7", "x")
        self.assertEqual((code, out, err), (1, "", "input: no tab matches 7\n"))

    def test_tabs_table_json_and_stats(self):
        tab = self.listed()[0]
        code, out, err = self.d.cli("tabs")
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], HEADER)
        self.assertTrue(lines[1].startswith(f"* 0  {tab['id']}  open                    "), lines[1])

        code, out, err = self.d.cli("tabs", "--json")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("[\n  {\n    \""), out[:40])
        self.assertTrue(out.endswith("\n]\n"))
        tabs = json.loads(out)
        self.assertEqual([t["id"] for t in tabs], [tab["id"]])
        self.assertEqual(list(tabs[0]), sorted(tabs[0]))

        code, out, err = self.d.cli("list", "--json")  # not a command-line name
        self.assertEqual(code, 2)

        code, out, err = self.d.cli("stats", tab["id"])
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], f"Tab 0  {tab['name']}  (active)")
        self.assertIn("  Net          on", lines)
        self.assertTrue(any(line.startswith("  Connections  ") for line in lines), out)

    def add(self, *args):
        """Runs `add`; True when it saw the new tab. The command gives up
        after 15 s: on a loaded machine the tab may appear only later, which
        the command reports with its own text."""
        code, out, err = self.d.cli("add", *args)
        if (code, out, err) == (1, "", NOT_APPEARED):
            self.wait_for(lambda: len(self.listed()) == 2, timeout=30, what="the new tab in the list")
            return False
        self.assertEqual((code, out, err), (0, "created tab 1\n", ""))
        return True

    def test_add_then_close(self):
        self.add("/tmp")
        self.wait_for(lambda: len(self.listed()) == 2, timeout=10, what="the new tab in the list")
        tabs = self.listed()
        self.assertEqual(len(tabs), 2)
        self.assertEqual(tabs[1]["cwd"], "/tmp")
        code, out, err = self.d.cli("close", "1")
        self.assertEqual((code, out, err), (0, "closed tab 1\n", ""))
        self.wait_for(lambda: len(self.listed()) == 1, timeout=10, what="the tab to close")

    def test_add_names_the_new_tab(self):
        if not self.add("/tmp", "build"):
            self.skipTest("the daemon listed the new tab only after the command's 15 s")
        self.wait_for(lambda: [t["name"] for t in self.listed()][-1:] == ["build"], timeout=10,
                      what="the new tab's name")

    def test_share_link_ignores_an_api_listen_that_is_no_file(self):
        # Planted at api.listen: each is ignored as a garbled file is, at
        # once (never waited on for a writer, never read without end).
        listen = os.path.join(self.d.home.state_dir, "api.listen")
        for planted, plant in (("a link to /dev/zero", lambda: os.symlink("/dev/zero", listen)),
                               ("a FIFO", lambda: os.mkfifo(listen, 0o600))):
            with self.subTest(planted=planted):
                os.unlink(listen)
                plant()
                code, out, err = self.d.cli("share-link", "0", timeout=60)
                self.assertEqual(code, 0, err)
                self.assertRegex(out, r"^http://127\.0\.0\.1:%d/tabs/by-id/\S+/view\?token=" % self.d.port)


class TabIdsOfAnyText(unittest.TestCase):
    """A saved id with a blank and a "/" (a hand-edited tabs.json) is one
    encoded path segment in every request the client builds, and the daemon
    reads it back wherever a path names a tab by its id."""

    TAB_ID = "hand made/tab 1"
    RO_TOKEN = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"

    def setUp(self):
        home = Home()
        self.addCleanup(home.cleanup)
        home.write_saved_tabs({"tabs": [{"id": self.TAB_ID, "name": "odd", "cwd": home.root,
                                         "share_token_ro": self.RO_TOKEN}], "active": 0})
        self.d = Daemon(home=home).wait_ready()
        self.addCleanup(self.d.stop)
        self.tab = wait_until(lambda: (self.d.json("GET", "/tabs")[1] or {}).get("tabs"), 30, "the saved tab",
                              self.d.log)[0]
        self.assertEqual(self.tab["id"], self.TAB_ID)

    def test_commands_and_routes_find_the_tab(self):
        for args, want in ((("limit", "0", "--cpu", "50"), "limits set for tab 0: cpu=50%"),
                           (("limit", "0", "--clear"), "limits cleared for tab 0"),
                           (("lock", "0"), ""), (("unlock", "0"), "")):
            with self.subTest(command=args):
                code, out, err = self.d.cli(*args)
                self.assertEqual(code, 0, out + err)
                self.assertIn(want, out)
        encoded = urllib.parse.quote(self.TAB_ID, safe="")
        # A share token is checked against the tab the encoded id names.
        status, _, _ = self.d.request("GET", f"/tabs/by-id/{encoded}/output?token={self.RO_TOKEN}", token=False)
        self.assertEqual(status, 200)
        # And so is the stream's path.
        sock = socket.create_connection(("127.0.0.1", self.d.port), timeout=60)
        try:
            query = f"token={urllib.parse.quote(self.d.token)}"
            status, _, _ = exchange(sock, upgrade_head(f"/tabs/by-id/{encoded}/ws?{query}"))
            self.assertEqual(status, 101)
        finally:
            sock.close()


if __name__ == "__main__":
    unittest.main()
