"""The harness itself: no daemon it starts, and no home it makes, outlives
the test process, however the test or the process ends."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

from harness import Daemon, DaemonTest, HomeTest, alive, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

# A test process that starts a daemon, says its pid and home, then does what
# its first argument says: "exit" (without stopping it) or "wait" (for a
# signal).
TEST_PROCESS = """
import sys, time
import harness
d = harness.Daemon().wait_ready()
print(d.proc.pid, d.home.root, flush=True)
if sys.argv[1] == "wait":
    time.sleep(600)
"""

# How long a daemon may take to end once told to: a bound, never a measure.
END_BOUND = 120


class EndedWithTheTestProcess(unittest.TestCase):
    def start(self, how):
        """The test process, its daemon's pid and its daemon's home."""
        proc = subprocess.Popen([sys.executable, "-c", TEST_PROCESS, how], cwd=HERE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.end_process, proc)
        pid, root = proc.stdout.readline().decode().split()
        # What the test process left (with the fault this file names) goes
        # once the process is over.
        self.addCleanup(self.end_leftovers, int(pid), root)
        return proc, int(pid), root

    @staticmethod
    def end_process(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()

    @staticmethod
    def end_leftovers(pid, root):
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not alive(pid), END_BOUND, "the daemon's end")
        shutil.rmtree(root, ignore_errors=True)

    def test_exit_without_stop(self):
        proc, pid, root = self.start("exit")
        self.assertEqual(proc.wait(timeout=END_BOUND), 0)
        self.assertFalse(alive(pid))
        self.assertFalse(os.path.exists(root))
        self.assertIn(f"harness: daemon {pid} in {root} was left behind", proc.stderr.read().decode())

    def test_terminated(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                proc, pid, root = self.start("wait")
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=END_BOUND), -sig)
                self.assertFalse(alive(pid))
                self.assertFalse(os.path.exists(root))

    def test_killed_outright(self):
        # No handler runs: the kernel tells the daemon its parent is gone.
        proc, pid, _ = self.start("wait")
        proc.kill()
        proc.wait()
        wait_until(lambda: not alive(pid), END_BOUND, "the daemon's end")


class EndedWithTheTest(unittest.TestCase):
    def test_start_that_is_never_ready(self):
        d = Daemon()
        self.addCleanup(d.stop)
        with self.assertRaises(RuntimeError):
            d.wait_ready(timeout=0)
        self.assertIsNotNone(d.proc.poll())

    def test_set_up_that_fails_after_the_start(self):
        started = []

        class AfterHomeTest(HomeTest):
            def setUp(self):
                super().setUp()
                self.daemons.append(Daemon(home=self.home).wait_ready())
                started.append(self.daemons[-1])
                self.fail("the step after the start")

            def test(self):
                pass

        class AfterDaemonTest(DaemonTest):
            def setUp(self):
                self.d = self.start_daemon()
                started.append(self.d)
                self.fail("the step after the start")

            def test(self):
                pass

        for case in (AfterHomeTest, AfterDaemonTest):
            with self.subTest(case=case.__name__):
                result = unittest.TestResult()
                case("test").run(result)
                self.assertEqual(len(result.failures), 1)
                d = started.pop()
                self.addCleanup(d.stop)
                self.assertIsNotNone(d.proc.poll())
                self.assertFalse(os.path.exists(d.home.root))


if __name__ == "__main__":
    unittest.main()
