"""A tab's folder is entered by the tab's own process once it runs on its
own, never by the daemon nor by anything the daemon waits for. A folder that
answers its look and then stops holds only its tab: the creation is
accepted, the other tabs echo, a stop, a kill -9 and the next start (a
restore of that tab among them) never wait on it, and the tab gets its
folder once the mount answers again. A slow folder delays only its own tab,
at its creation and at its rebuild. A tab that starts in the daemon's folder
only because its own did not answer keeps the folder it asked for in the
saved list and in what it reports, until its shell moves on by itself."""

import json
import os
import signal
import threading
import time
import unittest

from harness import Daemon, HomeTest, wait_until
from hung_mount import LOOK_COMM, HungMount

# Bounds, never measures: a loaded machine, a sanitizer build.
READY = 90
ANSWER = 60
STOP = 60


class EchoGate:
    """Holds each request at a mount in the gate mode until another tab has
    echoed a line typed after the request arrived, then lets it through: the
    folder answers only once the daemon has served another tab while it
    waited. A daemon that waited on the folder itself never shows that echo,
    and its request is never let through. As a context it stops at its end,
    raising its own failure first (whatever else failed followed from it)."""

    def __init__(self, test, mount, key):
        self.test = test
        self.mount = mount
        self.key = key
        self.let_through = []  # (number, asker's thread id, its name), in arrival order
        self.failure = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(2 * ANSWER)
        if self.failure:
            raise AssertionError(self.failure)
        return False

    def looks(self):
        """How many requests of the daemon's folder looks were let through."""
        return sum(1 for _, _, name in self.let_through if name == LOOK_COMM)

    def run(self):
        n = 100
        try:
            while not self.done.is_set():
                waiting = self.mount.arrivals()[len(self.let_through):]
                if not waiting:
                    self.done.wait(0.01)
                    continue
                try:
                    self.test.echo(self.key, n)
                except Exception as e:  # told by __exit__
                    self.failure = (f"the folder held {[f'{name} ({asker})' for _, asker, name in waiting]} "
                                    f"and another tab's echo typed meanwhile never showed: {e}")
                    return
                n += 1
                # Counted before its asker can hear it.
                self.let_through += waiting
                self.mount.release(waiting[-1][0])
        except Exception as e:  # told by __exit__
            self.failure = f"the gate could not go on with the mount: {e!r}"


class FolderStage(HomeTest):
    def setUp(self):
        super().setUp()
        self.after = os.path.join(self.home.home, "after")
        os.makedirs(self.after)
        self.d = None

    def mount(self, mode):
        m = HungMount(mode=mode)
        # Runs before the daemons are stopped: the server's end lets go of
        # whatever still waits on the mount.
        self.addCleanup(m.close)
        return m

    def start_daemon(self):
        self.d = Daemon(home=self.home, env={"QUORVANE_LOG": "info"})
        self.daemons.append(self.d)
        self.d.wait_ready(READY)
        return self.d

    def tabs(self):
        return self.d.json("GET", "/tabs", timeout=ANSWER)[1]["tabs"]

    def tab_ids(self):
        return [t["id"] for t in self.tabs()]

    def listed_cwd(self, tab_id):
        return next(t.get("cwd") for t in self.tabs() if t["id"] == tab_id)

    def saved_cwd(self, tab_id):
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
            return next((t.get("cwd") for t in json.load(f)["tabs"] if t["id"] == tab_id), "not saved")

    def create(self, cwd):
        """Asks for a tab in `cwd`; the new tab's id once it is listed."""
        before = self.tab_ids()
        self.assertEqual(self.d.request("POST", "/tabs", body={"cwd": cwd}, timeout=ANSWER)[0], 200)
        return wait_until(lambda: next((i for i in self.tab_ids() if i not in before), None), ANSWER,
                          f"the tab asked for in {cwd}", self.d.log)

    def output(self, key, timeout=ANSWER):
        status, _, body = self.d.request("GET", f"/tabs/{key}/output", timeout=timeout)
        return body.decode("utf-8", "replace") if status == 200 else ""

    def echo(self, key, n, bound=ANSWER):
        """Types a line into the tab; what it prints (its folder) once it
        shows, within `bound` seconds."""
        self.assertEqual(self.d.request("POST", f"/tabs/{key}/input", body=f"echo at-$((7000+{n})) $(pwd)\n",
                                        timeout=bound)[0], 200)
        line = wait_until(lambda: next((x for x in self.output(key, bound).splitlines()
                                        if x.startswith(f"at-{7000 + n} ")), None),
                          bound, f"the echo {n} of tab {key}", self.d.log, interval=0.02)
        return line[len(f"at-{7000 + n} "):]

    def test_a_folder_that_answers_its_look_and_then_stops_holds_only_its_tab(self):
        m = self.mount("looks")
        self.start_daemon()
        first = self.tab_ids()[0]

        # The creation is accepted and listed; the other tab goes on echoing.
        # The folder holds all but its looks until the end, when the test
        # lets it answer: a daemon that waited on it would never echo, so the
        # echoes are given the bound of any answer, not a shorter one.
        held = self.create(m.folder)
        for n in range(3):
            self.assertEqual(self.echo(f"by-id/{first}", n), self.home.home)
        self.assertEqual(self.listed_cwd(held), m.folder)

        # A stop ends within its bound, and the list keeps the tab's folder.
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.assertEqual(self.saved_cwd(held), m.folder)

        # A kill -9 ends a daemon whose new tab waits on its folder (a start
        # with no such tab saved: a saved one's inbox is swept at the start,
        # which walks it), and the next start answers (api.url is written)
        # with that tab restored and waiting on its folder, while the other
        # tab echoes.
        self.home.write_saved_tabs({"tabs": [{"id": first, "name": "Terminal 1", "cwd": None}], "active": 0})
        self.start_daemon()
        killed = self.create(m.folder)
        self.assertEqual(self.echo(f"by-id/{first}", 3), self.home.home)
        wait_until(lambda: self.saved_cwd(killed) == m.folder, ANSWER, "the list naming the tab", self.d.log)
        self.d.signal(signal.SIGKILL)
        self.d.wait_exit(STOP)
        self.start_daemon()
        self.assertEqual(self.tab_ids(), [first, killed])
        self.assertEqual(self.echo(f"by-id/{first}", 4), self.home.home)
        self.assertEqual(self.listed_cwd(killed), m.folder)

        # Once the mount answers again, the tab's program starts in its folder.
        m.set_mode("answer")
        self.assertEqual(self.echo(f"by-id/{killed}", 5), m.folder)

    def test_a_slow_folder_delays_only_its_own_tab_at_its_creation_and_its_rebuild(self):
        # The mount's root, slow by order, not by a time: each of its
        # answers waits for another tab's echo, so its look (within the
        # look's bound) settles only after the daemon served that tab.
        m = self.mount("gate")
        self.start_daemon()
        first = self.tab_ids()[0]
        with EchoGate(self, m, f"by-id/{first}") as gate:
            slow = self.create(m.path)
            self.assertEqual(self.echo(f"by-id/{slow}", 1), m.path, self.d.log())
            created = gate.looks()
            # A cut rebuilds it there.
            status, _, answer = self.d.request("POST", f"/tabs/by-id/{slow}/net", body={"disabled": True},
                                               timeout=ANSWER)
            self.assertEqual(status, 200, answer)
            self.assertEqual(self.echo(f"by-id/{slow}", 2), m.path, self.d.log())
            rebuilt = gate.looks() - created
        # Each held a look into the folder while the other tab echoed.
        self.assertGreater(created, 0, f"no look into the folder at the creation: {gate.let_through}")
        self.assertGreater(rebuilt, 0, f"no look into the folder at the rebuild: {gate.let_through}")

    def test_a_tab_that_did_not_get_its_folder_keeps_it_until_its_shell_moves_on(self):
        m = self.mount("looks")
        self.start_daemon()
        # A folder that answers its look and then cannot be entered (it is
        # gone when the mount answers again) ...
        refused = self.create(m.folder)
        os.rmdir(m.backing)
        m.set_mode("answer")
        wait_until(lambda: f"could not enter its folder '{m.folder}'" in self.d.log(), ANSWER,
                   "the warning naming the folder not entered", self.d.log)
        self.assertEqual(self.echo(f"by-id/{refused}", 1), self.home.home)
        # ... and one that does not answer its look at all.
        os.makedirs(m.backing)
        m.set_mode("hang")
        silent = self.create(m.folder)
        wait_until(lambda: f"the folder '{m.folder}' of tab" in self.d.log(), ANSWER,
                   "the warning naming the folder that did not answer", self.d.log)
        self.assertEqual(self.echo(f"by-id/{silent}", 2), self.home.home)

        # Both keep their folder in the list and in what they report, pass
        # after pass of the saver (one every 2 s) and at a stop.
        wait_until(lambda: self.saved_cwd(silent) != "not saved", ANSWER, "the list naming the tabs", self.d.log)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for tab in (refused, silent):
                self.assertEqual(self.saved_cwd(tab), m.folder)
                self.assertEqual(self.listed_cwd(tab), m.folder)
            time.sleep(0.5)

        # A shell that moves on by itself is followed.
        self.assertEqual(self.d.request("POST", f"/tabs/by-id/{silent}/input", body=f"cd {self.after}\n")[0], 200)
        wait_until(lambda: self.saved_cwd(silent) == self.after, ANSWER, "the folder the shell moved to", self.d.log)
        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.assertEqual(self.saved_cwd(refused), m.folder)
        self.assertEqual(self.saved_cwd(silent), self.after)


if __name__ == "__main__":
    unittest.main()
