"""A read-only copy started beside the running daemon of its home (the same
HOME and state folder, listeners of its own) changes nothing of that daemon:
its firewall tables, its control-group leaves, its tabs' SSH agent and its
files stay as they were while the copy runs and after it stops, and the
daemon's cut tab reaches nothing throughout. The copy is started once from a
control group of its own and once from the daemon's own group. Real nft,
cgroup2, bwrap and ssh-agent in the private namespaces of
test_net_confinement; skipped with the reason where the machine lacks them.

While the copy runs the daemon is stopped (SIGSTOP): it then writes nothing
on its own schedule, so every change to its files is the copy's. Its tabs'
programs and tables do not need it running; the cut tab is probed from its
own leaf."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
import zlib

from harness import binary_path, free_port, spawn
from test_net_confinement import AMBIENT, PEER_ADDR, PEER_PORT, REASON, NetNamespaceFixture, remove_group

CUT_ID = "5f0c8a1e-0000-4000-8000-0000000000c1"
ALLOW_ID = "5f0c8a1e-0000-4000-8000-0000000000a1"
METER_ID = "5f0c8a1e-0000-4000-8000-0000000000e1"
AGENT_ID = "5f0c8a1e-0000-4000-8000-0000000000b1"
SAVED = [
    {"id": CUT_ID, "name": "cut", "net_disabled": True},
    {"id": ALLOW_ID, "name": "allowlisted", "net_allow_cidrs": ["10.98.0.0/16"]},  # not the peer's
    {"id": METER_ID, "name": "metered"},
    {"id": AGENT_ID, "name": "agent", "ssh_agent": {}},
]
PROBE = ("import socket\ntry:\n  s=socket.create_connection((\"%s\",%d),3); print(s.recv(8).decode().strip())\n"
         "except OSError as e: print(\"FAIL\", e)" % (PEER_ADDR, PEER_PORT))
SSH_ADD = shutil.which("ssh-add")
SKIP = REASON or (None if SSH_ADD and shutil.which("ssh-agent") else "ssh-agent and ssh-add are not installed")


def table_of(tab_id):
    return "quorvane_" + tab_id.replace("-", "_")


@unittest.skipIf(SKIP, SKIP or "")
class ReadOnlyCopyTest(NetNamespaceFixture):
    LAUNCHER = AMBIENT
    SAVED_TABS = SAVED
    TABS_AT_START = len(SAVED)

    def agent_socket(self):
        return os.path.join(self.home.state_dir, "ssh", f"{zlib.crc32(AGENT_ID.encode()):08x}.sock")

    def agent_answers(self):
        """ssh-add -l through the socket: 0 (keys) or 1 (none) is an agent
        answering; 2 is no agent there."""
        env = dict(os.environ, SSH_AUTH_SOCK=self.agent_socket())
        return subprocess.run([SSH_ADD, "-l"], env=env, capture_output=True, timeout=60).returncode in (0, 1)

    def tables(self):
        """The daemon's inet tables by name, their counters left out (traffic
        moves them)."""
        rules = re.sub(r"counter packets \d+ bytes \d+", "counter", self.ruleset())
        return dict(re.findall(r"^table inet (\S+) \{\n(.*?)^\}", rules, re.M | re.S))

    def leaves(self):
        """The daemon's control-group tree: every directory below its group,
        and the processes of each tab leaf."""
        script = (f"cd /sys/fs/cgroup/{self.group} && find . -type d | sort && "
                  f"for d in tab-*; do echo \"== $d\"; cat $d/cgroup.procs; done")
        return self.in_daemon_ns("sh", "-c", script, mount=True).stdout.decode()

    def daemon_in_supervisor(self):
        procs = self.in_daemon_ns("cat", f"/sys/fs/cgroup/{self.group}/supervisor/cgroup.procs", mount=True)
        return str(self.daemon.pid) in procs.stdout.decode().split()

    def files(self):
        """Every file of the home's state and saved tabs: its inode, change
        time, size and content (a socket by its inode alone)."""
        out = {}
        for top in (self.home.state, os.path.join(self.home.home, ".local")):
            for dirpath, dirnames, filenames in os.walk(top):
                for name in dirnames + filenames:
                    path = os.path.join(dirpath, name)
                    st = os.lstat(path)
                    digest = None
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            digest = hashlib.sha256(f.read()).hexdigest()
                    out[os.path.relpath(path, self.home.root)] = (st.st_ino, st.st_mtime_ns, st.st_size, digest)
        return out

    def from_leaf(self, tab_id):
        """What a program started in the tab's leaf gets from the peer."""
        done = self.in_daemon_ns("sh", "-c", f"echo $$ > /sys/fs/cgroup/{self.group}/tab-{tab_id}/cgroup.procs && "
                                             f"exec {sys.executable} -c '{PROBE}'", mount=True)
        return done.stdout.decode().strip()

    @staticmethod
    def net_ns(pid):
        try:
            return os.readlink(f"/proc/{pid}/ns/net")
        except OSError:
            return None

    def copy_tab_networks(self, copy_pid, tab_id):
        """The network namespaces of the copy's shells marked as the tab's
        (a wrapper around one stays where the copy is)."""
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        parents[int(entry)] = int(f.read().rpartition(")")[2].split()[1])
                except (OSError, IndexError, ValueError):
                    pass
        found = set()
        for pid in parents:
            up, depth = pid, 0
            while up in parents and up != copy_pid and depth < 64:
                up, depth = parents[up], depth + 1
            if up != copy_pid or pid == copy_pid:
                continue
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() not in ("bash", "sh"):
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    marked = f"_TAB_ID={tab_id}".encode() in f.read().split(b"\0")
            except OSError:
                continue
            if marked:
                found.add(self.net_ns(pid))
        found.discard(None)
        return found

    def facts(self):
        return {"tables": self.tables(), "leaves": self.leaves(), "files": self.files(),
                "daemon in supervisor": self.daemon_in_supervisor(), "agent answers": self.agent_answers()}

    def start_copy(self, in_daemon_group):
        """The copy, in the daemon's network namespace, on the same home with
        listeners of its own (its preferences in a configuration folder of
        its own). Returns (process, (port, token), log path, group)."""
        config = os.path.join(self.home.root, f"copy-config-{len(self.copies)}")
        os.makedirs(os.path.join(config, "quorvane"))
        port = free_port()
        with open(os.path.join(config, "quorvane", "preferences.json"), "w") as f:
            f.write('{"api_addr": "127.0.0.1:%d", "api_tls_addr": "127.0.0.1:%d"}' % (port, free_port()))
        log_path = os.path.join(self.home.root, f"copy-{len(self.copies)}.log")
        log = open(log_path, "wb")
        start = f"exec {AMBIENT}{binary_path()} --read-only"
        group = None
        if in_daemon_group:
            argv = ["nsenter", "-t", str(self.daemon.pid), "-n", "-m", "sh", "-c",
                    f"echo $$ > /sys/fs/cgroup/{self.group}/supervisor/cgroup.procs && {start}"]
        else:
            group = self.group + "-copy"
            argv = ["nsenter", "-t", str(self.daemon.pid), "-n", "unshare", "-m", "sh", "-c",
                    f"mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && mkdir /sys/fs/cgroup/{group} "
                    f"&& echo $$ > /sys/fs/cgroup/{group}/cgroup.procs && {start}"]
        proc = spawn(argv, env=self.home.env({"XDG_CONFIG_HOME": config, "QUORVANE_LOG": "info"}),
                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                     cwd=self.home.home)
        self.copies.append((proc, log, group))
        return proc, (port, self.token), log_path

    def stop_copies(self):
        for proc, log, group in self.copies:
            self.stop(proc)
            log.close()
            if group:
                remove_group(group)
        self.copies = []

    def assert_untouched(self, before, when):
        # What the copy's own programs left may take a moment to end; the
        # daemon's facts are then compared whole.
        now = self.facts()
        for key in before:
            self.assertEqual(now[key], before[key], f"{key} {when}")
        self.assertTrue(self.from_leaf(CUT_ID).startswith("FAIL"), f"the daemon's cut tab reaches the peer {when}")
        self.assertTrue(self.from_leaf(ALLOW_ID).startswith("FAIL"), f"the allowlisted tab reaches the peer {when}")

    def test_a_read_only_copy_changes_nothing_of_the_daemon(self):
        self.copies = []
        self.addCleanup(self.stop_copies)
        # Resumed whatever happens, so that the cleanup can stop it.
        self.addCleanup(lambda: self.daemon.poll() is None and self.daemon.send_signal(signal.SIGCONT))
        self.wait_for(lambda: all(table_of(t["id"]) in self.tables() for t in SAVED), timeout=60,
                      what="every tab's table")
        self.wait_for(self.agent_answers, timeout=60, what="the agent tab's agent")
        tables = self.tables()
        self.assertIn('comment "quorvane net-off"', tables[table_of(CUT_ID)])
        self.assertIn(f'"{self.group}/tab-{CUT_ID}"', tables[table_of(CUT_ID)])
        self.assertFalse(self.reaches_peer(0), "the daemon's cut tab reaches nothing")
        self.assertTrue(self.reaches_peer(2), "the metered tab reaches the peer")
        self.assertEqual(self.from_leaf(METER_ID), "ok")

        for in_daemon_group in (False, True):
            with self.subTest(copy_in_daemon_group=in_daemon_group):
                self.daemon.send_signal(signal.SIGSTOP)
                try:
                    before = self.facts()
                    self.assertTrue(before["daemon in supervisor"] and before["agent answers"], before)
                    copy, at, log_path = self.start_copy(in_daemon_group)
                    copy_log = lambda: self.read_text(log_path)
                    self.wait_for(lambda: copy.poll() is None and len(self.tabs(at)) == len(SAVED), timeout=60,
                                  what="the copy's tabs: " + copy_log())
                    listed = self.tabs(at)
                    self.assertEqual([t["id"] for t in listed], [t["id"] for t in SAVED])
                    self.assertTrue(listed[0].get("net_disabled"))
                    # Its own cut tab is held by its own empty network (its
                    # input route is refused: the programs are looked at).
                    self.wait_for(lambda: self.copy_tab_networks(copy.pid, CUT_ID), timeout=60,
                                  what="the copy's cut tab's programs")
                    self.assertNotIn(self.net_ns(copy.pid), self.copy_tab_networks(copy.pid, CUT_ID))
                    self.assertEqual(self.copy_tab_networks(copy.pid, METER_ID), {self.net_ns(copy.pid)})
                    self.assert_untouched(before, "while the copy runs")
                    self.wait_for(lambda: f"allowlist of tab {ALLOW_ID} not enforced" in copy_log(),
                                  what="the copy's allowlist warning")
                    self.assertIn(f"starts no SSH agent; tab {AGENT_ID}", copy_log())
                    self.stop(copy)
                    self.assertEqual(copy.returncode, 0, copy_log())
                    self.assert_untouched(before, "after the copy stopped")
                finally:
                    self.daemon.send_signal(signal.SIGCONT)

        # The daemon goes on as it was: its cut tab listed cut and cut.
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        self.assertFalse(self.reaches_peer(0), "the daemon's cut tab still reaches nothing")
        self.assertTrue(self.reaches_peer(2), "the metered tab still reaches the peer")


if __name__ == "__main__":
    unittest.main()
