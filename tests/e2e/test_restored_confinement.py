"""Cut and allowlisted tabs restored with their firewall tables for real, and
the tables an earlier run left with no tab. A private network namespace,
held by a process of its own so that it outlives a daemon killed with
SIGKILL, with the cgroup2 hierarchy mounted in a private mount namespace and
the daemons started in a fresh group of their own (removed afterwards); a
veth pair links it to a peer namespace whose listener the tabs try to reach.
Needs what test_net_confinement needs; skipped with the reason otherwise. The
host's own network and ruleset are never touched."""

import os
import re
import signal
import subprocess
import sys
import unittest
import uuid

from harness import Home, binary_path, free_port
from test_net_confinement import AMBIENT, LISTENER, PEER_ADDR, PEER_PORT, REASON, NetNamespaceFixture, state_identity

RANGES = ["10.98.0.0/16"]  # not the peer's
NAMES = ["example.org"]    # nothing resolves it here
SAVED_TABS = (
    [{"id": str(uuid.uuid4()), "name": f"cut-{i}", "net_disabled": True} for i in range(3)]
    + [{"id": str(uuid.uuid4()), "name": f"ranges-{i}", "net_allow_cidrs": RANGES} for i in range(3)]
    + [{"id": str(uuid.uuid4()), "name": f"names-{i}", "net_allow_domains": NAMES} for i in range(3)]
    + [{"id": str(uuid.uuid4()), "name": "open"}]
)
CONFINED = len(SAVED_TABS) - 1  # the open tab, last, shows that the probe reaches the peer


def table_of(tab_id):
    return "quorvane_" + tab_id.replace("-", "_")


@unittest.skipIf(REASON, REASON or "")
class RestoredConfinementTest(NetNamespaceFixture):
    def setUp(self):
        self.home = Home()
        self.port = free_port()
        self.home.write_preferences({"api_addr": f"127.0.0.1:{self.port}",
                                     "api_tls_addr": f"127.0.0.1:{free_port()}"})
        self.home.write_saved_tabs({"tabs": SAVED_TABS, "active": 0})
        # The folder whose identity the daemon's tables name exists first.
        os.makedirs(self.home.state_dir, mode=0o700)
        self.identity = state_identity(self.home)
        self.group = f"qv-e2e-restore-{uuid.uuid4().hex[:12]}"
        self.log_path = os.path.join(self.home.root, "daemon.log")
        self.log_file = open(self.log_path, "ab")
        self.holder = subprocess.Popen(
            ["unshare", "-n", "-m", "sh", "-c",
             f"mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && "
             f"mkdir /sys/fs/cgroup/{self.group} && ip link set lo up && exec sleep infinity"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.peer = subprocess.Popen(["unshare", "-n", sys.executable, "-c", LISTENER],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Until a daemon runs, the namespaces' holder stands for it.
        self.daemon = self.holder
        self.addCleanup(self.cleanup)
        self.wait_for(lambda: self.in_daemon_ns("test", "-d", f"/sys/fs/cgroup/{self.group}", mount=True).returncode == 0,
                      what="the namespaces")
        self.link_peer()

    def cleanup(self):
        self.stop_daemon(signal.SIGTERM)
        self.in_daemon_ns("sh", "-c", f"g=/sys/fs/cgroup/{self.group}; [ -d $g ] || exit 0; "
                                      f"echo 1 > $g/cgroup.kill; for i in $(seq 50); do "
                                      f"[ -z \"$(cat $g/cgroup.procs; find $g -mindepth 1 -name cgroup.procs -exec cat {{}} +)\" ] "
                                      f"&& break; sleep 0.1; done; find $g -depth -type d -exec rmdir {{}} \\;", mount=True)
        for proc in (self.holder, self.peer):
            proc.kill()
            proc.wait()
        self.log_file.close()
        self.home.cleanup()

    def in_daemon_ns(self, *argv, mount=False, **kw):
        """Runs a program in the held namespaces, which outlive a daemon."""
        ns = ["nsenter", "-t", str(self.holder.pid), "-n"] + (["-m"] if mount else [])
        return subprocess.run(ns + list(argv), capture_output=True, timeout=60, **kw)

    def start_daemon(self):
        self.daemon = subprocess.Popen(
            ["nsenter", "-t", str(self.holder.pid), "-n", "-m", "sh", "-c",
             f"echo $$ > /sys/fs/cgroup/{self.group}/cgroup.procs && exec {AMBIENT}{binary_path()}"],
            env=self.home.env(), stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
            start_new_session=True, cwd=self.home.home)
        token_file = os.path.join(self.home.state_dir, "api.token")
        self.token = self.wait_for(lambda: self.read_text(token_file).strip(), timeout=60, what="the api token")

    def stop_daemon(self, sig):
        if self.daemon is self.holder or self.daemon.poll() is not None:
            return
        self.daemon.send_signal(sig)
        try:
            self.daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()

    def tables(self):
        """The inet tables by name, with their texts."""
        rules = self.ruleset()
        return dict(re.findall(r"^table inet (\S+) \{\n(.*?)^\}", rules, re.M | re.S))

    def probes(self):
        """Each tab tries the peer at once; what each got, by tab name."""
        markers = {}
        code = ("import socket\ntry:\n  s=socket.create_connection((\"%s\",%d),3); print(s.recv(8).decode().strip())\n"
                "except OSError as e: print(\"FAIL\", e)" % (PEER_ADDR, PEER_PORT))
        for i, tab in enumerate(self.tabs()):
            marker = os.path.join(self.home.root, f"probe-{uuid.uuid4().hex[:8]}")
            markers[tab["name"]] = marker
            self.api("POST", f"/tabs/{i}/input", f"python3 -c '{code}' > {marker}.tmp 2>&1; mv {marker}.tmp {marker}\n")
        self.wait_for(lambda: all(os.path.exists(m) for m in markers.values()), timeout=60, what="every tab's probe")
        return {name: self.read_text(m).strip() for name, m in markers.items()}

    def assert_all_back_and_confined(self):
        self.wait_for(lambda: len(self.tabs()) == len(SAVED_TABS), timeout=60, what="every saved tab listed")
        listed = self.tabs()
        self.assertEqual([t["id"] for t in listed], [t["id"] for t in SAVED_TABS])
        self.assertTrue(all(t.get("net_disabled") for t in listed[:3]), listed[:3])
        # Each tab's table matches its own leaf and names this daemon (the
        # open tab's meter may load a moment after the listing).
        def tables_in_place():
            tables = self.tables()
            return all(f"{self.group}/tab-{t['id']}" in tables.get(table_of(t["id"]), "") and
                       f"quorvane-owner {self.identity}" in tables[table_of(t["id"])] for t in SAVED_TABS)
        self.wait_for(tables_in_place, timeout=60, what="every tab's table")
        got = self.probes()
        self.assertEqual(got.pop("open"), "ok", "the probe reaches the peer from an open tab")
        self.assertEqual({name: out.startswith("FAIL") for name, out in got.items()},
                         {name: True for name in got}, got)

    def load_tables(self, script):
        done = self.in_daemon_ns("nft", "-f", "-", input=script.encode())
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_restored_cut_and_allowlisted_tabs_are_confined_and_left_tables_go(self):
        # What an earlier run of this daemon left of tabs closed since, and
        # tables that are not its own: another daemon's, and one naming none.
        closed = [table_of(str(uuid.uuid4())), table_of(str(uuid.uuid4())) + "_nat"]
        others = {table_of(str(uuid.uuid4())): ' comment "quorvane-owner d1i2";', table_of(str(uuid.uuid4())): ""}
        script = "".join(f'table inet {t} {{ comment "quorvane-owner {self.identity}"; }}\n' for t in closed)
        script += "".join(f"table inet {t} {{{comment} }}\n" for t, comment in others.items())
        self.load_tables(script)

        self.start_daemon()
        self.assert_all_back_and_confined()
        self.wait_for(lambda: not set(closed) & set(self.tables()), timeout=60, what="the left tables to go")
        self.assertLessEqual(set(others), set(self.tables()), "tables not this daemon's stay")

        # Killed at once, then started again: the same tabs, confined again.
        self.stop_daemon(signal.SIGKILL)
        self.start_daemon()
        self.assert_all_back_and_confined()
        self.assertLessEqual(set(others), set(self.tables()))


if __name__ == "__main__":
    unittest.main()
