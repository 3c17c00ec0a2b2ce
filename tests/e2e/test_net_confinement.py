"""Per-tab firewall tables for real: the daemon runs in a private network and
mount namespace with the cgroup2 hierarchy mounted at /sys/fs/cgroup and
started in a fresh child group of its own (removed afterwards); a veth pair
links it to a peer namespace whose listener the tabs try to reach. The
domain-allowlist run starts the daemon with an ambient capability, a DNS
stub on the namespace's loopback and a resolv.conf naming it (bind-mounted
in the private mount namespace). Needs root, nft, unshare, nsenter, ip,
bwrap and setpriv; skipped with the reason otherwise. The host's own
network, resolv.conf and ruleset are never touched."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import uuid

from harness import Home, PidHandle, alive, binary_path, free_port, spawn

PEER_ADDR = "10.99.0.2"
OTHER_ADDR = "10.99.0.3"  # the peer answers here too; no name resolves to it
PEER_PORT = 8099
STREAM_PORT = 8098  # sends one byte every 0.1 s to each client, for as long as it stays
# A client's bound on one command in the daemon's namespace: far beyond any
# wait of the daemon's own. A cut that races programs forking as fast as they
# can, on two busy cores, takes many searches of the process table.
COMMAND_BOUND = 120
LISTENER = f"""
import socket, threading, time
def feed(c):
    try:
        while True:
            c.sendall(b"d")
            time.sleep(0.1)
    except OSError:
        c.close()
def stream():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", {STREAM_PORT}))
    s.listen(16)
    while True:
        threading.Thread(target=feed, args=(s.accept()[0],), daemon=True).start()
threading.Thread(target=stream, daemon=True).start()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", {PEER_PORT}))
s.listen(16)
while True:
    c, _ = s.accept()
    c.sendall(b"ok\\n")
    c.close()
"""
TOOLS = ("nft", "unshare", "nsenter", "ip", "bwrap", "curl", "setpriv")


def missing_requirement():
    if os.geteuid() != 0:
        return "needs root (private network namespace, cgroup2 mount)"
    for tool in TOOLS:
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "-n", "-m", "sh", "-c",
                            "mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup"],
                           capture_output=True)
    if probe.returncode != 0:
        return "no private network namespace with a cgroup2 mount here: " + probe.stderr.decode(errors="replace")
    return None


REASON = missing_requirement()


def in_cgroup_mount(script):
    """Runs a shell script with the cgroup2 hierarchy mounted at
    /sys/fs/cgroup in a private mount namespace."""
    return subprocess.run(["unshare", "-m", "sh", "-c",
                           "mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && " + script],
                          capture_output=True, timeout=30)


def remove_group(group):
    """Every process left in a test's group (the tabs) ends with it; then
    the group and its leaves go."""
    in_cgroup_mount(f"g=/sys/fs/cgroup/{group}; [ -d $g ] || exit 0; "
                    f"echo 1 > $g/cgroup.kill; for i in $(seq 50); do "
                    f"[ -z \"$(cat $g/cgroup.procs; find $g -mindepth 1 -name cgroup.procs -exec cat {{}} +)\" ] "
                    f"&& break; sleep 0.1; done; find $g -depth -type d -exec rmdir {{}} \\;")


# Answers example.com A with 10.99.0.2 (TTL 5), AAAA with no record, any
# other name with NXDOMAIN.
DNS_STUB = r"""
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
while True:
    q, peer = s.recvfrom(1500)
    if len(q) < 17:
        continue
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode().lower())
        i += 1 + q[i]
    qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
    question = q[12:i + 5]
    known = ".".join(labels) == "example.com"
    answers = b""
    if known and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 5, 4) + bytes([10, 99, 0, 2])
    flags = 0x8180 if known else 0x8183
    s.sendto(q[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0) + question + answers, peer)
"""


# Started with setsid in a tab: writes its pid, then holds a connection to
# the peer's stream port (opening a new one whenever it ends) and appends
# what arrives to its log.
STREAMER = """
import os, socket, sys, time
pid_file, log = sys.argv[1], sys.argv[2]
with open(pid_file + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pid_file + ".tmp", pid_file)
while True:
    try:
        c = socket.create_connection(("%s", %d), 2)
        while True:
            b = c.recv(64)
            if not b:
                break
            with open(log, "ab") as f:
                f.write(b)
    except OSError:
        pass
    time.sleep(0.2)
""" % (PEER_ADDR, STREAM_PORT)

AMBIENT = "setpriv --inh-caps=+net_admin --ambient-caps=+net_admin "


class NetNamespaceFixture(unittest.TestCase):
    # Run in the daemon's namespaces before it starts, and what starts it.
    EXTRA_SETUP = ""
    LAUNCHER = ""
    # False: no control-group hierarchy at all where the daemon looks (a
    # tmpfs over /sys/fs/cgroup), so no tab has a leaf.
    CGROUP = True
    # Records written to tabs.json before the start, and the tabs then listed.
    SAVED_TABS = None
    TABS_AT_START = 1

    def setUp(self):
        self.home = Home()
        self.port = free_port()
        self.home.write_preferences({"api_addr": f"127.0.0.1:{self.port}",
                                     "api_tls_addr": f"127.0.0.1:{free_port()}"})
        self.group = f"qv-e2e-net-{uuid.uuid4().hex[:12]}"
        if self.SAVED_TABS:
            saved = os.path.join(self.home.home, ".local", "quorvane")
            os.makedirs(saved)
            with open(os.path.join(saved, "tabs.json"), "w") as f:
                json.dump({"tabs": self.SAVED_TABS, "active": 0}, f)
        self.peer = spawn(["unshare", "-n", sys.executable, "-c", self.peer_program()],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Processes a test started that may outlive the daemon without a group.
        self.leftovers = []
        self.log_path = os.path.join(self.home.root, "daemon.log")
        self.log_file = open(self.log_path, "wb")
        self.addCleanup(self.cleanup)
        self.start_linked_daemon()
        self.wait_for(lambda: len(self.tabs()) == self.TABS_AT_START, timeout=10, what="the tabs at start")

    def start_linked_daemon(self):
        """Starts the daemon in its namespaces and group, and links its
        network to the peer."""
        groups = (f"mount -t cgroup2 none /sys/fs/cgroup && "
                  f"mkdir /sys/fs/cgroup/{self.group} && echo $$ > /sys/fs/cgroup/{self.group}/cgroup.procs"
                  if self.CGROUP else "mount -t tmpfs none /sys/fs/cgroup")
        self.daemon = self.start_daemon(f"mount --make-rprivate / && {groups} && "
                                        f"ip link set lo up && {self.extra_setup()}")
        # The peer is linked only once the daemon has its own network: before
        # that (an api.token kept from an earlier run is there at once) the
        # links would be made in the host's.
        self.wait_for(lambda: self.in_own_network(self.daemon.pid), what="the daemon's own network namespace")
        token_file = os.path.join(self.home.state_dir, "api.token")
        self.token = self.wait_for(lambda: self.read_text(token_file).strip(), what="the api token")
        self.link_peer()

    @staticmethod
    def in_own_network(pid):
        try:
            return os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net")
        except OSError:
            return False

    def extra_setup(self):
        return ""

    def peer_program(self):
        return LISTENER

    def start_daemon(self, setup):
        """Starts the daemon in new network and mount namespaces prepared by
        the shell words `setup` (each ending in "&& ")."""
        return spawn(["unshare", "-n", "-m", "sh", "-c", f"{setup}exec {self.LAUNCHER}{binary_path()}"],
                     env=self.home.env(), stdin=subprocess.DEVNULL, stdout=self.log_file,
                     stderr=subprocess.STDOUT, start_new_session=True, cwd=self.home.home)

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def cleanup(self):
        for proc in (self.daemon, self.peer):
            self.stop(proc)
        self.log_file.close()
        for leftover in self.leftovers:
            leftover.signal(signal.SIGKILL)
        if not self.CGROUP:
            return self.home.cleanup()
        remove_group(self.group)
        self.home.cleanup()

    @staticmethod
    def read_text(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def log(self):
        self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.daemon.poll() is not None:
                self.fail(f"daemon exited with {self.daemon.returncode}:\n{self.log()}")
            last = predicate()
            if last:
                return last
            time.sleep(0.1)
        self.fail(f"timed out waiting for {what}; last value: {last!r}\n--- daemon log ---\n{self.log()}")

    def in_daemon_ns(self, *argv, mount=False, **kw):
        ns = ["nsenter", "-t", str(self.daemon.pid), "-n"] + (["-m"] if mount else [])
        return subprocess.run(ns + list(argv), capture_output=True, timeout=COMMAND_BOUND, **kw)

    def link_peer(self):
        # Never in the host's network: the peer may not have left it yet.
        self.wait_for(lambda: self.in_own_network(self.peer.pid), what="the peer's own network namespace")
        peer = str(self.peer.pid)
        steps = [
            ["nsenter", "-t", str(self.daemon.pid), "-n", "ip", "link", "add", "qvA", "type", "veth", "peer",
             "name", "qvB"],
            ["nsenter", "-t", str(self.daemon.pid), "-n", "ip", "link", "set", "qvB", "netns", peer],
            ["nsenter", "-t", str(self.daemon.pid), "-n", "ip", "addr", "add", "10.99.0.1/24", "dev", "qvA"],
            ["nsenter", "-t", str(self.daemon.pid), "-n", "ip", "link", "set", "qvA", "up"],
            ["nsenter", "-t", peer, "-n", "ip", "addr", "add", f"{PEER_ADDR}/24", "dev", "qvB"],
            ["nsenter", "-t", peer, "-n", "ip", "addr", "add", f"{OTHER_ADDR}/24", "dev", "qvB"],
            ["nsenter", "-t", peer, "-n", "ip", "link", "set", "qvB", "up"],
        ]
        for argv in steps:
            done = subprocess.run(argv, capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 0, (argv, done.stderr))

    def api(self, method, path, body=None, at=None):
        """A request to the daemon, or to the one whose (port, token) is `at`
        in the same network namespace."""
        port, token = at or (self.port, self.token)
        argv = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, "-H",
                f"Authorization: Bearer {token}", f"http://127.0.0.1:{port}{path}"]
        if body is not None:
            argv[1:1] = ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        done = self.in_daemon_ns(*argv, input=(json.dumps(body) if not isinstance(body, str) else body).encode()
                                 if body is not None else None)
        text, _, status = done.stdout.decode().rpartition("\n")
        return int(status or 0), (json.loads(text) if text else None)

    def tabs(self, at=None):
        status, doc = self.api("GET", "/tabs", at=at)
        return doc["tabs"] if status == 200 else []

    def ruleset(self):
        # In the daemon's mount namespace nft names groups as the daemon does.
        return self.in_daemon_ns("nft", "list", "ruleset", mount=True).stdout.decode()

    def denied_bytes(self, tab_id):
        doc = json.loads(self.in_daemon_ns("nft", "-j", "list", "ruleset").stdout)
        table = "quorvane_" + tab_id.replace("-", "_")
        for item in doc["nftables"]:
            rule = item.get("rule")
            if rule and rule.get("table") == table and rule.get("chain") == "confine":
                for e in rule.get("expr", []):
                    if "counter" in e and any("drop" in x for x in rule["expr"]):
                        return e["counter"]["bytes"]
        return None

    def in_tab(self, index, code, at=None):
        """Runs a python snippet in the tab's shell; returns what it printed."""
        marker = os.path.join(self.home.root, f"tab-out-{uuid.uuid4().hex[:8]}")
        line = f"python3 -c '{code}' > {marker}.tmp 2>&1; mv {marker}.tmp {marker}\n"
        self.api("POST", f"/tabs/{index}/input", line, at=at)
        self.wait_for(lambda: os.path.exists(marker), timeout=15, what="the tab's answer")
        with open(marker) as f:
            return f.read()

    def reaches_peer(self, index=0, addr=PEER_ADDR, at=None):
        out = self.in_tab(index, "import socket\ntry:\n  s=socket.create_connection((\"%s\",%d),2); print(s.recv(8).decode().strip())\n"
                                 "except OSError as e: print(\"FAIL\", e)" % (addr, PEER_PORT), at=at)
        return out.strip() == "ok"


@unittest.skipIf(REASON, REASON or "")
class NetConfinementTest(NetNamespaceFixture):
    def test_metering_tables_allowlists_and_cut(self):
        tab = self.tabs()[0]
        tid = tab["id"]
        rules = self.ruleset()
        # The leaf by its place below the control-group mount: nft prints
        # the path from the root it finds, which may carry a prefix of its own
        # ("unified/…") where the hierarchy is mounted elsewhere.
        leaf = re.escape(f"{self.group}/tab-{tid}")
        self.assertRegex(rules, rf'socket cgroupv2 level 2 "(?:[^"\n]*/)?{leaf}"')
        self.assertIn('comment "quorvane metering"', rules)
        self.assertTrue(self.reaches_peer(), "a metered tab reaches the peer")

        # A second tab has its own table; closing it removes the table.
        self.assertEqual(self.api("POST", "/tabs", {})[0], 200)
        second = self.wait_for(lambda: len(self.tabs()) == 2 and self.tabs()[1]["id"], what="the second tab")
        self.wait_for(lambda: f"tab-{second}" in self.ruleset(), what="the second tab's table")
        self.assertEqual(self.api("DELETE", "/tabs/1")[0], 200)
        self.wait_for(lambda: f"tab-{second}" not in self.ruleset(), what="the closed tab's table to go")

        # An allowlist without the peer: the tab cannot connect and the drop
        # counter grows.
        status, doc = self.api("POST", f"/tabs/by-id/{tid}/net-allow", {"cidrs": ["10.98.0.0/16"]})
        self.assertEqual((status, doc), (200, {"allowlist_active": True}))
        self.wait_for(lambda: "10.98.0.0/16" in self.ruleset(), what="the range table")
        self.assertFalse(self.reaches_peer(), "an off-list address is refused")
        self.assertGreater(self.denied_bytes(tid) or 0, 0)

        status, doc = self.api("POST", f"/tabs/by-id/{tid}/net-allow", {"cidrs": [f"{PEER_ADDR}/32"]})
        self.assertEqual(status, 200)
        self.wait_for(lambda: f"{PEER_ADDR}" in self.ruleset(), what="the new range table")
        self.assertTrue(self.reaches_peer(), "a listed address is reached")

        # Cut: shown at once, then the new shell has only loopback.
        status, doc = self.api("POST", f"/tabs/by-id/{tid}/net", "")
        self.assertEqual((status, doc), (200, {"net_disabled": True}))
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        devices = self.in_tab(0, "print(\" \".join(l.split(\":\")[0].strip() for l in open(\"/proc/net/dev\").readlines()[2:]))")
        self.assertEqual(devices.split(), ["lo"])
        self.assertFalse(self.reaches_peer(), "a cut tab reaches nothing")


class SetsidProgramCases:
    """A program started with setsid in a tab before a respawn that narrows
    the tab's network ends with the respawn: it keeps neither its open
    connection nor the means to open another."""

    def start_streamer(self, index=0):
        prog = os.path.join(self.home.root, "streamer.py")
        with open(prog, "w") as f:
            f.write(STREAMER)
        tag = uuid.uuid4().hex[:8]
        pid_file, log = os.path.join(self.home.root, f"pid-{tag}"), os.path.join(self.home.root, f"log-{tag}")
        self.api("POST", f"/tabs/{index}/input",
                 f"setsid {sys.executable} {prog} {pid_file} {log} > /dev/null 2>&1 < /dev/null &\n")
        pid = int(self.wait_for(lambda: self.read_text(pid_file).strip(), timeout=15, what="the program's pid"))
        self.wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0, timeout=15,
                      what="data from the peer")
        return pid

    def test_a_setsid_program_ends_with_the_cut_and_with_an_allowlist(self):
        tid = self.tabs()[0]["id"]
        pid = self.start_streamer()
        self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": True}), (200, {"net_disabled": True}))
        self.wait_for(lambda: not alive(pid), what="the program started before the cut to end")
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        self.assertFalse(self.reaches_peer(), "a cut tab reaches nothing")

        self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": False})[0], 200)
        self.wait_for(lambda: not self.tabs()[0].get("net_disabled"), what="the network back")
        pid = self.start_streamer()
        status, doc = self.api("POST", f"/tabs/by-id/{tid}/net-allow", {"cidrs": ["10.98.0.0/16"]})
        self.assertEqual((status, doc), (200, {"allowlist_active": True}))
        self.wait_for(lambda: not alive(pid), what="the program started before the allowlist to end")
        self.assertFalse(self.reaches_peer(), "an off-list address is refused")


@unittest.skipIf(REASON, REASON or "")
class BwrapCutTest(SetsidProgramCases, NetNamespaceFixture):
    """Without ambient capabilities a cut tab runs in an empty network
    namespace."""


@unittest.skipIf(REASON, REASON or "")
class FirewallCutTest(SetsidProgramCases, NetNamespaceFixture):
    """With ambient capabilities a cut tab is confined by its net-off table."""
    LAUNCHER = AMBIENT


@unittest.skipIf(REASON, REASON or "")
class SavedIdsTest(NetNamespaceFixture):
    """Two saved ids that differ only in characters the names replace: each
    tab keeps its own table and its own leaf."""
    LAUNCHER = AMBIENT
    SAVED_TABS = [{"id": "x.y", "name": "cut", "net_disabled": True}, {"id": "x_y", "name": "open"}]
    TABS_AT_START = 2

    def test_each_id_keeps_its_own_table_and_leaf(self):
        self.assertEqual([t["id"] for t in self.tabs()], ["x.y", "x_y"])
        rules = self.ruleset()
        self.assertEqual(len(set(re.findall(r"table inet (quorvane_\S+) \{", rules))), 2, rules)
        self.assertEqual(len(set(re.findall(r'socket cgroupv2 level \d+ "([^"]+)"', rules))), 2, rules)
        self.assertIn('comment "quorvane net-off"', rules)
        self.assertIn('comment "quorvane metering"', rules)
        self.assertFalse(self.reaches_peer(0), "the cut tab reaches nothing")
        self.assertTrue(self.reaches_peer(1), "the open tab reaches the peer")

        # Closing the open tab leaves the cut tab's shell running, still cut.
        self.assertEqual(self.api("DELETE", "/tabs/1")[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 1, what="the close")
        self.assertFalse(self.reaches_peer(0), "the cut tab answers and still reaches nothing")


def state_identity(home):
    """What a daemon writes into its tables' comments: the device and inode
    of its state folder."""
    st = os.stat(home.state_dir)
    return f"d{st.st_dev:x}i{st.st_ino:x}"


@unittest.skipIf(REASON, REASON or "")
class TwoDaemonsTest(NetNamespaceFixture):
    """A second daemon of the user in the same network namespace, with a copy
    of the first's tabs (so the same tab ids and table names), leaves the
    first's tables alone: the first's cut tab stays cut, and the second's
    tab is cut by its own network namespace instead."""
    LAUNCHER = AMBIENT
    TAB_ID = "5f0c8a1e-0000-4000-8000-00000000c0de"
    SAVED_TABS = [{"id": TAB_ID, "name": "cut", "net_disabled": True}]

    def start_second(self):
        home = Home()
        self.addCleanup(home.cleanup)
        port = free_port()
        home.write_preferences({"api_addr": f"127.0.0.1:{port}", "api_tls_addr": f"127.0.0.1:{free_port()}"})
        home.write_saved_tabs({"tabs": self.SAVED_TABS, "active": 0})
        group = f"qv-e2e-net-{uuid.uuid4().hex[:12]}"
        log = open(os.path.join(home.root, "daemon.log"), "wb")
        setup = (f"mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && "
                 f"mkdir /sys/fs/cgroup/{group} && echo $$ > /sys/fs/cgroup/{group}/cgroup.procs && ")
        proc = spawn(["nsenter", "-t", str(self.daemon.pid), "-n", "unshare", "-m", "sh", "-c",
                      f"{setup}exec {self.LAUNCHER}{binary_path()}"],
                     env=home.env({"QUORVANE_LOG": "warn"}), stdin=subprocess.DEVNULL, stdout=log,
                     stderr=subprocess.STDOUT, start_new_session=True, cwd=home.home)

        def stop():
            self.stop(proc)
            log.close()
            remove_group(group)
        self.addCleanup(stop)
        token_file = os.path.join(home.state_dir, "api.token")
        token = self.wait_for(lambda: proc.poll() is None and self.read_text(token_file).strip(),
                              what="the second daemon's api token")
        return home, proc, (port, token)

    def tables(self):
        """The ruleset, and its inet tables by name with their texts."""
        rules = self.ruleset()
        return rules, dict(re.findall(r"^table inet (\S+) \{\n(.*?)^\}", rules, re.M | re.S))

    def assert_first_table(self, rules, tables):
        """The first daemon's cut tab has its table: the specified name, the
        first daemon's comment and its own leaf."""
        table = "quorvane_" + self.TAB_ID.replace("-", "_")
        self.assertIn(table, tables, rules)
        self.assertIn(f'comment "quorvane-owner {state_identity(self.home)}"', tables[table])
        self.assertIn(f'"{self.group}/tab-{self.TAB_ID}" counter', tables[table])
        self.assertIn('comment "quorvane net-off"', tables[table])

    def test_a_second_daemon_leaves_the_first_daemons_table_alone(self):
        table = "quorvane_" + self.TAB_ID.replace("-", "_")
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        rules, tables = self.tables()
        self.assertEqual(list(tables), [table], rules)
        self.assert_first_table(rules, tables)
        self.assertFalse(self.reaches_peer(0), "the first daemon's cut tab reaches nothing")

        home, _, second = self.start_second()
        self.wait_for(lambda: len(self.tabs(second)) == 1 and self.tabs(second)[0].get("net_disabled"),
                      what="the second daemon's tab, cut")
        self.wait_for(lambda: "belongs to another daemon" in self.read_text(os.path.join(home.root, "daemon.log")),
                      what="the second daemon's warning")
        self.assertFalse(self.reaches_peer(0, at=second), "the second daemon's cut tab reaches nothing")

        # The first daemon's table is as it was: same name, owner and leaf,
        # and no other table.
        rules, tables = self.tables()
        self.assertEqual(list(tables), [table], rules)
        self.assert_first_table(rules, tables)
        self.assertFalse(self.reaches_peer(0), "the first daemon's cut tab still reaches nothing")

        # Closing the second daemon's tab deletes no table of the first.
        self.assertEqual(self.api("POST", "/tabs", {}, at=second)[0], 200)
        self.wait_for(lambda: len(self.tabs(second)) == 2, what="another tab of the second daemon")
        self.assertEqual(self.api("DELETE", "/tabs/0", at=second)[0], 200)
        self.wait_for(lambda: [t["id"] == self.TAB_ID for t in self.tabs(second)] == [False], what="the close")
        self.assert_first_table(*self.tables())
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        self.assertFalse(self.reaches_peer(0), "the first daemon's cut tab still reaches nothing")


@unittest.skipIf(REASON, REASON or "")
class DomainAllowlistTest(NetNamespaceFixture):
    LAUNCHER = AMBIENT

    def extra_setup(self):
        resolv = os.path.join(self.home.root, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("# test resolver\nnameserver 127.0.0.1\n")
        stub = os.path.join(self.home.root, "dns_stub.py")
        with open(stub, "w") as f:
            f.write(DNS_STUB)
        return f"mount --bind {resolv} /etc/resolv.conf && ({sys.executable} {stub} &) && "

    def client(self, *args):
        argv = ["nsenter", "-t", str(self.daemon.pid), "-n", "env", "-i"]
        argv += [f"{k}={v}" for k, v in self.home.env({"QUORVANE_API_URL": f"http://127.0.0.1:{self.port}",
                                                          "QUORVANE_API_TOKEN": self.token}).items()]
        done = subprocess.run(argv + [binary_path(), *args], capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def test_names_resolve_into_the_table_and_the_meter_counts(self):
        tab = self.tabs()[0]
        tid = tab["id"]
        table = "quorvane_" + tid.replace("-", "_")
        caps = self.in_tab(0, "print([l for l in open(\"/proc/self/status\") if l.startswith(\"CapAmb\")][0], end=\"\")")
        self.assertEqual(caps.strip("\n"), "CapAmb:\t0000000000000000", "tabs run without the daemon's capabilities")
        daemon_caps = self.read_text(f"/proc/{self.daemon.pid}/status")
        self.assertNotIn("CapAmb:\t0000000000000000", daemon_caps)

        status, _ = self.api("POST", f"/tabs/by-id/{tid}/net-allow", {"domains": ["Example.COM."]})
        self.assertEqual(status, 200)
        want = [{"domain": "example.com", "allowed": True, "ips": [PEER_ADDR]}]
        self.wait_for(lambda: self.tabs()[0].get("dns") == want, timeout=15, what="the DNS log in the tab list")
        listed = self.in_daemon_ns("nft", "list", "set", "inet", table, "allow_dyn").stdout.decode()
        self.assertRegex(listed, PEER_ADDR.replace(".", r"\.") + r' timeout \S+ expires \S+ comment "example\.com"')
        self.assertTrue(self.reaches_peer(0, PEER_ADDR), "a resolved name's address is reached")
        self.assertFalse(self.reaches_peer(0, OTHER_ADDR), "an address no name resolved to is refused")

        name = self.tabs()[0]["name"]
        self.assertEqual(self.client("net-dns"),
                         (0, f"[0] {name}\n   ✓         example.com                      {PEER_ADDR}\n"))
        self.assertEqual(self.client("net-dns", "--denied"),
                         (0, "(no denied resolver DNS entries — domain-allowlist tabs only)\n"))

        # A tab process listening and holding one connection to the API,
        # printing so the daemon stays active: counted once, gone after.
        stop = os.path.join(self.home.root, "holder-stop")
        holder = ("import os,socket,time,sys\nl=socket.socket(); l.bind((\"127.0.0.1\",0)); l.listen(1)\n"
                  "c=socket.create_connection((\"127.0.0.1\",%d))\nfor i in range(120):\n"
                  "  if os.path.exists(\"%s\"): break\n  sys.stdout.write(\".\"); sys.stdout.flush(); time.sleep(0.25)\n"
                  % (self.port, stop))
        self.api("POST", "/tabs/0/input", f"python3 -c '{holder}' &\n")
        self.wait_for(lambda: self.tabs()[0].get("connections") == 1, timeout=30, what="one connection")
        status, usage = self.api("GET", "/tabs/usage")
        self.assertEqual(status, 200)
        self.assertEqual(usage[0].get("connections"), 1, usage)
        with open(stop, "w"):
            pass
        self.wait_for(lambda: "connections" not in self.tabs()[0], timeout=30, what="the connection to go")

        # Cut: the net-off table, and the tab can no longer connect.
        status, _ = self.api("POST", f"/tabs/by-id/{tid}/net", "")
        self.assertEqual(status, 200)
        self.wait_for(lambda: 'comment "quorvane net-off"' in self.ruleset(), what="the net-off table")
        self.assertFalse(self.reaches_peer(0, PEER_ADDR), "a cut tab reaches nothing")


# Started in a tab: "hold" keeps a connection to the peer's stream port
# (opening a new one whenever it ends), "reach" opens a new connection to
# the peer every 0.2 s; with "daemon-" first it double-forks into a session of
# its own before it starts. Writes its pid, then appends what arrives to its
# log.
LEAVER = """
import os, socket, sys, time
mode, pid_file, log = sys.argv[1], sys.argv[2], sys.argv[3]
if mode.startswith("daemon-"):
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)
with open(pid_file + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pid_file + ".tmp", pid_file)
port = %d if mode.endswith("hold") else %d
while True:
    try:
        c = socket.create_connection(("%s", port), 2)
        while True:
            b = c.recv(64)
            if not b:
                break
            with open(log, "ab") as f:
                f.write(b)
    except OSError:
        pass
    time.sleep(0.2)
""" % (STREAM_PORT, PEER_PORT, PEER_ADDR)


class LeftTheShellCases:
    """Without a control-group leaf, programs that left the tab's shell (its
    tree, session and process group) still end with a cut and with a close,
    open connection and all, and none is left as a zombie."""
    CGROUP = False

    def start_leavers(self, index):
        prog = os.path.join(self.home.root, "leaver.py")
        with open(prog, "w") as f:
            f.write(LEAVER)
        started = []
        for mode, launch in (("hold", "setsid "), ("daemon-reach", ""), ("daemon-hold", "")):
            tag = uuid.uuid4().hex[:8]
            pid_file, log = os.path.join(self.home.root, f"pid-{tag}"), os.path.join(self.home.root, f"log-{tag}")
            self.api("POST", f"/tabs/{index}/input",
                     f"{launch}{sys.executable} {prog} {mode} {pid_file} {log} > /dev/null 2>&1 < /dev/null &\n")
            pid = int(self.wait_for(lambda: self.read_text(pid_file).strip(), timeout=15, what=f"the {mode} pid"))
            self.leftovers.append(PidHandle(pid))
            self.wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0, timeout=15,
                          what=f"data from the peer for {mode}")
            started.append((pid, log))
        shell_sid = int(self.in_tab(index, "import os\nprint(os.getsid(0))").strip())
        for pid, _ in started:
            self.assertNotEqual(os.getsid(pid), shell_sid, "the program left the shell's session")
        return started

    def assert_ended(self, started, what):
        # Gone from the process table: ended and reaped.
        self.wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid, _ in started), what=what)
        sizes = [os.path.getsize(log) for _, log in started]
        time.sleep(0.5)
        self.assertEqual([os.path.getsize(log) for _, log in started], sizes, "nothing arrives any more")

    def test_programs_that_left_the_shell_end_with_the_cut_and_with_a_close(self):
        tid = self.tabs()[0]["id"]
        # One that ends by itself after its double fork is reaped too.
        pid_file = os.path.join(self.home.root, "short-lived")
        self.api("POST", "/tabs/0/input",
                 f"{sys.executable} -c 'import os,time\nif os.fork(): os._exit(0)\nos.setsid()\n"
                 f"if os.fork(): os._exit(0)\nopen(\"{pid_file}.tmp\",\"w\").write(str(os.getpid()))\n"
                 f"os.rename(\"{pid_file}.tmp\",\"{pid_file}\")\ntime.sleep(0.3)'\n")
        pid = int(self.wait_for(lambda: self.read_text(pid_file).strip(), timeout=15, what="the short-lived pid"))
        self.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), what="the short-lived program to be reaped")
        started = self.start_leavers(0)
        self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": True}), (200, {"net_disabled": True}))
        self.assert_ended(started, "the programs started before the cut to end")
        self.wait_for(lambda: self.tabs()[0].get("net_disabled"), what="the tab listed as cut")
        self.assertFalse(self.reaches_peer(), "a cut tab reaches nothing")

        self.assertEqual(self.api("POST", "/tabs", {})[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 2, what="the second tab")
        self.assertTrue(self.reaches_peer(1), "the second tab has its network")
        started = self.start_leavers(1)
        self.assertEqual(self.api("DELETE", "/tabs/1")[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 1, what="the close")
        self.assert_ended(started, "the programs of the closed tab to end")

        log = self.log()
        self.assertNotIn("could not be ended", log)
        # Helpers the daemon waits for still get their exit status.
        self.assertNotIn("No child processes", log)


@unittest.skipIf(REASON, REASON or "")
class NoLeafBwrapCutTest(LeftTheShellCases, NetNamespaceFixture):
    """Without ambient capabilities a cut tab runs in an empty network
    namespace."""


@unittest.skipIf(REASON, REASON or "")
class NoLeafFirewallCutTest(LeftTheShellCases, NetNamespaceFixture):
    """With ambient capabilities, but without a group the net-off table could
    name."""
    LAUNCHER = AMBIENT


PROBE_PORT = 8097
# Logs each line that reaches the peer over TCP or UDP on PROBE_PORT,
# prefixed with the protocol, to the file named by %r; runs beside LISTENER.
PROBE_LOGGER = """
import socket, threading
def log(line):
    with open(%r, "a") as f:
        f.write(line + "\\n")
def tcp():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", %d))
    s.listen(64)
    while True:
        c = s.accept()[0]
        c.settimeout(2)
        try:
            log("tcp " + c.recv(200).decode(errors="replace").strip())
        except OSError:
            pass
        c.close()
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", %d))
    while True:
        log("udp " + s.recv(200).decode(errors="replace").strip())
threading.Thread(target=tcp, daemon=True).start()
threading.Thread(target=udp, daemon=True).start()
"""

# Started in the background by ~/.bashrc as the shell's first command:
# notes its control group, then tries to reach the peer over TCP and UDP
# every 0.1 s (the link to the peer comes after the daemon has started),
# sending "<tab id> <pid>", and after every try rewrites its count of tries.
PROBE = """
import os, socket, sys, time
tab, out = sys.argv[1], sys.argv[2]
me = "%%s-%%d" %% (tab, os.getpid())
def put(name, text):
    with open(os.path.join(out, name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(out, name + ".tmp"), os.path.join(out, name))
put(me + ".cgroup", open("/proc/self/cgroup").read())
said = ("%%s %%d\\n" %% (tab, os.getpid())).encode()
for tries in range(1, 601):
    try:
        c = socket.create_connection((%r, %d), 0.5)
        c.sendall(said)
        c.close()
    except OSError:
        pass
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.sendto(said, (%r, %d))
        u.close()
    except OSError:
        pass
    put(me + ".tries", str(tries))
    time.sleep(0.1)
""" % (PEER_ADDR, PROBE_PORT, PEER_ADDR, PROBE_PORT)


@unittest.skipIf(REASON, REASON or "")
class ConfinedFromTheFirstInstructionTest(NetNamespaceFixture):
    """What a tab's shell starts at once from ~/.bashrc is inside the tab's
    leaf, so a cut or allowlisted tab's table holds it too: for tabs restored
    at the start (side by side) and for tabs created and then cut or
    allowlisted (a rebuild). An open tab's probe reaching the peer shows the
    probes work."""
    LAUNCHER = AMBIENT
    SAVED_TABS = [{"id": "open", "name": "open"},
                  {"id": "cut", "name": "cut", "net_disabled": True},
                  {"id": "listed", "name": "listed", "net_allow_cidrs": ["10.98.0.0/16"]}]
    TABS_AT_START = 3
    def setUp(self):
        # The open tab's probes from before a restart, which reached the peer
        # through the network that went with it.
        self.before_restart = set()
        super().setUp()

    def peer_program(self):
        self.peer_log = os.path.join(self.home.root, "peer.log")
        return PROBE_LOGGER % (self.peer_log, PROBE_PORT, PROBE_PORT) + LISTENER

    def extra_setup(self):
        self.probes = os.path.join(self.home.root, "probes")
        os.makedirs(self.probes, exist_ok=True)
        probe = os.path.join(self.home.root, "probe.py")
        with open(probe, "w") as f:
            f.write(PROBE)
        with open(os.path.join(self.home.home, ".bashrc"), "w") as f:
            f.write(f'{sys.executable} {probe} "$_TAB_ID" {self.probes} > /dev/null 2>&1 < /dev/null &\n')
        return ""

    def started_probes(self, tab_id):
        """The pids of the tab's probes, by the files they wrote."""
        names = os.listdir(self.probes)
        return sorted(int(n[len(tab_id) + 1:-len(".cgroup")]) for n in names
                      if n.startswith(tab_id + "-") and n.endswith(".cgroup") and n[len(tab_id) + 1:-7].isdigit())

    def tries(self, tab_id, pid):
        return int(self.read_text(os.path.join(self.probes, f"{tab_id}-{pid}.tries")) or 0)

    def reached(self, tab_id, pid):
        """The protocols by which the probe reached the peer."""
        lines = self.read_text(self.peer_log).splitlines()
        return sorted({line.split()[0] for line in lines if line.split()[1:] == [tab_id, str(pid)]})

    def assert_confined(self, tab_id, pids):
        """Each probe is in the tab's leaf and, though it kept trying after
        the open tab's probe got through, reached nothing."""
        for pid in pids:
            lines = self.read_text(os.path.join(self.probes, f"{tab_id}-{pid}.cgroup")).splitlines()
            self.assertIn(f"0::/{self.group}/tab-{tab_id}", lines, f"tab {tab_id}'s probe {pid} is not in its leaf")
        self.wait_for(lambda: any(self.reached("open", p) == ["tcp", "udp"] for p in self.started_probes("open")
                                  if p not in self.before_restart),
                      timeout=30, what="the open tab's probe to reach the peer")
        after = {pid: self.tries(tab_id, pid) for pid in pids}
        self.wait_for(lambda: all(self.tries(tab_id, pid) > after[pid] + 1 for pid in pids), timeout=30,
                      what="the confined probes to try again")
        for pid in pids:
            self.assertEqual(self.reached(tab_id, pid), [], f"tab {tab_id}'s probe {pid} reached the peer")

    def restart(self):
        """Stops the daemon, ends what its tabs left running (with the
        network namespace they hold), and starts it again in a new group."""
        self.stop(self.daemon)
        self.before_restart.update(self.started_probes("open"))
        remove_group(self.group)
        self.group = f"qv-e2e-net-{uuid.uuid4().hex[:12]}"
        self.start_linked_daemon()

    def test_what_the_shell_starts_at_once_is_in_the_leaf_and_confined(self):
        for tab_id in ("open", "cut", "listed"):
            self.wait_for(lambda: self.started_probes(tab_id), timeout=30, what=f"the probe of tab {tab_id}")
        self.assertTrue(self.tabs()[1].get("net_disabled"))
        self.assert_confined("cut", self.started_probes("cut"))
        self.assert_confined("listed", self.started_probes("listed"))

        # Created, then cut or allowlisted: the rebuilt shell's probe.
        created = []
        for index, change in ((3, ("net", {"disabled": True})), (4, ("net-allow", {"cidrs": ["10.98.0.0/16"]}))):
            self.assertEqual(self.api("POST", "/tabs", {})[0], 200)
            tid = self.wait_for(lambda: len(self.tabs()) > index and self.tabs()[index]["id"], what="the new tab")
            first = self.wait_for(lambda: self.started_probes(tid), timeout=30, what="the new tab's probe")
            self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/{change[0]}", change[1])[0], 200)
            rebuilt = self.wait_for(lambda: [p for p in self.started_probes(tid) if p not in first], timeout=30,
                                    what="the rebuilt shell's probe")
            self.assert_confined(tid, rebuilt)
            created.append(tid)

        # Every tab restored across a restart, side by side.
        before = {tid: self.started_probes(tid) for tid in ["open", "cut", "listed"] + created}
        self.restart()
        self.wait_for(lambda: len(self.tabs()) == 5, timeout=30, what="the restored tabs")
        fresh = {tid: self.wait_for(lambda: [p for p in self.started_probes(tid) if p not in pids], timeout=30,
                                    what=f"the restored probe of tab {tid}")
                 for tid, pids in before.items()}
        for tid in ["cut", "listed"] + created:
            self.assert_confined(tid, fresh[tid])


if __name__ == "__main__":
    unittest.main()
