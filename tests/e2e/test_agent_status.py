"""Agent status through the real daemon: the status route and what the tab
list and the viewer's status frame show, `set-status` and `set-meta` from a
process with the tab's environment, a fake `claude` agent (a symlink to
`sleep`; the kernel names a process after the file it executed) found in a
tab and forgotten once it is gone, and the `brief` command."""

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import DaemonTest, Home, PidHandle, binary_path, namespace_refusal, run_cli
import test_ws_stream as wsc


class AgentStatus(DaemonTest):
    def setUp(self):
        self.d = self.start_daemon(env={"QUORVANE_LOG": "info"})
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=10, what="the first tab")

    def connect(self):
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, s = wsc.raw_request(self.d.port, wsc.upgrade_head(f"/tabs/0/ws?token={self.d.token}", key))
        self.assertEqual(status, 101)
        return wsc.WsClient(s, rest)

    def tab0(self):
        status, body = self.d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        return body["tabs"][0]

    def status_frame(self):
        ws = self.connect()
        try:
            op, payload = ws.recv()
            self.assertEqual((op, payload[0]), (2, 3))
            return json.loads(payload[1:].decode())
        finally:
            ws.sock.close()

    def post_status(self, tab_id, body):
        return self.d.json("POST", f"/tabs/by-id/{tab_id}/status", body=body)

    def test_reported_state_in_tab_list_and_status_frame_until_idle(self):
        tab_id = self.tab0()["id"]
        self.assertEqual(self.post_status(tab_id, {"state": "waiting", "label": "L"}), (200, {"ok": True}))
        self.wait_for(lambda: self.tab0().get("agent_state") == "waiting", what="agent_state waiting")
        frame = self.status_frame()
        self.assertEqual((frame["agent_state"], frame["agent_label"]), ("waiting", "L"))

        self.assertEqual(self.post_status(tab_id, {"state": "idle"}), (200, {"cleared": True}))
        self.wait_for(lambda: self.tab0().get("agent_state") is None, what="the state cleared")
        frame = self.status_frame()
        self.assertIsNone(frame["agent_state"])
        self.assertIsNone(frame["agent_label"])

        self.assertEqual(self.post_status(tab_id, {"state": "Thinking"}),
                         (400, {"error": "invalid state (idle/thinking/waiting/error)"}))
        self.assertEqual(self.d.json("POST", "/tabs/by-id//status", body={"state": "idle"}),
                         (404, {"error": "missing tab id"}))
        self.assertEqual(self.post_status("no-such-tab", {"state": "error"}), (404, {"error": "tab not found"}))
        # Only the by-id form exists.
        self.assertIn(self.d.json("POST", "/tabs/0/status", body={"state": "error"})[0], (404, 405))
        self.assertNotIn("set-status tab=" + tab_id + " state=idle", self.d.log())

    def test_invalid_session_id_is_dropped_with_a_warning(self):
        tab_id = self.tab0()["id"]
        self.assertEqual(self.post_status(tab_id, {"state": "waiting", "sessionId": "a b;rm"}), (200, {"ok": True}))
        self.wait_for(lambda: self.tab0().get("agent_state") == "waiting", what="agent_state waiting")
        self.assertIsNone(self.tab0().get("agent_session_id"))
        self.wait_for(lambda: "ignoring invalid session id" in self.d.log(), what="the warning")

    def start_fake_claude(self):
        """A process named `claude` in tab 0; returns a handle on it."""
        tmp = tempfile.mkdtemp(prefix="qv-agent-", dir=self.d.home.root)
        claude = os.path.join(tmp, "claude")
        os.symlink("/bin/sleep", claude)
        pid_file = os.path.join(tmp, "pid")
        cmd = f"{claude} 120 & echo $! > {pid_file}\n"
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body=cmd.encode())[0], 200)

        def read_pid():
            try:
                with open(pid_file) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                return None

        agent = PidHandle(self.wait_for(read_pid, what="the agent's pid"))
        self.addCleanup(agent.signal, signal.SIGKILL)
        return agent

    def test_claude_agent_kept_while_running_and_forgotten_when_gone(self):
        tab_id = self.tab0()["id"]
        agent = self.start_fake_claude()
        try:
            body = {"state": "thinking", "agentKind": "claude", "sessionId": "s1"}
            self.assertEqual(self.post_status(tab_id, body), (200, {"ok": True}))
            self.wait_for(lambda: self.tab0().get("agent_session_id") == "s1", what="the session id")
            # Until a probe pass has found the agent the tab shows dead; the
            # list may show the report before that pass.
            self.wait_for(lambda: self.tab0().get("led") == "working", timeout=30, what="the agent found")
            time.sleep(3)  # a few probe passes with the agent alive
            tab = self.tab0()
            self.assertEqual((tab.get("agent_kind"), tab.get("agent_session_id"), tab.get("led")),
                             ("claude", "s1", "working"))
            self.assertIn("API: set-status tab=" + tab_id + " state=thinking session=s1 kind=claude", self.d.log())
        finally:
            agent.signal(signal.SIGKILL)
        gone = lambda: all(self.tab0().get(k) is None for k in ("agent_kind", "agent_session_id", "agent_state"))
        self.wait_for(gone, timeout=8, interval=0.2, what="the agent forgotten")
        self.assertNotEqual(self.tab0().get("led"), "working")

    def test_set_status_and_set_meta_commands(self):
        tab_id = self.tab0()["id"]
        env = {"_TAB_ID": tab_id, "QUORVANE_API_URL": self.d.url, "QUORVANE_API_TOKEN": self.d.token}
        self.assertEqual(self.d.cli("set-status", "error", env=env), (0, "", ""))
        self.wait_for(lambda: self.tab0().get("agent_state") == "error", what="agent_state error")
        code, out, err = self.d.cli("set-status", "bogus", env=env)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("quorvane set-status: POST /tabs/by-id/"), err)
        # Outside a tab: nothing, even with a daemon.
        self.assertEqual(self.d.cli("set-status", "thinking"), (0, "", ""))

    def test_claude_hook_session_start(self):
        tab_id = self.tab0()["id"]
        self.start_fake_claude()
        env = {"_TAB_ID": tab_id, "QUORVANE_API_URL": self.d.url, "QUORVANE_API_TOKEN": self.d.token}
        code, out, err = run_cli(self.d.home, "claude-hook", "session-start", env=env,
                                 input_bytes=b'{"session_id":"s9"}')
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.count("\n"), 1)
        self.assertEqual(json.loads(out)["hookSpecificOutput"]["hookEventName"], "SessionStart")
        self.wait_for(lambda: self.tab0().get("agent_session_id") == "s9", what="the session id")
        code, out, _ = run_cli(self.d.home, "claude-hook", "session-start", env=dict(env, QUORVANE_NO_BRIEF="1"),
                               input_bytes=b"{}")
        self.assertEqual((code, out), (0, ""))
        code, _, err = run_cli(self.d.home, "claude-hook", env=env)
        self.assertEqual(code, 2)


class BriefCommand(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_no_brief_directories_and_json(self):
        briefs = os.path.join(self.home.config, "quorvane", "briefs")
        machine_absent = not os.path.isdir("/etc/quorvane/briefs")
        if not machine_absent:
            self.skipTest("this machine has /etc/quorvane/briefs")
        code, out, err = run_cli(self.home, "brief", "--list", "--cwd", "/x")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "brief directories:\n  /etc/quorvane/briefs (absent)\n"
                              f"  {briefs} (absent)\n0 brief file(s) loaded\nno project brief matches /x\n")
        code, out, _ = run_cli(self.home, "brief", "--json", "--cwd", "/x")
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        self.assertEqual(json.loads(out)["hookSpecificOutput"]["hookEventName"], "SessionStart")

    def test_nested_briefs_over_the_budget(self):
        briefs = os.path.join(self.home.config, "quorvane", "briefs")
        os.makedirs(briefs)
        for name, base, size, ch in (("1.md", "/", 3000, "a"), ("2.md", "/a", 2500, "b"), ("3.md", "/a/b", 2000, "c")):
            with open(os.path.join(briefs, name), "w") as f:
                f.write(f"---\nbasedir: {base}\n---\n{ch * size}\n")
        code, out, _ = run_cli(self.home, "brief", "--cwd", "/a/b/c")
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("c" * 2000 + "\n\n(1 more project brief(s) omitted \u2014 over the "
                                     "6000-character budget)\n"), out[-200:])
        code, out, _ = run_cli(self.home, "brief", "--list", "--json", "--cwd", "/a/b/c")
        self.assertIn("matching /a/b/c (least specific first):\n"
                      f"  {briefs}/1.md \u2014 baseDir [\"\"]\n"
                      f"  {briefs}/2.md \u2014 baseDir [\"/a\"]\n"
                      f"  {briefs}/3.md \u2014 baseDir [\"/a/b\"]\n", out)

    def test_machine_wide_briefs_under_an_overlay_of_etc(self):
        """/etc/quorvane exists only inside a private mount namespace, on an
        overlay whose writable layer is a temporary directory: the host's
        /etc is never written."""
        refusal = namespace_refusal("-m")
        if refusal:
            self.skipTest(refusal)
        upper = os.path.join(self.home.root, "upper")
        work = os.path.join(self.home.root, "work")
        os.makedirs(upper)
        os.makedirs(work)
        user_briefs = os.path.join(self.home.config, "quorvane", "briefs")
        os.makedirs(user_briefs)
        with open(os.path.join(user_briefs, "a.md"), "w") as f:
            f.write("---\nalways: yes\n---\nUSER")
        script = (
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc || exit 99\n"
            "mkdir -p /etc/quorvane/briefs\n"
            "printf -- '---\\nbasedir: /srv/app/\\n---\\nMACHINE' > /etc/quorvane/briefs/m.md\n"
            "printf 'notes <!-- BRIEF-START -->\\nMACHINE AGENT BRIEF\\n<!-- BRIEF-END -->' > /etc/quorvane/agent-brief.md\n"
            f"{binary_path()} brief --list --cwd /srv/app/x && echo ---- && {binary_path()} brief --cwd /srv/app/x\n"
        )
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                              env=self.home.env(), capture_output=True, timeout=30)
        if proc.returncode == 99 or b"Operation not permitted" in proc.stderr:
            self.skipTest("no private mount namespace here: " + proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listing, _, text = proc.stdout.decode().partition("----\n")
        self.assertEqual(listing, "brief directories:\n  /etc/quorvane/briefs\n"
                                  f"  {user_briefs}\n2 brief file(s) loaded\n"
                                  "matching /srv/app/x (least specific first):\n"
                                  f"  {user_briefs}/a.md \u2014 baseDir []\n"
                                  "  /etc/quorvane/briefs/m.md \u2014 baseDir [\"/srv/app\"]\n")
        self.assertEqual(text, "MACHINE AGENT BRIEF\n\nUSER\n\nMACHINE\n")
        self.assertFalse(os.path.exists("/etc/quorvane/briefs/m.md"))


if __name__ == "__main__":
    unittest.main()
