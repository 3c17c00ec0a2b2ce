"""The harness itself: no daemon it starts, and no home it makes, outlives
the test process, however the test or the process ends."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

from harness import Daemon, DaemonTest, HomeTest, PidHandle, wait_until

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

# In a private pid namespace, where the next number can be chosen: a process
# ends and is reaped, another takes its number, and the first one's handle
# is used. Prints whether a signal was sent and the signal that ended the
# second process (its own SIGTERM after the handle's use: 15).
NUMBER_TAKEN_AGAIN = """
import signal, subprocess, sys
sys.path.insert(0, sys.argv[1])
from harness import PidHandle
first = subprocess.Popen(["sleep", "600"])
handle = PidHandle(first.pid)
first.kill()
first.wait()
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(first.pid - 1))
second = subprocess.Popen(["sleep", "600"])
assert second.pid == first.pid, (first.pid, second.pid)
sent = handle.signal(signal.SIGKILL)
second.terminate()
print(sent, -second.wait(), flush=True)
"""


class EndedWithTheTestProcess(unittest.TestCase):
    def start(self, how):
        """The test process, a handle on its daemon and its daemon's home."""
        proc = subprocess.Popen([sys.executable, "-c", TEST_PROCESS, how], cwd=HERE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.end_process, proc)
        pid, root = proc.stdout.readline().decode().split()
        daemon = PidHandle(int(pid))
        # What the test process left (with the fault this file names) goes
        # once the process is over.
        self.addCleanup(self.end_leftovers, daemon, root)
        return proc, daemon, root

    @staticmethod
    def end_process(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()

    @staticmethod
    def end_leftovers(daemon, root):
        if daemon.signal(signal.SIGKILL):
            wait_until(lambda: not daemon.running(), END_BOUND, "the daemon's end")
        shutil.rmtree(root, ignore_errors=True)

    def test_exit_without_stop(self):
        proc, daemon, root = self.start("exit")
        self.assertEqual(proc.wait(timeout=END_BOUND), 0)
        self.assertFalse(daemon.running())
        self.assertFalse(os.path.exists(root))
        self.assertIn(f"harness: daemon {daemon.pid} in {root} was left behind", proc.stderr.read().decode())

    def test_terminated(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                proc, daemon, root = self.start("wait")
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=END_BOUND), -sig)
                self.assertFalse(daemon.running())
                self.assertFalse(os.path.exists(root))

    def test_killed_outright(self):
        # No handler runs: the kernel tells the daemon its parent is gone.
        proc, daemon, _ = self.start("wait")
        proc.kill()
        proc.wait()
        wait_until(lambda: not daemon.running(), END_BOUND, "the daemon's end")


class PidHandles(unittest.TestCase):
    @unittest.skipIf(os.geteuid() != 0, "needs root: a pid namespace whose next number the test sets")
    def test_a_handle_never_reaches_a_process_that_took_the_number(self):
        run = subprocess.run(["unshare", "-p", "-f", "--mount-proc", sys.executable, "-c", NUMBER_TAKEN_AGAIN, HERE],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout.split(), ["False", "15"], run.stderr)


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
