"""Daemon-wide settings against the real binary: the global and per-tab
environment (routes, preferences.json, new tabs, restarts), the settings,
log, style and logs commands."""

import json
import os
import unittest

from harness import Daemon, Home, HomeTest, new_tab_id, run_cli, wait_until


class DaemonSettings(HomeTest):
    def start(self, **kw):
        d = Daemon(home=self.home, **kw).wait_ready()
        self.daemons.append(d)
        return d

    def prefs(self):
        with open(os.path.join(self.home.config_dir, "preferences.json")) as f:
            return json.load(f)

    def tab_env_file(self, d, index, path):
        self.assertEqual(d.request("POST", f"/tabs/{index}/input", f"env > {path}.tmp; mv {path}.tmp {path}\n")[0],
                         200)
        wait_until(lambda: os.path.exists(path), 10, path, d.log)
        with open(path) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)

    def test_global_and_tab_environment(self):
        d = self.start()
        wait_until(lambda: len(d.json("GET", "/tabs")[1]["tabs"]) == 1, 10, "the first tab", d.log)
        body = {"set": {"A": "TRUE", "B": "0", "C": "", "D": "a b"}}
        self.assertEqual(d.json("POST", "/env", body), (200, {"queued": "env"}))
        masked = {"A": "TRUE", "B": "0", "C": "******", "D": "******"}
        wait_until(lambda: d.json("GET", "/env")[1] == masked, 10, "the global map", d.log)
        # The map is published before it is stored.
        wait_until(lambda: self.prefs().get("tab_env") == body["set"], 10, "tab_env in preferences.json", d.log)
        status, _, data = d.request("POST", "/env", "not json")
        self.assertEqual(status, 400)
        self.assertTrue(data.startswith(b'{"error":"invalid JSON body: '), data)

        self.assertEqual(d.json("POST", "/env", {"set": {"A": "1", "E": "x"}, "unset": ["A"]}),
                         (200, {"queued": "env"}))
        wait_until(lambda: "E" in self.prefs().get("tab_env", {}), 10, "the second change", d.log)
        self.assertNotIn("A", d.json("GET", "/env")[1])
        self.assertNotIn("A", self.prefs()["tab_env"])

        code, out, err = d.cli("env", "set", "B=2", "A=1", "B=3", "--tab", "0")
        self.assertEqual((code, out, err), (0, "env set queued (applies on the tab's next spawn)\n", ""))
        wait_until(lambda: d.json("GET", "/tabs/0/env")[1] == {"A": "1", "B": "******"}, 10, "the tab map", d.log)
        code, out, err = d.cli("env", "set", "A=1")
        self.assertEqual((code, err), (2, "env set: pass --global or --tab <id>\n"))
        code, out, _ = d.cli("env", "list")
        self.assertEqual((code, out), (0, "B=0\nC=******\nD=******\nE=******\n"))
        self.assertEqual(d.json("GET", "/tabs/7/env"), (404, {"error": "tab not found"}))

        # The running shell keeps its environment; a new tab gets both maps.
        env0 = self.tab_env_file(d, 0, os.path.join(self.home.root, "env0"))
        self.assertNotIn("D", env0)
        self.assertTrue(new_tab_id(d.json("POST", "/tabs", {"cwd": self.home.root})))
        wait_until(lambda: len(d.json("GET", "/tabs")[1]["tabs"]) == 2, 10, "the new tab", d.log)
        env1 = self.tab_env_file(d, 1, os.path.join(self.home.root, "env1"))
        self.assertEqual((env1.get("D"), env1.get("C"), env1.get("E")), ("a b", "", "x"))

        # Both maps survive a restart (the harness writes new ports into the
        # preferences, so the saved file is handed back to it).
        d.stop()
        self.daemons.remove(d)
        saved = {k: v for k, v in self.prefs().items() if k not in ("api_addr", "api_tls_addr")}
        d = self.start(prefs=saved)
        self.assertEqual(d.json("GET", "/env")[1], {"B": "0", "C": "******", "D": "******", "E": "******"})
        wait_until(lambda: d.json("GET", "/tabs/0/env")[1] == {"A": "1", "B": "******"}, 10,
                   "the tab map after a restart", d.log)

    def test_environment_no_program_can_take_is_refused_and_never_stops_a_start(self):
        d = self.start()
        wait_until(lambda: len(d.json("GET", "/tabs")[1]["tabs"]) == 1, 10, "the first tab", d.log)
        before = self.prefs()
        status, doc = d.json("POST", "/env", {"set": {"BIG": "x" * 200000}})
        self.assertEqual((status, doc), (400, {"error": "environment variable BIG is too long: NAME=VALUE takes "
                                                        "200005 bytes, at most 131072"}))
        status, doc = d.json("POST", "/tabs/0/env", {"set": {"BIG": "x" * 140000}})
        self.assertEqual(status, 400)
        # Each value fits a program, all of them together do not.
        code, _, err = d.cli("env", "set", "--global", *(f"V{i}={'v' * 120000}" for i in range(5)))
        self.assertEqual(code, 1)
        self.assertIn("environment too large: the global variables would take 600060 bytes, at most 524288", err)
        self.assertEqual(d.json("GET", "/env")[1], {})
        self.assertEqual(self.prefs(), before)

        # Preferences that already hold such a value (stored before the
        # routes refused it): the daemon and its tabs still start, without
        # the user variables, and the log names them.
        d.stop()
        self.daemons.remove(d)
        saved = {k: v for k, v in before.items() if k not in ("api_addr", "api_tls_addr")}
        saved["tab_env"] = {"BIG": "x" * 200000, "SMALL": "s"}
        d = self.start(prefs=saved, env={"QUORVANE_LOG": "warn"})
        wait_until(lambda: len(d.json("GET", "/tabs")[1]["tabs"]) == 1, 10, "the first tab", d.log)
        env0 = self.tab_env_file(d, 0, os.path.join(self.home.root, "big0"))
        self.assertNotIn("BIG", env0)
        self.assertNotIn("SMALL", env0)
        self.assertIn("_TAB_ID", env0)
        self.assertIn("starting it without the user variables BIG, SMALL", d.log())
        # Removing the value is taken although the map is too large.
        self.assertEqual(d.json("POST", "/env", {"unset": ["BIG"]}), (200, {"queued": "env"}))
        wait_until(lambda: "BIG" not in self.prefs().get("tab_env", {}), 10, "BIG removed", d.log)
        self.assertTrue(new_tab_id(d.json("POST", "/tabs", {"cwd": self.home.root})))
        wait_until(lambda: len(d.json("GET", "/tabs")[1]["tabs"]) == 2, 10, "the new tab", d.log)
        self.assertEqual(self.tab_env_file(d, 1, os.path.join(self.home.root, "big1")).get("SMALL"), "s")

    def test_claude_only_is_stored(self):
        d = self.start()
        self.assertEqual(d.json("POST", "/claude-only", {"on": True}), (200, {"queued": "claude-only"}))
        wait_until(lambda: self.prefs().get("claude_only") is True, 10, "claude_only in preferences.json", d.log)
        code, out, err = d.cli("claude-only", "off")
        self.assertEqual((code, out), (0, "claude-only mode disabled (new tabs open a shell)\n"), err)
        wait_until(lambda: not self.prefs().get("claude_only", False), 10, "claude_only cleared", d.log)
        self.assertIn("api_addr", self.prefs())

    def test_style_folder_rule_colours_a_new_tab(self):
        project = os.path.join(self.home.root, "project")
        os.makedirs(project)
        d = self.start()
        code, out, err = d.cli("style", "--folder", project + "/", "--color", "#7A1F2B", "--badge", "PRJ")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.prefs()["folder_styles"], {project: {"badge": "PRJ", "color": "#7A1F2B"}})
        self.assertIn("api_addr", self.prefs())
        self.assertTrue(new_tab_id(d.json("POST", "/tabs", {"cwd": project})))
        tabs = wait_until(lambda: (lambda t: t if len(t) == 2 else None)(d.json("GET", "/tabs")[1]["tabs"]), 10,
                          "the new tab", d.log)
        self.assertEqual(tabs[1].get("badge"), "PRJ")
        status, headers, _ = d.request("GET", "/tabs/1/output")
        self.assertEqual((status, headers.get("x-tab-bg")), (200, "#7A1F2B"))
        code, out, _ = d.cli("style", "--list")
        self.assertEqual(out, f"{project}  color=#7A1F2B  badge=PRJ\n")

    def test_logs_reads_the_real_ring(self):
        d = self.start()
        code, out, err = d.cli("logs", "--lines", "5")
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines, out)
        for line in lines:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d\.\d\d\d (INFO |WARN |ERROR) ")
        code, out, err = d.cli("logs", "--json")
        self.assertEqual(code, 0, err)
        self.assertIsInstance(json.loads(out)["lines"], list)


class FileCommands(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_settings_and_log_without_a_daemon(self):
        code, out, _ = run_cli(self.home, "settings")
        lines = out.splitlines()
        self.assertEqual((code, len(lines)), (0, 10))
        self.assertEqual(lines[0], "api_addr            = 127.0.0.1:7890")
        code, out, err = run_cli(self.home, "settings", "--api-addr", "127.0.0.1:9000", "--pty-rows", "30")
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.home.config_dir, "preferences.json")) as f:
            self.assertEqual(f.read(), '{\n  "api_addr": "127.0.0.1:9000",\n  "pty_rows": 30\n}')

        code, out, err = run_cli(self.home, "log", "on")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[0], "GUI logging enabled: filter 'debug' (applies on next launch).")
        with open(os.path.join(self.home.state_dir, "log.filter")) as f:
            self.assertEqual(f.read(), "debug")

        code, out, err = run_cli(self.home, "style", "--folder", "/does/not/exist/", "--color", "#7A1F2B")
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.home.config_dir, "preferences.json")) as f:
            self.assertEqual(json.load(f)["folder_styles"], {"/does/not/exist": {"color": "#7A1F2B"}})


if __name__ == "__main__":
    unittest.main()
