"""The daemon's main road: start-up with a first tab, single instance, signals,
and the crypto self-check."""

import json
import os
import stat
import signal
import subprocess
import time
import unittest

from harness import Daemon, Home, binary_path, new_tab_id, read_text, run_cli, spawn, wait_until

SHUTDOWN_LINE = "graceful shutdown requested by signal, flushing state"
CLOSING_LINES = ("API: SIGTERM received, closing :{} listener", "API/TLS: SIGTERM received, closing :{} listener")
REAPER_NAME = b"quorvane-tab-reaper"
LOCK_MESSAGE = (
    "quorvane-headless: another instance is already running.\n"
    "Pass --read-only to start an inspect-only copy that won't touch disk state.\n"
)
# Information records reach standard error only through a filter.
LOG_ENV = {"QUORVANE_LOG": "info"}


def child_pids(pid):
    """Direct children of a process, from every thread's children list."""
    out = []
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/children") as f:
                out.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return out


class FirstTab(unittest.TestCase):
    def test_fresh_home_gives_one_tab_named_terminal(self):
        d = Daemon(env=LOG_ENV).wait_ready()
        try:
            status, _, _ = d.request("GET", "/tabs")
            if status == 200:
                # Published before the listener starts: the first answer has it.
                _, _, body = d.request("GET", "/tabs")
                reply = json.loads(body)
                tabs = reply["tabs"] if isinstance(reply, dict) else reply
                self.assertEqual([t["name"] for t in tabs], ["Terminal"])
            else:
                # Without the tab list route: exactly one tab shell runs.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and not child_pids(d.proc.pid):
                    time.sleep(0.05)
                self.assertEqual(len(child_pids(d.proc.pid)), 1, d.log())
            log = d.log()
            self.assertRegex(log, r"starting quorvane-headless v0\.5\.0-dev \([0-9a-f]{12}\)")
            self.assertIn(f"API server starting on 127.0.0.1:{d.port} (TLS 127.0.0.1:{d.tls_port})", log)
        finally:
            d.stop()


class Descriptors(unittest.TestCase):
    def test_tab_program_inherits_only_its_terminal(self):
        d = Daemon(env=LOG_ENV).wait_ready()
        try:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not child_pids(d.proc.pid):
                time.sleep(0.05)
            children = child_pids(d.proc.pid)
            self.assertTrue(children, d.log())
            # The daemon's child is the tab's reaper, the program its child.
            reaper = children[0]
            while time.monotonic() < deadline and not child_pids(reaper):
                time.sleep(0.05)
            programs = child_pids(reaper)
            self.assertTrue(programs, d.log())
            fd_dir = f"/proc/{programs[0]}/fd"
            # No lock file, listener socket or pipe of the daemon leaks in:
            # every descriptor is a pseudo-terminal's secondary side. Judged
            # by the device itself, not by the path text, which names another
            # root when the test runs in a chroot.
            for fd in os.listdir(fd_dir):
                path = os.path.join(fd_dir, fd)
                st = os.stat(path)
                self.assertTrue(stat.S_ISCHR(st.st_mode) and 136 <= os.major(st.st_rdev) <= 143,
                                (fd, os.readlink(path)))
            # The reaper holds /dev/null and its report pipe, nothing else
            # (once it has let the terminal go, as soon as it runs).
            def reaper_descriptors():
                kinds = {}
                for fd in os.listdir(f"/proc/{reaper}/fd"):
                    st = os.stat(f"/proc/{reaper}/fd/{fd}")
                    kinds[fd] = ("null" if stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == 1
                                 and os.minor(st.st_rdev) == 3 else "pipe" if stat.S_ISFIFO(st.st_mode) else "other")
                return kinds
            want = {"0": "null", "1": "null", "2": "null", "3": "pipe"}
            while time.monotonic() < deadline and reaper_descriptors() != want:
                time.sleep(0.05)
            self.assertEqual(reaper_descriptors(), want)
        finally:
            d.stop()


class Signals(unittest.TestCase):
    def check_clean_exit(self, signals):
        d = Daemon(env=LOG_ENV).wait_ready()
        try:
            for sig in signals:
                d.signal(sig)
            # A bound against a hang, not a measure of speed.
            code = d.wait_exit(timeout=60)
            self.assertEqual(code, 0, d.log())
            self.assertEqual(d.log().count(SHUTDOWN_LINE), 1, d.log())
            # The process waited for its listeners' last lines.
            for line, addr in zip(CLOSING_LINES, (f"127.0.0.1:{d.port}", f"127.0.0.1:{d.tls_port}")):
                self.assertIn(line.format(addr), d.log())
        finally:
            d.stop()

    def test_sigterm(self):
        self.check_clean_exit([signal.SIGTERM])

    def test_sighup(self):
        self.check_clean_exit([signal.SIGHUP])

    def test_two_signals_shut_down_once(self):
        self.check_clean_exit([signal.SIGTERM, signal.SIGINT])


def proc_state(pid):
    """The state letter of a process; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def live_reapers(tab_id):
    """The tab reapers marked with `tab_id` that have not ended (a reaper
    whose parent has not reaped it yet counts as ended)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] != REAPER_NAME:
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"_TAB_ID={tab_id}".encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        if proc_state(entry) not in (None, "Z", "X"):
            found.append(int(entry))
    return found


class StoppedReapers(unittest.TestCase):
    """A tab's reaper stopped (SIGSTOP, as a program of the tab may send its
    parent) and left across a daemon stop is continued by the next start:
    it reaps the shell that ended with the terminal and ends, so none piles
    up across restarts."""

    def test_a_stopped_reaper_runs_on_after_a_restart_and_none_piles_up(self):
        home = Home()
        self.addCleanup(home.cleanup)
        saved = os.path.join(home.home, ".local", "quorvane", "tabs.json")
        d = None
        try:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                with self.subTest(stop=signal.Signals(sig).name):
                    d = Daemon(home=home, env=LOG_ENV).wait_ready()
                    tab_id = wait_until(lambda: (d.json("GET", "/tabs")[1] or {}).get("tabs"), 30, "the first tab",
                                        d.log)[0]["id"]
                    wait_until(lambda: os.path.exists(saved) and tab_id in read_text(saved), 30,
                               "the tab saved", d.log)
                    # This run's reaper, with the shell below it.
                    reaper = wait_until(lambda: [p for p in live_reapers(tab_id) if child_pids(p)], 30,
                                        "the tab's reaper and shell", d.log)
                    self.assertEqual(len(reaper), 1, "one reaper per tab")
                    reaper = reaper[0]
                    os.kill(reaper, signal.SIGSTOP)
                    wait_until(lambda: proc_state(reaper) == "T", 30, "the reaper stopped", d.log)
                    d.signal(sig)
                    d.wait_exit(timeout=30)
                    d.stop()
                    d = Daemon(home=home, env=LOG_ENV).wait_ready()
                    # Continued: it reaps the ended shell and, holding nothing
                    # more, ends.
                    wait_until(lambda: proc_state(reaper) in (None, "Z", "X"), 30,
                               f"the stopped reaper {reaper} to run on and end (state {proc_state(reaper)})", d.log)
                    wait_until(lambda: len(live_reapers(tab_id)) == 1, 30, "only the new run's reaper", d.log)
                    d.signal(signal.SIGTERM)
                    d.wait_exit(timeout=30)
                    # A clean stop leaves no reaper of the tab behind.
                    wait_until(lambda: not live_reapers(tab_id), 30, "no reaper left after a clean stop", d.log)
                    d.stop()
                    d = None
        finally:
            if d:
                d.stop()

    def test_the_stopped_reaper_of_an_unsaved_tab_runs_on_after_a_kill(self):
        # A tab made just before a kill -9 may never reach tabs.json: its
        # reaper is this daemon's all the same. The file is put back as it
        # stood before the tab was made (or taken away) once the daemon is
        # gone, so the tab is surely not among the saved ones.
        for saved_state in ("saved without the tab", "no saved tabs"):
            with self.subTest(saved=saved_state):
                home = Home()
                self.addCleanup(home.cleanup)
                saved = os.path.join(home.home, ".local", "quorvane", "tabs.json")
                d = Daemon(home=home, env=LOG_ENV).wait_ready()
                self.addCleanup(d.stop)
                first = wait_until(lambda: (d.json("GET", "/tabs")[1] or {}).get("tabs"), 30, "the first tab",
                                   d.log)[0]["id"]
                wait_until(lambda: os.path.exists(saved) and first in read_text(saved), 30, "the first tab saved",
                           d.log)
                before = read_text(saved)
                self.assertTrue(new_tab_id(d.json("POST", "/tabs", {"cwd": home.root})))
                tab_id = wait_until(lambda: [t["id"] for t in d.json("GET", "/tabs")[1]["tabs"] if t["id"] != first],
                                    30, "the new tab", d.log)[0]
                reaper = wait_until(lambda: [p for p in live_reapers(tab_id) if child_pids(p)], 30,
                                    "the new tab's reaper and shell", d.log)[0]
                # Stopped by the tab's own program (SIGSTOP to its parent).
                self.assertEqual(d.request("POST", f"/tabs/by-id/{tab_id}/input", body="kill -STOP $PPID\n")[0], 200)
                wait_until(lambda: proc_state(reaper) == "T", 30, "the reaper stopped", d.log)
                d.signal(signal.SIGKILL)
                d.wait_exit(timeout=30)
                d.stop()
                for name in os.listdir(os.path.dirname(saved)):
                    os.unlink(os.path.join(os.path.dirname(saved), name))
                if saved_state == "saved without the tab":
                    with open(saved, "w") as f:
                        f.write(before)
                d = Daemon(home=home, env=LOG_ENV).wait_ready()
                self.addCleanup(d.stop)
                wait_until(lambda: proc_state(reaper) in (None, "Z", "X"), 30,
                           f"the stopped reaper {reaper} to run on and end (state {proc_state(reaper)})", d.log)
                d.stop()


class SingleInstance(unittest.TestCase):
    def read_until(self, stream, needle, timeout):
        """Bytes read from a pipe up to and including the first `needle`."""
        import select
        seen = b""
        deadline = time.monotonic() + timeout
        fd = stream.fileno()
        while needle not in seen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, seen.decode(errors="replace"))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                self.assertTrue(chunk, "the read-only daemon ended: " + seen.decode(errors="replace"))
                seen += chunk
        return seen

    def test_second_daemon_is_refused_but_read_only_starts(self):
        first = Daemon(env=LOG_ENV).wait_ready()
        try:
            # A generous bound: a sanitizer build on a loaded machine starts
            # and ends slowly.
            proc = subprocess.run(
                [binary_path()], env=first.home.env(LOG_ENV), capture_output=True, timeout=120
            )
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stderr.decode(), LOCK_MESSAGE)
            self.assertEqual(proc.stdout, b"")

            ro = spawn(
                [binary_path(), "--read-only"],
                env=first.home.env(LOG_ENV),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                start_new_session=True,
            )
            try:
                # A signal sent before the copy has started would end it by
                # default: wait for its start-up lines first.
                seen = self.read_until(ro.stderr, b"API server starting", timeout=20)
                time.sleep(1.0)
                self.assertIsNone(ro.poll(), "the read-only daemon did not keep running")
                ro.send_signal(signal.SIGTERM)
                _, err = ro.communicate(timeout=7)
                err = seen + err
                self.assertEqual(ro.returncode, 0)
                self.assertIn("starting quorvane-headless", err.decode())
                self.assertNotIn("another instance", err.decode())
            finally:
                if ro.poll() is None:
                    os.killpg(ro.pid, signal.SIGKILL)
                    ro.wait()
        finally:
            first.stop()


class CheckCrypto(unittest.TestCase):
    def test_check_crypto_runs_nothing_and_creates_nothing(self):
        home = Home()
        try:
            code, out, err = run_cli(home, "--check-crypto", "tabs")
            self.assertEqual((code, out, err), (0, "", ""))
            for d in (home.home, home.config, home.state):
                self.assertEqual(os.listdir(d), [], d)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
