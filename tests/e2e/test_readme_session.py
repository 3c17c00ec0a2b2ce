"""The README's first session, run as written against a real daemon: every
command it shows must work, so the page a newcomer starts from stays true."""

import os
import re
import subprocess
import time
import unittest
import urllib.parse

from harness import DaemonTest, binary_path

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SHOWN_BINARY = "build/quorvane-headless"
SHOWN_ADDRESS = "127.0.0.1:7890"


def first_session_commands():
    """The `$ ` lines of the indented block under "## A first session"."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## A first session", 1)[1].split("\n## ", 1)[0]
    return [line.strip()[2:] for line in section.splitlines() if line.startswith("    $ ")]


class ReadmeFirstSession(DaemonTest):
    def run_shown(self, command):
        """Runs one shown command with the test's binary and daemon address
        in place of the ones a reader has."""
        line = command.replace(SHOWN_BINARY, binary_path()).replace(SHOWN_ADDRESS, f"127.0.0.1:{self.d.port}")
        proc = subprocess.run(["bash", "-c", line], env=self.d.home.env(), cwd=self.d.home.home,
                              capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0, f"{command}\n{proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode("utf-8", "replace")

    def test_every_shown_command_works(self):
        commands = first_session_commands()
        self.assertTrue(commands, "no first session found in the README")
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1]["tabs"], timeout=15, what="the first tab")
        seen = {}
        for command in commands:
            verb = command.split()[1] if command.startswith(SHOWN_BINARY) else command.split()[0]
            out = self.run_shown(command)
            if verb == "output":
                # The shell echoes a moment after the keys arrive.
                deadline = time.monotonic() + 15
                while "\nhello" not in out and time.monotonic() < deadline:
                    time.sleep(0.2)
                    out = self.run_shown(command)
                self.assertIn("\nhello", out)
            if verb == "share-link":
                # The link must open the viewer before the session closes
                # the tab (asked of the test's own listener).
                self.assert_viewer_opens(out)
                if "--ro" in command.split():
                    self.assertRegex(out, r"&ro=1\s*$")
                    seen["share-link --ro"] = out
            seen[verb] = out
        self.assertIn('"tabs"', seen["curl"])
        self.assertEqual(seen["add"], "created tab 1\n")
        self.assertIn("share-link", seen)
        self.assertIn("share-link --ro", seen, "the README shows no read-only link")

    def assert_viewer_opens(self, shown):
        link = urllib.parse.urlsplit(re.search(r"https?://\S+", shown).group(0))
        # The new tab's token reaches the published tab list a moment later.
        answer = self.wait_for(lambda: (lambda r: r if r[0] == 200 else None)(
            self.d.request("GET", f"{link.path}?{link.query}", token=False)), timeout=15, what="the viewer page")
        self.assertIn("text/html", answer[1].get("content-type", ""))


if __name__ == "__main__":
    unittest.main()
