"""The task market through the real binary: announce/bid/tasks and wait in a
private home without a daemon; take and done against a real daemon."""

import time
import unittest

from harness import Daemon, Home, run_cli


class MarketWithoutDaemonTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def cli(self, *args, agent=None):
        return run_cli(self.home, *args, env={"QUORVANE_AGENT": agent} if agent else None)

    def test_tasks_lines(self):
        self.assertEqual(self.cli("tasks"),
                         (0, "(no open tasks — `quorvane announce <id> <title>` adds one, `--all` shows finished)\n",
                          ""))
        self.assertEqual(self.cli("announce", "x", "Write", "docs")[0], 0)
        time.sleep(1.05)  # a later second, so x comes first
        self.assertEqual(self.cli("announce", "t1", "Fix the build"), (0, "announce t1 Fix the build\n", ""))
        self.assertEqual(self.cli("bid", "t1", "--cost", "1", agent="alice"), (0, "bid t1 \n", ""))
        self.assertEqual(self.cli("bid", "t1", "--cost", "2", agent="bob")[0], 0)
        self.assertEqual(self.cli("tasks"), (0, "[x] open     -                Write docs\n"
                                                "[t1] bidding  alice            \u00b7 2 bid(s) Fix the build\n", ""))
        self.assertEqual(self.cli("bid", "t1", "--cost", "x")[0], 2)

    def test_wait_verdicts(self):
        self.assertEqual(self.cli("wait", "x"), (4, "", "wait: no such task: x\n"))
        self.assertEqual(self.cli("wait", "-q", "x"), (4, "", ""))
        self.cli("announce", "a", "A")
        self.cli("announce", "b", "B")
        self.cli("done", "a")
        t0 = time.monotonic()
        self.assertEqual(self.cli("wait", "--timeout", "1", "a", "b"), (3, "still running: b\n", ""))
        self.assertGreaterEqual(time.monotonic() - t0, 1.0)
        # b stays open: a wait that waited for it would run into its
        # time-out and answer "still running: b" with exit 3.
        self.assertEqual(self.cli("wait", "--any", "--timeout", "5", "a", "b"), (0, "done: a\n", ""))
        self.cli("done", "b", "--fail")
        self.assertEqual(self.cli("wait", "--any", "a", "b"), (1, "failed: b\n", ""))


class TakeTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon().wait_ready()

    def tearDown(self):
        self.d.stop()

    def test_take_and_done(self):
        alice = {"QUORVANE_AGENT": "alice"}
        self.assertEqual(self.d.cli("take", env=alice), (3, "(nothing open)\n", ""))
        self.d.cli("announce", "t1", "Fix the build")
        self.assertEqual(self.d.cli("take", env=alice),
                         (0, "[t1] open     -                Fix the build\n(leased task:t1 for 900s as alice)\n", ""))
        claims = self.d.json("GET", "/claims")[1]["claims"]
        self.assertEqual([(c["key"], c["holder"], c["expires_ms"] - c["granted_ms"]) for c in claims],
                         [("task:t1", "alice", 900000)])
        self.assertEqual(self.d.cli("tasks"), (0, "[t1] awarded  alice            Fix the build\n", ""))
        self.assertEqual(self.d.cli("done", "t1", "shipped", env=alice), (0, "done t1 shipped\n", ""))
        self.assertEqual(self.d.json("GET", "/claims")[1]["claims"], [])
        self.d.cli("announce", "t2", "Held")
        self.assertEqual(self.d.json("POST", "/claims", {"key": "task:t2", "holder": "bob"})[0], 200)
        self.assertEqual(self.d.cli("take", env=alice),
                         (3, "(nothing free — every open task is already claimed)\n", ""))


if __name__ == "__main__":
    unittest.main()
