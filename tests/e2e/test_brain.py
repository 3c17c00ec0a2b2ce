"""The `brain` watchdog as a client of the real daemon: without a daemon
`--once` reports the failed tick and exits 0; in a private network namespace
a claude tab frozen on an upstream capacity error is flagged but suppressed
while the connectivity probe fails, and nudged once it succeeds."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import Home, namespace_refusal, run_cli

HERE = os.path.dirname(os.path.abspath(__file__))
MARK = "\u26d1"


class BrainCommand(unittest.TestCase):
    def test_once_without_daemon(self):
        home = Home()
        self.addCleanup(home.cleanup)
        code, out, err = run_cli(home, "brain", "--once")
        self.assertEqual(code, 0)
        self.assertEqual(out, f"\x1b]2;{MARK} brain\x07{MARK} brain \u2014 watching every 5s \u00b7 14 patterns "
                              "\u00b7 nudge after 20s frozen\n")
        self.assertTrue(err.startswith(f"{MARK} brain: tick failed: no api.token found (tried env vars + "), err)
        self.assertEqual(run_cli(home, "brain", "--interval", "0")[0], 2)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                     "needs root, unshare and ip for a private network namespace")
class BrainInNamespace(unittest.TestCase):
    def test_suppressed_offline_then_one_nudge(self):
        refusal = namespace_refusal("-n", "-m")
        if refusal:
            self.skipTest(refusal)
        tmp = tempfile.mkdtemp(prefix="qv-brain-hosts-")
        self.addCleanup(shutil.rmtree, tmp, True)
        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost connectivitycheck.gstatic.com\n")
        script = (f"ip link set lo up && mount --bind {hosts} /etc/hosts && "
                  f"exec {sys.executable} {os.path.join(HERE, 'brain_netns.py')}")
        proc = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, timeout=150, cwd=HERE, env=dict(os.environ))
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        seen = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, json.dumps(seen, indent=1))
        lines = seen["lines"]
        suppressed = f"{MARK} brain: 1 tab(s) flagged but suppressed (no internet \u2014 probe failed)\n"
        self.assertIn(suppressed, lines)
        sent = [l for l in lines if "sent" in l]
        self.assertEqual(len(sent), 1, lines)
        self.assertRegex(sent[0], r"^" + MARK + r" brain: .{24,} \[anthropic-529\] \u2192 sent \"continue\\r\"\n$")
        self.assertLess(lines.index(suppressed), lines.index(sent[0]))
        # The first endpoint answered: the second was never asked, and the
        # probe ran at most once per 10 s.
        self.assertEqual(set(seen["probe_hits"]), {"/generate_204"})
        self.assertEqual(len(seen["probe_hits"]), 1)
        self.assertEqual(seen["errors"], [])


if __name__ == "__main__":
    unittest.main()
