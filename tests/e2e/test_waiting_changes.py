"""Changes whose clients wait for them, tried for real: a cut of a tab that
runs a program the daemon cannot end is refused, and while it waits for that
program every other tab goes on; refused cuts are answered as each is
decided; a stop answers the changes still waiting instead of working
through them; body-less toggles are resolved by the daemon, in order; what
waits behind a tab's rebuilds (typed input, changes whose clients gave up)
stays within the tab's bounds. The
daemon runs as root without the capability to signal other users'
processes (as an ordinary user's daemon meets a program that became another
user), and the tab starts a program as the user nobody."""

import json
import os
import shutil
import signal
import threading
import time
import unittest

from harness import HIDE_NFT, DaemonTest, PidHandle, rss_bytes

REFUSED = (409, {"error": "some of the tab's processes could not be ended (the daemon may not signal them); "
                          "the tab keeps its previous settings"})
STOPPING = (503, {"error": "the daemon is stopping; the change was not applied"})
TOO_MANY = (503, {"error": "too many changes are waiting for the daemon; the change was not applied, try again"})
INPUT_FULL = (503, {"error": "input queue full: the tab is not reading its input"})
# The changes one tab may have queued, and the input bytes that may wait for
# it (in 1 MiB bodies).
TAB_CHANGES = 8
TAB_INPUT_MIB = 8
# A client's bound on one answer: far beyond any wait of the daemon's own.
ANSWER_BOUND = 120


def missing_requirement():
    if os.geteuid() != 0:
        return "needs root (a program run as another user)"
    for tool in ("setpriv", "bwrap"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


REASON = missing_requirement()


class UnendableTab(DaemonTest):
    """A daemon whose second tab can be made to run a program the daemon
    cannot end, so that a change of that tab waits for it (seconds) and ends
    refused."""

    def setUp(self):
        without_kill = (shutil.which("setpriv"), "--bounding-set=-kill")
        self.d = self.start_daemon(wrapper=(*HIDE_NFT, *without_kill))
        self.wait_for(lambda: len(self.tabs()) == 1, timeout=20, what="the first tab")
        self.lock = threading.Lock()
        self.events = []  # (monotonic time, what), as they happened

    def note(self, what, answer=None):
        with self.lock:
            self.events.append((time.monotonic(), what, answer))

    def tabs(self):
        _, doc = self.d.json("GET", "/tabs")
        return doc["tabs"]

    def screen(self, index):
        status, _, body = self.d.request("GET", f"/tabs/{index}/output")
        return body.decode("utf-8", "replace") if status == 200 else ""

    def second_tab_running_an_unendable_program(self):
        """A second tab, running a program as nobody; returns its id."""
        self.assertEqual(self.d.request("POST", "/tabs", body={})[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 2, timeout=20, what="the second tab")
        marker = os.path.join(self.d.home.root, "unendable-pid")
        self.d.request("POST", "/tabs/1/input",
                       body=f"setpriv --reuid=65534 --regid=65534 --clear-groups sleep 100000 & echo $! > {marker}\n")

        def running_as_nobody():
            try:
                with open(marker) as f:
                    pid = int(f.read().strip() or "0")
                with open(f"/proc/{pid}/status") as f:
                    return pid if any(l.split()[1:2] == ["65534"] for l in f if l.startswith("Uid:")) else None
            except (OSError, ValueError):
                return None
        pid = self.wait_for(running_as_nobody, timeout=20, what="the program running as nobody")
        self.addCleanup(PidHandle(pid).signal, signal.SIGKILL)
        return self.tabs()[1]["id"]


@unittest.skipIf(REASON, REASON or "")
class WaitingChanges(UnendableTab):
    def change(self, what, path, body, timeout=ANSWER_BOUND):
        """Sends one change and notes its answer (("no answer", why): the
        connection closed without one, or the client gave up first)."""
        try:
            status, _, data = self.d.request("POST", path, body=body, timeout=timeout)
            answer = (status, json.loads(data) if data else None)
        except (ConnectionError, OSError) as e:
            answer = ("no answer", str(e))
        self.note(what, answer)

    def send_together(self, n, path, body):
        threads = [threading.Thread(target=self.change, args=("change", path, body)) for _ in range(n)]
        for t in threads:
            t.start()
        return threads

    def answers(self, kind="change"):
        with self.lock:
            return [a for _, what, a in sorted(self.events, key=lambda e: e[0]) if what == kind]

    def post_until_refused(self, path, body, most):
        """Posts `body` until an answer is not 200, at most `most` times;
        returns the answers as (status, document)."""
        answers = []
        for _ in range(most):
            status, _, data = self.d.request("POST", path, body=body, timeout=ANSWER_BOUND)
            answers.append((status, json.loads(data) if data else None))
            if status != 200:
                break
        return answers

    def test_input_behind_queued_rebuilds_is_refused_beyond_the_tabs_bound(self):
        tid = self.second_tab_running_an_unendable_program()
        # Rebuilds of the tab, each waiting for the program it cannot end
        # (seconds each), as many as the tab may queue: the tab stays busy
        # far longer than the rest of the test takes.
        rebuilds = self.post_until_refused(f"/tabs/by-id/{tid}/ssh-agent", {"enabled": False}, TAB_CHANGES)
        self.assertEqual(rebuilds, [(200, {"ssh_agent": False})] * TAB_CHANGES)
        # Typed input waits behind them, and counts in the tab's input bound
        # while it does: refused beyond it, and the daemon holds no more.
        before = rss_bytes(self.d.proc.pid)
        inputs = self.post_until_refused(f"/tabs/by-id/{tid}/input", b"x" * (1 << 20), 20 * TAB_INPUT_MIB)
        grown = rss_bytes(self.d.proc.pid) - before
        self.assertEqual(inputs[-1], INPUT_FULL, inputs[-1])
        self.assertLessEqual(len(inputs) - 1, TAB_INPUT_MIB)
        self.assertLess(grown, 100 << 20)
        # The other tab is not held.
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body=b"x" * (1 << 20))[0], 200)

    def test_changes_whose_clients_gave_up_keep_the_tabs_bound(self):
        tid = self.second_tab_running_an_unendable_program()
        path, cut = f"/tabs/by-id/{tid}/net", {"disabled": True}
        # Clients that give up after 0.3 s: their cuts stay queued (each
        # waits for the program the daemon cannot end), up to the tab's
        # bound; the rest are refused.
        threads = [threading.Thread(target=self.change, args=("abandoned", path, cut, 0.3))
                   for _ in range(TAB_CHANGES + 4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        abandoned = self.answers("abandoned")
        self.assertTrue(all(a == TOO_MANY for a in abandoned if a[0] != "no answer"), abandoned)
        # One more cut of the tab is answered as decided, never left to wait
        # behind more changes than the daemon decides within its wait (504).
        self.change("one more", path, cut)
        self.assertIn(self.answers("one more")[0], (TOO_MANY, REFUSED))

    def test_refused_cuts_are_answered_as_each_is_decided_while_other_tabs_go_on(self):
        tid = self.second_tab_running_an_unendable_program()
        threads = self.send_together(3, f"/tabs/by-id/{tid}/net", {"disabled": True})
        self.wait_for(self.answers, timeout=ANSWER_BOUND, what="the first refused cut's answer")
        # The other cuts of that tab still wait for its program: meanwhile
        # the first tab echoes what is typed, and the tab list is answered.
        self.d.request("POST", "/tabs/0/input", body="echo MARK$((6*7))\n")
        self.wait_for(lambda: "MARK42" in self.screen(0), timeout=30, what="the other tab's echo")
        self.note("echo")
        self.assertEqual(self.d.request("GET", "/tabs")[0], 200)
        self.note("tabs")
        for t in threads:
            t.join()
        self.assertEqual(self.answers(), [REFUSED] * 3)
        order = [what for _, what, _ in sorted(self.events, key=lambda e: e[0])]
        self.assertEqual(order[-1], "change", order)
        self.assertLess(order.index("tabs"), len(order) - 1, order)
        # One at a time, each as it was decided: every cut waits for the
        # program it cannot end, so the last answer comes well after the first.
        times = [t for t, what, _ in self.events if what == "change"]
        self.assertGreaterEqual(max(times) - min(times), 1.0)
        self.assertEqual([t.get("net_disabled", False) for t in self.tabs()], [False, False])

    def test_a_stop_answers_the_changes_still_waiting_and_exits(self):
        tid = self.second_tab_running_an_unendable_program()
        threads = self.send_together(6, f"/tabs/by-id/{tid}/net", {"disabled": True})
        self.wait_for(self.answers, timeout=ANSWER_BOUND, what="the first refused cut's answer")
        self.d.signal(signal.SIGTERM)
        self.assertEqual(self.d.wait_exit(timeout=60), 0)
        for t in threads:
            t.join()
        answers = self.answers()
        self.assertEqual(answers[0], REFUSED)
        # The rest, queued behind the tab's rebuild or in it, are answered
        # at the stop, not worked through (a cut decided just before the
        # stop may still be refused).
        self.assertTrue(all(a in (REFUSED, STOPPING) for a in answers), answers)
        self.assertGreaterEqual(answers.count(STOPPING), 4, answers)

    def test_toggles_sent_together_are_resolved_in_order(self):
        tid = self.tabs()[0]["id"]
        threads = self.send_together(2, f"/tabs/by-id/{tid}/net", "")
        for t in threads:
            t.join()
        # One toggle after the other: one cut, then one uncut. Which client
        # thread notes its answer first is the machine's choice, not the
        # daemon's.
        answers = sorted(self.answers(), key=repr)
        self.assertEqual(answers, [(200, {"net_disabled": False}), (200, {"net_disabled": True})])
        self.assertFalse(self.tabs()[0].get("net_disabled", False))


if __name__ == "__main__":
    unittest.main()
