"""Saves that fail on a full disk are retried until they land: a global
environment change and the default limits answered "queued", and a rename,
all made while the disk is full, are on disk once space is back and survive
a clean restart. The disk is a 4 MiB tmpfs mounted in a mount namespace of
this test process's own (so the host's mount table is never touched)."""

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import Daemon, Home, wait_until

CLONE_NEWNS = 0x00020000


def own_mount_namespace():
    """None once this process has a private mount namespace, else why not."""
    if os.geteuid() != 0:
        return "mounting a small tmpfs needs root"
    if shutil.which("mount") is None or shutil.which("umount") is None:
        return "no mount program here"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "no private mount namespace here: " + os.strerror(ctypes.get_errno())
    done = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, timeout=20)
    if done.returncode != 0:
        return "cannot make mounts private: " + done.stderr.decode(errors="replace").strip()
    return None


class SmallDiskHome(Home):
    """HOME, configuration and state on one 4 MiB tmpfs; the daemon's log
    stays outside it."""

    def __init__(self):
        super().__init__()
        self.disk = os.path.join(self.root, "disk")
        os.mkdir(self.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", self.disk],
                       check=True, capture_output=True, timeout=20)
        self.home, self.config, self.state = (os.path.join(self.disk, n) for n in ("home", "config", "state"))
        for d in (self.home, self.config, self.state):
            os.makedirs(d, mode=0o700)
        self.filler = os.path.join(self.disk, "filler")

    def fill(self):
        chunk = b"\0" * 65536
        with open(self.filler, "ab") as f:
            while True:
                try:
                    f.write(chunk)
                    f.flush()
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
        for size in (4096, 1):  # the last pages too
            try:
                with open(self.filler, "ab") as f:
                    while True:
                        f.write(b"\0" * size)
                        f.flush()
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise

    def free(self):
        os.remove(self.filler)

    def cleanup(self):
        subprocess.run(["umount", "-l", self.disk], capture_output=True, timeout=20)
        super().cleanup()


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class SaveRetry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = own_mount_namespace()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.home = SmallDiskHome()
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.home.cleanup()

    def start(self):
        # The harness writes the preferences file with fresh ports: what the
        # last daemon stored goes back in beside them.
        kept = read_json(os.path.join(self.home.config_dir, "preferences.json")) or {}
        for key in ("api_addr", "api_tls_addr"):
            kept.pop(key, None)
        # Warnings and their resolution reach the log too.
        d = Daemon(home=self.home, prefs=kept, env={"QUORVANE_LOG": "info"}).wait_ready()
        self.daemons.append(d)
        return d

    def wait(self, predicate, timeout, what, d):
        return wait_until(predicate, timeout, what, d.log)

    def test_changes_refused_by_a_full_disk_are_saved_once_space_is_back(self):
        d = self.start()
        prefs_path = os.path.join(self.home.config_dir, "preferences.json")
        tabs_path = os.path.join(self.home.home, ".local", "quorvane", "tabs.json")
        self.wait(lambda: read_json(tabs_path), 10, "the first tabs.json", d)

        self.home.fill()
        # Writes in flight while the disk filled give their pages back when
        # they fail: take those too.
        time.sleep(1)
        self.home.fill()
        self.assertEqual(d.json("POST", "/env", {"set": {"DURING": "1"}}), (200, {"queued": "env"}))
        self.assertEqual(d.json("POST", "/limits/default", {"tasks_max": 77}), (200, {"queued": "default-limits"}))
        self.assertEqual(d.json("POST", "/tabs/0/rename", {"name": "renamed-while-full"})[0], 200)
        # A line for the cause names every change it holds back: the last
        # names both.
        refused = lambda name: re.search(  # noqa: E731
            r"preferences: could not store [a-z_, ]*\b" + name + r"\b[a-z_, ]* in " + re.escape(prefs_path)
            + "; it will be retried: ", d.log())
        self.wait(lambda: refused("tab_env"), 10, "the refused environment", d)
        self.wait(lambda: refused("default_tab_limits"), 10, "the refused default limits", d)
        last = [line for line in d.log().splitlines() if "preferences: could not store " in line][-1]
        self.assertRegex(last, r"could not store (tab_env, default_tab_limits|default_tab_limits, tab_env) in ")
        said = d.log().count("preferences: could not store ")
        # Each change is named once for its cause: both in one step share one line.
        self.assertIn(said, (1, 2), d.log())
        log = d.log()
        self.assertNotIn("holds until the daemon stops", log)
        self.wait(lambda: f"state file {tabs_path} was not written" in d.log(), 10, "the refused tabs.json", d)
        time.sleep(2.5)  # a few save ticks on the full disk
        self.assertNotIn("DURING", json.dumps(read_json(prefs_path)))
        self.assertNotIn("renamed-while-full", json.dumps(read_json(tabs_path)))
        self.assertEqual(d.log().count(f"state file {tabs_path} was not written"), 1, d.log())
        # The save ticks' retries add no line.
        self.assertEqual(d.log().count("preferences: could not store "), said, d.log())

        self.home.free()
        self.wait(lambda: (read_json(prefs_path) or {}).get("tab_env") == {"DURING": "1"}, 10,
                  "the environment in preferences.json", d)
        self.assertEqual(read_json(prefs_path).get("default_tab_limits"), {"tasks_max": 77})
        self.wait(lambda: [t["name"] for t in (read_json(tabs_path) or {}).get("tabs", [])] == ["renamed-while-full"],
                  10, "the rename in tabs.json", d)
        self.wait(lambda: f"state file {tabs_path} was written after an earlier failure" in d.log(), 5,
                  "the line that says tabs.json landed", d)
        self.assertRegex(d.log(), r"preferences: stored (tab_env, default_tab_limits|default_tab_limits, tab_env) in "
                         + prefs_path.replace(".", r"\.") + r" after an earlier failure")

        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(timeout=20), 0, d.log())
        d2 = self.start()
        self.assertEqual(d2.json("GET", "/env"), (200, {"DURING": "1"}))
        status, doc = d2.json("GET", "/tabs")
        self.assertEqual([t["name"] for t in doc["tabs"]], ["renamed-while-full"])


if __name__ == "__main__":
    unittest.main()
