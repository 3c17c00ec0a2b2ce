"""Resource limits and per-tab SSH agents through the real daemon: the
routes, the client commands, the agent a tab's shell is given, and tab
leaves under a private cgroup2 mount (root only)."""

import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import uuid
import zlib

from harness import HIDE_NFT, Daemon, Home, alive, binary_path, namespace_refusal, ssh_agents_under, wait_until


def read_text(path):
    with open(path) as f:
        return f.read()


class Limits(unittest.TestCase):
    def setUp(self):
        self.d = Daemon().wait_ready()

    def tearDown(self):
        self.d.stop()

    def test_routes_check_queue_and_save_the_defaults(self):
        d = self.d
        self.assertEqual(d.json("POST", "/limits/default", {}),
                         (400, {"error": "provide memory_max / cpu_quota_percent / tasks_max, or clear:true"}))
        self.assertEqual(d.json("POST", "/limits/default", {"memory_max": "8GB"}),
                         (400, {"error": 'memory_max must be a byte count or K/M/G/T value (e.g. "8G")'}))
        self.assertEqual(d.json("POST", "/limits/default", {"memory_max": "512m"}),
                         (200, {"queued": "default-limits"}))
        prefs = os.path.join(d.home.config_dir, "preferences.json")

        def saved():
            with open(prefs) as f:
                return json.load(f).get("default_tab_limits", {}).get("memory_max") == "512m"
        wait_until(saved, 10, "default_tab_limits in preferences.json", d.log)
        self.assertEqual(d.json("POST", "/tabs/limits", {"tasks_max": 1}), (404, {"error": "missing tab id"}))
        self.assertEqual(d.json("POST", "/tabs/7/limits", {"tasks_max": 1}), (404, {"error": "tab not found"}))
        self.assertEqual(d.json("POST", "/tabs/0/limits", {"tasks_max": 1}), (200, {"queued": "limits"}))

    def test_limit_command(self):
        d = self.d
        self.assertEqual(d.cli("limit", "0", "--memory", "8G", "--cpu", "250", "--tasks", "512"),
                         (0, "limits set for tab 0: memory=8G, cpu=250%, tasks=512 (applies on the next drain tick)\n",
                          ""))
        self.assertEqual(d.cli("limit", "0"),
                         (2, "", "limit: pass --memory/--cpu/--tasks to set a ceiling, or --clear to lift all\n"))
        self.assertEqual(d.cli("limit", "0", "--memory", "8X"),
                         (1, "", "limit: server rejected the request — check --memory (bytes or K/M/G/T, e.g. 8G)\n"))
        self.assertEqual(d.cli("limit", "--all", "--tasks", "0"),
                         (0, "default tab limits set: tasks=0 (all tabs + new tabs, applies on the next tick)\n", ""))

    def test_share_link(self):
        d = self.d
        tab_id = d.json("GET", "/tabs")[1]["tabs"][0]["id"]
        code, out, err = d.cli("share-link", "0", "--ro")
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^http://[0-9.]+:%d/tabs/by-id/%s/view\?token=%s&ro=1\n$" % (d.port, tab_id, d.token))
        self.assertEqual(err, "(uses master token — full API access for the recipient until rotated)\n")


class SshAgents(unittest.TestCase):
    def setUp(self):
        if not shutil.which("ssh-agent") or not shutil.which("ssh-add"):
            self.skipTest("ssh-agent and ssh-add are not installed")
        self.home = Home()
        # Socket paths stay below 108 bytes in a short runtime directory.
        self.runtime = tempfile.mkdtemp(prefix="qv-rt-", dir="/tmp")
        self.d = Daemon(home=self.home, env={"XDG_RUNTIME_DIR": self.runtime, "QUORVANE_LOG": "warn"}).wait_ready()

    def tearDown(self):
        self.d.stop()
        for pid in ssh_agents_under([self.runtime]):
            os.kill(pid, 15)
        shutil.rmtree(self.runtime, ignore_errors=True)
        self.home.cleanup()

    def shell_auth_sock(self, name):
        out = os.path.join(self.home.root, name)
        self.d.request("POST", "/tabs/0/input", f"echo \"${{SSH_AUTH_SOCK:-none}}\" > {out}\n")
        wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 10, out, self.d.log)
        with open(out) as f:
            return f.read().strip()

    def list_keys(self, socket):
        env = dict(os.environ, SSH_AUTH_SOCK=socket)
        return subprocess.run(["ssh-add", "-l"], env=env, capture_output=True).returncode

    def test_agent_on_key_warning_and_off(self):
        d = self.d
        tab_id = d.json("GET", "/tabs")[1]["tabs"][0]["id"]
        sock_dir = os.path.join(self.runtime, "quorvane", "ssh")
        socket = os.path.join(sock_dir, "%08x.sock" % zlib.crc32(tab_id.encode()))

        self.assertEqual(d.cli("ssh-agent", "0"),
                         (0, "ssh-agent on for tab 0 (shell respawns; `ssh-add` your keys in the tab)\n", ""))
        wait_until(lambda: os.path.exists(socket), 10, "the agent's socket", d.log)
        self.assertEqual(stat.S_IMODE(os.stat(sock_dir).st_mode), 0o700)
        self.assertEqual(wait_until(lambda: (lambda s: s if s != "none" else None)(self.shell_auth_sock("sock1")),
                                    10, "the respawned shell", d.log), socket)
        self.assertEqual(self.list_keys(socket), 1)
        first_agents = ssh_agents_under([self.runtime])
        self.assertEqual(len(first_agents), 1)

        missing = os.path.join(self.home.root, "no-such-key")
        self.assertEqual(d.cli("ssh-agent", "0", "--key", missing),
                         (0, f"ssh-agent on for tab 0, loading {missing} (shell respawns)\n", ""))
        wait_until(lambda: f"ssh_agent: ssh-add {missing} for tab {tab_id} exited" in d.log(), 10, "the warning",
                   d.log)
        self.assertIn("(encrypted key? load it in the tab)", d.log())
        self.assertTrue(os.path.exists(socket))
        self.assertFalse(any(alive(p) for p in first_agents))  # each request replaces the agent

        second_agents = ssh_agents_under([self.runtime])
        self.assertEqual(d.cli("ssh-agent", "0", "--off"), (0, "ssh-agent off for tab 0 (shell respawns)\n", ""))
        wait_until(lambda: not os.path.exists(socket), 10, "the socket's removal", d.log)
        wait_until(lambda: not any(alive(p) for p in second_agents), 10, "the agent's end", d.log)
        self.assertEqual(wait_until(lambda: (lambda s: s if s == "none" else None)(self.shell_auth_sock("sock2")),
                                    10, "a shell without an agent", d.log), "none")

    def test_route_answers(self):
        d = self.d
        tab_id = d.json("GET", "/tabs")[1]["tabs"][0]["id"]
        self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/ssh-agent", "{"), (400, {"error": "invalid JSON body"}))
        self.assertEqual(d.json("POST", "/tabs/by-id/nope/ssh-agent", ""), (404, {"error": "tab not found"}))
        self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/ssh-agent", {"enabled": False}),
                         (200, {"ssh_agent": False}))


def leads_its_session(pid):
    """ssh-agent forks into a session of its own once its socket is bound;
    until then the process that was started shows the same command line."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[3]) == pid
    except (OSError, IndexError, ValueError):
        return False


class SshAgentRestarts(unittest.TestCase):
    """An agent tab across daemon restarts: each start gives the tab one
    agent, each shutdown stops it, and an agent left by a daemon that was
    killed outright is ended by the next start."""

    def setUp(self):
        if not shutil.which("ssh-agent") or not shutil.which("ssh-add"):
            self.skipTest("ssh-agent and ssh-add are not installed")
        self.home = Home()
        self.runtime = tempfile.mkdtemp(prefix="qv-rt-", dir="/tmp")
        self.d = None

    def tearDown(self):
        if self.d:
            self.d.stop()
        for pid in ssh_agents_under([self.runtime]):
            os.kill(pid, 15)
        shutil.rmtree(self.runtime, ignore_errors=True)
        self.home.cleanup()

    def start(self):
        self.d = Daemon(home=self.home, env={"XDG_RUNTIME_DIR": self.runtime}).wait_ready()
        return self.d

    def live_agents(self):
        """The agents running on their own (not the starting process that
        hands over to one)."""
        return [p for p in ssh_agents_under([self.runtime]) if alive(p) and leads_its_session(p)]

    def test_restarts_leave_one_agent(self):
        d = self.start()
        tab_id = d.json("GET", "/tabs")[1]["tabs"][0]["id"]
        socket = os.path.join(self.runtime, "quorvane", "ssh", "%08x.sock" % zlib.crc32(tab_id.encode()))
        self.assertEqual(d.cli("ssh-agent", "0")[0], 0)
        wait_until(lambda: os.path.exists(socket) and len(self.live_agents()) == 1, 10, "the agent", d.log)
        for _ in range(3):
            d.stop()
            self.assertEqual(self.live_agents(), [], "the shutdown stops the agent")
            d = self.start()
            wait_until(lambda: os.path.exists(socket), 10, "the restored tab's agent", d.log)
            self.assertEqual(len(self.live_agents()), 1)

        # Killed outright, the daemon leaves its agent on the socket.
        left = self.live_agents()
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
        d.stop()
        self.assertEqual(self.live_agents(), left)
        d = self.start()
        wait_until(lambda: os.path.exists(socket) and not any(alive(p) for p in left), 10,
                   "the old agent's end", d.log)
        self.assertEqual(len(self.live_agents()), 1)
        self.assertEqual(subprocess.run(["ssh-add", "-l"], env=dict(os.environ, SSH_AUTH_SOCK=socket),
                                         capture_output=True).returncode, 1, "the new agent answers on the socket")

    def test_an_agent_no_saved_tab_asks_for_ends_at_the_next_start(self):
        # Another daemon of the user shares the socket folder: its agent is
        # not this daemon's to end.
        other_home = Home()
        self.addCleanup(other_home.cleanup)
        other = Daemon(home=other_home, env={"XDG_RUNTIME_DIR": self.runtime}).wait_ready()
        self.addCleanup(other.stop)
        self.assertEqual(other.cli("ssh-agent", "0")[0], 0)
        wait_until(lambda: len(self.live_agents()) == 1, 10, "the other daemon's agent", other.log)
        others = self.live_agents()

        d = self.start()
        self.assertEqual(d.cli("ssh-agent", "0")[0], 0)
        wait_until(lambda: len(self.live_agents()) == 2, 10, "the agent", d.log)
        left = [p for p in self.live_agents() if p not in others]
        # Killed before its tab list was saved with the agent in it.
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
        d.stop()
        saved = os.path.join(self.home.home, ".local", "quorvane", "tabs.json")
        if os.path.exists(saved):
            with open(saved) as f:
                doc = json.load(f)
            for tab in doc["tabs"]:
                tab.pop("ssh_agent", None)
            with open(saved, "w") as f:
                json.dump(doc, f)
        self.assertEqual([p for p in left if alive(p)], left)

        d = self.start()
        wait_until(lambda: not any(alive(p) for p in left), 10, "the left agent's end", d.log)
        d.stop()
        self.assertEqual(self.live_agents(), others)


class UnstartableSavedTab(unittest.TestCase):
    def test_a_saved_tab_that_cannot_start_stays_in_tabs_json(self):
        home = Home()
        self.addCleanup(home.cleanup)
        saved_dir = os.path.join(home.home, ".local", "quorvane")
        os.makedirs(saved_dir)
        path = os.path.join(saved_dir, "tabs.json")
        cut = {"id": str(uuid.uuid4()), "name": "cut", "net_disabled": True, "badge": "kept"}
        with open(path, "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "open"}, cut], "active": 0}, f)
        # No bwrap on the daemon's PATH and no firewall: the cut tab cannot
        # be confined, so it cannot be started.
        empty = tempfile.mkdtemp(prefix="qv-path-", dir=home.root)
        d = Daemon(home=home, env={"PATH": empty, "QUORVANE_LOG": "warn"}).wait_ready()
        try:
            self.assertEqual([t["name"] for t in d.json("GET", "/tabs")[1]["tabs"]], ["open"])
            self.assertIn("headless: saved tab 'cut' could not be started; it stays in tabs.json", d.log())

            def saved():
                with open(path) as f:
                    return json.load(f)["tabs"]
            self.assertEqual(d.json("POST", "/tabs", {})[0], 200)
            wait_until(lambda: len(saved()) == 3, 10, "a save with the new tab", d.log)
            self.assertEqual(saved()[2], saved()[2] | cut)
        finally:
            d.stop()
        with open(path) as f:
            tabs = json.load(f)["tabs"]
        self.assertEqual([t["name"] for t in tabs], ["open", "Terminal 1", "cut"])
        self.assertEqual(tabs[2], tabs[2] | cut)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
class PrivateCgroup2(unittest.TestCase):
    """The daemon in its own mount namespace with a cgroup2 mount over
    /sys/fs/cgroup; its group is a real group of the host's hierarchy, made
    with a unique name and removed at the end."""

    def setUp(self):
        self.group = "qv-e2e-" + uuid.uuid4().hex[:12]
        self.host_mount = self.find_host_cgroup2()
        # The daemon shares the host's network namespace here, so nft is
        # hidden from it (a device over the program in the private mount
        # namespace): its tabs' tables never reach the host's ruleset.
        script = ("mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && "
                  "for p in /usr/sbin/nft /sbin/nft /usr/bin/nft; do "
                  "if [ -f $p ]; then mount --bind /dev/null $p || exit 1; fi; done && "
                  f"mkdir /sys/fs/cgroup/{self.group} && echo $$ > /sys/fs/cgroup/{self.group}/cgroup.procs && "
                  'exec "$0" "$@"')
        self.d = Daemon(env={"QUORVANE_LOG": "quorvane::cgroup=debug"},
                        wrapper=("unshare", "-m", "sh", "-c", script))
        try:
            self.d.wait_ready()
        except RuntimeError as e:
            self.d.stop()
            self.remove_group()
            if "mount" in str(e) or "unshare" in str(e):
                self.skipTest(f"no private cgroup2 mount here: {e}")
            raise

    def tearDown(self):
        self.d.stop()
        self.remove_group()

    @staticmethod
    def find_host_cgroup2():
        with open("/proc/self/mounts") as f:
            for line in f:
                parts = line.split()
                if parts[2] == "cgroup2":
                    return parts[1]
        return None

    def remove_group(self):
        if not self.host_mount:
            return
        base = os.path.join(self.host_mount, self.group)
        deadline = time.monotonic() + 5
        while os.path.isdir(base) and time.monotonic() < deadline:
            for name in os.listdir(base):
                path = os.path.join(base, name)
                if os.path.isdir(path):
                    try:
                        with open(os.path.join(path, "cgroup.kill"), "w") as f:
                            f.write("1")
                    except OSError:
                        pass
                    try:
                        os.rmdir(path)
                    except OSError:
                        pass
            try:
                os.rmdir(base)
            except OSError:
                time.sleep(0.05)

    def leaves(self):
        base = os.path.join(self.host_mount, self.group)
        return sorted(n for n in os.listdir(base) if n.startswith("tab-"))

    def test_tabs_live_in_their_leaves(self):
        d = self.d
        if not self.host_mount:
            self.skipTest("the host has no cgroup2 mount to look into")
        self.assertIn(f"cgroup: per-tab resource limits enabled under /sys/fs/cgroup/{self.group}", d.log())
        tabs = d.json("GET", "/tabs")[1]["tabs"]
        first = tabs[0]["id"]
        base = os.path.join(self.host_mount, self.group)
        wait_until(lambda: self.leaves() == [f"tab-{first}"], 10, "the first tab's leaf", d.log)
        procs = os.path.join(base, f"tab-{first}", "cgroup.procs")
        wait_until(lambda: read_text(procs).strip(), 10, "the shell in its leaf", d.log)

        self.assertEqual(d.json("POST", "/tabs/0/limits", {"memory_max": "1G", "tasks_max": 50}),
                         (200, {"queued": "limits"}))
        wait_until(lambda: f"cgroup: re-applied limits to tab {first} (pid " in d.log(), 10, "the re-apply", d.log)
        for name in ("memory.max", "cpu.max", "pids.max"):
            self.assertFalse(os.path.exists(os.path.join(base, f"tab-{first}", name)), name)

        self.assertEqual(d.json("POST", "/tabs", {})[0], 200)
        tabs = wait_until(lambda: (lambda t: t if len(t) == 2 else None)(d.json("GET", "/tabs")[1]["tabs"]), 10,
                          "a second tab", d.log)
        second = tabs[1]["id"]
        wait_until(lambda: f"tab-{second}" in self.leaves(), 10, "the second leaf", d.log)
        self.assertEqual(d.request("DELETE", "/tabs/1")[0], 200)
        wait_until(lambda: self.leaves() == [f"tab-{first}"], 10, "the closed tab's leaf to go", d.log)


class NoDelegatedCgroup(unittest.TestCase):
    """Limits on a host without a writable, delegated cgroup v2 subtree: the
    daemon in a private mount namespace with a read-only tmpfs (no cgroup2)
    over /sys/fs/cgroup (an ordinary user gets the namespace inside a user
    namespace of its own)."""

    def setUp(self):
        flags = ("-m",) if os.geteuid() == 0 else ("-r", "-m")
        refusal = namespace_refusal(*flags)
        if refusal:
            self.skipTest(refusal)
        # nft hidden as the harness hides it: the daemon shares the host's
        # network namespace.
        script = ("mount --make-rprivate / && mount -t tmpfs -o ro none /sys/fs/cgroup && "
                  "for p in /usr/sbin/nft /sbin/nft /usr/bin/nft; do "
                  "if [ -f $p ]; then mount --bind /dev/null $p || exit 1; fi; done && "
                  'exec "$0" "$@"')
        self.d = Daemon(wrapper=("unshare", *flags, "sh", "-c", script)).wait_ready()
        self.addCleanup(self.d.stop)

    def warnings(self, text):
        code, out, _ = self.d.cli("logs", "--lines", "500")
        self.assertEqual(code, 0)
        return [line for line in out.splitlines() if "WARN" in line and text in line]

    def test_limits_that_cannot_be_applied_are_named_once_per_request(self):
        d = self.d
        code, out, err = d.cli("limit", "0", "--memory", "100M", "--tasks", "20")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("limits set for tab 0: "), out)
        self.assertEqual(d.json("POST", "/tabs/0/limits", {"cpu_quota_percent": 50}), (200, {"queued": "limits"}))
        name = d.json("GET", "/tabs")[1]["tabs"][0]["name"]
        per_tab = f"limits for tab '{name}' are not applied: no writable, delegated cgroup v2 subtree ("
        wait_until(lambda: len(self.warnings(per_tab)) == 2, 20, "a warning for each request", d.log)
        self.assertIn("/sys/fs/cgroup", self.warnings(per_tab)[0])
        # Later steps say nothing more: the defaults' warning comes after them.
        self.assertEqual(d.json("POST", "/limits/default", {"tasks_max": 30}), (200, {"queued": "default-limits"}))
        wait_until(lambda: self.warnings("default limits are not applied to any tab: "), 20,
                   "the default limits' warning", d.log)
        self.assertEqual(len(self.warnings(per_tab)), 2)


if __name__ == "__main__":
    unittest.main()
