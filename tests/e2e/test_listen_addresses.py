"""A daemon whose plain listener binds any address keeps its command line:
client commands, a tab's program (through the API variables it is handed)
and the share link all reach it there.

It runs on a host with a network: a private network namespace with an
interface out (192.0.2.2) and a default route, so that a specific address,
loopback addresses other than 127.0.0.1 and all interfaces can be told
apart, and a link naming the wrong address cannot open by chance."""

import os
import re
import socket
import unittest
import urllib.parse

from harness import (OUTBOUND, Daemon, Home, binary_path, open_link, outbound_address, read_text, run_in_namespace,
                     wait_until)

# Set in the environment of the run inside the namespace.
IN_NAMESPACE = "QV_LISTEN_NETNS"
# The listen addresses tried, the host each one's share link names, and
# whether a client on this host reaches it over loopback (so that `logs`,
# for loopback callers only, answers it). A listener on [::] takes IPv4 as
# well: a client on 127.0.0.1 arrives there as ::ffff:127.0.0.1.
ADDRESSES = (
    (OUTBOUND, OUTBOUND, False),
    ("127.0.0.2", "127.0.0.2", True),
    ("::1", "::1", True),
    ("127.0.0.1", "127.0.0.1", True),
    ("0.0.0.0", OUTBOUND, True),
    ("::", OUTBOUND, True),
)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


class ListenAddresses(unittest.TestCase):
    """Runs EveryListenAddress inside the namespace."""

    def test_on_a_host_with_a_network(self):
        here = os.path.dirname(os.path.abspath(__file__))
        report = run_in_namespace(self, __name__, "EveryListenAddress", IN_NAMESPACE, here)
        self.assertIn("Ran 2 tests", report)


@unittest.skipUnless(os.environ.get(IN_NAMESPACE), "run by ListenAddresses inside its network namespace")
class EveryListenAddress(unittest.TestCase):
    def setUp(self):
        self.assertEqual(outbound_address(), OUTBOUND, "the namespace has no route out")

    def start(self, listen):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        d = Daemon(home=self.home, listen=listen).wait_ready()
        self.addCleanup(d.stop)
        wait_until(lambda: d.json("GET", "/tabs")[1]["tabs"], 15, "the first tab", d.log)
        return d

    def test_clients_tabs_and_links_reach_the_listener(self):
        for listen, link_host, loopback in ADDRESSES:
            with self.subTest(listen=listen):
                if ":" in listen and not has_ipv6_loopback():
                    continue  # IPv6 is off here
                d = self.start(listen)
                with open(os.path.join(self.home.state_dir, "api.url")) as f:
                    self.assertEqual(f.read(), d.url)
                code, _, err = d.cli("tabs")
                self.assertEqual(code, 0, err)
                code, out, err = d.cli("logs")
                self.assertEqual(code == 0, loopback, out + err)
                self.assert_tab_program_reaches_the_api(d)
                self.assertEqual(self.link_host(d), link_host)
                d.stop()

    def test_link_follows_the_running_listener_until_a_restart(self):
        d = self.start("127.0.0.1")
        code, _, err = d.cli("settings", "--api-addr", f"0.0.0.0:{d.port}")
        self.assertEqual(code, 0, err)
        # Saved, not yet bound: the link still names where the viewer answers.
        self.assertEqual(self.link_host(d), "127.0.0.1")
        # A garbled api.listen is ignored as a missing one is.
        with open(os.path.join(self.home.state_dir, "api.listen"), "w") as f:
            f.write(f"not an address:{d.port}")
        self.assertEqual(self.link_host(d), "127.0.0.1")

    def assert_tab_program_reaches_the_api(self, d):
        """A client command run by the tab's shell finds the daemon through
        the API variables the tab was given."""
        done = os.path.join(self.home.root, f"tab-client-{d.port}")
        line = f"'{binary_path()}' tabs > {done}.out 2>&1; echo $? > {done}\n"
        self.assertEqual(d.request("POST", "/tabs/0/input", line)[0], 200)
        status = wait_until(lambda: read_text(done).endswith("\n") and read_text(done), 30, "the tab's client", d.log)
        self.assertEqual(status, "0\n", read_text(done + ".out"))

    def link_host(self, d):
        """Prints a share link for tab 0, opens it where it points and
        returns its host."""
        code, out, err = d.cli("share-link", "0")
        self.assertEqual(code, 0, err)
        link = urllib.parse.urlsplit(re.search(r"https?://\S+", out).group(0))
        self.assertEqual(link.port, d.port)

        def fetch():
            return open_link(link)

        answer = wait_until(fetch, 15, "the viewer page at " + out.strip(), d.log)
        self.assertIn("text/html", answer.getheader("content-type", ""))
        return link.hostname


if __name__ == "__main__":
    unittest.main()
