"""Agent session routes against a fake `vexlet-agent` running in a tab:
the session, its transcript messages and a prompt over its socket."""

import json
import os
import signal
import sys
import tempfile
import unittest

from harness import DaemonTest

FAKE_AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_agent.py")


class AgentSession(DaemonTest):
    def setUp(self):
        super().setUp()
        self.wait_for(lambda: self.d.json("GET", "/tabs")[1].get("tabs"), timeout=10, what="the first tab")
        self.agent_pid = None

    def tearDown(self):
        if self.agent_pid:
            try:
                os.kill(self.agent_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().tearDown()

    def start_agent(self, lines, mode="done"):
        self.dir = tempfile.mkdtemp(prefix="qv-fake-agent-", dir=self.d.home.root)
        work = os.path.join(self.dir, "work")
        os.makedirs(work)
        os.symlink(FAKE_AGENT, os.path.join(self.dir, "vexlet-agent"))
        with open(os.path.join(self.dir, "lines"), "w") as f:
            f.write("".join(json.dumps(l) + "\n" for l in lines))
        with open(os.path.join(self.dir, "mode"), "w") as f:
            f.write(mode)
        cmd = f"cd {work} && FAKE_AGENT_DIR={self.dir} {self.dir}/vexlet-agent &\n"
        self.assertEqual(self.d.request("POST", "/tabs/0/input", body=cmd.encode())[0], 200)

        def pid():
            try:
                with open(os.path.join(self.dir, "pid")) as f:
                    return int(f.read())
            except (OSError, ValueError):
                return None

        self.agent_pid = self.wait_for(pid, timeout=10, what="the fake agent")
        self.work = work
        return work

    def test_plain_shell_tab_has_no_session(self):
        self.assertEqual(self.d.json("GET", "/tabs/0/vexlet"), (404, {"error": "no agent session under this tab"}))
        self.assertEqual(self.d.json("GET", "/tabs/vexlet"), (404, {"error": "invalid tab key"}))
        self.assertEqual(self.d.json("GET", "/tabs/9/vexlet"), (404, {"error": "tab index out of range"}))
        self.assertEqual(self.d.json("GET", "/tabs/by-id//vexlet"), (404, {"error": "tab not found"}))

    def test_session_messages_and_prompt(self):
        lines = [
            {"type": "user", "message": {"content": "first"}, "timestamp": "T1"},
            {"type": "assistant", "message": {"content": [{"type": "tool_use", "name": "Bash", "input": {"b": 1, "a": 2}}]}},
        ]
        work = self.start_agent(lines)
        status, session = self.d.json("GET", "/tabs/0/vexlet")
        self.assertEqual(status, 200, session)
        self.assertEqual(list(session), ["agent_pid", "cwd", "file", "session_id"])
        self.assertEqual(session["agent_pid"], self.agent_pid)
        self.assertEqual(session["session_id"], "s1")
        self.assertEqual(os.path.realpath(session["cwd"]), os.path.realpath(work))
        self.assertTrue(session["file"].endswith("/s1.jsonl"), session)

        status, _, raw = self.d.request("GET", "/tabs/0/vexlet/messages")
        self.assertEqual(status, 200)
        self.assertIn(b'{"input":"{\\"a\\":2,\\"b\\":1}","kind":"tool_use","name":"Bash"}', raw)
        body = json.loads(raw)
        self.assertEqual((len(body["messages"]), body["total"], body["session_id"]), (2, 2, "s1"))
        self.assertEqual(body["messages"][0]["timestamp"], "T1")
        self.assertIsNone(body["messages"][1]["timestamp"])
        self.assertEqual(self.d.json("GET", "/tabs/0/vexlet/messages?since=5")[1],
                         {"messages": [], "session_id": "s1", "total": 5})

        tab_id = self.d.json("GET", "/tabs")[1]["tabs"][0]["id"]
        status, reply = self.d.json("POST", f"/tabs/by-id/{tab_id}/vexlet/message", body={"text": "hi"})
        self.assertEqual((status, reply), (200, {"reply": "echo: hi", "session_id": "s1"}))
        with open(os.path.join(self.dir, "received"), "rb") as f:
            self.assertEqual(f.read(), b'{"kind":"prompt","text":"hi"}\n')
        self.assertEqual(self.d.json("GET", "/tabs/0/vexlet/messages?since=2")[1]["total"], 4)
        self.assertEqual(self.d.json("POST", "/tabs/0/vexlet/message", body={"text": 5}),
                         (400, {"error": "missing `text` field"}))

    def test_agent_closing_after_its_greeting(self):
        self.start_agent([], mode="close")
        self.assertEqual(self.d.json("POST", "/tabs/0/vexlet/message", body={"text": "hi"}),
                         (502, {"error": "agent socket: agent closed connection before replying"}))


if __name__ == "__main__":
    unittest.main()
