"""The backlog command with real `sh` sources and files, and the daemon's
sweep thread starting (or not) from the preferences."""

import json
import os
import time
import unittest

from harness import Daemon, Home, run_cli


class BacklogTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def cli(self, *args):
        return run_cli(self.home, *args)

    def board(self):
        path = os.path.join(self.home.state_dir, "blackboard.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_sources(self):
        self.assertEqual(self.cli("backlog"), (2, "", "backlog: nothing to read \u2014 pass --from, --from-file or "
                                                      "--lcov (see --help)\n"))
        f = os.path.join(self.home.root, "f")
        with open(f, "w") as out:
            out.write("t1\tFirst task\nsolo\n")
        self.assertEqual(self.cli("backlog", "--from-file", f, "--dry-run"),
                         (0, "would announce t1 \u2014 First task\nwould announce solo \u2014 solo\n", ""))
        self.assertEqual(self.board(), [])
        self.assertEqual(self.cli("backlog", "--from-file", f), (0, "announced t1\nannounced solo\n", ""))
        self.assertEqual([(n["task"], n["from"], n["kind"]) for n in self.board()],
                         [("t1", "backlog", "announce"), ("solo", "backlog", "announce")])
        self.assertEqual(self.cli("backlog", "--from", f"cat {f}"),
                         (0, "(nothing to announce \u2014 every candidate is already on the board or still "
                             "cooling)\n", ""))

        code, out, err = self.cli("backlog", "--from", "echo oops >&2; exit 1")
        self.assertEqual((code, out), (1, ""))
        first, second = err.splitlines()
        self.assertTrue(first.startswith("backlog: source failed: ") and first.endswith(": oops"), first)
        self.assertEqual(second, "backlog: no candidates from any source")

        lcov = os.path.join(self.home.root, "lcov.info")
        with open(lcov, "w") as out:
            out.write("SF:/repo/src/a.js\nLF:200\nLH:50\nend_of_record\n")
        code, out, _ = self.cli("backlog", "--lcov", lcov, "--root", "/repo", "--dry-run")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("would announce cov:src/a.js \u2014 raise coverage of src/a.js \u2014 25.0% "
                                       "of 200 lines, 110 to reach 80%\n"), out)


class SweepStartTest(unittest.TestCase):
    def test_started_only_when_asked(self):
        for minutes, expected in ((1, [("quorvane::sweep", "fleet sweep: every 1 min")]), (0, [])):
            d = Daemon(prefs={"fleet_sweep_minutes": minutes}).wait_ready()
            try:
                deadline = time.monotonic() + 5
                while True:
                    _, doc = d.json("GET", "/logs?lines=500")
                    got = [(x["target"], x["msg"]) for x in doc["lines"] if "fleet sweep" in x["msg"]]
                    if got or not expected or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(got, expected)
            finally:
                d.stop()

    def test_a_pass_announces_from_the_sources(self):
        # The first pass of a one-minute sweep runs 60 s after start.
        d = Daemon(prefs={"fleet_sweep_minutes": 1, "fleet_sweep_sources": ["printf 'sw1\\tSweep task\\n'"]})
        try:
            d.wait_ready()
            deadline = time.monotonic() + 100
            announced = []
            while not announced and time.monotonic() < deadline:
                time.sleep(1)
                entries = d.json("GET", "/blackboard")[1]["entries"]
                announced = [(e["task"], e["from"], e["msg"]) for e in entries if e.get("kind") == "announce"]
            self.assertEqual(announced, [("sw1", "sweep", "Sweep task")])
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                _, doc = d.json("GET", "/logs?lines=500")
                if ("quorvane::sweep", "fleet sweep: announced 1") in [(x["target"], x["msg"]) for x in doc["lines"]]:
                    break
                time.sleep(0.1)
            else:
                self.fail("no summary line in the log")
        finally:
            d.stop()


if __name__ == "__main__":
    unittest.main()
