"""Network switch and allowlists end to end, on a daemon whose PATH holds no
bwrap: the net and net-allow routes, the tab list they correct at once, the
respawn that applies them, and the net-off / net-allow / net-default
commands. No firewall table is made here (the daemon has no control group of
its own on the test host)."""

import json
import os
import tempfile

from harness import DaemonTest


class WithoutBwrap(DaemonTest):
    @classmethod
    def setUpClass(cls):
        # The daemon's PATH: one empty directory, so bwrap is never found.
        cls.bin_dir = tempfile.mkdtemp(prefix="qv-e2e-bin-")

    @classmethod
    def tearDownClass(cls):
        os.rmdir(cls.bin_dir)

    def setUp(self):
        self.d = self.start_daemon(env={"PATH": self.bin_dir})
        self.wait_for(lambda: len(self.tabs()) == 1, timeout=10, what="the first tab")

    def tabs(self):
        _, doc = self.d.json("GET", "/tabs")
        return doc["tabs"]

    def tab_id(self):
        return self.tabs()[0]["id"]

    def logged(self):
        _, doc = self.d.json("GET", "/logs?lines=200")
        return [(line["target"], line["msg"]) for line in doc["lines"]]

    def shell_pid(self):
        """The process id of the tab's current shell, as the shell reports it."""
        marker = os.path.join(self.d.home.root, "shell-pid")
        if os.path.exists(marker):
            os.unlink(marker)
        # Builtins only: the PATH is empty.
        self.d.request("POST", "/tabs/0/input", body=f"echo $$ > {marker}\n")

        def read():
            if not os.path.exists(marker):
                return None
            with open(marker) as f:
                text = f.read()
            return text.strip() if text.endswith("\n") else None

        return self.wait_for(read, timeout=10, what="the shell's pid")

    def test_cut_refused_give_back_and_allowlists(self):
        tid = self.tab_id()
        pid = self.shell_pid()
        # A toggle that comes to a cut (refused by the daemon's step) and a
        # cut asked for (refused by the route): each answered 412 and logged
        # once, naming the tab.
        refusal = ("quorvane::api::net", f"API: cut of tab '{self.tabs()[0]['name']}' refused: "
                                         "bubblewrap (bwrap) is not installed")
        for n, body in enumerate(("", {"disabled": True}), 1):
            status, _, answer = self.d.request("POST", f"/tabs/by-id/{tid}/net", body=body)
            self.assertEqual((status, json.loads(answer)), (412, {"error": "bubblewrap (bwrap) is not installed"}))
            self.assertFalse(self.tabs()[0].get("net_disabled", False))
            self.assertEqual(self.logged().count(refusal), n, self.logged())
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/net", {"disabled": False})
        self.assertEqual((status, doc), (200, {"net_disabled": False}))
        # Giving the internet back respawns the tab.
        self.wait_for(lambda: self.shell_pid() != pid, timeout=10, what="the respawned shell")

        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/net-allow", {"presets": ["Cloudflare"]})
        self.assertEqual((status, doc), (400, {"error": "unknown preset: Cloudflare"}))
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/net-allow", {"cidrs": ["10.0.0.0/8", "10.0.0.0/33"]})
        self.assertEqual((status, doc), (400, {"error": "invalid CIDR: 10.0.0.0/33"}))
        status, doc = self.d.json("POST", "/tabs/by-id/nope/net-allow", {})
        self.assertEqual((status, doc), (404, {"error": "tab not found"}))
        pid = self.shell_pid()
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/net-allow", {"presets": ["cloudflare"]})
        self.assertEqual((status, doc), (200, {"allowlist_active": True}))
        self.assertEqual(self.tabs()[0]["net_allow_presets"], ["cloudflare"])
        self.wait_for(lambda: self.shell_pid() != pid, timeout=10, what="the respawned shell")
        tab = self.tabs()[0]
        self.assertEqual((tab["id"], tab["net_allow_presets"], tab.get("net_disabled", False)), (tid, ["cloudflare"], False))
        # Without a control group the allowlist cannot be enforced: said so.
        warning = ("quorvane::net_nft", f"net_nft: allowlist of tab {tid} not enforced: no control group for the tab")
        self.wait_for(lambda: warning in self.logged(), what="the not-enforced warning")

    def test_commands(self):
        code, out, err = self.d.cli("net-off", "0")
        self.assertEqual((code, out, err), (1, "", "net-off: bubblewrap (bwrap) is not installed on the daemon host\n"))
        code, out, err = self.d.cli("net-on", "0")
        self.assertEqual((code, out, err), (0, "internet on for tab 0 (shell respawns)\n", ""))

        code, out, err = self.d.cli("net-allow", "0", "--cidr", "10.0.0.0/8")
        self.assertEqual((code, out), (0, "allowlist applied to tab 0 (shell respawns)\n"), err)
        self.wait_for(lambda: self.tabs()[0].get("net_allow_cidrs") == ["10.0.0.0/8"], what="the cidr in the list")
        code, out, err = self.d.cli("net-allow", "0", "--add", "--domain", "d1")
        self.assertEqual(code, 0, err)
        tab = self.wait_for(lambda: self.tabs()[0].get("net_allow_domains") == ["d1"] and self.tabs()[0],
                            what="the added domain")
        self.assertEqual(tab["net_allow_cidrs"], ["10.0.0.0/8"])
        code, out, err = self.d.cli("net-allow", "0", "--remove", "--domain", "d1", "--cidr", "10.0.0.0/8")
        self.assertEqual(code, 2)
        self.assertEqual(err, "net-allow: nothing to allow \u2014 pass --preset/--domain/--cidr, "
                              "or --clear to remove the allowlist\n")
        code, out, err = self.d.cli("net-allow", "0", "--preset", "bogus")
        self.assertEqual((code, err), (1, "net-allow: rejected \u2014 unknown preset or invalid CIDR\n"))
        code, out, err = self.d.cli("net-allow", "0", "--clear")
        self.assertEqual((code, out), (0, "allowlist cleared for tab 0 \u2014 internet unrestricted (shell respawns)\n"))

        prefs_file = os.path.join(self.d.home.config_dir, "preferences.json")
        with open(prefs_file, "rb") as f:
            before = f.read()
        code, out, err = self.d.cli("net-default", "--preset", "claude-code", "--preset", "bogus")
        self.assertEqual((code, out, err), (1, "", "net-default: unknown preset: bogus\n"))
        with open(prefs_file, "rb") as f:
            self.assertEqual(f.read(), before)
        code, out, err = self.d.cli("net-default", "--domain", "example.com")
        self.assertEqual((code, out, err),
                         (0, "default allowlist saved \u2014 applies to NEW tabs (restart the daemon to pick it up)\n", ""))
        with open(prefs_file) as f:
            self.assertEqual(json.load(f)["default_net_allow_domains"], ["example.com"])
