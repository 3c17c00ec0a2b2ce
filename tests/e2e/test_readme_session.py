"""The README's first session, run as written against a real daemon: every
command it shows must work, so the page a newcomer starts from stays true.

It runs on a host with a network: a private network namespace with a
non-loopback interface and a default route, so this host's outbound
address is not 127.0.0.1 and a share link that names the wrong address
cannot open by chance. The daemon there keeps its default listeners."""

import os
import re
import subprocess
import time
import unittest
import urllib.parse

from harness import (DEFAULT_PORT, OUTBOUND, Daemon, Home, binary_path, open_link, outbound_address,
                     run_in_namespace, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
SHOWN_BINARY = "build/quorvane-headless"

# Set in the environment of the run inside the namespace.
IN_NAMESPACE = "QV_README_NETNS"


def first_session_commands():
    """The `$ ` lines of the indented block under "## A first session"."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## A first session", 1)[1].split("\n## ", 1)[0]
    return [line.strip()[2:] for line in section.splitlines() if line.startswith("    $ ")]


class ReadmeFirstSession(unittest.TestCase):
    """Runs SessionOnANetworkedHost inside the namespace."""

    def test_on_a_host_with_a_network(self):
        report = run_in_namespace(self, __name__, "SessionOnANetworkedHost", IN_NAMESPACE, HERE)
        self.assertIn("Ran 2 tests", report)
        self.assertNotIn("skipped", report)


@unittest.skipUnless(os.environ.get(IN_NAMESPACE), "run by ReadmeFirstSession inside its network namespace")
class SessionOnANetworkedHost(unittest.TestCase):
    def setUp(self):
        self.assertEqual(outbound_address(), OUTBOUND, "the namespace has no route out")
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.start()

    def start(self):
        self.d = Daemon(home=self.home, default_listeners=True).wait_ready()
        self.addCleanup(self.d.stop)

    def wait_for(self, predicate, timeout, what):
        return wait_until(predicate, timeout, what, self.d.log)

    def run_shown(self, command):
        """Runs one shown command with the test's binary."""
        line = command.replace(SHOWN_BINARY, binary_path())
        proc = subprocess.run(["bash", "-c", line], env=self.home.env(), cwd=self.home.home, capture_output=True,
                              timeout=30)
        self.assertEqual(proc.returncode, 0, f"{command}\n{proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode("utf-8", "replace")

    def test_every_shown_command_works(self):
        commands = first_session_commands()
        self.assertTrue(commands, "no first session found in the README")
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1]["tabs"], 15, "the first tab")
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
                # The plain API listens on loopback only: the link names
                # this host's loopback address, and opens there, before the
                # session closes the tab.
                self.assertEqual(self.viewer_opens(out).hostname, "127.0.0.1")
                if "--ro" in command.split():
                    self.assertRegex(out, r"&ro=1\s*$")
                    seen["share-link --ro"] = out
            seen[verb] = out
        self.assertIn('"tabs"', seen["curl"])
        self.assertEqual(seen["add"], "created tab 1\n")
        self.assertIn("share-link", seen)
        self.assertIn("share-link --ro", seen, "the README shows no read-only link")

    def test_link_names_the_outbound_address_on_all_interfaces(self):
        address = f"0.0.0.0:{DEFAULT_PORT}"
        code, out, err = self.d.cli("settings", "--api-addr", address)
        self.assertEqual(code, 0, err)
        self.assertIn(address, open(os.path.join(self.home.config_dir, "preferences.json")).read())
        self.d.stop()
        self.start()
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1]["tabs"], 15, "the first tab")
        code, out, err = self.d.cli("share-link", "0")
        self.assertEqual(code, 0, err)
        link = self.viewer_opens(out)
        self.assertEqual((link.hostname, link.port), (OUTBOUND, DEFAULT_PORT))

    def viewer_opens(self, shown):
        """Opens the printed link where it points; returns its parts."""
        link = urllib.parse.urlsplit(re.search(r"https?://\S+", shown).group(0))

        def fetch():
            return open_link(link)

        # The new tab's token reaches the published tab list a moment later.
        answer = self.wait_for(fetch, 15, "the viewer page at " + shown.strip())
        self.assertIn("text/html", answer.getheader("content-type", ""))
        return link


if __name__ == "__main__":
    unittest.main()
