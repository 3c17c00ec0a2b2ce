"""A base for the tests of tabs whose folders lie on the test mount
(hung_mount.py): a fresh home, one daemon at a time, and a look at the
processes the daemon starts."""

from harness import Daemon, HomeTest, wait_until

# Bounds, never measures: a sanitizer build on a loaded machine.
READY = 90
ANSWER = 60


class MountTest(HomeTest):
    """self.d is the daemon last started on self.home (with the info log)."""

    def start_daemon(self):
        self.d = Daemon(home=self.home, env={"QUORVANE_LOG": "info"})
        self.daemons.append(self.d)
        self.d.wait_ready(READY)

    def tab_ids(self):
        return [t["id"] for t in self.d.json("GET", "/tabs")[1]["tabs"]]

    def create(self, cwd):
        """Asks for a tab in `cwd`; the new tab's id once it is listed."""
        before = self.tab_ids()
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": cwd})[0], 200)
        return wait_until(lambda: next((i for i in self.tab_ids() if i not in before), None), ANSWER,
                          f"the tab asked for in {cwd}", self.d.log)

    def output(self, key):
        status, _, body = self.d.request("GET", f"/tabs/{key}/output", timeout=30)
        return body.decode("utf-8", "replace") if status == 200 else ""
