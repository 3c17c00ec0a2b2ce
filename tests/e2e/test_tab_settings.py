"""Per-tab settings end to end: the pinned size seen by the tab's program,
lock and schedule, tab properties across a restart, the master-token reset
and the commands that call these routes."""

import json
import os
import re
import stat
from concurrent.futures import ThreadPoolExecutor

from harness import Daemon, DaemonTest


class TabSettingsTest(DaemonTest):
    def setUp(self):
        super().setUp()
        self.wait_for(lambda: len(self.tabs()) == 1, timeout=15, what="the first tab")

    def tabs(self):
        status, doc = self.d.json("GET", "/tabs")
        return doc["tabs"] if status == 200 else []

    def tab_id(self, index=0):
        return self.tabs()[index]["id"]

    def output(self, index=0):
        status, headers, body = self.d.request("GET", f"/tabs/{index}/output")
        self.assertEqual(status, 200)
        return headers, body.decode("utf-8", "replace")

    def type_line(self, text, index=0):
        status, _, _ = self.d.request("POST", f"/tabs/{index}/input", body=text + "\n")
        self.assertEqual(status, 200)

    def test_resize_reaches_the_program_and_clear_keeps_the_size(self):
        status, doc = self.d.json("POST", "/tabs/0/resize", {"cols": 100, "rows": 30})
        self.assertEqual((status, doc), (200, {"queued": "resize"}))
        self.type_line("echo SIZE=$(stty size)")
        self.wait_for(lambda: "SIZE=30 100" in self.output()[1], timeout=15, what="stty size 30 100")

        status, doc = self.d.json("POST", f"/tabs/by-id/{self.tab_id()}/resize", {"clear": True})
        self.assertEqual((status, doc), (200, {"queued": "resize"}))
        self.type_line("echo AFTER=$(stty size)")
        self.wait_for(lambda: "AFTER=30 100" in self.output()[1], timeout=15, what="the size kept after un-pinning")

    def test_a_grid_too_large_is_refused_and_the_pass_goes_on(self):
        tid = self.tab_id()
        for size in ({"cols": 65535, "rows": 65535}, {"cols": 6000, "rows": 6000}):
            status, doc = self.d.json("POST", "/tabs/0/resize", size)
            self.assertEqual((status, doc), (400, {"error": f"pinned size {size['cols']}x{size['rows']} too large: "
                                                            "at most 1024 columns and as many rows"}))
        # A pinned size within the bound, a rename and a meta key sent together
        # all apply.
        self.assertEqual(self.d.json("POST", "/tabs/0/resize", {"cols": 1024, "rows": 256})[0], 200)
        self.assertEqual(self.d.json("POST", "/tabs/0/rename", {"name": "after"})[0], 200)
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tid}/meta", {"key": "k", "value": "v"})[0], 200)
        self.wait_for(lambda: self.tabs()[0]["name"] == "after", timeout=15, what="the rename")
        self.type_line("echo SIZE=$(stty size)")
        self.wait_for(lambda: "SIZE=256 1024" in self.output()[1], timeout=15, what="stty size 256 1024")

    def test_concurrent_resets_leave_api_token_live(self):
        path = os.path.join(self.d.home.state_dir, "api.token")
        for _ in range(5):
            with ThreadPoolExecutor(max_workers=30) as pool:
                statuses = list(pool.map(lambda _: self.d.request("POST", "/master-token/reset")[0], range(30)))
            # A reset that arrives after another has taken effect is refused (401).
            self.assertIn(200, statuses)
            with open(path) as f:
                self.d.token = f.read()
            self.assertEqual(self.d.request("GET", "/tabs")[0], 200)

    def test_lock_schedule_and_their_commands(self):
        tid = self.tab_id()
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/lock", {"on": True})
        self.assertEqual((status, doc), (200, {"locked": True}))
        status, doc = self.d.json("POST", "/tabs/0/input", "echo hi\n")
        self.assertEqual((status, doc), (403, {"error": "tab is locked"}))
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/lock", "")
        self.assertEqual((status, doc), (200, {"locked": False}))

        body = {"rule": "  Mo-Fr 09:00-18:00 ", "tz": " Europe/Paris "}
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/schedule", body)
        self.assertEqual((status, doc), (200, {"rule": "Mo-Fr 09:00-18:00", "tz": "Europe/Paris"}))
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/schedule", {})
        self.assertEqual((status, doc), (200, {"rule": None}))
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/schedule", {"rule": "x"})
        self.assertEqual((status, doc), (400, {"error": "tz is required when rule is set"}))
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/schedule", '{"rule":"a","rule":"b","tz":"UTC"}')
        self.assertEqual((status, doc), (400, {"error": "invalid JSON body"}))

        # A schedule that is always closed locks at once; unlock is refused.
        code, out, err = self.d.cli("schedule", "0", "off", "--tz", "UTC")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, f'set schedule on tab {tid}: off (UTC)\n{{"rule":"off","tz":"UTC"}}\n')
        status, doc = self.d.json("POST", "/tabs/0/input", "echo hi\n")
        self.assertEqual(status, 403)
        code, out, err = self.d.cli("unlock", "0")
        self.assertEqual((code, out, err), (1, "", "unlock: http status: 423\n"))
        self.wait_for(lambda: self.tabs()[0].get("lock_reason") == "schedule", timeout=15, what="the schedule lock listed")
        code, out, err = self.d.cli("schedule", "0", "--clear")
        self.assertEqual((code, out), (0, f"cleared schedule on tab {tid}\n"))
        code, out, err = self.d.cli("lock", "0")
        self.assertEqual((code, out), (0, "locked tab 0\n"))
        code, out, err = self.d.cli("unlock", "0")
        self.assertEqual((code, out), (0, "unlocked tab 0\n"))

        code, out, err = self.d.cli("schedule", "0", "Mo-Fr 09:00-18:00")
        self.assertEqual((code, out, err), (2, "", "schedule: --tz is required when setting a rule\n"))
        code, out, err = self.d.cli("rotate-tokens")
        self.assertEqual((code, out), (0, "\u2713 revoked share tokens on 0 tab(s) \u2014 old share links now 401\n"))

    def test_master_token_reset_is_live_durable_and_reaches_new_tabs(self):
        old = self.d.token
        status, doc = self.d.json("POST", "/master-token/reset")
        self.assertEqual(status, 200)
        token = doc["token"]
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        path = os.path.join(self.d.home.state_dir, "api.token")
        with open(path) as f:
            self.assertEqual(f.read(), token)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.d.request("GET", "/tabs")[0], 401)  # still the old token
        self.d.token = token
        self.assertEqual(self.d.request("GET", "/tabs")[0], 200)
        self.assertNotIn(old, self.d.log())
        self.assertNotIn(token, self.d.log())

        status, _ = self.d.json("POST", "/tabs", {"cwd": self.d.home.home})
        self.assertLess(status, 300)
        self.wait_for(lambda: len(self.tabs()) == 2, timeout=15, what="the new tab")
        self.type_line("echo TOKEN=$QUORVANE_API_TOKEN", index=1)
        self.wait_for(lambda: f"TOKEN={token}" in self.output(1)[1], timeout=15, what="the new token in the new tab")

        # The client finds the new token in api.token; reset-master-token prints the next one.
        code, out, err = self.d.cli("reset-master-token")
        self.assertEqual(code, 0, err)
        with open(path) as f:
            self.assertEqual(out, f.read() + "\n")
        code, out, _ = self.d.cli("token")
        self.assertEqual(code, 0)
        with open(path) as f:
            self.assertEqual(out, f.read() + "\n")

    def test_properties_come_back_after_a_restart_except_the_context(self):
        tid = self.tab_id()
        status, doc = self.d.json("POST", f"/tabs/by-id/{tid}/badge", {"badge": "abcdefg"})
        self.assertEqual((status, doc), (400, {"error": "badge must be at most 6 chars"}))
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tid}/badge", {"badge": "ab"}), (200, {"badge": "ab"}))
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tid}/context", {"context": "ctx"}),
                         (200, {"context": "ctx"}))
        self.assertEqual(self.d.json("POST", f"/tabs/by-id/{tid}/bg-color", {"color": "#1e1e1E"}),
                         (200, {"color": "#1e1e1E"}))
        self.assertEqual(self.output()[0].get("x-tab-bg"), "#1e1e1E")
        self.assertEqual(self.d.json("POST", f"/tabs/0/meta", {"key": "Build", "value": "ok"}),
                         (200, {"queued": "meta"}))
        self.wait_for(lambda: self.tabs()[0].get("meta") == {"build": "ok"}, timeout=15, what="the meta entry")
        self.assertEqual(self.tabs()[0].get("context"), "ctx")

        home = self.d.home
        self.d.own_home = False
        self.d.stop()
        self.d = Daemon(home=home).wait_ready()
        self.wait_for(lambda: len(self.tabs()) == 1, timeout=15, what="the restored tab")
        tab = self.tabs()[0]
        self.assertEqual(tab["id"], tid)
        self.assertEqual(tab.get("badge"), "ab")
        self.assertNotIn("context", tab)
        self.assertEqual(self.output()[0].get("x-tab-bg"), "#1e1e1E")
        self.d.own_home = True

    def test_output_rename_resize_and_bg_color_commands(self):
        self.type_line("echo HELLO-$((40+2))")
        self.wait_for(lambda: "HELLO-42" in self.output()[1], timeout=15, what="the echo")
        code, out, _ = self.d.cli("output", "0")
        self.assertEqual(code, 0)
        self.assertIn("HELLO-42", out)
        code, out, _ = self.d.cli("rename", "0", "my tab")
        self.assertEqual((code, out), (0, "renamed tab 0 \u2192 my tab\n"))
        self.wait_for(lambda: self.tabs()[0]["name"] == "my tab", timeout=15, what="the new name")
        code, out, _ = self.d.cli("resize", "my tab", "--cols", "90", "--rows", "20")
        self.assertEqual((code, out), (0, "tab 0 pinned to 90x20 (applies on the next tick)\n"))
        code, _, err = self.d.cli("resize", "0", "--cols", "1", "--rows", "1")
        self.assertEqual((code, err), (1, "resize: server rejected \u2014 cols must be >= 2 and rows >= 1\n"))
        tid = self.tab_id()
        code, out, _ = self.d.cli("bg-color", "--tab", "0", "#00FF7f")
        self.assertEqual((code, out), (0, f"set bg-color=#00FF7f on tab {tid}\n"))
        self.assertEqual(self.output()[0].get("x-tab-bg"), "#00FF7f")

        prefs = os.path.join(self.d.home.config_dir, "preferences.json")
        with open(prefs, "w") as f:
            f.write("{not json")
        code, out, err = self.d.cli("bg-color", "--global", "#112233")
        self.assertEqual((code, err), (1, f"bg-color: {prefs} is not valid JSON \u2014 fix or remove it\n"))
        with open(prefs) as f:
            self.assertEqual(f.read(), "{not json")


if __name__ == "__main__":
    import unittest

    unittest.main()
